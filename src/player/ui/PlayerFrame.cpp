/*
 * Shows the preview player and drives it. The constructor builds the controls and starts a thread
 * that sets up the audio layer. Play sends a preview-list request; its completion appends each
 * listed stream to the playlist and starts it when nothing plays. PlayIndex and PlayUrl replace
 * the one current stream, and a half-second timer moves to the next entry when a stream ends and
 * updates the progress bar. Each button path re-checks its action through UpdateActions first, and
 * errors from the buttons and the timer go to one replaceable presenter.
 */
#include "player/ui/PlayerFrame.h"

#include "base/ui/Icons.h"
#include "catalog/CatalogData.h"
#include "log/Exception.h"
#include "log/Format.h"
#include "log/LogManager.h"
#include "net/HttpRequest.h"
#include "player/PreviewList.h"
#include "settings/ServerSettings.h"
#include "web/WebUtils.h"

#include <QAction>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

// The frame's resources live in a static library: they are registered
// explicitly, once.
static void InitPlayerResources()
{
    // The static local's initializer runs once per process even with several frames, and C++ makes
    // that first run thread-safe; done only forces it.
    static const bool done = [] {
        Q_INIT_RESOURCE(PlayerIcons);
        return true;
    }();
    (void)done;
}

namespace {

// The width the main window's top bar gives the player.
constexpr int FrameWidth = 336;

// A function-local static, so every frame shares one presenter and SetErrorPresenter changes it
// for all of them; the default shows a modal critical box titled Error.
TPlayerFrame::TErrorPresenter& ErrorPresenter()
{
    static TPlayerFrame::TErrorPresenter presenter = [](QWidget* aParent, const QString& aMessage) {
        QMessageBox::critical(aParent, QStringLiteral("Error"), aMessage);
    };
    return presenter;
}

// The layer reports download progress here; the player has no use for it.
void DownloadProc(const void*, DWORD, void*) {}

// Read by CreateControls; when the resource cannot be opened the frame keeps its default style and
// nothing is reported.
const char* const StyleSheetResource = ":/player/player.qss";

} // namespace

TPlayerFrame::TPlayerFrame(QWidget* aParent) : TAbstractFrame(aParent)
{
    setObjectName(QStringLiteral("PlayerFrame"));
    // Registered before CreateControls, which reads the style sheet and the fallback icons from
    // these resources.
    InitPlayerResources();
    // The controls exist before the thread starts, so the frame shows at once; until InitBass
    // finishes, FBassInitialized stays false and Play throws.
    CreateControls();
    // Device set-up may take a while; the window does not wait for it.
    FSetUpThread = std::thread([this] { InitBass(); });
}

TPlayerFrame::~TPlayerFrame()
{
    ProgressTimer->stop();
    // Joining waits for InitBass, so BASS_Free below sees its final outcome and the thread never
    // outlives the frame.
    if (FSetUpThread.joinable())
        FSetUpThread.join();
    FPlaylist.clear();
    // Their answers never arrive: deleting a request stops it and drops its completion.
    const QList<TRequestItem> requests = FRequests;
    FRequests.clear();
    for (const TRequestItem& item : requests)
        delete item.Request;
    // Ends the current stream too.
    if (FBassInitialized.load())
        BASS_Free();
    FCurStream = 0;
}

