// The download engine end to end: workers, jobs, pauses, restarts, faults,
// finalization with keys and tags, stopping.
#include "EngineFixture.h"

#include "net/HttpClient.h"
#include "tags/TagID3.h"
#include "tags/TagWriter.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace enginetest;

namespace {

// Runs the event loop (saves, queued calls) for a while.
void Spin(int aMilliseconds)
{
    // The condition never holds, so this waits the full time, handling events all the while.
    testutil::WaitFor([] { return false; }, aMilliseconds);
}

int64_t ID3v2Size(const QByteArray& aData)
{
    // Only the first ten bytes are passed, the size of an ID3v2 header. The tests take a result
    // above zero as the length of the tag in front of the content.
    TMemoryTagStream stream(aData.left(10));
    return TagID3v2Exist(stream);
}

} // namespace

TEST_F(EngineFixture, TenFilesComeThroughAFaultStormByteIdentical)
{
    // Sizes run from a single byte to 1.2 MB, with three lengths just around 102400, so very short
    // files and many-block files both pass through the faults.
    const std::vector<std::pair<int32_t, int64_t>> files = {
        {1, 1},         {2, 1000},      {3, 102399},    {4, 102400},    {5, 102401},
        {6, 250000},    {7, 333333},    {8, 512000},    {9, 777777},    {10, 1200000},
    };
    AddFiles(files);
    // The values are probabilities per block request: 30% of requests are refused, and a few get a
    // bad trailer, a short body or a dropped connection.
    SetFaults(QJsonObject{{"forbidden", 0.3}, {"bad_trailer", 0.05}, {"short_body", 0.05}, {"drop", 0.03}});
    Start();
    // FOptions leaves ThreadCount alone, so this is the default pool size.
    ASSERT_EQ(FManager->ThreadCount(), 30);
    ASSERT_TRUE(WaitAllFinished(120000));
    Stop();
    FFiles->FlushPendingSaves(); // the working files go after the finished state is saved

    for (const auto& [id, size] : files) {
        SCOPED_TRACE(id);
        const TFileItem* item = Item(id);
        EXPECT_FALSE(item->DownloadErrorOccured());
        EXPECT_FALSE(item->FilePath().endsWith(QLatin1String(DownloadingExtension)));
        EXPECT_EQ(testutil::ReadFile(item->FilePath()), Plain(id));
    }
    EXPECT_TRUE(FilesEndingWith(DownloadingExtension).isEmpty());
    EXPECT_TRUE(FilesEndingWith(FinalizingExtension).isEmpty());
    ExpectRowsMatchItems();
    for (const auto& [id, row] : Rows())
        EXPECT_EQ(row.FileState, fsFinished);

    // The storm did happen.
    std::map<QString, int> outcomes;
    for (const TServedBlock& b : Served())
        ++outcomes[b.Outcome];
    EXPECT_GT(outcomes["forbidden"], 0);
    EXPECT_GT(outcomes["bad_md5"] + outcomes["short_body"] + outcomes["drop"], 0);
    // One refresh call per file, however many of its block requests failed.
    EXPECT_EQ(FSession->RefreshCalls.load(), int(files.size()));
}

