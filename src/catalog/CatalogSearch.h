// Search over the whole catalog (all sections): groups, then albums, then
// songs whose names are LIKE a pattern. Searches run on a thread of their
// own with a read-only connection of their own, so a slow search over a
// large catalog never holds up the window; a newer search cancels the one
// still running.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

struct sqlite3;

struct TSearchRec {
    uint8_t RecType = 0; // 1 group, 2 album, 3 song
    int32_t VolumeID = 0;
    int32_t GroupID = 0;
    QString GroupName;
    int32_t AlbumID = 0;
    QString AlbumName;
    int32_t SongID = 0;
    QString SongName;
};

// "%" + the text without leading and trailing blanks + "%".
QString SearchPattern(const QString& aText);

// Runs one kind's query (1 groups, 2 albums, 3 songs) on a connection and
// appends its rows. aCancel, when set, is polled while the query runs; a
// cancelled query raises ESearchCancelled. Other failures raise SQLite's
// error.
struct ESearchCancelled {};
void RunSearchQuery(sqlite3* aConnection, uint8_t aRecType, const QString& aPattern,
                    const std::atomic<uint64_t>* aGeneration, uint64_t aMine, std::vector<TSearchRec>& aRows);

class TCatalogSearcher {
public:
    // Rows of one kind for search aSearch, delivered on the main thread in
    // kind order; aDone is true with the last kind.
    using TRowsHandler = std::function<void(uint64_t aSearch, std::vector<TSearchRec> aRows, bool aDone)>;
    using TErrorHandler = std::function<void(uint64_t aSearch, const QString& aMessage)>;

    // aDBPath: the catalog file, opened read-only by the search thread.
    TCatalogSearcher(const QString& aDBPath, TRowsHandler aOnRows, TErrorHandler aOnError);
    // Cancels a running search and waits for the thread.
    ~TCatalogSearcher();
    TCatalogSearcher(const TCatalogSearcher&) = delete;
    TCatalogSearcher& operator=(const TCatalogSearcher&) = delete;

    // Starts a search for the LIKE pattern; returns its number. Whatever an
    // older search has not delivered yet is dropped.
    uint64_t Start(const QString& aPattern);
    // The newest search's number (0 before the first).
    uint64_t Current() const { return FGeneration.load(); }

private:
    void Execute();
    bool OpenConnection();

    QString FDBPath;
    TRowsHandler FOnRows;
    TErrorHandler FOnError;
    // Calls queued to the main thread die with this object.
    QObject* FContext;
    std::atomic<uint64_t> FGeneration{0};
    std::mutex FLock;
    std::condition_variable FWake;
    std::optional<QString> FPending; // guarded by FLock
    bool FStop = false;              // guarded by FLock
    sqlite3* FConnection = nullptr;  // the search thread's only
    std::thread FThread;
};
