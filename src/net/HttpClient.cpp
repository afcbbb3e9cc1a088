/*
 * Runs each HTTP transfer of THttpClient on its reused libcurl easy handle, driven through the
 * client's own multi handle so the calling thread can check a cancel flag between steps. Transfer
 * clears the last answer, sets every option afresh and gives libcurl a TCallbacks record for the
 * header, body, progress and debug callbacks. It then loops over perform and poll until the handle
 * is done, the flag is set or the read time-out passes. Callback failures are kept in the record
 * and rethrown only after the loop, ahead of libcurl's own result, so an exception from a sink or
 * handler comes out unchanged. Header lookup, form encoding and HTTP date parsing serve the
 * request layer.
 */
#include "net/HttpClient.h"

#include "base/CodePage.h"
#include "settings/Settings.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>

namespace {

// Picks the libcurl method options in Transfer; only tkHead skips the body, and only tkGet may
// resume from RangeStart.
enum TTransferKind { tkGet, tkPost, tkHead };

// Error pages are kept only up to this size.
constexpr qsizetype MaxErrorBody = 64 * 1024;
// How often the transfer loop looks at the cancel flag and the read time-out
// when nothing happens; Disconnect also wakes it at once.
constexpr int PollIntervalMs = 100;

using TClock = std::chrono::steady_clock;

// curl_global_init must run once before any handle exists and is not safe to call concurrently, so
// every constructor goes through this once_flag.
void EnsureCurlInitialized()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURL* Easy(void* aHandle)
{
    return static_cast<CURL*>(aHandle);
}

CURLM* Multi(void* aHandle)
{
    return static_cast<CURLM*>(aHandle);
}

// A linear scan that returns the first match, or an empty QString when no header has that name.
QString HeaderValueOf(const QList<THttpHeader>& aHeaders, const QString& aName)
{
    for (const THttpHeader& h : aHeaders)
        if (h.Name.compare(aName, Qt::CaseInsensitive) == 0)
            return h.Value;
    return {};
}

int64_t ContentLengthOf(const QList<THttpHeader>& aHeaders)
{
    const QString text = HeaderValueOf(aHeaders, QStringLiteral("Content-Length")).trimmed();
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok);
    // Text that does not parse as a non-negative number counts as missing: "abc", "" and "-5" all
    // give -1.
    return ok && value >= 0 ? int64_t(value) : -1;
}

} // namespace

// Per-transfer state shared by the libcurl callbacks; it lives on Transfer's stack, so the address
// handed to libcurl is valid only during that call.
struct THttpClient::TCallbacks {
    THttpClient* Client = nullptr;
    const TSink* Sink = nullptr;
    bool IsHead = false;
    // The first failure raised in a callback or by the multi interface; once it is set, OnWrite
    // refuses data and OnProgress aborts.
    std::exception_ptr Error;
    bool WorkBegun = false;
    // Body bytes passed to the sink so far, checked against MaxResponseSize.
    int64_t Received = 0;
    // Moved by every header or body callback and again when the request is out; the read time-out
    // measures silence from this point.
    TClock::time_point LastActivity = TClock::now();
    // Holds up to MaxErrorBody bytes of an error page, for EHttpProtocolError.
    QByteArray ErrorBody;
    char ErrorBuffer[CURL_ERROR_SIZE] = {};

    // Body chunks arrive only after the status line, so FResponseCode already holds the current
    // answer's status when OnWrite asks.
    bool ErrorStatus() const { return Client->RaiseOnHttpError && Client->FResponseCode >= 400; }

