/*
 * Runs one catalog update from the event loop: a repeating timer polls first the store's
 * update-information request, then each package download in turn. Each finished download is
 * unpacked by UnpackCatalogPackage into a private working folder and installed into the catalog.
 * Then the next listed package is fetched, or a single-shot timer ends the run. State, progress
 * text and caption change only through SetState, UpdateProgress and ParseResponse, and every
 * change goes through Changed, which calls the OnChange callback and ends Execute's local loop
 * once the run is done. Any exception thrown on a tick fails the run, and the pending requests are
 * dropped.
 */
#include "catalog/CatalogUpdater.h"

#include "base/TextUtils.h"
#include "base/XmlUtils.h"
#include "catalog/CatalogData.h"
#include "log/Exception.h"
#include "log/Format.h"
#include "log/LogManager.h"
#include "net/Connection.h"
#include "net/SESrvRequest.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <pugixml.hpp>
#include <zip.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <unistd.h>

namespace {

// FCaption starts as the generic caption; ParseResponse replaces it with the full or partial one
// once the answer's kind is known.
const QString UpdateCaption = QStringLiteral("SorvelinX catalog update");
const QString FullUpdateCaption = QStringLiteral("SorvelinX catalog full update");
const QString PartialUpdateCaption = QStringLiteral("SorvelinX catalog partial update");

// A version or size attribute: a 32-bit unsigned decimal number.
uint32_t UIntAttribute(const pugi::xml_node& aNode, const char* aName)
{
    return uint32_t(StrToInt(xml::Attr(aNode, aName), 0, UINT32_MAX));
}

// Version and size come from the node's attributes; the URL is the node's own text with
// surrounding whitespace trimmed.
TUpdateInfo ReadEntry(const pugi::xml_node& aNode, bool aIsFullUpdate)
{
    TUpdateInfo info;
    info.IsFullUpdate = aIsFullUpdate;
    info.Version = UIntAttribute(aNode, "version");
    info.Size = UIntAttribute(aNode, "size");
    info.URL = xml::Text(aNode).trimmed();
    return info;
}

QString ZipErrorText(int aCode)
{
    // The message is copied into a QString before zip_error_fini, because the text
    // zip_error_strerror returns belongs to the error structure being released.
    zip_error_t error;
    zip_error_init_with_code(&error, aCode);
    const QString text = QString::fromUtf8(zip_error_strerror(&error));
    zip_error_fini(&error);
    return text;
}

// zip_discard closes the archive without writing anything back, which suits an archive opened
// read-only.
struct TZipCloser {
    void operator()(zip_t* aArchive) const { zip_discard(aArchive); }
};
struct TZipFileCloser {
    void operator()(zip_file_t* aFile) const { zip_fclose(aFile); }
};

// The last part of an entry name: an archive made elsewhere may use either
// separator, and its folders (or "..") must never lead out of our folder.
QString EntryBaseName(const QString& aEntryName)
{
    // Whichever separator comes last wins; with neither, lastIndexOf gives -1 and the whole name
    // is kept. For example "a\b/../c.db" gives "c.db", while "dir/" gives an empty name, which
    // UnpackCatalogPackage rejects.
    const qsizetype slash = std::max(aEntryName.lastIndexOf(QLatin1Char('/')), aEntryName.lastIndexOf(QLatin1Char('\\')));
    return aEntryName.mid(slash + 1);
}

} // namespace

TCatalogUpdateKind ReadCatalogUpdateKind(const pugi::xml_document& aXmlDoc)
{
    const pugi::xml_node catalog = aXmlDoc.document_element().child("catalog");
    if (!catalog)
        throw Exception(QStringLiteral("Unexpected format"));
    // pugixml returns an empty string for a missing attribute, so a missing "updated" is reported
    // like any value other than "yes".
    if (std::strcmp(catalog.attribute("updated").value(), "yes") != 0)
        throw Exception(QStringLiteral("Update not found"));
    const char* type = catalog.attribute("updatetype").value();
    if (std::strcmp(type, "full") == 0)
        return TCatalogUpdateKind::Full;
    if (std::strcmp(type, "partial") == 0)
        return TCatalogUpdateKind::Partial;
    throw Exception(QStringLiteral("Update type not found"));
}

