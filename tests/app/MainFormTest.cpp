// The main window against the demo store: sign-in, tabs and captions, the
// search box, the history, catalog links, the saved window state. Real
// events under Xvfb; every wait awaits a state.
#include "app/AppUtils.h"
#include "app/FormState.h"
#include "app/Modules.h"
#include "app/ui/ErrorBox.h"
#include "app/ui/MainForm.h"
#include "app/ui/ProgramMain.h"
#include "catalog/CatalogData.h"
#include "app/ui/ShellDialogs.h"
#include "app/ui/StandInFrames.h"
#include "base/ui/AbstractFrame.h"
#include "common/DemoStore.h"
#include "common/TestUtils.h"
#include "downloads/UserData.h"
#include "log/LogManager.h"
#include "net/Connection.h"
#include "settings/Settings.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QtEndian>
#include <QSplitter>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <unistd.h>

using testutil::TDemoStore;
using testutil::WaitFor;

namespace {

// Answers every message box that shows up: records its text and presses
// aButton (the box's default when it has no such button).
class TBoxAnswerer {
public:
    explicit TBoxAnswerer(QMessageBox::StandardButton aButton = QMessageBox::Ok)
    {
        FTimer.setInterval(50);
        QObject::connect(&FTimer, &QTimer::timeout, [this, aButton] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            Texts << box->text();
            QAbstractButton* button = box->button(aButton);
            if (!button)
                button = box->defaultButton();
            if (button)
                QTest::mouseClick(button, Qt::LeftButton);
            else
                box->reject();
        });
        FTimer.start();
    }
    QStringList Texts;

private:
    QTimer FTimer;
};

// A frame that records the key releases routed to it.
class TKeyRecorderFrame : public TAbstractFrame {
public:
    using TAbstractFrame::TAbstractFrame;
    void FormKeyUp(QKeyEvent* aEvent) override { Keys << aEvent->key(); }
    QList<int> Keys;
};

// Records the catalog items the window is asked to open.
class TRecordingForm : public TMainForm {
public:
    void OpenCatalogItem(int aVolumeID, int aGroupID, int aAlbumID, int aSongID, int aAlbumReferer) override
    {
        Opened << QList<int>{aVolumeID, aGroupID, aAlbumID, aSongID, aAlbumReferer};
    }
    QList<QList<int>> Opened;
};

QString AppFolder()
{
    return LocalAppDataFolder() + QStringLiteral("/SorvelinX");
}

QJsonObject Basket(int aCount)
{
    QJsonArray files;
    for (int i = 0; i < aCount; ++i) {
        const int id = 3001 + i;
        files.append(QJsonObject{{QStringLiteral("id"), id},
                                 {QStringLiteral("filetype"), 1},
                                 {QStringLiteral("groupname"), QStringLiteral("Band")},
                                 {QStringLiteral("albumname"), QStringLiteral("Long Takes")},
                                 {QStringLiteral("songname"), QStringLiteral("Take %1").arg(id)},
                                 {QStringLiteral("tracknum"), i + 1},
                                 {QStringLiteral("albumyear"), 2021},
                                 {QStringLiteral("format"), QStringLiteral("APE 900 kbps")},
                                 {QStringLiteral("fileext"), QStringLiteral("ape")},
                                 {QStringLiteral("filesize"), 3000000},
                                 {QStringLiteral("filecost"), QStringLiteral("0.5")},
                                 {QStringLiteral("duration"), 60},
                                 {QStringLiteral("seed"), 7}});
    }
    return QJsonObject{{QStringLiteral("basket"), QJsonObject{{QStringLiteral("files"), files}}}};
}

QString TabText(TMainForm& aForm, QWidget* aTab)
{
    return aForm.MainTabControl->tabText(aForm.MainTabControl->indexOf(aTab));
}

void SaveScreenshot(QWidget& aWidget, const QString& aName)
{
    const QString dir = testutil::BinaryDir() + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    EXPECT_TRUE(aWidget.grab().save(dir + QLatin1Char('/') + aName + QStringLiteral(".png")));
}

} // namespace

class MainFormTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Store = new TDemoStore;
        Store->Control(Basket(0));
    }
    static void TearDownTestSuite()
    {
        delete Store;
        Store = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(Store->IsRunning());
        QDir(AppFolder()).removeRecursively();
        Store->Reset();
        Store->Control(Basket(0));
        StartObjects();
        ShellDialogs::SetLoginHook([this](QWidget*) {
            ++LoginCount;
            if (!SignInAllowed)
                return false;
            Connection->Connect(QStringLiteral("demo"), QStringLiteral("demo"));
            return true;
        });
    }

    void TearDown() override
    {
        StopObjects();
        ShellDialogs::SetLoginHook({});
    }

    void StartObjects()
    {
        LogMsgLevel = lmtInfo;
        StartModules();
        Settings().Host = QStringLiteral("127.0.0.1");
        Settings().Port = uint16_t(Store->Port());
        Settings().DownloadFolder = testutil::HomeDir() + QStringLiteral("/Music/SorvelinX/");
        Settings().Publish(); // the download workers read the published values
        CreateDataObjects();
    }

    void StopObjects()
    {
        Form.reset();
        FreeDataObjects();
        StopModules();
    }

    // A new window through the whole start-up sequence.
    TMainForm& Start(const QStringList& aArguments = {})
    {
        Form = std::make_unique<TMainForm>();
        Form->FormCreate(aArguments);
        return *Form;
    }

    // The program ends and starts again on the same folders.
    TMainForm& Restart()
    {
        if (Form)
            Form->close();
        StopObjects();
        StartObjects();
        return Start();
    }

    static QString StatePath() { return ::SaveStateFilePath(); }

    static TDemoStore* Store;
    std::unique_ptr<TMainForm> Form;
    bool SignInAllowed = true;
    int LoginCount = 0;
};

TDemoStore* MainFormTest::Store = nullptr;

