/*
 * Runs the client side of the store server's request protocol. Connect performs the key exchange,
 * the log-in and the start-up in turn and stores the session's identifiers and keys.
 * CreateActionRequest builds each action request from those. Every minute, timers start a balance
 * page request, which goes into FOwnedRequests and is freed by its completion handler, and a
 * basket request, which is created once and reused. FinalizeFile runs synchronously on worker
 * threads. A mutex guards the set of those requests and the cancel flag, so CancelFileRequests can
 * stop them from any thread.
 */
#include "net/Connection.h"

#include "base/CodePage.h"
#include "base/MainThread.h"
#include "base/SEFormat.h"
#include "base/XmlUtils.h"
#include "log/Format.h"
#include "log/LogManager.h"
#include "net/KeyPair.h"
#include "net/SESrvRequest.h"
#include "settings/ServerSettings.h"
#include "settings/Settings.h"
#include "web/WebUtils.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <memory>

// Null until the data objects create the session.
TConnection* Connection = nullptr;

// Indexed by the TRequestAction value, so the order must match the enum's; BuildActionUrl uses
// entry 0 for values out of range.
const char* const ActionNames[RequestActionCount] = {
    "unknown",      "startup",        "exchangekeys",   "login",          "getmydownloads",
    "getmystat",    "filedownloaded", "deletefiles",    "getbalance",     "gettechsupport",
    "settechsupport", "orderfiles",   "catalogupdate",  "gettext",        "getregdata",
    "registeruser", "confirmation",   "sendconfirm",    "activatepincode",
};

namespace {

// Sent with every action request, and as Application when finalizing a file.
const QString ProjectType = QStringLiteral("SORVELINXWIN");
// SORVELIN_BALANCE=" : 18 characters, the last a double quote.
const QString BalanceMarker = QStringLiteral("SORVELIN_BALANCE=\"");

pugi::xml_node RootOf(const TSESrvRequest& aRequest)
{
    return aRequest.XmlResponse()->document_element();
}

// A store cipher text (Base64) of the root's child, decrypted with the key.
QString DecryptChild(const pugi::xml_node& aRoot, const char* aName, const QString& aKey)
{
    // The child's text goes to 8-bit text, is decrypted with the key, then turned back into a
    // QString.
    return AnsiToString(DecryptString(StringToAnsi(xml::ChildText(aRoot, aName)), aKey));
}

QString Encrypt(const QString& aText, const QString& aKey)
{
    // The cipher text's bytes are read as Latin-1, one character per byte.
    return QString::fromLatin1(EncryptString(StringToAnsi(aText), aKey));
}

// Reports an error of an event handler: it must not reach the event loop.
void ReportHandlerError(const QString& aSource)
{
    // Each caller is a catch block, so the error being handled is the one reported. Anything
    // HandleException raises is swallowed, so no handler lets an exception out.
    try {
        HandleException(aSource);
    } catch (...) {
        // A log that cannot be written has nothing left to report to.
    }
}

} // namespace

double DateTimeToDays(const QDateTime& aDateTime)
{
    // Day zero: 30 December 1899 gives 0.0, 31 December 1899 at noon gives 1.5, and 1 January 1900
    // at 06:00 gives 2.25.
    static const qint64 dayZero = QDate(1899, 12, 30).toJulianDay();
    // The local date and time are counted, not UTC.
    const QDateTime local = aDateTime.toLocalTime();
    return double(local.date().toJulianDay() - dayZero) + double(local.time().msecsSinceStartOfDay()) / 86400000.0;
}

QString ExtractBalance(const QString& aPage, bool& aFound)
{
    // Example: the marker followed by 12.50" gives "12.50" with aFound true. With no quote after
    // it, the rest of the page is returned.
    const qsizetype start = aPage.indexOf(BalanceMarker);
    aFound = start >= 0;
    if (!aFound)
        return QString();
    // The marker is 18 characters, so the value starts right after its closing quote.
    const qsizetype from = start + BalanceMarker.size();
    const qsizetype end = aPage.indexOf(QLatin1Char('"'), from);
    return end < 0 ? aPage.mid(from) : aPage.mid(from, end - from);
}

