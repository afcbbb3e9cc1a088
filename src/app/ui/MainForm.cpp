/*
 * Builds and runs the store's main window: a top bar with the search box and player, tabbed store
 * sections above a log panel, menus and shortcuts. The constructor only lays out the controls.
 * FormCreate then signs in, opens the user database, updates the catalog, fills the tabs, starts
 * the session's refreshes and restores the saved state, in that order. As the connection's
 * listener, the form routes basket answers, balance texts, catalog links and covers to the frames.
 * An application-wide event filter handles Enter in the search box, clicks on the log label and
 * key releases for the active frame. Window and frame state is written back on close, but only
 * once FormCreate has completed.
 */
#include "app/ui/MainForm.h"

#include "app/AppUtils.h"
#include "app/FormState.h"
#include "base/ui/OpenFolder.h"
#include "app/ui/ErrorBox.h"
#include "base/ui/AbstractFrame.h"
#include "base/ui/Icons.h"
#include "catalog/CatalogData.h"
#include "catalog/ui/CatalogFrame.h"
#include "catalog/ui/CatalogUpdateForm.h"
#include "catalog/ui/SearchFrame.h"
#include "downloads/UserData.h"
#include "downloads/ui/DownloadFrame.h"
#include "log/LogManager.h"
#include "log/ui/LogFrame.h"
#include "net/Connection.h"
#include "net/ui/LoginForm.h"
#include "player/ui/PlayerFrame.h"
#include "settings/ServerSettings.h"
#include "settings/Settings.h"
#include "settings/ui/SettingsForm.h"
#include "web/WebUtils.h"
#include "web/ui/Ordering.h"
#include "web/ui/WebBrowserFrame.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QScreen>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

// Resources of a static library are registered by hand.
static void InitAppUiResources()
{
    // Called from a global function because Q_INIT_RESOURCE cannot be used inside a namespace.
    Q_INIT_RESOURCE(app_ui);
}

