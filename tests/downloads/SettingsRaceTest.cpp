// Settings changed on the main thread while the download workers run: every
// job reads the one snapshot it took as it started. Built with the core
// tests, so the sanitizer build runs it; under ThreadSanitizer it shows any
// worker that still reads the live settings object.
#include "EngineFixture.h"

#include "downloads/FileNaming.h"

#include <QCoreApplication>
#include <QElapsedTimer>

using namespace enginetest;

namespace {

// Two complete sets of values, every field different between them.
struct TSettingsSet {
    QString Folder;
    QString Mask;
    bool ReplaceSpaces;
    TTagType Mp3Tag;
    bool Proxy;
};

void Assign(TSettings& aSettings, const TSettingsSet& aSet, bool aFirst, uint16_t aStorePort)
{
    aSettings.AlbumGrouping = aFirst;
    aSettings.AutoDownloading = aFirst;
    aSettings.DownloadFolder = aSet.Folder;
    aSettings.DownloadFileNameMask = aSet.Mask;
    aSettings.DownloadFileReplaceSpaces = aSet.ReplaceSpaces;
    aSettings.TagMp3Type = aSet.Mp3Tag;
    aSettings.TagWmaType = aFirst ? ttWMA : ttNone;
    aSettings.TagOggType = aFirst ? ttOGG : ttNone;
    aSettings.TagMpcType = aFirst ? ttAPE2 : ttAPE1;
    aSettings.TagFlacType = aFirst ? ttFLAC : ttNone;
    aSettings.Host = aFirst ? QStringLiteral("store-a.invalid") : QStringLiteral("store-b.invalid");
    aSettings.Port = aFirst ? 80 : 8080;
    // Long enough for a loaded machine either way.
    aSettings.Timeout = aFirst ? 30 : 60;
    // The demo store serves absolute addresses too, so it is its own proxy.
    aSettings.UseProxy = aSet.Proxy;
    aSettings.ProxyServer = aSet.Proxy ? QStringLiteral("127.0.0.1") : QStringLiteral("no-proxy.invalid");
    aSettings.ProxyPort = aSet.Proxy ? aStorePort : 1;
    aSettings.UseProxyLogin = aSet.Proxy;
    aSettings.ProxyLogin = aFirst ? QStringLiteral("proxy user a") : QStringLiteral("proxy user b");
    aSettings.ProxyPassword = aFirst ? QStringLiteral("secret a") : QStringLiteral("secret b");
    aSettings.Login = aFirst ? QStringLiteral("login-a") : QStringLiteral("login-b");
    aSettings.Password = aFirst ? QStringLiteral("password a") : QStringLiteral("password b");
    aSettings.RememberCredentials = aFirst;
    aSettings.BitrateForPrice = aFirst ? 192 : 320;
    aSettings.CustomContentType = aFirst ? QString() : QStringLiteral("text/xml");
}

QString ExpectedPath(const TSettingsSet& aSet, const TFileRec& aRec)
{
    return aSet.Folder + FormatFileNameByMask(aSet.Mask, aRec.GroupName, aRec.AlbumName, aRec.SongName,
                                              aRec.FileExtension, aRec.TrackNum, aRec.AlbumYear, aSet.ReplaceSpaces);
}

} // namespace

TEST_F(EngineFixture, ThirtyWorkersDownloadWhileTheMainThreadChangesEverySetting)
{
    const TSettingsSet sets[2] = {
        {FTemp.path() + QStringLiteral("/a/"), QStringLiteral("%G/%A (%Y)/%T - %S"), false, ttID3V2, false},
        {FTemp.path() + QStringLiteral("/b/"), QStringLiteral("%S [%G]"), true, ttID3V1, true},
    };
    const uint16_t port = uint16_t(Store().Port());
    Assign(Settings(), sets[0], true, port);
    Settings().Publish();

    std::vector<std::pair<int32_t, int64_t>> files;
    // More files than workers: half of them start while the settings change.
    for (int32_t id = 1; id <= 60; ++id)
        files.emplace_back(1000 + id, 150000 + id * 4099);
    AddFiles(files, QStringLiteral("mp3"));
    // Slow answers keep jobs starting all through the changes.
    SetFaults(QJsonObject{{"latency_ms", 15}});
    Start();
    ASSERT_EQ(FManager->ThreadCount(), 30);

    const auto allFinished = [&] {
        for (const auto& [id, size] : files)
            if (!Item(id)->Finished())
                return false;
        return true;
    };
    QElapsedTimer timer;
    timer.start();
    int round = 0;
    while (!allFinished() && timer.elapsed() < 240000) {
        const bool first = round % 2 == 0;
        Assign(Settings(), sets[round % 2], first, port);
        if (round % 16 < 2)
            Settings().Save(); // saving publishes too; both sets get their slow saves
        else
            Settings().Publish();
        ++round;
        // The workers' saves are posted to this thread.
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(allFinished()) << "after " << round << " rounds of changes";
    EXPECT_GT(round, 10);
    Stop();
    FFiles->FlushPendingSaves();

    int inA = 0;
    for (const auto& [id, size] : files) {
        SCOPED_TRACE(id);
        const TFileItem* item = Item(id);
        EXPECT_FALSE(item->DownloadErrorOccured());
        // Folder, mask and spaces all come from one snapshot: never a mix.
        const QString path = item->FilePath();
        const TFileRec rec = item->FileRec();
        const bool a = path == ExpectedPath(sets[0], rec);
        EXPECT_TRUE(a || path == ExpectedPath(sets[1], rec)) << path.toStdString();
        inA += a ? 1 : 0;
        // The content arrived whole, with one of the two tag kinds.
        const QByteArray data = testutil::ReadFile(path);
        const QByteArray plain = Plain(id);
        EXPECT_TRUE(data.contains(plain));
        EXPECT_TRUE(data.startsWith("ID3") || data.right(128).startsWith("TAG"));
    }
    // The changes did reach the jobs.
    EXPECT_GT(inA, 0);
    EXPECT_LT(inA, int(files.size()));
    EXPECT_TRUE(FilesEndingWith(DownloadingExtension).isEmpty());
}

TEST_F(EngineFixture, AJobKeepsTheNamesOfTheSettingsItStartedWith)
{
    Settings().DownloadFolder = FTemp.path() + QStringLiteral("/old/");
    Settings().DownloadFileNameMask = QStringLiteral("%G - %S");
    Settings().Publish();
    AddFiles({{77, 600000}});
    // One worker and slow blocks: the job is still running when the settings change.
    SetFaults(QJsonObject{{"latency_ms", 200}});
    FOptions.ThreadCount = 1;
    Start();
    ASSERT_TRUE(testutil::WaitFor([&] { return !Item(77)->FilePath().isEmpty(); }, 30000));
    const QString started = Item(77)->CreateFilePath();

    Settings().DownloadFolder = FTemp.path() + QStringLiteral("/new/");
    Settings().DownloadFileNameMask = QStringLiteral("%S");
    Settings().Publish();
    ASSERT_NE(Item(77)->CreateFilePath(), started);

    ASSERT_TRUE(WaitAllFinished(120000));
    EXPECT_EQ(Item(77)->FilePath(), started);
    EXPECT_TRUE(Item(77)->FilePath().startsWith(FTemp.path() + QStringLiteral("/old/")));
    EXPECT_FALSE(QFileInfo::exists(FTemp.path() + QStringLiteral("/new")));
}
