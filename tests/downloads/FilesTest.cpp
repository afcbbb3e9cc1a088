/*
 * Unit tests for the download list: basket answers applied through the fixture, the reading of
 * single XML elements into file records, deletion reports, job counting, restarts from saved rows,
 * naming and recovery of working files, and the speed and time figures the view shows. Most tests
 * apply answers with Apply, work on items through BeginJob, StoreBlock and EndJob, flush posted
 * saves, and then compare each saved row with its item through ExpectRowsMatchItems. A restart is
 * made by NewList followed by Load on the same database. BasketTest runs each BasketCase in a
 * fixed order: the earlier answers, Prepare, the answer under test, then the list, log and Check
 * assertions.
 */
#include "FilesFixture.h"

#include "base/FileUtils.h"
#include "downloads/CrashPoint.h"
#include "common/CommaLocale.h"
#include "common/TestUtils.h"
#include "log/Exception.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <cmath>
#include <optional>
#include <thread>

using namespace filestest;

namespace {

using ItemStates = std::vector<std::pair<int32_t, TFileState>>;

// Pairs each item's UniqID with its state in list order, so a case can compare both the order and
// the states of the whole list in one expectation.
ItemStates States(const TFiles& aFiles)
{
    ItemStates states;
    for (int i = 0; i < aFiles.Count(); ++i)
        states.emplace_back(aFiles.Items(i)->UniqID(), aFiles.Items(i)->FileState());
    return states;
}

// Downloads every free block of the item in one job.
void DownloadAllBlocks(TFileItem* aItem)
{
    // Everything runs in one job: each block taken is stored and then freed, so the map ends fully
    // done, and EndJob(true) closes the job as completed.
    aItem->BeginJob();
    int32_t block = -1;
    while (aItem->BlockMap().GetDownloadBlock(block)) {
        StoreBlock(aItem, block);
        aItem->BlockMap().FreeBlock(block);
    }
    aItem->EndJob(true);
}

void WriteBytes(const QString& aPath, qint64 aSize)
{
    // Targets sit in Group/Album folders that may not exist yet, so the folder is made before the
    // file is written.
    QDir().mkpath(QFileInfo(aPath).path());
    testutil::WriteFile(aPath, QByteArray(aSize, 'x'));
}

// Turns an Exception into its message so a case can compare texts; a call that does not throw
// gives "(no error)", and exceptions of other types are not caught here and reach gtest.
QString ExceptionMessage(const std::function<void()>& aCall)
{
    try {
        aCall();
    } catch (const Exception& e) {
        return e.Message();
    }
    return QStringLiteral("(no error)");
}

// One table row for BasketTest; Result is what UpdateFiles must return for Answer, and
// AutoDownloading is published before the Before answers are applied, so it governs every answer
// in the case.
struct BasketCase {
    const char* Name;
    std::vector<QString> Before; // answers applied first
    std::function<void(FilesFixture&)> Prepare;
    QString Answer;
    bool Result;
    ItemStates Items; // the list afterwards, in order
    std::vector<std::pair<QString, QString>> Logs; // (source, message) that must be logged
    std::function<void(FilesFixture&)> Check;
    bool AutoDownloading = true;
};

// State the cases keep between Prepare and Check.
QString SavedPath;
// Kept alive from Prepare to Check so the comma locale is in force while the answer is parsed;
// BasketTest resets it again at its end, so a case that stops early does not leave it set for
// later tests.
std::unique_ptr<CommaLocale> Comma;

std::vector<BasketCase> BasketCases()
{
    // Messages the list logs when a basket answer removes an item and when an answer fails.
    const QString dropped = QStringLiteral("File was deleted from basket.");
    const QString refreshing = QStringLiteral("Downloads refreshing");
    return {
        {"FullDropsPartlyDownloadedFile",
         {Full({1, 2})},
         [](FilesFixture& f) {
             // Stores one of the file's blocks and flushes, so the working file and its row exist;
             // the answer then leaves ID 1 out and Check expects both to be gone.
             TFileItem* item = f.Item(1);
             item->BeginJob();
             int32_t block = -1;
             ASSERT_TRUE(item->BlockMap().GetDownloadBlock(block));
             StoreBlock(item, block);
             item->BlockMap().FreeBlock(block);
             item->EndJob(true);
             f.FFiles->FlushPendingSaves();
             SavedPath = item->FilePath();
             ASSERT_TRUE(QFileInfo::exists(SavedPath));
             // The row is checked before the answer so the later count of zero shows a removal and
             // not a save that never happened.
             ASSERT_EQ(f.Rows().count(1), 1u);
         },
         Full({2}),
         true,
         {{2, fsQueued}},
         {{"Song 1", dropped}},
         [](FilesFixture& f) {
             EXPECT_FALSE(QFileInfo::exists(SavedPath));
             EXPECT_EQ(f.Rows().count(1), 0u);
         }},
        {"FullKeepsFinishedFile",
         {Full({1, 2})},
         [](FilesFixture& f) {
             // A finished file with its target on disk; the answer leaves ID 1 out, yet the list,
             // row and file must all stay.
             TFileItem* item = f.Item(1);
             SavedPath = item->CreateFilePath();
             WriteBytes(SavedPath, 250000);
             item->SetFilePath(SavedPath);
             item->SetFileState(fsFinished);
             item->SaveSafe();
         },
         Full({2}),
         true,
         {{1, fsFinished}, {2, fsQueued}},
         {},
         [](FilesFixture& f) {
             // The target file is not deleted, unlike the working file in the case above.
             EXPECT_TRUE(QFileInfo::exists(SavedPath));
             EXPECT_EQ(f.Rows().at(1).FileState, fsFinished);
         }},
        {"FullKeepsFileWithAllBlocksOnDisk",
         {Full({1, 2})},
         [](FilesFixture& f) { DownloadAllBlocks(f.Item(1)); },
         Full({2}),
         true,
         {{1, fsQueued}, {2, fsQueued}},
         {},
         [](FilesFixture& f) { EXPECT_EQ(f.Item(1)->BlockMap().AsString(), QStringLiteral("111")); }},
        {"PartialDeletesOne",
         {Full({1, 2, 3})},
         nullptr,
         Answer("partial", Deleted(2)),
         true,
         {{1, fsQueued}, {3, fsQueued}},
         {{"Song 2", dropped}},
         nullptr},
        {"LetterCaseOfValuesAndExactElementNames",
         {Full({1, 2, 3})},
         nullptr,
         Answer("Partial", Deleted(1) + "<Deleted uniqid=\"2\"/><note uniqid=\"3\"/>text", "YES"),
         true,
         {{2, fsQueued}, {3, fsQueued}},
         {},
         nullptr},
        {"NotUpdatedChangesNothing",
         {Full({1})},
         nullptr,
         Answer("full", "", "no", "46000"),
         false,
         {{1, fsQueued}},
         {},
         [](FilesFixture& f) {
             // Two notifications of each kind: one for the Before answer and one for the answer
             // with updated="no"; its date 46000 is not taken, so the date stays 45000.5.
             EXPECT_EQ(f.FObserver.Rows, 2);
             EXPECT_EQ(f.FObserver.Info, 2);
             EXPECT_EQ(f.FFiles->LastUpdateDate(), 45000.5);
         }},
        {"EncodingFileQueuedWhenItsSizeArrives",
         {Answer("full", Updated(1, {{"filetype", "0"}, {"filesize", "0"}}))},
         [](FilesFixture& f) {
             // With a size of 0 the block map is empty and the item is marked as waiting for
             // encoding, so workers are not given it.
             EXPECT_TRUE(f.Item(1)->Encoding());
             EXPECT_EQ(f.Item(1)->ImageIndex(), IMAGE_WAIT_ENCODING);
             EXPECT_EQ(f.Item(1)->BlockMap().Count(), 0);
             // FindWaitingItem is called under the list lock, as the workers call it.
             std::lock_guard<TFiles> lock(*f.FFiles);
             EXPECT_EQ(f.FFiles->FindWaitingItem(), nullptr);
         },
         Answer("partial", Updated(1, {{"filetype", "0"}})),
         true,
         {{1, fsQueued}},
         {},
         [](FilesFixture& f) {
             // The partial answer brings the default size of 250000, so the item gets blocks and
             // becomes the waiting item; filetype 0 puts "OE " before the format.
             EXPECT_EQ(f.Item(1)->FileRec().Format, QStringLiteral("OE MP3, 192 kbps"));
             std::lock_guard<TFiles> lock(*f.FFiles);
             EXPECT_EQ(f.FFiles->FindWaitingItem(), f.Item(1));
         }},
        {"EncodingFilePausedWithoutAutoDownloading",
         {Answer("full", Updated(1, {{"filetype", "0"}, {"filesize", "0"}}))},
         [](FilesFixture& f) { EXPECT_TRUE(f.Item(1)->Encoding()); },
         Answer("partial", Updated(1, {{"filetype", "0"}})),
         true,
         {{1, fsPaused}},
         {},
         nullptr,
         false},
        {"FileExtensions",
         {},
         nullptr,
         Answer("full", Updated(1, {{"fileext", "mp3"}}) + Updated(2, {{"fileext", ".flac"}}) +
                            Updated(3, {{"fileext", ""}}) + Updated(4, {{"fileext", " ogg "}})),
         true,
         {{1, fsQueued}, {2, fsQueued}, {3, fsQueued}, {4, fsQueued}},
         {},
         [](FilesFixture& f) {
             // A leading dot is added when missing and surrounding spaces are trimmed (" ogg "
             // gives ".ogg"); an empty extension stays empty.
             EXPECT_EQ(f.Item(1)->FileRec().FileExtension, QStringLiteral(".mp3"));
             EXPECT_EQ(f.Item(2)->FileRec().FileExtension, QStringLiteral(".flac"));
             EXPECT_EQ(f.Item(3)->FileRec().FileExtension, QString());
             EXPECT_EQ(f.Item(4)->FileRec().FileExtension, QStringLiteral(".ogg"));
             // The fixture mask "%G/%A (%Y)/%T - %S" with the defaults gives Group/Album (2001)/07
             // - Song 1.mp3; track 7 is written with two digits.
             EXPECT_EQ(f.Item(1)->CreateFilePath(), Settings().DownloadFolder + "Group/Album (2001)/07 - Song 1.mp3");
             TFileItem* noExt = f.Item(3);
             // Without an extension both building the name and beginning a job fail with the same
             // message, and the failed BeginJob leaves no job counted.
             EXPECT_EQ(ExceptionMessage([noExt] { noExt->CreateFilePath(); }), QStringLiteral("File extension missed!"));
             EXPECT_EQ(ExceptionMessage([noExt] { noExt->BeginJob(); }), QStringLiteral("File extension missed!"));
             EXPECT_EQ(noExt->JobCount(), 0);
         }},
        {"BackquotesBecomeApostrophes",
         {},
         nullptr,
         Answer("full", Updated(1, {{"groupname", "Rock`n`Roll"}, {"albumname", "`Live`"}, {"songname", "Don`t"}})),
         true,
         {{1, fsQueued}},
         {},
         [](FilesFixture& f) {
             // Each backquote in group, album and song names becomes an apostrophe, wherever it
             // stands in the text.
             const TFileRec rec = f.Item(1)->FileRec();
             EXPECT_EQ(rec.GroupName, QStringLiteral("Rock'n'Roll"));
             EXPECT_EQ(rec.AlbumName, QStringLiteral("'Live'"));
             EXPECT_EQ(rec.SongName, QStringLiteral("Don't"));
         }},
        {"CostAndDateUnderCommaLocale",
         {},
         [](FilesFixture&) {
             // The cost 0.15 and the date 45000.25 must still read with a dot while the locale
             // uses a decimal comma; when the C library has no such locale, only Qt's default
             // locale is changed.
             Comma = std::make_unique<CommaLocale>();
             if (!Comma->CLocaleSet())
                 std::printf("note: no C library locale with a decimal comma; Qt's default locale only\n");
         },
         Answer("full", Updated(1, {{"filecost", "0.15"}}), "yes", "45000.25"),
         true,
         {{1, fsQueued}},
         {},
         [](FilesFixture& f) {
             // The cost is held scaled by 10000, so 0.15 gives 1500 in both the item and its saved
             // row.
             EXPECT_EQ(f.Item(1)->FileRec().FileCost.Scaled, 1500);
             EXPECT_EQ(f.FFiles->LastUpdateDate(), 45000.25);
             EXPECT_EQ(f.Rows().at(1).FileRec.FileCost.Scaled, 1500);
             // Resetting here restores the locale before ExpectRowsMatchItems runs.
             Comma.reset();
         }},
        {"MalformedAttributeKeepsEarlierItemsAndRemovesNothing",
         {Full({1, 2})},
         nullptr,
         Answer("full", Updated(3) + Updated(4, {{"duration", "abc"}}) + Updated(5), "yes", "46000"),
         false,
         {{1, fsQueued}, {2, fsQueued}, {3, fsQueued}},
         {{refreshing, "Error at update user basket: Wrong response format!"}},
         [](FilesFixture& f) { EXPECT_EQ(f.FFiles->LastUpdateDate(), 45000.5); }},
        {"MalformedDeletedElement",
         {Full({1, 2})},
         nullptr,
         Answer("partial", Deleted(1) + "<deleted uniqid=\"x\"/>"),
         false,
         {{1, fsQueued}, {2, fsQueued}},
         {{refreshing, "Error at update user basket: Wrong response format!"}},
         nullptr},
        {"UnknownUpdateType",
         {Full({1})},
         nullptr,
         Answer("sometimes", Updated(2)),
         false,
         {{1, fsQueued}},
         {{refreshing, "Error at update user basket: IDENT_INVALID_RESPONSE_FORMAT"}},
         nullptr},
        {"DateWithDecimalComma",
         {},
         nullptr,
         Answer("full", Updated(1), "yes", "45000,5"),
         false,
         {},
         {{refreshing, "Error at update user basket: '45000,5' is not a valid floating point value"}},
         [](FilesFixture& f) { EXPECT_EQ(f.FFiles->LastUpdateDate(), 0.0); }},
        {"UpdatedFileKeepsItsState",
         {Full({1})},
         [](FilesFixture& f) { f.Item(1)->Pause(); },
         Answer("partial", Updated(1, {{"songname", "New name"}, {"format", "MP3 320 kbps"}})),
         true,
         {{1, fsPaused}},
         {},
         [](FilesFixture& f) {
             // The answer changes the song name and the format but the paused state stays;
             // filetype 1 puts "VIP " before the new format, and ShortFormat keeps its second and
             // last words.
             EXPECT_EQ(f.Item(1)->FileRec().SongName, QStringLiteral("New name"));
             EXPECT_EQ(f.Item(1)->FileRec().Format, QStringLiteral("VIP MP3 320 kbps"));
             EXPECT_EQ(f.Item(1)->ShortFormat(), QStringLiteral("MP3 kbps"));
         }},
    };
}

// Each parameter is one BasketCase, run on a fresh fixture with its own database and download
// folder.
class BasketTest : public FilesFixture, public ::testing::WithParamInterface<BasketCase> {};

TEST_P(BasketTest, AppliesAnswer)
{
    const BasketCase& c = GetParam();
    // Published before the Before answers, so they too are applied with the case's
    // AutoDownloading.
    Settings().AutoDownloading = c.AutoDownloading;
    Settings().Publish();
    for (const QString& answer : c.Before)
        ASSERT_TRUE(Apply(answer));
    if (c.Prepare)
        c.Prepare(*this);
    // Saves posted by Prepare reach the database before the answer under test, so the final row
    // comparison sees only what that answer changed.
    FFiles->FlushPendingSaves();

    EXPECT_EQ(Apply(c.Answer), c.Result);
    EXPECT_EQ(States(*FFiles), c.Items);
    for (const auto& [source, message] : c.Logs)
        EXPECT_TRUE(Logged(source, message)) << source.toStdString() << ": " << message.toStdString();
    if (c.Check)
        c.Check(*this);
    // The view and the main window hear of every answer.
    EXPECT_EQ(FObserver.Rows, int(c.Before.size()) + 1);
    EXPECT_EQ(FObserver.Info, int(c.Before.size()) + 1);
    ExpectRowsMatchItems();
    // Run after Check so the locale is restored even when a case's Check was skipped by a failed
    // assertion.
    Comma.reset();
}

// gtest uses each case's Name as the test name, so names must be unique and contain only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Files, BasketTest, ::testing::ValuesIn(BasketCases()),
                         [](const ::testing::TestParamInfo<BasketCase>& aInfo) { return aInfo.param.Name; });

