/*
 * Keeps the signed-in user's downloads and application values in an SQLite file. Init opens the
 * file in WAL mode, creates the tables and loads the search history. Each write then takes its
 * cached statement, opens the shared transaction through BeginPending and executes. The
 * transaction ends either with the commit that BeginPending queues on the main thread or with an
 * explicit CommitPending. Close drops that queued commit, commits what is left with a full sync,
 * and frees the statements before the connection; UserConnection raises an error for any use
 * before Init.
 */
#include "downloads/UserData.h"

#include "base/FileUtils.h"
#include "base/SqlUtils.h"
#include "base/MainThread.h"
#include "log/Exception.h"
#include "log/Format.h"
#include "log/LogManager.h"
#include "settings/Settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <SQLiteCpp/SQLiteCpp.h>

#include <cmath>
#include <limits>

TUserData* UserData = nullptr;

namespace {

const char* const CreateAppDataSQL = "create table if not exists AppData( Name TEXT PRIMARY KEY, Value TEXT)";
const char* const CreateDownloadsSQL =
    "create table if not exists Downloads(   ID INTEGER PRIMARY KEY,  FileType INTEGER,  GroupName TEXT,  "
    "AlbumName TEXT,  SongName  TEXT,  AlbumYear INTEGER,  TrackNum INTEGER,  Format  TEXT,  FileExt  TEXT,  "
    "FileSize INTEGER,  FileCost FLOAT,  Duration INTEGER,  IPPort  TEXT,  FilePath  TEXT,  FileKey  TEXT,  "
    "FileState INTEGER,  BlockMap  TEXT,  OrderNo INTEGER)";
const char* const SelectAppDataSQL = "select Name, Value from AppData";
const char* const ReplaceAppDataSQL = "REPLACE INTO AppData ( Name, Value) VALUES ( :Name, :Value)";
const char* const SaveDownloadSQL =
    "REPLACE INTO Downloads ( ID, FileType, GroupName, AlbumName, TrackNum, SongName, AlbumYear, Format,"
    "FileExt, FileSize, FileCost, Duration, IPPort, FilePath, FileKey, FileState, BlockMap)VALUES ( :ID, "
    ":FileType, :GroupName, :AlbumName, :TrackNum, :SongName, :AlbumYear, :Format,:FileExt, :FileSize, "
    ":FileCost, :Duration, :IPPort, :FilePath, :FileKey, :FileState, :BlockMap)";
const char* const UpdateOrderNoSQL = "update Downloads set OrderNo = :OrderNo where ID = :ID";
const char* const DeleteDownloadSQL = "delete from Downloads where ID = :ID";
const char* const SelectDownloadsSQL = "select * from Downloads order by %s";

const char* const SearchHistoryName = "SearchHistory";

std::string Utf8(const QString& aText)
{
    // toStdString yields UTF-8 bytes, which SQLite stores as text.
    return aText.toStdString();
}

[[noreturn]] void BadColumn(const char* aName)
{
    // Names the column, so the error shows which field of the row is damaged.
    throw Exception(Format(QStringLiteral("Invalid value in column \"%s\" of the saved download"), {aName}));
}

// An integer column; NULL reads as 0, anything else that is not an integer
// in [aMin, aMax] makes the row unreadable.
int64_t IntColumn(const SQLite::Statement& aRow, const char* aName, int64_t aMin, int64_t aMax)
{
    const SQLite::Column column = aRow.getColumn(aName);
    if (column.isNull())
        return 0;
    // A text or real value is rejected, not converted.
    if (!column.isInteger())
        BadColumn(aName);
    const int64_t value = column.getInt64();
    if (value < aMin || value > aMax)
        BadColumn(aName);
    return value;
}

// Another process reading the file (a backup, a second look at it) holds its
// lock for moments only: wait for it rather than fail.
constexpr int DatabaseBusyTimeoutMs = 5000;

} // namespace

TUserData::TUserData() = default;

TUserData::~TUserData()
{
    // Close can throw from its final commit, and a destructor must not let that escape.
    try {
        Close();
    } catch (...) {
        // Nothing to tell anyone on the way out; the database rolls back.
    }
}

void TUserData::Close()
{
    // Dropped first so the queued commit cannot run against a connection that is being closed.
    FCommitContext.reset();
    // Pending rows are committed with a full sync before the statements and the connection go.
    if (FConnection && FInTransaction)
        CommitPending(true);
    // Statements go before the connection they were prepared on.
    FSaveDownload.reset();
    FUpdateOrderNo.reset();
    FDeleteDownload.reset();
    FReplaceAppData.reset();
    FInTransaction = false;
    FConnection.reset();
}

void TUserData::Execute(const char* aSQL)
{
    UserConnection().exec(aSQL);
}

void TUserData::BeginPending()
{
    // One transaction and one queued commit gather every write until that commit runs.
    if (FInTransaction)
        return;
    Execute("BEGIN");
    FInTransaction = true;
    // Kept across transactions; the queued call is tied to this object, so resetting it in Close
    // cancels the call.
    if (!FCommitContext)
        FCommitContext = std::make_unique<QObject>();
    QueueMainThreadCall(
        [this] {
            try {
                CommitPending(false);
            } catch (...) {
                HandleException(QStringLiteral("TUserData.CommitPending"));
            }
        },
        FCommitContext.get());
}

