// The desktop program as a process: SIGTERM closes it like its close button,
// a second start raises the first, and sorvelinx-sync keeps off its folder.
// sorvelinx signs in unattended (SORVELINX_AUTO_LOGIN presses the login
// dialog's default button; the dialog is pre-filled from settings.txt).
#include "app/FormState.h"
#include "app/InstanceLock.h"
#include "common/DemoStore.h"
#include "common/TestUtils.h"
#include "settings/Settings.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <csignal>
#include <map>

using testutil::TDemoStore;
using testutil::WaitFor;

namespace {

QString Program()
{
    return testutil::BinaryDir() + QStringLiteral("/src/app/sorvelinx");
}

QString SyncProgram()
{
    return testutil::BinaryDir() + QStringLiteral("/src/app/sync/sorvelinx-sync");
}

// Two files of 6000000 bytes each, large enough that the download is still under way when three
// blocks are stored; their track numbers come out as 1 and 2 from id - 3000.
QJsonObject BigBasket()
{
    QJsonArray files;
    for (int id : {3001, 3002}) {
        files.append(QJsonObject{{QStringLiteral("id"), id},
                                 {QStringLiteral("filetype"), 1},
                                 {QStringLiteral("groupname"), QStringLiteral("Band")},
                                 {QStringLiteral("albumname"), QStringLiteral("Long Takes")},
                                 {QStringLiteral("songname"), QStringLiteral("Take %1").arg(id)},
                                 {QStringLiteral("tracknum"), id - 3000},
                                 {QStringLiteral("albumyear"), 2021},
                                 {QStringLiteral("format"), QStringLiteral("APE 900 kbps")},
                                 {QStringLiteral("fileext"), QStringLiteral("ape")},
                                 {QStringLiteral("filesize"), 6000000},
                                 {QStringLiteral("filecost"), QStringLiteral("0.5")},
                                 {QStringLiteral("duration"), 60},
                                 {QStringLiteral("seed"), 7}});
    }
    return QJsonObject{{QStringLiteral("basket"), QJsonObject{{QStringLiteral("files"), files}}}};
}

// Counts the requests the store has logged whose "action" field equals aAction, for example
// getmydownloads once sign-in is through; a request with no action reads as an empty string and
// never matches a non-empty name.
int CountActions(TDemoStore& aStore, const QString& aAction)
{
    int count = 0;
    for (const QJsonValue& r : aStore.Requests())
        if (r.toObject().value(QStringLiteral("action")).toString() == aAction)
            ++count;
    return count;
}

} // namespace