// The timers stay off until StartRefreshing.
TConnection::TConnection()
{
    RefreshBalanceTimer.setInterval(60000);
    RefreshDownloadsTimer.setInterval(60000);
    connect(&RefreshBalanceTimer, &QTimer::timeout, this, [this] { RefreshBalanceTimerTimer(); });
    connect(&RefreshDownloadsTimer, &QTimer::timeout, this, [this] { RefreshDownloadsTimerTimer(); });
}

TConnection::~TConnection()
{
    RefreshBalanceTimer.stop();
    RefreshDownloadsTimer.stop();
    // Destroying a request stops it and drops its queued completion. Without
    // the manager they are gone already: it destroys every request it keeps.
    if (HttpManager) {
        for (THttpRequest* request : FOwnedRequests)
            delete request;
        delete FBasketRequest;
    }
    FOwnedRequests.clear();
    FBasketRequest = nullptr;
}

QString TConnection::BuildActionUrl(TRequestAction aAction) const
{
    const int index = int(aAction);
    // Out-of-range values get the "unknown" word.
    const char* word = index >= 0 && index < RequestActionCount ? ActionNames[index] : ActionNames[0];
    // Also called by download workers (file finalization): a snapshot.
    const std::shared_ptr<const TSettingsValues> settings = SettingsSnapshot();
    // A new random r in 0..2147483646 for each URL, with the host and port taken from one settings
    // snapshot.
    return Format(QStringLiteral("http://%s:%d/sorvelin/interface.html?r=%d&action=%s"),
                  {settings->Host, int(settings->Port), int(QRandomGenerator::global()->bounded(2147483647)), word});
}

TSESrvRequest* TConnection::CreateActionRequest(TRequestAction aAction, TRequestCallback aCallbackProc)
{
    // Held by unique_ptr until returned, so a raise while it is being set up frees it; after that,
    // the caller owns it.
    auto request = std::make_unique<TSESrvRequest>(std::move(aCallbackProc));
    request->SetURL(BuildActionUrl(aAction));
    request->SetCompress(true);
    request->Post().append(QStringLiteral("ProjectType=") + ProjectType);
    // Empty until the key exchange sets it, so the first exchange goes without one.
    if (!FSessionID.isEmpty())
        request->Post().append(QStringLiteral("SessionID=") + FSessionID);
    return request.release();
}

// ---------------------------------------------------------------- sign-in

void TConnection::Connect(const QString& aLogin, const QString& aPassword)
{
    // The order matters: the exchange sets the session ID and both keys that DoLogin encrypts
    // with, and DoStartup sends that session ID.
    DoExchangeSecurityKeys();
    DoLogin(aLogin, aPassword);
    DoStartup();
    // The explorer identifier fills the SESSION parameter in the addresses taken from the start-up
    // settings.
    const WebUtils::TUrlParams session{WebUtils::UrlPrm(QStringLiteral("SESSION"), FExplorerID)};
    FBalanceUrl = WebUtils::ReplaceUrlParams(ServerSettings().BalanceURL, session);
    FSupportUrl = WebUtils::ReplaceUrlParams(ServerSettings().SupportURL, session);
}

void TConnection::DoExchangeSecurityKeys()
{
    std::unique_ptr<TSESrvRequest> request(CreateActionRequest(TRequestAction::ExchangeKey));
    QString publicKey;
    QString privateKey;
    if (!GenerateKeys(publicKey, privateKey))
        throw ELogMngrException(QStringLiteral("DoExchangeSecurityKeys"), QStringLiteral("GENERATE_KEYS_ERROR"));
    // Stored before the request runs, so ParseServerKeys can decrypt the answer with the private
    // key.
    FDecryptKey = privateKey;
    request->Post().append(QStringLiteral("UserPublicKey=") + publicKey);
    request->Perform();
    request->CheckSuccessful();
    ParseServerKeys(*request);
}

