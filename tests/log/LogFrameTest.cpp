// The log view: the newest 1000 messages on top, one refresh per burst,
// messages from worker threads, the level filter, and a view destroyed while
// calls for it are still queued.
#include "log/ui/LogFrame.h"

#include "common/GuiTestUtils.h"
#include "log/LogManager.h"

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QHeaderView>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

// Each test gets its own log folder in a temporary directory, and the message level is reset to
// info both before and after the test. A test that lowers the level to debug therefore cannot
// change what the next test's views show.
class LogFrameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The ASSERT stops the test before Initialize if the temporary folder could not be made,
        // so the log manager is never pointed at a missing folder.
        ASSERT_TRUE(FDir.isValid());
        LogMngr::Initialize(FDir.path());
        LogMsgLevel = lmtInfo;
    }

    void TearDown() override
    {
        // The level is restored before the module stops, so the static level is back to info even
        // when a test fails part-way.
        LogMsgLevel = lmtInfo;
        LogMngr::StopModule();
    }

    // Reads a cell's display text through the frame's model, the same text the grid shows. Row 0
    // holds the newest message.
    static QString Cell(const TLogFrame& aFrame, int aRow, int aColumn)
    {
        return aFrame.Model()->index(aRow, aColumn).data().toString();
    }

    QTemporaryDir FDir;
};

} // namespace

