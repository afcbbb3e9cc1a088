/*
 * Runs catalog searches on a worker thread. Start stores the newest pattern and bumps a generation
 * counter under the lock. The thread loop takes that pattern and calls RunSearchQuery for groups,
 * albums and songs in turn, on its own read-only connection that it opens on first use, and queues
 * each kind's rows to the main thread. The generation counter is the only cancellation signal: a
 * SQLite progress handler polls it during a query, the loop checks it between kinds, and each
 * queued delivery checks it again, so rows or errors of an older search never reach the callbacks.
 */
#include "catalog/CatalogSearch.h"

#include "base/MainThread.h"
#include "catalog/CatalogSql.h"

#include <sqlite3.h>

namespace {

// RunSearchQuery finds the result columns by these aliases; the group query names its group column
// Name where the other two use GroupName.
const char* const GroupQueryText = "select G.GroupID, G.Name, G.Volume as VolumeID\n"
                                   "from Groups G\n"
                                   "where G.NAME like :TEXT\n"
                                   "order by G.NAME";

const char* const AlbumQueryText =
    "select A.GroupID, A.AlbumID, G.Name as GroupName, A.Name as AlbumName, G.Volume as VolumeID\n"
    "from Albums A \n"
    "     join Groups G on G.GroupID = A.GroupID\n"
    "where A.NAME like :TEXT\n"
    "order by G.Name, A.Name";

const char* const SongQueryText =
    "select S.GroupID, S.AlbumID, S.SongID, G.Name as GroupName, A.Name as AlbumName, S.Name as SongName, G.Volume as VolumeID\n"
    "from Songs S \n"
    "     join Albums A on A.GroupID = S.GroupID and A.AlbumID = S.AlbumID\n"
    "     join Groups G on G.GroupID = S.GroupID\n"
    "where S.NAME like :TEXT\n"
    "order by G.Name, A.Name, S.Name\n";

// Passed to SQLite as the progress handler's argument; it lives on RunSearchQuery's stack, so the
// handler must be removed before that frame ends.
struct TCancelCheck {
    const std::atomic<uint64_t>* Generation;
    uint64_t Mine;
};

// A nonzero return makes SQLite abandon the running step with SQLITE_INTERRUPT, which happens once
// the counter has moved past the generation this query belongs to.
int ProgressHandler(void* aCheck)
{
    const auto* check = static_cast<const TCancelCheck*>(aCheck);
    return check->Generation->load() != check->Mine ? 1 : 0;
}

class TStatement {
public:
    TStatement(sqlite3* aConnection, const char* aText) : FConnection(aConnection)
    {
        if (sqlite3_prepare_v2(aConnection, aText, -1, &FHandle, nullptr) != SQLITE_OK)
            Raise();
    }
    ~TStatement() { sqlite3_finalize(FHandle); }
    sqlite3_stmt* Handle() const { return FHandle; }
    [[noreturn]] void Raise() const { throw std::runtime_error(sqlite3_errmsg(FConnection)); }

private:
    sqlite3* FConnection;
    sqlite3_stmt* FHandle = nullptr;
};

int Column(sqlite3_stmt* aRows, const char* aName)
{
    return catalogsql::ColumnIndex(aRows, aName);
}

} // namespace

QString SearchPattern(const QString& aText)
{
    return QLatin1Char('%') + aText.trimmed() + QLatin1Char('%');
}