TEST_F(MainFormTest, SignInShowsCaptionNineTabsAndRoutesBetweenThem)
{
    TMainForm& form = Start();
    ASSERT_FALSE(form.TerminateRequested());
    EXPECT_EQ(form.windowTitle(), QStringLiteral("SorvelinX 1.0.6 - demo"));
    EXPECT_TRUE(UserData->Active());
    EXPECT_TRUE(form.AllowSaveState());

    const QStringList captions = {QStringLiteral("News"),   QStringLiteral("Charts"),  QStringLiteral("Music"),
                                  QStringLiteral("Soundtracks"), QStringLiteral("Classical"), QStringLiteral("Search"),
                                  QStringLiteral("Balance"), QStringLiteral("Downloads"), QStringLiteral("Support")};
    ASSERT_EQ(form.MainTabControl->count(), 9);
    for (int i = 0; i < 9; ++i)
        EXPECT_TRUE(form.MainTabControl->tabText(i).startsWith(captions[i])) << form.MainTabControl->tabText(i).toStdString();
    EXPECT_EQ(form.MainTabControl->currentWidget(), form.NewsTab);
    EXPECT_EQ(form.ActiveFrame(), form.FNewsFrame);

    // Frames on their tabs with the arguments of their tab.
    EXPECT_EQ(TMainForm::FindTabFrame(form.SoundtracksTab), form.FSoundtrackFrame);
    EXPECT_EQ(form.FMusicFrame->VolumeID(), 1);
    EXPECT_EQ(form.FSoundtrackFrame->VolumeID(), 5);
    EXPECT_EQ(form.FClassicMusicFrame->VolumeID(), 7);
    EXPECT_EQ(form.FNewsFrame->objectName(), QStringLiteral("NewsWebFrame"));
    EXPECT_EQ(form.FNewsFrame->AutoRefreshInterval(), 0);
    EXPECT_EQ(form.FBalanceFrame->AutoRefreshInterval(), 60);
    EXPECT_EQ(form.FBalanceFrame->Url(), Connection->BalanceUrl());
    EXPECT_EQ(form.FSupportFrame->objectName(), QStringLiteral("SupportWebFrame"));
    EXPECT_TRUE(form.FNewsFrame->OnProcessUrl);
    EXPECT_TRUE(form.FChartsFrame->OnProcessUrl);
    EXPECT_FALSE(form.FBalanceFrame->OnProcessUrl);
    EXPECT_EQ(form.OpenDownloadsMenu, form.FDownloadFrame->OpenDownloadsAction());
    EXPECT_TRUE(form.FileMenu->actions().contains(form.FDownloadFrame->OpenDownloadsAction()));

    // The balance refresh started at once reaches the caption.
    form.show();
    ASSERT_TRUE(WaitFor([&] { return TabText(form, form.BalanceTab).startsWith(QStringLiteral("Balance: ")); }, 30000));
    EXPECT_EQ(TabText(form, form.BalanceTab), QStringLiteral("Balance: 12.50"));
    // An empty basket: no count, never ": 0".
    form.UpdateDownloadInfo();
    EXPECT_EQ(TabText(form, form.DownloadsTab), QStringLiteral("Downloads"));

    // A catalog item goes to the section's own tab; a section without one changes nothing.
    form.OpenCatalogItem(5, 12, 34, 0, 0);
    EXPECT_EQ(form.MainTabControl->currentWidget(), form.SoundtracksTab);
    EXPECT_EQ(form.ActiveFrame(), form.FSoundtrackFrame);
    form.OpenCatalogItem(3, 12, 34, 0, 0);
    EXPECT_EQ(form.MainTabControl->currentWidget(), form.SoundtracksTab);
    form.OpenCatalogItem(7, 12, 34, 0, 0);
    EXPECT_EQ(form.MainTabControl->currentWidget(), form.ClassicMusicTab);

    // A page's link names only the group: its section comes from the catalog
    // the update installed.
    int soundtrackGroup = 0;
    for (int g = 1; g <= 2000 && !soundtrackGroup; ++g)
        if (CatalogData->GetVolumeByGroup(g) == 5)
            soundtrackGroup = g;
    ASSERT_NE(soundtrackGroup, 0);
    form.MainTabControl->setCurrentWidget(form.NewsTab);
    bool processed = false;
    form.ProcessCatalogUrl(form.FNewsFrame, QStringLiteral("opengroup:%1,0").arg(soundtrackGroup), processed);
    EXPECT_TRUE(processed);
    EXPECT_EQ(form.MainTabControl->currentWidget(), form.SoundtracksTab);

    // Clicking a tab makes its frame the active one.
    form.MainTabControl->setCurrentWidget(form.NewsTab);
    QTabBar* bar = form.MainTabControl->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(form.MainTabControl->indexOf(form.DownloadsTab)).center());
    EXPECT_EQ(form.ActiveFrame(), form.FDownloadFrame);

    form.MainTabControl->setCurrentWidget(form.NewsTab);
    SaveScreenshot(form, QStringLiteral("main_window"));

    // Closing releases the downloads first, while the session and the other
    // frames are still there.
    QStringList released;
    QObject::connect(form.FDownloadFrame, &QObject::destroyed, [&] { released << QStringLiteral("downloads"); });
    QObject::connect(form.FMusicFrame, &QObject::destroyed, [&] { released << QStringLiteral("music"); });
    QObject::connect(form.FNewsFrame, &QObject::destroyed, [&] { released << QStringLiteral("news"); });
    form.close();
    Form.reset();
    ASSERT_FALSE(released.isEmpty());
    EXPECT_EQ(released.first(), QStringLiteral("downloads"));
    EXPECT_EQ(released.size(), 3);
    EXPECT_EQ(MainFormLinks(), nullptr);
    EXPECT_EQ(Connection->Listener(), nullptr);
}

TEST(ProgramStartTest, WebEngineSandboxIsOffOnlyForRoot)
{
    qunsetenv("QTWEBENGINE_DISABLE_SANDBOX");
    PrepareWebEngineSandbox();
    EXPECT_EQ(qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"), ::geteuid() == 0);
    // A value the user set stays.
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "0");
    PrepareWebEngineSandbox();
    EXPECT_EQ(qgetenv("QTWEBENGINE_DISABLE_SANDBOX"), QByteArray("0"));
    qunsetenv("QTWEBENGINE_DISABLE_SANDBOX");
}

