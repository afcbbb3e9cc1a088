// The Downloads tab against the demo store: a signed-in session, a real user
// database and the real engine, driven through real key and mouse events.
#include "common/DemoStore.h"
#include "common/GuiTestUtils.h"
#include "common/TestUtils.h"
#include "net/SessionTestSupport.h"

#include "base/ui/MainFormLinks.h"
#include "downloads/DownloadsCore.h"
#include "downloads/UserData.h"
#include "downloads/ui/DesktopNotifier.h"
#include "downloads/ui/DownloadFrame.h"
#include "downloads/ui/DownloadsModel.h"
#include "log/Exception.h"
#include "settings/Settings.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QAction>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QMenu>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

using testutil::WaitFor;

namespace {

// Basket answers of the session go to the frame, as the main window does it.
class TForwardingListener : public TConnectionListener {
public:
    void BalanceUpdated(const QString&) override {}
    void NotifyAppVersion(int, const QString&, const QString&) override {}
    void BasketUpdated(const pugi::xml_document& aXmlDoc) override
    {
        ++Answers;
        if (Frame)
            Frame->BasketUpdated(aXmlDoc);
    }
    TDownloadFrame* Frame = nullptr;
    int Answers = 0;
};

// The main window's side: the tab caption built from the queued count.
class TCaptionRecorder : public TMainFormLinks {
public:
    void OpenCatalogItem(int, int, int, int, int) override {}
    void PlayCatalogItem(int, int, int) override {}
    void SaveSearchHistory() override {}
    void UpdateDownloadInfo() override
    {
        const int queued = Frame ? Frame->GetQueuedCount() : 0;
        const QString caption = queued > 0 ? QStringLiteral("Downloads (%1)").arg(queued) : QStringLiteral("Downloads");
        if (Captions.isEmpty() || Captions.last() != caption)
            Captions << caption;
    }
    void CoverDownloaded(const QString&, int) override {}
    void RefreshBasket() override {}
    TDownloadFrame* Frame = nullptr;
    QStringList Captions;
};

class TRecordingNotifier : public TDesktopNotifier {
public:
    explicit TRecordingNotifier(QStringList& aTexts) : FTexts(aTexts) {}
    void Notify(const QString& aSummary, const QString&) override { FTexts << aSummary; }

private:
    QStringList& FTexts;
};

// Counts the key releases of the space bar that reach the frame's parent
// (the ones the grid did not consume).
class TKeyUpCounter : public QObject {
public:
    int Count = 0;
    bool eventFilter(QObject*, QEvent* aEvent) override
    {
        if (aEvent->type() == QEvent::KeyRelease && static_cast<QKeyEvent*>(aEvent)->key() == Qt::Key_Space)
            ++Count;
        return false;
    }
};

QJsonObject BasketFile(int aId, int aSize, const QString& aSong = QString())
{
    return QJsonObject{{"id", aId},
                       {"filetype", 1},
                       {"groupname", QStringLiteral("Кино Band")},
                       {"albumname", QStringLiteral("Long Takes")},
                       {"songname", aSong.isEmpty() ? QStringLiteral("Take %1").arg(aId) : aSong},
                       {"tracknum", aId % 100},
                       {"albumyear", 2021},
                       {"format", QStringLiteral("APE 900 kbps")},
                       {"fileext", QStringLiteral("ape")},
                       {"filesize", aSize},
                       {"filecost", QStringLiteral("0.5")},
                       {"duration", 60},
                       {"seed", 7}};
}

QJsonObject Basket(const QJsonArray& aFiles)
{
    return QJsonObject{{"basket", QJsonObject{{"files", aFiles}}}};
}

class DownloadFrameTest : public TSessionTest {
protected:
    void SetUp() override
    {
        TSessionTest::SetUp();
        ASSERT_TRUE(FTemp.isValid());
        FDownloads = FTemp.path() + QStringLiteral("/music");
        Settings().DownloadFolder = FDownloads + QLatin1Char('/');
        Settings().AutoDownloading = true;
        Settings().Publish(); // the download workers read the published values
        QDir(Settings().AppDataFolder()).removeRecursively();
        FConnection->SetListener(&FForward);
        SignIn();
        FUserData = std::make_unique<TUserData>();
        FUserData->Init(QStringLiteral("demo"));
        FUserData->UserConnection().exec("PRAGMA synchronous = OFF");
        SetMainFormLinks(&FLinks);
        // Quick idle looks and retries; the product's timings are the engine's tests' business.
        FOptions.IdleSleepMs = 50;
        FOptions.RetryPauseMs = 50;
        FOptions.MaxRetryPauseMs = 1000;
        FOptions.SyncIntervalMs = 200;
        FWindow.resize(1100, 420);
        new QVBoxLayout(&FWindow);
        FWindow.layout()->setContentsMargins(0, 0, 0, 0);
        FWindow.installEventFilter(&FKeyUps);
    }

