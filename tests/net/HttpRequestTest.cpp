/*
 * Tests drive THttpRequest and its file and XML subclasses against a local test server reached
 * through Store(), which records each incoming request so tests can check its method, headers and
 * form fields afterwards. Perform runs synchronously and throws on failure, leaving State() at
 * hrsError or hrsCanceled. Start runs a worker and queues the completion to the main thread, and
 * tests drain that queue with WaitFor. The helpers wait for a worker without running queued calls,
 * rebuild the server's seeded file content, and expose the protected resume preparation. A changed
 * Settings().Timeout is published before the request or client that should read it is built.
 */
#include "NetTestSupport.h"

#include "base/FileUtils.h"
#include "base/MainThread.h"
#include "base/XmlUtils.h"
#include "common/TestUtils.h"
#include "net/HttpClient.h"
#include "net/HttpRequest.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <atomic>
#include <thread>

namespace {

using testutil::WaitFor;

// Runs the event loop for a while, so queued completions get their chance.
void ProcessEventsFor(int aMs)
{
    // The condition never holds, so the wait always lasts the full aMs and any completion queued
    // in that time has already run when it returns.
    WaitFor([] { return false; }, aMs);
}

// Waits (without running queued calls) until the worker has ended and has
// queued its completion.
void WaitForWorkerEnd(const THttpRequest& aRequest)
{
    // Polls for at most 10 s. No events are processed here, so a completion the worker queues
    // stays pending until the test itself runs the event loop.
    QElapsedTimer t;
    t.start();
    while (aRequest.IsInProgress() && t.elapsed() < 10000)
        QThread::msleep(5);
    // The in-progress flag can clear before the completion is queued, so this extra pause gives
    // the worker time to queue it.
    QThread::msleep(200);
}

// Must match what the test server serves for a given seed: a 251-byte pattern where byte i is (i*7
// + aSeed) mod 251, repeated and cut to aSize. For aSize 600 the pattern is appended three times
// (753 bytes) and then cut to 600.
QByteArray FileContent(int aSize, int aSeed)
{
    QByteArray pattern;
    for (int i = 0; i < 251; ++i)
        pattern.append(char((i * 7 + aSeed) % 251));
    QByteArray data;
    while (data.size() < aSize)
        data += pattern;
    return data.left(aSize);
}

// Rethrows the stored error to read its message. Anything not derived from Exception yields "?",
// so a comparison against it fails instead of escaping the test.
QString MessageOf(const std::exception_ptr& aError)
{
    try {
        std::rethrow_exception(aError);
    } catch (const Exception& e) {
        return e.Message();
    } catch (...) {
        return QStringLiteral("?");
    }
}

// A request that never needs the network.
class TNoTransferRequest : public THttpRequest {
public:
    using THttpRequest::THttpRequest;
    // Stops any running worker while the derived object is still whole, so the worker cannot call
    // PrepareRequest during base destruction.
    ~TNoTransferRequest() override { Stop(); }
    // Counts calls to PrepareRequest. Both Perform and Start go through it.
    int Prepared = 0;

protected:
    // Returning true means the request needs no transfer and ends successfully without contacting
    // the server.
    bool PrepareRequest() override
    {
        ++Prepared;
        return true;
    }
};

// Exposes the resume preparation of a file request.
class TProbeFileRequest : public TFileRequest {
public:
    using TFileRequest::TFileRequest;
    ~TProbeFileRequest() override { Stop(); }
    bool CallPrepareRequest() { return PrepareRequest(); }
    // Gives -1 when no response stream has been opened, which the resume cases tell apart from a
    // real position of 0.
    int64_t StreamPosition() const { return ResponseStream() ? ResponseStream()->Position() : -1; }
};

class HttpRequestTest : public TNetTest {};

} // namespace