void TUserData::CommitPending(bool aDurable)
{
    // A call after the transaction was already committed, such as the queued commit arriving after
    // a durable one, does nothing.
    if (!FInTransaction)
        return;
    try {
        Execute("COMMIT");
    } catch (...) {
        // A failed commit leaves the transaction open: give its rows up
        // rather than keep a transaction nobody will commit.
        FInTransaction = false;
        // The flag is cleared before this step, so a failing rollback still leaves no open
        // transaction recorded; the commit's own error is the one rethrown.
        try {
            Execute("ROLLBACK");
        } catch (...) {
        }
        throw;
    }
    FInTransaction = false;
    // With synchronous=NORMAL a commit is written to the log but not synced
    // (and the level cannot change inside a transaction); a checkpoint syncs
    // the log, copies it into the database and syncs that.
    if (aDurable)
        Execute("PRAGMA wal_checkpoint(FULL)");
}

SQLite::Database& TUserData::UserConnection()
{
    if (!FConnection)
        throw Exception(QStringLiteral("The user database is not open!"));
    return *FConnection;
}

void TUserData::Init(const QString& aUserName)
{
    const QString folder = Settings().AppDataFolder();
    // An existing folder is used as it is; if mkpath fails, an error is raised.
    if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder))
        throw Exception(Format(QStringLiteral("Error creating folder \"%s\""), {folder}));

    // A previous user's pending writes are committed durably before the new file is opened.
    Close();
    // Cleared so that a user with no saved history does not see the previous user's history.
    FSearchHistory.clear();
    FDatabasePath = PathJoin(folder, aUserName + QStringLiteral(".s3db"));
    // QFile::encodeName gives the path bytes in the file system's encoding.
    FConnection = std::make_unique<SQLite::Database>(QFile::encodeName(FDatabasePath).toStdString(),
                                                     SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                     DatabaseBusyTimeoutMs);
    // WAL: a commit appends to the log instead of rewriting pages through a
    // rollback journal; see the durability rule in the header.
    FConnection->exec("PRAGMA journal_mode=WAL");
    // Commits are appended to the log without a sync; durable commits add a checkpoint in
    // CommitPending.
    FConnection->exec("PRAGMA synchronous=NORMAL");
    PrepareData();
    ReadAppData();
}

void TUserData::PrepareData()
{
    SQLite::Database& db = UserConnection();
    // Both statements use IF NOT EXISTS, so an existing file keeps its rows.
    db.exec(CreateAppDataSQL);
    db.exec(CreateDownloadsSQL);
}

void TUserData::ReadAppData()
{
    SQLite::Statement query(UserConnection(), SelectAppDataSQL);
    while (query.executeStep()) {
        // Name is the primary key, so at most one row matches; rows with other names are ignored.
        if (ColumnText(query.getColumn(0)) == QLatin1String(SearchHistoryName)) {
            FSearchHistory = ColumnText(query.getColumn(1));
            break;
        }
    }
}

namespace {

// A cached statement, prepared on first use and ready for new bindings.
SQLite::Statement& Prepared(std::unique_ptr<SQLite::Statement>& aCache, SQLite::Database& aDatabase, const char* aSQL)
{
    if (!aCache)
        aCache = std::make_unique<SQLite::Statement>(aDatabase, aSQL);
    // reset rewinds a statement that ran before, and clearBindings sets every parameter to NULL,
    // so values from the previous call never carry over.
    aCache->reset();
    aCache->clearBindings();
    return *aCache;
}

} // namespace

void TUserData::WriteAppDataValue(const QString& aName, const QString& aValue)
{
    // The statement is prepared before the transaction opens, so a failure to prepare leaves no
    // transaction open.
    SQLite::Statement& command = Prepared(FReplaceAppData, UserConnection(), ReplaceAppDataSQL);
    BeginPending();
    command.bind(":Name", Utf8(aName));
    command.bind(":Value", Utf8(aValue));
    command.exec();
}

// REPLACE removes the old row with this ID and inserts a new one. OrderNo is not in the column
// list, which is why it ends up NULL.
void TUserData::SaveDownload(const TFileRec& aFileRec, TFileState aFileState, const QString& aFilePath,
                             const QString& aFileKey, const QString& aBlockMap)
{
    SQLite::Statement& command = Prepared(FSaveDownload, UserConnection(), SaveDownloadSQL);
    BeginPending();
    command.bind(":ID", int32_t(aFileRec.UniqID));
    // Cast through uint8_t so the stored value lies in 0..255, the range ReadDownloadRow accepts
    // when reading it back.
    command.bind(":FileType", int32_t(uint8_t(aFileRec.FileType)));
    command.bind(":GroupName", Utf8(aFileRec.GroupName));
    command.bind(":AlbumName", Utf8(aFileRec.AlbumName));
    command.bind(":TrackNum", int32_t(aFileRec.TrackNum));
    command.bind(":SongName", Utf8(aFileRec.SongName));
    // Unsigned 32-bit values are bound as int64, so values above the int32 maximum keep their
    // value.
    command.bind(":AlbumYear", int64_t(aFileRec.AlbumYear));
    command.bind(":Format", Utf8(aFileRec.Format));
    command.bind(":FileExt", Utf8(aFileRec.FileExtension));
    command.bind(":FileSize", int64_t(aFileRec.FileSize));
    command.bind(":FileCost", aFileRec.FileCost.ToDouble());
    command.bind(":Duration", int32_t(aFileRec.Duration));
    command.bind(":IPPort", Utf8(aFileRec.IPPort));
    command.bind(":FilePath", Utf8(aFilePath));
    command.bind(":FileKey", Utf8(aFileKey));
    command.bind(":FileState", int32_t(uint8_t(aFileState)));
    command.bind(":BlockMap", Utf8(aBlockMap));
    command.exec();
}