    void TearDown() override
    {
        CloseFrame();
        SetMainFormLinks(nullptr);
        FUserData.reset();
        QDir(Settings().AppDataFolder()).removeRecursively();
        TSessionTest::TearDown();
    }

    TDownloadFrame& OpenFrame()
    {
        FFrame = new TDownloadFrame(&FWindow, *FUserData, *FConnection, FOptions);
        FFrame->SetNotifier(std::make_unique<TRecordingNotifier>(FNotices));
        FTester = std::make_unique<QAbstractItemModelTester>(FFrame->Model(),
                                                             QAbstractItemModelTester::FailureReportingMode::Fatal);
        FWindow.layout()->addWidget(FFrame);
        FForward.Frame = FFrame;
        FLinks.Frame = FFrame;
        FWindow.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&FWindow));
        FWindow.activateWindow();
        // No window manager under Xvfb: make it the active window for the shortcuts.
        QApplication::setActiveWindow(&FWindow);
        EXPECT_TRUE(QTest::qWaitForWindowActive(&FWindow));
        FFrame->DownloadGrid()->setFocus();
        return *FFrame;
    }

    void CloseFrame()
    {
        FForward.Frame = nullptr;
        FLinks.Frame = nullptr;
        FTester.reset();
        delete FFrame;
        FFrame = nullptr;
    }

    // A basket answer now, applied to the frame.
    void RefreshBasket(int aRows)
    {
        const int before = FForward.Answers;
        FFrame->RefreshBasket();
        ASSERT_TRUE(WaitFor([&] { return FForward.Answers > before; }, 20000));
        ASSERT_EQ(FFrame->Model()->rowCount(), aRows);
    }

    int RowOf(int aUniqID) const
    {
        TFileItem* item = FFrame->Core().Files().FindByUniqID(aUniqID);
        return item ? FFrame->Core().Files().IndexOf(item) : -1;
    }
    TFileItem* Item(int aUniqID) const { return FFrame->Core().Files().FindByUniqID(aUniqID); }

    void SelectRow(int aRow)
    {
        TDownloadGrid* grid = FFrame->DownloadGrid();
        grid->scrollTo(FFrame->Model()->index(aRow, NameColumn));
        const QRect cell = grid->visualRect(FFrame->Model()->index(aRow, NameColumn));
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, cell.center());
    }

    QString Cell(int aRow, int aColumn) const
    {
        return FFrame->Model()->index(aRow, aColumn).data().toString();
    }

    QString Target(int aId, const QString& aSong = QString()) const
    {
        return FDownloads + QStringLiteral("/Кино Band/Long Takes (2021)/%1 - %2.ape")
                                .arg(aId % 100, 2, 10, QLatin1Char('0'))
                                .arg(aSong.isEmpty() ? QStringLiteral("Take %1").arg(aId) : aSong);
    }

    QByteArray Plain(int aId)
    {
        int status = 0;
        const QByteArray data =
            testutil::FetchUrl(Store().Url(QStringLiteral("/fileserver/plain/%1").arg(aId)), {}, false, &status);
        EXPECT_EQ(status, 200);
        return data;
    }

    void SetLatency(int aMs)
    {
        Store().Control(QJsonObject{{"fileserver", QJsonObject{{"faults", QJsonObject{{"latency_ms", aMs}}}}}});
    }

    QJsonArray BlockLog()
    {
        return QJsonDocument::fromJson(testutil::FetchUrl(Store().Url(QStringLiteral("/fileserver/log")), {}, false))
            .array();
    }

    void Screenshot(const QString& aName)
    {
        EXPECT_TRUE(testutil::SaveScreenshot(&FWindow, aName));
    }

    QTemporaryDir FTemp;
    QString FDownloads;
    std::unique_ptr<TUserData> FUserData;
    TDownloadOptions FOptions;
    TForwardingListener FForward;
    TCaptionRecorder FLinks;
    QWidget FWindow;
    TKeyUpCounter FKeyUps;
    TDownloadFrame* FFrame = nullptr;
    std::unique_ptr<QAbstractItemModelTester> FTester;
    QStringList FNotices;
};

