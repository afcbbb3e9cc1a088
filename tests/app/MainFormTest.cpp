// The main window against the demo store: sign-in, tabs and captions, the
// search box, the history, catalog links, the saved window state, and what
// only the assembled window shows: a store page's link opening a group, an
// order from the catalog reaching the downloads, a preview in the top bar.
// Real events under Xvfb; every wait awaits a state.
#include "app/AppUtils.h"
#include "app/FormState.h"
#include "app/Modules.h"
#include "app/ui/ErrorBox.h"
#include "app/ui/MainForm.h"
#include "app/ui/ProgramMain.h"
#include "base/ui/AbstractFrame.h"
#include "catalog/CatalogData.h"
#include "catalog/ui/CatalogFrame.h"
#include "catalog/ui/CatalogModels.h"
#include "catalog/ui/CoverData.h"
#include "catalog/ui/SearchFrame.h"
#include "common/DemoStore.h"
#include "common/GuiTestUtils.h"
#include "common/TestUtils.h"
#include "common/WebTestUtils.h"
#include "downloads/DownloadsCore.h"
#include "downloads/UserData.h"
#include "downloads/ui/DownloadFrame.h"
#include "downloads/ui/DownloadsModel.h"
#include "log/LogManager.h"
#include "log/ui/LogFrame.h"
#include "net/Connection.h"
#include "net/ui/LoginForm.h"
#include "player/ui/PlayerFrame.h"
#include "settings/Settings.h"
#include "web/ui/WebBrowserForm.h"
#include "web/ui/WebBrowserFrame.h"
#include "web/ui/WebProfile.h"

#include <QAccessible>
#include <QApplication>
#include <QAbstractItemView>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QListView>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTableView>
#include <QToolButton>
#include <QWebEngineView>
#include <QtEndian>
#include <QSplitter>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <unistd.h>

using testutil::TDemoStore;
using testutil::ClickElement;
using testutil::PageTimeoutMs;
using testutil::RunScript;
using testutil::WaitFor;
using testutil::WaitForPainted;

namespace {

// Before the application object exists: the store links' schemes, and a
// browser that starts as root and without a GPU on the test machines.
void PrepareWebEngine()
{
    // As the ProgramStartTest below checks, this sets the sandbox switch only when running as root
    // and keeps a value the user already set.
    PrepareWebEngineSandbox();
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-gpu-compositing", 0);
    // RegisterWebSchemes does nothing once an application object exists, so it has to run here for
    // the store links' schemes to be registered at all.
    RegisterWebSchemes();
}
// Runs PrepareWebEngine during static initialisation, before main creates the application object.
Q_CONSTRUCTOR_FUNCTION(PrepareWebEngine)

// Plays the customer at the sign-in dialog: each time it shows, counts it
// and presses OK (the fields are pre-filled from the settings) or Cancel.
class TLoginDriver {
public:
    // aAllowed is kept as a reference. A test body can set the fixture's SignInAllowed after SetUp
    // built this driver and still decide which button is pressed.
    explicit TLoginDriver(const bool& aAllowed) : FAllowed(aAllowed)
    {
        FTimer.setInterval(20);
        QObject::connect(&FTimer, &QTimer::timeout, [this] {
            auto* form = qobject_cast<TLoginForm*>(QApplication::activeModalWidget());
            // FLast stops one open dialog from being counted and clicked again on each 20 ms tick
            // while it stays up.
            if (!form || form == FLast)
                return;
            FLast = form;
            ++Count;
            auto* button = form->findChild<QPushButton*>(FAllowed ? QStringLiteral("Button2") : QStringLiteral("Button3"));
            // A missing or disabled button means the dialog cannot be answered as asked, so the
            // driver rejects it instead.
            if (!button || !button->isEnabled()) {
                form->reject();
                return;
            }
            // The click runs the sign-in, which waits on the event loop.
            QTimer::singleShot(0, button, [button] { QTest::mouseClick(button, Qt::LeftButton); });
        });
        FTimer.start();
    }
    // The number of separate sign-in dialogs seen so far.
    int Count = 0;

private:
    const bool& FAllowed;
    // The QPointer turns null when the dialog is deleted, so a later dialog that reuses the same
    // address is still counted as a new one.
    QPointer<TLoginForm> FLast;
    QTimer FTimer;
};

// Answers every message box that shows up: records its text and presses
// aButton (the box's default when it has no such button).
class TBoxAnswerer {
public:
    explicit TBoxAnswerer(QMessageBox::StandardButton aButton = QMessageBox::Ok)
    {
        // Polling runs whenever the event loop turns, which includes the nested loops of modal
        // boxes opened inside FormCreate or inside a click.
        FTimer.setInterval(50);
        QObject::connect(&FTimer, &QTimer::timeout, [this, aButton] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            Texts << box->text();
            QAbstractButton* button = box->button(aButton);
            // QMessageBox::button returns null for a standard button the box lacks. In that case
            // the driver uses the default button, and rejects the box if there is none.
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
    // Records every key without filtering, so a key routed twice would show up twice.
    void FormKeyUp(QKeyEvent* aEvent) override { Keys << aEvent->key(); }
    QList<int> Keys;
};

// Records the catalog items the window is asked to open.
class TRecordingForm : public TMainForm {
public:
    // Stores the five numbers instead of opening anything, so ProcessCatalogUrl's parsing can be
    // checked without any tab changing.
    void OpenCatalogItem(int aVolumeID, int aGroupID, int aAlbumID, int aSongID, int aAlbumReferer) override
    {
        Opened << QList<int>{aVolumeID, aGroupID, aAlbumID, aSongID, aAlbumReferer};
    }
    QList<QList<int>> Opened;
};

// The folder SetUp removes before each test, so no saved state or user data is left over from an
// earlier test.
QString AppFolder()
{
    return LocalAppDataFolder() + QStringLiteral("/SorvelinX");
}

// A basket of aCount songs with ids from 3001 up; Basket(0) leaves it empty. For example,
// Basket(3) lists 3001, 3002 and 3003 as tracks 1 to 3.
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

// The caption of aTab as the tab bar shows it, including any count or balance added after a colon.
QString TabText(TMainForm& aForm, QWidget* aTab)
{
    return aForm.MainTabControl->tabText(aForm.MainTabControl->indexOf(aTab));
}


} // namespace

class MainFormTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // One demo store serves the whole suite; SetUp resets it before each test instead of
        // starting a new one.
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
        // A fatal failure in SetUp skips the test body when the store is not running.
        ASSERT_TRUE(Store->IsRunning());
        QDir(AppFolder()).removeRecursively();
        Store->Reset();
        // The basket is emptied on every SetUp; a test that wants queued files sets its own basket
        // before Start.
        Store->Control(Basket(0));
        StartObjects();
        // Created last, so its polling starts only once the data objects exist. TearDown destroys
        // it after the window.
        Login = std::make_unique<TLoginDriver>(SignInAllowed);
    }

