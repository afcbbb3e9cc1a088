#include "web/ui/WebBrowserForm.h"

#include "web/ui/WebBrowserFrame.h"

#include <QApplication>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>

namespace {
TWebBrowserForm* ShownForm = nullptr;
}

TWebBrowserForm::TWebBrowserForm(QWidget* aParent) : QDialog(aParent)
{
    setObjectName(QStringLiteral("WebBrowserForm"));
    setWindowFlags(Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    resize(640, 480);
    // Centred on the screen, not on whichever window happens to be active.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    CloseTimer.setInterval(100);
    CloseTimer.setSingleShot(true);
    connect(&CloseTimer, &QTimer::timeout, this, &TWebBrowserForm::CloseTimerTimer);
}

TWebBrowserForm* TWebBrowserForm::ActiveForm()
{
    return ShownForm;
}

bool TWebBrowserForm::ShowUrlModal(const QString& aUrl, const QString& aName, const QString& aCaption)
{
    // Kept above the window it was opened from, though centred on the screen;
    // that window may go while this one is shown, taking this one with it.
    QPointer<TWebBrowserForm> form = new TWebBrowserForm(QApplication::activeWindow());
    form->ParseUrl(aUrl);
    form->Load(aName, aCaption);
    TWebBrowserForm* const previous = ShownForm;
    ShownForm = form;
    const int result = form->exec();
    ShownForm = previous;
    delete form.data();
    return result == QDialog::Accepted;
}

void TWebBrowserForm::ParseUrl(const QString& aUrl)
{
    const qsizetype comma = aUrl.indexOf(QLatin1Char(','));
    FUrl = comma < 0 ? aUrl : aUrl.left(comma);
}

void TWebBrowserForm::Load(const QString& aName, const QString& aCaption)
{
    setWindowTitle(aCaption);
    setAccessibleName(aCaption);
    FWebFrame = new TWebBrowserFrame(this, aName, FUrl, 0);
    layout()->addWidget(FWebFrame);
    FWebFrame->SetOnProcessUrl(
        [this](QObject* aSender, const QString& aUrl, bool& aProcessed) { ProcessDlgUrl(aSender, aUrl, aProcessed); });
}

void TWebBrowserForm::ProcessDlgUrl(QObject*, const QString& aUrl, bool& aProcessed)
{
    if (aUrl.toLower().contains(QLatin1String("closewindow"))) {
        // Never inside the browser's own event: the window goes 100 ms later.
        CloseTimer.start();
        aProcessed = true;
    }
}

void TWebBrowserForm::CloseTimerTimer()
{
    CloseTimer.stop();
    accept();
}