void TPlayerFrame::CreateControls()
{
    setFixedWidth(FrameWidth);
    setAccessibleName(QStringLiteral("Preview player"));
    QFile style(QString::fromLatin1(StyleSheetResource));
    if (style.open(QIODevice::ReadOnly))
        setStyleSheet(QString::fromUtf8(style.readAll()));

    PlayTitleLabel = new QLabel(this);
    PlayTitleLabel->setObjectName(QStringLiteral("PlayTitleLabel"));
    PlayTitleLabel->setAlignment(Qt::AlignCenter);
    PlayTitleLabel->setAccessibleName(QStringLiteral("Preview title"));
    PlayTitleLabel->setTextFormat(Qt::PlainText);
    // A long title is cut, never widens the top bar.
    PlayTitleLabel->setMinimumWidth(1);
    // Ignored lets the layout give the label less than its text needs; ShowPlayTitle then elides
    // the title to the width it got.
    PlayTitleLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    PlayProgress = new QProgressBar(this);
    PlayProgress->setObjectName(QStringLiteral("PlayProgress"));
    PlayProgress->setRange(0, 100);
    PlayProgress->setValue(0);
    PlayProgress->setTextVisible(false);
    PlayProgress->setFixedHeight(8);
    PlayProgress->setAccessibleName(QStringLiteral("Preview progress"));

    PlayAction = new QAction(QStringLiteral("Play"), this);
    PlayAction->setObjectName(QStringLiteral("PlayAction"));
    PauseAction = new QAction(QStringLiteral("Pause"), this);
    PauseAction->setObjectName(QStringLiteral("PauseAction"));
    PlayNextAction = new QAction(QStringLiteral("Next"), this);
    PlayNextAction->setObjectName(QStringLiteral("PlayNextAction"));
    PlayPrevAction = new QAction(QStringLiteral("Previous"), this);
    PlayPrevAction->setObjectName(QStringLiteral("PlayPrevAction"));
    PlayStopAction = new QAction(QStringLiteral("Stop"), this);
    PlayStopAction->setObjectName(QStringLiteral("PlayStopAction"));
    PlayAction->setIcon(ThemedIcon(QStringLiteral("media-playback-start"), QStringLiteral(":/player/icons/play.svg")));
    PauseAction->setIcon(ThemedIcon(QStringLiteral("media-playback-pause"), QStringLiteral(":/player/icons/pause.svg")));
    PlayNextAction->setIcon(ThemedIcon(QStringLiteral("media-skip-forward"), QStringLiteral(":/player/icons/forward.svg")));
    PlayPrevAction->setIcon(ThemedIcon(QStringLiteral("media-skip-backward"), QStringLiteral(":/player/icons/rewind.svg")));
    // Keys work anywhere in the window, so that the preview can be paused or
    // stopped without leaving the list being browsed. Play and Pause share
    // their keys: only one of them is ever enabled. Stop has no button.
    PlayAction->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_P), QKeySequence(Qt::Key_MediaTogglePlayPause),
                              QKeySequence(Qt::Key_MediaPlay)});
    PauseAction->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_P), QKeySequence(Qt::Key_MediaTogglePlayPause),
                               QKeySequence(Qt::Key_MediaPause)});
    PlayStopAction->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Period), QKeySequence(Qt::Key_MediaStop)});
    PlayNextAction->setShortcuts({QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Right), QKeySequence(Qt::Key_MediaNext)});
    PlayPrevAction->setShortcuts({QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Left), QKeySequence(Qt::Key_MediaPrevious)});
    // Adding each action to the frame is what makes its keys work, Stop's included, which no
    // button carries; the tooltip names only the first shortcut, e.g. Play (Ctrl+P).
    for (QAction* action : {PlayAction, PauseAction, PlayNextAction, PlayPrevAction, PlayStopAction}) {
        // WindowShortcut makes the keys fire while the focus is anywhere in the frame's window,
        // not only inside the frame.
        action->setShortcutContext(Qt::WindowShortcut);
        action->setToolTip(QStringLiteral("%1 (%2)").arg(action->text(), action->shortcut().toString(QKeySequence::NativeText)));
        addAction(action);
    }

    connect(PlayAction, &QAction::triggered, this, [this] { PlayActionExecute(); });
    connect(PauseAction, &QAction::triggered, this, [this] { PauseActionExecute(); });
    connect(PlayNextAction, &QAction::triggered, this, [this] { PlayNextActionExecute(); });
    connect(PlayPrevAction, &QAction::triggered, this, [this] { PlayPrevActionExecute(); });
    connect(PlayStopAction, &QAction::triggered, this, [this] { PlayStopActionExecute(); });

    // A button takes its icon, tooltip and enabled state from its default action, so UpdateActions
    // alone controls the buttons; the object name is what the style sheet selects on.
    auto makeButton = [this](QAction* aAction, const QString& aStyle, const QString& aAccessibleName) {
        auto* button = new QToolButton(this);
        button->setDefaultAction(aAction);
        button->setObjectName(aStyle);
        button->setAccessibleName(aAccessibleName);
        button->setToolButtonStyle(Qt::ToolButtonIconOnly);
        button->setAutoRaise(true);
        button->setIconSize(QSize(20, 20));
        button->setFixedSize(30, 28);
        return button;
    };
    PlayPrevButton = makeButton(PlayPrevAction, QStringLiteral("rewindtoolbutton"), QStringLiteral("Previous preview"));
    // The middle button starts on PlayAction; SwitchPlayPause later swaps it between Play and
    // Pause.
    PlayPauseButton = makeButton(PlayAction, QStringLiteral("playtoolbutton"), QStringLiteral("Play"));
    PlayNextButton = makeButton(PlayNextAction, QStringLiteral("forwardtoolbutton"), QStringLiteral("Next preview"));

    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(2);
    buttons->addWidget(PlayPrevButton);
    buttons->addWidget(PlayPauseButton);
    buttons->addWidget(PlayNextButton);
    buttons->addSpacing(6);
    buttons->addWidget(PlayProgress, 1, Qt::AlignVCenter);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 3, 6, 3);
    layout->setSpacing(2);
    layout->addWidget(PlayTitleLabel);
    layout->addLayout(buttons);

    ProgressTimer = new QTimer(this);
    ProgressTimer->setObjectName(QStringLiteral("ProgressTimer"));
    // The timer ticks from construction on; with no stream a tick only refreshes the actions.
    ProgressTimer->setInterval(500);
    connect(ProgressTimer, &QTimer::timeout, this, [this] { ProgressTimerTimer(); });
    ProgressTimer->start();

    // The starting state: the middle button shows Play, and with an empty playlist and index -1
    // every action is disabled.
    SwitchPlayPause(false);
    UpdateActions();
}

