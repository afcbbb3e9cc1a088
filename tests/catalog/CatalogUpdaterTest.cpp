/*
 * Drives TCatalogUpdater through whole update runs against the demo store that TSessionTest
 * provides: an information request, downloads of zip packages, unpacking, and installing into a
 * TCatalogData. The fixture signs in with the catalog's current version as the version source,
 * routes logged errors into a list, and its Run records each distinct progress text through the
 * change callback, where an optional probe can inspect the run. Store faults, delays and answers
 * are set through Store().Control before a run. The expected catalogs come from Reference, which
 * replays the store's packages with the same generator seeds.
 */
#include "catalog/CatalogData.h"
#include "catalog/CatalogTestUtils.h"
#include "catalog/CatalogUpdater.h"
#include "common/TestUtils.h"
#include "log/LogManager.h"
#include "net/SessionTestSupport.h"
#include "settings/ServerSettings.h"

#include <QDir>
#include <QDirIterator>
#include <QRegularExpression>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>

using namespace catalogtest;
using testutil::WaitFor;

namespace {

// The store's default catalog: a tiny full catalog at version 1 (seed 1)
// and partial packages of 12 records up to version 4, package v planned
// with the seed 1000 + v.
constexpr int StoreVersion = 4;

// Each test starts with an empty db folder, so the catalog object exists but is not connected
// until a full package is installed or StartFromFullPackage writes one.
class CatalogUpdaterTest : public TSessionTest {
protected:
    void SetUp() override
    {
        TSessionTest::SetUp();
        ASSERT_TRUE(FDir.isValid());
        LogMngr::StartModule();
        LogMngr::Initialize(FDir.path() + QStringLiteral("/logs"));
        // Handled messages are collected under FLogLock because Handled() reads the list from the
        // test side; each entry is the source and the message joined by ": ".
        LogMngr::SetObjMessageHandler([this](const TMessageRec& aMsg) {
            std::lock_guard<std::mutex> lock(FLogLock);
            FHandled.append(aMsg.Source + QStringLiteral(": ") + aMsg.Message);
        });
        OpenCatalog();
        // The lambda reads FCatalog on every call, so tests that reset and reopen the catalog
        // still report the current object's version to the store.
        FConnection->SetCatalogVersionSource([this] { return FCatalog->DataVersion(); });
        SignIn();
    }

    void TearDown() override
    {
        // The catalog is closed before the log handler is removed and logging stops.
        FCatalog.reset();
        LogMngr::SetObjMessageHandler(nullptr);
        LogMngr::StopModule();
        TSessionTest::TearDown();
    }

    QString CatalogFolder() const { return FDir.path() + QStringLiteral("/db"); }
    QString CatalogPath() const { return CatalogFolder() + QStringLiteral("/svxc.s3db"); }
    QString TempFolder() const { return FDir.path() + QStringLiteral("/tmp"); }

    void OpenCatalog() { FCatalog = std::make_unique<TCatalogData>(CatalogFolder()); }
    // The local catalog as the store's full package at version 1.
    void StartFromFullPackage()
    {
        // The old object is closed before MakeCatalog writes the file at the same path, and a new
        // one is then opened on it.
        FCatalog.reset();
        MakeCatalog(CatalogPath(), QStringLiteral("tiny"), 1, 1);
        OpenCatalog();
        ASSERT_EQ(FCatalog->DataVersion(), 1u);
    }

    // What the generator makes of the store's packages up to aVersion.
    QString Reference(int aVersion)
    {
        // The reference file persists within a test, so it is generated at version 1 only once.
        // Each call then raises it one package at a time from FReferenceVersion + 1 to aVersion,
        // with seed 1000 + v as the store uses; Reference(3) then Reference(4) runs only the
        // package for 4. Asking for a version below the one built runs nothing, and the check
        // below fails, because the file cannot go back.
        const QString path = FDir.path() + QStringLiteral("/reference.s3db");
        if (!QFile::exists(path))
            RunGenerator({QStringLiteral("catalog"), path, QStringLiteral("--size"), QStringLiteral("tiny"),
                          QStringLiteral("--seed"), QStringLiteral("1"), QStringLiteral("--version"), QStringLiteral("1")});
        for (int v = FReferenceVersion + 1; v <= aVersion; ++v)
            RunGenerator({QStringLiteral("partial"), path, FDir.path() + QStringLiteral("/ref-%1.xml").arg(v),
                          QStringLiteral("--to-version"), QString::number(v), QStringLiteral("--records"),
                          QStringLiteral("12"), QStringLiteral("--seed"), QString::number(1000 + v),
                          QStringLiteral("--apply")});
        FReferenceVersion = std::max(FReferenceVersion, aVersion);
        EXPECT_EQ(FReferenceVersion, aVersion) << "references are built upwards only";
        return DumpCatalog(path);
    }

