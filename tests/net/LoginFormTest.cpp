// The sign-in dialog against the demo store, driven through its real widgets.
#include "net/ui/LoginForm.h"

#include "SessionTestSupport.h"
#include "common/GuiTestUtils.h"
#include "log/LogManager.h"
#include "settings/Settings.h"
#include "settings/ui/SettingsForm.h"

#include <QCheckBox>
#include <QCursor>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using testutil::TModalWatcher;

namespace {

// Sign-in dialog tests on the session fixture. Each test gets its own log directory and starts
// without a settings file, so any file found afterwards was written by the code under test.
class LoginFormTest : public TSessionTest {
protected:
    void SetUp() override
    {
        // The base SetUp runs first, so the store, the published host and port, and FConnection
        // all exist before Connection is pointed at that session.
        TSessionTest::SetUp();
        ASSERT_TRUE(FLogDir.isValid());
        LogMngr::Initialize(FLogDir.path());
        // Removing the file lets tests assert that a failed or cancelled sign-in writes none.
        QFile::remove(Settings().SettingsFilePath());
        Connection = FConnection.get();
    }

    void TearDown() override
    {
        // Cleared before the base TearDown resets FConnection, so Connection never points at a
        // destroyed session.
        Connection = nullptr;
        LogMngr::StopModule();
        TSessionTest::TearDown();
    }

    // Finds a widget by object name. A missing widget records a non-fatal failure that names it,
    // and the call returns null, so callers check the result with ASSERT_TRUE before using it.
    template <typename T>
    static T* Child(QWidget* aForm, const char* aName)
    {
        T* child = aForm->findChild<T*>(QString::fromLatin1(aName));
        EXPECT_NE(child, nullptr) << aName;
        return child;
    }

    // Replaces an edit's text by typing, as a user does.
    static void Type(QLineEdit* aEdit, const QString& aText)
    {
        // Select-all plus Delete empties the edit, then keyClicks types one character at a time,
        // so the form reacts to each edit exactly as it does for keyboard input.
        aEdit->selectAll();
        QTest::keyClick(aEdit, Qt::Key_Delete);
        QTest::keyClicks(aEdit, aText);
    }

    // Counts the recorded requests whose action is "login", across everything the store saw during
    // this test.
    int LoginRequests() { return ActionRequests(QStringLiteral("login")).size(); }

    QTemporaryDir FLogDir;
};

} // namespace

TEST_F(LoginFormTest, OkNeedsAUserNameAndAPassword)
{
    TLoginForm form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    auto* login = Child<QLineEdit>(&form, "LoginEdit");
    auto* password = Child<QLineEdit>(&form, "PasswordEdit");
    auto* ok = Child<QPushButton>(&form, "Button2");
    ASSERT_TRUE(login && password && ok);
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);

    // Login must hold a non-blank character, but any non-empty password counts: "   " and "\t " as
    // login keep OK off, while " " as password with " demo " as login turns it on.
    const struct {
        const char* login;
        const char* password;
        bool enabled;
    } cases[] = {
        {"", "", false},       {"demo", "", false},   {"", "demo", false},  {"   ", "demo", false},
        {"\t ", "x", false},   {"demo", "x", true},   {" demo ", " ", true}, {"d", "demo", true},
    };
    for (const auto& c : cases) {
        // Quotes around both values make blanks and tabs visible in a failure trace.
        SCOPED_TRACE(std::string("'") + c.login + "' / '" + c.password + "'");
        Type(login, QString::fromUtf8(c.login));
        Type(password, QString::fromUtf8(c.password));
        EXPECT_EQ(ok->isEnabled(), c.enabled);
        // The action is checked together with the button, so Enter and the button cannot disagree.
        EXPECT_EQ(form.LoginAction->isEnabled(), c.enabled);
    }

    // Enter with OK disabled signs nobody in.
    Type(password, QString());
    // Return on the password edit with OK disabled must neither close the dialog nor send a login
    // request.
    QTest::keyClick(password, Qt::Key_Return);
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(LoginRequests(), 0);
}

