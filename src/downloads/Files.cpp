/*
 * Keeps the download list: items built from saved rows or from the store's basket answers, each
 * with its record, state, block map and file paths, saved back to the user database on the main
 * thread. TFiles owns the items and is itself used as the lock (std::lock_guard<TFiles>) over the
 * list, job counts and removal; each TFileItem guards its text fields with FDataLock and its
 * pending-sync blocks with FSyncLock. Workers go through BeginJob, BlockWritten, SyncBlocks and
 * EndJob; the saves they ask for are posted by SaveItemSafe and run on the main thread through
 * SaveItem and Save. Items removed while jobs run wait in FRemovedItems until their last EndJob
 * queues a purge.
 */
#include "downloads/Files.h"

#include "base/FileUtils.h"
#include "base/MainThread.h"
#include "base/PrefixedError.h"
#include "base/SEFormat.h"
#include "base/TextUtils.h"
#include "base/XmlUtils.h"
#include "downloads/CrashPoint.h"
#include "downloads/FileNaming.h"
#include "downloads/UserData.h"
#include "log/Exception.h"
#include "log/Format.h"
#include "log/LogManager.h"
#include "settings/Settings.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QStringList>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace {

const char* const WrongResponseFormat = "Wrong response format!";
const char* const BasketErrorPrefix = "Error at update user basket: ";
const char* const BasketErrorSource = "Downloads refreshing";
const char* const UpdateFilesSource = "TFiles.UpdateFiles";

// Logs the error being handled with the basket error prefix.
void LogBasketError()
{
    HandleExceptionPrefixed(QLatin1String(BasketErrorSource), QLatin1String(BasketErrorPrefix));
}

[[noreturn]] void WrongFormat()
{
    throw Exception(QLatin1String(WrongResponseFormat));
}

// Text that TryStrToInt does not accept within [aMin, aMax] throws the wrong-format error instead
// of falling back to a default, so one bad attribute fails the whole record.
int64_t StrictInt(const QString& aText, int64_t aMin, int64_t aMax)
{
    const std::optional<int64_t> value = TryStrToInt(aText, aMin, aMax);
    if (!value)
        WrongFormat();
    return *value;
}

// 0 for text that is not a 32-bit number; a number outside [aMin, aMax] is an error.
int64_t IntOrZero(const QString& aText, int64_t aMin, int64_t aMax)
{
    // Parsed against the full 32-bit range first, so text that is not a number gives 0 while a
    // real number outside [aMin, aMax] still fails: tracknum "abc" gives 0, tracknum "70000"
    // throws.
    const std::optional<int64_t> value =
        TryStrToInt(aText, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    if (!value)
        return 0;
    if (*value < aMin || *value > aMax)
        WrongFormat();
    return *value;
}

QString FormatPrefix(TFileType aFileType)
{
    // A filetype value outside these cases (it is read as 0..255) gives an empty prefix.
    switch (aFileType) {
    case ftOnlineEncode:
        return QStringLiteral("OE ");
    case ftMp3VIP:
    case ftVideoVip:
        return QStringLiteral("VIP ");
    case ftMp3Free:
    case ftVideoFree:
        return QStringLiteral("FREE ");
    }
    return QString();
}

// The items of a comma-separated list as the run-time's CommaText reads them:
// items end at commas and at blanks, a double-quoted part stays whole ("" is
// a quote in it), a comma at the very end adds an empty item.
QStringList ParseCommaText(const QString& aText)
{
    QStringList items;
    // Everything from the first NUL character on is ignored.
    qsizetype n = aText.indexOf(QChar(0));
    if (n < 0)
        n = aText.size();
    // Any code unit up to the space character counts as blank, control characters included.
    const auto blank = [&](qsizetype i) { return i < n && aText[i].unicode() <= u' '; };
    qsizetype p = 0;
    while (blank(p))
        ++p;
    while (p < n) {
        QString item;
        // A quoted item runs to its closing quote; a doubled quote inside adds one quote, and a
        // quote never closed takes the rest of the text.
        if (aText[p] == QLatin1Char('"')) {
            ++p;
            while (p < n) {
                if (aText[p] == QLatin1Char('"')) {
                    if (p + 1 < n && aText[p + 1] == QLatin1Char('"')) {
                        item += QLatin1Char('"');
                        p += 2;
                        continue;
                    }
                    ++p;
                    break;
                }
                item += aText[p++];
            }
        } else {
            const qsizetype begin = p;
            // An unquoted item stops at the first blank or comma, so "VIP mp3" gives two items; an
            // item that starts at a comma is empty, so ",a" gives "" and "a".
            while (p < n && aText[p].unicode() > u' ' && aText[p] != QLatin1Char(','))
                ++p;
            item = aText.mid(begin, p - begin);
        }
        items << item;
        while (blank(p))
            ++p;
        if (p < n && aText[p] == QLatin1Char(',')) {
            // Only a comma that is the very last character adds the empty item: "a,b," gives three
            // items, but "a,b, " gives two because the trailing blank ends the text after the
            // comma.
            if (p + 1 == n)
                items << QString();
            do {
                ++p;
            } while (blank(p));
        }
    }
    return items;
}

// "dir/Song (2).mp3" for "dir/Song.mp3" and 2.
QString NumberedPath(const QString& aPath, int aNumber)
{
    // Number 1 stands for the plain path, so the search loops below try the name itself first.
    if (aNumber <= 1)
        return aPath;
    const qsizetype slash = aPath.lastIndexOf(QChar(PathDelim));
    qsizetype dot = aPath.lastIndexOf(QLatin1Char('.'));
    // A dot in the folder part, or a dot that starts the file name, is not taken as an extension
    // and the number goes at the end: "dir/.hidden" with 2 gives "dir/.hidden (2)".
    if (dot <= slash + 1)
        dot = aPath.size();
    return aPath.left(dot) + QStringLiteral(" (%1)").arg(aNumber) + aPath.mid(dot);
}

bool IsElement(const pugi::xml_node& aNode, const char* aName)
{
    // Text, comment and other non-element children of the answer are skipped.
    return aNode.type() == pugi::node_element && std::strcmp(aNode.name(), aName) == 0;
}

} // namespace

