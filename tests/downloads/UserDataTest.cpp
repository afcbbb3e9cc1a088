/*
 * Tests TUserData, the per-user SQLite store of downloads and app values. Each test starts the
 * settings module and wipes the app data folder first, so every Init makes a new "<user>.s3db"
 * file. Writes are gathered in one open transaction, and its commit is posted to the event loop.
 * The tests check this in three ways: they trace the statements SQLite prepares on the object's
 * own connection, they open a second read-only connection to see what is really committed, and
 * they change rows with raw SQL to check that ReadDownloadRow rejects values that do not fit their
 * fields.
 */
#include "app/Modules.h"
#include "base/FileUtils.h"
#include "downloads/UserData.h"
#include "log/Exception.h"
#include "settings/Settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace {

class UserDataTest : public ::testing::Test {
protected:
    // Settings() is only usable while the module runs, so it starts first; removing the folder
    // means no database file from an earlier run is reused.
    void SetUp() override
    {
        SettingsModule::Start();
        QDir(Settings().AppDataFolder()).removeRecursively();
    }
    // The folder is removed while the module still runs, and only then is the module stopped: the
    // reverse order of SetUp.
    void TearDown() override
    {
        QDir(Settings().AppDataFolder()).removeRecursively();
        SettingsModule::Stop();
    }

    // Its texts hold '/', '?' and '.', and EveryFieldRoundTrips reads its cost of 0.15 back from
    // the FileCost column.
    static TFileRec SampleRec(int32_t aID)
    {
        TFileRec rec;
        rec.UniqID = aID;
        rec.FileType = ftMp3VIP;
        rec.GroupName = QStringLiteral("Mr. Smith");
        rec.AlbumName = QStringLiteral("Blue/Green");
        rec.TrackNum = 7;
        rec.SongName = QStringLiteral("Who?");
        rec.AlbumYear = 2001;
        rec.Format = QStringLiteral("VIP MP3 192 kbps");
        rec.FileExtension = QStringLiteral(".mp3");
        rec.FileSize = 250000;
        rec.FileCost = TCurrency::FromDouble(0.15);
        rec.Duration = 215;
        rec.IPPort = QStringLiteral("10.0.0.1:8080");
        return rec;
    }

    // Steps the statement from GetDownloads to its end and converts each row with the static
    // ReadDownloadRow; the statement is destroyed on return, so no read stays open.
    static std::vector<TDownloadRow> ReadAll(TUserData& aData, TDownloadsSort aSort)
    {
        std::vector<TDownloadRow> rows;
        std::unique_ptr<SQLite::Statement> query = aData.GetDownloads(aSort);
        while (query->executeStep())
            rows.push_back(TUserData::ReadDownloadRow(*query));
        return rows;
    }

    // SQLite keeps each create text verbatim in sqlite_master; an unknown table name gives an
    // empty string.
    static QString TableSql(TUserData& aData, const char* aName)
    {
        SQLite::Statement q(aData.UserConnection(), "select sql from sqlite_master where type = 'table' and name = ?");
        q.bind(1, aName);
        return q.executeStep() ? QString::fromStdString(q.getColumn(0).getString()) : QString();
    }
};

// The statement texts SQLite was given, as prepared.
int TraceStatement(unsigned aType, void* aContext, void* aStmt, void* aSql)
{
    // Only statement-start events are kept; sqlite3_sql returns the text as prepared, without
    // bound values, so the expected texts show parameter names such as :ID, and a null text is
    // stored as empty.
    if (aType == SQLITE_TRACE_STMT) {
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(aStmt));
        static_cast<std::vector<QString>*>(aContext)->push_back(QString::fromUtf8(sql ? sql : ""));
    }
    return 0;
}

} // namespace