    void TearDown() override
    {
        // StopObjects destroys the window before it frees the data objects and stops the modules
        // that the window uses.
        StopObjects();
        Login.reset();
    }

    void StartObjects()
    {
        // Reset on each start because a debug switch raises the level to lmtDebug.
        LogMsgLevel = lmtInfo;
        StartModules();
        Settings().Host = QStringLiteral("127.0.0.1");
        Settings().Port = uint16_t(Store->Port());
        Settings().DownloadFolder = testutil::HomeDir() + QStringLiteral("/Music/SorvelinX/");
        Settings().Login = QStringLiteral("demo");
        Settings().Password = QStringLiteral("demo");
        Settings().Publish(); // the download workers read the published values
        CreateWindowDataObjects();
    }

    void StopObjects()
    {
        // The window goes first, while the data objects it uses still exist.
        Form.reset();
        FreeWindowDataObjects();
        StopModules();
    }

    // A new window through the whole start-up sequence.
    TMainForm& Start(const QStringList& aArguments = {})
    {
        Form = std::make_unique<TMainForm>();
        // FormCreate shows the sign-in dialog and any message box before it returns. The polling
        // drivers answer them during this call, so the test can check the results right after
        // Start.
        Form->FormCreate(aArguments);
        return *Form;
    }

    // Shows the window as the active one (shortcuts need it); false when it
    // never got on screen.
    static bool ShowActive(TMainForm& aForm)
    {
        aForm.show();
        QApplication::setActiveWindow(&aForm);
        return QTest::qWaitForWindowExposed(&aForm);
    }

    // The program ends and starts again on the same folders.
    TMainForm& Restart()
    {
        // Closing first saves the state the way a user's exit does, so the next start reads it.
        if (Form)
            Form->close();
        StopObjects();
        StartObjects();
        return Start();
    }

    static QString StatePath() { return ::SaveStateFilePath(); }

public:
    // A picture of the window with the tab showing, after its pictures and
    // pages had a moment to paint.
    static void SaveTabScreenshot(TMainForm& aForm, QWidget* aTab, const QString& aName)
    {
        aForm.MainTabControl->setCurrentWidget(aTab);
        QElapsedTimer paint;
        paint.start();
        // A condition on elapsed time turns WaitFor into a plain half-second wait that keeps the
        // event loop turning.
        WaitFor([&] { return paint.elapsed() > 500; }, 5000);
        EXPECT_TRUE(testutil::SaveScreenshot(&aForm, aName));
    }

protected:

    static TDemoStore* Store;
    std::unique_ptr<TMainForm> Form;
    bool SignInAllowed = true;
    std::unique_ptr<TLoginDriver> Login;
};

TDemoStore* MainFormTest::Store = nullptr;