TEST_F(EngineFixture, PausingAFileStopsItsTenWorkersAfterTheirBlocksAndResumingFetchesOnlyFreeBlocks)
{
    // Forty blocks, so each of a file's ten jobs still has blocks left when the pause comes. The
    // 300 ms latency keeps requests in flight.
    const int64_t size = 40 * int64_t(FILE_BLOCK_SIZE);
    AddFiles({{31, size}});
    SetFaults(QJsonObject{{"latency_ms", 300}});
    TFileItem* item = Item(31);
    Start();
    ASSERT_TRUE(testutil::WaitFor([&] { return item->JobCount() == FileJobCount; }, 10000));
    Spin(100);
    EXPECT_EQ(item->JobCount(), FileJobCount); // never more than ten on one file

    item->Pause();
    QElapsedTimer timer;
    timer.start();
    ASSERT_TRUE(testutil::WaitFor([&] { return item->JobCount() == 0; }, 5000));
    // With 300 ms per request, two seconds means the workers did not take a new block after the
    // pause.
    EXPECT_LT(timer.elapsed(), 2000); // each worker ends after its current block
    const size_t servedAtPause = Served(31).size();
    // 700 ms with no new request for the file shows that no worker picked it up again while it was
    // paused.
    Spin(700);
    EXPECT_EQ(Served(31).size(), servedAtPause);
    const int done = item->BlockMap().DoneCount();
    EXPECT_GT(done, 0);
    EXPECT_LT(done, item->BlockMap().Count());
    // A block that was busy at the pause must have become either done or free again. None may stay
    // claimed.
    for (int32_t i = 0; i < item->BlockMap().Count(); ++i)
        EXPECT_NE(item->BlockMap().Blocks(i), bsBusy);

    SetFaults(QJsonObject{{"latency_ms", 0}});
    item->Queue();
    ASSERT_TRUE(WaitAllFinished());
    EXPECT_EQ(testutil::ReadFile(item->FilePath()), Plain(31));
    // Every block was fetched exactly once: the pause lost nothing, the
    // resume took only the free blocks.
    std::multiset<int64_t> starts;
    for (const TServedBlock& b : Served(31))
        starts.insert(b.Start);
    // A multiset, so a block fetched twice would show as a second entry with the same start.
    EXPECT_EQ(starts.size(), size_t(item->BlockMap().Count()));
    for (int64_t start : starts)
        EXPECT_EQ(starts.count(start), 1u) << start;
}

TEST_F(EngineFixture, ARestartOfTheEngineMidFileKeepsTheDoneBlocks)
{
    // The extra 777 bytes make the last block a short one.
    const int64_t size = 30 * int64_t(FILE_BLOCK_SIZE) + 777;
    AddFiles({{41, size}});
    SetFaults(QJsonObject{{"latency_ms", 100}});
    Start();
    // The 100 ms latency makes sure the stop lands before the file is complete.
    ASSERT_TRUE(testutil::WaitFor([&] { return Item(41)->BlockMap().DoneCount() >= 8; }, 20000));
    Stop();
    FFiles->FlushPendingSaves();
    const QString stored = Rows()[41].BlockMap;
    // The stored map has one character per block, with '1' for done.
    const int storedDone = int(stored.count(QLatin1Char('1')));
    EXPECT_GE(storedDone, 8); // the last job's blocks were synced and saved as it ended
    EXPECT_EQ(stored, Item(41)->BlockMap().AsString());
    const size_t servedBefore = Served(41).size();

    // A new list loaded from the database stands for the next program start.
    NewList();
    FFiles->Load();
    ASSERT_EQ(Item(41)->BlockMap().DoneCount(), storedDone);
    SetFaults(QJsonObject{{"latency_ms", 0}});
    Start();
    ASSERT_TRUE(WaitAllFinished());
    EXPECT_EQ(testutil::ReadFile(Item(41)->FilePath()), Plain(41));
    const std::vector<TServedBlock> served = Served(41);
    // Only log entries after the restart are checked. For example, a start of 5 × FILE_BLOCK_SIZE
    // is block 5, which must have been '0' in the saved map.
    for (size_t i = servedBefore; i < served.size(); ++i) {
        const int32_t block = int32_t(served[i].Start / FILE_BLOCK_SIZE);
        EXPECT_EQ(stored[block], QLatin1Char('0')) << "block " << block << " fetched again";
    }
}

TEST_F(EngineFixture, AStoredKeyIsUsedWithoutAskingTheStore)
{
    AddFiles({{51, 300000}, {52, 300000}});
    // File 51 gets its key saved before the engine starts. File 52 has none.
    Item(51)->SetFileKey(Key(51));
    Item(51)->SaveSafe();
    // Counts the key requests for file 51 in the store's full request log.
    const auto keyRequests = [this] {
        int n = 0;
        for (const QJsonValue& v : Store().Requests())
            n += v.toObject()["path"].toString() == QStringLiteral("/fileserver/key/51") ? 1 : 0;
        return n;
    };
    const int keyRequestsBefore = keyRequests();
    Start();
    ASSERT_TRUE(WaitAllFinished());
    Stop();
    EXPECT_EQ(testutil::ReadFile(Item(51)->FilePath()), Plain(51));
    EXPECT_EQ(testutil::ReadFile(Item(52)->FilePath()), Plain(52));
    // Only file 52 was finalized with the store.
    EXPECT_EQ(FSession->FinalizeCalls.load(), 1);
    EXPECT_EQ(keyRequests(), keyRequestsBefore);
    // The key got during finalization is saved into the database row.
    EXPECT_EQ(Rows()[52].FileKey, Key(52));
}