using FilesTest = FilesFixture;

// An answer without a mydownloads element, or an empty document, makes UpdateFiles throw an
// ELogMngrException instead of returning false, and the list keeps its single item.
TEST_F(FilesTest, AnswerWithoutMyDownloadsIsRefused)
{
    ASSERT_TRUE(Apply(Full({1})));
    for (const char* xml : {"<answer><downloads updated=\"yes\"/></answer>", ""}) {
        pugi::xml_document doc;
        doc.load_string(xml);
        double date = 0;
        try {
            // Each call must throw; if it returns, the case fails with the XML text that was
            // accepted.
            FFiles->UpdateFiles(doc, date);
            ADD_FAILURE() << "no error for " << xml;
        } catch (const ELogMngrException& e) {
            EXPECT_EQ(e.Source(), QStringLiteral("TFiles.UpdateFiles"));
            EXPECT_EQ(e.Message(), QStringLiteral("INVALID_RESPONSE_FORMAT"));
        }
    }
    // Three view notifications: the first answer plus one for each refused answer, so a refusal
    // still reaches the view.
    EXPECT_EQ(FObserver.Rows, 3);
    EXPECT_EQ(IDs(), std::vector<int32_t>{1});
}

TEST(XmlToFileRec, Conversions)
{
    // A null Check means the element must be refused with "Wrong response format!".
    struct Case {
        Attrs Changes;
        std::function<void(const TFileRec&)> Check; // null: "Wrong response format!"
    };
    // Builds a check that compares one field read by aGet with aExpected, so most cases fit on one
    // line.
    const auto field = [](auto aGet, auto aExpected) {
        return [aGet, aExpected](const TFileRec& aRec) { EXPECT_EQ(aGet(aRec), aExpected); };
    };
    const auto format = [](const TFileRec& r) { return r.Format; };
    const auto track = [](const TFileRec& r) { return int(r.TrackNum); };
    const auto year = [](const TFileRec& r) { return r.AlbumYear; };
    const auto cost = [](const TFileRec& r) { return r.FileCost.Scaled; };
    // Per these cases: filetype 0 gives "OE", 2 and 4 "FREE", 3 "VIP", 9 no prefix, while 256 or
    // empty text is refused; tracknum and albumyear read empty or non-numeric text as 0 but refuse
    // negatives, and tracknum refuses values over 65535; filesize takes 0 to 4294967295 and
    // refuses empty text; filecost rounds to four decimals (1.23456 gives 12346) and refuses
    // commas, empty text and 1e300; duration stops at 65535; uniqid accepts -3 but refuses
    // trailing letters and 2147483648.
    const std::vector<Case> cases = {
        {{}, [](const TFileRec& r) {
             // With no changes the defaults read back as they were written; the default filetype 1
             // is ftMp3VIP, and ".mp3" gets its dot.
             EXPECT_EQ(r.UniqID, 5);
             EXPECT_EQ(r.FileType, ftMp3VIP);
             EXPECT_EQ(r.GroupName, QStringLiteral("Group"));
             EXPECT_EQ(r.AlbumName, QStringLiteral("Album"));
             EXPECT_EQ(r.SongName, QStringLiteral("Song 5"));
             EXPECT_EQ(r.TrackNum, 7);
             EXPECT_EQ(r.AlbumYear, 2001u);
             EXPECT_EQ(r.Format, QStringLiteral("VIP MP3, 192 kbps"));
             EXPECT_EQ(r.FileExtension, QStringLiteral(".mp3"));
             EXPECT_EQ(r.FileSize, 250000u);
             EXPECT_EQ(r.FileCost.Scaled, 1500);
             EXPECT_EQ(r.Duration, 215);
             EXPECT_EQ(r.IPPort, QStringLiteral("10.0.0.1:8080"));
         }},
        {{{"filetype", "0"}}, field(format, QStringLiteral("OE MP3, 192 kbps"))},
        {{{"filetype", "2"}}, field(format, QStringLiteral("FREE MP3, 192 kbps"))},
        {{{"filetype", "3"}}, field(format, QStringLiteral("VIP MP3, 192 kbps"))},
        {{{"filetype", "4"}}, field(format, QStringLiteral("FREE MP3, 192 kbps"))},
        {{{"filetype", "9"}}, field(format, QStringLiteral("MP3, 192 kbps"))},
        {{{"filetype", "256"}}, nullptr},
        {{{"filetype", ""}}, nullptr},
        {{{"tracknum", ""}}, field(track, 0)},
        {{{"tracknum", "x"}}, field(track, 0)},
        {{{"tracknum", "65535"}}, field(track, 65535)},
        {{{"tracknum", "65536"}}, nullptr},
        {{{"tracknum", "-1"}}, nullptr},
        {{{"albumyear", ""}}, field(year, 0u)},
        {{{"albumyear", "1999x"}}, field(year, 0u)},
        {{{"albumyear", "-5"}}, nullptr},
        {{{"filesize", "4294967295"}}, [](const TFileRec& r) { EXPECT_EQ(r.FileSize, 4294967295u); }},
        {{{"filesize", "-1"}}, nullptr},
        {{{"filesize", "4294967296"}}, nullptr},
        {{{"filesize", ""}}, nullptr},
        {{{"filecost", "1.23456"}}, field(cost, int64_t(12346))},
        {{{"filecost", "2"}}, field(cost, int64_t(20000))},
        {{{"filecost", "0,15"}}, nullptr},
        {{{"filecost", "1,000.5"}}, nullptr},
        {{{"filecost", ""}}, nullptr},
        {{{"filecost", "1e300"}}, nullptr},
        {{{"duration", "65535"}}, [](const TFileRec& r) { EXPECT_EQ(r.Duration, 65535); }},
        {{{"duration", "65536"}}, nullptr},
        {{{"duration", ""}}, nullptr},
        {{{"uniqid", "12a"}}, nullptr},
        {{{"uniqid", "2147483648"}}, nullptr},
        {{{"uniqid", "-3"}}, [](const TFileRec& r) { EXPECT_EQ(r.UniqID, -3); }},
    };
    for (const Case& c : cases) {
        // Every case overrides attributes of the same element with ID 5, so only the changed
        // attribute differs between cases.
        const QString xml = Updated(5, c.Changes);
        SCOPED_TRACE(xml.toStdString());
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_string(xml.toUtf8().constData()));
        if (c.Check) {
            c.Check(XmlToFileRec(doc.document_element()));
        } else {
            EXPECT_EQ(ExceptionMessage([&doc] { XmlToFileRec(doc.document_element()); }),
                      QStringLiteral("Wrong response format!"));
        }
    }

    // A missing attribute reads as empty text.
    pugi::xml_document doc;
    // Only the attributes that have no accepted empty value are given; the others are absent.
    doc.load_string("<updated uniqid=\"1\" filetype=\"1\" filesize=\"10\" filecost=\"1\" duration=\"1\"/>");
    const TFileRec rec = XmlToFileRec(doc.document_element());
    EXPECT_EQ(rec.GroupName, QString());
    EXPECT_EQ(rec.IPPort, QString());
    EXPECT_EQ(rec.FileExtension, QString());
    // Filetype 1 still adds "VIP " to the empty format, which keeps its trailing space.
    EXPECT_EQ(rec.Format, QStringLiteral("VIP "));
}