TEST_F(MainFormTest, SignInShowsCaptionNineTabsAndRoutesBetweenThem)
{
    TMainForm& form = Start();
    // False means the sign-in succeeded and the start-up sequence went on.
    ASSERT_FALSE(form.TerminateRequested());
    // The caption joins the version and the login the driver signed in with.
    EXPECT_EQ(form.windowTitle(), QStringLiteral("SorvelinX 1.0.6 - demo"));
    EXPECT_TRUE(UserData->Active());
    EXPECT_TRUE(form.AllowSaveState());

    const QStringList captions = {QStringLiteral("News"),   QStringLiteral("Charts"),  QStringLiteral("Music"),
                                  QStringLiteral("Soundtracks"), QStringLiteral("Classical"), QStringLiteral("Search"),
                                  QStringLiteral("Balance"), QStringLiteral("Downloads"), QStringLiteral("Support")};
    // Captions are matched by their start because Balance and Downloads may carry a value after a
    // colon.
    ASSERT_EQ(form.MainTabControl->count(), 9);
    for (int i = 0; i < 9; ++i)
        EXPECT_TRUE(form.MainTabControl->tabText(i).startsWith(captions[i])) << form.MainTabControl->tabText(i).toStdString();
    EXPECT_EQ(form.MainTabControl->currentWidget(), form.NewsTab);
    EXPECT_EQ(form.ActiveFrame(), form.FNewsFrame);

    // Frames on their tabs with the arguments of their tab.
    EXPECT_EQ(TMainForm::FindTabFrame(form.SoundtracksTab), form.FSoundtrackFrame);
    // These volume numbers are the ones OpenCatalogItem routes to the Music, Soundtracks and
    // Classical tabs, as checked further down.
    EXPECT_EQ(form.FMusicFrame->VolumeID(), 1);
    EXPECT_EQ(form.FSoundtrackFrame->VolumeID(), 5);
    EXPECT_EQ(form.FClassicMusicFrame->VolumeID(), 7);
    EXPECT_EQ(form.FNewsFrame->objectName(), QStringLiteral("NewsWebFrame"));
    EXPECT_EQ(form.FNewsFrame->AutoRefreshInterval(), 0);
    EXPECT_EQ(form.FBalanceFrame->AutoRefreshInterval(), 60);
    EXPECT_EQ(form.FSupportFrame->AutoRefreshInterval(), 60);
    EXPECT_EQ(form.FSupportFrame->objectName(), QStringLiteral("SupportWebFrame"));
    // Only the news and charts frames get the catalog link handler; balance and support have none,
    // so their links reach nothing.
    EXPECT_TRUE(bool(form.FNewsFrame->OnProcessUrl()));
    EXPECT_TRUE(bool(form.FChartsFrame->OnProcessUrl()));
    EXPECT_FALSE(bool(form.FBalanceFrame->OnProcessUrl()));
    EXPECT_FALSE(bool(form.FSupportFrame->OnProcessUrl()));
    // The player sits in the top bar at its width; the log view in its panel.
    EXPECT_EQ(form.PlayerFrame->parentWidget(), form.TopBar);
    EXPECT_EQ(form.PlayerFrame->width(), 336);
    EXPECT_TRUE(form.LogPanel->isAncestorOf(form.LogFrame));
    // The log view is the log's handler: a message shows in the panel.
    HandleMessage(lmtWarning, QStringLiteral("TMainFormTest"), QStringLiteral("Seen in the panel"), QString(), 0);
    // The row is waited for rather than checked at once, so a message delivered through the event
    // loop is also seen.
    ASSERT_TRUE(WaitFor([&] { return form.LogFrame->Model()->rowCount() > 0; }, 10000));
    EXPECT_EQ(form.LogFrame->Model()->index(0, TLogModel::MessageColumn).data().toString(), QStringLiteral("Seen in the panel"));
    EXPECT_EQ(form.OpenDownloadsMenu, form.FDownloadFrame->OpenDownloadsAction());
    EXPECT_TRUE(form.FileMenu->actions().contains(form.FDownloadFrame->OpenDownloadsAction()));

    // The balance refresh started at once reaches the caption.
    form.show();
    // The caption changes only once the balance request comes back, hence the long wait before the
    // page's own load is awaited.
    ASSERT_TRUE(WaitFor([&] { return TabText(form, form.BalanceTab).startsWith(QStringLiteral("Balance: ")); }, 30000));
    ASSERT_TRUE(WaitFor([&] { return form.FBalanceFrame->PageLoaded(); }, PageTimeoutMs));
    // The balance page shows exactly the connection's balance address.
    EXPECT_EQ(form.FBalanceFrame->CurrentUrl(), Connection->BalanceUrl());
    // 12.50 is what the demo store reports after its Reset.
    EXPECT_EQ(TabText(form, form.BalanceTab), QStringLiteral("Balance: 12.50"));
    // An empty basket: no count, never ": 0".
    form.UpdateDownloadInfo();
    // An empty basket shows the bare caption, not ": 0".
    EXPECT_EQ(TabText(form, form.DownloadsTab), QStringLiteral("Downloads"));

    // A catalog item goes to the section's own tab; a section without one changes nothing.
    form.OpenCatalogItem(5, 12, 34, 0, 0);
    EXPECT_EQ(form.MainTabControl->currentWidget(), form.SoundtracksTab);
    EXPECT_EQ(form.ActiveFrame(), form.FSoundtrackFrame);
    // Volume 3 has no tab of its own, so the tab stays on Soundtracks from the call before.
    form.OpenCatalogItem(3, 12, 34, 0, 0);
    EXPECT_EQ(form.MainTabControl->currentWidget(), form.SoundtracksTab);
    form.OpenCatalogItem(7, 12, 34, 0, 0);
    EXPECT_EQ(form.MainTabControl->currentWidget(), form.ClassicMusicTab);

    // A page's link names only the group: its section comes from the catalog
    // the update installed.
    int soundtrackGroup = 0;
    // Scans group numbers 1 to 2000 and stops at the first group the installed catalog puts in
    // volume 5.
    for (int g = 1; g <= 2000 && !soundtrackGroup; ++g)
        if (CatalogData->GetVolumeByGroup(g) == 5)
            soundtrackGroup = g;
    ASSERT_NE(soundtrackGroup, 0);
    form.MainTabControl->setCurrentWidget(form.NewsTab);
    bool processed = false;
    // A direct call with the news frame as sender checks the routing by catalog volume without
    // going through a page.
    form.ProcessCatalogUrl(form.FNewsFrame, QStringLiteral("opengroup:%1,0").arg(soundtrackGroup), processed);
    EXPECT_TRUE(processed);
    EXPECT_EQ(form.MainTabControl->currentWidget(), form.SoundtracksTab);

    // Clicking a tab makes its frame the active one.
    form.MainTabControl->setCurrentWidget(form.NewsTab);
    QTabBar* bar = form.MainTabControl->tabBar();
    // A real click at the centre of the Downloads tab, so the path from the tab bar to ActiveFrame
    // is what gets tested.
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(form.MainTabControl->indexOf(form.DownloadsTab)).center());
    EXPECT_EQ(form.ActiveFrame(), form.FDownloadFrame);

    form.MainTabControl->setCurrentWidget(form.NewsTab);
    EXPECT_TRUE(testutil::SaveScreenshot(&form, QStringLiteral("main_window")));

    // Closing releases the downloads first, while the session and the other
    // frames are still there.
    QStringList released;
    // Each frame's destroyed signal adds its name, which gives the order in which the window
    // releases them.
    QObject::connect(form.FDownloadFrame, &QObject::destroyed, [&] { released << QStringLiteral("downloads"); });
    QObject::connect(form.FMusicFrame, &QObject::destroyed, [&] { released << QStringLiteral("music"); });
    QObject::connect(form.FNewsFrame, &QObject::destroyed, [&] { released << QStringLiteral("news"); });
    form.close();
    Form.reset();
    // Three entries with downloads first: all three frames went, and the downloads frame went
    // before the others.
    ASSERT_FALSE(released.isEmpty());
    EXPECT_EQ(released.first(), QStringLiteral("downloads"));
    EXPECT_EQ(released.size(), 3);
    // After the window is gone, no links object stays registered and the connection has no
    // listener.
    EXPECT_EQ(MainFormLinks(), nullptr);
    EXPECT_EQ(Connection->Listener(), nullptr);
}

TEST(ProgramStartTest, WebEngineSandboxIsOffOnlyForRoot)
{
    // The variable starts unset so the call's own choice shows: set when euid is 0, left unset
    // otherwise.
    qunsetenv("QTWEBENGINE_DISABLE_SANDBOX");
    PrepareWebEngineSandbox();
    EXPECT_EQ(qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"), ::geteuid() == 0);
    // A value the user set stays.
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "0");
    PrepareWebEngineSandbox();
    EXPECT_EQ(qgetenv("QTWEBENGINE_DISABLE_SANDBOX"), QByteArray("0"));
    // Unset again so later tests do not see the value this test placed.
    qunsetenv("QTWEBENGINE_DISABLE_SANDBOX");
}