void TConnection::ParseServerKeys(const TSESrvRequest& aRequest)
{
    const pugi::xml_node root = RootOf(aRequest);
    FSessionID = DecryptChild(root, "session_id", FDecryptKey);
    FExplorerID = DecryptChild(root, "explorer_id", FDecryptKey);
    FEncryptKey = DecryptChild(root, "public_key", FDecryptKey);
    FTrafficKey = DecryptChild(root, "traffic_key", FDecryptKey);
}

void TConnection::DoLogin(const QString& aLogin, const QString& aPassword)
{
    std::unique_ptr<TSESrvRequest> request(CreateActionRequest(TRequestAction::Login));
    // The credentials are encrypted with the server's public key from the exchange; that key
    // itself is sent as Key.
    request->AddPostParam(QStringLiteral("username"), Encrypt(aLogin, FEncryptKey));
    request->AddPostParam(QStringLiteral("password"), Encrypt(aPassword, FEncryptKey));
    request->AddPostParam(QStringLiteral("Key"), FEncryptKey);
    request->Perform();
    request->CheckSuccessful();
    const pugi::xml_node root = RootOf(*request);
    // Only the exact texts "yes" and "1" set these flags; any other text, or none, clears them.
    FRequireConfirmation = xml::ChildText(root, "confirmation") == QLatin1String("yes");
    FHaveSupportMessage = xml::ChildText(root, "have_messages") == QLatin1String("1");
    // Stored only after a successful log-in.
    FLogin = aLogin;
}

void TConnection::DoStartup()
{
    std::unique_ptr<TSESrvRequest> request(CreateActionRequest(TRequestAction::Startup));
    const uint32_t catalogVersion = FCatalogVersionSource ? FCatalogVersionSource() : 0;
    request->Post().append(QStringLiteral("Build=999"));
    request->Post().append(QStringLiteral("CatalogVersion=") + QString::number(catalogVersion));
    request->Post().append(QStringLiteral("LanguageVersion=999"));
    request->Perform();
    request->CheckSuccessful();
    // Connect reads the balance and support URLs from these settings right after this.
    ServerSettings().LoadFromXml(*request->XmlResponse());
}

// ---------------------------------------------------------------- refreshes

void TConnection::StartRefreshing()
{
    // Each timer starts before its first refresh. If the immediate balance refresh raises, the
    // basket part is skipped.
    RefreshBalanceTimer.start();
    RefreshBalance();
    RefreshDownloadsTimer.start();
    RefreshDownloads();
}

void TConnection::RefreshBalanceTimerTimer()
{
    // An exception leaving a timer slot would reach the event loop, so it is logged here.
    try {
        StartRefreshBalance();
    } catch (...) {
        ReportHandlerError(QStringLiteral("TConnection.RefreshBalanceTimerTimer"));
    }
}

void TConnection::RefreshDownloadsTimerTimer()
{
    try {
        StartRefreshDownloads();
    } catch (...) {
        ReportHandlerError(QStringLiteral("TConnection.RefreshDownloadsTimerTimer"));
    }
}

void TConnection::RefreshBalance()
{
    // On the main thread, errors reach the caller; a queued call goes through the timer handler,
    // which logs them.
    if (IsMainThread()) {
        StartRefreshBalance();
        return;
    }
    // Requests with a completion belong to the main thread, like the
    // session's list of them.
    QueueMainThreadCall([this] { RefreshBalanceTimerTimer(); }, this);
}

void TConnection::RefreshDownloads()
{
    if (IsMainThread()) {
        StartRefreshDownloads();
        return;
    }
    QueueMainThreadCall([this] { RefreshDownloadsTimerTimer(); }, this);
}

void TConnection::StartOwned(THttpRequest* aRequest)
{
    // It goes into the set before Start, so a completion can find it. If Start raises, the request
    // is removed, freed and the error is raised again.
    FOwnedRequests.insert(aRequest);
    try {
        aRequest->Start();
    } catch (...) {
        FOwnedRequests.erase(aRequest);
        delete aRequest;
        throw;
    }
}

