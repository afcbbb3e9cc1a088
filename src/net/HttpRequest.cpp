/*
 * Runs HTTP requests that each own a THttpClient, either on the caller's thread (Perform) or on a
 * THttpRequestThread (Start), while the global HttpManager keeps a list of live requests. A run
 * goes through PrepareRequest, a GET or POST into the response stream, and PrepareResponse. It
 * records the outcome in an atomic state plus a captured exception, and a cancel pins that state
 * at hrsCanceled. A worker's completion callback is queued to the main thread through a shared
 * guard whose generation every Stop bumps, so callbacks from superseded or deleted runs are
 * dropped. TXmlRequest parses the answer as XML; TFileRequest writes it to a file and can resume a
 * partial one.
 */
#include "net/HttpRequest.h"

#include "base/CodePage.h"
#include "base/FileUtils.h"
#include "base/MainThread.h"
#include "base/XmlUtils.h"
#include "log/Exception.h"
#include "settings/Settings.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <limits>
#include <vector>

// Created by HttpModule::Start and destroyed by Stop; no request can be constructed while it is
// null.
THttpManager* HttpManager = nullptr;

namespace {

// A plain error raised as if at the address where the original one was.
class ERequestFailure : public Exception {
public:
    // Carries the address of the failure it stands for, so a report points to where the original
    // exception was raised.
    ERequestFailure(const QString& aMessage, const void* aAddress) : Exception(aMessage, aAddress) {}
};

SX_DECLARE_EXCEPTION(ERangeError, Exception)

int32_t CheckedInt32(int64_t aValue)
{
    // Example: 3000000000 exceeds 2147483647 and throws ERangeError instead of wrapping to a
    // negative position.
    if (aValue < std::numeric_limits<int32_t>::min() || aValue > std::numeric_limits<int32_t>::max())
        throw ERangeError(QStringLiteral("Range check error"));
    return int32_t(aValue);
}

// Upper bound of the copy buffer in Download.
constexpr int64_t DownloadCopyBuffer = 1024 * 1024;

} // namespace

// ---------------------------------------------------------------- manager

namespace HttpModule {

void Start()
{
    // A second Start keeps the existing manager.
    if (!HttpManager)
        HttpManager = new THttpManager;
}

void Stop()
{
    // Deleting the manager also deletes every request still registered.
    delete HttpManager;
    HttpManager = nullptr;
}

} // namespace HttpModule

THttpManager::~THttpManager()
{
    for (;;) {
        THttpRequest* request = nullptr;
        {
            std::lock_guard<std::mutex> lock(FLock);
            if (FRequests.empty())
                break;
            // The request is deleted outside the lock because its destructor calls Remove, which
            // takes the same non-recursive mutex; each delete shrinks the list, so the loop ends.
            request = FRequests.back();
        }
        delete request; // leaves the collection in its destructor
    }
}

void THttpManager::Add(THttpRequest* aRequest)
{
    std::lock_guard<std::mutex> lock(FLock);
    FRequests.push_back(aRequest);
}

void THttpManager::Remove(THttpRequest* aRequest)
{
    std::lock_guard<std::mutex> lock(FLock);
    // Erases every entry equal to the pointer; an unknown pointer leaves the list unchanged.
    FRequests.erase(std::remove(FRequests.begin(), FRequests.end(), aRequest), FRequests.end());
}

int THttpManager::RequestCount() const
{
    std::lock_guard<std::mutex> lock(FLock);
    return int(FRequests.size());
}

THttpRequest* THttpManager::CreateRequest(const QString& aUrl, bool aAutoStart, TRequestCallback aCallbackProc)
{
    // Held in a unique_ptr until Start returns, so a throwing Start frees the request. After
    // release the caller holds it, and it stays registered until deleted.
    auto request = std::make_unique<THttpRequest>(std::move(aCallbackProc));
    request->SetURL(aUrl);
    if (aAutoStart)
        request->Start();
    return request.release();
}

TXmlRequest* THttpManager::CreateXmlRequest(const QString& aUrl, bool aAutoStart, TRequestCallback aCallbackProc)
{
    auto request = std::make_unique<TXmlRequest>(std::move(aCallbackProc));
    request->SetURL(aUrl);
    if (aAutoStart)
        request->Start();
    return request.release();
}