QList<TUpdateInfo> ReadCatalogUpdateList(const pugi::xml_document& aXmlDoc)
{
    const TCatalogUpdateKind kind = ReadCatalogUpdateKind(aXmlDoc);
    const pugi::xml_node catalog = aXmlDoc.document_element().child("catalog");
    QList<TUpdateInfo> list;
    // A full update uses only the first file_full child; any further ones are ignored.
    if (kind == TCatalogUpdateKind::Full) {
        const pugi::xml_node file = catalog.child("file_full");
        if (!file)
            throw Exception(QStringLiteral("Full file node not found"));
        list.append(ReadEntry(file, true));
        return list;
    }
    // A partial update keeps document order and skips text, comments and elements with any other
    // name.
    for (pugi::xml_node child = catalog.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element || std::strcmp(child.name(), "file_update") != 0)
            continue;
        list.append(ReadEntry(child, false));
    }
    if (list.isEmpty())
        throw Exception(QStringLiteral("Update list empty"));
    return list;
}

QString CatalogPackageUrl(const QString& aListedUrl)
{
    return ExtractUrlFilePath(aListedUrl) + ExtractUrlFileName(aListedUrl).replace(QStringLiteral("svc"), QStringLiteral("svxc"));
}

QString ExtractUrlFileName(const QString& aUrl)
{
    // With no "/", lastIndexOf is -1 and mid(0) returns the whole string.
    return aUrl.mid(aUrl.lastIndexOf(QLatin1Char('/')) + 1);
}

QString ExtractUrlFilePath(const QString& aUrl)
{
    // With no "/", the length is -1 + 1 = 0, so the result is empty.
    return aUrl.left(aUrl.lastIndexOf(QLatin1Char('/')) + 1);
}

TCatalogUpdater::TCatalogUpdater(TCatalogData* aCatalog, TConnection* aConnection)
    : FCatalog(aCatalog ? aCatalog : CatalogData),
      FConnection(aConnection ? aConnection : Connection),
      FProgressText(QStringLiteral("Initializing...")),
      FCaption(UpdateCaption)
{
    // The timer repeats, but StartTimerTimer stops it on entry and restarts it only while there is
    // something left to poll.
    StartTimer.setInterval(100);
    connect(&StartTimer, &QTimer::timeout, this, [this] { StartTimerTimer(); });
    // Single-shot, so cusFinished is set exactly once, after the finishing pause.
    FFinishTimer.setSingleShot(true);
    connect(&FFinishTimer, &QTimer::timeout, this, [this] { SetState(cusFinished); });
}

TCatalogUpdater::~TCatalogUpdater()
{
    // The timers are stopped before the requests are dropped, so no tick or finish can run during
    // destruction.
    StartTimer.stop();
    FFinishTimer.stop();
    StopRequests();
}

void TCatalogUpdater::Start()
{
    // Each updater runs once: a second Start throws even after the first run has ended.
    if (FState != cusIdle)
        throw Exception(QStringLiteral("The catalog update has already run"));
    SetState(cusWaiting);
    StartTimer.start();
}

void TCatalogUpdater::Cancel()
{
    // A finished, failed or already canceled run keeps its final state.
    if (Done())
        return;
    StartTimer.stop();
    FFinishTimer.stop();
    StopRequests();
    SetState(cusCanceled);
}

bool TCatalogUpdater::Execute()
{
    Start();
    // FLoop lets Changed quit this loop as soon as the state becomes final.
    if (!Done()) {
        QEventLoop loop;
        FLoop = &loop;
        loop.exec();
        FLoop = nullptr;
    }
    return Succeeded();
}

void TCatalogUpdater::StopRequests()
{
    // Destroying a request stops its worker; the file request deletes its file.
    FCatalogRequest.reset();
    FDownloadRequest.reset();
}

void TCatalogUpdater::SetState(TCatalogUpdateState aState)
{
    // Every state change is reported, including a repeated one.
    FState = aState;
    Changed();
}

void TCatalogUpdater::Changed()
{
    if (FOnChange)
        FOnChange();
    // OnChange runs first, so the driver sees the final state before Execute returns.
    if (FLoop && Done())
        FLoop->quit();
}