TEST_F(EngineFixture, TagsFollowTheExtension)
{
    // ID3v2 for mp3 files, published before the files are added.
    Settings().TagMp3Type = ttID3V2;
    Settings().Publish();
    // Upper-case extension: the path keeps ".MP3" and the file is still tagged.
    AddFiles({{61, 250000}}, QStringLiteral("MP3"));
    AddFiles({{62, 250000}}, QStringLiteral("ape"));
    Start();
    ASSERT_TRUE(WaitAllFinished());
    Stop();

    const QString mp3Path = Item(61)->FilePath();
    EXPECT_TRUE(mp3Path.endsWith(QLatin1String(".MP3")));
    const QByteArray mp3 = testutil::ReadFile(mp3Path);
    const int64_t tagSize = ID3v2Size(mp3);
    ASSERT_GT(tagSize, 0);
    EXPECT_EQ(mp3.mid(tagSize), Plain(61));
    // The tag holds the song name and an artist frame (TPE1).
    EXPECT_TRUE(mp3.left(tagSize).contains("Song 61"));
    EXPECT_TRUE(mp3.left(tagSize).contains("TPE1"));

    // The ape file is expected byte for byte as served, with nothing added.
    EXPECT_EQ(testutil::ReadFile(Item(62)->FilePath()), Plain(62));
}

TEST_F(EngineFixture, ThreeFailedFinalizationsSetTheErrorFlagAndQueueingAgainClearsIt)
{
    AddFiles({{71, 150000}});
    // Makes every finalization by the session fail.
    FSession->Fail = true;
    Start();
    TFileItem* item = Item(71);
    ASSERT_TRUE(testutil::WaitFor([&] { return item->DownloadErrorOccured(); }, 20000));
    EXPECT_GE(FSession->FinalizeCalls.load(), 3);
    const QString source = QStringLiteral("Group \\ Album \\ Song 71 (3)");
    EXPECT_GE(CountLogged(source, QStringLiteral("Error finalizing file: INVALID_RESPONSE_FORMAT")), 3);
    // After the failures the item stays queued, not paused, but is shown with the error image.
    EXPECT_EQ(item->FileState(), fsQueued);
    EXPECT_EQ(item->ImageIndex(), IMAGE_ERROR);
    EXPECT_EQ(item->LastError(), QStringLiteral("INVALID_RESPONSE_FORMAT"));

    item->Pause();
    // No job may be left running when Fail is cleared, so only the resume can finalize.
    ASSERT_TRUE(testutil::WaitFor([&] { return item->JobCount() == 0; }, 5000));
    FSession->Fail = false;
    item->Queue();
    // Queue clears the flag and the last error at once, before any worker has run.
    EXPECT_FALSE(item->DownloadErrorOccured());
    EXPECT_TRUE(item->LastError().isEmpty());
    ASSERT_TRUE(WaitAllFinished());
    EXPECT_EQ(testutil::ReadFile(item->FilePath()), Plain(71));
    EXPECT_TRUE(item->LastError().isEmpty());
}