    static size_t OnHeader(char* aData, size_t aSize, size_t aCount, void* aUser)
    {
        auto* self = static_cast<TCallbacks*>(aUser);
        const size_t total = aSize * aCount;
        self->LastActivity = TClock::now();
        const QString line = QString::fromLatin1(aData, qsizetype(total)).trimmed();
        // Example: "HTTP/1.1 301 Moved Permanently" sets code 301 and drops the headers gathered
        // so far; after the redirect, the final answer's status line replaces it.
        if (line.startsWith(QLatin1String("HTTP/"))) {
            // A new answer (after a redirect or an interim status): start over.
            THttpClient* client = self->Client;
            client->FResponseText = line;
            client->FResponseHeaders.clear();
            const QStringList parts = line.split(QLatin1Char(' '));
            client->FResponseCode = parts.size() > 1 ? parts[1].toInt() : 0;
        } else if (const int colon = line.indexOf(QLatin1Char(':')); colon > 0) {
            // Lines with no colon, or a colon at position 0 (such as the blank line that ends the
            // headers), are ignored.
            self->Client->FResponseHeaders.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        // Returning the full size tells libcurl the header was consumed; any smaller value would
        // abort the transfer.
        return total;
    }

    static size_t OnWrite(char* aData, size_t aSize, size_t aCount, void* aUser)
    {
        auto* self = static_cast<TCallbacks*>(aUser);
        const size_t total = aSize * aCount;
        self->LastActivity = TClock::now();
        // Returning 0 makes libcurl abort with a write error; after the loop, the stored exception
        // is rethrown in place of that error.
        if (self->Error)
            return 0;
        // Error pages go neither to the sink nor to the work events. Past the cap, bytes are
        // dropped but still acknowledged, so the transfer finishes and the status can be raised.
        if (self->ErrorStatus()) {
            const qsizetype room = MaxErrorBody - self->ErrorBody.size();
            if (room > 0)
                self->ErrorBody.append(aData, std::min<qsizetype>(room, qsizetype(total)));
            return total;
        }
        try {
            self->BeginWork();
            const int64_t limit = self->Client->MaxResponseSize;
            // Checked before the sink sees the chunk, so no more than MaxResponseSize bytes are
            // written: with a limit of 1000 and 900 received, a 200-byte chunk throws and none of
            // it is kept.
            if (limit > 0 && self->Received + int64_t(total) > limit)
                throw EHttpError(QStringLiteral("The answer is too large"));
            if (*self->Sink)
                (*self->Sink)(aData, int64_t(total));
            self->Received += int64_t(total);
            if (self->Client->OnWork)
                self->Client->OnWork(self->Received);
        } catch (...) {
            // Any exception, including one from the sink, OnWorkBegin or OnWork, is stored here
            // instead of crossing libcurl's C frames.
            self->Error = std::current_exception();
            return 0;
        }
        return total;
    }

    static int OnProgress(void* aUser, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        auto* self = static_cast<TCallbacks*>(aUser);
        // A non-zero return aborts with CURLE_ABORTED_BY_CALLBACK; Transfer checks the flag again
        // to tell a Disconnect apart from a stored error.
        return self->Client->FDisconnected.load() || self->Error ? 1 : 0;
    }

    static int OnDebug(CURL*, curl_infotype aType, char* aData, size_t aSize, void* aUser)
    {
        // Only outgoing request headers are recorded; all other verbose output is discarded.
        if (aType != CURLINFO_HEADER_OUT)
            return 0;
        auto* self = static_cast<TCallbacks*>(aUser);
        const QString text = QString::fromLatin1(aData, qsizetype(aSize));
        // One call may carry the whole header block, so it is split into lines and the empty
        // terminator is dropped.
        for (const QString& line : text.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts))
            self->Client->FRequestHeaderLines.append(line);
        return 0;
    }

    void BeginWork()
    {
        // Runs once per transfer: on the first body chunk, or after a transfer that had no body.
        if (WorkBegun)
            return;
        WorkBegun = true;
        // A missing Content-Length (-1) is reported as 0.
        if (Client->OnWorkBegin)
            Client->OnWorkBegin(std::max<int64_t>(0, Client->ContentLength()));
    }
};

THttpClient::THttpClient()
{
    EnsureCurlInitialized();
    FEasy = curl_easy_init();
    FMulti = curl_multi_init();
    // If either handle is missing the client cannot transfer, so construction fails instead of
    // leaving a null handle.
    if (!FEasy || !FMulti)
        throw EHttpError(QStringLiteral("Cannot create the HTTP client"));
}