TEST_F(FilesTest, DeletionReportsUnfinishedFilesOnly)
{
    // ID 17 has filetype 0, so the report marks it with FileOE0=1; 5 and 42 use the default type.
    ASSERT_TRUE(Apply(Answer("full", Updated(17, {{"filetype", "0"}}) + Updated(5) + Updated(42))));
    // 5 is finished, with its file on disk.
    TFileItem* finished = Item(5);
    const QString target = finished->CreateFilePath();
    // A finished item's target is written out so the test can show that deletion keeps it.
    WriteBytes(target, 250000);
    finished->SetFilePath(target);
    finished->SetFileState(fsFinished);
    // 17 has its working file.
    Item(17)->BeginJob();
    Item(17)->EndJob(true);
    const QString working = Item(17)->FilePath();
    ASSERT_TRUE(QFileInfo::exists(working));
    FFiles->FlushPendingSaves();
    // Taken after the answer, so the check below counts only the deletion.
    const int infoBefore = FObserver.Info;

    // One call for three items gives one report and one notification; the finished item 5 is left
    // out of the report, so it lists only 17 and 42, each line ending in CRLF.
    FFiles->DeleteFiles({Item(17), Item(5), Item(42)});
    EXPECT_EQ(FBodies, QStringList{"FileCount=2\r\nFileID0=17\r\nFileOE0=1\r\nFileID1=42\r\nFileOE1=0\r\n"});
    EXPECT_EQ(FFiles->Count(), 0);
    EXPECT_TRUE(Rows().empty());
    EXPECT_FALSE(QFileInfo::exists(working));
    EXPECT_TRUE(QFileInfo::exists(target)) << "a finished file stays on disk";
    EXPECT_EQ(FObserver.Info, infoBefore + 1);

    // Only finished items: removed locally, nothing sent.
    ASSERT_TRUE(Apply(Full({1, 2})));
    Item(1)->SetFileState(fsFinished);
    EXPECT_TRUE(FFiles->CanDeleteFinished());
    FFiles->DeleteFinished();
    // Still one body: removing only finished items sends no report.
    EXPECT_EQ(FBodies.size(), 1);
    EXPECT_EQ(IDs(), std::vector<int32_t>{2});
    EXPECT_FALSE(FFiles->CanDeleteFinished());
    ExpectRowsMatchItems();
}