TEST_F(EngineFixture, StoppingWithTransfersInFlightReturnsWithinTwoSeconds)
{
    AddFiles({{81, 3000000}, {82, 3000000}, {83, 3000000}});
    // With 20 s latency every block request hangs, so the stop below meets transfers in flight.
    SetFaults(QJsonObject{{"latency_ms", 20000}});
    Start();
    // A second start of a running pool throws.
    EXPECT_THROW(FManager->StartDownloads(), Exception);
    // Waits until the workers have many requests in flight.
    ASSERT_TRUE(testutil::WaitFor([&] { return Store().Requests().size() >= 25; }, 10000));
    QElapsedTimer timer;
    timer.start();
    FManager->StopDownloads();
    // Returns in under two seconds despite the 20 s answers, so in-flight transfers are cut off
    // rather than waited for.
    EXPECT_LT(timer.elapsed(), 2000);
    EXPECT_EQ(FManager->ThreadCount(), 0);
    for (int32_t id : {81, 82, 83}) {
        EXPECT_EQ(Item(id)->JobCount(), 0);
        // No answer arrived, so no block may count as done and no job may remain.
        EXPECT_EQ(Item(id)->BlockMap().DoneCount(), 0);
    }
    // The pool starts again after a stop.
    SetFaults(QJsonObject{{"latency_ms", 0}});
    // The same manager restarts after the stop.
    FManager->StartDownloads();
    EXPECT_TRUE(WaitAllFinished());
}

TEST_F(EngineFixture, StoppingWakesAWorkerInItsPauseAfterAFailedFinalization)
{
    // 30 s, so a stop that waited out the pause would miss the two-second bound.
    FOptions.ErrorPauseMs = ErrorPause * 1000; // the product's 30 s
    AddFiles({{91, 1000}});
    FSession->Fail = true;
    Start();
    // The worker is now in its pause after the first failed finalization.
    ASSERT_TRUE(testutil::WaitFor([&] { return FSession->FinalizeCalls.load() >= 1; }, 10000));
    Spin(100);
    QElapsedTimer timer;
    timer.start();
    Stop();
    EXPECT_LT(timer.elapsed(), 2000);
    // Still one call: the stop woke the worker without another try. A single failure does not set
    // the error flag.
    EXPECT_EQ(FSession->FinalizeCalls.load(), 1);
    EXPECT_FALSE(Item(91)->DownloadErrorOccured());
}

TEST_F(EngineFixture, APreparationErrorHoldsTheItemBackWithoutEndingTheWorker)
{
    AddFiles({{101, 200000}, {102, 200000}, {103, 200000}});
    // No extension for 101; 103 is a video. A user's own file where 102 would go.
    ASSERT_TRUE(Apply(filestest::Answer("partial", filestest::Updated(101, {{"filesize", "200000"}, {"fileext", ""}}) +
                                                       filestest::Updated(103, {{"filesize", "200000"}, {"filetype", "3"}}))));
    // The path file 102 would get, computed before the start, where a user's own file is then
    // placed.
    const QString target = Item(102)->CreateFilePath();
    QDir().mkpath(QFileInfo(target).path());
    testutil::WriteFile(target, "the user's own file");

    // A single worker must survive both preparation errors and still download 102.
    FOptions.ThreadCount = 1; // one worker survives both errors and still does the work
    Start();
    // The errors are logged with the files' display names once the list is unlocked.
    ASSERT_TRUE(testutil::WaitFor(
        [&] {
            return Item(102)->Finished() &&
                   LoggedMessage(Item(101)->GetDisplayName(), QStringLiteral("File extension missed!")) &&
                   LoggedMessage(Item(103)->GetDisplayName(), QStringLiteral("Video is not supported!"));
        },
        20000));
    for (int32_t id : {101, 103}) {
        SCOPED_TRACE(id);
        TFileItem* item = Item(id);
        // Unlike a failed finalization, a preparation error pauses the item.
        EXPECT_EQ(item->FileState(), fsPaused);
        EXPECT_TRUE(item->DownloadErrorOccured());
        EXPECT_EQ(item->JobCount(), 0);
    }
    EXPECT_EQ(Item(101)->LastError(), QStringLiteral("File extension missed!"));
    EXPECT_EQ(Item(103)->LastError(), QStringLiteral("Video is not supported!"));
    EXPECT_TRUE(Item(102)->LastError().isEmpty());
    // The user's file stays; the download took the next free name.
    EXPECT_EQ(testutil::ReadFile(target), QByteArray("the user's own file"));
    // The taken name gets " (2)" before the extension.
    EXPECT_TRUE(Item(102)->FilePath().endsWith(QStringLiteral("07 - Song 102 (2).ape")));
    EXPECT_EQ(testutil::ReadFile(Item(102)->FilePath()), Plain(102));

    // Once the cause is gone, the user resumes it.
    ASSERT_TRUE(Apply(filestest::Answer("partial", BasketFile(103, 200000))));
    Item(103)->Queue();
    EXPECT_FALSE(Item(103)->DownloadErrorOccured());
    ASSERT_TRUE(testutil::WaitFor([&] { return Item(103)->Finished(); }, 20000));
    EXPECT_EQ(testutil::ReadFile(Item(103)->FilePath()), Plain(103));
    // File 101 stays paused, because nobody resumed it.
    EXPECT_FALSE(Item(101)->Finished());
}