void TUserData::UpdateDownloadsOrderNo(int32_t aID, int32_t aOrderNo)
{
    SQLite::Statement& command = Prepared(FUpdateOrderNo, UserConnection(), UpdateOrderNoSQL);
    BeginPending();
    command.bind(":OrderNo", aOrderNo);
    command.bind(":ID", aID);
    command.exec();
}

void TUserData::DeleteDownload(int32_t aID)
{
    SQLite::Statement& command = Prepared(FDeleteDownload, UserConnection(), DeleteDownloadSQL);
    BeginPending();
    command.bind(":ID", aID);
    command.exec();
    // The files of the row are gone already: the row must not come back.
    CommitPending(true);
}

std::unique_ptr<SQLite::Statement> TUserData::GetDownloads(TDownloadsSort aSortBy)
{
    // Only the two handled orders may index Sorting, because the chosen text is formatted straight
    // into the SQL.
    if (aSortBy != byID && aSortBy != byOrderNo)
        throw Exception(QStringLiteral("Invalid sort order of the downloads!"));
    const QString sql = Format(QLatin1String(SelectDownloadsSQL), {Sorting[aSortBy]});
    // A new statement on each call, owned by the caller, unlike the cached write statements.
    return std::make_unique<SQLite::Statement>(UserConnection(), Utf8(sql));
}

TDownloadRow TUserData::ReadDownloadRow(const SQLite::Statement& aRow)
{
    // Each range is that of the field the value lands in, so the casts below never change a value
    // that passed the check.
    constexpr int64_t Int32Min = std::numeric_limits<int32_t>::min();
    constexpr int64_t Int32Max = std::numeric_limits<int32_t>::max();
    constexpr int64_t UInt32Max = std::numeric_limits<uint32_t>::max();

    TDownloadRow row;
    TFileRec& rec = row.FileRec;
    rec.UniqID = int32_t(IntColumn(aRow, "ID", Int32Min, Int32Max));
    // Accepts any integer up to 255; the value is not checked against the named values of
    // TFileType.
    rec.FileType = TFileType(IntColumn(aRow, "FileType", 0, 255));
    rec.GroupName = ColumnText(aRow.getColumn("GroupName"));
    rec.AlbumName = ColumnText(aRow.getColumn("AlbumName"));
    rec.TrackNum = uint16_t(IntColumn(aRow, "TrackNum", 0, 65535));
    rec.SongName = ColumnText(aRow.getColumn("SongName"));
    rec.AlbumYear = uint32_t(IntColumn(aRow, "AlbumYear", 0, UInt32Max));
    rec.Format = ColumnText(aRow.getColumn("Format"));
    rec.FileExtension = ColumnText(aRow.getColumn("FileExt"));
    rec.FileSize = uint32_t(IntColumn(aRow, "FileSize", 0, UInt32Max));
    {
        const SQLite::Column cost = aRow.getColumn("FileCost");
        // A NULL cost leaves the record's default value.
        if (!cost.isNull()) {
            // A cost stored as an integer is accepted as well.
            if (!cost.isFloat() && !cost.isInteger())
                BadColumn("FileCost");
            const double value = cost.getDouble();
            // Within the range of the fixed-point money type.
            if (!std::isfinite(value) || std::fabs(value) > 9.0e14)
                BadColumn("FileCost");
            rec.FileCost = TCurrency::FromDouble(value);
        }
    }
    rec.Duration = uint16_t(IntColumn(aRow, "Duration", 0, 65535));
    rec.IPPort = ColumnText(aRow.getColumn("IPPort"));
    row.FilePath = ColumnText(aRow.getColumn("FilePath"));
    row.FileKey = ColumnText(aRow.getColumn("FileKey"));
    // Limited to 0..FileStateCount-1 so the enum holds one of the states the code knows.
    row.FileState = TFileState(IntColumn(aRow, "FileState", 0, FileStateCount - 1));
    row.BlockMap = ColumnText(aRow.getColumn("BlockMap"));
    return row;
}

void TUserData::SetSearchHistory(const QString& aValue)
{
    // The value is kept in memory before the write, so it stays even when the write fails.
    FSearchHistory = aValue;
    WriteAppDataValue(QLatin1String(SearchHistoryName), aValue);
}