    // Runs an update to its end; FTexts gets the progress texts as shown.
    // aOwnTempFolder off: the updater's default working folder.
    bool Run(TCatalogUpdater& aUpdater, int aFinishDelay = 0, bool aOwnTempFolder = true)
    {
        // Texts are cleared per run, so FTexts holds this run's sequence only.
        FTexts.clear();
        // With its own temp folder the test can list what is left there afterwards; otherwise the
        // updater picks its default working folder.
        if (aOwnTempFolder)
            aUpdater.SetTempFolder(TempFolder());
        // The finish delay is how long the last text stays up before the run ends; 0 keeps most
        // tests quick.
        aUpdater.SetFinishDelay(aFinishDelay);
        // The callback keeps a text only when it differs from the last one kept, so repeated
        // notifications of one step show once; entering cusFinishing starts the timer that the
        // full-update test reads.
        aUpdater.SetOnChange([this, &aUpdater] {
            if (FTexts.isEmpty() || FTexts.last() != aUpdater.ProgressText())
                FTexts.append(aUpdater.ProgressText());
            if (aUpdater.State() == cusFinishing)
                FFinishing.start();
            if (FProbe)
                FProbe(aUpdater);
        });
        return aUpdater.Execute();
    }

    QStringList PackageRequests()
    {
        QStringList paths;
        // Each logged request to the store's /catalog/ paths is reduced to its path, in request
        // order.
        for (const QJsonValue& v : RequestsTo(QStringLiteral("/catalog/")))
            paths.append(v.toObject().value(QStringLiteral("path")).toString());
        return paths;
    }

    QStringList Handled()
    {
        std::lock_guard<std::mutex> lock(FLogLock);
        return FHandled;
    }

    QString LogText()
    {
        QStringDecoder decoder(QStringDecoder::Utf16LE);
        return decoder(testutil::ReadFile(LogMngr::GetCurrentLogFilePath()));
    }

    // Hidden entries count too, so a leftover dot-file in the temp folder fails the emptiness
    // checks.
    QStringList TempEntries() { return QDir(TempFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden); }

    QTemporaryDir FDir;
    std::unique_ptr<TCatalogData> FCatalog;
    // Looks at the run on every change.
    std::function<void(TCatalogUpdater&)> FProbe;
    int FReferenceVersion = 1;
    QStringList FTexts;
    QElapsedTimer FFinishing;
    std::mutex FLogLock;
    QStringList FHandled;
};

} // namespace

// The path keeps everything up to and including the last slash and the name keeps everything after
// it: a bare name has an empty path, a URL ending in a slash has an empty name, and an empty URL
// gives two empty strings.
TEST(CatalogUpdaterUrls, FileNameAndPath)
{
    struct Case {
        const char* url;
        const char* path;
        const char* name;
    };
    const Case cases[] = {
        {"http://h/a/svc_000123.zip", "http://h/a/", "svc_000123.zip"},
        {"svc_000123.zip", "", "svc_000123.zip"},
        {"http://h/a/", "http://h/a/", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ExtractUrlFilePath(QString::fromUtf8(c.url)), QString::fromUtf8(c.path)) << c.url;
        EXPECT_EQ(ExtractUrlFileName(QString::fromUtf8(c.url)), QString::fromUtf8(c.name)) << c.url;
    }
}

