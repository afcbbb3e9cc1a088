// Errors that escape an event handler: the program's application object logs
// them and shows them in the error box. This test has its own main, since the
// application object is what is under test.
#include "app/ui/ErrorBox.h"
#include "common/TestUtils.h"
#include "log/LogManager.h"

#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// Records the boxes that show up and closes them.
struct TBoxes {
    TBoxes()
    {
        Timer.setInterval(50);
        QObject::connect(&Timer, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                Texts << box->text();
                Titles << box->windowTitle();
                box->accept();
            }
        });
        Timer.start();
    }
    QTimer Timer;
    QStringList Texts;
    QStringList Titles;
};

} // namespace

TEST(ErrorBoxTest, ErrorOfAClickHandlerIsLoggedAndShownAndTheProgramGoesOn)
{
    QList<TMessageRec> logged;
    LogMngr::SetObjMessageHandler([&](const TMessageRec& aMsg) { logged << aMsg; });
    TBoxes boxes;
    QPushButton button(QStringLiteral("Fail"));
    int clicks = 0;
    QObject::connect(&button, &QPushButton::clicked, [&] {
        ++clicks;
        if (clicks == 1)
            throw EConvertError(QStringLiteral("'abc' is not a valid integer value"));
        if (clicks == 2)
            Abort();
    });
    button.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
    QTest::mouseClick(&button, Qt::LeftButton);
    ASSERT_TRUE(testutil::WaitFor([&] { return !boxes.Texts.isEmpty(); }, 10000));
    EXPECT_EQ(boxes.Texts, QStringList{QStringLiteral("'abc' is not a valid integer value")});
    EXPECT_EQ(boxes.Titles, QStringList{QStringLiteral("SorvelinX")});
    ASSERT_EQ(logged.size(), 1);
    EXPECT_EQ(logged[0].MsgType, lmtError);

    // A silent cancellation shows nothing; the button still works after both.
    QTest::mouseClick(&button, Qt::LeftButton);
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(clicks, 3);
    EXPECT_EQ(boxes.Texts.size(), 1);
    EXPECT_EQ(logged.size(), 1);
    LogMngr::SetObjMessageHandler(nullptr);
}

TEST(ErrorBoxTest, ErrorOfATimerIsShown)
{
    TBoxes boxes;
    QTimer::singleShot(0, [] { throw std::runtime_error("disk full"); });
    ASSERT_TRUE(testutil::WaitFor([&] { return !boxes.Texts.isEmpty(); }, 10000));
    EXPECT_EQ(boxes.Texts, QStringList{QStringLiteral("disk full")});
}

int main(int argc, char** argv)
{
    TSxApplication app(argc, argv);
    LogMngr::StartModule();
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    LogMngr::StopModule();
    return rc;
}