void THttpManager::Download(const QString& aUrl, const QString& aPost, TStream& aResponse)
{
    auto request = std::make_unique<THttpRequest>();
    request->SetURL(aUrl);
    request->SetPostAsString(aPost);
    // Runs on the calling thread and throws whatever the transfer or the response handling raised.
    request->Perform();
    TStream* source = request->ResponseStream();
    // Nothing is copied when the request kept no response stream.
    if (!source)
        return;
    source->Seek(0);
    // Example: a 300-byte answer gets a 300-byte buffer and a 5 MiB answer is copied in 1 MiB
    // pieces; an empty answer still gets one byte, so the read call has a valid buffer.
    QByteArray buffer(qsizetype(std::min<int64_t>(DownloadCopyBuffer, std::max<int64_t>(1, source->Size()))), '\0');
    for (;;) {
        const int64_t n = source->Read(buffer.data(), buffer.size());
        if (n <= 0)
            break;
        aResponse.Write(buffer.constData(), n);
    }
}

void THttpManager::RequestCompleted(THttpRequest* aRequest)
{
    // Runs on the main thread from QueueCompletion; a request without a callback is ignored.
    if (aRequest && aRequest->FCallbackProc)
        aRequest->FCallbackProc(aRequest);
}

// ---------------------------------------------------------------- request

THttpRequest::THttpRequest(TRequestCallback aCallbackProc)
    : FCallbackProc(std::move(aCallbackProc)), FGuard(std::make_shared<TCompletionGuard>())
{
    // Every request registers with the manager, so the manager must exist first.
    if (!HttpManager)
        throw Exception(QStringLiteral("HTTP manager is not created"));
    // Queued completions reach the request through this back pointer; the destructor clears it.
    FGuard->Request = this;
    InitHttp();
    HttpManager->Add(this);
}

THttpRequest::~THttpRequest()
{
    // Stop joins the worker before the guard is cleared, so no run of this request is still
    // executing afterwards.
    Stop();
    {
        std::lock_guard<std::recursive_mutex> lock(FGuard->Lock);
        // Done under the guard's lock, so a completion already running on the main thread finishes
        // first and any later one finds no request.
        FGuard->Request = nullptr;
    }
    if (HttpManager)
        HttpManager->Remove(this);
}

void THttpRequest::InitHttp()
{
    // A new client, so anything set on the previous one, such as proxy, user agent or range, is
    // gone.
    FHttp = std::make_unique<THttpClient>();
    FHttp->OnWorkBegin = [this](int64_t aMax) { WorkBeginEvent(aMax); };
    FHttp->OnWork = [this](int64_t aCount) { WorkEvent(aCount); };
    // Without a settings object the client keeps no time-outs.
    if (SettingsExist())
        FHttp->ApplyTimeoutSetting(*SettingsSnapshot());
}

void THttpRequest::Start()
{
    // Stop ends any earlier run and cancels it, so Reconnect must follow to clear the disconnect
    // flag that Cancel set.
    Stop();
    FHttp->Reconnect();
    FFatalException = nullptr;
    FFatalMessage.clear();
    FExceptAddr = nullptr;
    FHttpRequestState.store(hrsInProcess);
    uint64_t generation;
    {
        std::lock_guard<std::recursive_mutex> lock(FGuard->Lock);
        // Read after Stop's increment, so the new worker's completion matches the current
        // generation until the next Stop.
        generation = FGuard->Generation;
    }
    FThread = std::make_unique<THttpRequestThread>(this, generation);
}

void THttpRequest::Restart()
{
    Stop();
    InitHttp();
    Start();
}

void THttpRequest::Cancel()
{
    // Once the state is canceled, SetStateUnlessCanceled never overwrites it, so the rest of the
    // run cannot report success.
    FHttpRequestState.store(hrsCanceled);
    if (FHttp)
        FHttp->Disconnect();
}