TEST_F(LoginFormTest, AWrongPasswordKeepsTheDialogOpenWithItsContents)
{
    TLoginForm form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    auto* login = Child<QLineEdit>(&form, "LoginEdit");
    auto* password = Child<QLineEdit>(&form, "PasswordEdit");
    auto* remember = Child<QCheckBox>(&form, "RememberEdit");
    ASSERT_TRUE(login && password && remember);
    Type(login, QStringLiteral("demo"));
    Type(password, QStringLiteral("wrong"));
    QTest::mouseClick(remember, Qt::LeftButton);
    ASSERT_TRUE(remember->isChecked());

    // Messages collects the text of the modal messages raised during the click. The refusal must
    // produce exactly one, and it must mention 403.
    TModalWatcher watcher;
    watcher.MessageScreenshot = QStringLiteral("login-error");
    QTest::mouseClick(Child<QPushButton>(&form, "Button2"), Qt::LeftButton);
    // Asserted straight after the click with no wait, so the whole sign-in and its message run
    // inside the click.
    ASSERT_EQ(watcher.Messages.size(), 1);
    EXPECT_TRUE(watcher.Messages[0].contains(QStringLiteral("403"))) << watcher.Messages[0].toStdString();
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(form.result(), QDialog::Rejected);
    EXPECT_EQ(login->text(), QStringLiteral("demo"));
    EXPECT_EQ(password->text(), QStringLiteral("wrong"));
    EXPECT_TRUE(remember->isChecked());
    // The wait cursor is removed on the failure path too.
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    // Nothing stored after a failed sign-in.
    EXPECT_FALSE(QFile::exists(Settings().SettingsFilePath()));
    EXPECT_TRUE(Settings().Login.isEmpty());

    // The second OK runs the whole sign-in again, from the key exchange.
    const int exchanges = ActionRequests(QStringLiteral("exchangekeys")).size();
    Type(password, QStringLiteral("demo"));
    QSignalSpy accepted(&form, &QDialog::accepted);
    QTest::keyClick(password, Qt::Key_Return);
    // The retry succeeds without a further message: the count stays at the one from the failure.
    EXPECT_EQ(accepted.size(), 1);
    EXPECT_EQ(watcher.Messages.size(), 1);
    EXPECT_EQ(form.result(), QDialog::Accepted);
    EXPECT_EQ(ActionRequests(QStringLiteral("exchangekeys")).size(), exchanges + 1);
    EXPECT_EQ(FConnection->Login(), QStringLiteral("demo"));
    EXPECT_FALSE(FConnection->SessionID().isEmpty());
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

TEST_F(LoginFormTest, ExecuteSignsInAndStoresTheCredentialsAsTyped)
{
    // A trailing blank: signed in without it, stored with it.
    const struct {
        bool remember;
    } cases[] = {{true}, {false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remember);
        QFile::remove(Settings().SettingsFilePath());
        Settings().Login = QStringLiteral("demo ");
        Settings().Password = QStringLiteral("demo");
        Settings().RememberCredentials = c.remember;

        // Asked for on the main thread in the middle of the sign-in.
        int cursorDuringSignIn = -1;
        // The lambda runs during the sign-in and records the override cursor's shape at that
        // moment, or -1 when there is none. It returns 0 as the catalog version.
        FConnection->SetCatalogVersionSource([&] {
            const QCursor* cursor = QGuiApplication::overrideCursor();
            cursorDuringSignIn = cursor ? int(cursor->shape()) : -1;
            return 0u;
        });
        TModalWatcher watcher;
        QStringList seen;
        // Runs when Execute shows the dialog. It reads what the dialog was filled with, takes one
        // screenshot, then presses OK.
        watcher.OnDialog = [&](QWidget* aDialog) {
            auto* form = qobject_cast<TLoginForm*>(aDialog);
            ASSERT_NE(form, nullptr);
            // Filled from the settings.
            seen << Child<QLineEdit>(form, "LoginEdit")->text() << Child<QLineEdit>(form, "PasswordEdit")->text()
                 << (Child<QCheckBox>(form, "RememberEdit")->isChecked() ? QStringLiteral("remember") : QStringLiteral("-"));
            // The screenshot is taken only on the remembering pass, so it is written once.
            if (c.remember)
                testutil::SaveScreenshot(form, QStringLiteral("login"));
            QTest::mouseClick(Child<QPushButton>(form, "Button2"), Qt::LeftButton);
        };
        // Execute returns true only when the dialog was accepted and the sign-in went through.
        ASSERT_TRUE(TLoginForm::Execute());
        EXPECT_TRUE(watcher.Messages.isEmpty()) << watcher.Messages.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(seen, (QStringList{QStringLiteral("demo "), QStringLiteral("demo"),
                                     c.remember ? QStringLiteral("remember") : QStringLiteral("-")}));
        // The session's login has no trailing blank, while the fields and the settings keep "demo
        // ".
        EXPECT_EQ(FConnection->Login(), QStringLiteral("demo"));
        EXPECT_EQ(cursorDuringSignIn, int(Qt::WaitCursor));
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);

        // Saved at once; the credentials only when remembered.
        ASSERT_TRUE(QFile::exists(Settings().SettingsFilePath()));
        // A fresh TSettings reads the file back. It shows what was stored: empty login and
        // password when not remembered, yet Settings() keeps "demo " in memory either way.
        TSettings reread;
        EXPECT_EQ(reread.RememberCredentials, c.remember);
        EXPECT_EQ(reread.Login, c.remember ? QStringLiteral("demo ") : QString());
        EXPECT_EQ(reread.Password, c.remember ? QStringLiteral("demo") : QString());
        EXPECT_EQ(Settings().Login, QStringLiteral("demo "));
    }
}