namespace {

// "-debug" or "/debug" in any letter case; the bare word is not a switch.
bool HasDebugSwitch(const QStringList& aArguments)
{
    // Example: "-Debug" and "/DEBUG" match, while "debug" and "--debug" do not, since only the
    // first character is dropped before the comparison.
    for (const QString& arg : aArguments)
        if ((arg.startsWith(QLatin1Char('-')) || arg.startsWith(QLatin1Char('/'))) &&
            arg.mid(1).compare(QLatin1String("debug"), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// A store page's address with the session's identifier filled in, so the
// page knows the customer (a template without %SESSION% stays as it is).
QString SessionPageUrl(const QString& aTemplate)
{
    if (aTemplate.isEmpty())
        return aTemplate;
    // Replaces the SESSION parameter with the connection's ExplorerID; an empty template returns
    // early without touching Connection.
    return WebUtils::ReplaceUrlParams(aTemplate, {WebUtils::UrlPrm(QStringLiteral("SESSION"), Connection->ExplorerID())});
}

// The piece as a decimal integer; false for anything else.
bool ToInt(const QString& aText, int& aValue)
{
    bool ok = false;
    // On failure toInt also sets aValue to 0: "12" gives true, while "12a" or an empty piece gives
    // false.
    aValue = aText.toInt(&ok, 10);
    return ok;
}

} // namespace

TMainForm::TMainForm(QWidget* aParent) : QMainWindow(aParent)
{
    InitAppUiResources();
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(QStringLiteral("SorvelinX"));
    setWindowIcon(ThemedIcon(QStringLiteral("sorvelinx"), QStringLiteral(":/icons/sorvelinx.svg")));
    resize(1044, 663);
    CreateControls();
    SetMainFormLinks(this);
    // Connection may not exist yet; when it does, the form stays its listener until the
    // destructor.
    if (Connection)
        Connection->SetListener(this);
    // Key releases anywhere in the window reach the active frame; the search
    // box's Enter and the log label's click are caught on the way too.
    qApp->installEventFilter(this);
}

TMainForm::~TMainForm()
{
    // The filter is removed first so no event reaches eventFilter while the form is half
    // destroyed. The listener is released only if nothing else has taken it over.
    qApp->removeEventFilter(this);
    if (Connection && Connection->Listener() == this)
        Connection->SetListener(nullptr);
    // The downloads first: their workers stop and the list is saved while
    // the session and the user database are still there.
    delete FDownloadFrame;
    FDownloadFrame = nullptr;
    // FActiveFrame may point at the deleted download frame, so it is cleared too.
    FActiveFrame = nullptr;
    if (MainFormLinks() == this)
        SetMainFormLinks(nullptr);
}

void TMainForm::CreateControls()
{
    auto* central = new QWidget(this);
    auto* centralLayout = new QVBoxLayout(central);
    centralLayout->setContentsMargins(0, 0, 0, 0);
    centralLayout->setSpacing(0);

    // Top bar: "Search", the box with its history, the button; the player right.
    TopBar = new QWidget(central);
    TopBar->setObjectName(QStringLiteral("TopBar"));
    TopBar->setFixedHeight(42);
    auto* top = new QHBoxLayout(TopBar);
    top->setContentsMargins(8, 0, 0, 0);
    auto* searchLabel = new QLabel(QStringLiteral("Search"), TopBar);
    SearchEdit = new QComboBox(TopBar);
    SearchEdit->setObjectName(QStringLiteral("SearchEdit"));
    SearchEdit->setEditable(true);
    // Typed text is never added as an item; the history list is managed by FillSearchHistory and
    // SaveSearchHistory.
    SearchEdit->setInsertPolicy(QComboBox::NoInsert);
    SearchEdit->setMaxVisibleItems(20);
    SearchEdit->setFixedWidth(200);
    searchLabel->setBuddy(SearchEdit);
    SearchEdit->setAccessibleName(QStringLiteral("Search text"));
    // The focus goes to the box's editor: a screen reader speaks its name.
    SearchEdit->lineEdit()->setAccessibleName(QStringLiteral("Search text"));
    SearchEdit->setAccessibleDescription(QStringLiteral("Groups, albums and songs whose names contain the text"));
    SearchAction = new QAction(ThemedIcon(QStringLiteral("edit-find"), QStringLiteral(":/icons/search.svg")),
                               QStringLiteral("Search"), this);
    SearchAction->setObjectName(QStringLiteral("SearchAction"));
    SearchAction->setToolTip(QStringLiteral("Search text in catalog"));
    SearchAction->setStatusTip(QStringLiteral("Search text in catalog"));
    // Stays disabled until the box holds more than two characters; see SearchActionUpdate.
    SearchAction->setEnabled(false);
    connect(SearchAction, &QAction::triggered, this, [this] { SearchActionExecute(); });
    SearchButton = new QToolButton(TopBar);
    SearchButton->setObjectName(QStringLiteral("SearchButton"));
    SearchButton->setDefaultAction(SearchAction);
    SearchButton->setAutoRaise(true);
    SearchButton->setAccessibleName(QStringLiteral("Search"));
    top->addWidget(searchLabel);
    top->addWidget(SearchEdit);
    top->addWidget(SearchButton);
    top->addStretch(1);
    PlayerFrame = new TPlayerFrame(TopBar);
    PlayerFrame->setFixedWidth(336);
    top->addWidget(PlayerFrame);

    SearchTimer = new QTimer(this);
    SearchTimer->setObjectName(QStringLiteral("SearchTimer"));
    // Single-shot: each edit restarts it, so a search runs one second after the last change.
    SearchTimer->setInterval(1000);
    SearchTimer->setSingleShot(true);
    connect(SearchTimer, &QTimer::timeout, this, [this] {
        SearchTimer->stop();
        SearchActionExecute();
    });
    connect(SearchEdit, &QComboBox::editTextChanged, this, [this] { SearchEditChange(); });

    // Tabs over the log panel; the splitter between them.
    LogSplitter = new QSplitter(Qt::Vertical, central);
    LogSplitter->setObjectName(QStringLiteral("LogSplitter"));
    LogSplitter->setHandleWidth(6);
    // Neither part can be dragged down to zero height.
    LogSplitter->setChildrenCollapsible(false);
    MainTabControl = new QTabWidget(LogSplitter);
    MainTabControl->setObjectName(QStringLiteral("MainTabControl"));
    MainTabControl->setDocumentMode(true);
    MainTabControl->setAccessibleName(QStringLiteral("Store sections"));
    MainTabControl->tabBar()->setAccessibleName(QStringLiteral("Store sections"));
    NewsTab = AddTab(QStringLiteral("NewsTab"), QStringLiteral("News"));
    ChartsTab = AddTab(QStringLiteral("ChartsTab"), QStringLiteral("Charts"));
    MusicTab = AddTab(QStringLiteral("MusicTab"), QStringLiteral("Music"));
    SoundtracksTab = AddTab(QStringLiteral("SoundtracksTab"), QStringLiteral("Soundtracks"));
    ClassicMusicTab = AddTab(QStringLiteral("ClassicMusicTab"), QStringLiteral("Classical"));
    SearchTab = AddTab(QStringLiteral("SearchTab"), QStringLiteral("Search"));
    BalanceTab = AddTab(QStringLiteral("BalanceTab"), QStringLiteral("Balance"));
    DownloadsTab = AddTab(QStringLiteral("DownloadsTab"), QStringLiteral("Downloads"));
    SupportTab = AddTab(QStringLiteral("SupportTab"), QStringLiteral("Support"));
    connect(MainTabControl, &QTabWidget::currentChanged, this, [this](int aIndex) { MainTabControlChange(aIndex); });

    LogPanel = new QWidget(LogSplitter);
    LogPanel->setObjectName(QStringLiteral("LogPanel"));
    LogPanel->setMinimumHeight(20);
    LogPanel->setAccessibleName(QStringLiteral("Log"));
    auto* logLayout = new QVBoxLayout(LogPanel);
    logLayout->setContentsMargins(0, 0, 0, 0);
    LogFrame = new TLogFrame(LogPanel);
    logLayout->addWidget(LogFrame);
    LogSplitter->addWidget(MainTabControl);
    LogSplitter->addWidget(LogPanel);
    LogSplitter->setStretchFactor(0, 1);
    LogSplitter->setStretchFactor(1, 0);
    // Initial heights are 499 for the tabs and 100 for the log; the stretch factors give any later
    // growth to the tabs only.
    LogSplitter->setSizes({663 - 42 - 100 - 22, 100});

    centralLayout->addWidget(TopBar);
    centralLayout->addWidget(LogSplitter, 1);
    setCentralWidget(central);

    // Status bar: the log panel's switch at the left, blue with a hand cursor.
    ShowLogLabel = new QLabel(QStringLiteral("Show/Hide log"), this);
    ShowLogLabel->setObjectName(QStringLiteral("ShowLogLabel"));
    ShowLogLabel->setStyleSheet(QStringLiteral("color: blue;"));
    ShowLogLabel->setCursor(Qt::PointingHandCursor);
    ShowLogLabel->setAccessibleName(QStringLiteral("Show/Hide log"));
    statusBar()->addWidget(ShowLogLabel);
    statusBar()->setSizeGripEnabled(true);

    menuBar()->setAccessibleName(QStringLiteral("Menu"));

    // Ctrl+Tab and Ctrl+Shift+Tab (also Ctrl+PgDown/PgUp) walk the tabs from
    // anywhere in the window, not only from inside the tab control.
    auto* nextTab = new QAction(QStringLiteral("Next tab"), this);
    nextTab->setObjectName(QStringLiteral("NextTabAction"));
    nextTab->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Tab), QKeySequence(Qt::CTRL | Qt::Key_PageDown)});
    connect(nextTab, &QAction::triggered, this, [this] { StepTab(1); });
    addAction(nextTab);
    auto* prevTab = new QAction(QStringLiteral("Previous tab"), this);
    prevTab->setObjectName(QStringLiteral("PreviousTabAction"));
    // Ctrl+Shift+Tab arrives as Key_Backtab with Shift held, so that is the sequence matched.
    prevTab->setShortcuts({QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab), QKeySequence(Qt::CTRL | Qt::Key_PageUp)});
    connect(prevTab, &QAction::triggered, this, [this] { StepTab(-1); });
    addAction(prevTab);

    FocusSearchAction = new QAction(QStringLiteral("Search text"), this);
    FocusSearchAction->setObjectName(QStringLiteral("FocusSearchAction"));
    FocusSearchAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F));
    connect(FocusSearchAction, &QAction::triggered, this, [this] {
        // Focuses the editable box and selects its text, so typing replaces the previous search.
        SearchEdit->setFocus(Qt::ShortcutFocusReason);
        SearchEdit->lineEdit()->selectAll();
    });
    addAction(FocusSearchAction);
    ShowLogAction = new QAction(QStringLiteral("Show/Hide log"), this);
    ShowLogAction->setObjectName(QStringLiteral("ShowLogAction"));
    ShowLogAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
    connect(ShowLogAction, &QAction::triggered, this, [this] { ShowLogLabelClick(); });
    addAction(ShowLogAction);
    SearchEdit->setToolTip(QStringLiteral("Search text in catalog (%1)")
                               .arg(FocusSearchAction->shortcut().toString(QKeySequence::NativeText)));
    ShowLogLabel->setToolTip(QStringLiteral("Show/Hide log (%1)")
                                 .arg(ShowLogAction->shortcut().toString(QKeySequence::NativeText)));

    // "File": Preferences, a separator, open downloads, open the data folder.
    FileMenu = menuBar()->addMenu(QStringLiteral("&File"));
    FileMenu->setObjectName(QStringLiteral("FileMenu"));
    PreferencesMenu = FileMenu->addAction(QStringLiteral("Preferences"));
    PreferencesMenu->setObjectName(QStringLiteral("PreferencesMenu"));
    connect(PreferencesMenu, &QAction::triggered, this, [this] { TSettingsForm::Execute(this); });
    FileMenu->addSeparator();
    // Takes the downloads frame's action at start-up.
    OpenDownloadsMenu = FileMenu->addAction(QStringLiteral("Open downloads folder"));
    OpenDownloadsMenu->setObjectName(QStringLiteral("OpenDownloadsMenu"));
    OpenDownloadsMenu->setEnabled(false);
    OpenAppFolderMenu = FileMenu->addAction(QStringLiteral("Open application's data folder"));
    OpenAppFolderMenu->setObjectName(QStringLiteral("OpenAppFolderMenu"));
    connect(OpenAppFolderMenu, &QAction::triggered, this, [] { OpenFolder(Settings().AppFolder()); });
}