void THttpRequest::Stop()
{
    // Terminate comes before Cancel, whose Disconnect ends a transfer blocked inside libcurl.
    if (FThread)
        FThread->Terminate();
    Cancel();
    {
        std::lock_guard<std::recursive_mutex> lock(FGuard->Lock);
        // Any completion already queued for the stopped run now carries an old generation and is
        // dropped.
        ++FGuard->Generation;
    }
    // Destroying the thread object joins the worker thread.
    FThread.reset();
    FResponseStream.reset();
}

void THttpRequest::Perform()
{
    FHttp->Reconnect();
    FFatalException = nullptr;
    FFatalMessage.clear();
    FExceptAddr = nullptr;
    FHttpRequestState.store(hrsInProcess);
    // Same reset as Start, but with no thread and no completion callback; failures are thrown to
    // the caller.
    PerformRequest(false);
}

bool THttpRequest::SetStateUnlessCanceled(THttpRequestState aState)
{
    THttpRequestState current = FHttpRequestState.load();
    // On failure compare_exchange_weak reloads current, so a Cancel that races with this call
    // wins: the loop then exits and returns false.
    while (current != hrsCanceled) {
        if (FHttpRequestState.compare_exchange_weak(current, aState))
            return true;
    }
    return false;
}

void THttpRequest::RecordFailure(std::exception_ptr aError)
{
    FFatalException = aError;
    try {
        // Rethrown only to learn the type: an Exception gives its message and address, a
        // std::exception its what() text, and anything else a fixed message.
        std::rethrow_exception(aError);
    } catch (const Exception& e) {
        FFatalMessage = e.Message();
        FExceptAddr = e.Address();
    } catch (const std::exception& e) {
        FFatalMessage = QString::fromLocal8Bit(e.what());
    } catch (...) {
        FFatalMessage = QStringLiteral("Unknown exception");
    }
}

void THttpRequest::PerformRequest(bool aOnWorker)
{
    try {
        // A true return means PrepareRequest settled the request without a transfer; the base
        // version always returns false.
        if (PrepareRequest()) {
            SetStateUnlessCanceled(hrsCompleted);
            return;
        }
        SetStateUnlessCanceled(hrsInProcess);
        const THttpClient::TSink sink = [this](const char* aData, int64_t aSize) {
            FResponseStream->Write(aData, aSize);
        };
        // An empty field list means a GET; any fields make a form POST.
        if (FPost.isEmpty())
            FHttp->Get(FURL, sink);
        else
            FHttp->Post(FURL, FPost, sink);
        // The subclass hook runs before the state says completed, so the XML document or the
        // closed file is ready by the time the owner sees hrsCompleted.
        PrepareResponse();
        SetStateUnlessCanceled(hrsCompleted);
    } catch (...) {
        // The failure is on record before the state says the run is over, so
        // an owner that polls the state always finds it.
        RecordFailure(std::current_exception());
        SetStateUnlessCanceled(hrsError);
        // On the worker the exception must not leave the thread function, where it would call
        // std::terminate; it stays on record instead.
        if (aOnWorker)
            return;
        throw;
    }
}

void THttpRequest::QueueCompletion(uint64_t aGeneration)
{
    // The lambda holds its own share of the guard, so the guard stays valid even if the request is
    // deleted before the main thread runs the lambda.
    std::shared_ptr<TCompletionGuard> guard = FGuard;
    QueueMainThreadCall([guard, aGeneration] {
        std::lock_guard<std::recursive_mutex> lock(guard->Lock);
        // Dropped when the request is gone, when a Stop or Start has made this run stale, or when
        // the manager has been destroyed.
        if (!guard->Request || guard->Generation != aGeneration || !HttpManager)
            return;
        HttpManager->RequestCompleted(guard->Request);
    });
}

void THttpRequest::CheckSuccessful()
{
    if (IsSuccessful())
        return;
    // A recorded failure takes precedence over the state and is rethrown with its original message
    // and address.
    if (FFatalException)
        throw ERequestFailure(FFatalMessage, FExceptAddr);
    switch (State()) {
    case hrsCanceled: throw Exception(QStringLiteral("Request canceled"));
    case hrsInProcess: throw Exception(QStringLiteral("Request is in progress"));
    default: throw Exception(QStringLiteral("Request is not completed"));
    }
}

std::exception_ptr THttpRequest::FatalException() const
{
    return FFatalException;
}