TEST_F(UserDataTest, FirstRunCreatesTheFileAndBothTables)
{
    // A fresh object is inactive until Init: both the connection getter and a deletion throw
    // Exception.
    TUserData data;
    EXPECT_FALSE(data.Active());
    EXPECT_THROW(data.UserConnection(), Exception);
    EXPECT_THROW(data.DeleteDownload(1), Exception);

    data.Init(QStringLiteral("Alice Smith"));
    ASSERT_TRUE(data.Active());
    // The file is named after the user, spaces kept, plus ".s3db", inside AppDataFolder.
    const QString path = Settings().AppDataFolder() + QStringLiteral("/Alice Smith.s3db");
    EXPECT_EQ(data.DatabasePath(), path);
    EXPECT_TRUE(QFileInfo::exists(path));
    EXPECT_EQ(data.SearchHistory(), QString());
    EXPECT_EQ(data.DownloadsUpdateTime(), 0.0);
    EXPECT_TRUE(ReadAll(data, byOrderNo).empty());

    // SQLite keeps the create statements as they were given.
    EXPECT_EQ(TableSql(data, "AppData"), QStringLiteral("CREATE TABLE AppData( Name TEXT PRIMARY KEY, Value TEXT)"));
    // The comparison is exact, double spaces included, so any change to the create text, even to
    // whitespace, fails here.
    EXPECT_EQ(TableSql(data, "Downloads"),
              QStringLiteral("CREATE TABLE Downloads(   ID INTEGER PRIMARY KEY,  FileType INTEGER,  GroupName TEXT,  "
                             "AlbumName TEXT,  SongName  TEXT,  AlbumYear INTEGER,  TrackNum INTEGER,  Format  TEXT,  "
                             "FileExt  TEXT,  FileSize INTEGER,  FileCost FLOAT,  Duration INTEGER,  IPPort  TEXT,  "
                             "FilePath  TEXT,  FileKey  TEXT,  FileState INTEGER,  BlockMap  TEXT,  OrderNo INTEGER)"));
}

TEST_F(UserDataTest, StatementTexts)
{
    TUserData data;
    data.Init(QStringLiteral("bob"));
    std::vector<QString> sql;
    // The tracer goes on the raw handle of the object's own connection, so only this object's
    // statements are collected.
    sqlite3_trace_v2(data.UserConnection().getHandle(), SQLITE_TRACE_STMT, TraceStatement, &sql);

    data.SaveDownload(SampleRec(1), fsQueued, QString(), QString(), QString());
    data.UpdateDownloadsOrderNo(1, 5);
    data.DeleteDownload(1);
    // SQLite reports a statement when it starts running, so each query is stepped once; preparing
    // it alone would leave no trace.
    data.GetDownloads(byOrderNo)->executeStep();
    data.GetDownloads(byID)->executeStep();
    data.WriteAppDataValue(QStringLiteral("n"), QStringLiteral("v"));
    // A zero mask and a null callback remove the tracer before sql is read, so later statements
    // are not added.
    sqlite3_trace_v2(data.UserConnection().getHandle(), 0, nullptr, nullptr);
    // The transaction around the writes is checked in GathersWritesAndCommitsThemOnce.
    std::erase_if(sql, [](const QString& aText) {
        return aText == QLatin1String("BEGIN") || aText == QLatin1String("COMMIT") ||
               aText.startsWith(QLatin1String("PRAGMA wal_checkpoint"));
    });

    // The REPLACE lists TrackNum before SongName and leaves out OrderNo, which is why saving a row
    // again clears its order number.
    const std::vector<QString> expected = {
        QStringLiteral("REPLACE INTO Downloads ( ID, FileType, GroupName, AlbumName, TrackNum, SongName, AlbumYear, "
                       "Format,FileExt, FileSize, FileCost, Duration, IPPort, FilePath, FileKey, FileState, "
                       "BlockMap)VALUES ( :ID, :FileType, :GroupName, :AlbumName, :TrackNum, :SongName, :AlbumYear, "
                       ":Format,:FileExt, :FileSize, :FileCost, :Duration, :IPPort, :FilePath, :FileKey, :FileState, "
                       ":BlockMap)"),
        QStringLiteral("update Downloads set OrderNo = :OrderNo where ID = :ID"),
        QStringLiteral("delete from Downloads where ID = :ID"),
        QStringLiteral("select * from Downloads order by OrderNo"),
        QStringLiteral("select * from Downloads order by ID"),
        QStringLiteral("REPLACE INTO AppData ( Name, Value) VALUES ( :Name, :Value)"),
    };
    EXPECT_EQ(sql, expected);
}