QWidget* TMainForm::AddTab(const QString& aName, const QString& aCaption)
{
    // Every tab gets a zero-margin vertical layout; the frame-creating methods add their frame
    // through aTab->layout() and rely on it existing.
    auto* tab = new QWidget(MainTabControl);
    tab->setObjectName(aName);
    auto* layout = new QVBoxLayout(tab);
    layout->setContentsMargins(0, 0, 0, 0);
    MainTabControl->addTab(tab, aCaption);
    return tab;
}

void TMainForm::FormCreate(const QStringList& aArguments)
{
    // 1-2. Debug switch; the log in AppFolder/logs.
    FDebugMode = HasDebugSwitch(aArguments);
    LogMngr::Initialize(PathJoin(Settings().AppFolder(), QStringLiteral("logs")));
    if (FDebugMode)
        LogMsgLevel = lmtDebug;

    // 5. Sign-in; without it nothing of the window is built or saved.
    if (!TLoginForm::Execute(this)) {
        FTerminateRequested = true;
        return;
    }

    // 6-7. The user's database and the caption.
    UserData->Init(Connection->Login());
    FCaption = QStringLiteral("%1 %2 - %3").arg(QStringLiteral("SorvelinX"), GetAppVersion(), Connection->Login());
    UpdateCaption();

    // 8. A newer catalog: a failed update ends the program once the loop
    // starts, but the window is still built.
    if (ServerSettings().CatalogUpdated && !TCatalogUpdateForm::Execute(this))
        FTerminateRequested = true;

    // 9. The tabs' contents, in order; News active.
    CreateFrames();

    // 10. Open-downloads menu, search history, the log splitter's minimum.
    if (FDownloadFrame)
        BindOpenDownloadsMenu(FDownloadFrame->OpenDownloadsAction());
    // Entries are saved joined with CR LF; the split also accepts a bare LF and drops empty lines.
    FillSearchHistory(UserData->SearchHistory().split(QRegularExpression(QStringLiteral("\r?\n")), Qt::SkipEmptyParts));
    // Raised from the 20 set while the controls were built, now that the frames exist.
    LogPanel->setMinimumHeight(50);

    // 11-12. The session's refreshes and the version check.
    Connection->StartRefreshing();
    Connection->CheckAppVersion();

    // 13. The saved window state.
    FSaveStateFilePath = ::SaveStateFilePath();
    // Loaded after CreateFrames because the state includes the frames' own texts.
    LoadFormState();
    // Only from here on may FormClose write the state file.
    FAllowSaveState = true;
}