// Created lazily on first use and reused for every package of the run. The parent is TempFolder if
// set, else the catalog file's folder, else the system temporary folder.
QString TCatalogUpdater::WorkFolder()
{
    // A private folder of our own: an archive's entry can clash with nothing
    // else in the shared temporary folder.
    if (!FWorkFolder) {
        const QString parent = !FTempFolder.isEmpty() ? FTempFolder
                               : !FCatalog->DBPath().isEmpty() ? QFileInfo(FCatalog->DBPath()).absolutePath()
                                                               : QDir::tempPath();
        // mkpath makes a missing parent folder, which QTemporaryDir would not do itself.
        QDir().mkpath(parent);
        auto folder = std::make_unique<QTemporaryDir>(parent + QStringLiteral("/sorvelinx-catalog-XXXXXX"));
        if (!folder->isValid())
            throw EOSError(Format(QStringLiteral("Cannot create a temporary folder in \"%s\". %s"),
                                  {parent, folder->errorString()}));
        // Kept until the updater is destroyed; QTemporaryDir removes the folder and whatever is
        // left in it.
        FWorkFolder = std::move(folder);
    }
    return FWorkFolder->path();
}

void TCatalogUpdater::StartTimerTimer()
{
    // Stopped while this handler runs, because unpacking and installing can take longer than one
    // interval.
    StartTimer.stop();
    try {
        // At most one request exists at a time. On the first tick (cusWaiting) neither exists, so
        // retrieval starts. Later ticks return true while a request runs, or handle the one that
        // has just ended.
        if (!CheckCatalogRequest() && !CheckDownloadRequest())
            RetrieveCatalogUpdateInfo();
        // In cusFinishing, cusFailed and cusCanceled the timer stays off.
        if (FState == cusWaiting || FState == cusRetrieving || FState == cusDownloading)
            StartTimer.start();
    } catch (const std::exception& e) {
        // HandleException has its own guard, so a throw from it cannot keep the run from being
        // marked failed.
        try {
            HandleException(QStringLiteral("TCatalogUpdateForm.StartTimerTimer"));
        } catch (...) {
            // The error is still reported to the driver below.
        }
        // An Exception's own message is preferred; any other std::exception gives its what() text.
        const auto* error = dynamic_cast<const Exception*>(&e);
        FErrorMessage = error ? error->Message() : QString::fromUtf8(e.what());
        StopRequests();
        SetState(cusFailed);
    }
}

void TCatalogUpdater::RetrieveCatalogUpdateInfo()
{
    SaveMessage(QStringLiteral("RetrieveCatalogUpdateInfo"), QStringLiteral("Retrieving catalog info"));
    UpdateProgress(QStringLiteral("Retrieving info"), true);
    if (!FConnection)
        throw Exception(QStringLiteral("The session is not created"));
    // The request is held by unique_ptr from creation, so it is destroyed if Post or Start throws
    // before it is stored.
    std::unique_ptr<TSESrvRequest> request(FConnection->CreateActionRequest(TRequestAction::CalogUpdate));
    // Version 0 is sent when there is no catalog or it is not connected.
    const uint32_t version = FCatalog && FCatalog->Connected() ? FCatalog->DataVersion() : 0;
    request->Post().append(QStringLiteral("CatalogVersion=") + QString::number(version));
    request->Start();
    FCatalogRequest = std::move(request);
    SetState(cusRetrieving);
}

bool TCatalogUpdater::CheckCatalogRequest()
{
    if (!FCatalogRequest)
        return false;
    if (FCatalogRequest->IsInProgress())
        return true;
    // Forgotten in every case once it is over.
    const std::unique_ptr<TSESrvRequest> request = std::move(FCatalogRequest);
    // The field is already empty, so a throw here or in ParseResponse fails the run without
    // leaving a finished request to be polled again.
    request->CheckSuccessful();
    ParseResponse(*request->XmlResponse());
    return true;
}

void TCatalogUpdater::ParseResponse(const pugi::xml_document& aXmlDoc)
{
    const TCatalogUpdateKind kind = ReadCatalogUpdateKind(aXmlDoc);
    // The caption tells the kind also when its list turns out empty.
    FCaption = kind == TCatalogUpdateKind::Full ? FullUpdateCaption : PartialUpdateCaption;
    // Published before the list is read, so the caption is shown even when ReadCatalogUpdateList
    // throws.
    Changed();
    FUpdateList = ReadCatalogUpdateList(aXmlDoc);
    // The first package download starts in the same tick that parsed the answer.
    DownloadUpdate(0);
}

void TCatalogUpdater::DownloadUpdate(int aIndex)
{
    if (aIndex < 0 || aIndex >= FUpdateList.size())
        throw Exception(QStringLiteral("Invalid index"));
    // Set before the download starts, so UpdateProgress can already show "Downloading 1 of 3...".
    FUpdateIndex = aIndex;
    DownloadFile(CatalogPackageUrl(FUpdateList[aIndex].URL));
}