// Each test gets a fresh temporary folder holding a home, the program's data folder under it and a
// download folder, plus up to two program processes that TearDown kills if a test stops early.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(FDir.isValid());
        FHome = FDir.path() + QStringLiteral("/home");
        FDownloads = FDir.path() + QStringLiteral("/downloads/");
        // Home and data folder are made together so settings.txt can be written before the program
        // first starts.
        QDir().mkpath(AppFolder());
    }

    void TearDown() override
    {
        // A failed ASSERT leaves a started process running; killing it here keeps a stray program
        // from outliving the temporary folder it works in.
        for (QProcess* p : {&FFirst, &FSecond}) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(10000);
            }
        }
    }

    QString AppFolder() const { return FHome + QStringLiteral("/.local/share/SorvelinX"); }
    QString UserDatabase() const { return AppFolder() + QStringLiteral("/databases/demo.s3db"); }

    // The demo account remembered, this store, the test's download folder.
    void WriteSettings(const TDemoStore& aStore)
    {
        // FDownloads ends in a slash; Credentials holds the login and password joined by a tab and
        // passed through EncodePassword, the form the login dialog is pre-filled from.
        const QString lines = QStringLiteral("DownloadFolder=%1\r\nHost=127.0.0.1\r\nPort=%2\r\nCredentials=%3\r\n")
                                  .arg(FDownloads)
                                  .arg(aStore.Port())
                                  .arg(EncodePassword(QStringLiteral("demo\tdemo")));
        testutil::WriteFile(AppFolder() + QStringLiteral("/settings.txt"), lines.toUtf8());
    }

    QProcessEnvironment Environment() const
    {
        // HOME and XDG_DATA_HOME point into the temporary folder so the program's data folder is
        // AppFolder(); the offscreen platform lets the window open without a display.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), FHome);
        env.insert(QStringLiteral("XDG_DATA_HOME"), FHome + QStringLiteral("/.local/share"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("SORVELINX_AUTO_LOGIN"), QStringLiteral("1"));
        return env;
    }

    void Start(QProcess& aProcess, const QString& aProgram, const QStringList& aArgs = {})
    {
        aProcess.setProcessEnvironment(Environment());
        aProcess.start(aProgram, aArgs);
        ASSERT_TRUE(aProcess.waitForStarted(10000));
        // Closing stdin at once gives the program end of input instead of a pipe that never ends.
        aProcess.closeWriteChannel();
    }

    // Ends with aSignal and returns the exit code (-1: did not end normally).
    static int Stop(QProcess& aProcess, int aSignal)
    {
        ::kill(pid_t(aProcess.processId()), aSignal);
        // Waits up to 60 s; a timeout and an abnormal end, such as death by the signal itself,
        // both give -1, so 0 only comes from a handled signal followed by a clean exit.
        if (!aProcess.waitForFinished(60000))
            return -1;
        return aProcess.exitStatus() == QProcess::NormalExit ? aProcess.exitCode() : -1;
    }

    std::map<int, QString> SavedBlockMaps() const
    {
        std::map<int, QString> maps;
        // Before the program has created the database or its Downloads table, the exception is
        // swallowed and the map stays empty, which the polling loops read as no blocks stored yet.
        try {
            // Read-only with a 2000 ms busy timeout, so a read that meets the running program's
            // write lock waits instead of failing at once.
            SQLite::Database db(UserDatabase().toStdString(), SQLite::OPEN_READONLY, 2000);
            SQLite::Statement q(db, "select ID, BlockMap from Downloads");
            while (q.executeStep())
                maps[q.getColumn(0).getInt()] = QString::fromStdString(q.getColumn(1).getString());
        } catch (const std::exception&) {
            // not there yet
        }
        return maps;
    }

    static int DoneBlocks(const std::map<int, QString>& aMaps)
    {
        // Counts '1' marks across all maps: maps "1100" and "1000" give 3, the threshold the
        // download test waits for.
        int done = 0;
        for (const auto& [id, map] : aMaps)
            done += int(map.count(QLatin1Char('1')));
        return done;
    }

    // Every file under the folder except the logs, with a digest of its bytes.
    std::map<QString, QByteArray> Snapshot(const QString& aFolder) const
    {
        std::map<QString, QByteArray> files;
        // Hidden files are included and paths are made relative to aFolder so two snapshots
        // compare key by key; the logs are left out because the first program is still running and
        // may write to them.
        QDirIterator it(aFolder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString relative = QDir(aFolder).relativeFilePath(path);
            if (!relative.startsWith(QStringLiteral("logs/")))
                files[relative] = QCryptographicHash::hash(testutil::ReadFile(path), QCryptographicHash::Md5);
        }
        return files;
    }

    // The first program holds the folder and answers on its socket (a
    // connection that says nothing asks for nothing).
    bool WaitUntilListening(QProcess& aProcess) const
    {
        return WaitFor(
            [&] {
                QLocalSocket socket;
                socket.connectToServer(TInstanceLock::ServerName(AppFolder()));
                // The probe succeeds either when the socket connects or when the process is gone,
                // so a crash ends the wait early; the state check after WaitFor tells the two
                // apart.
                return socket.waitForConnected(200) || aProcess.state() != QProcess::Running;
            },
            60000) &&
               aProcess.state() == QProcess::Running;
    }

    QString LogText() const
    {
        QString text;
        QDirIterator it(AppFolder() + QStringLiteral("/logs"), QDir::Files);
        while (it.hasNext()) {
            const QByteArray bytes = testutil::ReadFile(it.next());
            // Log files are read as UTF-16 in the machine's byte order; bytes.size() / 2 drops an
            // odd trailing byte.
            text += QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData()), bytes.size() / 2);
        }
        return text;
    }

    // Removed with everything under it when the fixture is destroyed, which happens after TearDown
    // has ended the processes and after the QProcess members declared below it are gone.
    QTemporaryDir FDir;
    QString FHome;
    QString FDownloads;
    QProcess FFirst;
    QProcess FSecond;
};