TEST_F(MainFormTest, CancelledLoginLeavesSavedStateUntouched)
{
    SignInAllowed = false;
    // A hand-made state: version 1, then 20 bytes of 0x05 that read as five equal integers, then
    // five zero bytes that read as five empty texts.
    const QByteArray old = QByteArray::fromHex("0100") + QByteArray(20, '\x05') + QByteArray(5, '\0');
    testutil::WriteFile(StatePath(), old);

    TMainForm& form = Start();
    // The driver pressed Cancel on the one dialog, and no second dialog followed.
    EXPECT_EQ(Login->Count, 1);
    EXPECT_TRUE(form.TerminateRequested());
    EXPECT_FALSE(form.AllowSaveState());
    // No tab frame was built after the cancelled sign-in.
    EXPECT_EQ(TMainForm::FindTabFrame(form.NewsTab), nullptr); // no tab built
    EXPECT_FALSE(UserData->Active());
    form.close();
    // The file is byte for byte the one written before: a cancelled start neither rewrites nor
    // removes it.
    EXPECT_EQ(testutil::ReadFile(StatePath()), old);

    // Without a file, none is made.
    QFile::remove(StatePath());
    // Restart signs in again and the driver cancels again; the close then writes no file.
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
        // Sign-in is cancelled in each case, yet DebugMode is already set, so the switch is read
        // before the sign-in ends the start.
        TMainForm& form = Start({QStringLiteral("-x"), QString::fromLatin1(c.Argument)});
        EXPECT_EQ(form.DebugMode(), c.Debug) << c.Argument;
        // A debug start lowers the log threshold to lmtDebug; the line above resets it before each
        // case.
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
    // Position and size settle later than the calls, hence the wait before the state is read.
    ASSERT_TRUE(WaitFor([&] { return form.width() == 900 && form.pos() == QPoint(40, 30); }, 10000));
    // Each frame's own text with a number changed: what the next start
    // must hand back to the same frame.
    TAbstractFrame* frames[] = {form.FMusicFrame, form.FSoundtrackFrame, form.FClassicMusicFrame, form.FSearchFrame,
                                form.FDownloadFrame};
    QStringList texts, changed;
    for (int i = 0; i < 5; ++i) {
        QString text = frames[i]->GetSaveStateText();
        QRegularExpressionMatch last;
        // Keeps the last name=number pair of the frame's text; that pair gets a new number.
        for (const QRegularExpressionMatch& m : QRegularExpression(QStringLiteral("(\\w+)=(\\d+)")).globalMatch(text))
            last = m;
        ASSERT_TRUE(last.hasMatch()) << text.toStdString();
        // The numbers 101, 108, 115, 122 and 129 differ from frame to frame, so a text handed back
        // to the wrong frame fails the check after the restart.
        const QString line = last.captured(1) + QStringLiteral("=%1").arg(101 + 7 * i);
        text.replace(last.capturedStart(), last.capturedLength(), line);
        frames[i]->SetSaveStateText(text);
        // A frame may fit some widths to its grid: what it gives now is saved.
        texts << frames[i]->GetSaveStateText();
        EXPECT_TRUE(texts[i].contains(line)) << texts[i].toStdString();
        changed << line;
    }
    form.close();

    TFormStateReader reader;
    // The file is read field by field to show that close wrote the live geometry and the texts in
    // frame order.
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

    // A new window on the same folder must restore the position, the size and each frame's own
    // text.
    TMainForm& next = Restart();
    EXPECT_EQ(next.pos(), QPoint(40, 30));
    EXPECT_EQ(next.size(), QSize(900, 560));
    TAbstractFrame* nextFrames[] = {next.FMusicFrame, next.FSoundtrackFrame, next.FClassicMusicFrame, next.FSearchFrame,
                                    next.FDownloadFrame};
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(nextFrames[i]->GetSaveStateText().contains(changed[i])) << i << " " << changed[i].toStdString();
}