void TCatalogUpdater::DownloadFile(const QString& aUrl)
{
    SaveMessage(QStringLiteral("DownloadFile"), QStringLiteral("Downloading file from ") + aUrl);
    UpdateProgress(QStringLiteral("Downloading"), true);

    // QTemporaryFile only reserves a unique name; with autoRemove off, the empty file survives
    // close() and the request writes into it.
    QTemporaryFile file(WorkFolder() + QStringLiteral("/package-XXXXXX.zip"));
    file.setAutoRemove(false);
    if (!file.open())
        throw EOSError(Format(QStringLiteral("Cannot create a temporary file in \"%s\". %s"),
                              {WorkFolder(), file.errorString()}));
    const QString path = file.fileName();
    file.close();

    auto request = std::make_unique<TFileRequest>();
    request->SetURL(aUrl);
    request->SetFilePath(path);
    request->Start();
    FDownloadRequest = std::move(request);
    SetState(cusDownloading);
}

bool TCatalogUpdater::CheckDownloadRequest()
{
    if (!FDownloadRequest)
        return false;
    if (FDownloadRequest->IsInProgress())
        return true;
    QString unpacked;
    {
        // Destroying the request deletes the downloaded archive, also when
        // the download or the unpacking failed.
        const std::unique_ptr<TFileRequest> request = std::move(FDownloadRequest);
        request->CheckSuccessful();
        // The unpacked file lies beside the archive in the working folder and outlives the
        // request, which deletes only the archive.
        unpacked = UnzipFile(request->FilePath());
    }
    UpdateProgress(QStringLiteral("Installing"), true);
    if (!FCatalog)
        throw Exception(QStringLiteral("Catalog is not opened"));
    // A partial package is removed after its install whether that succeeds or throws; a full one
    // is moved into place by the install.
    if (FUpdateList[FUpdateIndex].IsFullUpdate) {
        // The install moves the file into place.
        FCatalog->InstallFullUpdate(unpacked);
    } else {
        try {
            FCatalog->InstallPartialUpdate(unpacked);
        } catch (...) {
            QFile::remove(unpacked);
            throw;
        }
        QFile::remove(unpacked);
    }
    // For a list of 3, indexes 0 and 1 chain to the next download within this tick, and index 2
    // ends the run.
    if (FUpdateIndex < FUpdateList.size() - 1) {
        DownloadUpdate(FUpdateIndex + 1);
    } else {
        // The last progress text stays for a moment before the run ends.
        SetState(cusFinishing);
        // When the timer fires, cusFinished is set, which quits Execute's loop.
        FFinishTimer.start(FFinishDelay);
    }
    return true;
}

QString TCatalogUpdater::UnzipFile(const QString& aFilePath)
{
    SaveMessage(QStringLiteral("TCatalogUpdateForm.UnzipFile"), QStringLiteral("Decompressing file ") + aFilePath);
    UpdateProgress(QStringLiteral("Decompressing"), true);
    return UnpackCatalogPackage(aFilePath, FMaxEntrySize);
}