TEST_F(DownloadFrameTest, ABasketDownloadsWithLiveProgressAndTheCaptionCountsDown)
{
    Store().Control(Basket({BasketFile(3001, 4000000), BasketFile(3002, 1500000), BasketFile(3003, 250000)}));
    SetLatency(800); // the biggest file takes several seconds
    TDownloadFrame& frame = OpenFrame();
    QSignalSpy overall(&frame, &TDownloadFrame::OverallProgressChanged);
    QSignalSpy repaints(frame.Model(), &QAbstractItemModel::dataChanged);
    RefreshBasket(3);
    EXPECT_EQ(FLinks.Captions.value(0), QStringLiteral("Downloads (3)"));
    EXPECT_EQ(Cell(0, NameColumn), QStringLiteral("Кино Band \\ Long Takes \\ 1 - Take 3001"));
    EXPECT_EQ(Cell(0, FormatColumn), QStringLiteral("APE kbps"));
    EXPECT_EQ(Cell(0, DurationColumn), QStringLiteral("1:00"));
    EXPECT_EQ(Cell(0, PriceColumn), FileCostToStr(TCurrency::FromDouble(0.5)));

    // Live: the bar and the speed move while the biggest file is on its way.
    const int big = RowOf(3001);
    ASSERT_TRUE(WaitFor(
        [&] {
            const int percent = frame.Model()->index(big, ProgressColumn).data(ProgressRole).toInt();
            return percent >= 10 && percent < 90 && Cell(big, SpeedColumn).endsWith(QStringLiteral("/s")) &&
                   !Cell(big, ElapsedColumn).isEmpty() && !Cell(big, EstimatedColumn).isEmpty();
        },
        60000));
    EXPECT_FALSE(frame.Model()->index(big, StateColumn).data(Qt::DecorationRole).value<QIcon>().isNull());
    // One refresh paints the moving numbers, then the picture is taken.
    const qsizetype painted = repaints.size();
    ASSERT_TRUE(WaitFor([&] { return repaints.size() > painted; }, 10000));
    EXPECT_FALSE(Item(3001)->Finished());
    Screenshot(QStringLiteral("downloads-tab-mid-download"));

    ASSERT_TRUE(WaitFor(
        [&] {
            for (int id : {3001, 3002, 3003})
                if (!Item(id) || !Item(id)->Finished())
                    return false;
            return true;
        },
        120000));
    // The caption counts down to plain "Downloads" once the refresh has seen it.
    ASSERT_TRUE(WaitFor([&] { return FLinks.Captions.last() == QStringLiteral("Downloads"); }, 10000))
        << FLinks.Captions.join(u',').toStdString() << " queued " << frame.GetQueuedCount();
    for (int i = 1; i < FLinks.Captions.size(); ++i)
        EXPECT_NE(FLinks.Captions[i], QStringLiteral("Downloads (3)")) << FLinks.Captions.join(u',').toStdString();
    EXPECT_EQ(frame.Model()->index(big, ProgressColumn).data(ProgressRole).toInt(), 100);
    EXPECT_TRUE(Cell(big, SpeedColumn).isEmpty());

    // The files are where and what the headless command makes of the same basket.
    for (int id : {3001, 3002, 3003}) {
        EXPECT_TRUE(testutil::ReadFile(Target(id)) == Plain(id)) << id;
        EXPECT_FALSE(QFile::exists(Target(id) + QStringLiteral(".downloading")));
    }
    ASSERT_TRUE(WaitFor([&] { return FNotices.size() == 3; }, 5000));
    EXPECT_TRUE(FNotices.contains(QStringLiteral("Downloaded: Кино Band \\ Long Takes \\ 2 - Take 3002")))
        << FNotices.join(u',').toStdString();
    // The overall progress went up and ended with "nothing downloads".
    ASSERT_TRUE(WaitFor([&] { return !overall.isEmpty() && overall.last().at(0).toInt() == -1; }, 10000));
    int highest = -1;
    for (const auto& args : overall)
        highest = std::max(highest, args.at(0).toInt());
    EXPECT_GT(highest, 0);
    EXPECT_LE(highest, 100);
}