// Without post fields the request is a GET. Any field makes it a form-encoded POST, and the odd
// characters in value must arrive unchanged after encoding and decoding.
TEST_F(HttpRequestTest, EmptyFieldListSendsGetAndOneFieldMakesAFormPost)
{
    THttpRequest request;
    request.SetURL(Store().Url(QStringLiteral("/_test/echo")));
    request.Perform();
    request.CheckSuccessful();

    const QString value = QStringLiteral("a b+c/=&%Ä€");
    request.Post().append(QStringLiteral("name=") + value);
    request.Perform();

    // The text is split on CRLF, and the trailing CRLF adds no empty fourth field. Reading it back
    // joins the fields without that trailing CRLF, and "second=" keeps its empty value.
    request.SetPostAsString(QStringLiteral("first=1\r\nsecond=\r\nthird=3\r\n"));
    EXPECT_EQ(request.Post().size(), 3);
    EXPECT_EQ(request.PostAsString(), QStringLiteral("first=1\r\nsecond=\r\nthird=3"));
    request.Perform();

    // The echo endpoint saw all three calls in order, so index 0 is the GET and 1 and 2 are the
    // two POSTs.
    const QJsonArray seen = RequestsTo(QStringLiteral("/_test/echo"));
    ASSERT_EQ(seen.size(), 3);
    EXPECT_EQ(seen[0].toObject().value(QStringLiteral("method")).toString(), QStringLiteral("GET"));
    EXPECT_EQ(seen[1].toObject().value(QStringLiteral("method")).toString(), QStringLiteral("POST"));
    EXPECT_TRUE(seen[1].toObject().value(QStringLiteral("content_type")).toString()
                    .startsWith(QStringLiteral("application/x-www-form-urlencoded")));
    EXPECT_EQ(FieldsOf(seen[1]), (QList<QPair<QString, QString>>{{QStringLiteral("name"), value}}));
    EXPECT_EQ(FieldsOf(seen[2]), (QList<QPair<QString, QString>>{{QStringLiteral("first"), QStringLiteral("1")},
                                                                  {QStringLiteral("second"), QString()},
                                                                  {QStringLiteral("third"), QStringLiteral("3")}}));
}

TEST_F(HttpRequestTest, CompletionRunsOnTheMainThreadWithTheResponse)
{
    int calls = 0;
    bool onMainThread = false;
    QString body;
    // The manager registers the request as soon as it is created, and the completion gets the
    // request itself, so it can read the response there.
    THttpRequest* request = HttpManager->CreateRequest(Store().Url(QStringLiteral("/_test/text?size=25")), true,
                                                       [&](THttpRequest* aRequest) {
                                                           ++calls;
                                                           onMainThread = IsMainThread();
                                                           aRequest->CheckSuccessful();
                                                           body = aRequest->ResponseAsString();
                                                       });
    EXPECT_EQ(HttpManager->RequestCount(), 1);
    ASSERT_TRUE(WaitFor([&] { return calls > 0; }));
    EXPECT_TRUE(onMainThread);
    EXPECT_EQ(body, QStringLiteral("0123456789012345678901234"));
    EXPECT_TRUE(request->IsSuccessful());
    // Deleting a request the manager created unregisters it, which brings the count back to zero.
    delete request;
    EXPECT_EQ(HttpManager->RequestCount(), 0);
}

TEST_F(HttpRequestTest, StartingTwiceDeliversOnlyTheSecondCompletion)
{
    int calls = 0;
    QString body;
    THttpRequest request([&](THttpRequest* aRequest) {
        ++calls;
        body = aRequest->IsSuccessful() ? aRequest->ResponseAsString() : QStringLiteral("failed");
    });
    request.SetURL(Store().Url(QStringLiteral("/_test/stall?head=5&seconds=20")));
    // The first run stalls for 20 s after sending its head, so it is surely still running when
    // Start is called again.
    request.Start();
    ASSERT_TRUE(WaitForRequestTo(QStringLiteral("/_test/stall")));

    request.SetURL(Store().Url(QStringLiteral("/_test/text?size=10")));
    QElapsedTimer timer;
    timer.start();
    request.Start(); // stops the stalled first run
    // Restarting must cut the stalled run off at once instead of waiting for its 20 s.
    EXPECT_LT(timer.elapsed(), 1000);

    ASSERT_TRUE(WaitFor([&] { return calls > 0; }));
    // Gives a late completion from the first run time to show up, so that a count of 1 proves it
    // was dropped.
    ProcessEventsFor(300);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(body, QStringLiteral("0123456789"));
    EXPECT_TRUE(request.IsSuccessful());
}