// The first run finds no local catalog, so the store offers its full package; the second run, from
// version 1, gets the three partial packages up to StoreVersion.
TEST_F(CatalogUpdaterTest, FullPackageThenThreePartialPackages)
{
    // The partial packages come in windows-1251, as the store writes them.
    Store().Control(QByteArray(R"({"catalog": {"encoding": "windows-1251"}})"));
    ASSERT_FALSE(FCatalog->Connected());
    ASSERT_TRUE(ServerSettings().CatalogUpdated);
    {
        TCatalogUpdater updater(FCatalog.get(), FConnection.get());
        EXPECT_EQ(updater.ProgressText(), QStringLiteral("Initializing..."));
        EXPECT_EQ(updater.Caption(), QStringLiteral("SorvelinX catalog update"));
        // A finish delay of 1000 ms should keep the last text up for about a second; the check's
        // 900 leaves room for timer slack.
        ASSERT_TRUE(Run(updater, 1000)) << updater.ErrorMessage().toStdString();
        // The last text stays for a second before the run ends.
        EXPECT_GE(FFinishing.elapsed(), 900);
        // The caption names the update type once the information answer has been read; before that
        // it is the generic caption checked above.
        EXPECT_EQ(updater.Caption(), QStringLiteral("SorvelinX catalog full update"));
        // A single full package shows its steps without a count.
        EXPECT_EQ(FTexts.join(QLatin1Char('|')),
                  QStringLiteral("Initializing...|Retrieving info...|Downloading...|Decompressing...|Installing..."));
        ASSERT_EQ(updater.UpdateList().size(), 1);
        EXPECT_TRUE(updater.UpdateList()[0].IsFullUpdate);
        EXPECT_EQ(updater.UpdateList()[0].Version, 1u);
    }
    EXPECT_TRUE(FCatalog->Connected());
    EXPECT_EQ(FCatalog->DataVersion(), 1u);
    // The installed catalog must match the generator's version 1 built with the store's seed.
    EXPECT_EQ(DumpCatalog(CatalogPath()), Reference(1));
    // Listed as svc_*, fetched as svxc_*.
    EXPECT_EQ(PackageRequests(), QStringList{QStringLiteral("/catalog/svxc_full_000001.zip")});
    QJsonArray info = ActionRequests(QStringLiteral("catalogupdate"));
    ASSERT_EQ(info.size(), 1);
    EXPECT_EQ(FieldNames(info[0]), (QStringList{QStringLiteral("ProjectType"), QStringLiteral("SessionID"),
                                                QStringLiteral("CatalogVersion"), QStringLiteral("ProtocolVersion"),
                                                QStringLiteral("Language"), QStringLiteral("Compress")}));
    // CatalogVersion is 0 because no catalog was connected when the request was made.
    EXPECT_EQ(FieldValue(info[0], QStringLiteral("CatalogVersion")), QStringLiteral("0"));
    // Neither the downloaded zip nor the unpacked file is left in the temp folder.
    EXPECT_TRUE(TempEntries().isEmpty()) << TempEntries().join(QLatin1Char(' ')).toStdString();

    // The second run: the three partial packages, in the store's order.
    {
        TCatalogUpdater updater(FCatalog.get(), FConnection.get());
        ASSERT_TRUE(Run(updater)) << updater.ErrorMessage().toStdString();
        EXPECT_EQ(updater.Caption(), QStringLiteral("SorvelinX catalog partial update"));
        QStringList expected{QStringLiteral("Initializing..."), QStringLiteral("Retrieving info...")};
        // Each package i of 3 goes through downloading, decompressing and installing before the
        // next one starts.
        for (int i = 1; i <= 3; ++i)
            for (const char* step : {"Downloading", "Decompressing", "Installing"})
                expected.append(QStringLiteral("%1 %2 of 3...").arg(QLatin1String(step)).arg(i));
        EXPECT_EQ(FTexts.join(QLatin1Char('|')), expected.join(QLatin1Char('|')));
    }
    EXPECT_EQ(FCatalog->DataVersion(), uint32_t(StoreVersion));
    EXPECT_EQ(DumpCatalog(CatalogPath()), Reference(StoreVersion));
    // The first request was the full package of the first run, so it is skipped.
    EXPECT_EQ(PackageRequests().mid(1), (QStringList{QStringLiteral("/catalog/svxc_000002.zip"),
                                                     QStringLiteral("/catalog/svxc_000003.zip"),
                                                     QStringLiteral("/catalog/svxc_000004.zip")}));
    info = ActionRequests(QStringLiteral("catalogupdate"));
    ASSERT_EQ(info.size(), 2);
    // The second information request sends version 1, the catalog's version after the first run.
    EXPECT_EQ(FieldValue(info[1], QStringLiteral("CatalogVersion")), QStringLiteral("1"));
    EXPECT_TRUE(TempEntries().isEmpty()) << TempEntries().join(QLatin1Char(' ')).toStdString();

    const QString log = LogText();
    // Log lines from both runs are searched as substrings; the download URL is checked in two
    // parts because the port between them isn't fixed by the test.
    for (const char* line : {"RetrieveCatalogUpdateInfo\tRetrieving catalog info",
                             "DownloadFile\tDownloading file from http://127.0.0.1:",
                             "/catalog/svxc_000003.zip", "TCatalogUpdateForm.UnzipFile\tDecompressing file ",
                             "TCatalogUpdateForm.UnzipFile\tExtracting file ",
                             "TCatalogUpdateForm.UnzipFile\tExtracted successfully",
                             "InstallFullUpdate\tInstalling full catalog"})
        EXPECT_TRUE(log.contains(QString::fromUtf8(line))) << line;
    // No error reached the log handler in either run.
    EXPECT_TRUE(Handled().isEmpty()) << Handled().join(QLatin1Char('\n')).toStdString();
}