// Runs on the set-up thread, so it touches only the two atomics and the audio layer, never the
// widgets.
void TPlayerFrame::InitBass()
{
    // Any failure leaves the layer unusable without a word; Play reports it.
    bool deviceOpen = false;
    try {
        if (FBassInitialized.load()) {
            FSetUpDone.store(true);
            return;
        }
        // The high word of the loaded library's version must equal the BASSVERSION the code was
        // built against; a mismatch throws before any device is opened.
        if ((BASS_GetVersion() >> 16) != BASSVERSION)
            throw Exception(QStringLiteral("Invalid BASS version was loaded"));
        // Device -1 is the default output, at 44100 Hz; a failure raises the layer's error text.
        if (!BASS_Init(-1, 44100, 0, nullptr, nullptr))
            RaiseLastBassError(QStringLiteral("Can not initialize BASS device"));
        deviceOpen = true;
        // Lets BASS_StreamCreateURL follow an address that answers with a playlist; a failure here
        // still closes the device opened above.
        if (!BASS_SetConfig(BASS_CONFIG_NET_PLAYLIST, 1))
            RaiseLastBassError(QString());
        // Set only after every step succeeded, so true means the device is open and configured.
        FBassInitialized.store(true);
    } catch (...) {
        // A half set-up device is closed again, so a later frame can open it.
        if (deviceOpen)
            BASS_Free();
    }
    // Stored after FBassInitialized on every path, so once SetUpDone reads true, BassInitialized
    // holds its final value.
    FSetUpDone.store(true);
}