TEST_F(HttpRequestTest, AQueuedCompletionNeverRunsAfterStopOrDestroy)
{
    // Both ways of ending a request are checked. In each, the completion is already queued but has
    // not run yet.
    for (const bool destroy : {true, false}) {
        SCOPED_TRACE(destroy ? "destroy" : "stop");
        int calls = 0;
        auto* request = new THttpRequest([&](THttpRequest*) { ++calls; });
        request->SetURL(Store().Url(QStringLiteral("/_test/text?size=10")));
        request->Start();
        // After this the transfer has finished and its completion waits in the queue, which is
        // what the delete or stop must cancel.
        WaitForWorkerEnd(*request);
        ASSERT_TRUE(request->IsSuccessful());
        if (destroy)
            delete request;
        else
            request->Stop();
        ProcessEventsFor(300);
        EXPECT_EQ(calls, 0);
        // The stop case still owns the request, so it is freed only after the check.
        if (!destroy)
            delete request;
    }
}

TEST_F(HttpRequestTest, ManagerShutdownDestroysLiveRequestsWithoutRunningTheirCompletions)
{
    int calls = 0;
    THttpRequest* finished = HttpManager->CreateRequest(Store().Url(QStringLiteral("/_test/text")), true,
                                                        [&](THttpRequest*) { ++calls; });
    // The stalled request is never freed here, because stopping the module destroys it.
    HttpManager->CreateRequest(Store().Url(QStringLiteral("/_test/stall?seconds=20")), true,
                               [&](THttpRequest*) { ++calls; });
    WaitForWorkerEnd(*finished);
    ASSERT_TRUE(WaitForRequestTo(QStringLiteral("/_test/stall")));
    QElapsedTimer timer;
    timer.start();
    // Stopping the module must destroy the finished and the stalled requests within a second, and
    // drop the completion still queued for the first one.
    HttpModule::Stop();
    EXPECT_LT(timer.elapsed(), 1000);
    ProcessEventsFor(300);
    EXPECT_EQ(calls, 0);
    // Restarts the module so the fixture finds it as it expects.
    HttpModule::Start();
}

TEST_F(HttpRequestTest, ProgressCancelEndsInErrorWithASilentAbort)
{
    const QString url = Store().Url(QStringLiteral("/_test/slow?size=100000&chunk=10000&delay=20"));
    int32_t seenMax = -1;
    // Cancels as soon as any data has arrived. aMax is taken from each call, so the last one seen
    // is checked against the full size.
    const auto cancelAfterFirstData = [&](int32_t aPosition, int32_t aMax, bool& aCancel) {
        seenMax = aMax;
        if (aPosition > 0)
            aCancel = true;
    };

    THttpRequest sync;
    sync.SetURL(url);
    sync.SetProgressCallback(cancelAfterFirstData);
    // A progress cancel surfaces from Perform as EAbort but marks the request as failed (hrsError)
    // instead of canceled.
    EXPECT_THROW(sync.Perform(), EAbort);
    EXPECT_EQ(sync.State(), hrsError);
    // The total of 100000 bytes is known from the start of the transfer.
    EXPECT_EQ(seenMax, 100000);

    int calls = 0;
    THttpRequest async([&](THttpRequest*) { ++calls; });
    async.SetURL(url);
    async.SetProgressCallback(cancelAfterFirstData);
    async.Start();
    ASSERT_TRUE(WaitFor([&] { return calls > 0; }));
    EXPECT_EQ(async.State(), hrsError);
    ASSERT_TRUE(async.FatalException());
    EXPECT_THROW(std::rethrow_exception(async.FatalException()), EAbort);
    // CheckSuccessful throws a plain Exception carrying the abort message and the address of the
    // stored EAbort, not the EAbort itself.
    try {
        async.CheckSuccessful();
        ADD_FAILURE() << "CheckSuccessful passed";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.ClassName(), "Exception");
        EXPECT_EQ(e.Message(), QStringLiteral("Operation aborted"));
        EXPECT_EQ(e.Address(), async.FatalExceptionAddr());
    }
}

