// The catalog update window against the demo store: the texts a user sees
// while three partial packages are fetched and installed, and a failing
// package that ends the window after its message.
#include "catalog/ui/CatalogUpdateForm.h"

#include "catalog/CatalogData.h"
#include "catalog/CatalogTestUtils.h"
#include "common/GuiTestUtils.h"
#include "log/LogManager.h"
#include "net/SessionTestSupport.h"

#include <QEvent>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace catalogtest;
using testutil::TModalWatcher;

namespace {

// Records a label's text each time it is painted, that is as the user sees it.
class TPaintRecorder : public QObject {
public:
    bool eventFilter(QObject* aWatched, QEvent* aEvent) override
    {
        if (aEvent->type() == QEvent::Paint) {
            const QString text = static_cast<QLabel*>(aWatched)->text();
            if (Texts.isEmpty() || Texts.last() != text)
                Texts.append(text);
            // Screen readers read the state from the description.
            const QString described = static_cast<QWidget*>(aWatched)->accessibleDescription();
            if (described != text)
                Undescribed.append(text + QStringLiteral(" / ") + described);
            const QString title = static_cast<QWidget*>(aWatched)->window()->windowTitle();
            if (Titles.isEmpty() || Titles.last() != title)
                Titles.append(title);
        }
        return false;
    }
    QStringList Texts;
    QStringList Titles;
    QStringList Undescribed;
};

class CatalogUpdateFormTest : public TSessionTest {
protected:
    void SetUp() override
    {
        TSessionTest::SetUp();
        ASSERT_TRUE(FDir.isValid());
        LogMngr::Initialize(FDir.path() + QStringLiteral("/logs"));
        // The local catalog at version 1; the store has partial packages up to 4.
        MakeCatalog(FDir.path() + QStringLiteral("/db/svxc.s3db"), QStringLiteral("tiny"), 1, 1);
        FCatalog = std::make_unique<TCatalogData>(FDir.path() + QStringLiteral("/db"));
        ASSERT_EQ(FCatalog->DataVersion(), 1u);
        FConnection->SetCatalogVersionSource([this] { return FCatalog->DataVersion(); });
        SignIn();
        CatalogData = FCatalog.get();
        Connection = FConnection.get();
    }

    void TearDown() override
    {
        CatalogData = nullptr;
        Connection = nullptr;
        FCatalog.reset();
        LogMngr::StopModule();
        TSessionTest::TearDown();
    }

    // Runs the window through Execute; the label's texts land in FRecorder.
    bool Run(TModalWatcher& aWatcher, const QString& aScreenshotAt = QString())
    {
        aWatcher.OnDialog = [this, aScreenshotAt](QWidget* aDialog) {
            auto* label = aDialog->findChild<QLabel*>(QStringLiteral("ProgressLabel"));
            ASSERT_NE(label, nullptr);
            label->installEventFilter(&FRecorder);
            if (!aScreenshotAt.isEmpty()) {
                // Looked at while the window lives.
                auto* timer = new QTimer(aDialog);
                QObject::connect(timer, &QTimer::timeout, aDialog, [label, aDialog, aScreenshotAt, timer] {
                    if (label->text() == aScreenshotAt) {
                        testutil::SaveScreenshot(aDialog, QStringLiteral("catalog-update"));
                        timer->stop();
                    }
                });
                timer->start(5);
            }
        };
        return TCatalogUpdateForm::Execute();
    }

    QTemporaryDir FDir;
    std::unique_ptr<TCatalogData> FCatalog;
    TPaintRecorder FRecorder;
};

} // namespace

TEST_F(CatalogUpdateFormTest, ThreePartialPackagesShowTheirStepsInOrder)
{
    TModalWatcher watcher;
    ASSERT_TRUE(Run(watcher, QStringLiteral("Installing 3 of 3..."))) << watcher.Messages.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(watcher.Messages.isEmpty());
    EXPECT_EQ(FCatalog->DataVersion(), 4u);

    QStringList expected{QStringLiteral("Retrieving info...")};
    for (int i = 1; i <= 3; ++i)
        for (const char* step : {"Downloading", "Decompressing", "Installing"})
            expected.append(QStringLiteral("%1 %2 of 3...").arg(QLatin1String(step)).arg(i));
    QStringList seen = FRecorder.Texts;
    // The first text may have been painted before the recorder was in place.
    seen.removeAll(QStringLiteral("Initializing..."));
    EXPECT_EQ(seen.join(QLatin1Char('|')).toStdString(), expected.join(QLatin1Char('|')).toStdString());
    EXPECT_EQ(FRecorder.Titles.last(), QStringLiteral("SorvelinX catalog partial update"));
    EXPECT_TRUE(FRecorder.Titles.contains(QStringLiteral("SorvelinX catalog update")));
    EXPECT_TRUE(FRecorder.Undescribed.isEmpty()) << FRecorder.Undescribed.join(QLatin1Char('\n')).toStdString();
}

TEST_F(CatalogUpdateFormTest, AFailingPackageShowsItsMessageAndReturnsFalse)
{
    Store().Control(QByteArray(R"({"catalog": {"faults": {"4": "missing"}}})"));
    TModalWatcher watcher;
    watcher.MessageScreenshot = QStringLiteral("catalog-update-error");
    EXPECT_FALSE(Run(watcher));
    ASSERT_EQ(watcher.Messages.size(), 1);
    EXPECT_TRUE(watcher.Messages[0].startsWith(QStringLiteral("HTTP/1.0 404"))) << watcher.Messages[0].toStdString();
    // The error came after the third download began; the first two packages stay installed.
    EXPECT_EQ(FRecorder.Texts.last(), QStringLiteral("Downloading 3 of 3..."));
    EXPECT_EQ(FCatalog->DataVersion(), 3u);
}

TEST_F(CatalogUpdateFormTest, ClosingTheWindowEndsTheRun)
{
    Store().Control(QByteArray(R"({"delay": {"catalogupdate": 1.0}})"));
    TModalWatcher watcher;
    watcher.OnDialog = [](QWidget* aDialog) {
        auto* label = aDialog->findChild<QLabel*>(QStringLiteral("ProgressLabel"));
        // Escape while the information request is under way.
        auto* timer = new QTimer(aDialog);
        QObject::connect(timer, &QTimer::timeout, aDialog, [label, aDialog] {
            if (label->text() == QStringLiteral("Retrieving info..."))
                QTest::keyClick(aDialog, Qt::Key_Escape);
        });
        timer->start(5);
    };
    EXPECT_FALSE(TCatalogUpdateForm::Execute());
    EXPECT_TRUE(watcher.Messages.isEmpty());
    EXPECT_EQ(HttpManager->RequestCount(), 0);
    EXPECT_EQ(FCatalog->DataVersion(), 1u);
    EXPECT_TRUE(RequestsTo(QStringLiteral("/catalog/")).isEmpty());
}