TEST_F(LogFrameTest, KeepsTheNewestThousandNewestOnTop)
{
    TLogFrame frame;
    // The tester checks every change the model signals against the item-model rules and stops the
    // test at the first broken sequence.
    QAbstractItemModelTester tester(frame.Model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    frame.resize(900, 300);
    frame.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    // 1001 messages go in, one more than the view keeps, so m1 is dropped.
    for (int i = 1; i <= 1001; ++i)
        HandleMessage(lmtInfo, QStringLiteral("Source%1").arg(i), QStringLiteral("m%1").arg(i));
    // The frame's list is capped as soon as HandleMessage returns. The model only catches up on
    // its refresh, which is why the row count is polled with QTRY.
    EXPECT_EQ(frame.Messages().size(), 1000);
    QTRY_COMPARE_WITH_TIMEOUT(frame.Model()->rowCount(), 1000, 10000);
    EXPECT_EQ(Cell(frame, 0, TLogModel::MessageColumn), QStringLiteral("m1001"));
    EXPECT_EQ(Cell(frame, 0, TLogModel::SourceColumn), QStringLiteral("Source1001"));
    // The oldest kept message is at the bottom. m1 was pushed out, so row 999 holds m2.
    EXPECT_EQ(Cell(frame, 999, TLogModel::MessageColumn), QStringLiteral("m2"));

    // Once full, each new message pushes out the oldest, in the grid too.
    for (int i = 1002; i <= 1011; ++i)
        HandleMessage(lmtError, QStringLiteral("S"), QStringLiteral("m%1").arg(i));
    // Ten more messages (m1002 to m1011) push out m2 to m11. Row 10 then holds m1001, with ten
    // newer rows above it, and row 999 holds m12.
    QTRY_COMPARE_WITH_TIMEOUT(Cell(frame, 0, TLogModel::MessageColumn), QStringLiteral("m1011"), 10000);
    EXPECT_EQ(frame.Model()->rowCount(), 1000);
    EXPECT_EQ(Cell(frame, 10, TLogModel::MessageColumn), QStringLiteral("m1001"));
    EXPECT_EQ(Cell(frame, 999, TLogModel::MessageColumn), QStringLiteral("m12"));
    // Messages() keeps the newest first, so its last entry is the oldest kept message, the same
    // one the grid shows in row 999.
    EXPECT_EQ(frame.Messages().last().Message, QStringLiteral("m12"));
}

TEST_F(LogFrameTest, ShowsTypeIconMomentSourceAndMessage)
{
    TLogFrame frame;
    QAbstractItemModelTester tester(frame.Model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    // Debug is the lowest level, so all four types reach the view.
    LogMsgLevel = lmtDebug;
    const QDateTime moment(QDate(2026, 3, 14), QTime(9, 26, 53));
    const char* texts[] = {"Looking at the block map", "Signed in as demo", "Block 12 came short, asked again",
                           "INVALID_MD5"};
    for (int type = lmtDebug; type <= lmtError; ++type) {
        TMessageRec rec;
        rec.MsgType = TLogMessageType(type);
        rec.MsgTime = moment;
        rec.Source = QStringLiteral("TDownloadThread.Execute");
        rec.Message = QString::fromLatin1(texts[type]);
        // ExtraData is set so the test can show that it lands in none of the columns checked
        // below.
        rec.ExtraData = QStringLiteral("not kept");
        HandleMessage(rec);
    }
    QTRY_COMPARE_WITH_TIMEOUT(frame.Model()->rowCount(), 4, 10000);
    const QAbstractItemModel* model = frame.Model();
    for (int row = 0; row < 4; ++row) {
        // Rows run from newest to oldest, so row 0 holds the error message, the last one sent, and
        // row 3 holds the debug message.
        const int type = lmtError - row;
        const QModelIndex icon = model->index(row, TLogModel::TypeColumn);
        EXPECT_EQ(icon.data(TLogModel::MsgTypeRole).toInt(), type);
        EXPECT_FALSE(icon.data(Qt::DecorationRole).value<QIcon>().pixmap(16, 16).isNull()) << type;
        EXPECT_EQ(icon.data(Qt::ToolTipRole).toString(), QString::fromLatin1(MessageTypeNames[type]));
        EXPECT_EQ(Cell(frame, row, TLogModel::MomentColumn), LogDateTimeToStr(moment));
        EXPECT_EQ(Cell(frame, row, TLogModel::SourceColumn), QStringLiteral("TDownloadThread.Execute"));
        EXPECT_EQ(Cell(frame, row, TLogModel::MessageColumn), QString::fromLatin1(texts[type]));
    }
    // Four different pictures.
    for (int a = 0; a < 4; ++a)
        for (int b = a + 1; b < 4; ++b)
            EXPECT_NE(frame.Model()->TypeImages()[a].pixmap(16, 16).toImage(), frame.Model()->TypeImages()[b].pixmap(16, 16).toImage());
    // The type column shows only an icon, so its header is empty.
    const QStringList headers{QString(), QStringLiteral("Moment"), QStringLiteral("Source"), QStringLiteral("Message")};
    for (int c = 0; c < headers.size(); ++c)
        EXPECT_EQ(model->headerData(c, Qt::Horizontal).toString(), headers[c]);

    // The whole date and time fit in the moment column.
    EXPECT_GE(frame.LogGrid->columnWidth(TLogModel::MomentColumn),
              frame.LogGrid->fontMetrics().horizontalAdvance(LogDateTimeToStr(moment)));
    // The window is made low enough for the screenshot to show the four rows and the header.
    frame.resize(900, 160);
    frame.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    testutil::SaveScreenshot(&frame, QStringLiteral("log-view"));
}

TEST_F(LogFrameTest, TheLevelDecidesWhatIsShown)
{
    // Each case pairs a level with how many of the three HandleMessage calls below the view should
    // show.
    const struct {
        TLogMessageType level;
        int shown; // of one debug, one info and one error message
    } cases[] = {{lmtDebug, 3}, {lmtInfo, 2}, {lmtError, 1}};
    // A new frame for each case, made after the level is set. The row count belongs to that case
    // alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.level));
        LogMsgLevel = c.level;
        TLogFrame frame;
        HandleMessage(lmtDebug, QStringLiteral("S"), QStringLiteral("debug"));
        HandleMessage(lmtInfo, QStringLiteral("S"), QStringLiteral("info"));
        // File only: never in the view.
        SaveMessage(QStringLiteral("S"), QStringLiteral("file only"));
        HandleMessage(lmtError, QStringLiteral("S"), QStringLiteral("error"));
        QTRY_COMPARE_WITH_TIMEOUT(frame.Model()->rowCount(), c.shown, 10000);
        // The error message always passes the filter and is sent last, so it is row 0 at every
        // level.
        EXPECT_EQ(Cell(frame, 0, TLogModel::MessageColumn), QStringLiteral("error"));
    }
}

TEST_F(LogFrameTest, ABurstIsTakenInByOneRefresh)
{
    TLogFrame frame;
    QAbstractItemModelTester tester(frame.Model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy inserted(frame.Model(), &QAbstractItemModel::rowsInserted);
    // Fifty messages in one burst, all sent before the event loop runs.
    for (int i = 0; i < 50; ++i)
        HandleMessage(lmtInfo, QStringLiteral("S"), QStringLiteral("m%1").arg(i));
    // Nothing reaches the grid before the timer.
    EXPECT_EQ(frame.Model()->rowCount(), 0);
    // The first message starts a 100 ms single refresh. Later messages in the burst do not add a
    // refresh of their own.
    EXPECT_TRUE(frame.GridRefreshTimer.isActive());
    EXPECT_EQ(frame.GridRefreshTimer.interval(), 100);
    QTRY_COMPARE_WITH_TIMEOUT(frame.Model()->rowCount(), 50, 10000);
    // One rowsInserted signal for all 50 rows shows they were taken in by a single refresh. The
    // inactive timer shows the refresh does not repeat.
    EXPECT_EQ(inserted.size(), 1);
    EXPECT_FALSE(frame.GridRefreshTimer.isActive());
}

TEST_F(LogFrameTest, AMessageFromAWorkerThreadAppears)
{
    TLogFrame frame;
    QAbstractItemModelTester tester(frame.Model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    // join makes sure HandleMessage has returned on the worker before the frame is checked.
    std::thread worker([] { HandleMessage(lmtWarning, QStringLiteral("TAutoLogCleanerThread"), QStringLiteral("from a worker")); });
    worker.join();
    // Queued to the main thread: the frame's list is untouched until the loop runs.
    EXPECT_TRUE(frame.Messages().isEmpty());
    // QTRY runs the event loop, which delivers the queued message to the frame on the main thread.
    QTRY_COMPARE_WITH_TIMEOUT(frame.Model()->rowCount(), 1, 10000);
    EXPECT_EQ(Cell(frame, 0, TLogModel::MessageColumn), QStringLiteral("from a worker"));
    EXPECT_EQ(frame.Model()->index(0, 0).data(TLogModel::MsgTypeRole).toInt(), int(lmtWarning));
}

TEST_F(LogFrameTest, AViewDestroyedWithCallsQueuedIsNeverReached)
{
    // On the heap, so the frame can be destroyed while its queued calls are still waiting.
    auto frame = std::make_unique<TLogFrame>();
    std::thread worker([] {
        for (int i = 0; i < 500; ++i)
            HandleMessage(lmtInfo, QStringLiteral("Worker"), QStringLiteral("queued %1").arg(i));
    });
    worker.join();
    // 500 calls wait in the queue for a frame that goes now.
    frame.reset();
    // The 500 queued calls are delivered after the frame is gone. The test requires that nothing
    // crashes here.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    // Unregistered: messages after it reach no handler.
    HandleMessage(lmtError, QStringLiteral("Main"), QStringLiteral("after the view"));

    // A new view sees only its own messages.
    TLogFrame next;
    HandleMessage(lmtInfo, QStringLiteral("Main"), QStringLiteral("new view"));
    QTRY_COMPARE_WITH_TIMEOUT(next.Model()->rowCount(), 1, 10000);
    // The wait is longer than the 100 ms refresh, so any late queued message would show up as a
    // second row in the new view.
    QTest::qWait(250);
    EXPECT_EQ(next.Model()->rowCount(), 1);
    EXPECT_EQ(Cell(next, 0, TLogModel::MessageColumn), QStringLiteral("new view"));
}

// Stress test. A worker logs continuously while the main thread creates and destroys 30 frames,
// running the event loop around each one. The only assertion is that the worker sent something;
// the test fails if any queued call reaches a destroyed frame and crashes.
TEST_F(LogFrameTest, ViewsComeAndGoWhileAWorkerKeepsLogging)
{
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread worker([&] {
        // Bounded, also if the main thread never says stop.
        for (int i = 0; i < 200000 && !stop; ++i) {
            HandleMessage(lmtInfo, QStringLiteral("Worker"), QStringLiteral("w%1").arg(i));
            ++sent;
        }
    });
    for (int round = 0; round < 30; ++round) {
        auto frame = std::make_unique<TLogFrame>();
        QCoreApplication::processEvents();
        frame.reset();
        QCoreApplication::processEvents();
    }
    stop = true;
    worker.join();
    // Delivers calls still queued after the last frame is gone.
    QCoreApplication::sendPostedEvents();
    EXPECT_GT(sent.load(), 0);
}