void TMainForm::CreateFrames()
{
    // Updates stay off while the frames are added. TResume's destructor selects News, sets the
    // active frame and turns painting back on at any exit, including an exception from one of the
    // create calls.
    setUpdatesEnabled(false);
    struct TResume {
        TMainForm* Form;
        ~TResume()
        {
            Form->MainTabControl->setCurrentWidget(Form->NewsTab);
            Form->MainTabControlChange(Form->MainTabControl->currentIndex());
            Form->setUpdatesEnabled(true);
        }
    } resume{this};
    CreateNewsFrame();
    CreateChartsFrame();
    CreateMusicFrame();
    CreateSoundtrackFrame();
    CreateClassicMusicFrame();
    CreateSearchFrame();
    CreateBalanceFrame();
    CreateDownloadFrame();
    CreateSupportFrame();
}

TWebBrowserFrame* TMainForm::CreateWebFrame(QWidget* aTab, const QString& aName, const QString& aUrl, int aInterval,
                                            bool aCatalogLinks)
{
    auto* frame = new TWebBrowserFrame(aTab, aName, aUrl, aInterval);
    // Only the News and Charts pages get the hook that turns catalog links into tab switches; see
    // ProcessCatalogUrl.
    if (aCatalogLinks)
        frame->SetOnProcessUrl([this](QObject* aSender, const QString& aUrl, bool& aProcessed) {
            ProcessCatalogUrl(aSender, aUrl, aProcessed);
        });
    aTab->layout()->addWidget(frame);
    return frame;
}

