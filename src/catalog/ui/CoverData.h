// Cover pictures of the albums: one list of pictures in memory (picture 0
// is the "nocover" placeholder), the album UID -> picture map, and one
// thread that fetches missing pictures from the store. Pictures are never
// stored on disk; every run fetches them again as albums are shown.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPixmap>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

// The queue of album UIDs to fetch and the thread that fetches them.
class TCoverDownloadThread {
public:
    // aDeliver runs on the cover thread with the fetched bytes of a UID.
    using TDeliver = std::function<void(const QString& aAlbumUID, const QByteArray& aBytes)>;

    explicit TCoverDownloadThread(TDeliver aDeliver);
    // Stops; a picture still being fetched is abandoned (it would be thrown
    // away at once).
    ~TCoverDownloadThread();

    void QueueCover(const QString& aAlbumIdent);
    void ClearQueue();
    // The address of a UID's picture: CoversUrl with GROUP and ALBUM, the
    // first "pic=2" (any case) turned into "pic=1". Empty for a bad UID.
    static QString CoverUrl(const QString& aTemplate, const QString& aAlbumIdent);

private:
    void Execute();
    void DownloadCover(const QString& aAlbumIdent);

    TDeliver FDeliver;
    std::mutex FLock;
    std::condition_variable FWake;
    std::deque<QString> FQueue; // guarded by FLock
    bool FStop = false;         // guarded by FLock
    std::atomic<bool> FStopping{false}; // read by the transfer to give up early
    std::thread FThread;
};

class TCoverData : public QObject {
    Q_OBJECT
public:
    explicit TCoverData(QObject* aParent = nullptr);
    ~TCoverData() override;

    // The picture index of an album, 0 (the placeholder) while it has none.
    int GetCoverIndex(const QString& aAlbumUID) const;
    // Asks for an album's picture. A UID of another group than the last one
    // empties the queue first: the covers of a group the user left are
    // dropped and the new group's come first.
    void DownloadCover(const QString& aAlbumUID);
    // A fetched picture (main thread): added and announced to the main
    // window, which hands it to every catalog browser.
    void CoverDownloaded(const QString& aAlbumUID, const QPixmap& aCover);
    // Adds a picture named aAlbumIdent; its index, or 0 when the picture is
    // empty or a picture of that name exists already.
    int AddCover(const QString& aAlbumIdent, const QPixmap& aBitmap);

    const QPixmap& Cover(int aIndex) const;
    int CoverCount() const { return int(FImages.size()); }

signals:
    // After a picture was added (the main window's links are told too).
    void CoverAdded(const QString& aAlbumUID, int aCoverIndex);

private:
    QList<QPixmap> FImages;
    QHash<QString, int> FImageNames;
    QHash<QString, int> FCoverIndexes;
    int32_t FCurrentGroupID = 0;
    TCoverDownloadThread* FDownloadThread = nullptr;
};

// "group" of "group.album"; -1 when the text is no UID.
int32_t GetGroupFromAlbumUID(const QString& aAlbumUID);

// The process-wide cover cache, created by the main window's program after
// the session (it needs the GUI) and freed before it; null otherwise.
extern TCoverData* CoverData;

// Picture aIndex of the global cover cache; the placeholder without one.
QPixmap CoverPicture(int aIndex);
// The resources of the catalog windows (pictures of a static library).
void InitCatalogResources();