void TPlayerFrame::Play(int32_t aGroupID, int32_t aAlbumID, int32_t aSongID)
{
    // False both after a failed set-up and while the set-up thread is still running.
    if (!FBassInitialized.load())
        throw Exception(QStringLiteral("BASS not initialized!"));
    if (!HttpManager)
        throw Exception(QStringLiteral("The request manager is not started"));
    // ServerSettings() throws when the settings are not created; ReplaceUrlCatalogParams puts the
    // three ids into PreviewBuiltinUrl.
    const QString url =
        WebUtils::ReplaceUrlCatalogParams(ServerSettings().PreviewBuiltinUrl, aGroupID, aAlbumID, aSongID);
    // The ids travel with the request because the answer lists only song ids and stream addresses.
    TRequestItem item;
    item.GroupID = aGroupID;
    item.AlbumID = aAlbumID;
    item.SongID = aSongID;
    // Listed before the start: the completion is queued, so it always finds its entry.
    item.Request = HttpManager->CreateXmlRequest(url, false, [this](THttpRequest* aRequest) { RequestComplete(aRequest); });
    FRequests.append(item);
    item.Request->Start();
}

void TPlayerFrame::RequestComplete(THttpRequest* aRequest)
{
    // Looked up by pointer; a request that is not listed is not read but is still deleted below.
    int found = -1;
    for (int i = 0; i < FRequests.size(); ++i) {
        if (FRequests[i].Request == aRequest) {
            found = i;
            break;
        }
    }
    if (found >= 0) {
        // Taken out before the answer is read, so it no longer counts as pending even when reading
        // fails.
        const TRequestItem item = FRequests.takeAt(found);
        try {
            aRequest->CheckSuccessful();
            // The cast holds because Play created every listed request with CreateXmlRequest.
            auto* request = static_cast<TXmlRequest*>(aRequest);
            ReadPreviewList(*request->XmlResponse(), [&](const TPreviewStream& aStream) {
                // Each stream keeps the request's group and album but takes its own song id from
                // the list, so an album request with song 0 yields one entry per song.
                PlaylistAdd(aStream.Url, item.GroupID, item.AlbumID, aStream.SongID);
            });
        } catch (...) {
            // Any exception ends the list early: streams added before it stay in the playlist, and
            // a failing start inside PlaylistAdd drops the streams after it.
            HandleException(QStringLiteral("TPlayerFrame.RequestComplete"));
        }
    }
    // Deleted here in every case; the frame owns each request from Play until its completion.
    delete aRequest;
    UpdateActions();
}

void TPlayerFrame::PlaylistAdd(const QString& aUrl, int32_t aGroupID, int32_t aAlbumID, int32_t aSongID)
{
    TPlayItem item;
    item.GroupID = aGroupID;
    item.AlbumID = aAlbumID;
    item.SongID = aSongID;
    item.Url = aUrl;
    FPlaylist.append(item);
    // A new entry starts only when nothing plays. For a list of three, the first starts and the
    // other two wait. A paused stream counts as not playing, so it is replaced by the new entry. A
    // failure of PlayIndex propagates to the caller.
    if (!GetPlaying())
        PlayIndex(int(FPlaylist.size()) - 1);
}

bool TPlayerFrame::GetPlaying() const
{
    if (FCurStream == 0)
        return false;
    const DWORD state = BASS_ChannelIsActive(FCurStream);
    // Stalled counts as playing, so a stream waiting for network data is neither advanced past nor
    // offered Play.
    return state == BASS_ACTIVE_PLAYING || state == BASS_ACTIVE_STALLED;
}

QString TPlayerFrame::SongTitle(const TPlayItem& aItem) const
{
    // A song the local catalog does not know yet still plays, without a title.
    if (!CatalogData || !CatalogData->Connected())
        return QString();
    try {
        const TSongInfo info = CatalogData->GetSongInfo(aItem.GroupID, aItem.AlbumID, aItem.SongID);
        // A song named A of a group named B gives "A - B"; a lookup that throws a std::exception
        // gives an empty title.
        return Format(QStringLiteral("%s - %s"), {info.Name, info.AlbumInfo.GroupInfo.Name});
    } catch (const std::exception&) {
        return QString();
    }
}

