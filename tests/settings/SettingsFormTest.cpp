// The settings dialog driven through its real widgets: loading, the checks on
// OK with their messages, the proxy controls, the folder chooser and saving.
#include "settings/ui/SettingsForm.h"

#include "common/GuiTestUtils.h"
#include "common/TestUtils.h"
#include "log/LogManager.h"
#include "settings/Settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>

using testutil::TModalWatcher;

namespace {

class SettingsFormTest : public ::testing::Test {
protected:
    // The settings file is removed so each test starts with nothing saved, and the download folder
    // points to an existing temporary folder, so the folder check on OK passes unless a test
    // changes it.
    void SetUp() override
    {
        ASSERT_TRUE(FDir.isValid());
        SettingsModule::Start();
        LogMngr::Initialize(FDir.path() + QStringLiteral("/logs"));
        QFile::remove(Settings().SettingsFilePath());
        Settings().DownloadFolder = FDir.path() + QStringLiteral("/music/");
        QDir().mkpath(Settings().DownloadFolder);
        FForm = std::make_unique<TSettingsForm>();
        FForm->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(FForm.get()));
    }

    void TearDown() override
    {
        FForm.reset();
        LogMngr::StopModule();
        SettingsModule::Stop();
    }

    // Finds a named child of the fixture's form; a missing child fails the test and nullptr is
    // returned.
    template <typename T>
    T* Child(const char* aName)
    {
        T* child = FForm->findChild<T*>(QString::fromLatin1(aName));
        EXPECT_NE(child, nullptr) << aName;
        return child;
    }
    QLineEdit* Edit(const char* aName) { return Child<QLineEdit>(aName); }
    QCheckBox* Check(const char* aName) { return Child<QCheckBox>(aName); }

    // Shows a page through its button, as a user does.
    void Page(const char* aButton) { QTest::mouseClick(Child<QPushButton>(aButton), Qt::LeftButton); }

    // Clears and types through key events, so the edit sees the same input as from a user rather
    // than a setText.
    static void Type(QLineEdit* aEdit, const QString& aText)
    {
        aEdit->selectAll();
        QTest::keyClick(aEdit, Qt::Key_Delete);
        QTest::keyClicks(aEdit, aText);
    }

    // Clicks only when the state differs, near the left edge where the indicator is, so repeated
    // calls with the same value leave the box alone.
    static void SetChecked(QCheckBox* aBox, bool aChecked)
    {
        if (aBox->isChecked() != aChecked)
            QTest::mouseClick(aBox, Qt::LeftButton, {}, QPoint(8, aBox->height() / 2));
    }

    // Presses OK; the messages of the error boxes it showed.
    QStringList PressOk()
    {
        // The watcher is created before the click, so it catches the modal message boxes OK opens
        // and collects their texts.
        TModalWatcher watcher;
        QTest::mouseClick(Child<QPushButton>("OKButton"), Qt::LeftButton);
        return watcher.Messages;
    }

    QTemporaryDir FDir;
    std::unique_ptr<TSettingsForm> FForm;
};

} // namespace

TEST_F(SettingsFormTest, OpensOnTheCatalogPageAndEachButtonShowsItsPage)
{
    auto* pages = Child<QStackedWidget>("PageControl");
    ASSERT_NE(pages, nullptr);
    EXPECT_EQ(pages->currentWidget()->objectName(), QStringLiteral("CatalogPage"));
    EXPECT_TRUE(Child<QPushButton>("CatalogButton")->isChecked());
    const struct {
        const char* button;
        const char* page;
    } cases[] = {{"NetworkButton", "NetworkPage"}, {"TagsButton", "TagsPage"},
                 {"DownloadButton", "DownloadPage"}, {"CatalogButton", "CatalogPage"}};
    for (const auto& c : cases) {
        Page(c.button);
        EXPECT_EQ(pages->currentWidget()->objectName(), QString::fromLatin1(c.page));
        // One pressed button at a time.
        int pressed = 0;
        // The page buttons act as one exclusive group: after each click exactly one is checked.
        for (const char* name : {"CatalogButton", "DownloadButton", "TagsButton", "NetworkButton"})
            pressed += Child<QPushButton>(name)->isChecked() ? 1 : 0;
        EXPECT_EQ(pressed, 1);
        EXPECT_TRUE(Child<QPushButton>(c.button)->isChecked());
        testutil::SaveScreenshot(FForm.get(), QStringLiteral("settings-") + QString::fromLatin1(c.page).toLower());
    }
    // Every focusable widget needs an accessible name, except the stack itself, its pages and Qt's
    // internal "qt_" children.
    for (QWidget* w : FForm->findChildren<QWidget*>())
        if (w->focusPolicy() != Qt::NoFocus && !qobject_cast<QStackedWidget*>(w) && w->parent() != pages &&
            !w->objectName().startsWith(QStringLiteral("qt_")))
            EXPECT_FALSE(w->accessibleName().isEmpty()) << w->objectName().toStdString();
}

