// The embedded store pages against the demo store, in a real browser under
// Xvfb: store links reported to the owner, reloads, the modal order window
// and ordering through the store's order pages.
//
// Links and the "Buy" button are clicked with real mouse events on the
// browser's widget, at the element's place asked of the page by script.

#include "../net/SessionTestSupport.h"
#include "common/GuiTestUtils.h"
#include "common/TestUtils.h"
#include "common/WebTestUtils.h"
#include "log/Exception.h"
#include "settings/ServerSettings.h"
#include "settings/Settings.h"
#include "web/WebUtils.h"
#include "web/ui/Ordering.h"
#include "web/ui/WebBrowserForm.h"
#include "web/ui/WebBrowserFrame.h"
#include "web/ui/WebProfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

using testutil::ClickElement;
using testutil::PageText;
using testutil::PageTimeoutMs;
using testutil::RunScript;
using testutil::WaitFor;
using testutil::WaitForPainted;

namespace {

// Before the application object exists: the link schemes, and a browser
// that starts as root and without a GPU on the test machines.
void PrepareWebEngine()
{
    if (::geteuid() == 0)
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-gpu-compositing", 0);
    RegisterWebSchemes();
}
Q_CONSTRUCTOR_FUNCTION(PrepareWebEngine)

// Waits until the frame finished loading an address containing aPart.
bool WaitForPage(TWebBrowserFrame* aFrame, QSignalSpy& aLoads, const QString& aPart)
{
    return WaitFor(
        [&] {
            for (const QList<QVariant>& load : aLoads)
                if (load.value(0).toBool() && aFrame->CurrentUrl().contains(aPart))
                    return true;
            return false;
        },
        PageTimeoutMs);
}

class WebPagesTest : public TSessionTest {
protected:
    void SetUp() override
    {
        TSessionTest::SetUp();
        SignIn();
        // As the program's start-up does for the process-wide session.
        WebUtils::SetExplorerIDSource([this] { return FConnection ? FConnection->ExplorerID() : QString(); });
    }

    void TearDown() override
    {
        WebUtils::SetExplorerIDSource({});
        TSessionTest::TearDown();
    }

    // A page address of the server settings with the session filled in.
    QString PageUrl(const QString& aTemplate)
    {
        return WebUtils::ReplaceUrlParams(aTemplate,
                                          {WebUtils::UrlPrm(QStringLiteral("SESSION"), FConnection->ExplorerID())});
    }

    // The recorded GET requests of the demo store to aPath.
    int PageRequests(const QString& aPath)
    {
        int count = 0;
        for (const QJsonValue& v : Store().Requests())
            if (v.toObject().value(QStringLiteral("path")).toString() == aPath)
                ++count;
        return count;
    }
};

// Runs the modal order window's customer: once the window shows a page whose
// address contains aPagePart, aAct runs on it; the window is closed after
// PageTimeoutMs whatever happens, so a failing test never hangs.
class TModalDriver : public QObject {
public:
    using TAction = std::function<void(TWebBrowserForm*)>;
    TModalDriver(const QString& aPagePart, TAction aAct) : FPagePart(aPagePart), FAct(std::move(aAct))
    {
        FTimer.setInterval(50);
        QObject::connect(&FTimer, &QTimer::timeout, this, [this] { Tick(); });
        FTimer.start();
        FElapsed.start();
    }

    bool Acted = false;
    QString Caption;
    QString Url;

private:
    void Tick()
    {
        TWebBrowserForm* form = TWebBrowserForm::ActiveForm();
        if (FElapsed.elapsed() > 2 * PageTimeoutMs) {
            FTimer.stop();
            if (form)
                form->reject();
            return;
        }
        if (!form || Acted)
            return;
        if (!form->isVisible() || !form->WebFrame()->PageLoaded() ||
            !form->WebFrame()->CurrentUrl().contains(FPagePart))
            return;
        Acted = true;
        Caption = form->windowTitle();
        Url = form->WebFrame()->CurrentUrl();
        // Our work runs outside this timer tick: it waits on the event loop.
        QTimer::singleShot(0, form, [this, form] { FAct(form); });
    }

    QString FPagePart;
    TAction FAct;
    QTimer FTimer;
    QElapsedTimer FElapsed;
};

} // namespace