TEST_F(ProgramTest, SigtermMidDownloadSavesTheWindowKeepsBlocksAndExitsZero)
{
    TDemoStore store;
    store.Control(BigBasket());
    // Each block fetch takes 1500 ms longer, so stored blocks appear one by one and the signal
    // lands while files are still unfinished.
    store.Control(QByteArray(R"({"fileserver": {"faults": {"latency_ms": 1500}}})"));
    WriteSettings(store);

    Start(FFirst, Program());
    // Waits up to 120 s for three stored blocks, or stops waiting if the program exits; in that
    // case the next line fails and shows its stderr.
    ASSERT_TRUE(WaitFor([&] { return DoneBlocks(SavedBlockMaps()) >= 3 || FFirst.state() == QProcess::NotRunning; },
                        120000));
    ASSERT_EQ(FFirst.state(), QProcess::Running) << FFirst.readAllStandardError().toStdString();
    const std::map<int, QString> before = SavedBlockMaps();
    // The window state is not on disk yet, so finding it after the signal shows that the SIGTERM
    // path saved it.
    EXPECT_FALSE(QFile::exists(AppFolder() + QStringLiteral("/form_state.dat")));

    EXPECT_EQ(Stop(FFirst, SIGTERM), 0) << FFirst.readAllStandardError().toStdString();

    // The close button's work: the window state written in full.
    TFormStateReader reader;
    ASSERT_TRUE(reader.Open(AppFolder() + QStringLiteral("/form_state.dat")));
    EXPECT_EQ(reader.ReadVersion(), SaveStateVersion);
    // The layout read is a version, five 32-bit integers and one string per frame; AtEnd then
    // shows nothing follows them.
    for (int i = 0; i < 5; ++i)
        reader.ReadInt32();
    for (int i = 0; i < FormStateFrameCount; ++i)
        reader.ReadString();
    EXPECT_TRUE(reader.AtEnd());

    // Every block stored before the signal is still stored, and the working files stay.
    const std::map<int, QString> after = SavedBlockMaps();
    for (const auto& [id, map] : before) {
        ASSERT_TRUE(after.count(id)) << id;
        // Each block marked '1' before must still be '1'; when the later map is shorter, a null
        // QChar is compared instead and the expectation fails.
        for (int i = 0; i < map.size(); ++i)
            if (map[i] == QLatin1Char('1'))
                EXPECT_EQ(i < after.at(id).size() ? after.at(id)[i] : QChar(), QLatin1Char('1')) << "file " << id << " block " << i;
    }
    QStringList working;
    QDirIterator it(FDownloads, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        if (it.next().endsWith(QStringLiteral(".downloading")))
            working << it.filePath();
    // On failure the message lists every file under the temporary folder, to show where the
    // downloads went.
    EXPECT_FALSE(working.isEmpty()) << [&] {
        QStringList all;
        QDirIterator every(FDir.path(), QDir::Files, QDirIterator::Subdirectories);
        while (every.hasNext())
            all << every.next();
        return all.join(QLatin1Char('\n')).toStdString();
    }();
}

TEST_F(ProgramTest, SecondStartRaisesTheFirstAndSyncTouchesNothing)
{
    TDemoStore store;
    // An empty basket: the program signs in and has nothing to download.
    store.Control(QByteArray(R"({"basket": {"files": []}})"));
    WriteSettings(store);

    Start(FFirst, Program());
    // Signed in and through its start-up: the basket was asked for.
    ASSERT_TRUE(WaitFor([&] { return CountActions(store, QStringLiteral("getmydownloads")) > 0 || FFirst.state() != QProcess::Running; },
                        120000));
    ASSERT_EQ(FFirst.state(), QProcess::Running) << FFirst.readAllStandardError().toStdString();

    // A second start hands over to the first and ends without signing in.
    ASSERT_TRUE(WaitUntilListening(FFirst));
    Start(FSecond, Program());
    ASSERT_TRUE(FSecond.waitForFinished(60000));
    EXPECT_EQ(FSecond.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(FSecond.exitCode(), 0) << FSecond.readAllStandardError().toStdString();
    EXPECT_EQ(FFirst.state(), QProcess::Running);
    // One key exchange in total: only the first program signed in.
    EXPECT_EQ(CountActions(store, QStringLiteral("exchangekeys")), 1);
    // The first program logs the hand-over; polling covers the delay before the line is written.
    EXPECT_TRUE(WaitFor([&] { return LogText().contains(QStringLiteral("brought to the front")); }, 30000));

    // sorvelinx-sync meanwhile: its own exit code and message, nothing touched.
    const auto before = Snapshot(AppFolder());
    const QString syncFolder = FDir.path() + QStringLiteral("/sync-downloads");
    QProcess sync;
    Start(sync, SyncProgram(),
          {QStringLiteral("--login"), QStringLiteral("demo"), QStringLiteral("--password"), QStringLiteral("demo"),
           QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"), QString::number(store.Port()),
           QStringLiteral("--download-folder"), syncFolder, QStringLiteral("--no-progress")});
    ASSERT_TRUE(sync.waitForFinished(60000));
    // sorvelinx-sync ends with 4 and this message while another program holds the data folder; it
    // signs in no further (still one key exchange) and creates no download folder.
    EXPECT_EQ(sync.exitCode(), 4);
    EXPECT_TRUE(sync.readAllStandardError().contains("in use by another SorvelinX program"));
    EXPECT_EQ(CountActions(store, QStringLiteral("exchangekeys")), 1);
    EXPECT_FALSE(QFile::exists(syncFolder));
    EXPECT_FALSE(LogText().contains(QStringLiteral("sorvelinx-sync")));
    EXPECT_EQ(Snapshot(AppFolder()), before);

    // SIGINT ends the program with exit code 0, just as SIGTERM does.
    EXPECT_EQ(Stop(FFirst, SIGINT), 0);
    // With the program gone, the folder is free again.
    QProcess next;
    Start(next, SyncProgram(), {QStringLiteral("--help")});
    ASSERT_TRUE(next.waitForFinished(60000));
    EXPECT_EQ(next.exitCode(), 0);
}

TEST_F(ProgramTest, SigtermDuringTheLoginDialogEndsWithoutSavingAnything)
{
    TDemoStore store;
    // No stored credentials: the dialog waits with OK disabled.
    testutil::WriteFile(AppFolder() + QStringLiteral("/settings.txt"),
                        QStringLiteral("Host=127.0.0.1\r\nPort=%1\r\n").arg(store.Port()).toUtf8());
    Start(FFirst, Program());
    ASSERT_TRUE(WaitUntilListening(FFirst));
    // A second start answered by the first: the dialog's loop is running.
    Start(FSecond, Program());
    ASSERT_TRUE(FSecond.waitForFinished(60000));
    EXPECT_EQ(FSecond.exitCode(), 0);
    ASSERT_TRUE(WaitFor([&] { return LogText().contains(QStringLiteral("brought to the front")); }, 30000));

    // SIGTERM while only the dialog is open still exits 0, but with no one signed in, neither the
    // window state nor the user database is written and no keys were exchanged.
    EXPECT_EQ(Stop(FFirst, SIGTERM), 0) << FFirst.readAllStandardError().toStdString();
    EXPECT_FALSE(QFile::exists(AppFolder() + QStringLiteral("/form_state.dat")));
    EXPECT_FALSE(QFile::exists(UserDatabase()));
    EXPECT_EQ(CountActions(store, QStringLiteral("exchangekeys")), 0);
}

// The store's log-in cookie, set just before the program is closed, is there
// on the next start: the browser profile writes it out on the way down.
TEST_F(ProgramTest, StoreCookieSetJustBeforeClosingIsSentOnTheNextStart)
{
    TDemoStore store;
    store.Control(QByteArray(R"({"basket": {"files": []}})"));
    WriteSettings(store);
    // The cookie header of the news page request marked with aMark; null
    // while there is none.
    auto cookieSent = [&](const QString& aMark) -> QVariant {
        for (const QJsonValue& v : store.Requests()) {
            const QJsonObject r = v.toObject();
            if (r.value(QStringLiteral("path")).toString() != QLatin1String("/_test/cookie"))
                continue;
            // Each query item is a [key, value] pair; the mark is matched on the key alone, so
            // ?taken=1 matches "taken" and the header of the first such request is returned.
            for (const QJsonValue& q : r.value(QStringLiteral("query")).toArray())
                if (q.toArray().at(0).toString() == aMark)
                    return r.value(QStringLiteral("headers")).toObject().value(QStringLiteral("cookie")).toString();
        }
        return {};
    };

    // The news page sets the cookie and sends the browser on, with it, to a
    // second page: once that is asked for, the browser holds the cookie.
    store.Control(QByteArray(
        R"({"urls": {"NewsUrl": "{base}/_test/cookie?set=sx_login=7&next=/_test/cookie%3Ftaken%3D1"}})"));
    Start(FFirst, Program());
    ASSERT_TRUE(WaitFor([&] { return !cookieSent(QStringLiteral("taken")).isNull() || FFirst.state() != QProcess::Running; },
                        120000));
    ASSERT_EQ(FFirst.state(), QProcess::Running) << FFirst.readAllStandardError().toStdString();
    EXPECT_EQ(cookieSent(QStringLiteral("taken")).toString(), QStringLiteral("sx_login=7"));
    EXPECT_EQ(Stop(FFirst, SIGTERM), 0) << FFirst.readAllStandardError().toStdString();

    // Written out in full when the process has ended.
    const QString cookies = AppFolder() + QStringLiteral("/web/Cookies");
    EXPECT_TRUE(testutil::ReadFile(cookies).contains("sx_login"));
    // QFileInfo reports size 0 for a missing file as well, so this holds whether the journal was
    // emptied or removed.
    EXPECT_EQ(QFileInfo(cookies + QStringLiteral("-journal")).size(), 0);

    // A new news page marked "again"; the second start's request for it shows which cookie
    // survived the restart.
    store.Control(QByteArray(R"({"urls": {"NewsUrl": "{base}/_test/cookie?again=1"}})"));
    Start(FSecond, Program());
    ASSERT_TRUE(WaitFor([&] { return !cookieSent(QStringLiteral("again")).isNull() || FSecond.state() != QProcess::Running; },
                        120000));
    EXPECT_EQ(cookieSent(QStringLiteral("again")).toString(), QStringLiteral("sx_login=7"));
    EXPECT_EQ(Stop(FSecond, SIGTERM), 0) << FSecond.readAllStandardError().toStdString();
}