QString UnpackCatalogPackage(const QString& aFilePath, int64_t aMaxEntrySize)
{
    const QString source = QStringLiteral("TCatalogUpdateForm.UnzipFile");

    int errorCode = 0;
    // libzip fills errorCode only when the open fails; it is then turned into text.
    const std::unique_ptr<zip_t, TZipCloser> archive(zip_open(QFile::encodeName(aFilePath).constData(), ZIP_RDONLY, &errorCode));
    if (!archive)
        throw Exception(Format(QStringLiteral("Cannot open archive \"%s\". %s"), {aFilePath, ZipErrorText(errorCode)}));
    // Only entry 0 is ever read; any other entries are ignored.
    if (zip_get_num_entries(archive.get(), 0) <= 0)
        throw Exception(QStringLiteral("Zip is empty"));

    const char* rawName = zip_get_name(archive.get(), 0, ZIP_FL_ENC_GUESS);
    const QString entryName = rawName ? QString::fromUtf8(rawName) : QString();
    const QString baseName = EntryBaseName(entryName);
    // Example: entry "data/cat.db" in "/w/package-ab12.zip" gives "/w/cat.db".
    const QString folder = QFileInfo(aFilePath).absolutePath();
    const QString result = folder + QLatin1Char('/') + baseName;
    // An empty name (one ending in a separator), ".", "..", or a name that would overwrite the
    // archive itself is refused.
    if (baseName.isEmpty() || baseName == QLatin1String(".") || baseName == QLatin1String("..") ||
        QFileInfo(result).absoluteFilePath() == QFileInfo(aFilePath).absoluteFilePath())
        throw Exception(Format(QStringLiteral("Invalid archive entry name \"%s\""), {entryName}));

    SaveMessage(source, QStringLiteral("Extracting file ") + aFilePath);
    // An entry from the network is never unpacked past a limit or the free space.
    zip_stat_t stat;
    zip_stat_init(&stat);
    // Without a known uncompressed size the limits below could not be checked, so such an entry is
    // refused.
    if (zip_stat_index(archive.get(), 0, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
        throw Exception(Format(QStringLiteral("Cannot read \"%s\" from archive \"%s\". %s"),
                               {entryName, aFilePath, QString::fromUtf8(zip_strerror(archive.get()))}));
    // Clamped before the signed conversion, so a huge declared size stays positive and is refused
    // by the limit.
    const int64_t declared = int64_t(std::min<zip_uint64_t>(stat.size, zip_uint64_t(INT64_MAX)));
    if (declared > aMaxEntrySize)
        throw Exception(Format(QStringLiteral("The archive entry \"%s\" is too large (%d bytes)"), {entryName, declared}));
    const QStorageInfo storage(folder);
    // The space check is skipped when the volume cannot be queried or reports a negative count.
    if (storage.isValid() && storage.bytesAvailable() >= 0 && storage.bytesAvailable() < declared)
        throw EOSError(Format(QStringLiteral("Not enough space on the disk for \"%s\" (%d bytes)"), {result, declared}));
    const std::unique_ptr<zip_file_t, TZipFileCloser> entry(zip_fopen_index(archive.get(), 0, 0));
    if (!entry)
        throw Exception(Format(QStringLiteral("Cannot read \"%s\" from archive \"%s\". %s"),
                               {entryName, aFilePath, QString::fromUtf8(zip_strerror(archive.get()))}));
    // Never through a link or into an older file of that name.
    QFile::remove(result);
    QFile target(result);
    // NewOnly makes the open fail if a file of that name reappeared after the remove.
    if (!target.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw EOSError(Format(QStringLiteral("Cannot create file \"%s\". %s"), {result, target.errorString()}));
    QByteArray buffer(64 * 1024, Qt::Uninitialized);
    int64_t written = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(entry.get(), buffer.data(), zip_uint64_t(buffer.size()));
        if (n < 0) {
            const QString reason = QString::fromUtf8(zip_file_strerror(entry.get()));
            target.close();
            QFile::remove(result);
            throw Exception(Format(QStringLiteral("Cannot read \"%s\" from archive \"%s\". %s"), {entryName, aFilePath, reason}));
        }
        if (n == 0)
            break;
        written += n;
        // The count is checked before writing, so an entry that inflates past its declared size or
        // the limit never gets those bytes on disk. Example: declared 100, first read 200, so the
        // file is removed while still empty.
        if (written > declared || written > aMaxEntrySize) {
            target.close();
            QFile::remove(result);
            throw Exception(Format(QStringLiteral("The archive entry \"%s\" is larger than it says"), {entryName}));
        }
        if (target.write(buffer.constData(), n) != n) {
            const QString reason = target.errorString();
            target.close();
            QFile::remove(result);
            throw EOSError(Format(QStringLiteral("Cannot write file \"%s\". %s"), {result, reason}));
        }
    }
    // Durable before the install renames it over the catalog.
    if (!target.flush() || ::fsync(target.handle()) != 0) {
        const QString reason = target.errorString();
        target.close();
        QFile::remove(result);
        throw EOSError(Format(QStringLiteral("Cannot write file \"%s\". %s"), {result, reason}));
    }
    target.close();
    SaveMessage(source, QStringLiteral("Extracted successfully"));
    return result;
}

void TCatalogUpdater::UpdateProgress(const QString& aText, bool aDots)
{
    QString text = aText;
    // The suffix appears only for several packages: with 5 listed and index 1, "Downloading"
    // becomes "Downloading 2 of 5...". Before the list is read, size 0 means no suffix.
    if (FUpdateList.size() > 1)
        text += Format(QStringLiteral(" %d of %d"), {FUpdateIndex + 1, int(FUpdateList.size())});
    if (aDots)
        text += QStringLiteral("...");
    FProgressText = text;
    Changed();
}