void RunSearchQuery(sqlite3* aConnection, uint8_t aRecType, const QString& aPattern,
                    const std::atomic<uint64_t>* aGeneration, uint64_t aMine, std::vector<TSearchRec>& aRows)
{
    // 1 and 2 pick groups and albums; any other value runs the song query.
    const char* text = aRecType == 1 ? GroupQueryText : aRecType == 2 ? AlbumQueryText : SongQueryText;
    TCancelCheck check{aGeneration, aMine};
    // Without a counter no handler is installed and the query cannot be cancelled; with one,
    // SQLite calls the handler about every 1000 virtual machine instructions.
    if (aGeneration)
        sqlite3_progress_handler(aConnection, 1000, ProgressHandler, &check);
    // Removes the handler on every way out, the throws below included, so the connection never
    // keeps a pointer to check after this frame ends.
    struct TClearHandler {
        sqlite3* Connection;
        bool Active;
        ~TClearHandler()
        {
            if (Active)
                sqlite3_progress_handler(Connection, 0, nullptr, nullptr);
        }
    } clearHandler{aConnection, aGeneration != nullptr};

    TStatement query(aConnection, text);
    sqlite3_stmt* rows = query.Handle();
    const QByteArray pattern = aPattern.toUtf8();
    sqlite3_bind_text(rows, sqlite3_bind_parameter_index(rows, ":TEXT"), pattern.constData(), int(pattern.size()),
                      SQLITE_TRANSIENT);
    // Positions are looked up once by alias; -1 marks the columns this kind lacks, which the loop
    // then skips.
    const int volume = Column(rows, "VolumeID");
    const int group = Column(rows, "GroupID");
    const int groupName = Column(rows, aRecType == 1 ? "Name" : "GroupName");
    const int album = aRecType >= 2 ? Column(rows, "AlbumID") : -1;
    const int albumName = aRecType >= 2 ? Column(rows, "AlbumName") : -1;
    const int song = aRecType == 3 ? Column(rows, "SongID") : -1;
    const int songName = aRecType == 3 ? Column(rows, "SongName") : -1;
    for (;;) {
        const int rc = sqlite3_step(rows);
        if (rc == SQLITE_DONE)
            break;
        // The only source of an interrupt here is ProgressHandler, so this counts as a
        // cancellation and not as a failure.
        if (rc == SQLITE_INTERRUPT)
            throw ESearchCancelled{};
        if (rc != SQLITE_ROW)
            query.Raise();
        TSearchRec rec;
        rec.RecType = aRecType;
        rec.VolumeID = sqlite3_column_int(rows, volume);
        rec.GroupID = sqlite3_column_int(rows, group);
        rec.GroupName = catalogsql::ColumnText(rows, groupName);
        if (album >= 0) {
            rec.AlbumID = sqlite3_column_int(rows, album);
            rec.AlbumName = catalogsql::ColumnText(rows, albumName);
        }
        if (song >= 0) {
            rec.SongID = sqlite3_column_int(rows, song);
            rec.SongName = catalogsql::ColumnText(rows, songName);
        }
        aRows.push_back(std::move(rec));
    }
}

TCatalogSearcher::TCatalogSearcher(const QString& aDBPath, TRowsHandler aOnRows, TErrorHandler aOnError)
    : FDBPath(aDBPath), FOnRows(std::move(aOnRows)), FOnError(std::move(aOnError)), FContext(new QObject)
{
    FThread = std::thread([this] { Execute(); });
}

// The order matters: the flag ends the wait, the bumped generation interrupts a running query, and
// the connection is closed only after join, because the thread is its only user.
TCatalogSearcher::~TCatalogSearcher()
{
    {
        std::lock_guard<std::mutex> lock(FLock);
        FStop = true;
        FPending.reset();
    }
    ++FGeneration; // stops the running query at its next progress check
    FWake.notify_all();
    FThread.join();
    if (FConnection)
        sqlite3_close_v2(FConnection);
    delete FContext; // drops the deliveries still queued
}

// The number and the pattern change together under FLock. Two quick calls such as "ab" then "abc"
// leave only "abc" pending if the thread had not yet taken "ab".
uint64_t TCatalogSearcher::Start(const QString& aPattern)
{
    uint64_t search;
    {
        std::lock_guard<std::mutex> lock(FLock);
        search = ++FGeneration;
        FPending = aPattern;
    }
    FWake.notify_all();
    return search;
}

// A failed open is retried with the next search; a successful one is kept until the destructor.
bool TCatalogSearcher::OpenConnection()
{
    if (FConnection)
        return true;
    const QByteArray path = FDBPath.toUtf8();
    sqlite3* connection = nullptr;
    const int rc = sqlite3_open_v2(path.constData(), &connection, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(connection);
        return false;
    }
    FConnection = connection;
    return true;
}

void TCatalogSearcher::Execute()
{
    for (;;) {
        QString pattern;
        uint64_t search;
        {
            std::unique_lock<std::mutex> lock(FLock);
            FWake.wait(lock, [this] { return FStop || FPending.has_value(); });
            if (FStop)
                return;
            pattern = *FPending;
            FPending.reset();
            // Read under the same lock as the pattern, so it equals the number Start returned for
            // it.
            search = FGeneration.load();
        }
        try {
            if (!OpenConnection())
                throw std::runtime_error("Catalog is not opened");
            for (uint8_t kind = 1; kind <= 3; ++kind) {
                std::vector<TSearchRec> rows;
                RunSearchQuery(FConnection, kind, pattern, &FGeneration, search, rows);
                // A newer Start between kinds skips the remaining kinds, and the rows just read
                // are dropped.
                if (FGeneration.load() != search)
                    break;
                QueueMainThreadCall(
                    [this, search, rows = std::move(rows), kind]() mutable {
                        // Checked again on the main thread, because a search started after queuing
                        // turns this delivery into a no-op.
                        if (FGeneration.load() == search && FOnRows)
                            FOnRows(search, std::move(rows), kind == 3);
                    },
                    FContext);
            }
        } catch (const ESearchCancelled&) {
            // a newer search took over
        } catch (const std::exception& e) {
            const QString message = QString::fromUtf8(e.what());
            QueueMainThreadCall(
                [this, search, message] {
                    if (FGeneration.load() == search && FOnError)
                        FOnError(search, message);
                },
                FContext);
        }
    }
}