TCatalogFrame* TMainForm::CreateCatalogFrame(QWidget* aTab, int aVolumeID)
{
    // Without a catalog (its first update failed and the program ends after
    // the message) the browsers have nothing to show.
    if (!CatalogData || !CatalogData->Connected())
        return nullptr;
    // Volume IDs are passed as they stand by the callers; a null result is skipped by
    // CatalogFrames and LoadFormState.
    auto* frame = new TCatalogFrame(aTab, aVolumeID);
    // The frame refreshes the basket itself after a finished order.
    frame->OrderSongsFunc = [](QWidget*, int32_t aGroupID, int32_t aAlbumID, const QList<int32_t>& aSongs,
                               TAlbumType aAlbumType, int aAlbumRef) {
        // Orders through the global OrderSongs; the widget argument is ignored.
        return OrderSongs(aGroupID, aAlbumID, aSongs, aAlbumType, aAlbumRef);
    };
    aTab->layout()->addWidget(frame);
    return frame;
}

void TMainForm::CreateNewsFrame()
{
    FNewsFrame = CreateWebFrame(NewsTab, QStringLiteral("NewsWebFrame"), SessionPageUrl(ServerSettings().NewsUrl), 0, true);
}

void TMainForm::CreateChartsFrame()
{
    FChartsFrame =
        CreateWebFrame(ChartsTab, QStringLiteral("ChartsWebFrame"), SessionPageUrl(ServerSettings().ChartsUrl), 0, true);
}

void TMainForm::CreateMusicFrame()
{
    FMusicFrame = CreateCatalogFrame(MusicTab, 1);
}

void TMainForm::CreateSoundtrackFrame()
{
    FSoundtrackFrame = CreateCatalogFrame(SoundtracksTab, 5);
}

void TMainForm::CreateClassicMusicFrame()
{
    FClassicMusicFrame = CreateCatalogFrame(ClassicMusicTab, 7);
}

void TMainForm::CreateSearchFrame()
{
    FSearchFrame = new TSearchFrame(SearchTab);
    SearchTab->layout()->addWidget(FSearchFrame);
}

void TMainForm::CreateBalanceFrame()
{
    FBalanceFrame = CreateWebFrame(BalanceTab, QStringLiteral("BalanceWebFrame"), Connection->BalanceUrl(), 60, false);
}

void TMainForm::CreateDownloadFrame()
{
    FDownloadFrame = new TDownloadFrame(DownloadsTab, *UserData, *Connection);
    connect(FDownloadFrame, &TDownloadFrame::OverallProgressChanged, this, [this](int aPercent) {
        FDownloadProgress = aPercent;
        UpdateCaption();
    });
    DownloadsTab->layout()->addWidget(FDownloadFrame);
    // Read once here so the caption is right before the first OverallProgressChanged.
    FDownloadProgress = FDownloadFrame->OverallProgress();
    UpdateCaption();
    UpdateDownloadInfo();
}

void TMainForm::CreateSupportFrame()
{
    FSupportFrame = CreateWebFrame(SupportTab, QStringLiteral("SupportWebFrame"), Connection->SupportUrl(), 60, false);
}

void TMainForm::UpdateCaption()
{
    // Until sign-in sets FCaption, the title stays as the constructor set it.
    if (FCaption.isEmpty())
        return;
    // Example: a progress of 42 gives "42% - " followed by the caption, and a negative progress
    // shows the caption alone.
    setWindowTitle(FDownloadProgress >= 0 ? QStringLiteral("%1% - %2").arg(FDownloadProgress).arg(FCaption) : FCaption);
}

void TMainForm::BindOpenDownloadsMenu(QAction* aAction)
{
    if (!aAction)
        return;
    // The menu shows the frame's own action: its caption, state and handler.
    FileMenu->insertAction(OpenDownloadsMenu, aAction);
    FileMenu->removeAction(OpenDownloadsMenu);
    OpenDownloadsMenu->deleteLater();
    OpenDownloadsMenu = aAction;
}

QList<TCatalogFrame*> TMainForm::CatalogFrames() const
{
    QList<TCatalogFrame*> frames;
    // Catalog frames that were never created because the catalog was not connected are left out.
    for (TCatalogFrame* frame : {FMusicFrame, FSoundtrackFrame, FClassicMusicFrame})
        if (frame)
            frames << frame;
    return frames;
}

// ---- routing between the tabs ----

void TMainForm::OpenCatalogItem(int aVolumeID, int aGroupID, int aAlbumID, int aSongID, int aAlbumReferer)
{
    // A volume of 0 means unknown, and it is looked up from the group when catalog data exists.
    // The first frame that accepts the item wins and its tab is shown; if none accepts, nothing
    // changes.
    if (aVolumeID == 0 && CatalogData)
        aVolumeID = CatalogData->GetVolumeByGroup(aGroupID);
    for (TCatalogFrame* frame : CatalogFrames()) {
        if (frame->OpenCatalogItem(aVolumeID, aGroupID, aAlbumID, aSongID, aAlbumReferer)) {
            if (QWidget* tab = frame->parentWidget())
                MainTabControl->setCurrentWidget(tab);
            return;
        }
    }
}

