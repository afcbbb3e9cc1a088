/*
 * Connects a web view to its owner. The TWebBrowserPage emits NavigationRequested for every
 * navigation before it starts, and the frame passes the address to ProcessUrl. ProcessUrl drops a
 * repeat of the last address until ClearLastUrlTimer clears it 100 ms later; otherwise it asks the
 * OnProcessUrl handler. Load results set FPageLoaded, and a failed load sends the address now
 * shown through the same ProcessUrl path. AutoRefreshTimer reloads the view every N seconds when N
 * is not zero. The destructor stops both timers before it deletes the view.
 */
#include "web/ui/WebBrowserFrame.h"

#include "web/ui/WebProfile.h"

#include <QKeyEvent>
#include <QVBoxLayout>
#include <QWebEngineView>

TWebBrowserPage::TWebBrowserPage(QWebEngineProfile* aProfile, QObject* aParent) : QWebEnginePage(aProfile, aParent) {}

bool TWebBrowserPage::acceptNavigationRequest(const QUrl& aUrl, NavigationType, bool)
{
    // The signal is emitted before this returns, so the frame's ProcessUrl and its handler run
    // while the navigation is still pending.
    emit NavigationRequested(aUrl);
    // The owner's verdict never stops a navigation; store links end in their
    // scheme handler, which aborts them.
    return true;
}

TWebBrowserFrame::TWebBrowserFrame(QWidget* aParent, const QString& aName, const QString& aUrl,
                                   int aAutoRefreshInterval)
    : TAbstractFrame(aParent)
{
    setObjectName(aName);
    setAccessibleName(aName);
    setFrameShape(QFrame::NoFrame);

    WebBrowser = new QWebEngineView(this);
    WebBrowser->setObjectName(QStringLiteral("WebBrowser"));
    WebBrowser->setAccessibleName(tr("Store page"));
    // The page uses the shared profile, so the scheme handlers installed there catch the store
    // links. The view is the page's parent, so deleting the view also deletes the page.
    auto* page = new TWebBrowserPage(WebProfile(), WebBrowser);
    WebBrowser->setPage(page);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(WebBrowser);

    ClearLastUrlTimer.setInterval(100);
    ClearLastUrlTimer.setSingleShot(true);
    connect(&ClearLastUrlTimer, &QTimer::timeout, this, &TWebBrowserFrame::ClearLastUrlTimerTimer);
    connect(&AutoRefreshTimer, &QTimer::timeout, this, &TWebBrowserFrame::AutoRefreshTimerTimer);

    connect(page, &TWebBrowserPage::NavigationRequested, this,
            [this](const QUrl& aTarget) { ProcessUrl(aTarget.toString()); });
    // Cleared at every load start, so PageLoaded stays false while any load runs and turns true
    // only through WebBrowserLoadFinished.
    connect(WebBrowser, &QWebEngineView::loadStarted, this, [this] { FPageLoaded = false; });
    connect(WebBrowser, &QWebEngineView::loadFinished, this, &TWebBrowserFrame::WebBrowserLoadFinished);

    Navigate(aUrl);
    // qBound keeps the value in range before the cast. For example, -5 becomes 0 (no refresh) and
    // 70000 becomes 65535 instead of wrapping to a small interval.
    SetAutoRefreshInterval(uint16_t(qBound(0, aAutoRefreshInterval, 0xFFFF)));
}

TWebBrowserFrame::~TWebBrowserFrame()
{
    // The page goes before the view; its profile outlives both.
    AutoRefreshTimer.stop();
    ClearLastUrlTimer.stop();
    delete WebBrowser;
    WebBrowser = nullptr;
}

void TWebBrowserFrame::Navigate(const QString& aUrl)
{
    // An empty address loads about:blank instead of an empty QUrl.
    WebBrowser->setUrl(aUrl.isEmpty() ? QUrl(QStringLiteral("about:blank")) : QUrl(aUrl));
}

void TWebBrowserFrame::FormKeyUp(QKeyEvent* aEvent)
{
    if (aEvent && aEvent->key() == Qt::Key_F5 && aEvent->modifiers() == Qt::NoModifier)
        WebBrowser->reload();
}

QString TWebBrowserFrame::CurrentUrl() const
{
    return WebBrowser->url().toString();
}

bool TWebBrowserFrame::ProcessUrl(const QString& aUrl)
{
    // For example, a link reported at navigation start and again within 100 ms reaches the handler
    // once; the second call returns false without asking it.
    if (aUrl == FLastUrl)
        return false;
    FLastUrl = aUrl;
    // Restarting the single-shot timer on each new address measures the 100 ms from the latest
    // one.
    ClearLastUrlTimer.start();
    bool processed = false;
    // With no handler set, nothing takes the address and the result stays false.
    if (FOnProcessUrl)
        FOnProcessUrl(this, aUrl, processed);
    return processed;
}

void TWebBrowserFrame::SetAutoRefreshInterval(uint16_t aValue)
{
    FAutoRefreshInterval = aValue;
    if (aValue == 0) {
        AutoRefreshTimer.stop();
    } else {
        // Seconds become milliseconds: 60 gives 60000, and even 65535 gives 65535000, which still
        // fits an int.
        AutoRefreshTimer.start(int(aValue) * 1000);
    }
}

void TWebBrowserFrame::WebBrowserLoadFinished(bool aOk)
{
    FPageLoaded = aOk;
    // A failed load is reported with the address the browser shows now.
    if (!aOk)
        ProcessUrl(CurrentUrl());
}

void TWebBrowserFrame::ClearLastUrlTimerTimer()
{
    ClearLastUrlTimer.stop();
    FLastUrl.clear();
}

void TWebBrowserFrame::AutoRefreshTimerTimer()
{
    WebBrowser->reload();
}