// The demo's real songs (made once in the build folder), as sorvelinx-sync's test uses them.
QString DemoSongs()
{
    static const QString dir = [] {
        const QString out = testutil::BinaryDir() + QStringLiteral("/demo-songs");
        const auto r = testutil::Run(testutil::Python(),
                                     {testutil::SourceDir() + QStringLiteral("/tools/demo-songs/make_demo.py"),
                                      QStringLiteral("--out"), out, QStringLiteral("--quiet")});
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        return out;
    }();
    return dir;
}

TEST_F(DownloadFrameTest, TheDemoSongsComeOutAsTheHeadlessCommandMakesThem)
{
    const QString data = DemoSongs() + QStringLiteral("/demo-data.json");
    testutil::TDemoStore store({QStringLiteral("--data"), data});
    ASSERT_TRUE(store.IsRunning());
    Settings().Port = uint16_t(store.Port());
    Settings().Publish(); // the download workers read the published values
    NewConnection();
    FConnection->SetListener(&FForward);
    SignIn();

    TDownloadFrame& frame = OpenFrame();
    const int before = FForward.Answers;
    frame.RefreshBasket();
    ASSERT_TRUE(WaitFor([&] { return FForward.Answers > before; }, 20000));
    ASSERT_GT(frame.Model()->rowCount(), 1);
    TFiles& files = frame.Core().Files();
    ASSERT_TRUE(WaitFor(
        [&] {
            for (int i = 0; i < files.Count(); ++i)
                if (!files.Items(i)->Finished() && !files.Items(i)->Encoding())
                    return false;
            return true;
        },
        180000));
    CloseFrame();
    // Paths by the default mask, audio identical to the originals, tags as
    // the basket names them, no working file: the checker of the headless
    // command's own test.
    const auto check = testutil::Run(testutil::Python(),
                                     {testutil::SourceDir() + QStringLiteral("/tools/demo-songs/check_downloads.py"),
                                      FDownloads, data});
    EXPECT_EQ(check.exitCode, 0) << check.out.toStdString() << check.err.toStdString();
}

TEST_F(DownloadFrameTest, SpaceToggleQueuedAndPausedAndLeavesOtherStatesAlone)
{
    Settings().AutoDownloading = false; // new files come paused
    Settings().Publish(); // the download workers read the published values
    Store().Control(Basket({BasketFile(4001, 50000), BasketFile(4002, 3000000), BasketFile(4003, 0)}));
    TDownloadFrame& frame = OpenFrame();
    RefreshBasket(3);
    ASSERT_EQ(Item(4001)->FileState(), fsPaused);
    ASSERT_EQ(Item(4003)->FileState(), fsEncoding);

    // The small one is resumed with the space bar and finishes.
    SelectRow(RowOf(4001));
    QTest::keyClick(frame.DownloadGrid(), Qt::Key_Space);
    EXPECT_EQ(Item(4001)->FileState(), fsQueued);
    ASSERT_TRUE(WaitFor([&] { return Item(4001)->Finished(); }, 30000));
    SetLatency(3000); // the big one stays on its way meanwhile

    struct TCase {
        int Id;
        TFileState Before;
        TFileState After;
        bool Consumed;
    };
    const TCase cases[] = {
        {4002, fsPaused, fsQueued, true},
        {4002, fsQueued, fsPaused, true},
        {4001, fsFinished, fsFinished, false},
        {4003, fsEncoding, fsEncoding, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Id << " from state " << int(c.Before));
        SelectRow(RowOf(c.Id));
        ASSERT_EQ(Item(c.Id)->FileState(), c.Before);
        const int passedOn = FKeyUps.Count;
        QTest::keyClick(frame.DownloadGrid(), Qt::Key_Space);
        EXPECT_EQ(Item(c.Id)->FileState(), c.After);
        EXPECT_EQ(FKeyUps.Count - passedOn, c.Consumed ? 0 : 1);
    }
    // The enabling rules follow the selected item.
    SelectRow(RowOf(4002));
    EXPECT_TRUE(frame.ResumeAction()->isEnabled());
    EXPECT_FALSE(frame.PauseAction()->isEnabled());
    SelectRow(RowOf(4003));
    EXPECT_FALSE(frame.ResumeAction()->isEnabled());
    EXPECT_FALSE(frame.PauseAction()->isEnabled());
    EXPECT_FALSE(frame.OpenFileFolderAction()->isEnabled());

    // The bottom bar's buttons act on every item that can, and the caption follows.
    ASSERT_EQ(Item(4002)->FileState(), fsPaused);
    QTest::mouseClick(frame.findChild<QToolButton*>(QStringLiteral("ResumeAllButton")), Qt::LeftButton);
    EXPECT_EQ(Item(4002)->FileState(), fsQueued);
    EXPECT_EQ(Item(4001)->FileState(), fsFinished);
    EXPECT_EQ(Item(4003)->FileState(), fsEncoding);
    EXPECT_EQ(FLinks.Captions.last(), QStringLiteral("Downloads (1)"));
    QTest::mouseClick(frame.findChild<QToolButton*>(QStringLiteral("PauseAllButton")), Qt::LeftButton);
    EXPECT_EQ(Item(4002)->FileState(), fsPaused);
    EXPECT_EQ(FLinks.Captions.last(), QStringLiteral("Downloads"));
}

