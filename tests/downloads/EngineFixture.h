// The download engine on a real download list and user database, fetching
// from the demo store's file server (one store for the whole test program).
#pragma once

#include "FilesFixture.h"
#include "StoreKeySession.h"

#include "common/DemoStore.h"
#include "common/TestUtils.h"
#include "base/TickCount.h"
#include "downloads/CrashPoint.h"
#include "downloads/DownloadManager.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <memory>

namespace enginetest {

// The only session the file server is told to accept in SetUp. The same value goes to the key
// session, and the debug-line test expects it at the end of each block URL.
inline const QString SessionId = QStringLiteral("ENGINE-TEST-SESSION");

// A block request the file server answered (its /fileserver/log).
struct TServedBlock {
    int32_t ID = 0;
    // Filled by Served from one log entry. Start and End arrive as JSON numbers (doubles) and are
    // cast back to 64-bit offsets.
    int64_t Start = 0;
    int64_t End = 0;
    QString Outcome;
};

// Adds a live store to the list and database of FilesFixture. One store serves the suite and is
// reset per test. Each test has its own key session, options and, once Start is called, a download
// manager.
class EngineFixture : public filestest::FilesFixture {
public:
    // The store process is started once for the suite. SetUp only resets it, so tests do not pay
    // for a start each.
    static void SetUpTestSuite() { FStore = std::make_unique<testutil::TDemoStore>(); }
    static void TearDownTestSuite() { FStore.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE(FStore && FStore->IsRunning());
        // The store is shared, so its state is reset before this test registers its session, files
        // or faults.
        FStore->Reset();
        FilesFixture::SetUp();
        Store().Control(QJsonObject{{"fileserver", QJsonObject{{"sessions", QJsonArray{SessionId}}}}});
        // Built after the session is registered and before any test calls Start, which hands this
        // object to the manager.
        FSession = std::make_unique<TStoreKeySession>(Store().Url(QString()), SessionId);
        // Quick retries and pauses; the product's values are tested where they matter.
        FOptions.IdleSleepMs = 50;
        FOptions.RetryPauseMs = 20;
        FOptions.JobLimitStepMs = 20;
        FOptions.MaxRetryPauseMs = 500;
        FOptions.ErrorPauseMs = 50;
        FOptions.SyncIntervalMs = 200;
    }

    void TearDown() override
    {
        // The order matters. The manager goes first, so no worker is still running while the
        // injected fault is cleared and the list is torn down. The session goes after the list,
        // because the list's last saves may still call it. The log level is restored for tests
        // that raised it to debug.
        FManager.reset();
        SetInjectedFault(nullptr);
        FilesFixture::TearDown();
        FSession.reset();
        LogMsgLevel = lmtInfo;
    }

    testutil::TDemoStore& Store() { return *FStore; }

    // A file on the file server: generated content of aSize bytes.
    void ServeFile(int32_t aID, int64_t aSize, const QJsonObject& aExtra = {})
    {
        // The size and seed are set after aExtra is copied, so they override the same keys there.
        // The seed is the ID, so each file's generated content depends only on its ID.
        QJsonObject desc = aExtra;
        desc["size"] = double(aSize);
        desc["seed"] = aID;
        Store().Control(QJsonObject{{"fileserver", QJsonObject{{"files", QJsonObject{{QString::number(aID), desc}}}}}});
    }

    void SetFaults(const QJsonObject& aFaults)
    {
        Store().Control(QJsonObject{{"fileserver", QJsonObject{{"faults", aFaults}}}});
    }

    // The basket element of file aID on this store.
    QString BasketFile(int32_t aID, int64_t aSize, const QString& aExt = QStringLiteral("ape"))
    {
        // The ipport entry points the item at this store on the loopback address, so the engine
        // fetches blocks from the test's own server.
        return filestest::Updated(aID, {{"filesize", QString::number(aSize)},
                                        {"fileext", aExt},
                                        {"ipport", QStringLiteral("127.0.0.1:%1").arg(Store().Port())}});
    }