THttpClient::~THttpClient()
{
    if (FEasy)
        curl_easy_cleanup(Easy(FEasy));
    if (FMulti)
        curl_multi_cleanup(Multi(FMulti));
}

void THttpClient::ApplyTimeoutSetting(const TSettingsValues& aSettings)
{
    // Example: a Timeout of 30 seconds gives 30000 ms for both the connect and the read time-out.
    const int ms = int(aSettings.Timeout) * 1000;
    ConnectTimeout = ms;
    ReadTimeout = ms;
}

void THttpClient::ApplyProxySettings(const TSettingsValues& aSettings)
{
    const TSettingsValues& s = aSettings;
    // Cleared first, so turning UseProxy off removes a proxy taken from an earlier snapshot.
    ProxyHost.clear();
    ProxyPort = 0;
    ProxyUser.clear();
    ProxyPassword.clear();
    if (!s.UseProxy)
        return;
    ProxyHost = s.ProxyServer;
    ProxyPort = s.ProxyPort;
    // Credentials are taken only when UseProxyLogin is on; otherwise the proxy is used without
    // authentication.
    if (s.UseProxyLogin) {
        ProxyUser = s.ProxyLogin;
        ProxyPassword = s.ProxyPassword;
    }
}

void THttpClient::Disconnect()
{
    FDisconnected.store(true);
    // Wakes a curl_multi_poll sleeping in Transfer, so the flag is seen at once rather than up to
    // PollIntervalMs later.
    curl_multi_wakeup(Multi(FMulti));
}

void THttpClient::Reconnect()
{
    // Only clears the flag; a transfer that Disconnect already ended stays ended, and the next one
    // may run.
    FDisconnected.store(false);
}

QByteArray THttpClient::Get(const QString& aUrl)
{
    QByteArray result;
    // The sink appends every chunk, so the whole body is held in memory, bounded only by
    // MaxResponseSize.
    Get(aUrl, [&result](const char* aData, int64_t aSize) { result.append(aData, qsizetype(aSize)); });
    return result;
}

void THttpClient::Get(const QString& aUrl, const TSink& aSink)
{
    Transfer(aUrl, tkGet, {}, aSink);
}

void THttpClient::Post(const QString& aUrl, const QStringList& aFields, const TSink& aSink)
{
    Transfer(aUrl, tkPost, EncodeFormFields(aFields), aSink);
}

void THttpClient::Head(const QString& aUrl)
{
    Transfer(aUrl, tkHead, {}, TSink());
}