void TMainForm::PlayCatalogItem(int aGroupID, int aAlbumID, int aSongID)
{
    if (PlayerFrame)
        PlayerFrame->Play(aGroupID, aAlbumID, aSongID);
}

void TMainForm::CoverDownloaded(const QString& aAlbumUID, int aCoverIndex)
{
    // Every browser is offered the picture: the same album may show in several.
    for (TCatalogFrame* frame : CatalogFrames())
        frame->CoverDownloaded(aAlbumUID, aCoverIndex);
}

void TMainForm::RefreshBasket()
{
    if (FDownloadFrame)
        FDownloadFrame->RefreshBasket();
}

void TMainForm::BasketUpdated(const pugi::xml_document& aXmlDoc)
{
    ApplyBasketAnswer(aXmlDoc);
}

bool TMainForm::ApplyBasketAnswer(const pugi::xml_document& aXmlDoc)
{
    // False while the download frame does not exist, so an early answer is not applied.
    return FDownloadFrame && FDownloadFrame->ApplyBasketAnswer(aXmlDoc);
}

void TMainForm::ProcessCatalogUrl(QObject*, const QString& aUrl, bool& aProcessed)
{
    // Example: "OpenAlbum:12,34,5" gives the command openalbum with params 12, 34 and 5, so
    // OpenCatalogItem(0, 12, 34, 0, 5) runs and aProcessed becomes true. Any text after a second
    // colon is ignored.
    const QStringList pieces = aUrl.split(QLatin1Char(':'));
    if (pieces.size() < 2)
        return;
    // Schemes compare without letter case (a browser hands them lower-cased).
    const QString command = pieces[0].trimmed().toLower();
    const QStringList params = pieces[1].split(QLatin1Char(','));
    int group = 0, album = 0, referer = 0;
    if (command == QLatin1String("opengroup")) {
        if (params.size() < 2 || !ToInt(params[0], group) || !ToInt(params[1], referer))
            return;
        OpenCatalogItem(0, group, 0, 0, referer);
    } else if (command == QLatin1String("openalbum")) {
        if (params.size() < 3 || !ToInt(params[0], group) || !ToInt(params[1], album) || !ToInt(params[2], referer))
            return;
        OpenCatalogItem(0, group, album, 0, referer);
    } else {
        // Unknown commands and malformed numbers return with aProcessed left as the caller set it.
        return;
    }
    aProcessed = true;
}

// ---- texts kept up to date ----

void TMainForm::BalanceUpdated(const QString& aBalance)
{
    MainTabControl->setTabText(MainTabControl->indexOf(BalanceTab), QStringLiteral("Balance: ") + aBalance);
}

void TMainForm::UpdateDownloadInfo()
{
    const int queued = FDownloadFrame ? FDownloadFrame->GetQueuedCount() : 0;
    QString caption = QStringLiteral("Downloads");
    // An empty queue shows the plain "Downloads" caption, while 3 queued files show "Downloads:
    // 3".
    if (queued > 0)
        caption += QStringLiteral(": ") + QString::number(queued);
    MainTabControl->setTabText(MainTabControl->indexOf(DownloadsTab), caption);
}

