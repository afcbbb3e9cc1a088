/*
 * Runs one headless sync and returns its exit code. Once the modules start, it opens the log,
 * applies the command-line overrides to the settings, signs in and opens the user database. It
 * updates the catalog if the server reports a newer one, loads the download list and waits for one
 * basket refresh. It then polls the downloads every 100 ms until no file can make progress or an
 * interrupt arrives. TSyncListener applies basket answers once the downloads exist, TRunGuard
 * tears the modules down on every return, and two atomic flags tell the signal handler whether to
 * exit at once or ask for a clean stop.
 */
#include "app/sync/SyncRun.h"

#include "app/Modules.h"
#include "app/sync/SyncProgress.h"
#include "base/FileUtils.h"
#include "base/MainThread.h"
#include "catalog/CatalogUpdater.h"
#include "downloads/DownloadsCore.h"
#include "downloads/UserData.h"
#include "log/LogManager.h"
#include "net/Connection.h"
#include "settings/ServerSettings.h"
#include "settings/Settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

const QString SyncSource = QStringLiteral("sorvelinx-sync");

// Ctrl-C: before the downloads start nothing needs saving and the process
// ends at once; while they run the flag asks for a clean stop.
std::atomic<bool> Interrupted{false};
std::atomic<bool> Downloading{false};

// Runs in signal context, so it uses only write, _exit and atomic stores. Before Downloading is
// set, the process ends at once and no destructors run; after that it only sets Interrupted, which
// the wait loop polls.
void OnInterrupt(int)
{
    if (!Downloading.load()) {
        static const char text[] = "\nInterrupted\n";
        (void)!::write(STDERR_FILENO, text, sizeof text - 1);
        ::_exit(secInterrupted);
    }
    Interrupted.store(true);
}