void TPlayerFrame::PlayIndex(int aIndex)
{
    // The same index with a live stream means resuming after Pause, so the stream continues from
    // its position instead of restarting.
    if (aIndex == FPlayingIndex && FCurStream != 0) {
        BassCheck(BASS_ChannelPlay(FCurStream, 0), QStringLiteral("Play error"));
    } else {
        // -1, the state at the start and after Stop, maps to the first entry, so Play after Stop
        // starts the playlist over.
        FPlayingIndex = aIndex == -1 ? 0 : aIndex;
        // FPlayingIndex has already changed when this throws or PlayUrl fails, and the title is
        // shown before the stream is opened.
        if (FPlayingIndex < 0 || FPlayingIndex >= FPlaylist.size())
            throw Exception(QStringLiteral("List index out of bounds (%1)").arg(FPlayingIndex));
        const TPlayItem& item = FPlaylist.at(FPlayingIndex);
        SetPlayTitle(SongTitle(item));
        PlayUrl(item.Url);
    }
    // Reached only when playback started; any exception above skips the switch to Pause.
    SwitchPlayPause(true);
    UpdateActions();
}

void TPlayerFrame::PlayUrl(const QString& aUrl)
{
    if (FCurStream != 0) {
        // Only one stream exists at a time: the old one is freed before the next address is
        // opened.
        BASS_StreamFree(FCurStream);
        FCurStream = 0;
    }
    PlayProgress->setValue(0);
    // BASS_UNICODE makes the layer read the address as UTF-16; DownloadProc receives the
    // downloaded data and does nothing with it.
    FCurStream = BASS_StreamCreateURL(aUrl.utf16(), 0, BASS_UNICODE, &DownloadProc, this);
    // A failed creation leaves FCurStream at 0, while a stream that is created but fails to play
    // stays current.
    if (FCurStream == 0)
        RaiseLastBassError(QString());
    if (!BASS_ChannelPlay(FCurStream, 0))
        RaiseLastBassError(QString());
}

void TPlayerFrame::ProgressTimerTimer()
{
    // A message box of an earlier tick is still open.
    if (FShowingError)
        return;
    try {
        if (FCurStream != 0) {
            // An ended stream leads to the next entry when Next is enabled, and otherwise to Stop,
            // which frees the stream and clears the title.
            if (BASS_ChannelIsActive(FCurStream) == BASS_ACTIVE_STOPPED) {
                if (!ExecuteAction(PlayNextAction))
                    ExecuteAction(PlayStopAction);
            }
            // Checked again because Stop resets FCurStream to 0.
            if (FCurStream != 0) {
                const QWORD length = BASS_ChannelGetLength(FCurStream, BASS_POS_BYTE);
                if (length == QWORD(-1))
                    RaiseLastBassError(QString());
                const QWORD position = BASS_ChannelGetPosition(FCurStream, BASS_POS_BYTE);
                if (position == QWORD(-1))
                    RaiseLastBassError(QString());
                // The percentage of bytes played, capped at 100: a length of 1,000,000 and a
                // position of 250,000 give 25, and a zero length gives 0 instead of dividing by
                // zero.
                PlayProgress->setValue(length == 0 ? 0 : int(qMin<QWORD>(position * 100 / length, 100)));
            }
        }
    } catch (const std::exception& e) {
        // Errors are shown, not rethrown, so the timer keeps running.
        ShowError(QString::fromUtf8(e.what()));
    }
    UpdateActions();
}

void TPlayerFrame::UpdateActions()
{
    const bool playing = GetPlaying();
    // Play needs something to play and nothing playing, which also covers resuming a paused
    // stream.
    PlayAction->setEnabled(!FPlaylist.isEmpty() && !playing);
    PauseAction->setEnabled(playing);
    // Next is on while an entry follows the current index. After Stop (index -1) it is on for any
    // non-empty list and starts entry 0. With an empty list, size - 1 is -1, so it stays off.
    PlayNextAction->setEnabled(FPlayingIndex < FPlaylist.size() - 1);
    PlayPrevAction->setEnabled(FPlayingIndex > 0);
    // Stop is on for a paused stream too, since only the handle is checked.
    PlayStopAction->setEnabled(FCurStream != 0);
}