TEST_F(MainFormTest, UnusableSavedStatesAreIgnoredOrReported)
{
    QByteArray body;
    // Left 123, top 45, width 700, height 500 and state 0, each as four little-endian bytes: 20
    // bytes in all.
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
    // How the table reads. Two bytes, or version 2, are ignored before any field applies. A
    // negative width drops the size but keeps the position already applied. A file cut inside top
    // has applied left before the read of top throws, so the window stands at (123, 0) and one box
    // reports the error. A file cut inside the texts has already applied the geometry.
    for (const auto& c : cases) {
        testutil::WriteFile(StatePath(), c.Bytes);
        TBoxAnswerer answerer;
        Form = std::make_unique<TMainForm>();
        // Moving the window to (0, 0) before FormCreate makes Pos show exactly which fields were
        // applied.
        Form->move(0, 0);
        Form->FormCreate({});
        EXPECT_TRUE(Form->AllowSaveState()) << c.Name; // the window still starts
        EXPECT_EQ(Form->pos(), c.Pos) << c.Name;
        if (c.Error.isEmpty()) {
            EXPECT_TRUE(answerer.Texts.isEmpty()) << c.Name;
            // 1044 by 663 is the size the window keeps when no saved state applies.
            EXPECT_EQ(Form->size(), QSize(1044, 663)) << c.Name;
        } else {
            EXPECT_EQ(answerer.Texts, QStringList{c.Error}) << c.Name;
        }
        Form.reset(); // no close: the next case starts from the same file
        // A stop and a start between cases, so each window starts on fresh data objects.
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
    // Two characters start the timer but leave the search action disabled.
    EXPECT_TRUE(form.SearchTimer->isActive());
    EXPECT_FALSE(form.SearchAction->isEnabled());
    ASSERT_TRUE(WaitFor([&] { return !form.SearchTimer->isActive(); }, 10000));
    // The timer ran out without a search, because a search needs at least three characters.
    EXPECT_TRUE(form.FSearchFrame->SearchedText().isEmpty());
    EXPECT_NE(form.MainTabControl->currentWidget(), form.SearchTab);

    // A third character: one second of quiet, then the search.
    QTest::keyClick(edit, Qt::Key_C);
    QElapsedTimer quiet;
    quiet.start();
    EXPECT_TRUE(form.SearchAction->isEnabled());
    ASSERT_TRUE(WaitFor([&] { return !form.FSearchFrame->SearchedText().isEmpty(); }, 10000));
    // The search must not come well before a second of quiet; 900 ms leaves room for timer slack.
    EXPECT_GE(quiet.elapsed(), 900);
    EXPECT_EQ(form.FSearchFrame->SearchedText(), QStringLiteral("abc"));
    EXPECT_EQ(form.MainTabControl->currentWidget(), form.SearchTab);

    // Enter: at once, trimmed, and the pending timer is dropped.
    form.MainTabControl->setCurrentWidget(form.NewsTab);
    edit->clear();
    QTest::keyClicks(edit, QStringLiteral("  xyz "));
    QTest::keyClick(edit, Qt::Key_Return);
    // The text is checked right after the key, with no wait: Return searches at once, with the
    // blanks trimmed.
    EXPECT_EQ(form.FSearchFrame->SearchedText(), QStringLiteral("xyz"));
    EXPECT_EQ(form.MainTabControl->currentWidget(), form.SearchTab);
    EXPECT_FALSE(form.SearchTimer->isActive());
    EXPECT_EQ(form.SearchEdit->count(), 0); // Enter adds nothing to the history

    // Blanks around two characters do not count.
    edit->clear();
    QTest::keyClicks(edit, QStringLiteral("  ab  "));
    // "  ab  " trims to two characters, below the three a search needs.
    EXPECT_FALSE(form.SearchAction->isEnabled());
    QTest::keyClick(edit, Qt::Key_Enter);
    // The earlier search stays: Enter with too short a text searches nothing.
    EXPECT_EQ(form.FSearchFrame->SearchedText(), QStringLiteral("xyz"));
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
    // A text of blanks only adds nothing.
    save(QStringLiteral("   "));
    EXPECT_EQ(form.SearchEdit->count(), 0);
    save(QStringLiteral("nocturne"));
    save(QStringLiteral("Etude"));
    // The same term in another letter case with blanks around it: the trimmed new spelling moves
    // to the top in place of the old entry.
    save(QStringLiteral(" Nocturne  "));
    EXPECT_EQ(items(form), (QStringList{QStringLiteral("Nocturne"), QStringLiteral("Etude")}));
    EXPECT_EQ(form.SearchEdit->currentText(), QStringLiteral("Nocturne"));

    // 99 more terms make 101 distinct entries. The list keeps the newest 100 and drops the oldest,
    // "Etude".
    for (int i = 1; i <= 99; ++i)
        save(QStringLiteral("term %1").arg(i));
    QStringList expected;
    for (int i = 99; i >= 1; --i)
        expected << QStringLiteral("term %1").arg(i);
    expected << QStringLiteral("Nocturne"); // 100 entries: "Etude" was the oldest
    EXPECT_EQ(items(form), expected);
    // The user database keeps the history newest first, joined with CR LF.
    EXPECT_EQ(UserData->SearchHistory(), expected.join(QStringLiteral("\r\n")));

    // The next start fills the box from the user database, without a search.
    TMainForm& next = Restart();
    EXPECT_EQ(items(next), expected);
    // Filling the box at start leaves the edit text empty and starts no search timer.
    EXPECT_TRUE(next.SearchEdit->currentText().isEmpty());
    EXPECT_FALSE(next.SearchTimer->isActive());
}

TEST_F(MainFormTest, CatalogLinksOfThePages)
{
    // How the table reads. opengroup takes a group and a referrer. openalbum takes a group, an
    // album and a referrer. Numbers past those are ignored, and "12,3:extra" still gives referrer
    // 3. Too few numbers or a non-numeric one rejects the link. The volume is always 0.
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
    // A window that is never started: ProcessCatalogUrl only parses the link and calls
    // OpenCatalogItem, which the override records.
    TRecordingForm form;
    for (const auto& c : cases) {
        form.Opened.clear();
        // Each link is tried with the flag false and then true, which shows that a rejected link
        // leaves a caller's true unchanged.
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
    // Slow file blocks keep all three files queued long enough for the caption to show the count.
    Store->Control(QByteArray(R"({"fileserver": {"faults": {"latency_ms": 2000}}})"));
    TMainForm& form = Start();
    ASSERT_TRUE(WaitFor([&] { return TabText(form, form.DownloadsTab) == QStringLiteral("Downloads: 3"); }, 30000))
        << TabText(form, form.DownloadsTab).toStdString();
}

TEST_F(MainFormTest, NewVersionIsOfferedOnlyForAHigherRelease)
{
    TMainForm form;
    TBoxAnswerer answerer(QMessageBox::No);
    // The same release and an older one show no box.
    form.NotifyAppVersion(GetAppRelease(), QStringLiteral("1.0.6"), QStringLiteral("http://127.0.0.1:1/none"));
    form.NotifyAppVersion(GetAppRelease() - 1, QStringLiteral("1.0.5"), QStringLiteral("http://127.0.0.1:1/none"));
    EXPECT_TRUE(answerer.Texts.isEmpty());
    // Only a higher release asks; the answerer presses No, so nothing is fetched from the
    // unreachable address.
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
    // Hiding the panel also hides the splitter handle beside it.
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
    // The frame inside the container counts as the tab's frame, not the one placed on the tab
    // later.
    EXPECT_EQ(TMainForm::FindTabFrame(tab), recorder);
    EXPECT_EQ(form.ActiveFrame(), recorder);
    form.SearchEdit->lineEdit()->setFocus();
    // F5 from the search box and F6 from the tab bar both reach the active frame, each exactly
    // once.
    QTest::keyClick(form.SearchEdit->lineEdit(), Qt::Key_F5);
    QTest::keyClick(form.MainTabControl->tabBar(), Qt::Key_F6);
    EXPECT_EQ(recorder->Keys, (QList<int>{Qt::Key_F5, Qt::Key_F6}));
    // The tab's second frame gets no key at all.
    EXPECT_TRUE(later->Keys.isEmpty());
    EXPECT_EQ(TMainForm::FindTabFrame(nullptr), nullptr);
}

TEST_F(MainFormTest, FailedCatalogUpdateEndsTheProgramAfterItsMessage)
{
    // The store fails its catalog, so the update after sign-in ends with a message box.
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
    // Each error is thrown and caught here, so HandleAndShowException runs inside a catch block,
    // as it does around an event handler.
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
    // Abort shows no box and logs nothing, so the single box and the single log entry both come
    // from the conversion error.
    ASSERT_EQ(logged.size(), 1);
    EXPECT_EQ(logged[0].MsgType, lmtError);
    EXPECT_EQ(logged[0].Source, QStringLiteral("TSomeFrame"));
    EXPECT_TRUE(logged[0].Message.contains(QStringLiteral("not a valid integer"))) << logged[0].Message.toStdString();
}

// ---- what only the assembled window shows ----

namespace {

// Runs the modal order window's customer: once it shows a loaded page whose
// address contains aPagePart, aAct runs on it; the window is closed after a
// long wait whatever happens, so a failing test never hangs.
class TOrderWindowDriver : public QObject {
public:
    using TAction = std::function<void(TWebBrowserForm*)>;
    TOrderWindowDriver(const QString& aPagePart, TAction aAct) : FPagePart(aPagePart), FAct(std::move(aAct))
    {
        FTimer.setInterval(50);
        QObject::connect(&FTimer, &QTimer::timeout, this, [this] { Tick(); });
        FTimer.start();
        FElapsed.start();
    }
    bool Acted = false;
    QString Url;

private:
    void Tick()
    {
        // ActiveForm is set only while ShowUrlModal is inside exec, so it is null before the order
        // window opens and after it closes.
        TWebBrowserForm* form = TWebBrowserForm::ActiveForm();
        // Past twice the page timeout, the driver rejects the window and stops polling. exec then
        // returns and the test fails on Acted instead of hanging.
        if (FElapsed.elapsed() > 2 * PageTimeoutMs) {
            FTimer.stop();
            if (form)
                form->reject();
            return;
        }
        // Acts once, on a visible window whose frame finished a successful load of a page whose
        // address contains the expected part.
        if (!form || Acted || !form->isVisible() || !form->WebFrame()->PageLoaded() ||
            !form->WebFrame()->CurrentUrl().contains(FPagePart))
            return;
        Acted = true;
        Url = form->WebFrame()->CurrentUrl();
        // The work waits on the event loop: it runs outside this tick.
        QTimer::singleShot(0, form, [this, form] { FAct(form); });
    }

    QString FPagePart;
    TAction FAct;
    QTimer FTimer;
    QElapsedTimer FElapsed;
};

bool AllFinished(TDownloadFrame* aFrame)
{
    // False on an empty list, so a wait on this cannot succeed before any file has arrived.
    TFiles& files = aFrame->Core().Files();
    if (files.Count() == 0)
        return false;
    for (int i = 0; i < files.Count(); ++i)
        if (!files.Items(i)->Finished())
            return false;
    return true;
}

// The catalog frame has shown an album's songs.
bool WaitForSongs(TCatalogFrame* aFrame)
{
    // The frame has no update pending, has an album chosen and lists that album's songs, within 30
    // s.
    return WaitFor([&] { return !aFrame->UpdatesPending() && aFrame->AlbumID() != 0 && !aFrame->Songs().empty(); },
                   30000);
}

} // namespace

TEST_F(MainFormTest, GroupLinkOnTheNewsPageOpensTheGroupInItsTab)
{
    TMainForm& form = Start();
    ASSERT_TRUE(ShowActive(form));
    QWebEngineView* view = form.FNewsFrame->WebBrowser;
    ASSERT_TRUE(WaitFor([&] { return form.FNewsFrame->PageLoaded(); }, PageTimeoutMs));

    // A link to a group of the installed catalog that the tab does not show yet.
    const QStringList hrefs =
        RunScript(view, QStringLiteral("Array.from(document.querySelectorAll('a[href^=\"opengroup:\"]'))"
                                       ".map(function(e) { return e.getAttribute('href'); })"))
            .toStringList();
    QString href;
    int group = 0, volume = 0;
    TCatalogFrame* target = nullptr;
    // Takes the first link whose group belongs to one of the three catalog tabs and is not shown
    // there yet, so a change of GroupID proves the click did it.
    for (const QString& candidate : hrefs) {
        const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("^opengroup:(\\d+),")).match(candidate);
        if (!match.hasMatch())
            continue;
        group = match.captured(1).toInt();
        volume = CatalogData->GetVolumeByGroup(group);
        // Volumes 1, 5 and 7 map to the Music, Soundtracks and Classical frames; a group in any
        // other volume has no tab and is skipped.
        target = volume == 1 ? form.FMusicFrame : volume == 5 ? form.FSoundtrackFrame : volume == 7 ? form.FClassicMusicFrame : nullptr;
        if (target && target->GroupID() != group) {
            href = candidate;
            break;
        }
    }
    ASSERT_FALSE(href.isEmpty()) << hrefs.join(QLatin1Char(' ')).toStdString();
    ASSERT_NE(target->GroupID(), group); // not there by chance

    // The window's own handler runs; the test notes what reached it.
    QStringList reported;
    // The window's handler is wrapped, not replaced: the wrapper records each address and then
    // calls the original.
    const TProcessUrlEvent handler = form.FNewsFrame->OnProcessUrl();
    form.FNewsFrame->SetOnProcessUrl([&](QObject* aSender, const QString& aUrl, bool& aProcessed) {
        reported << aUrl;
        handler(aSender, aUrl, aProcessed);
    });
    // A real click inside the page, so the address travels through the page's navigation request
    // and the frame's ProcessUrl.
    ASSERT_TRUE(ClickElement(view, QStringLiteral("a[href=\"%1\"]").arg(href)));
    ASSERT_TRUE(WaitFor([&] { return !reported.isEmpty(); }, PageTimeoutMs));
    // The link reached the handler exactly once, as itself.
    EXPECT_EQ(reported, QStringList{href});
    // A catalog frame's tab is its parent widget.
    ASSERT_TRUE(WaitFor([&] { return form.MainTabControl->currentWidget() == target->parentWidget(); }, PageTimeoutMs));
    EXPECT_EQ(target->GroupID(), group);
    EXPECT_EQ(form.ActiveFrame(), target);
    ASSERT_TRUE(WaitForSongs(target));
    // The news page stays where it was.
    EXPECT_TRUE(form.FNewsFrame->CurrentUrl().contains(QStringLiteral("/pages/news"))) << form.FNewsFrame->CurrentUrl().toStdString();
    EXPECT_TRUE(testutil::SaveScreenshot(&form, QStringLiteral("main_window_group_from_news")));
}

TEST_F(MainFormTest, OrderFromTheMusicTabBuysDownloadsAndLowersTheBalance)
{
    TMainForm& form = Start();
    ASSERT_TRUE(ShowActive(form));
    ASSERT_TRUE(WaitFor([&] { return TabText(form, form.BalanceTab).startsWith(QStringLiteral("Balance: ")); }, 30000));
    // mid(9) skips "Balance: ", which is nine characters, and leaves the number.
    const double before = TabText(form, form.BalanceTab).mid(9).toDouble();
    QStringList titles;
    // Records every caption change, so the progress captions can be found after the downloads end.
    QObject::connect(&form, &QWidget::windowTitleChanged, [&](const QString& aTitle) { titles << aTitle; });

    // The Music tab shows its first group's newest album; nothing ticked
    // orders every song of it.
    QTabBar* bar = form.MainTabControl->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(form.MainTabControl->indexOf(form.MusicTab)).center());
    ASSERT_EQ(form.ActiveFrame(), form.FMusicFrame);
    ASSERT_TRUE(WaitForSongs(form.FMusicFrame));
    // With nothing ticked, every song of the album is ordered, so the Downloads tab must end with
    // this many files.
    const size_t songCount = form.FMusicFrame->Songs().size();

    // Slow blocks, so the title has time to show the progress.
    Store->Control(QByteArray(R"({"fileserver": {"faults": {"latency_ms": 1500}}})"));
    // The driver waits for the order page inside the modal window, saves its picture and clicks
    // its buy element.
    TOrderWindowDriver driver(QStringLiteral("/pages/order"), [&](TWebBrowserForm* aForm) {
        EXPECT_TRUE(WaitForPainted(aForm->WebFrame()->WebBrowser));
        EXPECT_TRUE(testutil::SaveScreenshot(aForm, QStringLiteral("main_window_order")));
        EXPECT_TRUE(ClickElement(aForm->WebFrame()->WebBrowser, QStringLiteral("#buy")));
    });
    // The order button runs the modal window inside this click. The call returns only after the
    // window has closed, so Acted and ActiveForm can be checked right away.
    QTest::mouseClick(form.FMusicFrame->OrderButton(), Qt::LeftButton);
    ASSERT_TRUE(driver.Acted);
    EXPECT_FALSE(form.FMusicFrame->OrderSongsActive());
    EXPECT_EQ(TWebBrowserForm::ActiveForm(), nullptr);

    // The basket refresh after the order brings the songs into the Downloads
    // tab, and they download there with the progress in the window title.
    TDownloadFrame* downloads = form.FDownloadFrame;
    // The songs arrive through the basket refresh after the order, so the count is waited for
    // rather than read at once.
    ASSERT_TRUE(WaitFor([&] { return size_t(downloads->Core().Files().Count()) == songCount; }, 30000))
        << downloads->Core().Files().Count() << " of " << songCount;
    EXPECT_EQ(downloads->Model()->rowCount(), int(songCount));
    // Two minutes for every file to finish while the store serves slow blocks.
    ASSERT_TRUE(WaitFor([&] { return AllFinished(downloads); }, 120000));
    ASSERT_TRUE(WaitFor([&] { return TabText(form, form.DownloadsTab) == QStringLiteral("Downloads"); }, 30000));
    ASSERT_TRUE(WaitFor([&] { return form.windowTitle() == QStringLiteral("SorvelinX 1.0.6 - demo"); }, 30000))
        << form.windowTitle().toStdString();
    // A progress caption is one to three digits and a percent sign in front of the normal caption.
    const QRegularExpression progress(QStringLiteral("^(\\d{1,3})% - SorvelinX 1\\.0\\.6 - demo$"));
    QStringList withProgress;
    for (const QString& title : titles)
        if (progress.match(title).hasMatch())
            withProgress << title;
    EXPECT_FALSE(withProgress.isEmpty()) << titles.join(QStringLiteral(" | ")).toStdString();
    for (const QString& title : withProgress)
        EXPECT_LE(progress.match(title).captured(1).toInt(), 100) << title.toStdString();
    SaveTabScreenshot(form, form.DownloadsTab, QStringLiteral("main_window_downloads_done"));

    // The next balance refresh shows the lower balance on the tab.
    Connection->RefreshBalanceTimer.setInterval(500);
    Connection->RefreshBalanceTimer.start();
    // The number after "Balance: " must end below the one read before the order.
    ASSERT_TRUE(WaitFor([&] { return TabText(form, form.BalanceTab).mid(9).toDouble() < before; }, 30000))
        << TabText(form, form.BalanceTab).toStdString();
}

