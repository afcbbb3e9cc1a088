/*
 * A sign-in dialog whose buttons forward to QActions, so enabling the login action also enables
 * its button. The fields start from the stored settings, and each edit re-evaluates whether
 * signing in is allowed. Signing in calls Connection with the trimmed name. Only after that call
 * returns are the credentials written to the settings and the dialog accepted; any exception is
 * shown and the dialog stays open.
 */
#include "net/ui/LoginForm.h"

#include "ui_LoginForm.h"

#include "base/TextUtils.h"
#include "base/ui/BusyCursor.h"
#include "base/ui/ErrorBox.h"
#include "log/Exception.h"
#include "net/Connection.h"
#include "settings/Settings.h"
#include "settings/ui/SettingsForm.h"

#include <QAction>

TLoginForm::TLoginForm(QWidget* aParent)
    : QDialog(aParent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint), FUi(std::make_unique<Ui::TLoginForm>())
{
    FUi->setupUi(this);
    LoginAction = new QAction(QStringLiteral("OK"), this);
    SettingsAction = new QAction(QStringLiteral("Settings"), this);
    // The buttons follow their actions, as bound buttons do.
    connect(FUi->Button2, &QPushButton::clicked, LoginAction, &QAction::trigger);
    connect(FUi->Button1, &QPushButton::clicked, SettingsAction, &QAction::trigger);
    connect(FUi->Button3, &QPushButton::clicked, this, &QDialog::reject);
    // Keeps Button2 in step whenever anything else changes the action's enabled state.
    connect(LoginAction, &QAction::enabledChanged, FUi->Button2, &QWidget::setEnabled);
    connect(LoginAction, &QAction::triggered, this, [this] { LoginActionExecute(); });
    connect(SettingsAction, &QAction::triggered, this, [this] { SettingsActionExecute(); });
    connect(FUi->LoginEdit, &QLineEdit::textChanged, this, [this] { LoginActionUpdate(); });
    connect(FUi->PasswordEdit, &QLineEdit::textChanged, this, [this] { LoginActionUpdate(); });

    const TSettings& settings = Settings();
    FUi->LoginEdit->setText(settings.Login);
    FUi->PasswordEdit->setText(settings.Password);
    FUi->RememberEdit->setChecked(settings.RememberCredentials);
    // Runs once so the initial enabled state matches the loaded credentials.
    LoginActionUpdate();

    // Room for the texts in the desktop's font, never below the designed size.
    const QSize hint = sizeHint();
    // 322 by 122 is the floor. For example, a hint of 300x140 gives 322x140.
    setFixedSize(qMax(322, hint.width()), qMax(122, hint.height()));
}

TLoginForm::~TLoginForm() = default;

bool TLoginForm::Execute(QWidget* aParent)
{
    // A dialog on the stack: exec runs its own event loop, and the form is destroyed when Execute
    // returns.
    TLoginForm form(aParent);
    return form.exec() == QDialog::Accepted;
}

void TLoginForm::LoginActionUpdate()
{
    // The name must contain non-blank characters, while any password character counts, blanks
    // included.
    const bool enabled = !TrimBlanks(FUi->LoginEdit->text()).isEmpty() && !FUi->PasswordEdit->text().isEmpty();
    LoginAction->setEnabled(enabled);
    // Also set directly, since enabledChanged fires only on an actual change.
    FUi->Button2->setEnabled(enabled);
}

void TLoginForm::LoginActionExecute()
{
    try {
        {
            // The inner block ends the busy cursor before accept or the error box appears.
            const TBusyCursor busy;
            const QString password = FUi->PasswordEdit->text();
            const QString login = TrimBlanks(FUi->LoginEdit->text());
            if (!Connection)
                throw Exception(QStringLiteral("The session is not created"));
            // If Connect throws, the settings below are left untouched.
            Connection->Connect(login, password);
            // Stored as typed: the name keeps its blanks.
            TSettings& settings = Settings();
            settings.Login = FUi->LoginEdit->text();
            settings.Password = password;
            settings.RememberCredentials = FUi->RememberEdit->isChecked();
            settings.Save();
        }
        accept();
    } catch (...) {
        // The dialog stays open with its contents for another try.
        ShowHandledException(QStringLiteral("TLoginForm.LoginActionExecute"), this);
    }
}

void TLoginForm::SettingsActionExecute()
{
    TSettingsForm::Execute(this);
}