    // Serves the files and puts them into the list (a partial basket answer).
    void AddFiles(const std::vector<std::pair<int32_t, int64_t>>& aFiles, const QString& aExt = QStringLiteral("ape"))
    {
        QString children;
        for (const auto& [id, size] : aFiles) {
            ServeFile(id, size);
            children += BasketFile(id, size, aExt);
        }
        // Uses a "partial" answer, so files already in the list stay and these are added or
        // updated.
        ASSERT_TRUE(Apply(filestest::Answer("partial", children)));
    }

    void Start()
    {
        // Each call builds a fresh manager on the current list, session and options. Stop and
        // TearDown destroy it again.
        FManager = std::make_unique<TDownloadManager>(*FFiles, *FSession, FOptions);
        FManager->StartDownloads();
    }

    void Stop() { FManager.reset(); }

    bool WaitAllFinished(int aTimeoutMs = 60000)
    {
        // Items that are still encoding do not count, unlike in the runner. An empty list counts
        // as finished at once.
        return testutil::WaitFor(
            [this] {
                for (int i = 0; i < FFiles->Count(); ++i)
                    if (!FFiles->Items(i)->Finished())
                        return false;
                return true;
            },
            aTimeoutMs);
    }

    QByteArray Plain(int32_t aID)
    {
        int status = 0;
        const QByteArray data =
            testutil::FetchUrl(Store().Url(QStringLiteral("/fileserver/plain/%1").arg(aID)), {}, false, &status);
        // A missing file then fails the test, instead of being compared against an empty body.
        EXPECT_EQ(status, 200);
        return data;
    }

    QString Key(int32_t aID)
    {
        // The raw key text for a file, used to check what the engine stored or to store it in
        // advance.
        return QString::fromLatin1(testutil::FetchUrl(Store().Url(QStringLiteral("/fileserver/key/%1").arg(aID)), {}, false));
    }

    std::vector<TServedBlock> Served(int32_t aID = -1)
    {
        // The whole log is fetched on each call and kept in its order. An aID below zero returns
        // the entries of every file.
        std::vector<TServedBlock> blocks;
        const QJsonArray log =
            QJsonDocument::fromJson(testutil::FetchUrl(Store().Url(QStringLiteral("/fileserver/log")), {}, false)).array();
        for (const QJsonValue& v : log) {
            const QJsonObject o = v.toObject();
            TServedBlock b{o["id"].toInt(), qint64(o["start"].toDouble()), qint64(o["end"].toDouble()),
                           o["outcome"].toString()};
            if (aID < 0 || b.ID == aID)
                blocks.push_back(b);
        }
        return blocks;
    }

    // Files under the download folder whose names end with aSuffix.
    QStringList FilesEndingWith(const QString& aSuffix)
    {
        QStringList found;
        // Walks the folder and its subfolders, so targets under "Group/Album (2001)" are found.
        QDirIterator it(Settings().DownloadFolder, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (path.endsWith(aSuffix))
                found << path;
        }
        return found;
    }

    bool LoggedMessage(const QString& aSource, const QString& aMessage)
    {
        // Matches source and message exactly. The helpers below look at the same log under
        // FLogLock, because workers log from their own threads.
        return Logged(aSource, aMessage);
    }

    bool LoggedContainingText(const QString& aText)
    {
        std::lock_guard<std::mutex> lock(FLogLock);
        for (const TMessageRec& rec : FLog)
            if (rec.Message.contains(aText))
                return true;
        return false;
    }

    int CountLogged(const QString& aSource, const QString& aMessage)
    {
        std::lock_guard<std::mutex> lock(FLogLock);
        int n = 0;
        for (const TMessageRec& rec : FLog)
            if (rec.Source == aSource && rec.Message == aMessage)
                ++n;
        return n;
    }

    // Static so it outlives every test of the suite. SetUpTestSuite creates it and
    // TearDownTestSuite ends it.
    static inline std::unique_ptr<testutil::TDemoStore> FStore;
    std::unique_ptr<TStoreKeySession> FSession;
    TDownloadOptions FOptions;
    std::unique_ptr<TDownloadManager> FManager;
};

} // namespace enginetest