TEST_F(MainFormTest, PreviewGlyphPlaysTheSongInTheTopBarPlayer)
{
    TMainForm& form = Start();
    ASSERT_TRUE(ShowActive(form));
    // The player sets itself up in the background; playback can be checked only after its audio
    // library has initialised.
    ASSERT_TRUE(WaitFor([&] { return form.PlayerFrame->SetUpDone(); }, 30000));
    ASSERT_TRUE(form.PlayerFrame->BassInitialized());
    form.MainTabControl->setCurrentWidget(form.MusicTab);
    TCatalogFrame* music = form.FMusicFrame;
    ASSERT_TRUE(WaitForSongs(music));

    QTableView* grid = music->SongsGrid();
    const QModelIndex preview = music->SongsModel()->index(0, TSongsModel::SongPreviewColumn);
    grid->scrollTo(preview);
    // Clicks the centre of the first song's preview cell after scrolling it into view.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(preview).center());

    const QString song = music->Songs().front().Name;
    ASSERT_TRUE(WaitFor([&] { return form.PlayerFrame->GetPlaying() && !form.PlayerFrame->PlayTitle().isEmpty(); }, 30000));
    // The player's title names the first song of the album.
    EXPECT_TRUE(form.PlayerFrame->PlayTitle().contains(song)) << form.PlayerFrame->PlayTitle().toStdString();
    EXPECT_FALSE(form.PlayerFrame->PlayTitleLabel->text().isEmpty());
    // A preview puts exactly one song in the playlist.
    EXPECT_EQ(form.PlayerFrame->Playlist().size(), 1);
    EXPECT_TRUE(testutil::SaveScreenshot(&form, QStringLiteral("main_window_playing")));
}