void InstallInterruptHandler()
{
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

void PrintError(const QString& aText)
{
    const QByteArray bytes = (aText + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

// The session's notifications for a run without a window: basket answers go
// to the downloads; the balance and version are only logged.
class TSyncListener : public TConnectionListener {
public:
    void BalanceUpdated(const QString& aBalance) override
    {
        HandleMessageFmt(lmtInfo, SyncSource, QStringLiteral("Balance: %s"), {aBalance});
    }
    void NotifyAppVersion(int aRelease, const QString& aVersion, const QString& aUrl) override {}
    void BasketUpdated(const pugi::xml_document& aXmlDoc) override { ApplyBasketAnswer(aXmlDoc); }
    // Counts every answer. Before the download list is loaded Downloads is null, so the answer is
    // not applied and false is returned.
    bool ApplyBasketAnswer(const pugi::xml_document& aXmlDoc) override
    {
        ++BasketAnswers;
        return Downloads && Downloads->ApplyBasketAnswer(aXmlDoc);
    }

    TDownloadsCore* Downloads = nullptr;
    int BasketAnswers = 0;
};

// Errors and warnings reported anywhere reach stderr too; the log has them all.
void InstallErrorEcho(TProgressPrinter* aPrinter)
{
    LogMngr::SetObjMessageHandler([aPrinter](const TMessageRec& aMsg) {
        // Echoes only types ordered at or above lmtWarning; any of those other than lmtError is
        // labelled a warning.
        if (aMsg.MsgType < lmtWarning)
            return;
        QString text = aMsg.MsgType == lmtError ? QStringLiteral("error: ") : QStringLiteral("warning: ");
        if (!aMsg.Source.isEmpty())
            text += aMsg.Source + QStringLiteral(": ");
        text += aMsg.Message;
        // The handler may run on a worker thread: print from the main thread.
        QueueMainThreadCall([aPrinter, text] {
            if (aPrinter)
                aPrinter->Message(text);
            else
                PrintError(text);
        });
    });
}

bool ItemFailed(const TFileItem& aItem)
{
    if (aItem.Finished())
        return false;
    if (aItem.DownloadErrorOccured())
        return true;
    // Example: a queued file with 6 serial failures is failed, while one with 5 is not.
    return aItem.Queued() && aItem.SerialFailures() >= SyncGiveUpFailures;
}

// True while some file can still make progress.
bool WorkLeft(TFiles& aFiles)
{
    // Running jobs count as work even for a file that already counts as failed; a queued file
    // counts only until it fails.
    for (int i = 0; i < aFiles.Count(); ++i) {
        TFileItem& item = *aFiles.Items(i);
        if (item.JobCount() > 0)
            return true;
        if (item.Queued() && !ItemFailed(item))
            return true;
    }
    // Once every file has settled, pending saves still keep the wait going.
    return aFiles.PendingSaveCount() > 0;
}

void ShowProgress(TFiles& aFiles, TProgressPrinter& aPrinter, bool aForce)
{
    // Totals count finished, failed and queued files, but only downloading files get a row. Files
    // that are neither finished, failed nor queued are skipped.
    std::vector<TSyncFileProgress> active;
    TSyncTotals totals;
    for (int i = 0; i < aFiles.Count(); ++i) {
        TFileItem& item = *aFiles.Items(i);
        if (item.Finished()) {
            ++totals.Files;
            ++totals.Finished;
            continue;
        }
        if (ItemFailed(item)) {
            ++totals.Files;
            ++totals.Failed;
            continue;
        }
        if (!item.Queued())
            continue;
        ++totals.Files;
        if (!item.Downloading())
            continue;
        TSyncFileProgress file;
        file.Name = item.GetDisplayName();
        file.Percent = item.DownloadProgress();
        file.Speed = item.DownloadSpeed();
        // The estimate is read as a fraction of a day and rounded to whole seconds: 0.5 gives
        // 43200.
        if (const auto left = item.DownloadEstimatedTime())
            file.Estimated = uint32_t(*left * 86400.0 + 0.5);
        totals.Speed += file.Speed.value_or(0);
        active.push_back(file);
    }
    aPrinter.Show(RenderProgress(active, totals, StdoutIsTerminal() ? TerminalWidth() : 0), aForce);
}

// A local event loop keeps timers, signals and main-thread calls running while the run waits; a
// condition that is already true returns without entering it.
void WaitUntil(const std::function<bool()>& aDone)
{
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (aDone())
            loop.quit();
    });
    poll.start(100);
    if (!aDone())
        loop.exec();
}

class TRunGuard {
public:
    TRunGuard()
    {
        StartModules();
    }
    ~TRunGuard()
    {
        // The message handler is removed first, data objects are freed only if CreateObjects ran,
        // and the modules stop last.
        LogMngr::SetObjMessageHandler(nullptr);
        if (FObjects)
            FreeDataObjects();
        StopModules();
    }
    void CreateObjects()
    {
        CreateDataObjects();
        FObjects = true;
    }

private:
    bool FObjects = false;
};

} // namespace

