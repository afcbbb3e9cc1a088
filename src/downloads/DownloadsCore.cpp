/*
 * Forwards the download engine's session calls (identifier, file finalization, request cancelling,
 * balance) to the connection, and owns the download list and the engine that works on it. The
 * constructor builds the list first, routes its deletion reports to the connection, loads it and
 * only then makes the engine on it. The destructor resets the engine before the list it holds.
 */
#include "downloads/DownloadsCore.h"

#include "net/Connection.h"

QString TConnectionDownloadSession::SessionID() const
{
    return FConnection.SessionID();
}

QString TConnectionDownloadSession::FinalizeFile(int32_t aID, bool aIsOE)
{
    return FConnection.FinalizeFile(aID, aIsOE);
}

void TConnectionDownloadSession::CancelRequests(bool aCancel)
{
    FConnection.CancelFileRequests(aCancel);
}

void TConnectionDownloadSession::RefreshBalance()
{
    FConnection.RefreshBalance();
}

TDownloadsCore::TDownloadsCore(TUserData& aUserData, TConnection& aConnection, const TDownloadOptions& aOptions)
    : FConnection(aConnection), FSession(aConnection), FFiles(std::make_unique<TFiles>(aUserData))
{
    FFiles->SetDeleteFilesHook([this](const QString& aFileInfo) { FConnection.PerformDeleteFiles(aFileInfo); });
    FFiles->Load();
    FManager = std::make_unique<TDownloadManager>(*FFiles, FSession, aOptions);
}

TDownloadsCore::~TDownloadsCore()
{
    FManager.reset();
    FFiles.reset();
}

bool TDownloadsCore::BasketUpdated(const pugi::xml_document& aXmlDoc)
{
    // The date the answer reaches is not used here; TFiles keeps its own copy.
    double lastRequestDate = 0;
    return FFiles->UpdateFiles(aXmlDoc, lastRequestDate);
}

bool TDownloadsCore::ApplyBasketAnswer(const pugi::xml_document& aXmlDoc)
{
    double lastRequestDate = 0;
    // The result is dropped on purpose: success is read from LastAnswerFailed, which is also false
    // for an answer whose "updated" attribute is not "yes".
    FFiles->UpdateFiles(aXmlDoc, lastRequestDate);
    return !FFiles->LastAnswerFailed();
}

void TDownloadsCore::RefreshBasket()
{
    FConnection.RefreshDownloads();
}