void TMainForm::NotifyAppVersion(int aRelease, const QString& aVersion, const QString& aUrl)
{
    // Only a release number above the running program's is offered; Yes opens aUrl with
    // OpenFolder.
    if (GetAppRelease() >= aRelease)
        return;
    QMessageBox box(QMessageBox::Information, QStringLiteral("SorvelinX"),
                    QStringLiteral("New version %1 available! Do you want to download new version?").arg(aVersion),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setObjectName(QStringLiteral("NewVersionBox"));
    if (box.exec() == QMessageBox::Yes)
        OpenFolder(aUrl);
}

void TMainForm::SetWaitAppCursor()
{
    // Override cursors stack, so every SetWaitAppCursor needs one matching ResetAppCursor.
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
}

void TMainForm::ResetAppCursor()
{
    QGuiApplication::restoreOverrideCursor();
}

// ---- search box ----

void TMainForm::SearchEditChange()
{
    SearchActionUpdate();
    SearchTimer->stop();
    // While FSearchUpdating is above zero the box is being filled by code, so no search is
    // scheduled; the action's state is still updated.
    if (FSearchUpdating == 0)
        SearchTimer->start();
}

void TMainForm::SearchActionUpdate()
{
    // Example: " ab " trims to two characters and disables the action, while "abc" enables it.
    SearchAction->setEnabled(SearchEdit->currentText().trimmed().size() > 2);
}

void TMainForm::SearchActionExecute()
{
    SearchActionUpdate();
    // Checked again here because the timer and the Enter key call this directly, not only the
    // enabled action.
    if (!SearchAction->isEnabled())
        return;
    MainTabControl->setCurrentWidget(SearchTab);
    if (FSearchFrame)
        FSearchFrame->SearchText(SearchEdit->currentText().trimmed());
}

QStringList TMainForm::SearchHistoryEntries() const
{
    QStringList entries;
    for (int i = 0; i < SearchEdit->count(); ++i)
        entries << SearchEdit->itemText(i);
    return entries;
}

void TMainForm::FillSearchHistory(const QStringList& aEntries)
{
    ++FSearchUpdating;
    const QString text = SearchEdit->currentText();
    SearchEdit->clear();
    SearchEdit->addItems(aEntries);
    // Clears the selection, then puts back the text that was typed before the refill.
    SearchEdit->setCurrentIndex(-1);
    SearchEdit->setEditText(text);
    --FSearchUpdating;
}

void TMainForm::SaveSearchHistory()
{
    const QString text = SearchEdit->currentText().trimmed();
    if (text.isEmpty())
        return;
    QStringList entries = SearchHistoryEntries();
    // Duplicates are matched without letter case and removed from the end so the indexes stay
    // valid. Example: entries ["Rock", "jazz"] with the text "ROCK" become ["ROCK", "jazz"].
    for (qsizetype i = entries.size() - 1; i >= 0; --i)
        if (entries[i].compare(text, Qt::CaseInsensitive) == 0)
            entries.removeAt(i);
    entries.prepend(text);
    // Capped at MaxSearchHistory by dropping the oldest entries.
    while (entries.size() > MaxSearchHistory)
        entries.removeLast();
    ++FSearchUpdating;
    SearchEdit->clear();
    SearchEdit->addItems(entries);
    SearchEdit->setCurrentIndex(0);
    --FSearchUpdating;
    // Written to the user database only while it is active; the box shows the new list either way.
    if (UserData && UserData->Active())
        UserData->SetSearchHistory(entries.join(QStringLiteral("\r\n")));
}

// ---- tabs, keys, log panel ----

TAbstractFrame* TMainForm::FindTabFrame(QWidget* aTab)
{
    if (!aTab)
        return nullptr;
    // Searches depth-first over child widgets in child order; the first TAbstractFrame found is
    // taken as the tab's frame.
    for (QObject* child : aTab->children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (!widget)
            continue;
        if (auto* frame = qobject_cast<TAbstractFrame*>(widget))
            return frame;
        if (TAbstractFrame* frame = FindTabFrame(widget))
            return frame;
    }
    return nullptr;
}

void TMainForm::MainTabControlChange(int aIndex)
{
    // Null when the tab has no frame, for example a catalog tab whose frame was never created.
    FActiveFrame = FindTabFrame(MainTabControl->widget(aIndex));
    // The browsers of the other tabs may have taken the cover queue since.
    if (auto* catalog = qobject_cast<TCatalogFrame*>(FActiveFrame))
        catalog->RequestMissingCovers();
}

void TMainForm::StepTab(int aStep)
{
    const int count = MainTabControl->count();
    // Adding count keeps the left operand non-negative for a step of -1: with 9 tabs, stepping
    // back from tab 0 gives (0 - 1 + 9) % 9 = 8, the last tab.
    if (count > 0)
        MainTabControl->setCurrentIndex((MainTabControl->currentIndex() + aStep + count) % count);
}

void TMainForm::ShowLogLabelClick()
{
    const bool show = !LogPanel->isVisible();
    LogPanel->setVisible(show);
    // The splitter follows the panel.
    LogSplitter->handle(LogSplitter->indexOf(LogPanel))->setVisible(show);
}

bool TMainForm::eventFilter(QObject* aWatched, QEvent* aEvent)
{
    const QEvent::Type type = aEvent->type();
    // Enter may reach either the combo box or its line edit, so both are checked; the key is
    // consumed so the box does not handle it as well.
    if (type == QEvent::KeyPress && (aWatched == SearchEdit || aWatched == SearchEdit->lineEdit())) {
        const int key = static_cast<QKeyEvent*>(aEvent)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            SearchTimer->stop();
            SearchActionExecute();
            return true;
        }
    } else if (type == QEvent::MouseButtonRelease && aWatched == ShowLogLabel) {
        // The click is not consumed, so the label still gets the release.
        if (static_cast<QMouseEvent*>(aEvent)->button() == Qt::LeftButton)
            ShowLogLabelClick();
    } else if (type == QEvent::KeyRelease && FActiveFrame) {
        // An ignored key event travels up to the parents of its receiver:
        // take it once, at its first receiver in this window.
        auto* widget = qobject_cast<QWidget*>(aWatched);
        if (widget && widget->window() == this) {
            // A release counts as propagated when it is the same event object as the last one
            // taken and this widget is an ancestor of that earlier receiver. Widgets of other
            // windows, such as dialogs, are skipped.
            const bool propagated =
                aEvent == FLastKeyEvent && FLastKeyReceiver && widget != FLastKeyReceiver && widget->isAncestorOf(FLastKeyReceiver);
            if (!propagated) {
                FLastKeyEvent = aEvent;
                FLastKeyReceiver = widget;
                FActiveFrame->FormKeyUp(static_cast<QKeyEvent*>(aEvent));
            }
        }
    }
    return QMainWindow::eventFilter(aWatched, aEvent);
}