int RunSync(const TSyncOptions& aOptions)
{
    // Outlives the modules: messages of the shutdown may still be echoed.
    TProgressPrinter printer(StdoutIsTerminal());
    // Declared after the printer, so its teardown finishes while the printer still exists.
    TRunGuard run;
    TSettings& settings = Settings();

    try {
        LogMngr::Initialize(PathJoin(settings.AppFolder(), QStringLiteral("logs")));
    } catch (...) {
        PrintError(QStringLiteral("Cannot start the log: ") + ExceptionMessage());
        return secFileFailed;
    }
    if (aOptions.Debug)
        LogMsgLevel = lmtDebug;

    // This run's overrides; the settings file is never written.
    if (aOptions.Host)
        settings.Host = *aOptions.Host;
    if (aOptions.Port)
        settings.Port = *aOptions.Port;
    if (aOptions.DownloadFolder) {
        // A relative folder is made absolute from the working directory and gets a trailing
        // PathDelim.
        QString folder = QDir(*aOptions.DownloadFolder).absolutePath();
        if (!folder.endsWith(PathDelim))
            folder += QChar(PathDelim);
        settings.DownloadFolder = folder;
    }
    settings.Publish();

    const bool showProgress = !aOptions.NoProgress;
    InstallErrorEcho(showProgress ? &printer : nullptr);
    InstallInterruptHandler();

    // A given option wins even when it is empty; only the login is trimmed.
    const QString login = (aOptions.Login ? *aOptions.Login : settings.Login).trimmed();
    const QString password = aOptions.Password ? *aOptions.Password : settings.Password;
    if (login.isEmpty()) {
        PrintError(QStringLiteral("Sign-in failed: no login given and no stored credentials (use --login)"));
        return secSignInFailed;
    }

    // Created only after the login check, so a missing login exits without any data objects.
    run.CreateObjects();
    TSyncListener listener;
    Connection->SetListener(&listener);

    try {
        Connection->Connect(login, password);
    } catch (...) {
        HandleException(QStringLiteral("TConnection.Connect"), 0);
        PrintError(QStringLiteral("Sign-in failed: ") + ExceptionMessage());
        return secSignInFailed;
    }
    if (showProgress)
        printer.Message(QStringLiteral("Signed in as %1 at %2:%3").arg(Connection->Login(), settings.Host).arg(settings.Port));

    try {
        UserData->Init(Connection->Login());
    } catch (...) {
        HandleException(QStringLiteral("TUserData.Init"), 0);
        PrintError(QStringLiteral("Cannot open the user database: ") + ExceptionMessage());
        return secFileFailed;
    }

    if (ServerSettings().CatalogUpdated) {
        TCatalogUpdater updater;
        QString shown;
        updater.SetOnChange([&] {
            const QString text = updater.ProgressText();
            if (showProgress && !text.isEmpty() && text != shown) {
                shown = text;
                printer.Message(QStringLiteral("Catalog: ") + text);
            }
        });
        if (!updater.Execute()) {
            PrintError(QStringLiteral("Catalog update failed: ") + updater.ErrorMessage());
            return secCatalogFailed;
        }
    }

    std::unique_ptr<TDownloadsCore> downloads;
    try {
        downloads = std::make_unique<TDownloadsCore>(*UserData, *Connection);
    } catch (...) {
        HandleException(QStringLiteral("TFiles.Load"), 0);
        PrintError(QStringLiteral("Cannot load the download list: ") + ExceptionMessage());
        return secFileFailed;
    }
    listener.Downloads = downloads.get();

    // One basket answer before the downloads start.
    // The refresh's own completion, which runs after the answer was applied
    // (the request is no longer "in progress" a moment before that).
    const int refreshes = Connection->BasketRefreshCount();
    Connection->RefreshDownloads();
    // An interrupt during this wait ends the process inside the handler, because Downloading is
    // still false.
    WaitUntil([&] { return Connection->BasketRefreshCount() > refreshes || Interrupted.load(); });
    // Not fatal: the saved list is still downloaded, and the exit code reports the failure only
    // when nothing else failed.
    const bool basketFailed = !Connection->LastBasketRefreshSucceeded() && !Interrupted.load();
    if (basketFailed)
        PrintError(QStringLiteral("The basket could not be refreshed; downloading the saved list"));

    // From here on, Ctrl-C ends the wait loop instead of the process.
    Downloading.store(true);
    downloads->StartDownloads();
    WaitUntil([&] {
        if (showProgress)
            ShowProgress(downloads->Files(), printer, false);
        return Interrupted.load() || !WorkLeft(downloads->Files());
    });
    downloads->StopDownloads();
    Downloading.store(false);
    // The saves the workers posted last.
    QCoreApplication::sendPostedEvents();
    downloads->Files().FlushPendingSaves();
    if (showProgress) {
        ShowProgress(downloads->Files(), printer, true);
        printer.Finish();
    }

    int failed = 0;
    TFiles& files = downloads->Files();
    for (int i = 0; i < files.Count(); ++i) {
        const TFileItem& item = *files.Items(i);
        // Files left queued by an interrupt also count as failed, but their names are printed only
        // when the run was not interrupted.
        if (item.Finished() || item.Encoding() || (item.Paused() && !item.DownloadErrorOccured()))
            continue;
        ++failed;
        if (!Interrupted.load())
            PrintError(QStringLiteral("Not downloaded: ") + item.GetDisplayName());
    }
    // Detached before the downloads are destroyed, so a late basket answer cannot reach them.
    listener.Downloads = nullptr;
    Connection->SetListener(nullptr);
    downloads.reset();

    // Priority of exit codes: interrupted first, then any failed file, then a failed basket
    // refresh.
    if (Interrupted.load()) {
        PrintError(QStringLiteral("Interrupted; the blocks downloaded so far are kept"));
        return secInterrupted;
    }
    if (failed != 0)
        return secFileFailed;
    return basketFailed ? secBasketFailed : secSuccess;
}