TEST_F(HttpRequestTest, PrepareRequestReturningTrueCompletesWithoutTraffic)
{
    int calls = 0;
    TNoTransferRequest request([&](THttpRequest*) { ++calls; });
    request.SetURL(Store().Url(QStringLiteral("/_test/text")));
    request.Perform();
    EXPECT_TRUE(request.IsSuccessful());
    request.Start();
    ASSERT_TRUE(WaitFor([&] { return calls > 0; }));
    EXPECT_TRUE(request.IsSuccessful());
    // One call from Perform and one from Start, and neither reached the server.
    EXPECT_EQ(request.Prepared, 2);
    EXPECT_TRUE(Store().Requests().isEmpty());
}

TEST_F(HttpRequestTest, CancelFromAnotherThreadEndsAStalledTransferPromptly)
{
    // A 30 s timeout cannot end the stall during the test, so only Cancel can end it.
    Settings().Timeout = 30;
    Settings().Publish();
    THttpRequest request;
    request.SetURL(Store().Url(QStringLiteral("/_test/stall?head=10&seconds=30")));
    std::atomic<bool> closed{false};
    // Perform blocks in this thread. Every exception is caught so none leaves the thread, and only
    // EHttpConnectionClosed marks the run as closed.
    std::thread worker([&] {
        try {
            request.Perform();
        } catch (const EHttpConnectionClosed&) {
            closed = true;
        } catch (...) {
        }
    });
    ASSERT_TRUE(WaitForRequestTo(QStringLiteral("/_test/stall")));
    QThread::msleep(300); // the transfer now waits for data that never comes
    QElapsedTimer timer;
    timer.start();
    // Called from the main thread while the worker is blocked reading. It must break the
    // connection, and the request then ends as canceled, not as failed.
    request.Cancel();
    worker.join();
    EXPECT_LT(timer.elapsed(), 1000);
    EXPECT_TRUE(closed);
    EXPECT_EQ(request.State(), hrsCanceled);
}

TEST_F(HttpRequestTest, CanceledAsyncRequestStillReportsItsCompletion)
{
    int calls = 0;
    THttpRequest request([&](THttpRequest*) { ++calls; });
    request.SetURL(Store().Url(QStringLiteral("/_test/stall?seconds=30")));
    request.Start();
    ASSERT_TRUE(WaitForRequestTo(QStringLiteral("/_test/stall")));
    // Cancel runs on a separate thread that has finished before the wait starts. The completion
    // must still be delivered afterwards.
    std::thread([&] { request.Cancel(); }).join();
    ASSERT_TRUE(WaitFor([&] { return calls > 0; }, 2000));
    EXPECT_EQ(request.State(), hrsCanceled);
    // A canceled request counts as unsuccessful, so CheckSuccessful throws.
    EXPECT_THROW(request.CheckSuccessful(), Exception);
}

TEST_F(HttpRequestTest, ReadTimeoutComesFromTheTimeoutSetting)
{
    // The setting is read when the request's client is built, so it is published before the
    // request is constructed.
    Settings().Timeout = 1;
    Settings().Publish();
    THttpRequest request; // its client takes the setting
    request.SetURL(Store().Url(QStringLiteral("/_test/stall?seconds=30")));
    try {
        request.Perform();
        ADD_FAILURE() << "no time-out";
    } catch (const EHttpError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Read timed out."));
    }
    EXPECT_EQ(request.State(), hrsError);
}

TEST_F(HttpRequestTest, HttpErrorStatusFailsTheRequest)
{
    // A 404 status raises EHttpProtocolError carrying the code, both in its ErrorCode and in its
    // message.
    THttpRequest sync;
    sync.SetURL(Store().Url(QStringLiteral("/_test/status?code=404")));
    try {
        sync.Perform();
        ADD_FAILURE() << "no error";
    } catch (const EHttpProtocolError& e) {
        EXPECT_EQ(e.ErrorCode(), 404);
        EXPECT_TRUE(e.Message().contains(QStringLiteral("404"))) << e.Message().toStdString();
    }
    EXPECT_EQ(sync.State(), hrsError);

    int calls = 0;
    THttpRequest async([&](THttpRequest*) { ++calls; });
    async.SetURL(sync.URL());
    async.Start();
    ASSERT_TRUE(WaitFor([&] { return calls > 0; }));
    EXPECT_EQ(async.State(), hrsError);
    try {
        async.CheckSuccessful();
        ADD_FAILURE() << "CheckSuccessful passed";
    } catch (const Exception& e) {
        // In the asynchronous path CheckSuccessful throws with the same message as the stored
        // failure.
        EXPECT_EQ(e.Message(), MessageOf(async.FatalException()));
    }
}