TEST_F(UserDataTest, EveryFieldRoundTrips)
{
    TUserData data;
    data.Init(QStringLiteral("carol"));

    TFileRec extremes;
    // Each numeric field is at the top of its range, the file type is not a known one, and the
    // texts hold quotes, CR LF, Cyrillic and an emoji, so binding must keep them unchanged.
    extremes.UniqID = std::numeric_limits<int32_t>::max();
    extremes.FileType = TFileType(9); // a type the store may add later
    extremes.GroupName = QStringLiteral("Группа \"Ä\" 🎵");
    extremes.AlbumName = QStringLiteral("it's `quoted`");
    extremes.TrackNum = 65535;
    extremes.SongName = QStringLiteral("line\r\nbreak");
    extremes.AlbumYear = 4294967295u;
    extremes.Format = QStringLiteral("OE FLAC");
    extremes.FileExtension = QStringLiteral(".flac");
    extremes.FileSize = 4294967295u;
    extremes.FileCost = TCurrency::FromScaled(123456789); // 12345.6789
    extremes.Duration = 65535;
    extremes.IPPort = QStringLiteral("http://files.example:81");

    TFileRec empty; // all zero, all texts empty
    // A negative ID is still a valid INTEGER PRIMARY KEY.
    empty.UniqID = -3;

    struct Saved {
        TFileRec rec;
        TFileState state;
        QString path, key, map;
    };
    // The four rows cover four states and every mix of empty and filled path, key and block map.
    const Saved saved[] = {
        {SampleRec(17), fsQueued, QStringLiteral("/m/Mr- Smith/07 - Who-.mp3.downloading"), QString(),
         QStringLiteral("101")},
        {extremes, fsFinished, QStringLiteral("/m/ü.flac"), QString(64, QLatin1Char('k')), QString()},
        {empty, fsEncoding, QString(), QString(), QString()},
        {SampleRec(18), fsPaused, QString(), QString(), QStringLiteral("000")},
    };
    for (const Saved& s : saved)
        data.SaveDownload(s.rec, s.state, s.path, s.key, s.map);

    const std::vector<TDownloadRow> rows = ReadAll(data, byID);
    ASSERT_EQ(rows.size(), 4u);
    const Saved* byId[] = {&saved[2], &saved[0], &saved[3], &saved[1]}; // ID order: -3, 17, 18, max
    for (size_t i = 0; i < rows.size(); ++i) {
        const Saved& s = *byId[i];
        // Compares whole records through TFileRec's operator==.
        EXPECT_EQ(rows[i].FileRec, s.rec) << i;
        EXPECT_EQ(rows[i].FileState, s.state) << i;
        EXPECT_EQ(rows[i].FilePath, s.path) << i;
        EXPECT_EQ(rows[i].FileKey, s.key) << i;
        EXPECT_EQ(rows[i].BlockMap, s.map) << i;
    }

    // Texts are stored as texts, not NULL, and the cost as a number of money units.
    SQLite::Statement q(data.UserConnection(), "select typeof(FileKey), FileCost, OrderNo from Downloads where ID = 17");
    ASSERT_TRUE(q.executeStep());
    // An empty QString is bound as the text '' and not as NULL.
    EXPECT_EQ(q.getColumn(0).getString(), "text");
    EXPECT_DOUBLE_EQ(q.getColumn(1).getDouble(), 0.15);
    // SaveDownload never writes OrderNo, so it stays NULL until UpdateDownloadsOrderNo sets it.
    EXPECT_TRUE(q.getColumn(2).isNull());
}

TEST_F(UserDataTest, ReplaceClearsOrderNoAndDeleteRemovesTheRow)
{
    TUserData data;
    data.Init(QStringLiteral("dave"));
    for (int32_t id : {1, 2, 3})
        data.SaveDownload(SampleRec(id), fsPaused, QString(), QString(), QString());
    data.UpdateDownloadsOrderNo(1, 30);
    data.UpdateDownloadsOrderNo(2, 10);
    data.UpdateDownloadsOrderNo(3, 20);
    std::vector<int32_t> order;
    for (const TDownloadRow& row : ReadAll(data, byOrderNo))
        order.push_back(row.FileRec.UniqID);
    // Order numbers 30, 10 and 20 for IDs 1, 2 and 3 sort as 2, 3, 1.
    EXPECT_EQ(order, (std::vector<int32_t>{2, 3, 1}));

    TFileRec changed = SampleRec(2);
    changed.SongName = QStringLiteral("Other");
    // REPLACE deletes the old row with ID 2 and inserts a new one, so its order number 10 is lost
    // and becomes NULL.
    data.SaveDownload(changed, fsFinished, QStringLiteral("/x.mp3"), QString(), QStringLiteral("111"));
    SQLite::Statement q(data.UserConnection(), "select SongName, FileState, OrderNo from Downloads where ID = 2");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString(), "Other");
    EXPECT_EQ(q.getColumn(1).getInt(), int(fsFinished));
    EXPECT_TRUE(q.getColumn(2).isNull());
    // Ends the read before DeleteDownload writes to the table.
    q.reset();

    data.DeleteDownload(2);
    data.DeleteDownload(99); // no such row: nothing happens
    // IDs 1 and 3 remain.
    EXPECT_EQ(ReadAll(data, byID).size(), 2u);
}