TEST_F(LoginFormTest, CancelAndEscapeNeverContactTheStore)
{
    Settings().Login = QStringLiteral("demo");
    Settings().Password = QStringLiteral("demo");
    // Two passes: false clicks Button3, true presses Escape in the password edit. Both must make
    // Execute return false.
    for (const bool escape : {false, true}) {
        SCOPED_TRACE(escape);
        TModalWatcher watcher;
        watcher.OnDialog = [&](QWidget* aDialog) {
            if (escape)
                QTest::keyClick(Child<QLineEdit>(aDialog, "PasswordEdit"), Qt::Key_Escape);
            else
                QTest::mouseClick(Child<QPushButton>(aDialog, "Button3"), Qt::LeftButton);
        };
        EXPECT_FALSE(TLoginForm::Execute());
    }
    // No request reached the store at all, not even a key exchange.
    EXPECT_TRUE(Store().Requests().isEmpty());
    EXPECT_FALSE(QFile::exists(Settings().SettingsFilePath()));
}

TEST_F(LoginFormTest, TabOrderAndTheSettingsDialog)
{
    Settings().Login = QStringLiteral("demo");
    Settings().Password = QStringLiteral("demo");
    TLoginForm form;
    form.show();
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    auto* login = Child<QLineEdit>(&form, "LoginEdit");
    // The focus walk starts from the login edit.
    login->setFocus();
    QStringList order{form.focusWidget()->objectName()};
    // Six Tab presses visit the six focusable widgets and wrap back to LoginEdit, which gives
    // seven names.
    for (int i = 0; i < 6; ++i) {
        QTest::keyClick(form.focusWidget(), Qt::Key_Tab);
        order << form.focusWidget()->objectName();
    }
    EXPECT_EQ(order.join(QLatin1Char(' ')).toStdString(),
              "LoginEdit PasswordEdit RememberEdit Button1 Button3 Button2 LoginEdit");
    // Every child that can take focus must have an accessible name; a failure names the widget.
    for (QWidget* w : form.findChildren<QWidget*>())
        if (w->focusPolicy() != Qt::NoFocus)
            EXPECT_FALSE(w->accessibleName().isEmpty()) << w->objectName().toStdString();

    // "Settings" opens the settings dialog over the sign-in, which stays open.
    TModalWatcher watcher;
    QString opened;
    watcher.OnDialog = [&](QWidget* aDialog) {
        opened = QString::fromLatin1(aDialog->metaObject()->className());
        QTest::keyClick(aDialog, Qt::Key_Escape);
    };
    QTest::mouseClick(Child<QPushButton>(&form, "Button1"), Qt::LeftButton);
    EXPECT_EQ(opened, QStringLiteral("TSettingsForm"));
    EXPECT_TRUE(form.isVisible());
}