TEST_F(MainFormTest, CancelledLoginLeavesSavedStateUntouched)
{
    SignInAllowed = false;
    const QByteArray old = QByteArray::fromHex("0100") + QByteArray(20, '\x05') + QByteArray(5, '\0');
    testutil::WriteFile(StatePath(), old);

    TMainForm& form = Start();
    EXPECT_EQ(LoginCount, 1);
    EXPECT_TRUE(form.TerminateRequested());
    EXPECT_FALSE(form.AllowSaveState());
    EXPECT_EQ(TMainForm::FindTabFrame(form.NewsTab), nullptr); // no tab built
    EXPECT_FALSE(UserData->Active());
    form.close();
    EXPECT_EQ(testutil::ReadFile(StatePath()), old);

    // Without a file, none is made.
    QFile::remove(StatePath());
    Restart().close();
    EXPECT_FALSE(QFile::exists(StatePath()));
}

TEST_F(MainFormTest, DebugSwitchNeedsItsSwitchCharacter)
{
    SignInAllowed = false;
    const struct {
        const char* Argument;
        bool Debug;
    } cases[] = {{"-DEBUG", true}, {"/debug", true}, {"-Debug", true}, {"debug", false}, {"--debug", false}, {"-debugx", false}};
    for (const auto& c : cases) {
        LogMsgLevel = lmtInfo;
        TMainForm& form = Start({QStringLiteral("-x"), QString::fromLatin1(c.Argument)});
        EXPECT_EQ(form.DebugMode(), c.Debug) << c.Argument;
        EXPECT_EQ(LogMsgLevel, c.Debug ? lmtDebug : lmtInfo) << c.Argument;
        Form.reset();
    }
}

TEST_F(MainFormTest, SavedStateRoundTripsGeometryAndFrameTexts)
{
    TMainForm& form = Start();
    form.show();
    form.move(40, 30);
    form.resize(900, 560);
    ASSERT_TRUE(WaitFor([&] { return form.width() == 900 && form.pos() == QPoint(40, 30); }, 10000));
    const QStringList texts = {QStringLiteral("Music=1"), QStringLiteral("Sound=5"), QStringLiteral("Classic=7"),
                               QStringLiteral("Search=ö"), QStringLiteral("Downloads=10\r\nName=200")};
    TAbstractFrame* frames[] = {form.FMusicFrame, form.FSoundtrackFrame, form.FClassicMusicFrame, form.FSearchFrame,
                                form.FDownloadFrame};
    for (int i = 0; i < 5; ++i)
        frames[i]->SetSaveStateText(texts[i]);
    form.close();

    TFormStateReader reader;
    ASSERT_TRUE(reader.Open(StatePath()));
    EXPECT_EQ(reader.ReadVersion(), SaveStateVersion);
    EXPECT_EQ(reader.ReadInt32(), 40);
    EXPECT_EQ(reader.ReadInt32(), 30);
    EXPECT_EQ(reader.ReadInt32(), 900);
    EXPECT_EQ(reader.ReadInt32(), 560);
    EXPECT_EQ(reader.ReadInt32(), fwsNormal);
    for (const QString& text : texts)
        EXPECT_EQ(reader.ReadString(), text);
    EXPECT_TRUE(reader.AtEnd());

    TMainForm& next = Restart();
    EXPECT_EQ(next.pos(), QPoint(40, 30));
    EXPECT_EQ(next.size(), QSize(900, 560));
    TAbstractFrame* nextFrames[] = {next.FMusicFrame, next.FSoundtrackFrame, next.FClassicMusicFrame, next.FSearchFrame,
                                    next.FDownloadFrame};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(nextFrames[i]->GetSaveStateText(), texts[i]) << i;
}