void ReserveSpace(int aHandle, int64_t aSize, const QString& aPath)
{
    if (aSize <= 0)
        return;
    // The injected fault takes the same path as a real ENOSPC. posix_fallocate returns its error
    // number instead of setting errno, so the result is tested directly.
    const int result = FaultInjected(FaultNoSpace) ? ENOSPC : ::posix_fallocate(aHandle, 0, off_t(aSize));
    if (result == 0)
        return;
    if (result == ENOSPC || result == EDQUOT)
        throw EOSError(Format(QStringLiteral("Not enough space on the disk for \"%s\" (%d bytes)"), {aPath, aSize}));
    // These two codes mean the file system cannot reserve; ftruncate then only sets the length and
    // reports its own failure through errno.
    if (result == EOPNOTSUPP || result == EINVAL) {
        // No reservation on this file system: the length alone.
        if (::ftruncate(aHandle, off_t(aSize)) == 0)
            return;
        if (errno == ENOSPC || errno == EDQUOT)
            throw EOSError(Format(QStringLiteral("Not enough space on the disk for \"%s\" (%d bytes)"), {aPath, aSize}));
    }
    // The message text comes from errno only when the ftruncate fallback failed, otherwise from
    // the posix_fallocate result.
    throw EOSError(Format(QStringLiteral("Cannot set the size of \"%s\": %s"),
                          {aPath, SysErrorMessage(result == EOPNOTSUPP || result == EINVAL ? errno : result)}));
}

QString ReplaceApostrophe(const QString& aText)
{
    QString text = aText;
    // Backticks in the store's names are shown and used in file names as apostrophes.
    return text.replace(QLatin1Char('`'), QLatin1Char('\''));
}

TFileRec XmlToFileRec(const pugi::xml_node& aNode)
{
    constexpr int64_t Int32Min = std::numeric_limits<int32_t>::min();
    constexpr int64_t Int32Max = std::numeric_limits<int32_t>::max();
    constexpr int64_t UInt32Max = std::numeric_limits<uint32_t>::max();
    // The range of the fixed-point money type.
    constexpr double MaxCost = 922337203685477.0;

    TFileRec rec;
    // The strictly read attributes (id, type, size, cost, duration) throw on bad text, so the
    // caller in ApplyBasket drops the whole answer rather than store a half-valid record.
    rec.UniqID = int32_t(StrictInt(xml::Attr(aNode, "uniqid"), Int32Min, Int32Max));
    rec.FileType = TFileType(StrictInt(xml::Attr(aNode, "filetype"), 0, 255));
    rec.GroupName = ReplaceApostrophe(xml::Attr(aNode, "groupname"));
    rec.AlbumName = ReplaceApostrophe(xml::Attr(aNode, "albumname"));
    rec.SongName = ReplaceApostrophe(xml::Attr(aNode, "songname"));
    // Track number and album year are optional: unreadable text gives 0, only an out-of-range
    // number is an error.
    rec.TrackNum = uint16_t(IntOrZero(xml::Attr(aNode, "tracknum"), 0, 65535));
    rec.AlbumYear = uint32_t(IntOrZero(xml::Attr(aNode, "albumyear"), 0, Int32Max));
    // The shown format carries the type prefix, e.g. "VIP " followed by the store's format text.
    rec.Format = FormatPrefix(rec.FileType) + xml::Attr(aNode, "format");
    rec.FileExtension = TrimBlanks(xml::Attr(aNode, "fileext"));
    // A bare extension such as "mp3" becomes ".mp3"; an empty one stays empty, and
    // FormatFileNameByMask refuses it when a path is built.
    if (!rec.FileExtension.isEmpty() && !rec.FileExtension.startsWith(QLatin1Char('.')))
        rec.FileExtension.prepend(QLatin1Char('.'));
    rec.FileSize = uint32_t(StrictInt(xml::Attr(aNode, "filesize"), 0, UInt32Max));
    double cost = 0;
    // A cost that does not parse or would not fit the money type makes the record wrong-format.
    if (!SETryStrToFloat(xml::Attr(aNode, "filecost"), cost) || std::fabs(cost) > MaxCost)
        WrongFormat();
    rec.FileCost = TCurrency::FromDouble(cost);
    rec.Duration = uint16_t(StrictInt(xml::Attr(aNode, "duration"), 0, 65535));
    rec.IPPort = xml::Attr(aNode, "ipport");
    return rec;
}

int32_t XmlToUniqID(const pugi::xml_node& aNode)
{
    return int32_t(StrictInt(xml::Attr(aNode, "uniqid"), std::numeric_limits<int32_t>::min(),
                             std::numeric_limits<int32_t>::max()));
}

QString BuildDeleteFilesBody(const std::vector<TFileRec>& aFiles)
{
    QString pairs;
    int index = 0;
    for (const TFileRec& rec : aFiles) {
        // Pairs are numbered from 0: for two files the body is "FileCount=2", then FileID0 and
        // FileOE0, then FileID1 and FileOE1, each line ended by CRLF; FileOE is 1 only for
        // online-encode files.
        pairs += Format(QStringLiteral("FileID%0:d=%1:d\r\nFileOE%0:d=%2:d\r\n"),
                        {index, rec.UniqID, rec.FileType == ftOnlineEncode ? 1 : 0});
        ++index;
    }
    return Format(QStringLiteral("FileCount=%d\r\n%s"), {index, pairs});
}

QString ShortFormatOf(const QString& aFormat)
{
    // Blanks split items too, so "VIP mp3,320,stereo" gives "VIP", "mp3", "320", "stereo" and the
    // short form "mp3 stereo"; with fewer than three items the text is returned whole.
    const QStringList items = ParseCommaText(aFormat);
    if (items.size() < 3)
        return aFormat;
    return items[1] + QLatin1Char(' ') + items.last();
}

// ---------------------------------------------------------------------------
// TFileItem

TFileItem::TFileItem(TFiles& aFiles, int aID, const TFileRec& aFileRec)
    : FFiles(aFiles), FID(aID), FFileRec(aFileRec)
{
}

TFileItem::~TFileItem() = default;

TFileRec TFileItem::FileRec() const
{
    // Every accessor copies under FDataLock, so the main thread and the workers never read a
    // record, path, key or error half-written.
    std::lock_guard<std::mutex> lock(FDataLock);
    return FFileRec;
}

int32_t TFileItem::UniqID() const
{
    std::lock_guard<std::mutex> lock(FDataLock);
    return FFileRec.UniqID;
}

QString TFileItem::FilePath() const
{
    std::lock_guard<std::mutex> lock(FDataLock);
    return FFilePath;
}

void TFileItem::SetFilePath(const QString& aValue)
{
    std::lock_guard<std::mutex> lock(FDataLock);
    FFilePath = aValue;
}