// Package 4, the third partial package, is spoiled in a different way in each case; the last
// progress text shows at which step the run stopped, and packages 2 and 3 must stay installed.
TEST_F(CatalogUpdaterTest, AFailingThirdPackageLeavesTheFirstTwoInstalled)
{
    // The reference at version 3 is built once before the loop, since references only move upward.
    const QString atThree = Reference(3);
    struct Case {
        const char* fault;
        const char* message; // the start of the error message
        const char* lastText;
    };
    const Case cases[] = {
        {"missing", "HTTP/1.0 404", "Downloading 3 of 3..."},
        {"empty_zip", "Zip is empty", "Decompressing 3 of 3..."},
        {"not_zip", "Cannot open archive", "Decompressing 3 of 3..."},
        {"bad_xml", "XML parse error", "Installing 3 of 3..."},
        {"old_version", "Invalid file data version", "Installing 3 of 3..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // Each case restarts from the full package at version 1, so all three partial packages are
        // fetched again.
        StartFromFullPackage();
        Store().Control(QJsonObject{{QStringLiteral("catalog"),
                                     QJsonObject{{QStringLiteral("faults"), QJsonObject{{QStringLiteral("4"), QString::fromUtf8(c.fault)}}}}}});
        // Only messages handled during this case are counted, as earlier cases left theirs in the
        // list.
        const int handledBefore = Handled().size();
        {
            TCatalogUpdater updater(FCatalog.get(), FConnection.get());
            EXPECT_FALSE(Run(updater));
            EXPECT_EQ(updater.State(), cusFailed);
            EXPECT_TRUE(updater.ErrorMessage().startsWith(QString::fromUtf8(c.message)))
                << updater.ErrorMessage().toStdString();
            // The error went to the log under the update's name.
            const QStringList handled = Handled().mid(handledBefore);
            ASSERT_EQ(handled.size(), 1);
            EXPECT_TRUE(handled[0].startsWith(QStringLiteral("TCatalogUpdateForm.StartTimerTimer: ")));
            EXPECT_EQ(FTexts.last(), QString::fromUtf8(c.lastText));
        }
        EXPECT_TRUE(FCatalog->Connected());
        EXPECT_EQ(FCatalog->DataVersion(), 3u);
        EXPECT_EQ(DumpCatalog(CatalogPath()), atThree);
        // The temp folder is emptied even when the run fails.
        EXPECT_TRUE(TempEntries().isEmpty()) << TempEntries().join(QLatin1Char(' ')).toStdString();
    }
}

TEST_F(CatalogUpdaterTest, ArchiveEntriesAreExtractedByTheirBaseName)
{
    // Where the unpacked file lies when its install begins.
    QStringList unpacked;
    // During an install step the probe lists every file under FDir except the logs, the catalog
    // folder and the reference files, so what remains is where the package was unpacked; paths are
    // kept relative to FDir.
    FProbe = [&](TCatalogUpdater& aUpdater) {
        if (!aUpdater.ProgressText().startsWith(QStringLiteral("Installing")))
            return;
        QDirIterator it(FDir.path(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (!path.startsWith(FDir.path() + QStringLiteral("/logs/")) &&
                !path.startsWith(FDir.path() + QStringLiteral("/db/")) && !path.contains(QStringLiteral("/ref")))
                unpacked.append(path.mid(FDir.path().size()));
        }
    };
    // "../x" would land beside the working folder, "sub/dir/svxc.s3db" below it.
    const struct {
        const char* fault;
        const char* name;
    } cases[] = {{"dotdot", "x"}, {"nested", "svxc.s3db"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        unpacked.clear();
        // The catalog file is removed so the store offers the full package, whose archive entry
        // the fault gives an odd name.
        FCatalog.reset();
        QFile::remove(CatalogPath());
        OpenCatalog();
        Store().Control(QJsonObject{{QStringLiteral("catalog"),
                                     QJsonObject{{QStringLiteral("faults"), QJsonObject{{QStringLiteral("1"), QString::fromUtf8(c.fault)}}}}}});
        TCatalogUpdater updater(FCatalog.get(), FConnection.get());
        ASSERT_TRUE(Run(updater)) << updater.ErrorMessage().toStdString();
        // The full package installs although its file was unpacked under a name other than the
        // catalog's, so the install does not depend on the entry's name.
        EXPECT_EQ(FCatalog->DataVersion(), 1u);
        // Only the unpacked file, directly in the private working folder.
        ASSERT_EQ(unpacked.size(), 1) << unpacked.join(QLatin1Char(' ')).toStdString();
        // The relative path must be a single file directly inside a sorvelinx-catalog- folder
        // under the test's tmp folder; the capture is the file name left once the entry's folders
        // were dropped.
        static const QRegularExpression inWorkFolder(QStringLiteral("^/tmp/sorvelinx-catalog-[^/]+/([^/]+)$"));
        const QRegularExpressionMatch m = inWorkFolder.match(unpacked[0]);
        ASSERT_TRUE(m.hasMatch()) << unpacked[0].toStdString();
        EXPECT_EQ(m.captured(1), QString::fromUtf8(c.name));
    }

    // The same for a partial package.
    unpacked.clear();
    StartFromFullPackage();
    // Version 2 limits the store to one partial package; the null fault clears the one the loop
    // above set on package 1, and package 2 gets the dotdot entry.
    Store().Control(QByteArray(R"({"catalog": {"version": 2, "faults": {"1": null, "2": "dotdot"}}})"));
    {
        TCatalogUpdater updater(FCatalog.get(), FConnection.get());
        ASSERT_TRUE(Run(updater)) << updater.ErrorMessage().toStdString();
    }
    EXPECT_EQ(FCatalog->DataVersion(), 2u);
    EXPECT_EQ(DumpCatalog(CatalogPath()), Reference(2));
    ASSERT_EQ(unpacked.size(), 1);
    EXPECT_TRUE(unpacked[0].startsWith(QStringLiteral("/tmp/sorvelinx-catalog-")) && unpacked[0].endsWith(QStringLiteral("/x")))
        << unpacked[0].toStdString();
    EXPECT_TRUE(TempEntries().isEmpty()) << TempEntries().join(QLatin1Char(' ')).toStdString();
}

TEST_F(CatalogUpdaterTest, EmptyFullPackage)
{
    // With an empty full package the run fails while decompressing, and no catalog file is
    // created, so the object stays unconnected.
    Store().Control(QByteArray(R"({"catalog": {"faults": {"1": "empty_zip"}}})"));
    TCatalogUpdater updater(FCatalog.get(), FConnection.get());
    EXPECT_FALSE(Run(updater));
    EXPECT_EQ(updater.ErrorMessage(), QStringLiteral("Zip is empty"));
    EXPECT_EQ(FTexts.last(), QStringLiteral("Decompressing..."));
    EXPECT_FALSE(FCatalog->Connected());
    EXPECT_FALSE(QFileInfo::exists(CatalogPath()));
}

// Each case replaces the store's answer with its own XML and checks the error message and the
// caption. The caption changes as soon as the update type is read, so cases failing after that
// show full or partial. Values and element names are compared case-sensitively: YES, Partial and
// File_update are not recognised, and a partial answer ignores file_full. A missing size is read
// as an empty string and fails integer conversion.
TEST_F(CatalogUpdaterTest, UpdateInformationAnswers)
{
    StartFromFullPackage();
    const QString package = Store().Url(QStringLiteral("/catalog/svc_000002.zip"));
    struct Case {
        const char* name;
        QString catalog; // the catalog element
        const char* message;
        const char* caption;
    };
    // The one file entry points to the store's partial package 2, so the last run below can really
    // install it.
    const QString file = QStringLiteral("<file_update version=\"2\" size=\"10\">%1</file_update>").arg(package);
    const Case cases[] = {
        {"no catalog element", QStringLiteral("<other/>"), "Unexpected format", "SorvelinX catalog update"},
        {"not updated", QStringLiteral("<catalog updated=\"no\"/>"), "Update not found", "SorvelinX catalog update"},
        {"updated in capitals", QStringLiteral("<catalog updated=\"YES\" updatetype=\"partial\">%1</catalog>").arg(file),
         "Update not found", "SorvelinX catalog update"},
        {"no update type", QStringLiteral("<catalog updated=\"yes\">%1</catalog>").arg(file), "Update type not found",
         "SorvelinX catalog update"},
        {"update type in capitals", QStringLiteral("<catalog updated=\"yes\" updatetype=\"Partial\">%1</catalog>").arg(file),
         "Update type not found", "SorvelinX catalog update"},
        {"full without its file", QStringLiteral("<catalog updated=\"yes\" updatetype=\"full\">%1</catalog>").arg(file),
         "Full file node not found", "SorvelinX catalog full update"},
        {"partial without files",
         QStringLiteral("<catalog updated=\"yes\" updatetype=\"partial\"><file_full version=\"1\" size=\"1\">u</file_full><File_update version=\"2\" size=\"1\">u</File_update></catalog>"),
         "Update list empty", "SorvelinX catalog partial update"},
        {"version not a number",
         QStringLiteral("<catalog updated=\"yes\" updatetype=\"partial\"><file_update version=\"x\" size=\"10\">u</file_update></catalog>"),
         "'x' is not a valid integer value", "SorvelinX catalog partial update"},
        {"size missing",
         QStringLiteral("<catalog updated=\"yes\" updatetype=\"full\"><file_full version=\"1\">u</file_full></catalog>"),
         "'' is not a valid integer value", "SorvelinX catalog full update"},
    };
    const QString before = DumpCatalog(CatalogPath());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store().Control(QJsonObject{{QStringLiteral("catalog"),
                                     QJsonObject{{QStringLiteral("answer"), QStringLiteral("<response>%1</response>").arg(c.catalog)}}}});
        TCatalogUpdater updater(FCatalog.get(), FConnection.get());
        EXPECT_FALSE(Run(updater));
        EXPECT_EQ(updater.ErrorMessage(), QString::fromUtf8(c.message));
        EXPECT_EQ(updater.Caption(), QString::fromUtf8(c.caption));
        EXPECT_EQ(FCatalog->DataVersion(), 1u);
    }
    // No case requested a package, and the catalog is unchanged.
    EXPECT_EQ(DumpCatalog(CatalogPath()), before);
    EXPECT_TRUE(PackageRequests().isEmpty());

    // Other children of a partial answer are skipped; one package shows no count.
    Store().Control(QJsonObject{{QStringLiteral("catalog"), QJsonObject{{QStringLiteral("answer"),
        QStringLiteral("<response><catalog updated=\"yes\" updatetype=\"partial\"><note/>%1<file_full version=\"9\" size=\"1\">u</file_full></catalog></response>").arg(file)}}}});
    TCatalogUpdater updater(FCatalog.get(), FConnection.get());
    // The note element and the file_full are skipped, leaving one package; its steps show no
    // count, and the catalog reaches version 2.
    ASSERT_TRUE(Run(updater)) << updater.ErrorMessage().toStdString();
    EXPECT_EQ(updater.UpdateList().size(), 1);
    EXPECT_EQ(FTexts.last(), QStringLiteral("Installing..."));
    EXPECT_EQ(FCatalog->DataVersion(), 2u);
}

TEST_F(CatalogUpdaterTest, CancelStopsTheRun)
{
    // Start begins the run without blocking, unlike Execute; the store holds the information
    // answer for a second, so the run is in cusRetrieving when Cancel is called.
    Store().Control(QByteArray(R"({"delay": {"catalogupdate": 1.0}})"));
    TCatalogUpdater updater(FCatalog.get(), FConnection.get());
    updater.SetTempFolder(TempFolder());
    updater.Start();
    ASSERT_TRUE(WaitFor([&] { return updater.State() == cusRetrieving; }));
    EXPECT_EQ(updater.ProgressText(), QStringLiteral("Retrieving info..."));
    // Cancel takes effect at once: the state is cusCanceled, the run counts as done but not
    // successful, and no HTTP request is left open.
    updater.Cancel();
    EXPECT_EQ(updater.State(), cusCanceled);
    EXPECT_TRUE(updater.Done());
    EXPECT_FALSE(updater.Succeeded());
    EXPECT_EQ(HttpManager->RequestCount(), 0);
    // Waiting 300 ms on a predicate that never holds gives any late answer time to arrive; the
    // state must still be canceled and no package fetched.
    WaitFor([] { return false; }, 300);
    EXPECT_EQ(updater.State(), cusCanceled);
    EXPECT_TRUE(PackageRequests().isEmpty());
}

TEST_F(CatalogUpdaterTest, PackagesAreUnpackedBesideTheCatalogAndWithinALimit)
{
    StartFromFullPackage();
    const QString atOne = DumpCatalog(CatalogPath());
    {
        // An entry beyond the limit is refused; the catalog stays as it was.
        TCatalogUpdater updater(FCatalog.get(), FConnection.get());
        // A limit of 100 bytes is below the size of the unpacked entry, so the first package is
        // refused.
        updater.SetMaxEntrySize(100);
        EXPECT_FALSE(Run(updater));
        EXPECT_TRUE(updater.ErrorMessage().startsWith(QStringLiteral("The archive entry")))
            << updater.ErrorMessage().toStdString();
    }
    EXPECT_EQ(FCatalog->DataVersion(), 1u);
    EXPECT_EQ(DumpCatalog(CatalogPath()), atOne);
    EXPECT_TRUE(TempEntries().isEmpty()) << TempEntries().join(QLatin1Char(' ')).toStdString();

    // By default the packages are unpacked in a folder beside the catalog
    // (one file system: the install is a rename), gone afterwards.
    const auto workFolders = [this] {
        // These are the sorvelinx-catalog-* entries in the catalog folder, where the updater makes
        // its working folder when no temp folder is set.
        return QDir(CatalogFolder()).entryList({QStringLiteral("sorvelinx-catalog-*")}, QDir::AllEntries);
    };
    bool besideCatalog = false;
    // The probe notes whether such a folder exists during an install step; the |= keeps a true
    // once any package showed it.
    FProbe = [&](TCatalogUpdater& aUpdater) {
        if (aUpdater.ProgressText().startsWith(QStringLiteral("Installing")))
            besideCatalog |= !workFolders().isEmpty();
    };
    {
        TCatalogUpdater updater(FCatalog.get(), FConnection.get());
        ASSERT_TRUE(Run(updater, 0, false)) << updater.ErrorMessage().toStdString();
    }
    // The probe captures locals by reference, so it is cleared before they go out of scope.
    FProbe = nullptr;
    EXPECT_TRUE(besideCatalog);
    EXPECT_TRUE(workFolders().isEmpty()) << workFolders().join(QLatin1Char(' ')).toStdString();
    // At least one package was installed through the default working folder.
    EXPECT_GT(FCatalog->DataVersion(), 1u);
}