QString THttpRequest::FatalExceptionMessage() const
{
    return FFatalMessage;
}

const void* THttpRequest::FatalExceptionAddr() const
{
    return FExceptAddr;
}

TRequestHeader THttpRequest::ProcessHeader()
{
    FHttp->Head(FURL);
    TRequestHeader header;
    const int64_t size = FHttp->ContentLength();
    // A length above 4 GiB fails, since the header holds a 32-bit size; a missing length becomes
    // 0.
    if (size > int64_t(std::numeric_limits<uint32_t>::max()))
        throw ERangeError(QStringLiteral("Range check error"));
    header.ContentSize = size < 0 ? 0 : uint32_t(size);
    header.ContentTime = FHttp->LastModified();
    return header;
}

QString THttpRequest::PostAsString() const
{
    // Lines are joined with CRLF, which SetPostAsString splits back.
    return FPost.join(QStringLiteral("\r\n"));
}

void THttpRequest::SetPostAsString(const QString& aText)
{
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
    // Example: "a=1\r\nb=2\n" gives ["a=1", "b=2"]; the trailing break leaves one empty last line,
    // which is removed. An empty text gives no fields, so the request becomes a GET.
    FPost = aText.split(lineBreak);
    if (!FPost.isEmpty() && FPost.last().isEmpty())
        FPost.removeLast();
}

void THttpRequest::WorkBeginEvent(int64_t aWorkCountMax)
{
    // The total includes bytes already on disk from a resumed download: a Content-Length of 4000
    // with 6000 bytes resumed gives 10000.
    FWorkCountMax = CheckedInt32(aWorkCountMax + FDownloadedSize);
    DoProgressCallback(0);
}

void THttpRequest::WorkEvent(int64_t aWorkCount)
{
    DoProgressCallback(aWorkCount + FDownloadedSize);
}

void THttpRequest::DoProgressCallback(int64_t aPos)
{
    // Checked even when there is no callback, so a position past 2147483647 fails the transfer
    // through OnWork.
    const int32_t pos = CheckedInt32(aPos);
    if (!FProgressCallback)
        return;
    bool cancel = false;
    FProgressCallback(pos, FWorkCountMax, cancel);
    // The callback sets cancel to stop the request; this runs on the transferring thread.
    if (cancel)
        Abort();
}

bool THttpRequest::PrepareRequest()
{
    // A plain request never resumes: it has no offset, no range, and a new stream on each run.
    FDownloadedSize = 0;
    FHttp->RangeStart = -1;
    FResponseStream.reset();
    FResponseStream = CreateResponseStream();
    return false;
}

void THttpRequest::PrepareResponse()
{
    if (FResponseStream)
        FResponseStream->Seek(0);
}

std::unique_ptr<TStream> THttpRequest::CreateResponseStream()
{
    return std::make_unique<TMemoryStream>();
}

// A memory stream is read through its buffer and any other stream from its start; both are
// converted from the system's 8-bit code page.
QString THttpRequest::GetResponseAsString()
{
    if (const auto* memory = dynamic_cast<const TMemoryStream*>(FResponseStream.get()))
        return AnsiToString(memory->Data());
    return FResponseStream ? AnsiToString(FResponseStream->ReadAllFromStart()) : QString();
}

// ---------------------------------------------------------------- worker

THttpRequestThread::THttpRequestThread(THttpRequest* aRequest, uint64_t aGeneration)
    : FRequest(aRequest), FGeneration(aGeneration)
{
    // The thread starts inside the constructor and uses this object, so the destructor's join must
    // run before the members are destroyed.
    FThread = std::thread([this] {
        Execute();
        DoTerminate();
    });
}

THttpRequestThread::~THttpRequestThread()
{
    if (FThread.joinable())
        FThread.join();
}

void THttpRequestThread::Execute()
{
    // A failure is kept on the request as its fatal exception.
    FRequest->PerformRequest(true);
}

void THttpRequestThread::DoTerminate()
{
    // Queued only when a callback exists; the generation captured at Start decides whether it
    // still runs.
    if (FRequest->FCallbackProc)
        FRequest->QueueCompletion(FGeneration);
}

// ---------------------------------------------------------------- XML