TEST_F(MainFormTest, EveryTabShowsItsFrameAndTheKeyboardReachesTheTabs)
{
    TMainForm& form = Start();
    ASSERT_TRUE(ShowActive(form));

    // The controls have names for screen readers.
    for (QWidget* widget : {static_cast<QWidget*>(form.SearchEdit), static_cast<QWidget*>(form.SearchButton),
                            static_cast<QWidget*>(form.MainTabControl), static_cast<QWidget*>(form.ShowLogLabel),
                            static_cast<QWidget*>(form.menuBar()), static_cast<QWidget*>(form.LogPanel)})
        EXPECT_FALSE(widget->accessibleName().isEmpty()) << widget->objectName().toStdString();

    // Ctrl+Tab from the search box walks the tabs, Ctrl+Shift+Tab walks back.
    form.SearchEdit->lineEdit()->setFocus();
    ASSERT_TRUE(WaitFor([&] { return form.SearchEdit->lineEdit()->hasFocus(); }, 10000));
    // The key goes to whichever widget holds focus, as a user's key would.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(form.MainTabControl->currentWidget(), form.ChartsTab);
    EXPECT_EQ(form.ActiveFrame(), form.FChartsFrame);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(form.MainTabControl->currentWidget(), form.NewsTab);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(form.MainTabControl->currentWidget(), form.SupportTab); // round the end

    // Each tab with its content, as the customer sees it.
    const struct {
        QWidget* Tab;
        const char* Name;
    } tabs[] = {{form.NewsTab, "news"},         {form.ChartsTab, "charts"},   {form.MusicTab, "music"},
                {form.SoundtracksTab, "soundtracks"}, {form.ClassicMusicTab, "classical"}, {form.SearchTab, "search"},
                {form.BalanceTab, "balance"},   {form.DownloadsTab, "downloads"}, {form.SupportTab, "support"}};
    // A search first, so the search tab's grid has rows for the checks and the pictures below.
    form.SearchEdit->setEditText(QStringLiteral("the"));
    QTest::keyClick(form.SearchEdit->lineEdit(), Qt::Key_Return);
    ASSERT_TRUE(WaitFor([&] { return !form.FSearchFrame->Searching(); }, 30000));
    for (const auto& tab : tabs) {
        form.MainTabControl->setCurrentWidget(tab.Tab);
        // A web tab waits for its page and a catalog tab for its pending updates before its
        // picture is taken.
        if (auto* web = qobject_cast<TWebBrowserFrame*>(TMainForm::FindTabFrame(tab.Tab))) {
            EXPECT_TRUE(WaitFor([&] { return web->PageLoaded(); }, PageTimeoutMs)) << tab.Name;
        }
        if (auto* catalog = qobject_cast<TCatalogFrame*>(TMainForm::FindTabFrame(tab.Tab))) {
            EXPECT_TRUE(WaitFor([&] { return !catalog->UpdatesPending(); }, 30000)) << tab.Name;
        }
        SaveTabScreenshot(form, tab.Tab, QStringLiteral("main_window_") + QLatin1String(tab.Name));
    }

    // Tab leaves every grid and list at once, from its first cell: one that
    // walked its cells would hold a keyboard user for a press per cell.
    QStringList left;
    for (int index = 0; index < form.MainTabControl->count(); ++index) {
        form.MainTabControl->setCurrentIndex(index);
        QList<QAbstractItemView*> views = form.MainTabControl->widget(index)->findChildren<QAbstractItemView*>();
        views << form.LogFrame->findChildren<QAbstractItemView*>();
        for (QAbstractItemView* view : views) {
            // Headers, hidden views and views with fewer than two rows are skipped; those views
            // have no second cell for Tab to walk to.
            if (qobject_cast<QHeaderView*>(view) || !view->isVisible() || view->model()->rowCount() < 2)
                continue;
            SCOPED_TRACE(view->objectName().toStdString());
            view->setFocus();
            ASSERT_TRUE(WaitFor([&] { return view->hasFocus(); }, 10000));
            // From the first cell, a single Tab press must move focus out of the view.
            view->setCurrentIndex(view->model()->index(0, 0));
            QTest::keyClick(view, Qt::Key_Tab);
            EXPECT_NE(QApplication::focusWidget(), view);
            left << view->objectName();
        }
    }
    // The grids with rows here: the songs of the open album, the search results.
    EXPECT_TRUE(left.contains(QStringLiteral("SongsGrid"))) << left.join(QLatin1Char(' ')).toStdString();
    // "Grid" is the object name of the search results view, as the comment above says.
    EXPECT_TRUE(left.contains(QStringLiteral("Grid"))) << left.join(QLatin1Char(' ')).toStdString();

    // Whatever the keyboard reaches has a name a screen reader speaks, on
    // every tab (the pages' own content is the browser's).
    QStringList unnamed;
    for (int index = 0; index < form.MainTabControl->count(); ++index) {
        form.MainTabControl->setCurrentIndex(index);
        for (QWidget* widget : form.findChildren<QWidget*>()) {
            // Only what the keyboard can reach counts: visible, enabled and taking focus by Tab.
            if (!widget->isVisible() || !(widget->focusPolicy() & Qt::TabFocus) || !widget->isEnabled())
                continue;
            bool web = false;
            // Walks up the parents, so anything inside a web view is left out.
            for (QWidget* parent = widget; parent && !web; parent = parent->parentWidget())
                web = qobject_cast<QWebEngineView*>(parent) != nullptr;
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
            if (!web && (!accessible || accessible->text(QAccessible::Name).trimmed().isEmpty()))
                unnamed << QString::fromLatin1(widget->metaObject()->className()) + QLatin1Char(':') + widget->objectName();
        }
    }
    // A widget appears once per tab it is seen on; duplicates are dropped so each is reported
    // once.
    unnamed.removeDuplicates();
    EXPECT_TRUE(unnamed.isEmpty()) << unnamed.join(QLatin1Char(' ')).toStdString();

    // Ctrl+F from a grid puts the caret in the search box with its text
    // selected; Ctrl+L hides the log panel and shows it again.
    form.MainTabControl->setCurrentWidget(form.MusicTab);
    QTableView* songs = form.FMusicFrame->SongsGrid();
    songs->setFocus();
    ASSERT_TRUE(WaitFor([&] { return songs->hasFocus(); }, 10000));
    QTest::keyClick(songs, Qt::Key_F, Qt::ControlModifier);
    EXPECT_TRUE(form.SearchEdit->lineEdit()->hasFocus());
    // Ctrl+F selects the whole search text, here the "the" searched earlier.
    EXPECT_EQ(form.SearchEdit->lineEdit()->selectedText(), QStringLiteral("the"));
    // Two presses: the first hides the panel and the second shows it again.
    for (const bool shown : {false, true}) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_L, Qt::ControlModifier);
        EXPECT_EQ(form.LogPanel->isVisible(), shown);
    }
    // The tooltip names Ctrl+L the way the platform spells it.
    EXPECT_TRUE(form.ShowLogLabel->toolTip().contains(QKeySequence(Qt::CTRL | Qt::Key_L).toString(QKeySequence::NativeText)));
}

