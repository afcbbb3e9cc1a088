/*
 * Gives the main window its login, settings and catalog update dialogs and the frame for the log
 * panel. ExecuteLogin calls the hook set by SetLoginHook when one is set, else runs the built-in
 * dialog modally. That dialog signs in through Connection and writes the credentials to the
 * settings only after Connect returns without throwing. ExecuteCatalogUpdate shows an error box
 * only when the updater ended in the failed state, so other false results return silently.
 * ExecuteSettings changes nothing and always returns false.
 */
#include "app/ui/ShellDialogs.h"

#include "app/ui/ErrorBox.h"
#include "base/ui/AbstractFrame.h"
#include "catalog/CatalogUpdater.h"
#include "net/Connection.h"
#include "settings/Settings.h"

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

namespace ShellDialogs {

namespace {

// Empty until SetLoginHook is called; an empty std::function tests false in ExecuteLogin, which
// then uses the dialog below.
TLoginHook GLoginHook;

// Stand-in for the login dialog: the three fields pre-filled from the
// settings, OK signs in, a failure keeps the dialog open.
class TStandInLoginDialog : public QDialog {
public:
    explicit TStandInLoginDialog(QWidget* aParent) : QDialog(aParent)
    {
        setWindowTitle(QStringLiteral("SorvelinX"));
        setObjectName(QStringLiteral("LoginForm"));
        auto* form = new QFormLayout(this);
        FLogin = new QLineEdit(Settings().Login, this);
        FPassword = new QLineEdit(Settings().Password, this);
        FPassword->setEchoMode(QLineEdit::Password);
        FRemember = new QCheckBox(QStringLiteral("Remember credentials"), this);
        FRemember->setChecked(Settings().RememberCredentials);
        form->addRow(QStringLiteral("Login"), FLogin);
        form->addRow(QStringLiteral("Password"), FPassword);
        form->addRow(QString(), FRemember);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
        FOk = buttons->button(QDialogButtonBox::Ok);
        FOk->setDefault(true);
        form->addRow(buttons);
        connect(buttons, &QDialogButtonBox::accepted, this, [this] { LoginActionExecute(); });
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
        connect(FLogin, &QLineEdit::textChanged, this, [this] { LoginActionUpdate(); });
        connect(FPassword, &QLineEdit::textChanged, this, [this] { LoginActionUpdate(); });
        LoginActionUpdate();
    }

private:
    // OK needs a login that is more than blanks and a non-empty password; the password is not
    // trimmed, so a password of spaces counts.
    void LoginActionUpdate() { FOk->setEnabled(!FLogin->text().trimmed().isEmpty() && !FPassword->text().isEmpty()); }

    void LoginActionExecute()
    {
        // Keeps an incomplete form from reaching Connect, whatever emitted accepted.
        if (!FOk->isEnabled())
            return;
        // The wait cursor is restored on both paths before anything else runs, so an error box
        // never appears under the busy cursor.
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
        try {
            Connection->Connect(FLogin->text().trimmed(), FPassword->text());
        } catch (...) {
            QGuiApplication::restoreOverrideCursor();
            // Returning without accept() leaves the dialog open for another try; the exception
            // goes to HandleAndShowException with this source text.
            HandleAndShowException(QStringLiteral("TLoginForm.LoginActionExecute"));
            return;
        }
        QGuiApplication::restoreOverrideCursor();
        // Settings are written only after a successful Connect, so a failed sign-in keeps the
        // credentials saved before.
        TSettings& settings = Settings();
        settings.Login = FLogin->text();
        settings.Password = FPassword->text();
        settings.RememberCredentials = FRemember->isChecked();
        settings.Save();
        accept();
    }

    QLineEdit* FLogin;
    QLineEdit* FPassword;
    QCheckBox* FRemember;
    QPushButton* FOk;
};

} // namespace

void SetLoginHook(TLoginHook aHook)
{
    // Passing an empty hook puts ExecuteLogin back on the built-in dialog.
    GLoginHook = std::move(aHook);
}

bool ExecuteLogin(QWidget* aParent)
{
    if (GLoginHook)
        return GLoginHook(aParent);
    // exec blocks until OK signs in or Cancel rejects.
    TStandInLoginDialog dialog(aParent);
    return dialog.exec() == QDialog::Accepted;
}

bool ExecuteSettings(QWidget* aParent)
{
    QMessageBox::information(aParent, QStringLiteral("SorvelinX"),
                             QStringLiteral("The settings dialog is not part of this build yet."));
    return false;
}

bool ExecuteCatalogUpdate(QWidget* aParent)
{
    TCatalogUpdater updater;
    // The state is read only after a false result, to tell a failure from any other stop.
    if (updater.Execute())
        return true;
    if (updater.State() == cusFailed)
        ShowErrorBox(updater.ErrorMessage(), aParent);
    return false;
}

TAbstractFrame* CreateLogFrame(QWidget* aParent)
{
    // Owned by aParent through Qt's parent link.
    auto* frame = new TAbstractFrame(aParent);
    frame->setObjectName(QStringLiteral("LogFrame"));
    frame->setFrameShape(QFrame::StyledPanel);
    return frame;
}

} // namespace ShellDialogs