void TConnection::ReleaseOwned(THttpRequest* aRequest)
{
    FOwnedRequests.erase(aRequest);
    delete aRequest;
}

void TConnection::StartRefreshBalance()
{
    // A refresh neither waits for nor checks an earlier one.
    StartOwned(HttpManager->CreateRequest(FBalanceUrl, false,
                                          [this](THttpRequest* aRequest) { BalanceRequestComplete(aRequest); }));
}

void TConnection::BalanceRequestComplete(THttpRequest* aRequest)
{
    try {
        aRequest->CheckSuccessful();
        bool found = false;
        const QString balance = ExtractBalance(aRequest->ResponseAsString(), found);
        // Without a marker, or with the same text, the balance stays and the listener is not told.
        if (found && balance != FBalance) {
            FBalance = balance;
            if (FListener)
                FListener->BalanceUpdated(FBalance);
        }
    } catch (...) {
        ReportHandlerError(QStringLiteral("TConnection.BalanceRequestComplete"));
    }
    // Outside the try, so the request is freed whether it succeeded or failed.
    ReleaseOwned(aRequest);
}

bool TConnection::IsRefreshingDownloads() const
{
    // False before the first refresh creates the request.
    return FBasketRequest && FBasketRequest->IsInProgress();
}

void TConnection::StartRefreshDownloads()
{
    // Created on first use and kept: the same request object serves every basket refresh and is
    // freed by the destructor.
    if (!FBasketRequest)
        FBasketRequest = CreateActionRequest(TRequestAction::ReadMyDownloads,
                                             [this](THttpRequest* aRequest) { DownloadsRequestComplete(aRequest); });
    // At most one basket request runs; a tick during a running request does nothing.
    if (FBasketRequest->IsInProgress())
        return;
    // The days value of the last answer applied in full; 0 before the first.
    FBasketRequest->AddPostParam(QStringLiteral("lastrequest"), SEFloatToStr(FLastDownloadsUpdateDate));
    FBasketRequest->Start();
}

void TConnection::DownloadsRequestComplete(THttpRequest* aRequest)
{
    // The request stays for the next refresh.
    auto* request = static_cast<TSESrvRequest*>(aRequest);
    bool applied = false;
    try {
        request->CheckSuccessful();
        // With no listener, the answer counts as applied.
        applied = FListener ? FListener->ApplyBasketAnswer(*request->XmlResponse()) : true;
        // An answer applied only in part is asked for again from the same date.
        if (applied)
            FLastDownloadsUpdateDate = DateTimeToDays(QDateTime::currentDateTime());
    } catch (...) {
        // After a failure the date stays, so the next refresh asks again from the same date.
        applied = false;
        ReportHandlerError(QStringLiteral("TConnection.DownloadsRequestComplete"));
    }
    FLastBasketRefreshSucceeded = applied;
    ++FBasketRefreshCount;
}

void TConnection::CheckAppVersion()
{
    StartOwned(HttpManager->CreateRequest(ServerSettings().AppVersionUrl, false,
                                          [this](THttpRequest* aRequest) { AppVersionRequestComplete(aRequest); }));
}

void TConnection::AppVersionRequestComplete(THttpRequest* aRequest)
{
    try {
        aRequest->CheckSuccessful();
        // \r\n comes first in the pattern, so a CRLF pair counts as one break, not two.
        static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
        QString version;
        QString release;
        QString url;
        bool haveVersion = false;
        bool haveRelease = false;
        bool haveUrl = false;
        // name=value lines; the first line of a name counts, names compared
        // without regard to case.
        for (const QString& line : aRequest->ResponseAsString().split(lineBreak)) {
            const qsizetype eq = line.indexOf(QLatin1Char('='));
            // Lines with no '=' or with an empty name are skipped.
            if (eq <= 0)
                continue;
            const QString name = line.left(eq);
            const QString value = line.mid(eq + 1);
            if (!haveVersion && name.compare(QLatin1String("version"), Qt::CaseInsensitive) == 0) {
                version = value;
                haveVersion = true;
            } else if (!haveRelease && name.compare(QLatin1String("release"), Qt::CaseInsensitive) == 0) {
                release = value;
                haveRelease = true;
            } else if (!haveUrl && name.compare(QLatin1String("url"), Qt::CaseInsensitive) == 0) {
                url = value;
                haveUrl = true;
            }
        }
        bool ok = false;
        // Example: " 42 " gives 42; "4a" or a missing release gives 0.
        int releaseNumber = release.trimmed().toInt(&ok);
        if (!ok)
            releaseNumber = 0;
        if (FListener)
            FListener->NotifyAppVersion(releaseNumber, version, url);
    } catch (...) {
        ReportHandlerError(QStringLiteral("TConnection.AppVersionRequestComplete"));
    }
    ReleaseOwned(aRequest);
}

