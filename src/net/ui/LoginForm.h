// The sign-in dialog shown at start-up: user name and password, signed in
// through the session; on success the credentials go into the settings.
#pragma once

#include <QDialog>

#include <memory>

class QAction;

namespace Ui {
class TLoginForm;
}

class TLoginForm : public QDialog {
    Q_OBJECT
public:
    explicit TLoginForm(QWidget* aParent = nullptr);
    ~TLoginForm() override;

    // Shows the dialog modally; true once the user signed in.
    static bool Execute(QWidget* aParent = nullptr);

    // "OK": signs in; enabled for a user name and a password.
    QAction* LoginAction;
    // "Settings": the settings dialog, before signing in.
    QAction* SettingsAction;

private:
    void LoginActionExecute();
    void LoginActionUpdate();
    void SettingsActionExecute();

    std::unique_ptr<Ui::TLoginForm> FUi;
};