TEST_F(MainFormTest, UnusableSavedStatesAreIgnoredOrReported)
{
    QByteArray body;
    for (int v : {123, 45, 700, 500, 0}) {
        char b[4];
        qToLittleEndian<int32_t>(v, b);
        body.append(b, 4);
    }
    const struct {
        const char* Name;
        QByteArray Bytes;
        QString Error; // empty: silently ignored
        QPoint Pos;    // where the window stands afterwards
    } cases[] = {
        {"two bytes", QByteArray::fromHex("0100"), QString(), QPoint(0, 0)},
        {"version 2", QByteArray::fromHex("0200") + body + QByteArray(5, '\0'), QString(), QPoint(0, 0)},
        {"impossible size", QByteArray::fromHex("0100") + body.left(8) + QByteArray::fromHex("fbffffff00000000") + body.right(4) + QByteArray(5, '\0'), QString(), QPoint(123, 45)},
        {"cut inside top", QByteArray::fromHex("0100") + body.left(6), QStringLiteral("Error restoring form state: Stream read error"), QPoint(123, 0)},
        {"cut inside the texts", QByteArray::fromHex("0100") + body + QByteArray::fromHex("0341"), QStringLiteral("Error restoring form state: Stream read error"), QPoint(123, 45)},
    };
    for (const auto& c : cases) {
        testutil::WriteFile(StatePath(), c.Bytes);
        TBoxAnswerer answerer;
        Form = std::make_unique<TMainForm>();
        Form->move(0, 0);
        Form->FormCreate({});
        EXPECT_TRUE(Form->AllowSaveState()) << c.Name; // the window still starts
        EXPECT_EQ(Form->pos(), c.Pos) << c.Name;
        if (c.Error.isEmpty()) {
            EXPECT_TRUE(answerer.Texts.isEmpty()) << c.Name;
            EXPECT_EQ(Form->size(), QSize(1044, 663)) << c.Name;
        } else {
            EXPECT_EQ(answerer.Texts, QStringList{c.Error}) << c.Name;
        }
        Form.reset(); // no close: the next case starts from the same file
        StopObjects();
        StartObjects();
    }
}

TEST_F(MainFormTest, SearchBoxWaitsForQuietAndEnterSearchesAtOnce)
{
    TMainForm& form = Start();
    form.show();
    QApplication::setActiveWindow(&form);
    QLineEdit* edit = form.SearchEdit->lineEdit();
    edit->setFocus();

    // Two characters: the timer runs out and nothing is searched.
    QTest::keyClicks(edit, QStringLiteral("ab"));
    EXPECT_TRUE(form.SearchTimer->isActive());
    EXPECT_FALSE(form.SearchAction->isEnabled());
    ASSERT_TRUE(WaitFor([&] { return !form.SearchTimer->isActive(); }, 10000));
    EXPECT_TRUE(form.FSearchFrame->LastSearchText().isEmpty());
    EXPECT_NE(form.MainTabControl->currentWidget(), form.SearchTab);

    // A third character: one second of quiet, then the search.
    QTest::keyClick(edit, Qt::Key_C);
    QElapsedTimer quiet;
    quiet.start();
    EXPECT_TRUE(form.SearchAction->isEnabled());
    ASSERT_TRUE(WaitFor([&] { return !form.FSearchFrame->LastSearchText().isEmpty(); }, 10000));
    EXPECT_GE(quiet.elapsed(), 900);
    EXPECT_EQ(form.FSearchFrame->LastSearchText(), QStringLiteral("abc"));
    EXPECT_EQ(form.MainTabControl->currentWidget(), form.SearchTab);

    // Enter: at once, trimmed, and the pending timer is dropped.
    form.MainTabControl->setCurrentWidget(form.NewsTab);
    edit->clear();
    QTest::keyClicks(edit, QStringLiteral("  xyz "));
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_EQ(form.FSearchFrame->LastSearchText(), QStringLiteral("xyz"));
    EXPECT_EQ(form.MainTabControl->currentWidget(), form.SearchTab);
    EXPECT_FALSE(form.SearchTimer->isActive());
    EXPECT_EQ(form.SearchEdit->count(), 0); // Enter adds nothing to the history

    // Blanks around two characters do not count.
    edit->clear();
    QTest::keyClicks(edit, QStringLiteral("  ab  "));
    EXPECT_FALSE(form.SearchAction->isEnabled());
    QTest::keyClick(edit, Qt::Key_Enter);
    EXPECT_EQ(form.FSearchFrame->LastSearchText(), QStringLiteral("xyz"));
}

