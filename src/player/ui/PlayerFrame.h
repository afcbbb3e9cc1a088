// The preview player in the main window's top bar: a title, a progress bar
// and previous / play-pause / next buttons. Play asks the store for the
// preview addresses of a song or an album, queues them, and streams them one
// after the other through the audio layer.
#pragma once

#include "base/ui/AbstractFrame.h"
#include "player/AudioLayer.h"

#include <QList>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

class QAction;
class QLabel;
class QProgressBar;
class QTimer;
class QToolButton;
class THttpRequest;
class TXmlRequest;

struct TPlayItem {
    int32_t GroupID = 0;
    int32_t AlbumID = 0;
    int32_t SongID = 0;
    QString Title; // empty in the list; the shown title is made when the entry plays
    QString Url;
};

struct TRequestItem {
    int32_t GroupID = 0;
    int32_t AlbumID = 0;
    int32_t SongID = 0;
    TXmlRequest* Request = nullptr;
};

class TPlayerFrame : public TAbstractFrame {
    Q_OBJECT
public:
    // Starts setting up the audio layer on a thread of its own.
    explicit TPlayerFrame(QWidget* aParent = nullptr);
    // Releases the playlist and the pending requests, then the audio layer.
    ~TPlayerFrame() override;

    // Plays a song, or with aSongID 0 a whole album: asks the store for the
    // preview addresses and returns at once. "BASS not initialized!" when
    // the audio layer could not be set up.
    void Play(int32_t aGroupID, int32_t aAlbumID, int32_t aSongID);
    // A current stream that plays or waits for data.
    bool GetPlaying() const;

    // The text of a layer error code.
    static QString BassErrorText(int aCode);
    // Raises the layer's last error as text, after aText and ": " when given.
    [[noreturn]] static void RaiseLastBassError(const QString& aText);
    static void BassCheck(bool aValue, const QString& aText);

    // How errors of the buttons and the timer reach the user; a message box
    // unless replaced (tests record them).
    using TErrorPresenter = std::function<void(QWidget* aParent, const QString& aMessage)>;
    static void SetErrorPresenter(TErrorPresenter aPresenter);

    // The set-up thread has finished (successfully or not).
    bool SetUpDone() const { return FSetUpDone.load(); }
    bool BassInitialized() const { return FBassInitialized.load(); }
    const QList<TPlayItem>& Playlist() const { return FPlaylist; }
    int PlayingIndex() const { return FPlayingIndex; }
    HSTREAM CurStream() const { return FCurStream; }
    int PendingRequestCount() const { return int(FRequests.size()); }
    // The whole title of the current entry (the label may show it shortened).
    const QString& PlayTitle() const { return FPlayTitle; }

    QLabel* PlayTitleLabel = nullptr;
    QProgressBar* PlayProgress = nullptr;
    QToolButton* PlayPrevButton = nullptr;
    QToolButton* PlayPauseButton = nullptr;
    QToolButton* PlayNextButton = nullptr;
    QAction* PlayAction = nullptr;
    QAction* PauseAction = nullptr;
    QAction* PlayNextAction = nullptr;
    QAction* PlayPrevAction = nullptr;
    QAction* PlayStopAction = nullptr;
    QTimer* ProgressTimer = nullptr;

    // Enables the actions by the current state (done after every change and
    // before an action runs).
    void UpdateActions();
    // Runs an action the way the buttons do: only when it is enabled.
    // Returns whether it ran.
    bool ExecuteAction(QAction* aAction);

private:
    void CreateControls();
    void InitBass();
    void RequestComplete(THttpRequest* aRequest);
    void PlaylistAdd(const QString& aUrl, int32_t aGroupID, int32_t aAlbumID, int32_t aSongID);
    void PlayIndex(int aIndex);
    void PlayUrl(const QString& aUrl);
    QString SongTitle(const TPlayItem& aItem) const;
    void ProgressTimerTimer();
    void PlayActionExecute();
    void PauseActionExecute();
    void PlayNextActionExecute();
    void PlayPrevActionExecute();
    void PlayStopActionExecute();
    void SwitchPlayPause(bool aShowPause);
    void ShowError(const QString& aMessage);
    void SetPlayTitle(const QString& aTitle);
    void ShowPlayTitle();

protected:
    void resizeEvent(QResizeEvent* aEvent) override;

private:

    std::atomic<bool> FBassInitialized{false};
    std::atomic<bool> FSetUpDone{false};
    std::thread FSetUpThread;
    HSTREAM FCurStream = 0;
    QList<TRequestItem> FRequests;
    QList<TPlayItem> FPlaylist;
    int FPlayingIndex = -1;
    QString FPlayTitle;
    bool FShowingError = false;
};