TEST_F(FilesTest, DeletionReportFailureReachesCallerAfterLocalRemoval)
{
    ASSERT_TRUE(Apply(Full({1, 2})));
    // A hook that throws stands for a report the server refused; the item is removed locally
    // before the exception reaches the caller.
    FFiles->SetDeleteFilesHook([](const QString&) { throw Exception(QStringLiteral("INVALID_RESPONSE")); });
    EXPECT_EQ(ExceptionMessage([this] { FFiles->DeleteFile(0); }), QStringLiteral("INVALID_RESPONSE"));
    EXPECT_EQ(IDs(), std::vector<int32_t>{2});
    FFiles->SetDeleteFilesHook(nullptr);
    // With no hook the call still throws, after removing the item, so the list ends empty.
    EXPECT_THROW(FFiles->DeleteFile(0), Exception);
    EXPECT_EQ(FFiles->Count(), 0);
    // One notification for the answer and one for each of the two deletions, both of which threw.
    EXPECT_EQ(FObserver.Info, 1 + 2);
    // Deleting at index 0 of an empty list throws instead of touching memory.
    EXPECT_THROW(FFiles->DeleteFile(0), Exception) << "index out of bounds";
    ExpectRowsMatchItems();
}

TEST_F(FilesTest, SavePostedForDeletedItemWritesNothing)
{
    ASSERT_TRUE(Apply(Full({1, 2})));
    TFileItem* first = Item(1);
    TFileItem* second = Item(2);
    second->SetFileKey(QString(64, QLatin1Char('k')));
    // Saves requested from another thread stay pending until the main thread flushes them, so both
    // are counted before the deletion.
    std::thread worker([first, second] {
        first->SaveSafe();
        second->SaveSafe();
    });
    worker.join();
    EXPECT_EQ(FFiles->PendingSaveCount(), 2);
    // Index 0 is item 1; its pending save must write nothing, while item 2's save still lands with
    // its key.
    FFiles->DeleteFile(0);
    FFiles->FlushPendingSaves();
    EXPECT_EQ(FFiles->PendingSaveCount(), 0);
    const auto rows = Rows();
    EXPECT_EQ(rows.count(1), 0u);
    EXPECT_EQ(rows.at(2).FileKey, QString(64, QLatin1Char('k')));
}

TEST_F(FilesTest, RestartResumesWithDoneBlocksAndRefetchesBusyOnes)
{
    ASSERT_TRUE(Apply(Full({1})));
    TFileItem* item = Item(1);
    // BeginJob creates the working file at full size with the .downloading suffix, and the three
    // blocks taken are 102400, 102400 and 45200 bytes.
    item->BeginJob();
    const QString working = item->FilePath();
    EXPECT_TRUE(working.endsWith(QStringLiteral("Group/Album (2001)/07 - Song 1.mp3.downloading")));
    EXPECT_EQ(GetFileSize(working), 250000);
    int32_t blocks[3];
    for (int32_t& block : blocks)
        ASSERT_TRUE(item->BlockMap().GetDownloadBlock(block));
    // A real block at its place, so the resume keeps the file's contents.
    {
        QFile file(working);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        // The last block starts at 2 * 102400 = 204800, so 45200 'c' bytes fill it to the file's
        // end.
        file.seek(2 * FILE_BLOCK_SIZE);
        file.write(QByteArray(250000 - 2 * FILE_BLOCK_SIZE, 'c'));
    }
    StoreBlock(item, blocks[0]);
    StoreBlock(item, blocks[2]);
    // The program stops while block 1 is still being fetched.
    item->EndJob(false);
    FFiles->FlushPendingSaves();
    EXPECT_EQ(Rows().at(1).BlockMap, QStringLiteral("101"));
    NewList();

    // The reloaded item keeps its working path and map; two of three blocks give 67 percent after
    // rounding 66.7.
    FFiles->Load();
    ASSERT_EQ(FFiles->Count(), 1);
    item = FFiles->Items(0);
    EXPECT_TRUE(item->Queued());
    EXPECT_EQ(item->FilePath(), working);
    EXPECT_EQ(item->BlockMap().AsString(), QStringLiteral("101"));
    EXPECT_EQ(item->DownloadProgress(), 67);
    {
        std::lock_guard<TFiles> lock(*FFiles);
        ASSERT_EQ(FFiles->FindWaitingItem(), item);
        // The reloaded item is the first waiting item, and a job on it must reuse the existing
        // working file.
        item->BeginJob();
    }
    int32_t block = -1;
    ASSERT_TRUE(item->BlockMap().GetDownloadBlock(block));
    // Only block 1 is free again; blocks 0 and 2 are not handed out a second time.
    EXPECT_EQ(block, 1);
    EXPECT_FALSE(item->BlockMap().GetDownloadBlock(block));
    // Resuming kept the bytes already written at block 2.
    EXPECT_EQ(testutil::ReadFile(working).mid(2 * FILE_BLOCK_SIZE, 5), QByteArray("ccccc"));
    StoreBlock(item, 1);
    {
        std::lock_guard<TFiles> lock(*FFiles);
        item->EndJob(true);
    }
    ExpectRowsMatchItems();
    EXPECT_EQ(Rows().at(1).BlockMap, QStringLiteral("111"));
}