TEST_F(MainFormTest, SearchHistoryIgnoresCaseKeepsHundredAndSurvivesRestart)
{
    TMainForm& form = Start();
    auto save = [&](const QString& aText) {
        form.SearchEdit->setEditText(aText);
        form.SaveSearchHistory();
    };
    auto items = [](TMainForm& aForm) {
        QStringList list;
        for (int i = 0; i < aForm.SearchEdit->count(); ++i)
            list << aForm.SearchEdit->itemText(i);
        return list;
    };
    save(QStringLiteral("   "));
    EXPECT_EQ(form.SearchEdit->count(), 0);
    save(QStringLiteral("nocturne"));
    save(QStringLiteral("Etude"));
    save(QStringLiteral(" Nocturne  "));
    EXPECT_EQ(items(form), (QStringList{QStringLiteral("Nocturne"), QStringLiteral("Etude")}));
    EXPECT_EQ(form.SearchEdit->currentText(), QStringLiteral("Nocturne"));

    for (int i = 1; i <= 99; ++i)
        save(QStringLiteral("term %1").arg(i));
    QStringList expected;
    for (int i = 99; i >= 1; --i)
        expected << QStringLiteral("term %1").arg(i);
    expected << QStringLiteral("Nocturne"); // 100 entries: "Etude" was the oldest
    EXPECT_EQ(items(form), expected);
    EXPECT_EQ(UserData->SearchHistory(), expected.join(QStringLiteral("\r\n")));

    // The next start fills the box from the user database, without a search.
    TMainForm& next = Restart();
    EXPECT_EQ(items(next), expected);
    EXPECT_TRUE(next.SearchEdit->currentText().isEmpty());
    EXPECT_FALSE(next.SearchTimer->isActive());
}

TEST_F(MainFormTest, CatalogLinksOfThePages)
{
    const struct {
        const char* Url;
        bool Processed;
        QList<int> Opened; // volume, group, album, song, referrer
    } cases[] = {
        {"opengroup:1234,0", true, {0, 1234, 0, 0, 0}},
        {"openalbum:1234,56,0", true, {0, 1234, 56, 0, 0}},
        {"openalbum:12,34", false, {}},
        {"opengroup:12,x", false, {}},
        {"opengroup:12,0,99", true, {0, 12, 0, 0, 0}},
        {"opengroup:12,3:extra", true, {0, 12, 0, 0, 3}},
        {"openalbum:7,8,9,10", true, {0, 7, 8, 0, 9}},
        {"opengroup", false, {}},
        {"opengroup:", false, {}},
        {"closewindow:1,2", false, {}},
        {"http://127.0.0.1/pages/news", false, {}},
    };
    TRecordingForm form;
    for (const auto& c : cases) {
        form.Opened.clear();
        for (bool before : {false, true}) {
            bool processed = before;
            form.ProcessCatalogUrl(nullptr, QString::fromLatin1(c.Url), processed);
            EXPECT_EQ(processed, c.Processed || before) << c.Url; // never cleared
        }
        if (c.Processed)
            EXPECT_EQ(form.Opened, (QList<QList<int>>{c.Opened, c.Opened})) << c.Url;
        else
            EXPECT_TRUE(form.Opened.isEmpty()) << c.Url;
    }
}

TEST_F(MainFormTest, DownloadsCaptionCountsQueuedFiles)
{
    Store->Control(Basket(3));
    Store->Control(QByteArray(R"({"fileserver": {"faults": {"latency_ms": 2000}}})"));
    TMainForm& form = Start();
    ASSERT_TRUE(WaitFor([&] { return TabText(form, form.DownloadsTab) == QStringLiteral("Downloads: 3"); }, 30000))
        << TabText(form, form.DownloadsTab).toStdString();
}