TEST_F(HttpRequestTest, ProcessHeaderReadsLengthAndLastModified)
{
    Store().Control(QByteArray(R"({"files": {"a.bin": {"size": 1234, "last_modified": 1600000000}}})"));
    THttpRequest request;
    request.SetURL(Store().Url(QStringLiteral("/_test/file/a.bin")));
    // ProcessHeader sends only a HEAD request and returns the Content-Length and Last-Modified
    // values the server declared for the file.
    const TRequestHeader header = request.ProcessHeader();
    EXPECT_EQ(header.ContentSize, 1234u);
    EXPECT_EQ(header.ContentTime, QDateTime::fromSecsSinceEpoch(1600000000, Qt::UTC));
    EXPECT_EQ(RequestsTo(QStringLiteral("/_test/file"))[0].toObject().value(QStringLiteral("method")).toString(),
              QStringLiteral("HEAD"));
}

TEST_F(HttpRequestTest, FileRequestWritesTheFileStampsItAndDeletesItWhenDestroyed)
{
    Store().Control(QByteArray(R"({"files": {"b.bin": {"size": 300000, "seed": 3, "last_modified": 1500000000}}})"));
    const QString path = testutil::HomeDir() + QStringLiteral("/b.bin");
    {
        TFileRequest request;
        request.SetURL(Store().Url(QStringLiteral("/_test/file/b.bin")));
        request.SetFilePath(path);
        // The body goes straight to the file at path, so ResponseAsString has no text to give and
        // throws.
        request.Perform();
        request.CheckSuccessful();
        EXPECT_EQ(testutil::ReadFile(path), FileContent(300000, 3));
        // The file's modification time is set to the server's Last-Modified value.
        EXPECT_EQ(FileModificationTime(path), QDateTime::fromSecsSinceEpoch(1500000000, Qt::UTC));
        EXPECT_THROW(request.ResponseAsString(), Exception);
    }
    // The request owned the file and deleted it when it left the inner scope.
    EXPECT_FALSE(QFile::exists(path));
}

TEST_F(HttpRequestTest, ResumePreparationFollowsTheRules)
{
    const qint64 stamp = 1700000000;
    Store().Control(QJsonObject{{QStringLiteral("files"),
                                 QJsonObject{{QStringLiteral("c.bin"), QJsonObject{{QStringLiteral("size"), 2000000},
                                                                                     {QStringLiteral("seed"), 5},
                                                                                     {QStringLiteral("last_modified"), stamp}}}}}});
    struct TCase {
        const char* Name;
        int LocalSize;
        qint64 LocalTime;
        // An Offset of -1 means the local file was truncated and the download starts over. Any
        // other value is the position where resuming begins.
        int64_t Offset; // -1: started over (file truncated)
    };
    // A 1000000-byte partial file resumes at 475712. A 300000-byte one keeps its content but
    // resumes from 0. A different timestamp or an already complete file makes the request start
    // over.
    const TCase cases[] = {
        {"large partial file", 1000000, stamp, 475712},
        {"small partial file", 300000, stamp, 0},
        {"time stamp differs", 1000000, stamp - 1, -1},
        {"complete file", 2000000, stamp, -1},
    };
    const QString path = testutil::HomeDir() + QStringLiteral("/c.bin");
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const QByteArray local(c.LocalSize, 'L');
        testutil::WriteFile(path, local);
        testutil::SetFileTime(path, QDateTime::fromSecsSinceEpoch(c.LocalTime, Qt::UTC));
        TProbeFileRequest request;
        request.SetURL(Store().Url(QStringLiteral("/_test/file/c.bin")));
        request.SetFilePath(path);
        request.SetAllowDownloadingResume(true);
        // false means preparation set up a transfer still to run, as opposed to finishing the
        // request outright.
        EXPECT_FALSE(request.CallPrepareRequest());
        // When starting over, the file is recreated empty. When resuming, the file keeps its bytes
        // and the stream position matches the Range start set on the client.
        if (c.Offset < 0) {
            EXPECT_EQ(request.DownloadedSize(), 0);
            EXPECT_EQ(GetFileSize(path), 0); // created anew
        } else {
            EXPECT_EQ(request.DownloadedSize(), c.Offset);
            EXPECT_EQ(request.StreamPosition(), c.Offset);
            EXPECT_EQ(request.Http().RangeStart, c.Offset);
            EXPECT_EQ(testutil::ReadFile(path), local); // kept, not re-created
        }
    }
}