TEST_F(SettingsFormTest, LoadsTheSettings)
{
    const struct {
        TTagType mp3;
        uint16_t bitrate;
        const char* mp3Text;
        const char* bitrateText; // "" for no selection
    } cases[] = {{ttNone, 128, "None", "128"}, {ttID3V2, 1411, "ID3v2", "1411"}, {ttID3V11, 200, "ID3v1.1", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mp3Text);
        Settings().TagMp3Type = c.mp3;
        // An FLAC tag type is not a choice for MPC, so that box falls back to "None".
        Settings().TagMpcType = ttFLAC; // not an MPC tag: "None"
        Settings().BitrateForPrice = c.bitrate;
        // Surrounding spaces are trimmed when the mask is loaded into its edit.
        Settings().DownloadFileNameMask = QStringLiteral("  %G/%S ");
        Settings().AlbumGrouping = true;
        Settings().Port = 8081;
        TSettingsForm form;
        EXPECT_EQ(form.findChild<QComboBox*>(QStringLiteral("Mp3TagEdit"))->currentText(), QString::fromLatin1(c.mp3Text));
        EXPECT_EQ(form.findChild<QComboBox*>(QStringLiteral("MpcTagEdit"))->currentText(), QStringLiteral("None"));
        EXPECT_EQ(form.findChild<QComboBox*>(QStringLiteral("BitrateForPriceEdit"))->currentText(), QString::fromLatin1(c.bitrateText));
        EXPECT_EQ(form.findChild<QLineEdit*>(QStringLiteral("FileNameMaskEdit"))->text(), QStringLiteral("%G/%S"));
        EXPECT_TRUE(form.findChild<QCheckBox*>(QStringLiteral("AlbumGroupingEdit"))->isChecked());
        EXPECT_EQ(form.findChild<QSpinBox*>(QStringLiteral("PortEdit"))->value(), 8081);
    }
}

