// The main window: top bar with the search box and the player, the nine tabs,
// the log panel, the "File" menu. Its start-up sequence signs in, opens the
// user's database, updates the catalog, creates the tabs, starts the session's
// refreshes and applies the saved window state. It assembles and routes: the
// frames do the work, form_state.dat is read and written by app/FormState.
#pragma once

#include "base/ui/MainFormLinks.h"
#include "net/ConnectionListener.h"

#include <QMainWindow>
#include <QPointer>
#include <QStringList>

class QAction;
class QComboBox;
class QLabel;
class QMenu;
class QSplitter;
class QTabWidget;
class QTimer;
class QToolButton;
class TAbstractFrame;
class TCatalogFrame;
class TDownloadFrame;
class TLogFrame;
class TPlayerFrame;
class TSearchFrame;
class TWebBrowserFrame;

// The search box keeps this many entries.
inline constexpr int MaxSearchHistory = 100;

class TMainForm : public QMainWindow, public TMainFormLinks, public TConnectionListener {
    Q_OBJECT
public:
    // Builds the window's contents (the player's place and the log view
    // included) and registers it as the frames' and the session's partner.
    explicit TMainForm(QWidget* aParent = nullptr);
    // The downloads frame goes first (its workers stop), then the rest.
    ~TMainForm() override;

    // The start-up sequence; aArguments without the program name. Errors
    // pass to the caller, except those of the saved window state.
    void FormCreate(const QStringList& aArguments);
    // The login was cancelled or the catalog update failed: the program
    // ends instead of running.
    bool TerminateRequested() const { return FTerminateRequested; }
    bool DebugMode() const { return FDebugMode; }
    // The start-up sequence has finished; the saved state is written at close.
    bool AllowSaveState() const { return FAllowSaveState; }
    const QString& SaveStateFilePath() const { return FSaveStateFilePath; }
    // The caption without the download progress.
    const QString& Caption() const { return FCaption; }

    // The frames' partner.
    void OpenCatalogItem(int aVolumeID, int aGroupID, int aAlbumID, int aSongID, int aAlbumReferer) override;
    void PlayCatalogItem(int aGroupID, int aAlbumID, int aSongID) override;
    void SaveSearchHistory() override;
    void UpdateDownloadInfo() override;
    void CoverDownloaded(const QString& aAlbumUID, int aCoverIndex) override;
    void RefreshBasket() override;

    // The session's partner.
    void BalanceUpdated(const QString& aBalance) override;
    void NotifyAppVersion(int aRelease, const QString& aVersion, const QString& aUrl) override;
    void BasketUpdated(const pugi::xml_document& aXmlDoc) override;
    bool ApplyBasketAnswer(const pugi::xml_document& aXmlDoc) override;

    // Links "opengroup:<group>,<referrer>" and "openalbum:<group>,<album>,<referrer>"
    // of the News and Charts pages; aProcessed is set only for such a link.
    void ProcessCatalogUrl(QObject* aSender, const QString& aUrl, bool& aProcessed);

    void SetWaitAppCursor();
    void ResetAppCursor();

    // The first frame in a depth-first search of the tab's children.
    static TAbstractFrame* FindTabFrame(QWidget* aTab);
    TAbstractFrame* ActiveFrame() const { return FActiveFrame; }

    // form_state.dat: applied field by field; an error is shown with
    // "Error restoring form state: " and the start-up goes on.
    void LoadFormState();
    void SaveFormState();
    // What closing the window does first: the saved state is written (once).
    void FormClose();

    // Runs SearchAction when it is enabled (more than 2 characters trimmed).
    void SearchActionExecute();

    // The controls, as a designed form has them.
    QWidget* TopBar;
    QComboBox* SearchEdit;
    QToolButton* SearchButton;
    QAction* SearchAction;
    QTimer* SearchTimer;
    QTabWidget* MainTabControl;
    QWidget* NewsTab;
    QWidget* ChartsTab;
    QWidget* MusicTab;
    QWidget* SoundtracksTab;
    QWidget* ClassicMusicTab;
    QWidget* SearchTab;
    QWidget* BalanceTab;
    QWidget* DownloadsTab;
    QWidget* SupportTab;
    QSplitter* LogSplitter;
    QWidget* LogPanel;
    QLabel* ShowLogLabel;
    // Keyboard routes to what the mouse reaches directly: the search box
    // (Ctrl+F) and the log panel's switch (Ctrl+L).
    QAction* FocusSearchAction;
    QAction* ShowLogAction;
    QMenu* FileMenu;
    QAction* PreferencesMenu;
    QAction* OpenDownloadsMenu;
    QAction* OpenAppFolderMenu;

    // The frames (null until the start-up sequence creates them).
    TPlayerFrame* PlayerFrame = nullptr;
    TLogFrame* LogFrame = nullptr;
    TWebBrowserFrame* FNewsFrame = nullptr;
    TWebBrowserFrame* FChartsFrame = nullptr;
    TCatalogFrame* FMusicFrame = nullptr;
    TCatalogFrame* FSoundtrackFrame = nullptr;
    TCatalogFrame* FClassicMusicFrame = nullptr;
    TSearchFrame* FSearchFrame = nullptr;
    TWebBrowserFrame* FBalanceFrame = nullptr;
    TDownloadFrame* FDownloadFrame = nullptr;
    TWebBrowserFrame* FSupportFrame = nullptr;

signals:
    // The window closed (its state saved); the program's loop ends.
    void Closed();

protected:
    void closeEvent(QCloseEvent* aEvent) override;
    bool eventFilter(QObject* aWatched, QEvent* aEvent) override;

private:
    void CreateControls();
    QWidget* AddTab(const QString& aName, const QString& aCaption);
    void CreateFrames();
    // One per tab, in the order of creation.
    void CreateNewsFrame();
    void CreateChartsFrame();
    void CreateMusicFrame();
    void CreateSoundtrackFrame();
    void CreateClassicMusicFrame();
    void CreateSearchFrame();
    void CreateBalanceFrame();
    void CreateDownloadFrame();
    void CreateSupportFrame();
    void BindOpenDownloadsMenu(QAction* aAction);
    void FillSearchHistory(const QStringList& aEntries);
    QStringList SearchHistoryEntries() const;
    void SearchEditChange();
    void SearchActionUpdate();
    void MainTabControlChange(int aIndex);
    void ShowLogLabelClick();
    void StepTab(int aStep);
    QList<TCatalogFrame*> CatalogFrames() const;
    TCatalogFrame* CreateCatalogFrame(QWidget* aTab, int aVolumeID);
    TWebBrowserFrame* CreateWebFrame(QWidget* aTab, const QString& aName, const QString& aUrl, int aInterval,
                                     bool aCatalogLinks);
    // The caption with the overall download progress in front while
    // something downloads.
    void UpdateCaption();

    TAbstractFrame* FActiveFrame = nullptr;
    bool FDebugMode = false;
    bool FTerminateRequested = false;
    bool FAllowSaveState = false;
    bool FClosed = false;
    // "SorvelinX 1.0.6 - demo"; percent done of the downloads, -1 when idle.
    QString FCaption;
    int FDownloadProgress = -1;
    // Bulk changes of the search box's list do not start a search.
    int FSearchUpdating = 0;
    QString FSaveStateFilePath;
    // The key release last handed to the active frame, and where it arrived.
    const QEvent* FLastKeyEvent = nullptr;
    QPointer<QWidget> FLastKeyReceiver;
};
