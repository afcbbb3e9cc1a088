// The modal web window of the order page: it shows one address and closes
// itself, with success, once the page navigates to an address containing
// "closewindow"; closed by the user it reports no success.
#pragma once

#include <QDialog>
#include <QTimer>

class TWebBrowserFrame;

class TWebBrowserForm : public QDialog {
    Q_OBJECT
public:
    explicit TWebBrowserForm(QWidget* aParent = nullptr);

    // Shows aUrl (the text before its first comma) in a modal window with
    // the frame name aName and the caption aCaption; true when the page
    // closed the window.
    static bool ShowUrlModal(const QString& aUrl, const QString& aName, const QString& aCaption);

    // FUrl := the text of aUrl before the first comma (all of it without one).
    void ParseUrl(const QString& aUrl);
    // Sets the caption and creates the frame on FUrl, without reloading.
    void Load(const QString& aName, const QString& aCaption);
    // The frame's address handler: an address containing "closewindow" (in
    // any letter case) closes the window 100 ms later.
    void ProcessDlgUrl(QObject* aSender, const QString& aUrl, bool& aProcessed);

    const QString& Url() const { return FUrl; }
    TWebBrowserFrame* WebFrame() const { return FWebFrame; }

    QTimer CloseTimer;

    // The window being shown by ShowUrlModal, or null (for tests and for the
    // main window's shutdown).
    static TWebBrowserForm* ActiveForm();

private:
    void CloseTimerTimer();

    TWebBrowserFrame* FWebFrame = nullptr;
    QString FUrl;
};