namespace {

// The rows of Downloads as another connection (another process) sees them.
std::vector<int> CommittedIDs(const QString& aPath)
{
    // A separate read-only connection sees only committed rows: in WAL mode the other connection's
    // open transaction stays invisible to it. encodeName converts the path to the file system's
    // encoding.
    SQLite::Database other(QFile::encodeName(aPath).toStdString(), SQLite::OPEN_READONLY);
    SQLite::Statement q(other, "select ID from Downloads order by ID");
    std::vector<int> ids;
    while (q.executeStep())
        ids.push_back(q.getColumn(0).getInt());
    return ids;
}

} // namespace

TEST_F(UserDataTest, GathersWritesAndCommitsThemOnce)
{
    TUserData data;
    data.Init(QStringLiteral("wal"));
    SQLite::Statement mode(data.UserConnection(), "PRAGMA journal_mode");
    ASSERT_TRUE(mode.executeStep());
    EXPECT_EQ(mode.getColumn(0).getString(), "wal");
    mode.reset();

    std::vector<QString> sql;
    sqlite3_trace_v2(data.UserConnection().getHandle(), SQLITE_TRACE_STMT, TraceStatement, &sql);
    for (int32_t id : {1, 2, 3})
        data.SaveDownload(SampleRec(id), fsQueued, QString(), QString(), QStringLiteral("0"));
    data.UpdateDownloadsOrderNo(2, 4);
    // Not committed yet: the commit is queued behind the saves.
    EXPECT_TRUE(data.HasPendingCommit());
    // The second connection sees nothing yet, although the table holds three rows.
    EXPECT_TRUE(CommittedIDs(data.DatabasePath()).empty());
    // Its own connection reads what it wrote all the same.
    EXPECT_EQ(ReadAll(data, byID).size(), 3u);

    // Delivering posted events runs the queued commit.
    QCoreApplication::sendPostedEvents();
    sqlite3_trace_v2(data.UserConnection().getHandle(), 0, nullptr, nullptr);
    EXPECT_FALSE(data.HasPendingCommit());
    EXPECT_EQ(CommittedIDs(data.DatabasePath()), (std::vector<int>{1, 2, 3}));
    // One transaction for the four writes (and the read among them).
    ASSERT_EQ(sql.size(), 7u);
    EXPECT_EQ(sql.front(), QStringLiteral("BEGIN"));
    EXPECT_EQ(sql.back(), QStringLiteral("COMMIT"));
    EXPECT_EQ(std::count(sql.begin(), sql.end(), QStringLiteral("BEGIN")), 1);

    // A deletion is committed at once (its files are gone already).
    data.DeleteDownload(2);
    EXPECT_FALSE(data.HasPendingCommit());
    EXPECT_EQ(CommittedIDs(data.DatabasePath()), (std::vector<int>{1, 3}));

    // A durable commit of gathered saves, and one with nothing to commit.
    data.SaveDownload(SampleRec(4), fsFinished, QStringLiteral("/x.mp3"), QString(), QString());
    // true requests the durable commit that the comment above names; a second call with nothing
    // gathered must not throw.
    data.CommitPending(true);
    EXPECT_EQ(CommittedIDs(data.DatabasePath()), (std::vector<int>{1, 3, 4}));
    EXPECT_NO_THROW(data.CommitPending(true));
}

TEST_F(UserDataTest, GatheredWritesSurviveClosingAndReopening)
{
    QString path;
    {
        TUserData data;
        data.Init(QStringLiteral("close"));
        path = data.DatabasePath();
        data.SaveDownload(SampleRec(5), fsPaused, QString(), QString(), QStringLiteral("01"));
        data.WriteAppDataValue(QStringLiteral("SearchHistory"), QStringLiteral("abc"));
        // Reopening commits first, and a queued commit of the old
        // connection must not touch the new one.
        data.Init(QStringLiteral("close"));
        EXPECT_EQ(data.SearchHistory(), QStringLiteral("abc"));
        data.SaveDownload(SampleRec(6), fsPaused, QString(), QString(), QStringLiteral("01"));
    }
    // Rows 5 and 6 are both committed once posted events have been delivered, after the object is
    // gone.
    QCoreApplication::sendPostedEvents(); // the queued commits of the gone object do nothing
    EXPECT_EQ(CommittedIDs(path), (std::vector<int>{5, 6}));
    TUserData again;
    again.Init(QStringLiteral("close"));
    EXPECT_EQ(again.SearchHistory(), QStringLiteral("abc"));
}