// ---- saved window state ----

void TMainForm::LoadFormState()
{
    try {
        TFormStateReader reader;
        if (!reader.Open(FSaveStateFilePath))
            return;
        // A file that does not open, or has another version, leaves the window as built.
        if (reader.ReadVersion() != SaveStateVersion)
            return;
        // Each field is applied as soon as it is read: a file cut short keeps
        // what came before the cut.
        const int left = reader.ReadInt32();
        move(left, y());
        const int top = reader.ReadInt32();
        move(x(), top);
        // A size that cannot be a window's (a damaged file) is left alone.
        const int width = reader.ReadInt32();
        if (width > 0)
            resize(width, height());
        const int height = reader.ReadInt32();
        if (height > 0)
            resize(this->width(), height);
        // A window saved on a screen that is gone comes back on the primary one.
        bool visible = false;
        // The window counts as visible when its frame overlaps the available area of any screen;
        // otherwise it moves to the primary screen's top-left corner.
        for (const QScreen* screen : QGuiApplication::screens())
            visible = visible || screen->availableGeometry().intersects(frameGeometry());
        if (!visible && QGuiApplication::primaryScreen())
            move(QGuiApplication::primaryScreen()->availableGeometry().topLeft());
        switch (reader.ReadInt32()) {
        case fwsMinimized:
            setWindowState(Qt::WindowMinimized);
            break;
        case fwsMaximized:
            setWindowState(Qt::WindowMaximized);
            break;
        // Any other stored value, including fwsNormal, gives a normal window.
        default:
            setWindowState(Qt::WindowNoState);
            break;
        }
        // The order must match SaveFormState's array, since the strings are read back by position.
        TAbstractFrame* frames[FormStateFrameCount] = {FMusicFrame, FSoundtrackFrame, FClassicMusicFrame, FSearchFrame,
                                                       FDownloadFrame};
        for (TAbstractFrame* frame : frames) {
            const QString text = reader.ReadString();
            // An empty text saved nothing for the frame: its defaults stay.
            if (frame && !text.isEmpty())
                frame->SetSaveStateText(text);
        }
    } catch (...) {
        // A read or apply error is logged and shown in a box; fields already applied stay.
        const QString text = QStringLiteral("Error restoring form state: ") + ExceptionMessage(std::current_exception());
        HandleMessage(lmtError, QStringLiteral("TMainForm.LoadFormState"), text, QString(), 0);
        ShowErrorBox(text, this);
    }
}

void TMainForm::SaveFormState()
{
    TFormStateData data;
    // Position and size of the normal window, also when it is maximised, so a
    // restored window comes back at its own size.
    const QRect normal = (isMaximized() || isMinimized()) ? normalGeometry() : geometry();
    // For a normal window the saved corner is pos(), which includes the window frame, while the
    // size is the client size from geometry().
    const QPoint framePos = (isMaximized() || isMinimized()) ? normal.topLeft() : pos();
    data.Left = framePos.x();
    data.Top = framePos.y();
    data.Width = normal.width();
    data.Height = normal.height();
    data.WindowState = isMaximized() ? fwsMaximized : isMinimized() ? fwsMinimized : fwsNormal;
    const TAbstractFrame* frames[FormStateFrameCount] = {FMusicFrame, FSoundtrackFrame, FClassicMusicFrame,
                                                         FSearchFrame, FDownloadFrame};
    for (int i = 0; i < FormStateFrameCount; ++i)
        data.FrameTexts[i] = frames[i] ? frames[i]->GetSaveStateText() : QString();
    WriteFormStateFile(FSaveStateFilePath, data);
}

void TMainForm::FormClose()
{
    // Runs once: later close events neither save again nor reset the flag.
    if (FClosed)
        return;
    FClosed = true;
    // Nothing is saved when FormCreate did not finish, for example after a cancelled sign-in.
    if (!FAllowSaveState)
        return;
    try {
        SaveFormState();
    } catch (...) {
        // The window closes all the same: a session that ends must not hang
        // on a box, and the log keeps the error.
        HandleException(QStringLiteral("TMainForm.FormClose"), 0);
    }
}

void TMainForm::closeEvent(QCloseEvent* aEvent)
{
    FormClose();
    // The close is always accepted, and Closed is emitted only after FormClose has returned.
    aEvent->accept();
    emit Closed();
}