void THttpClient::Transfer(const QString& aUrl, int aKind, const QByteArray& aPostBody, const TSink& aSink)
{
    CURL* easy = Easy(FEasy);
    CURLM* multi = Multi(FMulti);
    // The last answer is cleared up front, so after a failure the accessors show only what this
    // transfer received.
    FResponseCode = 0;
    FResponseText.clear();
    FResponseHeaders.clear();
    FRequestHeaderLines.clear();

    TCallbacks cb;
    cb.Client = this;
    cb.Sink = &aSink;
    cb.IsHead = aKind == tkHead;

    // The easy handle is reused across transfers, so options from the previous one (POST, NOBODY,
    // range, verbose) must be cleared before new ones are set.
    curl_easy_reset(easy);
    const QByteArray url = aUrl.toUtf8();
    curl_easy_setopt(easy, CURLOPT_URL, url.constData());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // libcurl writes its detailed message into this buffer; it is read when the result is not
    // CURLE_OK.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, cb.ErrorBuffer);
    // Addresses come from the network (file servers, packages, covers,
    // previews): nothing but the web's two protocols, redirects included.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    // A sixth redirect makes libcurl fail, and that failure is raised as EHttpError.
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
    if (LowSpeedLimit > 0 && ReadTimeout > 0) {
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, LowSpeedLimit);
        // Example: a ReadTimeout of 30000 allows 30 seconds below LowSpeedLimit bytes a second; a
        // 500 ms time-out is rounded up to 1 second.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max(1L, long(ReadTimeout / 1000)));
    } else {
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 0L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 0L);
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &TCallbacks::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &cb);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &TCallbacks::OnWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &cb);
    // libcurl calls the progress callback only while progress is on, and that callback is what
    // lets Disconnect abort a transfer running inside libcurl.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &TCallbacks::OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &cb);
    if (CaptureRequestHeaders) {
        curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &TCallbacks::OnDebug);
        curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &cb);
    }
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(std::max(0, ConnectTimeout)));

    // An explicit empty proxy keeps the environment's proxy variables out.
    const QByteArray proxy = ProxyHost.isEmpty() ? QByteArray("")
                                                 : (ProxyHost + QLatin1Char(':') + QString::number(ProxyPort)).toUtf8();
    // Example: host h with port 8080 gives "h:8080".
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.constData());
    const QByteArray proxyUser = StringToAnsi(ProxyUser);
    const QByteArray proxyPassword = StringToAnsi(ProxyPassword);
    // Credentials are sent only when a proxy host is set, and basic authentication is the only
    // scheme offered.
    if (!ProxyHost.isEmpty() && !ProxyUser.isEmpty()) {
        curl_easy_setopt(easy, CURLOPT_PROXYAUTH, long(CURLAUTH_BASIC));
        curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxyUser.constData());
        curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxyPassword.constData());
    }
    const QByteArray userAgent = StringToAnsi(UserAgent);
    if (!UserAgent.isEmpty())
        curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent.constData());
    const QByteArray referer = StringToAnsi(Referer);
    if (!Referer.isEmpty())
        curl_easy_setopt(easy, CURLOPT_REFERER, referer.constData());
    if (BufferSize > 0)
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, BufferSize);
    // A RangeStart of 0 is the same as no range, so only a positive offset sends a Range request;
    // HEAD and POST never resume.
    if (RangeStart > 0 && aKind == tkGet)
        curl_easy_setopt(easy, CURLOPT_RESUME_FROM_LARGE, curl_off_t(RangeStart));

    // No "Expect: 100-continue" round trip for form posts.
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    switch (aKind) {
    case tkPost:
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(aPostBody.size()));
        // COPYPOSTFIELDS makes libcurl keep its own copy of the body, since aPostBody belongs to
        // the caller.
        curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, aPostBody.constData());
        break;
    case tkHead: curl_easy_setopt(easy, CURLOPT_NOBODY, 1L); break;
    default: curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L); break;
    }

    // From here the handle is on the multi stack. TCleanup takes it off and then frees the header
    // list on every exit, exceptions included; this order matters because the handle may still
    // point at the list.
    curl_multi_add_handle(multi, easy);
    struct TCleanup {
        CURLM* Multi;
        CURL* Easy;
        curl_slist* Headers;
        ~TCleanup()
        {
            curl_multi_remove_handle(Multi, Easy);
            curl_slist_free_all(Headers);
        }
    } cleanup{multi, easy, headers};

    bool disconnected = false;
    bool timedOut = false;
    bool requestSent = false;
    CURLcode result = CURLE_OK;
    for (;;) {
        // Checked before each step, so a Disconnect made before this call ends the transfer
        // without any network activity.
        if (FDisconnected.load()) {
            disconnected = true;
            break;
        }
        int running = 0;
        const CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
            cb.Error = std::make_exception_ptr(EHttpError(QString::fromUtf8(curl_multi_strerror(mc))));
            break;
        }
        // No running handles means the single transfer is over; its result code comes from the
        // done message.
        if (!running) {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left))
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy)
                    result = msg->data.result;
            break;
        }
        // The read time-out counts from the moment the request is out.
        if (!requestSent) {
            long sent = 0;
            // libcurl's request-size counter stays 0 until the request has gone out, so the time
            // spent connecting and sending does not count against the read time-out.
            curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &sent);
            if (sent > 0) {
                requestSent = true;
                cb.LastActivity = TClock::now();
            }
        } else if (ReadTimeout > 0 &&
                   TClock::now() - cb.LastActivity > std::chrono::milliseconds(ReadTimeout)) {
            timedOut = true;
            break;
        }
        // Sleeps until socket activity, a Disconnect wake-up or PollIntervalMs has passed, so the
        // cancel flag and the time-out are checked at least every 100 ms.
        curl_multi_poll(multi, nullptr, 0, PollIntervalMs, nullptr);
    }

    // Callback failures come first; otherwise an abort they caused would surface as a write error
    // or a callback abort.
    if (cb.Error)
        std::rethrow_exception(cb.Error);
    // A Disconnect may end the loop directly or abort libcurl through OnProgress; both lead to the
    // same graceful-close exception.
    if (disconnected || (result == CURLE_ABORTED_BY_CALLBACK && FDisconnected.load()))
        throw EHttpConnectionClosed(QStringLiteral("Connection closed gracefully."));
    // Too slow for the read time-out (the low-speed limit) counts as silent.
    if (timedOut || (requestSent && result == CURLE_OPERATION_TIMEDOUT && LowSpeedLimit > 0 && ReadTimeout > 0))
        throw EHttpError(QStringLiteral("Read timed out."));
    // libcurl's buffered message is preferred over the generic text for the code.
    if (result != CURLE_OK) {
        const QString text = cb.ErrorBuffer[0] ? QString::fromUtf8(cb.ErrorBuffer)
                                               : QString::fromUtf8(curl_easy_strerror(result));
        switch (result) {
        // These results mean the connection broke mid-exchange, so they are raised as
        // EHttpConnectionClosed, which callers can tell apart from other errors by type.
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            throw EHttpConnectionClosed(text);
        default:
            throw EHttpError(text);
        }
    }
    // Example: a 404 answer with RaiseOnHttpError on throws EHttpProtocolError with code 404, the
    // status line as message and up to 64 KiB of the page.
    if (cb.ErrorStatus())
        throw EHttpProtocolError(FResponseCode, FResponseText, cb.ErrorBody);
    // HEAD answers have no body and get no work events.
    if (!cb.IsHead)
        cb.BeginWork(); // an empty body still begins (and ends) its work
}