TEST_F(MainFormTest, CoversOfTheShownAlbumsReachTheCatalogTab)
{
    // The three browsers load their first groups at start and share one
    // cover queue: the tab the customer opens gets all its pictures.
    TMainForm& form = Start();
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    TCatalogFrame* music = form.FMusicFrame;
    ASSERT_TRUE(WaitForSongs(music));
    ASSERT_TRUE(WaitForSongs(form.FSoundtrackFrame));
    // At least two albums, so a single cover cannot satisfy the check.
    ASSERT_GE(music->AlbumsModel()->rowCount(), 2);
    QTabBar* bar = form.MainTabControl->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(form.MainTabControl->indexOf(form.MusicTab)).center());
    TAlbumsModel* albums = music->AlbumsModel();
    // Every row that is not a header needs a cover, and a Cover of 0 means none yet; an empty list
    // never passes.
    auto covered = [&] {
        for (int row = 0; row < albums->rowCount(); ++row)
            if (!albums->Item(row).Header && albums->Item(row).Cover == 0)
                return false;
        return albums->rowCount() > 0;
    };
    const bool arrived = WaitFor(covered, 30000);
    QStringList paths;
    // The paths the store was asked for go into the failure message, to show which requests were
    // made.
    for (const QJsonValue& request : Store->Requests())
        paths << request.toObject().value(QStringLiteral("path")).toString();
    ASSERT_TRUE(arrived) << paths.join(QLatin1Char(' ')).toStdString();
    // More than one cover was stored.
    EXPECT_GT(CoverData->CoverCount(), 1);
    EXPECT_TRUE(testutil::SaveScreenshot(&form, QStringLiteral("main_window_covers")));
}