TEST_F(WebPagesTest, NewsLinkReachesTheOwnerOnceAndThePageStays)
{
    QStringList reported;
    auto frame = std::make_unique<TWebBrowserFrame>(nullptr, QStringLiteral("NewsWebFrame"),
                                                    PageUrl(ServerSettings().NewsUrl), 0);
    EXPECT_EQ(frame->objectName(), QStringLiteral("NewsWebFrame"));
    frame->SetOnProcessUrl([&](QObject* aSender, const QString& aUrl, bool& aProcessed) {
        EXPECT_EQ(aSender, frame.get());
        reported.append(aUrl);
        if (aUrl.startsWith(QLatin1String("opengroup:")))
            aProcessed = true;
    });
    QSignalSpy loads(frame->WebBrowser, &QWebEngineView::loadFinished);
    frame->resize(900, 600);
    frame->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame.get()));
    ASSERT_TRUE(WaitForPage(frame.get(), loads, QStringLiteral("/pages/news")));
    const QString newsUrl = frame->CurrentUrl();
    ASSERT_TRUE(WaitForPainted(frame->WebBrowser));
    EXPECT_TRUE(testutil::SaveScreenshot(frame.get(), QStringLiteral("news-tab")));

    const QString link =
        RunScript(frame->WebBrowser, QStringLiteral("document.querySelector('a.group').getAttribute('href')"))
            .toString();
    ASSERT_TRUE(link.startsWith(QLatin1String("opengroup:"))) << link.toStdString();
    const int loadsBefore = loads.size();
    ASSERT_TRUE(ClickElement(frame->WebBrowser, QStringLiteral("a.group")));
    ASSERT_TRUE(WaitFor([&] { return reported.contains(link); }, PageTimeoutMs));
    // The browser's second report of the link (its failed load) comes within
    // the 100 ms memory and reaches nobody.
    ASSERT_TRUE(WaitFor([&] { return loads.size() > loadsBefore; }, PageTimeoutMs));
    QTRY_VERIFY_WITH_TIMEOUT(!frame->ClearLastUrlTimer.isActive(), 10000);
    EXPECT_EQ(reported.count(link), 1) << reported.join(QLatin1Char(' ')).toStdString();
    // The store link is no page: the news stay.
    EXPECT_EQ(frame->CurrentUrl(), newsUrl);
    EXPECT_TRUE(PageText(frame->WebBrowser).contains(QStringLiteral("New in the store")));

    // An album link too.
    const QString albumLink =
        RunScript(frame->WebBrowser, QStringLiteral("document.querySelector('a.album').getAttribute('href')"))
            .toString();
    ASSERT_TRUE(albumLink.startsWith(QLatin1String("openalbum:"))) << albumLink.toStdString();
    ASSERT_TRUE(ClickElement(frame->WebBrowser, QStringLiteral("a.album")));
    EXPECT_TRUE(WaitFor([&] { return reported.contains(albumLink); }, PageTimeoutMs));
}

TEST_F(WebPagesTest, SameAddressWithinHundredMillisecondsReachesTheOwnerOnce)
{
    int calls = 0;
    TWebBrowserFrame frame(nullptr, QStringLiteral("ChartsWebFrame"), QString(), 0);
    frame.SetOnProcessUrl([&](QObject*, const QString&, bool& aProcessed) {
        ++calls;
        aProcessed = true;
    });
    const QString link = QStringLiteral("openalbum:1,2,0");
    EXPECT_TRUE(frame.ProcessUrl(link));
    EXPECT_FALSE(frame.ProcessUrl(link));
    EXPECT_EQ(calls, 1);
    // Another address is reported at once and becomes the one remembered.
    EXPECT_TRUE(frame.ProcessUrl(QStringLiteral("opengroup:1,0")));
    EXPECT_EQ(calls, 2);
    // After the memory's 100 ms the same address reaches the owner again.
    QTRY_VERIFY_WITH_TIMEOUT(!frame.ClearLastUrlTimer.isActive(), 10000);
    EXPECT_TRUE(frame.ProcessUrl(QStringLiteral("opengroup:1,0")));
    EXPECT_EQ(calls, 3);

    // Without an owner nothing is processed.
    frame.SetOnProcessUrl({});
    EXPECT_FALSE(frame.ProcessUrl(QStringLiteral("opengroup:5,0")));
}