QString THttpClient::HeaderValue(const QString& aName) const
{
    return HeaderValueOf(FResponseHeaders, aName);
}

int64_t THttpClient::ContentLength() const
{
    return ContentLengthOf(FResponseHeaders);
}

QDateTime THttpClient::LastModified() const
{
    // Goes through ParseHttpDate, so a missing or unparsable header gives an invalid QDateTime.
    return ParseHttpDate(HeaderValue(QStringLiteral("Last-Modified")));
}

QStringList THttpClient::ResponseHeaderLines() const
{
    QStringList lines;
    // Rebuilt as "Name: Value" from the parsed pairs, not copied from the raw lines.
    for (const THttpHeader& h : FResponseHeaders)
        lines.append(h.Name + QStringLiteral(": ") + h.Value);
    return lines;
}

QByteArray EncodeFormFields(const QStringList& aFields)
{
    QByteArray body;
    // Example: ["a=1 2", "b", "x=y=z"] gives "a=1%202&b&x=y%3Dz". Only the first "=" splits a
    // line, and an empty list gives an empty body.
    for (const QString& line : aFields) {
        if (!body.isEmpty())
            body += '&';
        const int eq = line.indexOf(QLatin1Char('='));
        if (eq < 0) {
            // A line without "=" becomes a bare encoded name.
            body += StringToAnsi(line).toPercentEncoding();
            continue;
        }
        body += StringToAnsi(line.left(eq)).toPercentEncoding();
        body += '=';
        body += StringToAnsi(line.mid(eq + 1)).toPercentEncoding();
    }
    return body;
}

QDateTime ParseHttpDate(const QString& aText)
{
    const QByteArray text = aText.trimmed().toLatin1();
    if (text.isEmpty())
        return {};
    // curl_getdate returns -1 for text it cannot parse.
    const time_t t = curl_getdate(text.constData(), nullptr);
    if (t == time_t(-1))
        return {};
    // The value is whole seconds since the epoch, so it never has sub-second precision.
    return QDateTime::fromSecsSinceEpoch(qint64(t), Qt::UTC);
}