TEST_F(FilesTest, LoadSkipsBadRows)
{
    ASSERT_TRUE(Apply(Full({1, 2, 3})));
    Item(3)->Pause();
    FFiles->FlushPendingSaves();
    // FileState 9 is not a known state, so Load must skip row 2 and log the reason rather than
    // fail the whole list.
    FUserData->UserConnection().exec("update Downloads set FileState = 9 where ID = 2");
    // The saved update time becomes the list's LastUpdateDate after loading.
    FUserData->SetDownloadsUpdateTime(44000.5);
    NewList();
    FFiles->Load();
    EXPECT_EQ(States(*FFiles), (ItemStates{{1, fsQueued}, {3, fsPaused}}));
    EXPECT_EQ(FFiles->LastUpdateDate(), 44000.5);
    // FLog is guarded because log records may come from other threads.
    std::lock_guard<std::mutex> lock(FLogLock);
    ASSERT_FALSE(FLog.empty());
    EXPECT_EQ(FLog.back().Source, QStringLiteral("Loading saved downloads"));
    EXPECT_TRUE(FLog.back().Message.contains(QStringLiteral("FileState")));
}

TEST_F(FilesTest, PrepareFileErrors)
{
    struct Case {
        const char* Name;
        Attrs Changes;
        std::function<void(TFileItem*)> Setup;
        const char* Error;
    };
    const std::vector<Case> cases = {
        {"video", {{"filetype", "3"}}, nullptr, "Video is not supported!"},
        {"no extension", {{"fileext", ""}}, nullptr, "File extension missed!"},
    };
    // Each case gets a new ID through a partial answer, so earlier items stay in the list.
    int id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_TRUE(Apply(Answer("partial", Updated(id, c.Changes))));
        TFileItem* item = Item(id++);
        if (c.Setup)
            c.Setup(item);
        // BeginJob throws, and the failed job leaves no job counted and no download running.
        EXPECT_EQ(ExceptionMessage([item] { item->BeginJob(); }), QString::fromLatin1(c.Error));
        // The failed job is not counted: the item is free for the engine to decide.
        EXPECT_EQ(item->JobCount(), 0);
        EXPECT_FALSE(item->Downloading());
    }
    // A failure before the name is built leaves no path behind.
    FFiles->FlushPendingSaves();
    // Item 1 failed on its file type before a name was made, so its saved path stays empty.
    EXPECT_TRUE(Rows().at(1).FilePath.isEmpty());

    // A folder that cannot be created.
    WriteBytes(FTemp.path() + "/blocked", 1);
    Settings().DownloadFolder = FTemp.path() + "/blocked/";
    Settings().Publish();
    ASSERT_TRUE(Apply(Answer("partial", Updated(id))));
    TFileItem* item = Item(id);
    EXPECT_TRUE(ExceptionMessage([item] { item->BeginJob(); }).startsWith(QStringLiteral("Error creating")));
    EXPECT_EQ(item->JobCount(), 0);
}

TEST_F(FilesTest, FindWaitingItem)
{
    // Item 2 is 20 blocks long, enough to keep free blocks while FileJobCount jobs each take one.
    ASSERT_TRUE(Apply(Answer("full", Updated(1) + Updated(2, {{"filesize", QString::number(20 * FILE_BLOCK_SIZE)}}) +
                                         Updated(3))));
    // The lock is held to the end, as the workers hold it around FindWaitingItem and BeginJob.
    std::lock_guard<TFiles> lock(*FFiles);
    Item(1)->Pause();
    EXPECT_EQ(FFiles->FindWaitingItem(), Item(2)) << "first queued item in list order";

    // At most FileJobCount jobs on one file, while blocks are free.
    for (int i = 0; i < FileJobCount; ++i) {
        ASSERT_EQ(FFiles->FindWaitingItem(), Item(2));
        Item(2)->BeginJob();
        int32_t block = -1;
        ASSERT_TRUE(Item(2)->BlockMap().GetDownloadBlock(block));
    }
    EXPECT_EQ(Item(2)->JobCount(), FileJobCount);
    EXPECT_TRUE(Item(2)->BlockMap().HaveFree());
    // With FileJobCount jobs item 2 is skipped even though it has free blocks, and item 3 comes
    // next.
    EXPECT_EQ(FFiles->FindWaitingItem(), Item(3));

    // A file with jobs and no free block is not handed out; without jobs it is
    // (its last worker finalizes it).
    Item(3)->BeginJob();
    int32_t block = -1;
    // Stored blocks are never freed, so item 3 has jobs and no free block left.
    while (Item(3)->BlockMap().GetDownloadBlock(block))
        StoreBlock(Item(3), block);
    EXPECT_EQ(FFiles->FindWaitingItem(), nullptr);
    Item(3)->EndJob(true);
    // With no jobs and every block done, item 3 is handed out again so that a worker can finish
    // it.
    EXPECT_EQ(FFiles->FindWaitingItem(), Item(3));
    for (int i = 0; i < FileJobCount; ++i)
        Item(2)->EndJob(false);
    // Item 2 comes before item 3 in list order once its jobs end.
    EXPECT_EQ(FFiles->FindWaitingItem(), Item(2));
    EXPECT_THROW(Item(1)->EndJob(true), Exception) << "no job to end";
}