TXmlRequest::TXmlRequest(TRequestCallback aCallbackProc) : THttpRequest(std::move(aCallbackProc)) {}

TXmlRequest::~TXmlRequest()
{
    // Stopped here, before this class's members are destroyed, because the worker may still be in
    // PrepareResponse, which uses FXmlResponse.
    Stop();
}

void TXmlRequest::PrepareResponse()
{
    THttpRequest::PrepareResponse();
    FXmlResponse.reset();
    // The whole answer is parsed after the transfer; CheckSuccessful then reports a missing
    // document or root element.
    FXmlResponse = xml::LoadXmlDocument(FResponseStream->ReadAllFromStart());
}

void TXmlRequest::CheckSuccessful()
{
    THttpRequest::CheckSuccessful();
    if (!FXmlResponse)
        throw Exception(QStringLiteral("Xml is not assigned!"));
    if (!FXmlResponse->document_element())
        throw Exception(QStringLiteral("Xml DocumentElement is not assigned!"));
}

// ---------------------------------------------------------------- file

TFileRequest::TFileRequest(TRequestCallback aCallbackProc) : THttpRequest(std::move(aCallbackProc)) {}

TFileRequest::~TFileRequest()
{
    Stop();
    // The target file is removed along with the request, after Stop has closed its stream.
    if (!FFilePath.isEmpty() && QFileInfo::exists(FFilePath))
        QFile::remove(FFilePath);
}

std::unique_ptr<TStream> TFileRequest::CreateResponseStream()
{
    // fmCreate starts the file over, discarding what an earlier attempt wrote.
    return std::make_unique<TFileStream>(FFilePath, TFileStream::fmCreate);
}

void TFileRequest::PrepareResponse()
{
    // Closed, so the owner can open the finished file.
    FResponseStream.reset();
}

QString TFileRequest::GetResponseAsString()
{
    // The answer is on disk, and its stream is closed once the transfer ends.
    throw Exception(QStringLiteral("ResponseAsString is not available for file requests"));
}

void TFileRequest::WorkBeginEvent(int64_t aWorkCountMax)
{
    // The resume check compares this time stamp with the server's
    // Last-Modified; the stream keeps it through the writes that follow.
    if (auto* file = dynamic_cast<TFileStream*>(FResponseStream.get())) {
        const QDateTime modified = Http().LastModified();
        if (modified.isValid())
            file->PinModificationTime(modified);
    }
    THttpRequest::WorkBeginEvent(aWorkCountMax);
}

bool TFileRequest::PrepareRequest()
{
    // If resuming is not allowed or no partial file exists, a full download starts.
    if (!FAllowDownloadingResume || !QFileInfo::exists(FFilePath))
        return THttpRequest::PrepareRequest();

    // A HEAD request comes first; if it fails, the run ends like any other transfer error.
    const TRequestHeader header = ProcessHeader();
    const QDateTime localTime = FileModificationTime(FFilePath);
    const int64_t localSize = GetFileSize(FFilePath);
    // A full download is chosen when the server gives no Last-Modified, the local time stamp
    // differs, or the local file is already as large as the content. With no Content-Length the
    // size is 0, so every file counts as complete and is downloaded again.
    if (!header.ContentTime.isValid() || localTime != header.ContentTime || localSize >= int64_t(header.ContentSize))
        return THttpRequest::PrepareRequest();

    FResponseStream.reset();
    auto stream = std::make_unique<TFileStream>(FFilePath, TFileStream::fmOpenReadWrite);
    // Steps back ResumeOverlap bytes, so the tail already on disk is downloaded again and
    // overwritten; a file no longer than the overlap restarts from 0.
    const int64_t offset = localSize > ResumeOverlap ? localSize - ResumeOverlap : 0;
    if (offset == int64_t(header.ContentSize))
        throw Exception(QStringLiteral("Unexpected state!"));
    // Progress positions start from the resumed offset.
    FDownloadedSize = CheckedInt32(offset);
    stream->Seek(offset);
    // An offset of 0 sends no Range header, so the whole body is written from the start over the
    // old file.
    Http().RangeStart = offset;
    FResponseStream = std::move(stream);
    return false;
}
