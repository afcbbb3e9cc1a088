#include "catalog/CatalogSearch.h"

#include "base/MainThread.h"
#include "base/SqlUtils.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

namespace {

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

struct TCancelCheck {
    const std::atomic<uint64_t>* Generation;
    uint64_t Mine;
};

int ProgressHandler(void* aCheck)
{
    const auto* check = static_cast<const TCancelCheck*>(aCheck);
    return check->Generation->load() != check->Mine ? 1 : 0;
}

int Column(const SQLite::Statement& aQuery, const char* aName)
{
    return ColumnIndex(aQuery, aName);
}

} // namespace

QString SearchPattern(const QString& aText)
{
    return QLatin1Char('%') + aText.trimmed() + QLatin1Char('%');
}

void RunSearchQuery(SQLite::Database& aDatabase, uint8_t aRecType, const QString& aPattern,
                    const std::atomic<uint64_t>* aGeneration, uint64_t aMine, std::vector<TSearchRec>& aRows)
{
    const char* text = aRecType == 1 ? GroupQueryText : aRecType == 2 ? AlbumQueryText : SongQueryText;
    sqlite3* connection = aDatabase.getHandle();
    TCancelCheck check{aGeneration, aMine};
    if (aGeneration)
        sqlite3_progress_handler(connection, 1000, ProgressHandler, &check);
    struct TClearHandler {
        sqlite3* Connection;
        bool Active;
        ~TClearHandler()
        {
            if (Active)
                sqlite3_progress_handler(Connection, 0, nullptr, nullptr);
        }
    } clearHandler{connection, aGeneration != nullptr};

    SQLite::Statement query(aDatabase, text);
    query.bind(":TEXT", aPattern.toUtf8().toStdString());
    const int volume = Column(query, "VolumeID");
    const int group = Column(query, "GroupID");
    const int groupName = Column(query, aRecType == 1 ? "Name" : "GroupName");
    const int album = aRecType >= 2 ? Column(query, "AlbumID") : -1;
    const int albumName = aRecType >= 2 ? Column(query, "AlbumName") : -1;
    const int song = aRecType == 3 ? Column(query, "SongID") : -1;
    const int songName = aRecType == 3 ? Column(query, "SongName") : -1;
    for (;;) {
        try {
            if (!query.executeStep())
                break;
        } catch (const SQLite::Exception& e) {
            if (e.getErrorCode() == SQLITE_INTERRUPT)
                throw ESearchCancelled{};
            throw;
        }
        TSearchRec rec;
        rec.RecType = aRecType;
        rec.VolumeID = query.getColumn(volume).getInt();
        rec.GroupID = query.getColumn(group).getInt();
        rec.GroupName = ColumnText(query.getColumn(groupName));
        if (album >= 0) {
            rec.AlbumID = query.getColumn(album).getInt();
            rec.AlbumName = ColumnText(query.getColumn(albumName));
        }
        if (song >= 0) {
            rec.SongID = query.getColumn(song).getInt();
            rec.SongName = ColumnText(query.getColumn(songName));
        }
        aRows.push_back(std::move(rec));
    }
}

TCatalogSearcher::TCatalogSearcher(const QString& aDBPath, TRowsHandler aOnRows, TErrorHandler aOnError)
    : FDBPath(aDBPath), FOnRows(std::move(aOnRows)), FOnError(std::move(aOnError)), FContext(new QObject)
{
    FThread = std::thread([this] { Execute(); });
}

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
    FConnection.reset();
    delete FContext; // drops the deliveries still queued
}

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

bool TCatalogSearcher::OpenConnection()
{
    if (FConnection)
        return true;
    try {
        FConnection = std::make_unique<SQLite::Database>(FDBPath.toUtf8().toStdString(), SQLite::OPEN_READONLY);
    } catch (const SQLite::Exception&) {
        return false;
    }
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
            search = FGeneration.load();
        }
        try {
            if (!OpenConnection())
                throw std::runtime_error("Catalog is not opened");
            for (uint8_t kind = 1; kind <= 3; ++kind) {
                std::vector<TSearchRec> rows;
                RunSearchQuery(*FConnection, kind, pattern, &FGeneration, search, rows);
                if (FGeneration.load() != search)
                    break;
                QueueMainThreadCall(
                    [this, search, rows = std::move(rows), kind]() mutable {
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