TEST_F(FilesTest, ItemRemovedWhileJobsRunLivesUntilItsLastJob)
{
    ASSERT_TRUE(Apply(Full({1, 2, 3})));
    TFileItem* item = Item(1);
    int32_t block = -1;
    {
        // Two jobs run on item 1 when it is deleted.
        std::lock_guard<TFiles> lock(*FFiles);
        item->BeginJob();
        item->BeginJob();
    }
    ASSERT_TRUE(item->BlockMap().GetDownloadBlock(block));
    // The item leaves the list at once but is kept as a removed item while its jobs run, so the
    // pointer held by the test stays valid.
    FFiles->DeleteFile(0);
    EXPECT_EQ(IDs(), (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(FFiles->RemovedPendingCount(), 1);
    // Its workers see it leave the queue and stop after their block.
    EXPECT_TRUE(item->Removed());
    EXPECT_FALSE(item->Queued());
    {
        std::lock_guard<TFiles> lock(*FFiles);
        EXPECT_EQ(FFiles->FindWaitingItem(), Item(2));
    }
    // A removed item takes no new job.
    EXPECT_THROW(item->BeginJob(), Exception);
    StoreBlock(item, block);
    item->BlockMap().FreeBlock(block);
    item->EndJob(true);
    FFiles->FlushPendingSaves();
    // Ending one of the two jobs is not enough; the item is kept until its last job ends and the
    // saves are flushed.
    EXPECT_EQ(FFiles->RemovedPendingCount(), 1) << "one job still runs";
    item->EndJob(true);
    FFiles->FlushPendingSaves();
    EXPECT_EQ(FFiles->RemovedPendingCount(), 0);

    // The same through the basket.
    item = Item(2);
    item->BeginJob();
    // A full answer that leaves ID 2 out removes it while a job runs, just as a user deletion
    // does.
    ASSERT_TRUE(Apply(Full({3})));
    EXPECT_EQ(IDs(), std::vector<int32_t>{3});
    EXPECT_EQ(FFiles->RemovedPendingCount(), 1);
    item->EndJob(true);
    FFiles->FlushPendingSaves();
    EXPECT_EQ(FFiles->RemovedPendingCount(), 0);
    ExpectRowsMatchItems();
}

TEST_F(FilesTest, QueueAndPause)
{
    ASSERT_TRUE(Apply(Full({1})));
    TFileItem* item = Item(1);
    // A queued item offers cancelling, not downloading.
    EXPECT_TRUE(item->CanCancelDownload());
    EXPECT_FALSE(item->CanDownload());
    item->Pause();
    EXPECT_TRUE(item->Paused());
    EXPECT_EQ(FFiles->QueuedCount(), 0);
    // Pausing an item that is not queued changes nothing and posts nothing.
    item->Pause(); // not queued: nothing
    FFiles->FlushPendingSaves();
    EXPECT_EQ(Rows().at(1).FileState, fsPaused);

    // Paused with an error shows the error image; Queue clears the error, logs the song and counts
    // the item as queued again.
    item->SetDownloadErrorOccured(true);
    EXPECT_EQ(item->ImageIndex(), IMAGE_ERROR);
    item->Queue();
    EXPECT_TRUE(item->Queued());
    EXPECT_FALSE(item->DownloadErrorOccured());
    EXPECT_EQ(FFiles->QueuedCount(), 1);
    EXPECT_TRUE(Logged(QStringLiteral("TFileItem.Queue"), QStringLiteral("Song 1 added to queue")));
    ExpectRowsMatchItems();
    // Queue and Pause leave a finished item finished.
    item->SetFileState(fsFinished);
    item->Queue();
    item->Pause();
    EXPECT_TRUE(item->Finished());
}

TEST(ShortFormat, ReadsTheFormatAsACommaList)
{
    // Per these cases, text with one or two fields comes back as it is, otherwise the second and
    // the last field are joined by a space; spaces and commas both separate fields, empty fields
    // count, and quotes group words, with a doubled quote inside them giving one quote.
    const std::pair<const char*, const char*> cases[] = {
        {"VIP MP3 192 kbps", "MP3 kbps"},
        {"VIP MP3, 192 kbps", "MP3 kbps"},
        {"MP3 192", "MP3 192"},
        {"MP3", "MP3"},
        {"", ""},
        {"OE \"Hi Fi\" 320", "Hi Fi 320"},
        {"OE \"say \"\"hi\"\"\" x", "say \"hi\" x"},
        {"a,,b", " b"},
        {"a, b,", "b "},
        {"  a   b  c  ", "b c"},
    };
    for (const auto& [format, shortFormat] : cases)
        EXPECT_EQ(ShortFormatOf(QString::fromLatin1(format)), QString::fromLatin1(shortFormat)) << format;
    const QString withNul = QStringLiteral("a b") + QChar(0) + QStringLiteral(" c d");
    EXPECT_EQ(ShortFormatOf(withNul), withNul) << "text ends at a NUL";
}

TEST_F(FilesTest, DisplayData)
{
    ASSERT_TRUE(Apply(Answer("full", Updated(1) + Updated(2, {{"filetype", "3"}}))));
    TFileItem* item = Item(1);
    // The display name leaves the track number unpadded; for filetype 3 the full name has no album
    // part.
    EXPECT_EQ(item->GetDisplayName(), QStringLiteral("Group \\ Album \\ 7 - Song 1"));
    EXPECT_EQ(Item(2)->GetFullFileName(), QStringLiteral("Group \\ Song 2"));
    EXPECT_EQ(item->ShortFormat(), QStringLiteral("MP3 kbps"));

    // Not downloading: no speed and no times.
    EXPECT_EQ(item->ImageIndex(), IMAGE_FILE_QUEUED);
    EXPECT_FALSE(item->DownloadSpeed());
    EXPECT_FALSE(item->DownloadElapsedTime());
    EXPECT_FALSE(item->DownloadEstimatedTime());
    // Before any job, speed and times are empty and progress is 0.
    EXPECT_EQ(item->DownloadProgress(), 0);

    item->BeginJob();
    EXPECT_EQ(item->ImageIndex(), IMAGE_FILE_DOWNLOADING);
    EXPECT_TRUE(item->Downloading());
    int32_t block = -1;
    ASSERT_TRUE(item->BlockMap().GetDownloadBlock(block));
    StoreBlock(item, block);
    // One of three blocks is done: 33 percent.
    EXPECT_EQ(item->DownloadProgress(), 33);

    // 1000 bytes in 0.1 s: 10000 bytes per second; 250000 - 102400 bytes to go.
    item->DwnldSpeedCalc().AddAt(1000, 0);
    item->DwnldSpeedCalc().AddAt(1000, 150);
    ASSERT_TRUE(item->DownloadSpeed());
    EXPECT_EQ(*item->DownloadSpeed(), 10000);
    ASSERT_TRUE(item->DownloadEstimatedTime());
    // 250000 - 102400 = 147600 bytes at 10000 bytes per second is 14.76 s, held as 14 whole
    // seconds and expressed as a fraction of a day.
    EXPECT_DOUBLE_EQ(*item->DownloadEstimatedTime(), 14.0 / 86400.0);
    ASSERT_TRUE(item->DownloadElapsedTime());
    EXPECT_LT(*item->DownloadElapsedTime(), 2.0 / 86400.0);

    // At most one refresh per 100 ms of tick count (exactly 100 is too early).
    item->RefreshDownloadVars(1000);
    item->DwnldSpeedCalc().AddAt(2000, 250); // now 20000 bytes per second over the window: 15000
    item->RefreshDownloadVars(1100);
    EXPECT_EQ(item->LastDownloadSpeed(), 10000);
    item->RefreshDownloadVars(1101);
    EXPECT_EQ(item->LastDownloadSpeed(), 15000);
    // The estimated time is in whole seconds: 147600 / 15000 = 9.
    EXPECT_EQ(item->LastEstimatedTime(), (250000 - 102400) / 15000);
    // Across the wrap-around of the tick counter.
    item->RefreshDownloadVars(4294967295u - 50);
    item->DwnldSpeedCalc().AddAt(3000, 350);
    item->RefreshDownloadVars(40);
    EXPECT_EQ(item->LastDownloadSpeed(), 15000);
    item->RefreshDownloadVars(60);
    EXPECT_EQ(item->LastDownloadSpeed(), std::llround(6000 / 0.3));

    item->EndJob(true);
    EXPECT_FALSE(item->DownloadSpeed());
    item->SetFileState(fsFinished);
    // A finished file shows progress 0, while a paused file shows its done blocks again.
    EXPECT_EQ(item->ImageIndex(), IMAGE_FINISHED);
    EXPECT_EQ(item->DownloadProgress(), 0);
    item->SetFileState(fsPaused);
    EXPECT_EQ(item->ImageIndex(), IMAGE_FILE_PAUSED);
    EXPECT_EQ(item->DownloadProgress(), 33);
}

} // namespace

// ---------------------------------------------------------------------------
// Downloads that never wedge or collide

namespace {

// Matches a part of any message, whatever its source.
bool LoggedContaining(FilesFixture& aFixture, const QString& aText)
{
    std::lock_guard<std::mutex> lock(aFixture.FLogLock);
    for (const TMessageRec& rec : aFixture.FLog)
        if (rec.Message.contains(aText))
            return true;
    return false;
}

// Takes every free block of a job begun on the item; the first aCount are
// written and done.
void DownloadBlocks(TFileItem* aItem, int aCount)
{
    int32_t block = -1;
    // Stops after aCount blocks or at the first time no block is free; each stored block is freed,
    // so it counts as done.
    for (int i = 0; i < aCount && aItem->BlockMap().GetDownloadBlock(block); ++i) {
        StoreBlock(aItem, block);
        aItem->BlockMap().FreeBlock(block);
    }
}

} // namespace

TEST_F(FilesTest, ASizeChangeOfAnUnfinishedFileStartsItsDownloadAgain)
{
    ASSERT_TRUE(Apply(Full({1})));
    TFileItem* item = Item(1);
    // Two of three blocks done and a key set, so the size change below must throw away both.
    item->BeginJob();
    DownloadBlocks(item, 2);
    item->EndJob(true);
    item->SetFileKey(QString(64, QLatin1Char('k')));
    const QString working = item->FilePath();
    ASSERT_EQ(GetFileSize(working), 250000);

    // The store encoded the file again: four blocks instead of three.
    ASSERT_TRUE(Apply(Answer("partial", Updated(1, {{"filesize", "350000"}}))));
    EXPECT_TRUE(item->Queued()) << "the state is kept";
    EXPECT_FALSE(QFileInfo::exists(working));
    EXPECT_EQ(item->BlockMap().AsString(), QStringLiteral("0000"));
    EXPECT_TRUE(item->FileKey().isEmpty());
    EXPECT_TRUE(LoggedContaining(*this, QStringLiteral("size changed from 250000 to 350000")));

    // The next job makes the working file again at the same path and the new length.
    item->BeginJob();
    EXPECT_EQ(item->FilePath(), working);
    EXPECT_EQ(GetFileSize(working), 350000);
    DownloadBlocks(item, 4);
    EXPECT_TRUE(item->BlockMap().Finished());
    item->EndJob(true);
    ExpectRowsMatchItems();
    EXPECT_EQ(Rows().at(1).BlockMap, QStringLiteral("1111"));

    // A finished file is the customer's: a later size is only recorded.
    item->SetFileState(fsFinished);
    ASSERT_TRUE(Apply(Answer("partial", Updated(1, {{"filesize", "150000"}}))));
    EXPECT_EQ(item->BlockMap().AsString(), QStringLiteral("1111"));
}

TEST_F(FilesTest, TheSameSongTwiceGetsTwoWorkingFilesAndTwoTargets)
{
    // The same song at two bit rates: the default mask gives both one name.
    ASSERT_TRUE(Apply(Answer("full", Updated(1, {{"songname", "Song"}, {"format", "MP3, 128 kbps"}}) +
                                         Updated(2, {{"songname", "Song"}, {"format", "MP3, 320 kbps"}}) +
                                         Updated(3, {{"songname", "Song"}}))));
    const QString folder = Settings().DownloadFolder + QStringLiteral("Group/Album (2001)/");
    // A file of the user's where the third would go.
    WriteBytes(folder + QStringLiteral("07 - Song (3).mp3"), 10);
    // Each BeginJob picks a name no other item and no file on disk holds, so the three working
    // files never share a path.
    for (int32_t id : {1, 2, 3})
        Item(id)->BeginJob();
    const std::map<int32_t, QString> expected = {
        {1, folder + QStringLiteral("07 - Song.mp3.downloading")},
        {2, folder + QStringLiteral("07 - Song (2).mp3.downloading")},
        {3, folder + QStringLiteral("07 - Song (4).mp3.downloading")},
    };
    for (const auto& [id, path] : expected) {
        SCOPED_TRACE(id);
        EXPECT_EQ(Item(id)->FilePath(), path);
        EXPECT_EQ(GetFileSize(path), 250000);
    }
    // The user's file still has its own 10 bytes.
    EXPECT_EQ(GetFileSize(folder + QStringLiteral("07 - Song (3).mp3")), 10);
    for (int32_t id : {1, 2, 3})
        Item(id)->EndJob(false);
    ExpectRowsMatchItems();

    // The names are the items' own across a restart.
    NewList();
    FFiles->Load();
    for (const auto& [id, path] : expected)
        EXPECT_EQ(Item(id)->FilePath(), path);
    // Deleting one leaves the other's working file alone.
    FFiles->DeleteFile(FFiles->IndexOf(Item(1)));
    EXPECT_FALSE(QFileInfo::exists(expected.at(1)));
    EXPECT_TRUE(QFileInfo::exists(expected.at(2)));
    Item(2)->BeginJob();
    EXPECT_EQ(Item(2)->FilePath(), expected.at(2));
    Item(2)->EndJob(false);

    // A user's file appearing at a download's target moves the download on,
    // with its blocks; the user's file is never touched.
    TFileItem* item = Item(3);
    item->BeginJob();
    DownloadBlocks(item, 1);
    item->EndJob(false);
    // A user's file now takes item 3's target name, so its next job must move it to another name.
    WriteBytes(folder + QStringLiteral("07 - Song (4).mp3"), 20);
    item->BeginJob();
    // The first free name: the first item's is free again since its deletion.
    EXPECT_EQ(item->FilePath().toStdString(), (folder + QStringLiteral("07 - Song.mp3.downloading")).toStdString());
    // The done block moves with the item, the old working file is removed, and the user's 20 bytes
    // stay untouched.
    EXPECT_EQ(item->BlockMap().AsString(), QStringLiteral("100"));
    EXPECT_FALSE(QFileInfo::exists(expected.at(3)));
    EXPECT_EQ(GetFileSize(folder + QStringLiteral("07 - Song (4).mp3")), 20);
    item->EndJob(false);
    ExpectRowsMatchItems();
}

TEST(RenameNoReplace, NeverReplacesAnExistingFile)
{
    QTemporaryDir dir;
    const QString from = dir.filePath(QStringLiteral("a.finalizing"));
    const QString to = dir.filePath(QStringLiteral("a.mp3"));
    testutil::WriteFile(from, QByteArray("new"));
    testutil::WriteFile(to, QByteArray("user's"));
    // The rename is refused with EOSError while the target exists, and both files keep their
    // contents.
    EXPECT_THROW(RenameNoReplace(from, to), EOSError);
    EXPECT_EQ(testutil::ReadFile(to), QByteArray("user's"));
    EXPECT_EQ(testutil::ReadFile(from), QByteArray("new"));
    QFile::remove(to);
    // Once the target is gone the same call succeeds and the source disappears.
    RenameNoReplace(from, to);
    EXPECT_EQ(testutil::ReadFile(to), QByteArray("new"));
    EXPECT_FALSE(QFileInfo::exists(from));
}

TEST_F(FilesTest, AWorkingFileOfTheWrongLengthAfterACrashIsCreatedAgain)
{
    // Runs with no done blocks and with two, so a saved map of either kind is thrown away.
    for (const int done : {0, 2}) {
        SCOPED_TRACE(done);
        ASSERT_TRUE(Apply(Full({1})));
        TFileItem* item = Item(1);
        item->BeginJob();
        DownloadBlocks(item, done);
        item->EndJob(false);
        FFiles->FlushPendingSaves();
        const QString working = item->FilePath();
        // The length never reached the disk.
        ASSERT_TRUE(QFile::resize(working, 4096));
        NewList();
        FFiles->Load();
        item = Item(1);
        // Loading alone keeps the saved done count; the length is checked only when a job begins.
        EXPECT_EQ(item->BlockMap().DoneCount(), done);
        item->BeginJob();
        EXPECT_EQ(item->FilePath(), working);
        EXPECT_EQ(GetFileSize(working), 250000);
        // The file is made again at 250000 bytes under the same name, every block is cleared, and
        // the wrong length is logged.
        EXPECT_EQ(item->BlockMap().AsString(), QStringLiteral("000")) << "its bytes cannot be trusted";
        EXPECT_TRUE(LoggedContaining(*this, QStringLiteral("has 4096 bytes instead of 250000")));
        item->EndJob(false);
        ExpectRowsMatchItems();
        // The deletion empties the list, so the next round starts again from Full({1}).
        FFiles->DeleteFile(0);
    }
}

TEST_F(FilesTest, AWorkingFileHasItsSpaceReservedAndAFullDiskFailsAtOnce)
{
    ASSERT_TRUE(Apply(Full({1, 2})));
    Item(1)->BeginJob();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(Item(1)->FilePath()).constData(), &st), 0);
    // Allocated, not a sparse file of that length.
    EXPECT_GE(int64_t(st.st_blocks) * 512, 250000);
    Item(1)->EndJob(false);

    // Cleared right after the call so later jobs run without the injected no-space failure.
    SetInjectedFault(FaultNoSpace);
    const QString error = ExceptionMessage([this] { Item(2)->BeginJob(); });
    SetInjectedFault(nullptr);
    // The job fails at once with no job counted and no partial working file, and once the failure
    // is cleared the same name is used.
    EXPECT_TRUE(error.startsWith(QStringLiteral("Not enough space on the disk for"))) << error.toStdString();
    EXPECT_EQ(Item(2)->JobCount(), 0);
    EXPECT_FALSE(QFileInfo::exists(Settings().DownloadFolder + QStringLiteral("Group/Album (2001)/07 - Song 2.mp3.downloading")))
        << "no half-made file is left";
    // Space again: the same name.
    Item(2)->BeginJob();
    EXPECT_TRUE(Item(2)->FilePath().endsWith(QStringLiteral("07 - Song 2.mp3.downloading")));
    Item(2)->EndJob(false);
}