TEST_F(WebPagesTest, FailedLoadIsReported)
{
    QStringList reported;
    TWebBrowserFrame frame(nullptr, QStringLiteral("NewsWebFrame"), QString(), 0);
    frame.SetOnProcessUrl([&](QObject*, const QString& aUrl, bool&) { reported.append(aUrl); });
    QSignalSpy loads(frame.WebBrowser, &QWebEngineView::loadFinished);

    // A page whose answer breaks off a second after it began: reported when
    // the navigation starts, and again when the load fails, well after the
    // 100 ms memory.
    const QString broken = Store().Url(QStringLiteral("/_test/broken-page?delay=1000"));
    frame.Navigate(broken);
    ASSERT_TRUE(WaitFor([&] { return !loads.isEmpty(); }, PageTimeoutMs));
    EXPECT_FALSE(loads.last().value(0).toBool());
    EXPECT_EQ(reported.count(broken), 2) << reported.join(QLatin1Char(' ')).toStdString();

    // A port nobody listens on fails at once: the failure comes within the
    // memory of the navigation's own report and reaches nobody twice.
    QTRY_VERIFY_WITH_TIMEOUT(!frame.ClearLastUrlTimer.isActive(), 10000);
    const QString dead = QStringLiteral("http://127.0.0.1:1/pages/news");
    const int before = loads.size();
    frame.Navigate(dead);
    ASSERT_TRUE(WaitFor([&] { return loads.size() > before; }, PageTimeoutMs));
    EXPECT_FALSE(loads.last().value(0).toBool());
    EXPECT_GE(reported.count(dead), 1);
}

TEST_F(WebPagesTest, IntervalZeroNeverReloadsAndAShortIntervalDoes)
{
    const QString path = QStringLiteral("/pages/support");
    TWebBrowserFrame still(nullptr, QStringLiteral("SupportWebFrame"), Store().Url(path + QStringLiteral("?f=still")),
                           0);
    TWebBrowserFrame moving(nullptr, QStringLiteral("BalanceWebFrame"), Store().Url(path + QStringLiteral("?f=moving")),
                            1);
    EXPECT_FALSE(still.AutoRefreshTimer.isActive());
    EXPECT_EQ(still.AutoRefreshInterval(), 0);
    ASSERT_TRUE(moving.AutoRefreshTimer.isActive());
    EXPECT_EQ(moving.AutoRefreshTimer.interval(), 1000);

    auto loadsOf = [&](const QString& aTag) {
        int count = 0;
        for (const QJsonValue& v : Store().Requests()) {
            const QJsonObject r = v.toObject();
            if (r.value(QStringLiteral("path")).toString() == path &&
                r.value(QStringLiteral("query")).toArray().contains(QJsonArray{QStringLiteral("f"), aTag}))
                ++count;
        }
        return count;
    };
    // Side by side: while the one reloads three times, the other stays put.
    ASSERT_TRUE(WaitFor([&] { return loadsOf(QStringLiteral("moving")) >= 3; }, 3 * PageTimeoutMs));
    EXPECT_EQ(loadsOf(QStringLiteral("still")), 1);
    // F5 reloads, as in a browser.
    QKeyEvent f5(QEvent::KeyRelease, Qt::Key_F5, Qt::NoModifier);
    still.FormKeyUp(&f5);
    EXPECT_TRUE(WaitFor([&] { return loadsOf(QStringLiteral("still")) == 2; }, PageTimeoutMs));

    moving.SetAutoRefreshInterval(60);
    EXPECT_EQ(moving.AutoRefreshTimer.interval(), 60000);
    EXPECT_TRUE(moving.AutoRefreshTimer.isActive());
    moving.SetAutoRefreshInterval(0);
    EXPECT_FALSE(moving.AutoRefreshTimer.isActive());
}