TEST_F(DownloadFrameTest, AFailedDeletionReportIsShownAndTheRowsAreRebuiltAnyway)
{
    Settings().AutoDownloading = false;
    Settings().Publish(); // the download workers read the published values
    Store().Control(Basket({BasketFile(5101, 100000), BasketFile(5102, 100000)}));
    Store().Control(QJsonObject{{"basket", QJsonObject{{"delete_result", "refused"}}}});
    TDownloadFrame& frame = OpenFrame();
    RefreshBasket(2);
    SelectRow(RowOf(5101));
    // The shortcut needs the active window and the focus in the grid; other
    // tests' windows on the same display may have taken the activation.
    QApplication::setActiveWindow(frame.window());
    frame.DownloadGrid()->setFocus();
    ASSERT_TRUE(WaitFor([&] { return frame.DownloadGrid()->hasFocus(); }, 10000));
    QTest::keyClick(frame.DownloadGrid(), Qt::Key_Delete);
    EXPECT_EQ(frame.Model()->rowCount(), 1);
    EXPECT_EQ(RowOf(5101), -1);
    EXPECT_EQ(Cell(0, NameColumn), Item(5102)->GetDisplayName());
    // Shown without blocking the window.
    QMessageBox* box = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (box = frame.findChild<QMessageBox*>(QStringLiteral("DownloadErrorBox"))); }, 5000));
    EXPECT_TRUE(box->text().contains(QStringLiteral("INVALID_RESPONSE_FORMAT"))) << box->text().toStdString();
    box->close();
}