TEST_F(FilesTest, AFailedSyncFetchesItsBlocksAgain)
{
    ASSERT_TRUE(Apply(Full({1})));
    TFileItem* item = Item(1);
    item->BeginJob();
    int32_t first = -1;
    int32_t second = -1;
    ASSERT_TRUE(item->BlockMap().GetDownloadBlock(first));
    ASSERT_TRUE(item->BlockMap().GetDownloadBlock(second));
    // Both blocks are written but not yet synced to disk.
    item->BlockWritten(first);
    item->BlockWritten(second);
    // The failing sync throws, and neither block counts as done or unsynced any more; the log
    // names both blocks.
    EXPECT_THROW(item->SyncBlocks([] { throw EOSError(QStringLiteral("Input/output error")); }, true, 0), EOSError);
    EXPECT_EQ(item->UnsyncedBlockCount(), 0);
    EXPECT_EQ(item->BlockMap().DoneCount(), 0);
    EXPECT_TRUE(LoggedContaining(*this, QStringLiteral("2 blocks are fetched again: Input/output error")));
    // A later sync that succeeds claims nothing of them; they are handed out again.
    EXPECT_FALSE(item->SyncBlocks([] {}, true, 0));
    int32_t block = -1;
    ASSERT_TRUE(item->BlockMap().GetDownloadBlock(block));
    // The first failed block is the first one handed out again.
    EXPECT_EQ(block, first);
    item->BlockMap().FreeBlock(block);
    item->EndJob(false);
    FFiles->FlushPendingSaves();
    // The saved map has no done block, so a restart fetches all three.
    EXPECT_EQ(Rows().at(1).BlockMap, QStringLiteral("000"));
}