TEST_F(MainFormTest, NewVersionIsOfferedOnlyForAHigherRelease)
{
    TMainForm form;
    TBoxAnswerer answerer(QMessageBox::No);
    form.NotifyAppVersion(GetAppRelease(), QStringLiteral("1.0.6"), QStringLiteral("http://127.0.0.1:1/none"));
    form.NotifyAppVersion(GetAppRelease() - 1, QStringLiteral("1.0.5"), QStringLiteral("http://127.0.0.1:1/none"));
    EXPECT_TRUE(answerer.Texts.isEmpty());
    form.NotifyAppVersion(GetAppRelease() + 1, QStringLiteral("1.0.7"), QStringLiteral("http://127.0.0.1:1/none"));
    EXPECT_EQ(answerer.Texts,
              QStringList{QStringLiteral("New version 1.0.7 available! Do you want to download new version?")});
}

TEST_F(MainFormTest, LogLabelTogglesThePanelAndKeysReachTheActiveFrame)
{
    TMainForm form;
    form.show();
    QApplication::setActiveWindow(&form);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    EXPECT_EQ(form.ShowLogLabel->text(), QStringLiteral("Show/Hide log"));
    ASSERT_TRUE(form.LogPanel->isVisible());
    QTest::mouseClick(form.ShowLogLabel, Qt::LeftButton);
    EXPECT_FALSE(form.LogPanel->isVisible());
    EXPECT_FALSE(form.LogSplitter->handle(1)->isVisible());
    QTest::mouseClick(form.ShowLogLabel, Qt::LeftButton);
    EXPECT_TRUE(form.LogPanel->isVisible());
    EXPECT_TRUE(form.LogSplitter->handle(1)->isVisible());

    // A tab whose frame sits inside a container: the frame gets each key release once.
    auto* tab = new QWidget;
    auto* container = new QWidget(tab);
    auto* recorder = new TKeyRecorderFrame(container);
    auto* later = new TKeyRecorderFrame(tab);
    form.MainTabControl->addTab(tab, QStringLiteral("Extra"));
    form.MainTabControl->setCurrentWidget(tab);
    EXPECT_EQ(TMainForm::FindTabFrame(tab), recorder);
    EXPECT_EQ(form.ActiveFrame(), recorder);
    form.SearchEdit->lineEdit()->setFocus();
    QTest::keyClick(form.SearchEdit->lineEdit(), Qt::Key_F5);
    QTest::keyClick(form.MainTabControl->tabBar(), Qt::Key_F6);
    EXPECT_EQ(recorder->Keys, (QList<int>{Qt::Key_F5, Qt::Key_F6}));
    EXPECT_TRUE(later->Keys.isEmpty());
    EXPECT_EQ(TMainForm::FindTabFrame(nullptr), nullptr);
}

TEST_F(MainFormTest, FailedCatalogUpdateEndsTheProgramAfterItsMessage)
{
    Store->Control(QByteArray(R"({"catalog": {"faults": {"1": "missing"}}})"));
    TBoxAnswerer answerer;
    TMainForm& form = Start();
    ASSERT_EQ(answerer.Texts.size(), 1);
    EXPECT_FALSE(answerer.Texts[0].isEmpty());
    EXPECT_TRUE(form.TerminateRequested());
    // The sequence still ran to its end.
    EXPECT_NE(form.FDownloadFrame, nullptr);
    EXPECT_TRUE(form.AllowSaveState());
}

TEST_F(MainFormTest, ErrorsOfEventHandlersAreLoggedAndShown)
{
    QList<TMessageRec> logged;
    LogMngr::SetObjMessageHandler([&](const TMessageRec& aMsg) { logged << aMsg; });
    TBoxAnswerer answerer;
    try {
        throw EConvertError(QStringLiteral("'x' is not a valid integer value"));
    } catch (...) {
        HandleAndShowException(QStringLiteral("TSomeFrame"));
    }
    try {
        Abort(); // silent
    } catch (...) {
        HandleAndShowException(QStringLiteral("TSomeFrame"));
    }
    LogMngr::SetObjMessageHandler(nullptr);
    EXPECT_EQ(answerer.Texts, QStringList{QStringLiteral("'x' is not a valid integer value")});
    ASSERT_EQ(logged.size(), 1);
    EXPECT_EQ(logged[0].MsgType, lmtError);
    EXPECT_EQ(logged[0].Source, QStringLiteral("TSomeFrame"));
    EXPECT_TRUE(logged[0].Message.contains(QStringLiteral("not a valid integer"))) << logged[0].Message.toStdString();
}