bool TPlayerFrame::ExecuteAction(QAction* aAction)
{
    // Refreshed first, so the decision uses the present state and not the last refresh.
    UpdateActions();
    if (!aAction->isEnabled())
        return false;
    // trigger runs the connected Execute method synchronously; that method checks again and
    // catches its own errors.
    aAction->trigger();
    return true;
}

void TPlayerFrame::PlayActionExecute()
{
    // Each Execute method re-checks its action, since a key, the timer or ExecuteAction may call
    // it after the state changed.
    UpdateActions();
    if (!PlayAction->isEnabled())
        return;
    try {
        // Resumes a paused stream or, at index -1, starts the first entry.
        PlayIndex(FPlayingIndex);
    } catch (const std::exception& e) {
        ShowError(QString::fromUtf8(e.what()));
    }
    UpdateActions();
}

void TPlayerFrame::PauseActionExecute()
{
    UpdateActions();
    if (!PauseAction->isEnabled())
        return;
    try {
        // When the pause fails, the button keeps showing Pause.
        BassCheck(BASS_ChannelPause(FCurStream), QStringLiteral("Pause error"));
        SwitchPlayPause(false);
    } catch (const std::exception& e) {
        ShowError(QString::fromUtf8(e.what()));
    }
    UpdateActions();
}

void TPlayerFrame::PlayNextActionExecute()
{
    UpdateActions();
    if (!PlayNextAction->isEnabled())
        return;
    try {
        PlayIndex(FPlayingIndex + 1);
    } catch (const std::exception& e) {
        ShowError(QString::fromUtf8(e.what()));
    }
    UpdateActions();
}

void TPlayerFrame::PlayPrevActionExecute()
{
    UpdateActions();
    if (!PlayPrevAction->isEnabled())
        return;
    try {
        PlayIndex(FPlayingIndex - 1);
    } catch (const std::exception& e) {
        ShowError(QString::fromUtf8(e.what()));
    }
    UpdateActions();
}

void TPlayerFrame::PlayStopActionExecute()
{
    UpdateActions();
    if (!PlayStopAction->isEnabled())
        return;
    // Only the stream is dropped; the playlist stays, and with index -1 the next Play starts it
    // from the first entry.
    BASS_StreamFree(FCurStream);
    FCurStream = 0;
    FPlayingIndex = -1;
    SetPlayTitle(QString());
    PlayProgress->setValue(0);
    SwitchPlayPause(false);
    UpdateActions();
}

void TPlayerFrame::SwitchPlayPause(bool aShowPause)
{
    QAction* action = aShowPause ? PauseAction : PlayAction;
    // The swap disables the button for a moment (the leaving action goes off
    // first), which would send the keyboard focus on to the next button: a
    // second press of the space bar must pause what the first one started.
    const bool focused = window()->focusWidget() == PlayPauseButton;
    // Refreshed before the swap, so the incoming action already has its enabled state when the
    // button takes it.
    UpdateActions();
    PlayPauseButton->setDefaultAction(action);
    PlayPauseButton->setObjectName(aShowPause ? QStringLiteral("pausetoolbutton") : QStringLiteral("playtoolbutton"));
    PlayPauseButton->setAccessibleName(action->text());
    // The style sheet picks the picture by object name.
    PlayPauseButton->style()->unpolish(PlayPauseButton);
    PlayPauseButton->style()->polish(PlayPauseButton);
    PlayPauseButton->update();
    // Focus is handed back only when the button is enabled.
    if (focused && PlayPauseButton->isEnabled())
        PlayPauseButton->setFocus(Qt::OtherFocusReason);
}

void TPlayerFrame::SetPlayTitle(const QString& aTitle)
{
    // The whole title is kept for later elision, while the tooltip and the accessible description
    // always carry it uncut.
    FPlayTitle = aTitle;
    PlayTitleLabel->setToolTip(aTitle);
    PlayTitleLabel->setAccessibleDescription(aTitle);
    ShowPlayTitle();
}