QString TFileItem::LastError() const
{
    std::lock_guard<std::mutex> lock(FDataLock);
    return FLastError;
}

void TFileItem::SetLastError(const QString& aValue)
{
    std::lock_guard<std::mutex> lock(FDataLock);
    FLastError = aValue;
}

QString TFileItem::FileKey() const
{
    std::lock_guard<std::mutex> lock(FDataLock);
    return FFileKey;
}

void TFileItem::SetFileKey(const QString& aValue)
{
    std::lock_guard<std::mutex> lock(FDataLock);
    FFileKey = aValue;
}

void TFileItem::Queue()
{
    if (!CanDownload())
        return;
    // A file held back after failures stays queued: it is only let go at once.
    uint8_t expected = fsPaused;
    // Only a paused file changes state here; any other state is kept, while the retry time,
    // failure count and error below are reset either way.
    FFileState.compare_exchange_strong(expected, fsQueued);
    // A retry time of 0 lets FindWaitingItem pick the file at once.
    SetRetryAfter(0);
    SetSerialFailures(0);
    SetDownloadErrorOccured(false);
    SetLastError(QString());
    SaveSafe();
    HandleMessageFmt(lmtInfo, QStringLiteral("TFileItem.Queue"), QStringLiteral("%s added to queue"),
                     {FileRec().SongName});
}

void TFileItem::Pause()
{
    if (!CanCancelDownload())
        return;
    // A worker may finish the file at this moment: only a queued file pauses.
    {
        // Finish makes its exchange under the same lock, so a pause and a finish never interleave
        // with the path change.
        std::lock_guard<std::mutex> lock(FDataLock);
        uint8_t expected = fsQueued;
        if (!FFileState.compare_exchange_strong(expected, fsPaused))
            return;
    }
    SaveSafe();
}

bool TFileItem::Finish(const QString& aTargetPath)
{
    // State and path change together: a save never sees one without the other.
    std::lock_guard<std::mutex> lock(FDataLock);
    uint8_t expected = fsQueued;
    // False when the file left the queue meanwhile (paused, for one), so the caller knows nothing
    // was finished.
    if (!FFileState.compare_exchange_strong(expected, fsFinished))
        return false;
    FFilePath = aTargetPath;
    FLastError.clear();
    return true;
}

void TFileItem::Save()
{
    // The user database has one connection, used on the main thread only.
    if (!IsMainThread())
        throw Exception(QStringLiteral("Downloads are saved on the main thread only!"));
    std::lock_guard<TFiles> lock(FFiles);
    TFileRec rec;
    QString path;
    QString key;
    TFileState state = fsEncoding;
    {
        std::lock_guard<std::mutex> data(FDataLock);
        rec = FFileRec;
        path = FFilePath;
        key = FFileKey;
        state = FileState();
    }
    // StoredBlockMap stores blocks not yet synced as free, so a resume after a crash never trusts
    // a block whose bytes may not be on disk.
    FFiles.FUserData.SaveDownload(rec, state, path, key, StoredBlockMap());
}

void TFileItem::SaveSafe()
{
    FFiles.SaveItemSafe(this);
}

void TFileItem::SaveSafe(std::function<void(bool aSaved)> aAfter)
{
    FFiles.SaveItemSafe(this, std::move(aAfter));
}

void TFileItem::Cleanup()
{
    const QString path = FilePath();
    // Only an unfinished download's working file is deleted; a finished file's path is the output
    // and is kept on disk.
    if (!path.isEmpty() && !Finished() && path.endsWith(QLatin1String(DownloadingExtension), Qt::CaseInsensitive)) {
        if (QFileInfo(path).isFile())
            QFile::remove(path);
        const QString temp = TargetPath() + QLatin1String(FinalizingExtension);
        if (QFileInfo(temp).isFile())
            QFile::remove(temp);
    }
    std::lock_guard<TFiles> lock(FFiles);
    // The row is deleted under the list lock in every case, finished or not.
    FFiles.FUserData.DeleteDownload(UniqID());
}

void TFileItem::BeginJob(const TSettingsValues& aSettings)
{
    std::lock_guard<TFiles> lock(FFiles);
    if (Removed())
        throw Exception(QStringLiteral("Unexpected state!"));
    // Only the first of the concurrent jobs prepares the file; later jobs join the file already
    // prepared.
    if (FJobCount.load() == 0) {
        // A map of another block count (the size changed while jobs ran)
        // is sized for the file now.
        const uint32_t fileSize = FileRec().FileSize;
        if (FBlockMap.Count() != TFileBlockMap::BlockCountFor(fileSize)) {
            FBlockMap.Reset(fileSize);
            // Only a working file is deleted; a path without the working extension is left on
            // disk.
            if (QFileInfo(FilePath()).isFile() && FilePath().endsWith(QLatin1String(DownloadingExtension)))
                QFile::remove(FilePath());
        }
        // A failure leaves the job uncounted, so the item never keeps a job
        // that no worker will end.
        PrepareFile(aSettings);
        // The start time and speed calculator are reset only with the first job, so elapsed time
        // and speed cover the whole run of overlapping jobs.
        FStartTime.store(GetTickCount32());
        FDwnldSpeedCalc.Reset();
    }
    // Counted only after PrepareFile returned, under the list lock that DestroyItem also takes.
    ++FJobCount;
}

int TFileItem::JobLimit(uint64_t aNow) const
{
    if (FJobLimit >= FileJobCount)
        return FileJobCount;
    // A lowered limit grows back by one for each FJobLimitStepMs since FJobLimitSince, capped at
    // FileJobCount: limit 2, step 1000 ms, 2500 ms later gives 4 if FileJobCount is at least 4. A
    // clock before FJobLimitSince adds nothing.
    const uint64_t steps = aNow > FJobLimitSince ? (aNow - FJobLimitSince) / FJobLimitStepMs : 0;
    return int(std::min<uint64_t>(uint64_t(FileJobCount), uint64_t(FJobLimit) + steps));
}

void TFileItem::LimitJobs(int aAccepted, uint64_t aNow, uint64_t aStepMs)
{
    std::lock_guard<TFiles> lock(FFiles);
    // The new limit is never above the limit grown so far and never below 1: aAccepted 5 with a
    // current limit of 3 gives 3, aAccepted 0 gives 1.
    FJobLimit = std::clamp(std::min(aAccepted, JobLimit(aNow)), 1, FileJobCount);
    FJobLimitSince = aNow;
    // At least 1 ms, as JobLimit divides by this step.
    FJobLimitStepMs = std::max<uint64_t>(1, aStepMs);
}