TEST_F(WebPagesTest, OrderingFromVipAlbumBuysTheSongs)
{
    // Before: the starting balance and basket.
    FConnection->RefreshBalance();
    ASSERT_TRUE(WaitFor([&] { return !FListener.Balances.isEmpty(); }, PageTimeoutMs));
    const double before = FListener.Balances.last().toDouble();
    // The balance tab reloads quickly here, to see the page follow.
    TWebBrowserFrame balanceFrame(nullptr, QStringLiteral("BalanceWebFrame"), FConnection->BalanceUrl(), 1);

    TModalDriver driver(QStringLiteral("/pages/order"), [&](TWebBrowserForm* aForm) {
        EXPECT_TRUE(WaitForPainted(aForm->WebFrame()->WebBrowser));
        EXPECT_TRUE(testutil::SaveScreenshot(aForm, QStringLiteral("order-window")));
        EXPECT_TRUE(ClickElement(aForm->WebFrame()->WebBrowser, QStringLiteral("#buy")));
    });
    const bool ordered = OrderSongs(1, 1, {1, 2, 3}, atVIP, ALBUM_REF_EXPLORER);
    EXPECT_TRUE(driver.Acted);
    EXPECT_TRUE(ordered);
    EXPECT_EQ(driver.Caption, QStringLiteral("File ordering"));
    EXPECT_TRUE(driver.Url.contains(QStringLiteral("&S1=1&S2=2&S3=3&ref=200&lang=en"))) << driver.Url.toStdString();
    EXPECT_TRUE(driver.Url.contains(QStringLiteral("session=") + FConnection->ExplorerID()))
        << driver.Url.toStdString();
    EXPECT_TRUE(driver.Url.contains(QStringLiteral("group=1&album=1&"))) << driver.Url.toStdString();

    // The next basket refresh brings the three songs.
    FConnection->RefreshDownloads();
    ASSERT_TRUE(WaitFor([&] { return !FListener.Baskets.isEmpty(); }, PageTimeoutMs));
    const QString basket = FListener.Baskets.last();
    for (const char* id : {"5001", "5002", "5003"})
        EXPECT_TRUE(basket.contains(QStringLiteral("uniqid=\"%1\"").arg(QLatin1String(id)))) << basket.toStdString();
    // The bought files can be downloaded and finalized.
    int status = 0;
    const QByteArray block =
        testutil::FetchUrl(Store().Url(QStringLiteral("/fileserver/plain/5002")), {}, false, &status);
    EXPECT_EQ(status, 200);
    EXPECT_GT(block.size(), 100000);
    EXPECT_EQ(FConnection->FinalizeFile(5002, false).size(), 64);

    // The balance page shows less, and the session reads it.
    FConnection->RefreshBalance();
    ASSERT_TRUE(WaitFor([&] { return FListener.Balances.last().toDouble() < before; }, PageTimeoutMs))
        << FListener.Balances.join(QLatin1Char(' ')).toStdString();
    const QString lower = FListener.Balances.last();
    EXPECT_TRUE(WaitFor([&] { return PageText(balanceFrame.WebBrowser).contains(lower); }, PageTimeoutMs));
}

TEST_F(WebPagesTest, OrderingFromOnlineEncodedAlbumAndClosingByTheUser)
{
    TModalDriver driver(QStringLiteral("/pages/order-oe"), [](TWebBrowserForm* aForm) {
        // What the window's own close button does.
        aForm->close();
    });
    const bool ordered = OrderSongs(1, 2, {3, 1, 2}, atOE, ALBUM_REF_EXPLORER);
    EXPECT_TRUE(driver.Acted);
    EXPECT_FALSE(ordered);
    EXPECT_EQ(driver.Caption, QStringLiteral("OnlineEncoding"));
    EXPECT_TRUE(driver.Url.contains(QStringLiteral("&songs=3-1-2-&ref=200&lang=en"))) << driver.Url.toStdString();

    // Nothing was bought.
    FConnection->RefreshDownloads();
    ASSERT_TRUE(WaitFor([&] { return !FListener.Baskets.isEmpty(); }, PageTimeoutMs));
    EXPECT_FALSE(FListener.Baskets.last().contains(QStringLiteral("uniqid=\"5001\"")));
    EXPECT_EQ(PageRequests(QStringLiteral("/pages/buy")), 0);
}

TEST_F(WebPagesTest, CancelOnTheOrderPageLeadsBackToTheStore)
{
    TModalDriver driver(QStringLiteral("/pages/order"), [](TWebBrowserForm* aForm) {
        EXPECT_TRUE(ClickElement(aForm->WebFrame()->WebBrowser, QStringLiteral("#cancel")));
    });
    TModalDriver closer(QStringLiteral("/pages/news"), [](TWebBrowserForm* aForm) { aForm->close(); });
    EXPECT_FALSE(OrderSongs(2, 1, {1}, atFree, ALBUM_REF_EXPLORER));
    EXPECT_TRUE(driver.Acted);
    EXPECT_TRUE(closer.Acted);
}

