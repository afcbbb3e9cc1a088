/*
 * Keeps album cover pictures in memory and fetches missing ones in the background. TCoverData
 * holds a list of pixmaps, with the placeholder at index 0, plus name-to-index maps that models
 * query by index. DownloadCover queues UIDs to a TCoverDownloadThread, which builds each address
 * from the server's covers template and fetches it with libcurl. The fetched bytes are handed back
 * and decoded on the main thread. The picture is then appended, and CoverAdded is emitted and the
 * main form's links are told.
 */
#include "catalog/ui/CoverData.h"

#include "base/MainThread.h"
#include "base/ui/Icons.h"
#include "base/ui/MainFormLinks.h"
#include "settings/ServerSettings.h"
#include "web/WebUtils.h"

#include <QImage>
#include <QPainter>
#include <QRegularExpression>

#include <curl/curl.h>

// Stays null until created. CoverPicture falls back to a local placeholder while it is null.
TCoverData* CoverData = nullptr;

void InitCatalogResources()
{
    // A function-local static runs Q_INIT_RESOURCE exactly once, even when several threads call
    // this first.
    static const bool done = [] {
        Q_INIT_RESOURCE(catalog);
        return true;
    }();
    (void)done;
}

namespace {

const int CoverSize = 100;
// No byte for this long ends a picture's transfer.
const long ReadTimeoutSeconds = 3;
const long ConnectTimeoutMs = 3000;

// "12.345" gives group 12 and album 345. "12", "1.2.3", "a.5" and "-1.5" all fail.
bool ParseUID(const QString& aUID, int32_t& aGroupID, int32_t& aAlbumID)
{
    const QStringList parts = aUID.split(QLatin1Char('.'));
    if (parts.size() != 2)
        return false;
    bool groupOk = false;
    bool albumOk = false;
    aGroupID = parts[0].toInt(&groupOk);
    aAlbumID = parts[1].toInt(&albumOk);
    return groupOk && albumOk && aGroupID >= 0 && aAlbumID >= 0;
}

// libcurl body callback. Returning the full byte count tells curl everything was taken, and
// returning less would abort the transfer.
size_t AppendBytes(char* aData, size_t aSize, size_t aCount, void* aBuffer)
{
    static_cast<QByteArray*>(aBuffer)->append(aData, qsizetype(aSize * aCount));
    return aSize * aCount;
}

int AbortWhenStopping(void* aStopping, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // A nonzero return makes libcurl abort the transfer at its next progress report.
    return static_cast<std::atomic<bool>*>(aStopping)->load() ? 1 : 0;
}

QPixmap Placeholder()
{
    InitCatalogResources();
    // Drawn at exactly 100 by 100 whatever the screen's pixel ratio.
    const QIcon icon = ThemedIcon(QString(), QStringLiteral(":/catalog/icons/nocover.svg"));
    // Painting into a fixed-size QImage, instead of asking the icon for a pixmap, keeps the device
    // pixel ratio from changing the size.
    QImage image(CoverSize, CoverSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    icon.paint(&painter, QRect(0, 0, CoverSize, CoverSize));
    painter.end();
    return QPixmap::fromImage(image);
}

} // namespace

QPixmap CoverPicture(int aIndex)
{
    if (CoverData)
        return CoverData->Cover(aIndex);
    // Built once and reused whenever no cache exists.
    static const QPixmap placeholder = Placeholder();
    return placeholder;
}

int32_t GetGroupFromAlbumUID(const QString& aAlbumUID)
{
    int32_t group = 0;
    int32_t album = 0;
    return ParseUID(aAlbumUID, group, album) ? group : -1;
}

// ---------------------------------------------------------------------------

TCoverDownloadThread::TCoverDownloadThread(TDeliver aDeliver) : FDeliver(std::move(aDeliver))
{
    // The thread starts in the constructor and uses this at once. FThread is declared last, so
    // every member it touches is already initialised.
    FThread = std::thread([this] { Execute(); });
}

TCoverDownloadThread::~TCoverDownloadThread()
{
    // FStopping is set first and outside the lock, so a transfer in progress aborts at its next
    // progress callback. FStop is set under the lock so the wait loop sees it.
    FStopping = true;
    {
        std::lock_guard<std::mutex> lock(FLock);
        FStop = true;
        FQueue.clear();
    }
    FWake.notify_all();
    // join waits for any transfer in progress, so FDeliver may still run once before the
    // destructor finishes.
    FThread.join();
}

void TCoverDownloadThread::QueueCover(const QString& aAlbumIdent)
{
    {
        std::lock_guard<std::mutex> lock(FLock);
        // Duplicates are not filtered. AddCover later refuses a second picture for the same UID.
        FQueue.push_back(aAlbumIdent);
    }
    FWake.notify_all();
}

void TCoverDownloadThread::ClearQueue()
{
    std::lock_guard<std::mutex> lock(FLock);
    // Only waiting UIDs are dropped. A fetch already in progress still completes and delivers.
    FQueue.clear();
}

QString TCoverDownloadThread::CoverUrl(const QString& aTemplate, const QString& aAlbumIdent)
{
    int32_t group = 0;
    int32_t album = 0;
    if (!ParseUID(aAlbumIdent, group, album))
        return QString();
    QString url = WebUtils::ReplaceUrlParams(aTemplate, {WebUtils::UrlPrm(QStringLiteral("GROUP"), group),
                                                         WebUtils::UrlPrm(QStringLiteral("ALBUM"), album)});
    // The small picture: the first "pic=2" only.
    const qsizetype at = url.indexOf(QStringLiteral("pic=2"), 0, Qt::CaseInsensitive);
    if (at >= 0)
        url.replace(at, 5, QStringLiteral("pic=1"));
    return url;
}

void TCoverDownloadThread::Execute()
{
    for (;;) {
        QString uid;
        {
            std::unique_lock<std::mutex> lock(FLock);
            // Woken by a new UID or the stop; the time-out only re-checks.
            FWake.wait_for(lock, std::chrono::milliseconds(1000), [this] { return FStop || !FQueue.empty(); });
            if (FStop)
                return;
            if (FQueue.empty())
                continue;
            // UIDs are served in the order they were queued.
            uid = FQueue.front();
            FQueue.pop_front();
        }
        // Any exception is swallowed so that one bad picture does not end the thread.
        try {
            DownloadCover(uid);
        } catch (...) {
            // the album keeps its placeholder and is asked for again later
        }
    }
}

void TCoverDownloadThread::DownloadCover(const QString& aAlbumIdent)
{
    // The template is written only during sign-in, before any album is shown.
    const QString url = CoverUrl(ServerSettings().CoversUrl, aAlbumIdent);
    if (url.isEmpty())
        return;
    CURL* curl = curl_easy_init();
    if (!curl)
        return;
    QByteArray body;
    const QByteArray address = url.toUtf8();
    curl_easy_setopt(curl, CURLOPT_URL, address.constData());
    // Keeps libcurl from using signals for time-outs, which it needs when running outside the main
    // thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, ConnectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // The transfer fails if it runs below 1 byte per second for 3 seconds.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, ReadTimeoutSeconds);
    // HTTP error statuses count as failures, so an error page is never delivered as picture bytes.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    // An empty proxy string turns proxies off, including any taken from the environment.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBytes);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // The program is closing: no need to wait for a slow picture.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &FStopping);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbortWhenStopping);
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    // Only complete, non-empty bodies are delivered, and FDeliver runs on this worker thread.
    if (rc == CURLE_OK && !body.isEmpty() && FDeliver)
        FDeliver(aAlbumIdent, body);
}

// ---------------------------------------------------------------------------

TCoverData::TCoverData(QObject* aParent) : QObject(aParent)
{
    InitCatalogResources();
    // The placeholder is added first, so index 0 always exists and Cover can fall back to it.
    FImages.append(Placeholder());
    FDownloadThread = new TCoverDownloadThread([this](const QString& aUID, const QByteArray& aBytes) {
        // Pictures are decoded and added on the main thread only.
        QueueMainThreadCall(
            [this, aUID, aBytes] {
                QImage image;
                // Bytes that do not decode are dropped, and the album keeps the placeholder.
                if (image.loadFromData(aBytes))
                    CoverDownloaded(aUID, QPixmap::fromImage(image));
            },
            this);
    });
}

TCoverData::~TCoverData()
{
    // Deleting the thread stops and joins it.
    delete FDownloadThread;
}

int TCoverData::GetCoverIndex(const QString& aAlbumUID) const
{
    // An album with no picture gets 0, the placeholder.
    return FCoverIndexes.value(aAlbumUID, 0);
}

void TCoverData::DownloadCover(const QString& aAlbumUID)
{
    const int32_t group = GetGroupFromAlbumUID(aAlbumUID);
    // Any change of group, including a bad UID that gives -1, empties the waiting queue first.
    if (group != FCurrentGroupID) {
        FCurrentGroupID = group;
        FDownloadThread->ClearQueue();
    }
    FDownloadThread->QueueCover(aAlbumUID);
}

void TCoverData::CoverDownloaded(const QString& aAlbumUID, const QPixmap& aCover)
{
    const int index = AddCover(aAlbumUID, aCover);
    // 0 means the picture was refused, so nothing is recorded or announced.
    if (index <= 0)
        return;
    FCoverIndexes.insert(aAlbumUID, index);
    emit CoverAdded(aAlbumUID, index);
    if (TMainFormLinks* links = MainFormLinks())
        links->CoverDownloaded(aAlbumUID, index);
}

int TCoverData::AddCover(const QString& aAlbumIdent, const QPixmap& aBitmap)
{
    // A second picture under the same name is refused, so repeated fetches never grow the list.
    if (aBitmap.width() <= 0 || aBitmap.height() <= 0 || FImageNames.contains(aAlbumIdent))
        return 0;
    FImages.append(aBitmap);
    // The new picture's index is its position in the list. The first fetched cover gets index 1.
    const int index = int(FImages.size() - 1);
    FImageNames.insert(aAlbumIdent, index);
    return index;
}

const QPixmap& TCoverData::Cover(int aIndex) const
{
    // Out-of-range indexes give the placeholder, which the constructor guarantees is at the front.
    if (aIndex < 0 || aIndex >= FImages.size())
        return FImages.front();
    return FImages[aIndex];
}