TEST_F(UserDataTest, AppDataAndTheSearchHistory)
{
    {
        TUserData data;
        data.Init(QStringLiteral("erin"));
        data.SetSearchHistory(QStringLiteral("first\r\nsecond"));
        // Names are case sensitive: "searchhistory" is a separate row and does not change the
        // history.
        data.WriteAppDataValue(QStringLiteral("searchhistory"), QStringLiteral("lower case: not ours"));
        data.WriteAppDataValue(QStringLiteral("Other"), QStringLiteral("kept"));
        data.SetDownloadsUpdateTime(45000.5);
        EXPECT_EQ(data.DownloadsUpdateTime(), 45000.5);
    }
    TUserData data;
    data.Init(QStringLiteral("erin"));
    EXPECT_EQ(data.SearchHistory(), QStringLiteral("first\r\nsecond"));
    // The update time is kept in memory only, so a reopened object reads 0.
    EXPECT_EQ(data.DownloadsUpdateTime(), 0.0); // memory only
    SQLite::Statement q(data.UserConnection(), "select count(*) from AppData");
    ASSERT_TRUE(q.executeStep());
    // Three rows: SearchHistory, searchhistory and Other.
    EXPECT_EQ(q.getColumn(0).getInt(), 3);

    // Another user has a file and a history of their own.
    TUserData other;
    other.Init(QStringLiteral("frank"));
    // Each user name has its own file, so a new user starts with an empty history.
    EXPECT_EQ(other.SearchHistory(), QString());
}

TEST_F(UserDataTest, FolderThatCannotBeCreated)
{
    const QString folder = Settings().AppDataFolder();
    QDir().mkpath(QFileInfo(folder).path());
    // A plain file at the folder's path means the folder cannot be created.
    QFile blocker(folder); // a file where the folder should be
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    TUserData data;
    try {
        data.Init(QStringLiteral("gina"));
        FAIL() << "no error";
    } catch (const Exception& e) {
        // The message is compared exactly, quotes around the path included.
        EXPECT_EQ(e.Message(), QStringLiteral("Error creating folder \"") + folder + QStringLiteral("\""));
    }
    EXPECT_FALSE(data.Active());
    // Removes the file so that later tests can create the folder.
    QFile::remove(folder);
}

TEST_F(UserDataTest, RowsThatDoNotFitTheirFields)
{
    TUserData data;
    data.Init(QStringLiteral("hank"));
    struct Case {
        const char* column;
        const char* value;
    };
    // SQLite's flexible typing stores each value as written: states outside the enum, numbers too
    // big for their fields, text where a number belongs, a fraction in an integer column, an ID
    // beyond int32. Each one must make ReadDownloadRow throw with the column's name in its
    // message.
    const Case cases[] = {
        {"FileState", "4"},        {"FileState", "-1"},       {"FileType", "256"}, {"TrackNum", "65536"},
        {"Duration", "-1"},        {"FileSize", "4294967296"}, {"AlbumYear", "'abc'"}, {"FileSize", "1.5"},
        {"FileCost", "'cheap'"},   {"ID", "2147483648"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.column) + "=" + c.value);
        // Each pass makes row 5 anew, so the update without a where clause changes only that row.
        data.SaveDownload(SampleRec(5), fsQueued, QString(), QString(), QString());
        data.UserConnection().exec(std::string("update Downloads set ") + c.column + " = " + c.value);
        std::unique_ptr<SQLite::Statement> query = data.GetDownloads(byOrderNo);
        ASSERT_TRUE(query->executeStep());
        try {
            TUserData::ReadDownloadRow(*query);
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            EXPECT_TRUE(e.Message().contains(QLatin1String(c.column))) << e.Message().toStdString();
        }
        // The query is destroyed before the table is emptied.
        query.reset();
        data.UserConnection().exec("delete from Downloads");
    }

    // NULLs read as empty values.
    data.UserConnection().exec("insert into Downloads (ID) values (8)");
    const std::vector<TDownloadRow> rows = ReadAll(data, byID);
    ASSERT_EQ(rows.size(), 1u);
    TFileRec expected;
    expected.UniqID = 8;
    EXPECT_EQ(rows[0].FileRec, expected);
    EXPECT_EQ(rows[0].FileState, fsEncoding);
}

TEST_F(UserDataTest, CreatedSecondAmongTheDataObjectsAndUnopened)
{
    // The fixture's module is stopped so that StartModules starts it with the others, and it is
    // started again at the end because TearDown expects it to be running.
    SettingsModule::Stop();
    StartModules();
    CreateDataObjects();
    ASSERT_NE(UserData, nullptr);
    EXPECT_FALSE(UserData->Active());
    // CreateDataObjects leaves UserData unopened until Init; FreeDataObjects deletes it and sets
    // the pointer to null.
    UserData->Init(QStringLiteral("ivy"));
    EXPECT_TRUE(UserData->Active());
    FreeDataObjects();
    EXPECT_EQ(UserData, nullptr);
    StopModules();
    SettingsModule::Start();
}