TEST_F(EngineFixture, AFileThatKeepsFailingIsRetriedWithGrowingPauses)
{
    // Pauses start at 0.1 s and double up to a limit of 30 s.
    FOptions.RetryPauseMs = 100;
    FOptions.MaxRetryPauseMs = 30000;
    AddFiles({{111, 500000}});
    AddFiles({{112, 2000000}});
    // Every block request for file 111 is refused. File 112 is served normally.
    Store().Control(QJsonObject{{"fileserver", QJsonObject{{"files", QJsonObject{{"111", QJsonObject{{"mode", "forbidden"}}}}}}}});
    Start();
    // File 112 finishing shows that the refused file does not hold up the workers.
    ASSERT_TRUE(testutil::WaitFor([&] { return Item(112)->Finished(); }, 20000));
    Spin(3000);
    // Thirty workers in a tight loop would ask thousands of times; rounds of
    // at most ten jobs after pauses of 0.1 s, 0.2 s, 0.4 s, ... leave a few
    // dozen requests.
    const size_t attempts = Served(111).size();
    EXPECT_GT(attempts, 3u);
    EXPECT_LT(attempts, 100u);
    EXPECT_GE(Item(111)->SerialFailures(), 4);
    EXPECT_EQ(Item(111)->BlockMap().DoneCount(), 0);
    EXPECT_EQ(Item(111)->LastError(), QStringLiteral("TooManyThreads"));
}

// A file server that answers only three block requests at once: the refused
// jobs lower the file's job count instead of retrying again and again, and
// the file comes through whole without an error shown.
TEST_F(EngineFixture, AServerThatTakesFewerJobsGetsFewerJobsInsteadOfRetries)
{
    FOptions.JobLimitStepMs = 2000; // the product's
    const int64_t size = 100 * int64_t(FILE_BLOCK_SIZE);
    AddFiles({{131, size}});
    // The server takes at most three block requests at once and answers "busy" beyond that.
    Store().Control(QJsonObject{{"fileserver", QJsonObject{{"max_parallel", 3}}}});
    SetFaults(QJsonObject{{"latency_ms", 40}});
    Start();
    ASSERT_TRUE(WaitAllFinished(120000));
    Stop();
    EXPECT_EQ(testutil::ReadFile(Item(131)->FilePath()), Plain(131));
    EXPECT_TRUE(Item(131)->LastError().isEmpty());
    EXPECT_FALSE(Item(131)->DownloadErrorOccured());
    int busy = 0;
    int ok = 0;
    for (const TServedBlock& b : Served(131)) {
        busy += b.Outcome == QStringLiteral("busy") ? 1 : 0;
        ok += b.Outcome == QStringLiteral("ok") ? 1 : 0;
    }
    // Exactly 100 successful answers: each block was fetched once.
    EXPECT_EQ(ok, 100);
    // The server's limit was met, and found out: the first jobs beyond it
    // (at most the ten a file gets) and about one try per two seconds
    // above it afterwards. Retrying each refused job after the short pause
    // of this fixture made 175 in one run.
    EXPECT_GT(busy, 0);
    EXPECT_LT(busy, 60);
}