void TFileItem::EndJob(bool aSuccess)
{
    std::lock_guard<TFiles> lock(FFiles);
    if (FJobCount.load() <= 0)
        throw Exception(QStringLiteral("Unexpected state!"));
    // Each job end asks for a save, so the block map reached so far gets stored.
    SaveSafe();
    // The last job of an item already removed from the list hands it over for a later purge; the
    // item has to stay alive until this call returns.
    if (--FJobCount == 0 && Removed())
        FFiles.JobsEnded(this);
}

void TFileItem::BlockWritten(int32_t aBlock)
{
    std::lock_guard<std::mutex> lock(FSyncLock);
    // Only the worker that holds the busy block gets here with it.
    if (FBlockMap.Blocks(aBlock) != bsBusy)
        return;
    // The block goes into the unsynced list before it is marked done, both under FSyncLock, so
    // StoredBlockMap never shows it done before a sync.
    FUnsyncedBlocks.push_back(aBlock);
    FBlockMap.DoneBlock(aBlock);
}

bool TFileItem::SyncBlocks(const std::function<void()>& aSync, bool aForce, uint32_t aIntervalMs)
{
    // FSyncRunLock lets one sync run per file at a time: a forced sync waits for a running one, an
    // unforced one gives up.
    std::unique_lock<std::mutex> run(FSyncRunLock, std::defer_lock);
    if (aForce)
        run.lock();
    else if (!run.try_lock())
        return false; // another worker of the file is syncing right now
    size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(FSyncLock);
        count = FUnsyncedBlocks.size();
        // Unforced syncs are also throttled to one per aIntervalMs.
        if (count == 0 || (!aForce && GetTickCount64() - FLastSyncTick < aIntervalMs))
            return false;
    }
    // Blocks written after the count was taken may miss this sync; they stay
    // for the next one.
    try {
        aSync();
    } catch (...) {
        // The kernel reports a failed write-back once and drops the pages: a
        // later sync would succeed over the lost bytes. Every block not known
        // durable is fetched again.
        std::vector<int32_t> lost;
        {
            std::lock_guard<std::mutex> lock(FSyncLock);
            lost.swap(FUnsyncedBlocks);
        }
        // Undoing the blocks makes them free in the live map, so workers fetch them again.
        for (int32_t block : lost)
            FBlockMap.UndoBlock(block);
        HandleExceptionPrefixed(GetDisplayName(),
                                Format(QStringLiteral("%d blocks are fetched again: "), {int(lost.size())}));
        throw;
    }
    {
        std::lock_guard<std::mutex> lock(FSyncLock);
        // Only the first count entries are dropped: blocks pushed during aSync sit behind them and
        // stay for the next sync.
        FUnsyncedBlocks.erase(FUnsyncedBlocks.begin(), FUnsyncedBlocks.begin() + ptrdiff_t(count));
        FLastSyncTick = GetTickCount64();
    }
    // Saved after the sync, so the blocks now on disk are stored as done.
    SaveSafe();
    return true;
}

int TFileItem::UnsyncedBlockCount() const
{
    std::lock_guard<std::mutex> lock(FSyncLock);
    return int(FUnsyncedBlocks.size());
}

QString TFileItem::StoredBlockMap() const
{
    std::lock_guard<std::mutex> lock(FSyncLock);
    QString text = FBlockMap.AsString();
    for (int32_t block : FUnsyncedBlocks)
        if (block >= 0 && block < text.size())
            text[block] = QChar(BLOCK_STATE_FREE);
    return text;
}

QString TFileItem::TargetPath() const
{
    const QString path = FilePath();
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    // The last extension is cut only when its dot is in the file name: a path whose only dot is in
    // a folder name comes back whole.
    if (dot < 0 || dot < path.lastIndexOf(QChar(PathDelim)))
        return path;
    return path.left(dot);
}

void TFileItem::RemoveLeftovers()
{
    const QString path = FilePath();
    if (path.isEmpty())
        return;
    QString target;
    if (Finished()) {
        // The working file of a finished file: the process ended between
        // saving the finished state and deleting it.
        target = path;
        const QString working = path + QLatin1String(DownloadingExtension);
        if (QFileInfo(working).isFile())
            QFile::remove(working);
    } else if (path.endsWith(QLatin1String(DownloadingExtension), Qt::CaseInsensitive)) {
        target = TargetPath();
    } else {
        return;
    }
    // The finalizing temp of the target is removed in both cases.
    const QString temp = target + QLatin1String(FinalizingExtension);
    if (QFileInfo(temp).isFile())
        QFile::remove(temp);
}

void TFileItem::PrepareFile(const TSettingsValues& aSettings)
{
    const uint32_t fileSize = FileRec().FileSize;
    QString path = FilePath();
    // A path shared with another item counts as taken, the same test FreeWorkingPath and
    // ClaimWorkingFile use, so two items never write one file.
    if (path.isEmpty() || FFiles.PathTakenByOther(this, path)) {
        // A new download, or a row of an older version that shares its path
        // with another item: a name of its own.
        const QString target = CreateFilePath(aSettings);
        ResetBlocks();
        SetFilePath(ClaimWorkingFile(target, fileSize));
        SaveSafe();
        return;
    }
    const QString target = TargetPath();
    const bool working = path.endsWith(QLatin1String(DownloadingExtension), Qt::CaseInsensitive);
    // A stored path without the working extension is a finished output and is never written over.
    if (!working)
        throw Exception(QStringLiteral("This file already exists!"));
    EnsureDirectoryExists(QFileInfo(path).path());
    const bool workingExists = QFileInfo(path).isFile();
    if (QFileInfo::exists(target)) {
        // Only finalization creates the target, and only after every block is
        // on disk and stored as done; so with all blocks done and the working
        // file still there, the target is this item's own output of that
        // working file, which finalization replaces. Any other file there is
        // never touched: the download moves to the next free name.
        if (!(FBlockMap.Finished() && workingExists)) {
            // Numbered from the name the mask gives, not from the taken one.
            const QString base = CreateFilePath(aSettings);
            if (!workingExists) {
                ResetBlocks();
                SetFilePath(ClaimWorkingFile(base, fileSize));
                HandleMessageFmt(lmtWarning, GetDisplayName(), QStringLiteral("\"%s\" exists; downloading to \"%s\""),
                                 {target, FilePath()});
                SaveSafe();
                return;
            }
            // The working file and its done blocks move to a free name together, so the progress
            // survives the move.
            const QString moved = FreeWorkingPath(base);
            RenameNoReplace(path, moved, false);
            HandleMessageFmt(lmtWarning, GetDisplayName(), QStringLiteral("\"%s\" exists; downloading to \"%s\""),
                             {target, moved});
            SetFilePath(moved);
            SaveSafe();
            path = moved;
        }
    }
    if (QFileInfo(path).isFile()) {
        // The resume: file and block map stay as they are.
        if (GetFileSize(path) == int64_t(fileSize))
            return;
        // The length did not reach the disk before a crash, or the file was
        // changed behind our back: its bytes cannot be trusted.
        HandleMessageFmt(lmtWarning, GetDisplayName(),
                         QStringLiteral("\"%s\" has %d bytes instead of %d; it is downloaded again (%d blocks were done)"),
                         {path, GetFileSize(path), int64_t(fileSize), int(FBlockMap.DoneCount())});
        // A file of the wrong length is deleted, and the map is reset below.
        if (!QFile::remove(path))
            throw EOSError(Format(QStringLiteral("Cannot delete file \"%s\""), {path}));
    }
    // Reached when no working file exists or it was just deleted: a file of the full size with
    // every block free.
    ResetBlocks();
    CreateWorkingFile(path, fileSize);
    SaveSafe();
}