TEST_F(FilesTest, PauseRacingTheFinishNeverLeavesATornItem)
{
    ASSERT_TRUE(Apply(Full({1})));
    TFileItem* item = Item(1);
    DownloadAllBlocks(item);
    const QString working = item->FilePath();
    const QString target = item->TargetPath();
    // 200 rounds to let the worker's Finish and the main thread's Pause meet in different orders.
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        item->SetFileState(fsQueued);
        item->SetFilePath(working);
        std::thread worker([&] {
            if (item->Finish(target))
                item->SaveSafe();
        });
        item->Pause();
        worker.join();
        const bool finished = item->Finished() && item->FilePath() == target;
        const bool paused = item->Paused() && item->FilePath() == working;
        // Either the finish won, with state and path both at the target, or the pause won, with
        // both still at the working file; a mix of the two must never be seen.
        ASSERT_TRUE(finished || paused);
        FFiles->FlushPendingSaves();
        ASSERT_NO_FATAL_FAILURE(ExpectRowsMatchItems());
    }
    // Paused before finalization ended: the target is the item's own output,
    // and resuming finalizes it again instead of refusing it.
    item->SetFileState(fsQueued);
    item->SetFilePath(working);
    item->Pause();
    // A paused item does not finish, and its path stays the working file.
    EXPECT_FALSE(item->Finish(target));
    EXPECT_TRUE(item->Paused());
    // The target now holds the item's own output; resuming must reuse the working file with its
    // done map instead of refusing the target as a user's file.
    WriteBytes(target, 250000);
    item->Queue();
    item->BeginJob();
    EXPECT_EQ(item->FilePath(), working);
    EXPECT_TRUE(item->BlockMap().Finished());
    item->EndJob(true);
}

TEST_F(FilesTest, ABasketAnswerFailingHalfWayKeepsTheDateOfTheLastRequest)
{
    ASSERT_TRUE(Apply(Full({1})));
    const double before = FFiles->LastUpdateDate();
    EXPECT_FALSE(FFiles->LastAnswerFailed());
    // ID 2 reads, ID 3 fails on its size, and ID 4 is never reached.
    const QString bad =
        Answer("partial", Updated(2) + Updated(3, {{"filesize", "many"}}) + Updated(4), "yes", "45100.5");
    pugi::xml_document doc;
    const QByteArray bytes = bad.toUtf8();
    ASSERT_TRUE(doc.load_buffer(bytes.constData(), size_t(bytes.size())));
    double date = -1;
    EXPECT_FALSE(FFiles->UpdateFiles(doc, date));
    // The date out-parameter is left as it was, so the next request uses the old date and asks for
    // the same changes again.
    EXPECT_EQ(date, -1) << "the session must ask again from the old date";
    EXPECT_EQ(FFiles->LastUpdateDate(), before);
    EXPECT_TRUE(FFiles->LastAnswerFailed());

    // An answer that changes nothing is not a failure.
    ASSERT_TRUE(Apply(Answer("partial", QString(), "no")) == false);
    EXPECT_FALSE(FFiles->LastAnswerFailed());
}

TEST_F(FilesTest, ASaveIsCommittedBeforeItsCallerActsOnIt)
{
    ASSERT_TRUE(Apply(Full({1})));
    TFileItem* item = Item(1);
    ASSERT_NE(item, nullptr);
    // The path is changed in memory only, so the row differs until this save commits.
    item->SetFilePath(FTemp.path() + QStringLiteral("/moved.mp3"));
    // What another process (or the next start after a crash) would read
    // while the caller acts on the save, say by deleting the working file.
    QString seen;
    bool saved = false;
    // The callback gets whether the save succeeded; it runs after the commit, so any other reader
    // already sees the new path.
    item->SaveSafe([&](bool aSaved) {
        saved = aSaved;
        // A second read-only connection sees only committed data, as another process or a later
        // start would.
        SQLite::Database other(QFile::encodeName(FUserData->DatabasePath()).toStdString(), SQLite::OPEN_READONLY);
        SQLite::Statement q(other, "select FilePath from Downloads where ID = 1");
        if (q.executeStep())
            seen = QString::fromStdString(q.getColumn(0).getString());
    });
    FFiles->FlushPendingSaves();
    EXPECT_TRUE(saved);
    EXPECT_EQ(seen, FTemp.path() + QStringLiteral("/moved.mp3"));
    // No commit is left pending once the flush has run the callback.
    EXPECT_FALSE(FUserData->HasPendingCommit());
}