TEST_F(WebPagesTest, OrderPageAddresses)
{
    ServerSettings().OrderFileURL =
        QStringLiteral("http://s/order?%SONGS%g=%group%&a=%Album%&r=%ALBREF%&l=%LANGUAGE%&s=%SESSION%&x=%RANDOM%");
    ServerSettings().OrderOEFileURL = QStringLiteral("http://s/oe?%songs%&l=%language%");
    const QString session = FConnection->ExplorerID();
    ASSERT_FALSE(session.isEmpty());

    struct TCase {
        TAlbumType Type;
        QList<int32_t> Songs;
        const char* Caption;
        QString Start;
    };
    const TCase cases[] = {
        {atVIP,
         {11, 12, 13},
         "File ordering",
         QStringLiteral("http://s/order?S1=11&S2=12&S3=13&g=7&a=9&r=200&l=en&s=") + session + QStringLiteral("&x=")},
        {atFree,
         {5},
         "File ordering",
         QStringLiteral("http://s/order?S1=5&g=7&a=9&r=200&l=en&s=") + session + QStringLiteral("&x=")},
        {atOE, {11, 12, 13}, "OnlineEncoding", QStringLiteral("http://s/oe?songs=11-12-13-&l=en")},
        {atOEEX, {4}, "OnlineEncoding", QStringLiteral("http://s/oe?songs=4-&l=en")},
    };
    for (const TCase& c : cases) {
        const TOrderPage page = BuildOrderPage(7, 9, c.Songs, c.Type, ALBUM_REF_EXPLORER);
        EXPECT_EQ(page.Caption, QLatin1String(c.Caption));
        EXPECT_TRUE(page.Url.startsWith(c.Start)) << page.Url.toStdString();
    }
    // The random number is a number from 0 to 2147483646.
    const QString url = BuildOrderPage(7, 9, {1}, atVIP, 200).Url;
    bool isNumber = false;
    const qlonglong random = url.section(QStringLiteral("&x="), 1).toLongLong(&isNumber);
    EXPECT_TRUE(isNumber) << url.toStdString();
    EXPECT_GE(random, 0);
    EXPECT_LE(random, 2147483646LL);

    // A template without the song marker still opens, without the songs.
    ServerSettings().OrderFileURL = QStringLiteral("http://s/order?g=%GROUP%");
    EXPECT_EQ(BuildOrderPage(7, 9, {1, 2}, atVIP, 200).Url, QStringLiteral("http://s/order?g=7"));

    // No songs: the error, and no window.
    try {
        OrderSongs(7, 9, {}, atVIP, 200);
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(QString::fromUtf8(e.what()), QStringLiteral("At least one song must be selected!"));
    }
    EXPECT_EQ(TWebBrowserForm::ActiveForm(), nullptr);
}

TEST_F(WebPagesTest, CloseWindowInAnyCaseClosesTheModalWindow)
{
    const QString addresses[] = {
        Store().Url(QStringLiteral("/pages/done?CloseWindow=1")),
        Store().Url(QStringLiteral("/pages/CLOSEWINDOW")),
        QStringLiteral("closewindow:now"),
    };
    for (const QString& address : addresses) {
        TModalDriver driver(QStringLiteral("/pages/start"),
                            [&](TWebBrowserForm* aForm) { aForm->WebFrame()->Navigate(address); });
        EXPECT_TRUE(TWebBrowserForm::ShowUrlModal(Store().Url(QStringLiteral("/pages/start")),
                                                  QStringLiteral("OrderWebFrame"), QStringLiteral("Test")))
            << address.toStdString();
        EXPECT_TRUE(driver.Acted);
    }
}

TEST_F(WebPagesTest, ModalWindowOpensOnlyTheAddressBeforeTheComma)
{
    TModalDriver driver(QStringLiteral("/pages/first"), [](TWebBrowserForm* aForm) { aForm->close(); });
    EXPECT_FALSE(TWebBrowserForm::ShowUrlModal(Store().Url(QStringLiteral("/pages/first?a=1,")) +
                                                   Store().Url(QStringLiteral("/pages/second")),
                                               QStringLiteral("OrderWebFrame"), QStringLiteral("Test")));
    ASSERT_TRUE(driver.Acted);
    EXPECT_EQ(driver.Url, Store().Url(QStringLiteral("/pages/first?a=1")));
    EXPECT_EQ(PageRequests(QStringLiteral("/pages/second")), 0);

    TWebBrowserForm form;
    form.ParseUrl(QStringLiteral("a,b,c"));
    EXPECT_EQ(form.Url(), QStringLiteral("a"));
    form.ParseUrl(QStringLiteral("no comma"));
    EXPECT_EQ(form.Url(), QStringLiteral("no comma"));
}