void TFileItem::ResetBlocks()
{
    std::lock_guard<std::mutex> lock(FSyncLock);
    FUnsyncedBlocks.clear();
    FBlockMap.Reset(FileRec().FileSize);
}

QString TFileItem::TargetOf(const QString& aPath)
{
    if (!aPath.endsWith(QLatin1String(DownloadingExtension), Qt::CaseInsensitive))
        return aPath;
    // The comparison is case-insensitive; a path without the working extension comes back as it
    // is, so a finished item's path is its own target.
    return aPath.left(aPath.size() - qsizetype(std::strlen(DownloadingExtension)));
}

bool TFileItem::CreateWorkingFile(const QString& aPath, uint32_t aFileSize)
{
    const QByteArray name = QFile::encodeName(aPath);
    // O_EXCL makes creation fail on an existing name, so two items racing for one name cannot both
    // get it; EEXIST comes back as false and the caller tries the next name.
    const int handle = ::open(name.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (handle < 0) {
        if (errno == EEXIST)
            return false;
        throw EOSError(Format(QStringLiteral("Cannot create file \"%s\": %s"), {aPath, SysErrorMessage(errno)}));
    }
    TFileHandle file(handle);
    try {
        ReserveSpace(file.Get(), int64_t(aFileSize), aPath);
        file.Close(aPath);
    } catch (...) {
        // On a failed reservation or close the handle is dropped and the half-made file unlinked,
        // so no working file of the wrong size is left behind.
        file.Reset();
        ::unlink(name.constData());
        throw;
    }
    return true;
}

QString TFileItem::FreeWorkingPath(const QString& aTarget) const
{
    // The same search as ClaimWorkingFile but with nothing created or removed, and an existing
    // working file counts as taken; names are tried up to " (9999)".
    for (int n = 1; n < 10000; ++n) {
        const QString target = NumberedPath(aTarget, n);
        const QString working = target + QLatin1String(DownloadingExtension);
        if (FFiles.PathTakenByOther(this, working) || QFileInfo::exists(target) || QFileInfo::exists(working) ||
            QFileInfo::exists(target + QLatin1String(FinalizingExtension)))
            continue;
        return working;
    }
    throw Exception(Format(QStringLiteral("No free file name for \"%s\""), {aTarget}));
}

QString TFileItem::ClaimWorkingFile(const QString& aTarget, uint32_t aFileSize)
{
    EnsureDirectoryExists(QFileInfo(aTarget).path());
    // Exclusive creation: two items (the same song at two bit rates, or
    // bought twice) never share a working file or a target.
    for (int n = 1; n < 10000; ++n) {
        // n = 1 is the plain name, then " (2)", " (3)" and so on.
        const QString target = NumberedPath(aTarget, n);
        const QString working = target + QLatin1String(DownloadingExtension);
        if (FFiles.PathTakenByOther(this, working) || QFileInfo::exists(target) ||
            QFileInfo::exists(target + QLatin1String(FinalizingExtension)))
            continue;
        if (QFileInfo::exists(working)) {
            // No item owns it: a crash came after it was created and before
            // its name was saved, so no block of it was ever stored as done.
            if (!QFile::remove(working))
                continue;
            HandleMessageFmt(lmtInfo, GetDisplayName(), QStringLiteral("\"%s\" left by an earlier run is replaced"),
                             {working});
        }
        // False means another creation took the name in between; the loop tries the next one.
        if (CreateWorkingFile(working, aFileSize))
            return working;
    }
    throw Exception(Format(QStringLiteral("No free file name for \"%s\""), {aTarget}));
}

void TFileItem::BuildFilePath(const TSettingsValues& aSettings)
{
    QString path = CreateFilePath(aSettings);
    // The working extension is added only to a non-empty path.
    if (!path.isEmpty())
        path += QLatin1String(DownloadingExtension);
    SetFilePath(path);
}

QString TFileItem::CreateFilePath(const TSettingsValues& aSettings) const
{
    const TFileRec rec = FileRec();
    if (rec.FileType == ftVideoVip || rec.FileType == ftVideoFree)
        throw Exception(QStringLiteral("Video is not supported!"));
    const TSettingsValues& settings = aSettings;
    // The folder and the masked name are joined with no separator added.
    return settings.DownloadFolder + FormatFileNameByMask(settings.DownloadFileNameMask, rec.GroupName,
                                                          rec.AlbumName, rec.SongName, rec.FileExtension,
                                                          rec.TrackNum, rec.AlbumYear,
                                                          settings.DownloadFileReplaceSpaces);
}

void TFileItem::UpdateInfo(const TFileRec& aFileRec)
{
    uint32_t oldSize = 0;
    {
        std::lock_guard<std::mutex> lock(FDataLock);
        oldSize = FFileRec.FileSize;
        FFileRec = aFileRec;
    }
    // A finished file keeps its output even when the store reports a new size.
    if (oldSize != aFileRec.FileSize && !Finished())
        SizeChanged(oldSize);
    // Marked so a full basket answer keeps the item.
    FMark = true;
    // The cached short format follows a changed format.
    FShortFormatDone = false;
}

void TFileItem::SizeChanged(uint32_t aOldSize)
{
    // The store encoded the file again: the blocks and the working file of
    // the old size are of no use, and a map of the old block count would
    // finalize a file of the wrong length. The state stays as it is.
    std::lock_guard<TFiles> lock(FFiles);
    const QString path = FilePath();
    if (path.endsWith(QLatin1String(DownloadingExtension), Qt::CaseInsensitive) && QFileInfo(path).isFile())
        QFile::remove(path);
    // Removing the working file first means workers of the old size write to a file no longer
    // listed on disk under this path.
    if (JobCount() > 0) {
        // Workers still hold blocks of the old map: every block is free now
        // (what they write is not counted) and the map takes the new size
        // when the next job begins.
        std::lock_guard<std::mutex> sync(FSyncLock);
        FUnsyncedBlocks.clear();
        FBlockMap.Clear();
    } else {
        ResetBlocks();
    }
    // The stored file key is cleared along with the blocks.
    SetFileKey(QString());
    HandleMessageFmt(lmtInfo, GetDisplayName(),
                     QStringLiteral("The file size changed from %d to %d bytes; the download starts again"),
                     {int64_t(aOldSize), int64_t(FileRec().FileSize)});
}

void TFileItem::UpdateFileState()
{
    // Size 0 means the file is still encoding, whatever the stored state.
    if (FileRec().FileSize == 0) {
        SetFileState(fsEncoding);
        return;
    }
    uint8_t expected = fsEncoding;
    // Once a size is known, only an encoding file moves on, to queued or paused by the
    // AutoDownloading setting; other states are kept.
    FFileState.compare_exchange_strong(expected, SettingsSnapshot()->AutoDownloading ? fsQueued : fsPaused);
}

QString TFileItem::GetFullFileName() const
{
    const TFileRec rec = FileRec();
    if (rec.FileType == ftVideoVip || rec.FileType == ftVideoFree)
        return Format(QStringLiteral("%s \\ %s"), {rec.GroupName, rec.SongName});
    return Format(QStringLiteral("%s \\ %s \\ %d - %s"), {rec.GroupName, rec.AlbumName, rec.TrackNum, rec.SongName});
}

const QString& TFileItem::ShortFormat()
{
    // Cached until UpdateInfo clears the flag.
    if (!FShortFormatDone) {
        FShortFormat = ShortFormatOf(FileRec().Format);
        FShortFormatDone = true;
    }
    return FShortFormat;
}

int TFileItem::ImageIndex() const
{
    // An error shows ahead of every state; a queued file with running jobs shows as downloading.
    if (DownloadErrorOccured())
        return IMAGE_ERROR;
    switch (FileState()) {
    case fsEncoding:
        return IMAGE_WAIT_ENCODING;
    case fsPaused:
        return IMAGE_FILE_PAUSED;
    case fsQueued:
        return JobCount() > 0 ? IMAGE_FILE_DOWNLOADING : IMAGE_FILE_QUEUED;
    case fsFinished:
        return IMAGE_FINISHED;
    }
    return IMAGE_ERROR;
}

int TFileItem::DownloadProgress() const
{
    // A finished file shows 0, not 100.
    if (Finished())
        return 0;
    return FBlockMap.ProgressPercent();
}

void TFileItem::RefreshDownloadVars()
{
    RefreshDownloadVars(GetTickCount32());
}

void TFileItem::RefreshDownloadVars(uint32_t aTickCount)
{
    if (!Downloading())
        return;
    // Recomputed at most once every 100 ms of ticks.
    if (TickCountDiff(FPrevTickCount, aTickCount) <= 100)
        return;
    FPrevTickCount = aTickCount;
    FDownloadSpeed = FDwnldSpeedCalc.GetSpeed();
    const int64_t missing = int64_t(FileRec().FileSize) - int64_t(FBlockMap.GetDoneSize());
    // Estimate = missing bytes / speed: 3,000,000 bytes missing at a speed of 100,000 gives 30; no
    // speed or nothing missing gives 0.
    FEstimatedTime = FDownloadSpeed > 0 && missing > 0 ? int32_t(missing / FDownloadSpeed) : 0;
}

std::optional<int64_t> TFileItem::DownloadSpeed()
{
    if (!Downloading())
        return std::nullopt;
    RefreshDownloadVars();
    return FDownloadSpeed;
}

std::optional<double> TFileItem::DownloadElapsedTime() const
{
    if (!Downloading())
        return std::nullopt;
    const uint32_t seconds = TickCountDiff(FStartTime.load(), GetTickCount32()) / 1000;
    // Returned as a fraction of a day, the date-time unit: 7200 seconds give 0.0833.
    return double(seconds) / 86400.0;
}

std::optional<double> TFileItem::DownloadEstimatedTime()
{
    if (!Downloading())
        return std::nullopt;
    RefreshDownloadVars();
    // The same day fraction as the elapsed time.
    return double(FEstimatedTime) / 86400.0;
}

// ---------------------------------------------------------------------------
// TFiles

TFiles::TFiles(TUserData& aUserData)
    : FUserData(aUserData), FQueueContext(std::make_unique<QObject>())
{
}

TFiles::~TFiles()
{
    // The engine has stopped: what its workers posted last is written now;
    // anything left dies with the context.
    if (IsMainThread())
        FlushPendingSaves();
    FQueueContext.reset();
    std::lock_guard<TFiles> lock(*this);
    FItems.clear();
    FRemovedItems.clear();
}

void TFiles::Load()
{
    FLastRequestDate = FUserData.DownloadsUpdateTime();
    std::unique_ptr<SQLite::Statement> rows = FUserData.GetDownloads(byOrderNo);
    while (rows->executeStep()) {
        // A row that fails to read or build is logged and skipped, so the rest still load.
        try {
            CreateFromDB(TUserData::ReadDownloadRow(*rows));
        } catch (...) {
            HandleException(QStringLiteral("Loading saved downloads"));
        }
    }
}

void TFiles::CreateFromDB(const TDownloadRow& aRow)
{
    std::unique_ptr<TFileItem> item(new TFileItem(*this, FNextID, aRow.FileRec));
    item->FFilePath = aRow.FilePath;
    item->FFileKey = aRow.FileKey;
    // The map is sized for the stored record first, then filled from the stored text.
    item->FBlockMap.Reset(aRow.FileRec.FileSize);
    item->FBlockMap.SetAsString(aRow.BlockMap);
    item->SetFileState(aRow.FileState);
    // The stored state is set first, then corrected for the record's size and the AutoDownloading
    // setting.
    item->UpdateFileState();
    // Leftover working and finalizing files of an earlier run are removed before the item enters
    // the list.
    item->RemoveLeftovers();
    std::lock_guard<TFiles> lock(*this);
    ++FNextID;
    FItems.push_back(std::move(item));
}

TFileItem* TFiles::AddItem(const TFileRec& aFileRec)
{
    std::lock_guard<TFiles> lock(*this);
    std::unique_ptr<TFileItem> item(new TFileItem(*this, FNextID++, aFileRec));
    // Marked so RemoveUnMarkedItems keeps the new item within the same answer.
    item->FMark = true;
    item->FBlockMap.Reset(aFileRec.FileSize);
    FItems.push_back(std::move(item));
    return FItems.back().get();
}

bool TFiles::UpdateFiles(const pugi::xml_document& aXmlDoc, double& aLastRequestDate)
{
    bool result = false;
    // Set before parsing, so an answer that throws out of ApplyBasket stays counted as failed.
    FLastAnswerFailed = true;
    try {
        result = ApplyBasket(aXmlDoc, aLastRequestDate);
    } catch (...) {
        // The observer rebuilds its list on success and on failure alike, as items may have
        // changed before the throw.
        NotifyListChanged();
        throw;
    }
    NotifyListChanged();
    return result;
}

bool TFiles::ApplyBasket(const pugi::xml_document& aXmlDoc, double& aLastRequestDate)
{
    const pugi::xml_node downloads = aXmlDoc.document_element().child("mydownloads");
    // A missing "mydownloads" element throws to the caller instead of being logged here.
    if (!downloads)
        throw ELogMngrException(QLatin1String(UpdateFilesSource), QStringLiteral("INVALID_RESPONSE_FORMAT"));
    // From here on, errors are logged and caught below; an answer not marked updated counts as a
    // success with no changes.
    FLastAnswerFailed = false;
    if (xml::Attr(downloads, "updated").compare(QLatin1String("yes"), Qt::CaseInsensitive) != 0)
        return false;

    try {
        const double lastRequestDate = SEStrToFloat(xml::Attr(downloads, "lastupdatedate"));
        const QString updateType = xml::Attr(downloads, "updatetype");
        bool full = false;
        if (updateType.compare(QLatin1String("full"), Qt::CaseInsensitive) == 0)
            full = true;
        else if (updateType.compare(QLatin1String("partial"), Qt::CaseInsensitive) != 0)
            throw ELogMngrException(QLatin1String(UpdateFilesSource), QStringLiteral("IDENT_INVALID_RESPONSE_FORMAT"));

        // Full answer: every item starts unmarked and only those listed as updated survive.
        // Partial answer: every item survives except those listed as deleted.
        if (full)
            ClearMarks();
        else
            SetMarks();
        for (const pugi::xml_node& child : downloads.children())
            if (IsElement(child, "updated"))
                ApplyFile(XmlToFileRec(child));
        // Deletions run after updates, so an id both updated and deleted in one answer ends up
        // unmarked and removed.
        for (const pugi::xml_node& child : downloads.children())
            if (IsElement(child, "deleted"))
                MarkFile(XmlToUniqID(child), false);
        // Last, so an answer that fails half-way never removes anything.
        RemoveUnMarkedItems();
        // Only an answer applied in full moves the date on.
        aLastRequestDate = lastRequestDate;
        FLastRequestDate = lastRequestDate;
        return true;
    } catch (...) {
        // Marks may already have been changed, but with RemoveUnMarkedItems not reached no item is
        // removed.
        FLastAnswerFailed = true;
        LogBasketError();
        return false;
    }
}

void TFiles::ApplyFile(const TFileRec& aFileRec)
{
    TFileItem* item = FindByUniqID(aFileRec.UniqID);
    if (item)
        item->UpdateInfo(aFileRec);
    else
        item = AddItem(aFileRec);
    // A new or updated item gets its state from the size just received, then a save.
    item->UpdateFileState();
    item->SaveSafe();
}

void TFiles::MarkFile(int32_t aUniqID, bool aMark)
{
    if (TFileItem* item = FindByUniqID(aUniqID))
        item->SetMark(aMark);
}

void TFiles::ClearMarks()
{
    for (const auto& item : FItems)
        item->SetMark(false);
}

void TFiles::SetMarks()
{
    for (const auto& item : FItems)
        item->SetMark(true);
}

void TFiles::RemoveUnMarkedItems()
{
    // Walked backwards, so destroying an item does not shift the entries still to be visited.
    for (int i = Count() - 1; i >= 0; --i) {
        TFileItem* item = FItems[size_t(i)].get();
        // Finished items, and items with every block done, are kept even when unmarked.
        if (item->Mark() || item->Finished() || item->BlockMap().Finished())
            continue;
        HandleMessage(lmtInfo, item->FileRec().SongName, QStringLiteral("File was deleted from basket."));
        item->Cleanup();
        DestroyItem(item);
    }
}

void TFiles::DeleteFile(int aIndex)
{
    DeleteFiles({Items(aIndex)});
}

void TFiles::DeleteFinished()
{
    std::vector<TFileItem*> finished;
    for (const auto& item : FItems)
        if (item->Finished())
            finished.push_back(item.get());
    DeleteFiles(finished);
}

void TFiles::DeleteFiles(const std::vector<TFileItem*>& aList)
{
    // Only items of this list, each once; nothing else is dereferenced.
    std::vector<TFileItem*> items;
    for (TFileItem* item : aList)
        if (IndexOf(item) >= 0 && std::find(items.begin(), items.end(), item) == items.end())
            items.push_back(item);

    // Collected before the items are destroyed, as their records are gone afterwards.
    std::vector<TFileRec> reported; // finished files are removed locally only
    for (TFileItem* item : items)
        if (!item->Finished())
            reported.push_back(item->FileRec());

    try {
        // Local items go first; if reporting then throws, they are already removed here while the
        // store has not been told.
        for (TFileItem* item : items) {
            item->Cleanup();
            DestroyItem(item);
        }
        if (!reported.empty()) {
            const QString body = BuildDeleteFilesBody(reported);
            if (!FDeleteFilesHook)
                throw Exception(QStringLiteral("Deleted files cannot be reported: there is no store session!"));
            FDeleteFilesHook(body);
        }
    } catch (...) {
        // The observer's totals are refreshed on both paths.
        NotifyDownloadInfo();
        throw;
    }
    NotifyDownloadInfo();
}

void TFiles::DestroyItem(TFileItem* aItem)
{
    std::lock_guard<TFiles> lock(*this);
    const auto it = std::find_if(FItems.begin(), FItems.end(), [aItem](const auto& p) { return p.get() == aItem; });
    if (it == FItems.end())
        return;
    std::unique_ptr<TFileItem> item = std::move(*it);
    FItems.erase(it);
    // Removed makes SaveItemSafe skip the item and BeginJob refuse it.
    item->FRemoved.store(true);
    // Job counts change only under the lock: a count of 0 here stays 0.
    if (item->JobCount() > 0)
        FRemovedItems.push_back(std::move(item));
}

void TFiles::JobsEnded(TFileItem* aItem)
{
    // Called from EndJob: the worker still runs inside it, so the item goes later.
    QueueMainThreadCall([this] { PurgeRemovedItems(); }, FQueueContext.get());
}

void TFiles::PurgeRemovedItems()
{
    std::lock_guard<TFiles> lock(*this);
    // Only items whose jobs have all ended are freed; the others wait for their own last EndJob.
    FRemovedItems.erase(std::remove_if(FRemovedItems.begin(), FRemovedItems.end(),
                                       [](const auto& item) { return item->JobCount() == 0; }),
                        FRemovedItems.end());
}

int TFiles::RemovedPendingCount()
{
    std::lock_guard<TFiles> lock(*this);
    return int(FRemovedItems.size());
}

TFileItem* TFiles::FindWaitingItem()
{
    std::lock_guard<TFiles> lock(*this);
    const uint64_t now = GetTickCount64();
    // The first queued item in list order whose retry time has passed and which is below its job
    // limit.
    for (const auto& p : FItems) {
        TFileItem* item = p.get();
        if (item->FileState() != fsQueued || item->RetryAfter() > now)
            continue;
        const int jobs = item->JobCount();
        if (jobs >= item->JobLimit(now))
            continue;
        // An item without jobs is taken even with no free block, so a fully
        // downloaded file gets finalized.
        if (jobs == 0 || item->BlockMap().HaveFree())
            return item;
    }
    return nullptr;
}

void TFiles::SaveItemSafe(TFileItem* aFileItem, std::function<void(bool aSaved)> aAfter)
{
    // A null or removed item is not saved; the callback still runs, at once, with false.
    if (!aFileItem || aFileItem->Removed()) {
        if (aAfter)
            aAfter(false);
        return;
    }
    // Saves coalesce: while one is pending, a plain request adds nothing, as the pending save
    // reads the item when it runs; a request with a callback always queues its own save.
    if (aFileItem->FSavePending.exchange(true) && !aAfter)
        return;
    // The ID, not the pointer, is captured, so a save queued for an item destroyed meanwhile finds
    // nothing and returns false.
    const int id = aFileItem->ID();
    ++FPendingSaves;
    QueueMainThreadCall(
        [this, id, after = std::move(aAfter)] {
            --FPendingSaves;
            bool saved = false;
            try {
                saved = SaveItem(id);
            } catch (...) {
                HandleException(QStringLiteral("TFiles.SaveItem"));
            }
            if (after) {
                // The caller acts on the row: it must be on disk first.
                try {
                    // Forced commit before the callback; a failed commit reports the save as not
                    // done.
                    FUserData.CommitPending(true);
                } catch (...) {
                    saved = false;
                    HandleException(QStringLiteral("TFiles.SaveItem"));
                }
                try {
                    after(saved);
                } catch (...) {
                    HandleException(QStringLiteral("TFiles.SaveItem"));
                }
            }
        },
        FQueueContext.get());
}

void TFiles::FlushPendingSaves()
{
    // Runs the saves still queued on the context at once, then commits what they wrote.
    QCoreApplication::sendPostedEvents(FQueueContext.get(), QEvent::MetaCall);
    FUserData.CommitPending();
}

bool TFiles::SaveItem(int aID)
{
    std::lock_guard<TFiles> lock(*this);
    TFileItem* item = FindByID(aID);
    if (!item)
        return false;
    // Changes from now on need a save of their own.
    item->FSavePending.store(false);
    item->Save();
    return true;
}

bool TFiles::PathTakenByOther(const TFileItem* aItem, const QString& aPath) const
{
    // The list lock is taken through a const_cast so this const check can still lock the list.
    std::lock_guard<TFiles> lock(const_cast<TFiles&>(*this));
    for (const auto& item : FItems) {
        if (item.get() == aItem)
            continue;
        const QString path = item->FilePath();
        if (path.isEmpty())
            continue;
        // Paths clash when equal or when their targets match, so a working path clashes with
        // another item's finished file of the same name.
        if (path == aPath || TFileItem::TargetOf(path) == TFileItem::TargetOf(aPath))
            return true;
    }
    return false;
}

TFileItem* TFiles::Items(int aIndex) const
{
    // An index outside the list throws instead of reading past it.
    if (aIndex < 0 || aIndex >= Count())
        throw Exception(Format(QStringLiteral("List index out of bounds (%d)"), {aIndex}));
    return FItems[size_t(aIndex)].get();
}

int TFiles::IndexOf(const TFileItem* aItem) const
{
    for (size_t i = 0; i < FItems.size(); ++i)
        if (FItems[i].get() == aItem)
            return int(i);
    return -1;
}

TFileItem* TFiles::FindByID(int aID) const
{
    for (const auto& item : FItems)
        if (item->ID() == aID)
            return item.get();
    return nullptr;
}

TFileItem* TFiles::FindByUniqID(int32_t aUniqID) const
{
    for (const auto& item : FItems)
        if (item->UniqID() == aUniqID)
            return item.get();
    return nullptr;
}

int TFiles::QueuedCount() const
{
    return int(std::count_if(FItems.begin(), FItems.end(), [](const auto& item) { return item->Queued(); }));
}

bool TFiles::CanDeleteFinished() const
{
    return std::any_of(FItems.begin(), FItems.end(), [](const auto& item) { return item->Finished(); });
}

void TFiles::NotifyListChanged()
{
    if (FObserver) {
        // A list change rebuilds the observer's rows, then refreshes its totals.
        FObserver->CreateFilesListItems();
        FObserver->UpdateDownloadInfo();
    }
}

void TFiles::NotifyDownloadInfo()
{
    if (FObserver)
        FObserver->UpdateDownloadInfo();
}