TEST_F(HttpRequestTest, ResumedDownloadFetchesTheRestAndCompletesTheFile)
{
    const qint64 stamp = 1700000000;
    Store().Control(QByteArray(R"({"files": {"d.bin": {"size": 2000000, "seed": 9, "last_modified": 1700000000}}})"));
    const QString path = testutil::HomeDir() + QStringLiteral("/d.bin");
    const QByteArray content = FileContent(2000000, 9);
    // The local first half has exactly the server's bytes, so rewriting from the resume offset
    // onwards must give the whole file.
    testutil::WriteFile(path, content.left(1000000));
    testutil::SetFileTime(path, QDateTime::fromSecsSinceEpoch(stamp, Qt::UTC));

    TFileRequest request;
    request.SetURL(Store().Url(QStringLiteral("/_test/file/d.bin")));
    request.SetFilePath(path);
    request.SetAllowDownloadingResume(true);
    int32_t firstPos = -1, lastPos = -1, max = -1;
    request.SetProgressCallback([&](int32_t aPos, int32_t aMax, bool&) {
        if (firstPos < 0)
            firstPos = aPos;
        lastPos = aPos;
        max = aMax;
    });
    request.Perform();
    request.CheckSuccessful();
    EXPECT_EQ(testutil::ReadFile(path), content);
    // Resuming keeps the server's timestamp on the finished file.
    EXPECT_EQ(FileModificationTime(path), QDateTime::fromSecsSinceEpoch(stamp, Qt::UTC));
    EXPECT_EQ(max, 2000000);
    EXPECT_EQ(firstPos, 0);
    // Progress covers the whole file, from 0 up to its full size.
    EXPECT_EQ(lastPos, 2000000);

    // Two requests: a HEAD to compare size and time, then a GET asking for the rest from the
    // resume offset.
    const QJsonArray seen = RequestsTo(QStringLiteral("/_test/file/d.bin"));
    ASSERT_EQ(seen.size(), 2);
    EXPECT_EQ(seen[0].toObject().value(QStringLiteral("method")).toString(), QStringLiteral("HEAD"));
    EXPECT_EQ(seen[1].toObject().value(QStringLiteral("headers")).toObject().value(QStringLiteral("range")).toString(),
              QStringLiteral("bytes=475712-"));
}

TEST_F(HttpRequestTest, ResumeAgainstAServerIgnoringRangesFailsWithoutCorruptingTheFile)
{
    Store().Control(QByteArray(
        R"({"files": {"e.bin": {"size": 2000000, "seed": 2, "last_modified": 1700000000, "ignore_range": true}}})"));
    const QString path = testutil::HomeDir() + QStringLiteral("/e.bin");
    const QByteArray partial = FileContent(2000000, 2).left(1000000);
    testutil::WriteFile(path, partial);
    testutil::SetFileTime(path, QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC));
    TFileRequest request;
    request.SetURL(Store().Url(QStringLiteral("/_test/file/e.bin")));
    request.SetFilePath(path);
    request.SetAllowDownloadingResume(true);
    // The server answers a Range request with the whole file. The request must fail instead of
    // writing the file again from the resume offset.
    EXPECT_THROW(request.Perform(), EHttpError);
    EXPECT_EQ(request.State(), hrsError);
    // After Stop the partial file is left exactly as it was before the request.
    request.Stop();
    EXPECT_EQ(testutil::ReadFile(path), partial);
}