TEST_F(EngineFixture, DebugLinesOfABlockRequestComeInTheirOrder)
{
    // Debug lines are logged only from here on. TearDown restores the level.
    LogMsgLevel = lmtDebug;
    AddFiles({{121, 5000}});
    // One worker, so the lines of the single request are not mixed with others.
    FOptions.ThreadCount = 1;
    Start();
    ASSERT_TRUE(WaitAllFinished());
    Stop();
    QStringList lines;
    {
        std::lock_guard<std::mutex> lock(FLogLock);
        for (const TMessageRec& rec : FLog)
            if (rec.Source == QStringLiteral("TDownloadThread") && rec.MsgType == lmtDebug)
                lines << rec.Message;
    }
    // A 5000-byte file takes one request, which gives eight debug lines.
    ASSERT_EQ(lines.size(), 8) << lines.join('\n').toStdString();
    const QString url = QStringLiteral("URL: 127.0.0.1:%1/file").arg(Store().Port());
    EXPECT_TRUE(lines[0].startsWith(url)) << lines[0].toStdString();
    // The request names the file ID, the byte range 0–4999 (both ends inclusive) and the session.
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("|121|0-4999|QVX|1.4|") + SessionId));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("HTTP request headers: GET /file")));
    EXPECT_TRUE(lines[1].contains(QStringLiteral("User-Agent: SorvelinX 1.4")));
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("Job time: ")) && lines[2].endsWith(QStringLiteral(" msec")));
    EXPECT_TRUE(lines[3].startsWith(QStringLiteral("Server header: SorvelinDemoStore/1.0")));
    EXPECT_EQ(lines[4], QStringLiteral("HTTP Response 200 OK"));
    EXPECT_EQ(lines[5], QStringLiteral("Downloaded 5050 bytes"));
    EXPECT_TRUE(lines[6].startsWith(QStringLiteral("HTTP Response: ")));
    EXPECT_TRUE(lines[6].contains(QStringLiteral("Content-Length: 5050")));
    // The key that came with the block is 64 characters long.
    EXPECT_EQ(lines[7], QStringLiteral("FileKey recieved (len 64)"));
}

TEST_F(EngineFixture, DeletingAnItemWhileItIsDownloadedLeavesNothingBehind)
{
    // The ID 131 repeats other tests, which is fine because the store is reset per test.
    AddFiles({{131, 20 * int64_t(FILE_BLOCK_SIZE)}});
    SetFaults(QJsonObject{{"latency_ms", 150}});
    Start();
    TFileItem* item = Item(131);
    ASSERT_TRUE(testutil::WaitFor([&] { return item->BlockMap().DoneCount() >= 2; }, 10000));
    // The paths are taken now, because the item is gone after DeleteFile.
    const QString working = item->FilePath();
    const QString target = item->TargetPath();
    FFiles->DeleteFile(FFiles->IndexOf(item));
    // The removal is complete once no removal is pending. The spin then lets any job still on the
    // file end.
    ASSERT_TRUE(testutil::WaitFor([&] { return FFiles->RemovedPendingCount() == 0; }, 5000));
    Spin(300);
    EXPECT_FALSE(QFileInfo::exists(working));
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_TRUE(Rows().empty());
}

// ---------------------------------------------------------------------------
// No dead ends

TEST_F(EngineFixture, AFinalizationThatKeepsFailingIsHeldBackAndResumingRetriesAtOnce)
{
    // Long enough that a retry inside the test can only come from the resume.
    FOptions.RetryPauseMs = 120000;
    // Long enough that a retry inside the test can only come from the resume.
    FOptions.MaxRetryPauseMs = 120000;
    AddFiles({{121, 150000}});
    FSession->Fail = true;
    Start();
    TFileItem* item = Item(121);
    ASSERT_TRUE(testutil::WaitFor([&] { return item->DownloadErrorOccured() && item->JobCount() == 0; }, 20000));
    // Exactly the count that sets the error flag, and no further call.
    EXPECT_EQ(FSession->FinalizeCalls.load(), MaxSerialErrorCount);
    EXPECT_EQ(item->ImageIndex(), IMAGE_ERROR);
    EXPECT_TRUE(item->Queued());
    // Held back, not taken straight back by the next worker.
    EXPECT_GT(item->RetryAfter(), GetTickCount64() + 60000);
    {
        // FindWaitingItem is called under the list's own lock.
        std::lock_guard<TFiles> lock(*FFiles);
        EXPECT_EQ(FFiles->FindWaitingItem(), nullptr);
    }
    EXPECT_EQ(FSession->FinalizeCalls.load(), MaxSerialErrorCount);

    // "Resume downloading" lets it go at once.
    EXPECT_TRUE(item->CanDownload());
    FSession->Fail = false;
    // Queue lets the item go at once and clears the error.
    item->Queue();
    EXPECT_FALSE(item->DownloadErrorOccured());
    ASSERT_TRUE(WaitAllFinished(30000));
    EXPECT_EQ(testutil::ReadFile(item->FilePath()), Plain(121));
}