TEST_F(SettingsFormTest, ChecksOnOkShowTheFirstFailingMessage)
{
    const QString existing = FDir.path() + QStringLiteral("/music");
    const QString aFile = FDir.path() + QStringLiteral("/plain-file");
    testutil::WriteFile(aFile, "x");
    struct Case {
        const char* name;
        QString folder;
        QString mask;
        QString server;
        bool proxy;
        QString proxyServer;
        bool proxyLogin;
        QString login;
        const char* message;
    };
    const QString mask = QStringLiteral("%G/%S");
    const QString host = QStringLiteral("store.example");
    // Each case makes only one check fail, in the order OK runs them, and exactly that one message
    // must appear. The last three fill the earlier fields validly so the later checks are reached;
    // "mask leaving the folder" has an empty server too but reports the mask, because the mask is
    // checked first.
    const Case cases[] = {
        {"empty folder", QStringLiteral("  "), mask, host, false, {}, false, {}, "Invalid download folder"},
        {"wildcard", existing + QStringLiteral("/a*b"), mask, host, false, {}, false, {}, "Invalid download folder"},
        {"relative folder", QStringLiteral("music"), mask, host, false, {}, false, {}, "Invalid download folder"},
        {"folder is a file", aFile, mask, host, false, {}, false, {}, "Invalid download folder"},
        {"mask without song", existing, QStringLiteral("%G/%A"), host, false, {}, false, {}, "Invalid file name mask"},
        {"mask leaving the folder", existing, QStringLiteral("../%S"), {}, false, {}, false, {}, "Invalid file name mask"},
        {"blank server", existing, mask, QStringLiteral(" \t"), true, {}, true, {}, "Invalid server address"},
        {"blank proxy", existing, mask, host, true, QStringLiteral("  "), true, {}, "Invalid proxy server address"},
        {"blank proxy login", existing, mask, host, true, QStringLiteral("proxy"), true, QStringLiteral(" "), "Invalid proxy login"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Page("DownloadButton");
        Type(Edit("DownloadFolderEdit"), c.folder);
        Type(Edit("FileNameMaskEdit"), c.mask);
        Page("NetworkButton");
        Type(Edit("ServerEdit"), c.server);
        SetChecked(Check("UseProxyEdit"), c.proxy);
        if (c.proxy) {
            Type(Edit("ProxyServerEdit"), c.proxyServer);
            SetChecked(Check("UseProxyLoginEdit"), c.proxyLogin);
            if (c.proxyLogin)
                Type(Edit("ProxyLoginEdit"), c.login);
        }
        EXPECT_EQ(PressOk(), QStringList{QString::fromLatin1(c.message)});
        // A failed check keeps the dialog open and rejected; the next case reuses the same form
        // with its edits left as they were.
        EXPECT_TRUE(FForm->isVisible());
        EXPECT_EQ(FForm->result(), QDialog::Rejected);
    }
    // Nothing changed or saved by a failed check.
    EXPECT_FALSE(QFile::exists(Settings().SettingsFilePath()));
    EXPECT_EQ(Settings().Host, QString::fromLatin1(DefaultHost));
    EXPECT_FALSE(QFileInfo::exists(existing + QStringLiteral("/a*b")));
    // The checks were reported to the log as errors.
    const QByteArray log = testutil::ReadFile(LogMngr::GetCurrentLogFilePath());
    // The log file is read as UTF-16: half the byte count in 16-bit units.
    EXPECT_TRUE(QString::fromUtf16(reinterpret_cast<const char16_t*>(log.constData()), log.size() / 2)
                    .contains(QStringLiteral("TSettingsForm.OKButtonClick")));
}

TEST_F(SettingsFormTest, UnusedProxyFieldsPassEmpty)
{
    // With the proxy off, empty proxy fields pass and are saved empty.
    Settings().UseProxy = true;
    Settings().ProxyServer = QStringLiteral("old-proxy");
    FForm = std::make_unique<TSettingsForm>();
    FForm->show();
    Page("NetworkButton");
    // The field is emptied while still enabled, then the box is turned off; OK must accept the
    // empty field and save it as empty.
    Type(Edit("ProxyServerEdit"), QString());
    SetChecked(Check("UseProxyEdit"), false);
    EXPECT_TRUE(PressOk().isEmpty());
    EXPECT_EQ(FForm->result(), QDialog::Accepted);
    TSettings reread;
    EXPECT_FALSE(reread.UseProxy);
    EXPECT_TRUE(reread.ProxyServer.isEmpty());
    EXPECT_FALSE(testutil::ReadFile(Settings().SettingsFilePath()).contains("ProxyServer="));
}

TEST_F(SettingsFormTest, ProxyControlsFollowTheirCheckBoxes)
{
    Page("NetworkButton");
    auto* proxy = Check("UseProxyEdit");
    auto* login = Check("UseProxyLoginEdit");
    const struct {
        bool proxy;
        bool login;
        bool serverEnabled;
        bool loginEnabled;
    } cases[] = {{false, false, false, false}, {true, false, true, false}, {true, true, true, true}, {false, true, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.proxy << c.login);
        // The authorization box is disabled without a proxy: set it first.
        SetChecked(proxy, true);
        SetChecked(login, c.login);
        SetChecked(proxy, c.proxy);
        for (const char* name : {"ProxyServerEdit", "ProxyPortEdit", "UseProxyLoginEdit", "ProxyServerLabel"})
            EXPECT_EQ(Child<QWidget>(name)->isEnabled(), c.serverEnabled) << name;
        for (const char* name : {"ProxyLoginEdit", "ProxyPasswordEdit", "ProxyLoginLabel"})
            EXPECT_EQ(Child<QWidget>(name)->isEnabled(), c.loginEnabled) << name;
    }
    // The keyboard does the same: Space on the focused box.
    SetChecked(proxy, false);
    proxy->setFocus();
    QTest::keyClick(proxy, Qt::Key_Space);
    EXPECT_TRUE(proxy->isChecked());
    EXPECT_TRUE(Child<QWidget>("ProxyServerEdit")->isEnabled());
}

TEST_F(SettingsFormTest, OkCreatesTheFolderAndSavesEverything)
{
    const QString folder = FDir.path() + QStringLiteral("/new/deeper");
    Page("DownloadButton");
    // The spaces around the folder are trimmed and a trailing separator is added on save; the
    // mask's leading space is kept as typed.
    Type(Edit("DownloadFolderEdit"), QStringLiteral(" ") + folder + QStringLiteral(" "));
    Type(Edit("FileNameMaskEdit"), QStringLiteral(" %A/%S"));
    SetChecked(Check("ReplaceSpacesEdit"), true);
    SetChecked(Check("AutoDownloadingEdit"), false);
    Page("TagsButton");
    Child<QComboBox>("Mp3TagEdit")->setCurrentText(QStringLiteral("ID3v1.1"));
    Child<QComboBox>("MpcTagEdit")->setCurrentText(QStringLiteral("APE 1.0"));
    Child<QComboBox>("FlacTagEdit")->setCurrentText(QStringLiteral("None"));
    Page("CatalogButton");
    Child<QComboBox>("BitrateForPriceEdit")->setCurrentText(QStringLiteral("320"));
    Page("NetworkButton");
    Type(Edit("ServerEdit"), QStringLiteral("127.0.0.1"));
    auto* port = Child<QSpinBox>("PortEdit");
    // selectAll first, so the typed digits replace the old port instead of adding to it.
    port->selectAll();
    QTest::keyClicks(port, QStringLiteral("8080"));
    SetChecked(Check("UseProxyEdit"), true);
    Type(Edit("ProxyServerEdit"), QStringLiteral("proxy.local"));
    SetChecked(Check("UseProxyLoginEdit"), true);
    Type(Edit("ProxyLoginEdit"), QStringLiteral("me"));
    Type(Edit("ProxyPasswordEdit"), QStringLiteral("secret"));

    ASSERT_TRUE(PressOk().isEmpty());
    EXPECT_EQ(FForm->result(), QDialog::Accepted);
    EXPECT_TRUE(QFileInfo(folder).isDir());

    // Written to the file at once.
    TSettings reread;
    EXPECT_EQ(reread.DownloadFolder, folder + QStringLiteral("/"));
    EXPECT_EQ(reread.DownloadFileNameMask, QStringLiteral(" %A/%S"));
    EXPECT_TRUE(reread.DownloadFileReplaceSpaces);
    EXPECT_FALSE(reread.AutoDownloading);
    EXPECT_EQ(reread.TagMp3Type, ttID3V11);
    EXPECT_EQ(reread.TagMpcType, ttAPE1);
    EXPECT_EQ(reread.TagFlacType, ttNone);
    // Not touched on the form, so the default WMA tag type is saved.
    EXPECT_EQ(reread.TagWmaType, ttWMA);
    EXPECT_EQ(reread.BitrateForPrice, 320);
    EXPECT_EQ(reread.Host, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(reread.Port, 8080);
    EXPECT_TRUE(reread.UseProxy);
    EXPECT_EQ(reread.ProxyServer, QStringLiteral("proxy.local"));
    EXPECT_TRUE(reread.UseProxyLogin);
    EXPECT_EQ(reread.ProxyLogin, QStringLiteral("me"));
    EXPECT_EQ(reread.ProxyPassword, QStringLiteral("secret"));
    // The live settings are updated too, not just the file.
    EXPECT_EQ(Settings().DownloadFolder, reread.DownloadFolder);
}

TEST_F(SettingsFormTest, ANewFolderIsCreatedEvenWhenALaterCheckFails)
{
    const QString folder = FDir.path() + QStringLiteral("/made-by-ok");
    Page("DownloadButton");
    Type(Edit("DownloadFolderEdit"), folder);
    Type(Edit("FileNameMaskEdit"), QStringLiteral("%G"));
    // "%G" has no song marker, so the mask check fails; the folder has already been made by the
    // earlier folder check.
    EXPECT_EQ(PressOk(), QStringList{QStringLiteral("Invalid file name mask")});
    EXPECT_TRUE(QFileInfo(folder).isDir());
}

TEST_F(SettingsFormTest, TheFolderChooserStoresTheFolderWithATrailingSeparator)
{
    const QString chosen = FDir.path() + QStringLiteral("/chosen");
    QDir().mkpath(chosen);
    Page("DownloadButton");
    TModalWatcher watcher;
    QString title;
    // The chooser reads its folder in the background, so a timer polls every 20 ms and accepts
    // once the shown folder is the chosen one, or rejects after 500 tries (about 10 s). The timer
    // is parented to the chooser, so it goes away with it.
    watcher.OnDialog = [&](QWidget* aDialog) {
        auto* chooser = qobject_cast<QFileDialog*>(aDialog);
        ASSERT_NE(chooser, nullptr) << aDialog->metaObject()->className();
        title = chooser->windowTitle();
        // Nothing picked inside it: the folder shown is the choice. The
        // dialog reads its folder in the background, so wait until it agrees.
        chooser->setDirectory(chosen);
        auto* poll = new QTimer(chooser);
        QObject::connect(poll, &QTimer::timeout, chooser, [chooser, chosen, tries = 0]() mutable {
            if (chooser->selectedFiles() == QStringList{chosen})
                static_cast<QDialog*>(chooser)->accept();
            else if (++tries > 500)
                static_cast<QDialog*>(chooser)->reject();
        });
        poll->start(20);
    };
    QTest::mouseClick(Child<QToolButton>("SpeedButton1"), Qt::LeftButton);
    EXPECT_EQ(title, QStringLiteral("Choose download folder"));
    // The edit shows the folder without a separator; the separator is only added when the folder
    // is saved.
    EXPECT_EQ(Edit("DownloadFolderEdit")->text(), chosen);
    ASSERT_TRUE(PressOk().isEmpty());
    EXPECT_EQ(TSettings().DownloadFolder, chosen + QStringLiteral("/"));
}

TEST_F(SettingsFormTest, CancelChangesNothing)
{
    Page("NetworkButton");
    Type(Edit("ServerEdit"), QStringLiteral("other.example"));
    QTest::mouseClick(Child<QPushButton>("CancelButton"), Qt::LeftButton);
    EXPECT_EQ(FForm->result(), QDialog::Rejected);
    EXPECT_EQ(Settings().Host, QString::fromLatin1(DefaultHost));
    EXPECT_FALSE(QFile::exists(Settings().SettingsFilePath()));

    // Execute: Escape closes without a change.
    TModalWatcher watcher;
    watcher.OnDialog = [](QWidget* aDialog) { QTest::keyClick(aDialog, Qt::Key_Escape); };
    // Execute returns false when the dialog is closed with Escape, and nothing is written.
    EXPECT_FALSE(TSettingsForm::Execute());
    EXPECT_FALSE(QFile::exists(Settings().SettingsFilePath()));
}

TEST_F(SettingsFormTest, UsableByKeyboard)
{
    FForm->activateWindow();
    // From the page buttons through the page shown to OK and Cancel.
    auto* network = Child<QPushButton>("NetworkButton");
    network->setFocus();
    QTest::keyClick(network, Qt::Key_Space);
    EXPECT_EQ(Child<QStackedWidget>("PageControl")->currentWidget()->objectName(), QStringLiteral("NetworkPage"));
    // Both proxy boxes are turned on so the proxy and login fields are enabled and take part in
    // the Tab chain.
    SetChecked(Check("UseProxyEdit"), true);
    SetChecked(Check("UseProxyLoginEdit"), true);
    network->setFocus();
    QStringList order;
    // Twelve Tabs run through the Network page's fields to OK and Cancel, then wrap around to the
    // first page button.
    for (int i = 0; i < 12; ++i) {
        QTest::keyClick(FForm->focusWidget(), Qt::Key_Tab);
        order << FForm->focusWidget()->objectName();
    }
    EXPECT_EQ(order.join(QLatin1Char(' ')).toStdString(),
              "ServerEdit PortEdit TimeoutEdit UseProxyEdit ProxyServerEdit ProxyPortEdit UseProxyLoginEdit "
              "ProxyLoginEdit ProxyPasswordEdit OKButton CancelButton CatalogButton");

    // Enter in an edit presses OK, the default button.
    Type(Edit("ProxyLoginEdit"), QStringLiteral("me"));
    Type(Edit("ProxyServerEdit"), QStringLiteral("proxy.local"));
    TModalWatcher watcher;
    QTest::keyClick(Edit("ProxyServerEdit"), Qt::Key_Return);
    EXPECT_TRUE(watcher.Messages.isEmpty()) << watcher.Messages.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(FForm->result(), QDialog::Accepted);
    EXPECT_EQ(TSettings().ProxyServer, QStringLiteral("proxy.local"));
}

TEST_F(SettingsFormTest, AFailedSaveIsShownAndKeepsTheDialogOpen)
{
    // A file where the application folder should be: the folder cannot be made.
    const QString appFolder = Settings().AppFolder();
    // A plain file put where the application folder goes makes creating that folder fail when
    // saving.
    QDir(appFolder).removeRecursively();
    testutil::WriteFile(appFolder, "in the way");
    const QStringList messages = PressOk();
    // The file is removed before any ASSERT can end the test early, so the next test's application
    // folder is not blocked.
    QFile::remove(appFolder);
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].startsWith(QStringLiteral("Error creating directory \""))) << messages[0].toStdString();
    EXPECT_TRUE(FForm->isVisible());
    EXPECT_EQ(FForm->result(), QDialog::Rejected);
}