// ---------------------------------------------------------------- files

QString TConnection::FinalizeFile(int32_t aID, bool aIsOE)
{
    std::unique_ptr<TSESrvRequest> request(CreateActionRequest(TRequestAction::FinalizeFile));
    request->Post().append(QStringLiteral("UnicID=") + QString::number(aID));
    request->Post().append(QStringLiteral("OE=") + QLatin1String(aIsOE ? "1" : "0"));
    request->Post().append(QStringLiteral("Application=") + ProjectType);
    {
        // Checking the flag and adding the request happen under the lock CancelFileRequests takes.
        // So a cancel either finds this request and cancels it, or this call sees the flag and
        // raises.
        std::lock_guard<std::mutex> lock(FFileRequestLock);
        if (FFileRequestsCancelled)
            throw Exception(QStringLiteral("Request canceled"));
        FFileRequests.insert(request.get());
    }
    // Declared after request, so it is destroyed first: the request leaves the set on every exit,
    // raises included, before it is freed.
    struct TForget {
        TConnection& Self;
        THttpRequest* Request;
        ~TForget()
        {
            std::lock_guard<std::mutex> lock(Self.FFileRequestLock);
            Self.FFileRequests.erase(Request);
        }
    } forget{*this, request.get()};
    request->Perform();
    request->CheckSuccessful();
    const QString key = xml::ChildText(RootOf(*request), "filekey");
    // The file is decoded in 64-byte stretches with the key's 8-bit text:
    // a key whose text is not 64 bytes would decode it wrongly.
    if (key.size() != 64 || StringToAnsi(key).size() != 64)
        throw ELogMngrException(QStringLiteral("TConnection.FinalizeFile"), QStringLiteral("INVALID_RESPONSE_FORMAT"),
                                request->ResponseAsString());
    return key;
}

void TConnection::CancelFileRequests(bool aCancel)
{
    std::lock_guard<std::mutex> lock(FFileRequestLock);
    // The flag stays set until a call with false; clearing it does not restart requests already
    // cancelled.
    FFileRequestsCancelled = aCancel;
    if (aCancel)
        for (THttpRequest* request : FFileRequests)
            request->Cancel();
}

void TConnection::PerformDeleteFiles(const QString& aFileInfo)
{
    std::unique_ptr<TSESrvRequest> request(CreateActionRequest(TRequestAction::DeleteFiles));
    // The file lines go after the standard fields, separated by CRLF.
    request->SetPostAsString(request->PostAsString() + QStringLiteral("\r\n") + aFileInfo);
    request->Perform();
    request->CheckSuccessful();

    // ParseDeleteFilesResponse
    const pugi::xml_node result = RootOf(*request).child("result");
    if (!result)
        throw ELogMngrException(QStringLiteral("ParseDeleteFilesResponse"), QStringLiteral("INVALID_RESPONSE"));
    // Leading and trailing space is ignored, and "ok" matches in any case; any other text raises
    // with the whole answer attached.
    if (xml::Text(result).trimmed().compare(QLatin1String("ok"), Qt::CaseInsensitive) != 0)
        throw ELogMngrException(QStringLiteral("ParseDeleteFilesResponse"), QStringLiteral("INVALID_RESPONSE_FORMAT"),
                                xml::ToXmlText(*request->XmlResponse()));
}