TEST_F(EngineFixture, AFileTheTagWriterRefusesIsDeliveredUntagged)
{
    // Generated bytes under a tagged extension: the tag writer cannot read them.
    AddFiles({{131, 150000}}, QStringLiteral("ogg"));
    Start();
    ASSERT_TRUE(WaitAllFinished(30000));
    TFileItem* item = Item(131);
    // The extension stays as it is, and the content is delivered unchanged.
    EXPECT_TRUE(item->FilePath().endsWith(QStringLiteral(".ogg")));
    EXPECT_EQ(testutil::ReadFile(item->FilePath()), Plain(131));
    EXPECT_FALSE(item->DownloadErrorOccured());
    // The lock is held until the end of the test while the log is scanned.
    std::lock_guard<std::mutex> lock(FLogLock);
    bool warned = false;
    for (const TMessageRec& rec : FLog)
        warned |= rec.MsgType == lmtWarning && rec.Message.contains(item->FilePath()) &&
                  rec.Message.contains(QStringLiteral("saved without tags"));
    EXPECT_TRUE(warned);
}

TEST_F(EngineFixture, AFailedSyncOfTheWorkingFileRefetchesItsBlocks)
{
    // 600000 bytes makes six blocks, matching the six-character map below.
    AddFiles({{141, 600000}});
    // Every sync of the working file fails from now on.
    SetInjectedFault(FaultSyncFails);
    Start();
    TFileItem* item = Item(141);
    ASSERT_TRUE(testutil::WaitFor([&] { return Served(141).size() >= 6; }, 20000));
    ASSERT_TRUE(testutil::WaitFor([&] { return LoggedContainingText(QStringLiteral("blocks are fetched again")); }, 20000));
    FFiles->FlushPendingSaves();
    // Nothing unsynced is ever claimed.
    EXPECT_EQ(Rows().at(141).BlockMap, QStringLiteral("000000"));
    SetInjectedFault(nullptr);
    ASSERT_TRUE(WaitAllFinished(30000));
    EXPECT_EQ(testutil::ReadFile(item->FilePath()), Plain(141));
    // More than six requests: the blocks lost with the failed syncs were fetched again.
    EXPECT_GT(Served(141).size(), 6u) << "lost blocks were fetched again";
}

TEST_F(EngineFixture, ABlockAnswerThatRunsOnIsCutOffAsItArrives)
{
    // The server sends far more than the block it announces.
    ServeFile(151, 150000, QJsonObject{{"mode", "long_body"}});
    THttpClient http;
    const QString ipport = QStringLiteral("127.0.0.1:%1").arg(Store().Port());
    try {
        // Calls FetchBlock directly, for the whole 150000 bytes from offset zero.
        FetchBlock(http, ipport, 151, 150000, 0, SessionId);
        ADD_FAILURE() << "accepted";
    } catch (const ELogMngrException& e) {
        EXPECT_TRUE(e.Message().startsWith(QStringLiteral("Invalid content length"))) << e.Message().toStdString();
        // Far less than the 8 MiB the server sends.
        const qint64 received = e.Message().section(QLatin1Char(' '), 3, 3).toLongLong();
        EXPECT_GT(received, qint64(FILE_BLOCK_SIZE));
        EXPECT_LT(received, qint64(FILE_BLOCK_SIZE) + 1024 * 1024);
    }
}