TEST_F(HttpRequestTest, XmlRequestDecodesTheDeclaredEncoding)
{
    // The server encodes the same document in each encoding, so every pass must decode to the same
    // Cyrillic text.
    for (const char* encoding : {"utf-8", "windows-1251", "koi8-r"}) {
        SCOPED_TRACE(encoding);
        TXmlRequest request;
        request.SetURL(Store().Url(QStringLiteral("/_test/xml?encoding=%1").arg(QLatin1String(encoding))));
        request.Perform();
        request.CheckSuccessful();
        const pugi::xml_node item = request.XmlResponse()->document_element().child("item");
        EXPECT_EQ(xml::Attr(item, "name"), QStringLiteral("Привет"));
        EXPECT_EQ(xml::Text(item), QStringLiteral("Здравствуй, мир"));
    }
}

TEST_F(HttpRequestTest, XmlRequestWithANonXmlAnswerFails)
{
    int calls = 0;
    TXmlRequest request([&](THttpRequest*) { ++calls; });
    request.SetURL(Store().Url(QStringLiteral("/_test/text?size=20")));
    // A plain-text body fails parsing. The synchronous call raises EXmlError, and the asynchronous
    // call keeps the parse error for CheckSuccessful.
    EXPECT_THROW(request.Perform(), EXmlError);
    request.Start();
    ASSERT_TRUE(WaitFor([&] { return calls > 0; }));
    EXPECT_EQ(request.State(), hrsError);
    try {
        request.CheckSuccessful();
        ADD_FAILURE() << "CheckSuccessful passed";
    } catch (const Exception& e) {
        EXPECT_TRUE(e.Message().startsWith(QStringLiteral("XML parse error"))) << e.Message().toStdString();
    }
}

TEST_F(HttpRequestTest, ConnectionRefusedIsAnError)
{
    THttpRequest request;
    // Nothing listens on port 1 of the loopback address, so the connection is refused at once.
    request.SetURL(QStringLiteral("http://127.0.0.1:1/"));
    EXPECT_THROW(request.Perform(), EHttpError);
    EXPECT_EQ(request.State(), hrsError);
}

// Needs no fixture or server, since each address is refused before any transfer starts.
TEST(HttpClientProtocols, OnlyHttpAndHttpsAreFetched)
{
    // Addresses from the network never reach local files or other protocols.
    for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1:1/x", "dict://127.0.0.1:1/x", "gopher://127.0.0.1:1/"}) {
        SCOPED_TRACE(url);
        THttpClient http;
        // Each scheme other than http and https must be refused with EHttpError.
        EXPECT_THROW(http.Get(QString::fromLatin1(url)), EHttpError);
    }
}

TEST_F(HttpRequestTest, ATricklingAnswerIsDroppedWithinTheTimeout)
{
    // One byte every 100 ms never lets the read time-out run out, and the
    // whole answer would take a minute: the low-speed limit must end it
    // within seconds. An answer slow but above the limit still arrives whole.
    struct TCase {
        const char* Query;
        int Size;
        bool Dropped;
    };
    // The first answer delivers 600 bytes at 10 bytes per second and would take 60 s in total. The
    // second delivers 200 bytes every 100 ms (2000 bytes per second), so its 4000 bytes arrive in
    // about 2 s.
    const TCase cases[] = {
        {"/_test/slow?size=600&chunk=1&delay=100", 600, true},
        {"/_test/slow?size=4000&chunk=200&delay=100", 4000, false},
    };
    Settings().Timeout = 1;
    Settings().Publish();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Query);
        THttpClient http;
        // A bare THttpClient reads nothing on its own, so the published timeout is applied to it
        // from a snapshot.
        http.ApplyTimeoutSetting(*SettingsSnapshot());
        int64_t received = 0;
        QString error;
        QElapsedTimer timer;
        timer.start();
        try {
            http.Get(Store().Url(QString::fromLatin1(c.Query)),
                     [&](const char*, int64_t aSize) { received += aSize; });
        } catch (const EHttpError& e) {
            error = e.Message();
        }
        // A dropped answer has delivered some bytes but not all of them, and ends with the read
        // time-out message well before the full minute.
        if (c.Dropped) {
            EXPECT_EQ(error.toStdString(), "Read timed out.");
            EXPECT_GT(received, 0);
            EXPECT_LT(received, c.Size);
            EXPECT_LT(timer.elapsed(), 40000);
        } else {
            EXPECT_EQ(error.toStdString(), "");
            EXPECT_EQ(received, c.Size);
        }
    }
}
