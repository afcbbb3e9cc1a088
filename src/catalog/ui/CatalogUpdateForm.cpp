#include "catalog/ui/CatalogUpdateForm.h"

#include "ui_CatalogUpdateForm.h"

#include "base/ui/ErrorBox.h"

TCatalogUpdateForm::TCatalogUpdateForm(QWidget* aParent, TCatalogData* aCatalog, TConnection* aConnection)
    : QDialog(aParent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint),
      FUi(std::make_unique<Ui::TCatalogUpdateForm>()),
      FUpdater(aCatalog, aConnection)
{
    FUi->setupUi(this);
    const QSize hint = sizeHint();
    setFixedSize(qMax(312, hint.width()), qMax(84, hint.height()));
    FUpdater.SetOnChange([this] { UpdaterChanged(); });
    UpdaterChanged();
    // The run's timer starts with the window; its first tick comes once the
    // window's event loop runs.
    FUpdater.Start();
}

TCatalogUpdateForm::~TCatalogUpdateForm()
{
    FUpdater.SetOnChange({});
}

bool TCatalogUpdateForm::Execute(QWidget* aParent)
{
    TCatalogUpdateForm form(aParent);
    return form.exec() == QDialog::Accepted;
}

void TCatalogUpdateForm::UpdaterChanged()
{
    setWindowTitle(FUpdater.Caption());
    FUi->ProgressLabel->setText(FUpdater.ProgressText());
    // Screen readers name the label "Progress" and read its state here.
    FUi->ProgressLabel->setAccessibleDescription(FUpdater.ProgressText());
    // The installs hold the main thread: paint the new text now.
    FUi->ProgressLabel->repaint();
    if (FUpdater.Done() && !FFinished) {
        FFinished = true;
        // Out of the run's own handler before any box is shown.
        QMetaObject::invokeMethod(this, [this] { Finish(); }, Qt::QueuedConnection);
    }
}

void TCatalogUpdateForm::Finish()
{
    switch (FUpdater.State()) {
    case cusFinished:
        accept();
        break;
    case cusFailed:
        // Already reported to the log by the run.
        ShowErrorBox(FUpdater.ErrorMessage(), this);
        done(mrAbort);
        break;
    default:
        QDialog::reject();
        break;
    }
}

void TCatalogUpdateForm::reject()
{
    if (!FFinished) {
        FFinished = true;
        FUpdater.Cancel();
    }
    QDialog::reject();
}
