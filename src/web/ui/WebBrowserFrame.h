// A tab frame that shows one of the store's web pages. It reports every
// address the page tries to open to its owner, so store links such as
// "opengroup:1234,0" can drive the program, and can reload the page at a
// fixed interval (the balance and support pages).
#pragma once

#include "base/ui/AbstractFrame.h"

#include <QTimer>
#include <QWebEnginePage>

#include <cstdint>
#include <functional>

class QWebEngineView;

// aSender: the frame; aProcessed starts false and is set by a handler that
// took the address.
using TProcessUrlEvent = std::function<void(QObject* aSender, const QString& aUrl, bool& aProcessed)>;

// The page of a frame: tells the frame of each navigation before it starts.
class TWebBrowserPage : public QWebEnginePage {
    Q_OBJECT
public:
    TWebBrowserPage(QWebEngineProfile* aProfile, QObject* aParent);

signals:
    void NavigationRequested(const QUrl& aUrl);

protected:
    bool acceptNavigationRequest(const QUrl& aUrl, NavigationType aType, bool aIsMainFrame) override;
};

class TWebBrowserFrame : public TAbstractFrame {
    Q_OBJECT
public:
    // aName: the frame's object name ("NewsWebFrame"); aUrl: the start
    // address (nothing is loaded when empty); aAutoRefreshInterval: seconds
    // between reloads, 0 for none.
    TWebBrowserFrame(QWidget* aParent, const QString& aName, const QString& aUrl, int aAutoRefreshInterval);
    ~TWebBrowserFrame() override;

    // Reports an address to the owner. The same address again within 100 ms
    // is dropped (the browser reports a store link twice: when the navigation
    // starts and when it fails); returns the owner's verdict.
    bool ProcessUrl(const QString& aUrl);

    uint16_t AutoRefreshInterval() const { return FAutoRefreshInterval; }
    // Reloads every aValue seconds; 0 stops reloading.
    void SetAutoRefreshInterval(uint16_t aValue);

    const TProcessUrlEvent& OnProcessUrl() const { return FOnProcessUrl; }
    void SetOnProcessUrl(TProcessUrlEvent aHandler) { FOnProcessUrl = std::move(aHandler); }

    // F5 reloads the page, as in a browser.
    void FormKeyUp(QKeyEvent* aEvent) override;

    // Opens another address in the frame.
    void Navigate(const QString& aUrl);
    // The address the browser shows now.
    QString CurrentUrl() const;
    // The last load finished and succeeded, and no other runs.
    bool PageLoaded() const { return FPageLoaded; }

    QWebEngineView* WebBrowser = nullptr;
    QTimer ClearLastUrlTimer;
    QTimer AutoRefreshTimer;

private:
    void WebBrowserLoadFinished(bool aOk);
    void ClearLastUrlTimerTimer();
    void AutoRefreshTimerTimer();

    QString FLastUrl;
    bool FPageLoaded = false;
    uint16_t FAutoRefreshInterval = 0;
    TProcessUrlEvent FOnProcessUrl;
};