TEST_F(WebPagesTest, EmptyAddressShowsAnEmptyWindowTheUserCanClose)
{
    TModalDriver driver(QStringLiteral("about:blank"), [](TWebBrowserForm* aForm) {
        EXPECT_EQ(aForm->width(), 640);
        EXPECT_EQ(aForm->height(), 480);
        aForm->close();
    });
    EXPECT_FALSE(TWebBrowserForm::ShowUrlModal(QString(), QStringLiteral("OrderWebFrame"), QStringLiteral("Empty")));
    EXPECT_TRUE(driver.Acted);
    EXPECT_EQ(driver.Caption, QStringLiteral("Empty"));
}

TEST_F(WebPagesTest, ProfileKeepsItsDataUnderTheApplicationFolder)
{
    QWebEngineProfile* profile = WebProfile();
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile, WebProfile());
    EXPECT_FALSE(profile->isOffTheRecord());
    const QString folder = QDir(Settings().AppFolder()).filePath(QStringLiteral("web"));
    EXPECT_EQ(QDir::cleanPath(profile->persistentStoragePath()), QDir::cleanPath(folder));
    EXPECT_TRUE(QDir::cleanPath(profile->cachePath()).startsWith(QDir::cleanPath(folder)));
    EXPECT_EQ(profile->persistentCookiesPolicy(), QWebEngineProfile::ForcePersistentCookies);
    EXPECT_TRUE(QDir(folder).exists());
}

// One run of the program's browser in a process of its own, for the restart
// test below: signs nobody in, shows SX_WEB_CHILD_URL with the application
// folder under SX_WEB_CHILD_DATA and prints the page's "cookie" element. It
// ends like the program: the page goes, then the profile, then the process
// (the application object) right away.
TEST(WebProfileChild, DISABLED_ShowPage)
{
    const QByteArray data = qgetenv("SX_WEB_CHILD_DATA");
    ASSERT_FALSE(data.isEmpty());
    ::setenv("XDG_DATA_HOME", data.constData(), 1);
    SettingsModule::Start();
    {
        TWebBrowserFrame frame(nullptr, QStringLiteral("SupportWebFrame"),
                               QString::fromUtf8(qgetenv("SX_WEB_CHILD_URL")), 0);
        ASSERT_TRUE(WaitFor([&] { return frame.PageLoaded(); }, PageTimeoutMs));
        const QString cookie =
            RunScript(frame.WebBrowser, QStringLiteral("document.getElementById('cookie').textContent")).toString();
        std::printf("COOKIE=[%s]\n", qPrintable(cookie));
        std::fflush(stdout);
    }
    ShutdownWebProfile();
    EXPECT_EQ(QCoreApplication::instance()->findChild<QWebEngineProfile*>(), nullptr);
    SettingsModule::Stop();
}

TEST_F(WebPagesTest, CookiesSurviveARestart)
{
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    auto run = [&](const QString& aUrl) {
        qputenv("SX_WEB_CHILD_DATA", data.path().toUtf8());
        qputenv("SX_WEB_CHILD_URL", aUrl.toUtf8());
        const testutil::ProcessResult result = testutil::Run(
            QCoreApplication::applicationFilePath(),
            {QStringLiteral("--gtest_also_run_disabled_tests"), QStringLiteral("--gtest_filter=WebProfileChild.*")},
            3 * PageTimeoutMs);
        qunsetenv("SX_WEB_CHILD_DATA");
        qunsetenv("SX_WEB_CHILD_URL");
        EXPECT_EQ(result.exitCode, 0) << result.out.toStdString() << result.err.toStdString();
        return QString::fromUtf8(result.out);
    };
    // The store sets a session cookie in the first run; it is on disk when
    // that process has ended, and the second run sends it.
    EXPECT_TRUE(
        run(Store().Url(QStringLiteral("/_test/cookie?set=sx_visit=42"))).contains(QStringLiteral("COOKIE=[]")));
    QFile cookies(data.path() + QStringLiteral("/SorvelinX/web/Cookies"));
    ASSERT_TRUE(cookies.open(QIODevice::ReadOnly)) << cookies.fileName().toStdString();
    EXPECT_TRUE(cookies.readAll().contains("sx_visit"));
    // A journal left with content is a write cut off by the process's end:
    // the next run rolls it back and loses the cookie.
    EXPECT_EQ(QFileInfo(cookies.fileName() + QStringLiteral("-journal")).size(), 0);
    const QString second = run(Store().Url(QStringLiteral("/_test/cookie")));
    EXPECT_TRUE(second.contains(QStringLiteral("COOKIE=[sx_visit=42]"))) << second.toStdString();
    // Kept in that user's application folder, not in this process's.
    EXPECT_TRUE(QDir(data.path() + QStringLiteral("/SorvelinX/web")).exists());
}