TEST_F(DownloadFrameTest, DeleteAndClearCompletedFollowTheirRulesAndReportToTheStore)
{
    // Slow blocks: the one-block files end after a round trip or two, the big one much later.
    Store().Control(Basket({BasketFile(5001, 50000), BasketFile(5002, 4000000), BasketFile(5003, 90000)}));
    SetLatency(1500);
    TDownloadFrame& frame = OpenFrame();
    EXPECT_FALSE(frame.DeleteFileAction()->isEnabled()); // nothing selected
    EXPECT_FALSE(frame.ClearFilesAction()->isEnabled()); // nothing finished
    RefreshBasket(3);
    EXPECT_FALSE(frame.DeleteFileAction()->isEnabled());
    EXPECT_FALSE(frame.ClearFilesAction()->isEnabled());
    ASSERT_TRUE(WaitFor([&] { return Item(5001)->Finished() && Item(5003)->Finished(); }, 30000));
    ASSERT_FALSE(Item(5002)->Finished());
    ASSERT_TRUE(WaitFor([&] { return frame.ClearFilesAction()->isEnabled(); }, 5000));

    // Double click on a finished row opens its folder.
    QStringList opened;
    frame.SetFolderOpener([&](const QString& aFolder) { opened << aFolder; });
    const QRect cell = frame.DownloadGrid()->visualRect(frame.Model()->index(RowOf(5001), NameColumn));
    // As the system delivers it: press, release, double click, release.
    QTest::mouseClick(frame.DownloadGrid()->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(frame.DownloadGrid()->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseRelease(frame.DownloadGrid()->viewport(), Qt::LeftButton, {}, cell.center());
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(QDir(opened[0]), QDir(QFileInfo(Target(5001)).path()));

    // Deleting the unfinished one removes its working file and tells the store.
    ASSERT_TRUE(WaitFor([&] { return QFile::exists(Target(5002) + QStringLiteral(".downloading")); }, 10000));
    SelectRow(RowOf(5002));
    ASSERT_TRUE(frame.DeleteFileAction()->isEnabled());
    // The shortcut needs the active window and the focus in the grid; other
    // tests' windows on the same display may have taken the activation.
    QApplication::setActiveWindow(frame.window());
    frame.DownloadGrid()->setFocus();
    ASSERT_TRUE(WaitFor([&] { return frame.DownloadGrid()->hasFocus(); }, 10000));
    QTest::keyClick(frame.DownloadGrid(), Qt::Key_Delete);
    EXPECT_EQ(frame.Model()->rowCount(), 2);
    EXPECT_EQ(RowOf(5002), -1);
    EXPECT_FALSE(frame.DeleteFileAction()->isEnabled()); // its row is gone, nothing else got selected
    ASSERT_TRUE(WaitFor([&] { return !QFile::exists(Target(5002) + QStringLiteral(".downloading")); }, 10000));
    const QJsonArray reports = ActionRequests(QStringLiteral("deletefiles"));
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(FieldValue(reports[0], QStringLiteral("FileCount")), QStringLiteral("1"));
    EXPECT_EQ(FieldValue(reports[0], QStringLiteral("FileID0")), QStringLiteral("5002"));
    EXPECT_EQ(FieldValue(reports[0], QStringLiteral("FileOE0")), QStringLiteral("0"));

    // Clearing the finished rows leaves the files on disk and tells the store nothing.
    QTest::mouseClick(frame.findChild<QToolButton*>(QStringLiteral("ClearFilesButton")), Qt::LeftButton);
    EXPECT_EQ(frame.Model()->rowCount(), 0);
    EXPECT_FALSE(frame.ClearFilesAction()->isEnabled());
    EXPECT_TRUE(testutil::ReadFile(Target(5001)) == Plain(5001));
    EXPECT_TRUE(testutil::ReadFile(Target(5003)) == Plain(5003));
    EXPECT_EQ(ActionRequests(QStringLiteral("deletefiles")).size(), 1);
}

TEST_F(DownloadFrameTest, TheSelectionFollowsItsItemAcrossABasketAnswer)
{
    Settings().AutoDownloading = false;
    Settings().Publish(); // the download workers read the published values
    Store().Control(Basket({BasketFile(6001, 100000), BasketFile(6002, 100000), BasketFile(6003, 100000)}));
    TDownloadFrame& frame = OpenFrame();
    RefreshBasket(3);
    SelectRow(RowOf(6002));
    ASSERT_EQ(RowOf(6002), 1);

    // The first file leaves the basket and a new one comes: rows move.
    Store().Control(Basket({BasketFile(6002, 100000), BasketFile(6003, 100000), BasketFile(6004, 100000)}));
    RefreshBasket(3);
    const QModelIndexList selected = frame.DownloadGrid()->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected[0].data(ItemIDRole).toInt(), Item(6002)->ID());
    EXPECT_EQ(frame.DownloadGrid()->currentIndex().row(), RowOf(6002));

    // When the selected file itself leaves, nothing else is selected.
    Store().Control(Basket({BasketFile(6003, 100000), BasketFile(6004, 100000)}));
    RefreshBasket(2);
    EXPECT_TRUE(frame.DownloadGrid()->selectionModel()->selectedRows().isEmpty());
    EXPECT_FALSE(frame.DeleteFileAction()->isEnabled());
}

TEST_F(DownloadFrameTest, RepaintsStopThreeSecondsAfterTheLastDownloadAndStartAgain)
{
    // Many waiting rows, so the visible ones are a part of them.
    Settings().AutoDownloading = false;
    Settings().Publish(); // the download workers read the published values
    QJsonArray files{BasketFile(7001, 2000000), BasketFile(7002, 2000000)};
    for (int i = 0; i < 40; ++i)
        files.append(BasketFile(7100 + i, 0));
    Store().Control(Basket(files));
    TDownloadFrame& frame = OpenFrame();
    RefreshBasket(42);
    SetLatency(400); // two seconds or so of downloading: a few refreshes
    const int visibleLast = frame.DownloadGrid()->rowAt(frame.DownloadGrid()->viewport()->height() - 1);
    ASSERT_GT(visibleLast, 0);
    ASSERT_LT(visibleLast, 41);

    QSignalSpy changes(frame.Model(), &QAbstractItemModel::dataChanged);
    SelectRow(RowOf(7001));
    QTest::keyClick(frame.DownloadGrid(), Qt::Key_Space);
    ASSERT_TRUE(WaitFor([&] { return Item(7001)->Finished() && !changes.isEmpty(); }, 30000));
    for (const auto& args : changes) {
        EXPECT_GE(args.at(0).value<QModelIndex>().row(), frame.DownloadGrid()->rowAt(0));
        EXPECT_LE(args.at(1).value<QModelIndex>().row(), visibleLast);
    }

    // Within a few seconds of the end the refreshes stop, and stay stopped.
    const auto quietFor = [&](int aMs) {
        const qsizetype before = changes.size();
        QTest::qWait(aMs);
        return changes.size() == before;
    };
    ASSERT_TRUE(WaitFor([&] { return quietFor(1500); }, 20000));
    const qsizetype stopped = changes.size();
    QTest::qWait(4000);
    EXPECT_EQ(changes.size(), stopped);

    // The next download starts them again.
    SelectRow(RowOf(7002));
    QTest::keyClick(frame.DownloadGrid(), Qt::Key_Space);
    ASSERT_TRUE(WaitFor([&] { return changes.size() >= stopped + 2; }, 20000));
}

TEST_F(DownloadFrameTest, ClosingMidDownloadAndOpeningAgainFetchesNoFinishedBlockAgain)
{
    Store().Control(Basket({BasketFile(8001, 4000000)}));
    SetLatency(150);
    OpenFrame();
    RefreshBasket(1);
    const auto storedBlocks = [&] {
        std::set<qint64> starts;
        SQLite::Database db(FUserData->DatabasePath().toStdString(), SQLite::OPEN_READONLY, 2000);
        SQLite::Statement q(db, "select BlockMap from Downloads where ID = 8001");
        if (q.executeStep()) {
            const QString map = QString::fromStdString(q.getColumn(0).getString());
            for (int i = 0; i < map.size(); ++i)
                if (map[i] == QLatin1Char('1'))
                    starts.insert(qint64(i) * 102400);
        }
        return starts;
    };
    ASSERT_TRUE(WaitFor([&] { return storedBlocks().size() >= 5; }, 60000));
    CloseFrame(); // waits for the workers
    const std::set<qint64> stored = storedBlocks();
    ASSERT_GE(stored.size(), 5u);
    ASSERT_LT(stored.size(), 40u);
    const qsizetype served = BlockLog().size();

    SetLatency(0);
    OpenFrame();
    ASSERT_EQ(FFrame->Model()->rowCount(), 1);
    ASSERT_TRUE(WaitFor([&] { return Item(8001)->Finished(); }, 60000));
    const QJsonArray log = BlockLog();
    ASSERT_GT(log.size(), served);
    for (qsizetype i = served; i < log.size(); ++i) {
        const QJsonObject block = log[i].toObject();
        EXPECT_FALSE(stored.count(qint64(block[QStringLiteral("start")].toDouble())))
            << "block fetched again at " << qint64(block[QStringLiteral("start")].toDouble());
    }
    EXPECT_TRUE(testutil::ReadFile(Target(8001)) == Plain(8001));
}

TEST_F(DownloadFrameTest, ARowShowsWhyItsFileStalls)
{
    Store().Control(Basket({BasketFile(9001, 300000)}));
    Store().Control(QJsonObject{{"fileserver", QJsonObject{{"files", QJsonObject{{"9001", QJsonObject{{"size", 300000}, {"seed", 7}, {"mode", "forbidden"}}}}}}}});
    TDownloadFrame& frame = OpenFrame();
    RefreshBasket(1);
    ASSERT_TRUE(WaitFor(
        [&] { return frame.Model()->index(0, NameColumn).data(Qt::ToolTipRole).toString().contains(QStringLiteral("TooManyThreads")); },
        20000));
    EXPECT_EQ(frame.Model()->index(0, ProgressColumn).data(Qt::ToolTipRole).toString(),
              QStringLiteral("Last error: TooManyThreads"));
}

TEST_F(DownloadFrameTest, ActionsMenuAndSavedWidths)
{
    TDownloadFrame& frame = OpenFrame();
    QStringList menu;
    for (QAction* action : frame.DownloadsMenu()->actions())
        menu << (action->isSeparator() ? QStringLiteral("-") : action->text());
    EXPECT_EQ(menu, (QStringList{"Resume downloading", "Pause downloading", "-", "Open file folder",
                                 "Open Downloads folder", "-", "Refresh"}));
    EXPECT_EQ(frame.RefreshAction()->shortcut(), QKeySequence(Qt::Key_F5));
    EXPECT_EQ(frame.DeleteFileAction()->shortcut(), QKeySequence(Qt::Key_Delete));
    EXPECT_EQ(frame.ResumeAction()->shortcut(), QKeySequence(Qt::Key_Space));
    EXPECT_TRUE(frame.RefreshAction()->isEnabled());
    EXPECT_TRUE(frame.ResumeAllAction()->isEnabled());
    EXPECT_TRUE(frame.PauseAllAction()->isEnabled());
    EXPECT_TRUE(frame.OpenDownloadsAction()->isEnabled());
    for (QToolButton* button : frame.findChildren<QToolButton*>())
        EXPECT_FALSE(button->accessibleName().isEmpty()) << button->objectName().toStdString();
    EXPECT_FALSE(frame.DownloadGrid()->accessibleName().isEmpty());

    // The menu's own entry opens the download folder, as the action does.
    QStringList opened;
    frame.SetFolderOpener([&](const QString& aFolder) { opened << aFolder; });
    for (QAction* action : frame.DownloadsMenu()->actions())
        if (action->text() == QStringLiteral("Open Downloads folder"))
            action->trigger();
    frame.OpenDownloadsAction()->trigger();
    EXPECT_EQ(opened, (QStringList{Settings().DownloadFolder, Settings().DownloadFolder}));

    // The menu key and Shift+F10 open the context menu.
    for (const auto& [key, modifiers] : {std::pair{Qt::Key_Menu, Qt::KeyboardModifiers()},
                                         std::pair{Qt::Key_F10, Qt::KeyboardModifiers(Qt::ShiftModifier)}}) {
        QTest::keyClick(frame.DownloadGrid(), key, modifiers);
        ASSERT_TRUE(WaitFor([&] { return frame.DownloadsMenu()->isVisible(); }, 5000)) << key;
        frame.DownloadsMenu()->close();
    }

    // F5 asks the store for the basket.
    const qsizetype asked = ActionRequests(QStringLiteral("getmydownloads")).size();
    QTest::keyClick(frame.DownloadGrid(), Qt::Key_F5);
    ASSERT_TRUE(WaitFor([&] { return ActionRequests(QStringLiteral("getmydownloads")).size() > asked; }, 10000));

    frame.DownloadGrid()->setColumnWidth(NameColumn, 333);
    frame.DownloadGrid()->setColumnWidth(ElapsedColumn, 91);
    const QString saved = frame.GetSaveStateText();
    EXPECT_TRUE(saved.startsWith(QStringLiteral("NameWidth=333\r\nFormatWidth=90\r\n"))) << saved.toStdString();
    EXPECT_TRUE(saved.endsWith(QStringLiteral("ElapsedWidth=91"))) << saved.toStdString();
    frame.DownloadGrid()->setColumnWidth(NameColumn, 100);
    frame.SetSaveStateText(saved);
    EXPECT_EQ(frame.DownloadGrid()->columnWidth(NameColumn), 333);

    // A damaged value fails; the widths before it are taken, the ones after it kept.
    frame.DownloadGrid()->setColumnWidth(ElapsedColumn, 50);
    EXPECT_THROW(frame.SetSaveStateText(QStringLiteral("NameWidth=210\r\nFormatWidth=x\r\nElapsedWidth=99")),
                 EConvertError);
    EXPECT_EQ(frame.DownloadGrid()->columnWidth(NameColumn), 210);
    EXPECT_EQ(frame.DownloadGrid()->columnWidth(ElapsedColumn), 50);
}

} // namespace

#include "DownloadFrameTest.moc"