void TPlayerFrame::ShowPlayTitle()
{
    // A long title ends in an ellipsis instead of being cut at both sides.
    const int room = PlayTitleLabel->contentsRect().width();
    // Before the first layout the label has no width, so the whole title is set and resizeEvent
    // elides it once the size is known.
    PlayTitleLabel->setText(room > 0 ? PlayTitleLabel->fontMetrics().elidedText(FPlayTitle, Qt::ElideRight, room)
                                     : FPlayTitle);
}

void TPlayerFrame::resizeEvent(QResizeEvent* aEvent)
{
    TAbstractFrame::resizeEvent(aEvent);
    // Re-elides the title for the new width.
    ShowPlayTitle();
}

void TPlayerFrame::ShowError(const QString& aMessage)
{
    // Set for as long as the presenter runs, which is what the timer checks.
    FShowingError = true;
    try {
        // An empty presenter shows nothing; an exception from the presenter is swallowed, so the
        // flag is always cleared.
        if (ErrorPresenter())
            ErrorPresenter()(this, aMessage);
    } catch (...) {
    }
    FShowingError = false;
}

void TPlayerFrame::SetErrorPresenter(TErrorPresenter aPresenter)
{
    ErrorPresenter() = std::move(aPresenter);
}

QString TPlayerFrame::BassErrorText(int aCode)
{
    // Any code outside the table gives "Unexpected BASS error code" followed by the number, e.g.
    // 99.
    switch (aCode) {
    case 0: return QStringLiteral("all is OK");
    case 1: return QStringLiteral("memory error");
    case 2: return QStringLiteral("can't open the file");
    case 3: return QStringLiteral("can't find a free sound driver");
    case 4: return QStringLiteral("the sample buffer was lost");
    case 5: return QStringLiteral("invalid handle");
    case 6: return QStringLiteral("unsupported sample format");
    case 7: return QStringLiteral("invalid position");
    case 8: return QStringLiteral("BASS_Init has not been successfully called");
    case 9: return QStringLiteral("BASS_Start has not been successfully called");
    case 14: return QStringLiteral("already initialized/paused/whatever");
    case 18: return QStringLiteral("can't get a free channel");
    case 19: return QStringLiteral("an illegal type was specified");
    case 20: return QStringLiteral("an illegal parameter was specified");
    case 21: return QStringLiteral("no 3D support");
    case 22: return QStringLiteral("no EAX support");
    case 23: return QStringLiteral("illegal device number");
    case 24: return QStringLiteral("not playing");
    case 25: return QStringLiteral("illegal sample rate");
    case 27: return QStringLiteral("the stream is not a file stream");
    case 29: return QStringLiteral("no hardware voices available");
    case 31: return QStringLiteral("the MOD music has no sequence data");
    case 32: return QStringLiteral("no internet connection could be opened");
    case 33: return QStringLiteral("couldn't create the file");
    case 34: return QStringLiteral("effects are not enabled");
    case 37: return QStringLiteral("requested data is not available");
    case 38: return QStringLiteral("the channel is a \"decoding channel\"");
    case 39: return QStringLiteral("a sufficient DirectX version is not installed");
    case 40: return QStringLiteral("connection timedout");
    case 41: return QStringLiteral("unsupported file format");
    case 42: return QStringLiteral("unavailable speaker");
    case 43: return QStringLiteral("invalid BASS version (used by add-ons)");
    case 44: return QStringLiteral("codec is not available/supported");
    case 45: return QStringLiteral("the channel/file has ended");
    case 46: return QStringLiteral("the device is busy");
    case -1: return QStringLiteral(" some other mystery problem");
    default: return QStringLiteral("Unexpected BASS error code %1").arg(aCode);
    }
}

void TPlayerFrame::RaiseLastBassError(const QString& aText)
{
    // BassCheck(false, "Pause error") with a last code of 5 raises "Pause error: invalid handle";
    // with empty text, only the code's text is raised.
    const QString text = BassErrorText(BASS_ErrorGetCode());
    throw Exception(aText.isEmpty() ? text : aText + QStringLiteral(": ") + text);
}

void TPlayerFrame::BassCheck(bool aValue, const QString& aText)
{
    if (!aValue)
        RaiseLastBassError(aText);
}
