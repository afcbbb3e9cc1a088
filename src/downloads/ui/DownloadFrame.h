// The Downloads tab: the grid of the download list with its commands. The
// frame owns the downloads (list and engine): creating it loads the list and
// starts the workers, destroying it stops them first.
#pragma once

#include "base/ui/AbstractFrame.h"
#include "downloads/DownloadManager.h"
#include "downloads/Files.h"

#include <QTableView>
#include <QTimer>

#include <functional>
#include <memory>
#include <unordered_map>

class QAction;
class QMenu;
class QToolButton;
class TConnection;
class TDesktopNotifier;
class TDownloadsCore;
class TDownloadsModel;
class TUserData;

namespace pugi {
class xml_document;
}

// The grid; hands its key-up events to the frame first.
class TDownloadGrid : public QTableView {
    Q_OBJECT
public:
    using QTableView::QTableView;
    // Returns true when it used the key (the event is then consumed).
    std::function<bool(QKeyEvent*)> OnKeyUp;

protected:
    // The menu key and Shift+F10 open the context menu at the current row.
    void keyPressEvent(QKeyEvent* aEvent) override;
    void keyReleaseEvent(QKeyEvent* aEvent) override;
};

class TDownloadFrame : public TAbstractFrame, private TFilesObserver {
    Q_OBJECT
public:
    // Loads the list (its errors reach the caller) and starts the workers.
    TDownloadFrame(QWidget* aParent, TUserData& aUserData, TConnection& aConnection,
                   const TDownloadOptions& aOptions = {});
    // Stops the workers (waiting for them), then releases the list.
    ~TDownloadFrame() override;

    // A basket answer of the session.
    void BasketUpdated(const pugi::xml_document& aXmlDoc);
    // The same; false when the answer was not applied in full, so the
    // session asks again for what changed since its last full answer.
    bool ApplyBasketAnswer(const pugi::xml_document& aXmlDoc);
    // Asks the session for a basket refresh now.
    void RefreshBasket();
    // The rows become the list's items; the selected item stays selected.
    void CreateFilesListItems() override;
    // Repaints the rows on screen.
    void RefreshDownloadsGrid();
    // Files waiting or downloading, for the tab caption.
    int GetQueuedCount() const;
    // Percent done of the files being downloaded, -1 while nothing downloads.
    int OverallProgress() const { return FOverallProgress; }

    // Column widths as "NameWidth=400" lines; a missing or unreadable value
    // raises EConvertError and leaves the widths after it as they were.
    QString GetSaveStateText() const override;
    void SetSaveStateText(const QString& aText) override;

    // The main window's File menu binds its entry to this one.
    QAction* OpenDownloadsAction() const { return FOpenDownloadsAction; }
    QAction* RefreshAction() const { return FRefreshAction; }
    QAction* ResumeAction() const { return FResumeAction; }
    QAction* PauseAction() const { return FPauseAction; }
    QAction* OpenFileFolderAction() const { return FOpenFileFolderAction; }
    QAction* DeleteFileAction() const { return FDeleteFileAction; }
    QAction* ClearFilesAction() const { return FClearFilesAction; }
    QAction* ResumeAllAction() const { return FResumeAllAction; }
    QAction* PauseAllAction() const { return FPauseAllAction; }
    QMenu* DownloadsMenu() const { return FDownloadsMenu; }
    TDownloadGrid* DownloadGrid() const { return FDownloadGrid; }
    TDownloadsModel* Model() const { return FModel; }
    TDownloadsCore& Core() const { return *FCore; }

    // Where "Downloaded: <name>" goes (the desktop's notification service by
    // default); null for none.
    void SetNotifier(std::unique_ptr<TDesktopNotifier> aNotifier);
    // What opens a folder (the desktop's file manager by default).
    void SetFolderOpener(std::function<void(const QString&)> aOpener) { FOpenFolder = std::move(aOpener); }
    // The view refresh timer (1000 ms).
    QTimer& UpdateViewTimer() { return FUpdateViewTimer; }
    // The refresh of the timer: repaints while something downloads and 3 s
    // after; true when it repainted.
    bool UpdateViewTimerTimer();

signals:
    // The overall progress changed (-1: nothing downloads any more).
    void OverallProgressChanged(int aPercent);

private:
    void UpdateDownloadInfo() override;
    void CreateActions();
    void CreateControls();
    void UpdateActions();
    // The item of the selected row, or null.
    TFileItem* SelectedItem() const;
    bool GridKeyEvent(QKeyEvent* aEvent);
    // Runs an action's work with its errors logged and shown.
    void Guarded(const QString& aSource, const std::function<void()>& aWork);
    // Notes state changes since the last look (true when there were) and
    // tells the desktop about downloads that finished.
    bool CheckItemStates();
    void UpdateOverallProgress();
    void ReportQueuedCount();

    void ResumeActionExecute();
    void PauseActionExecute();
    void OpenDownloadsActionExecute();
    void OpenFileFolderActionExecute();
    void DeleteFileActionExecute();
    void ClearFilesActionExecute();
    void ResumeAllActionExecute();
    void PauseAllActionExecute();

    std::unique_ptr<TDownloadsCore> FCore;
    TDownloadsModel* FModel = nullptr;
    TDownloadGrid* FDownloadGrid = nullptr;
    QMenu* FDownloadsMenu = nullptr;
    QAction* FRefreshAction = nullptr;
    QAction* FResumeAction = nullptr;
    QAction* FPauseAction = nullptr;
    QAction* FOpenDownloadsAction = nullptr;
    QAction* FOpenFileFolderAction = nullptr;
    QAction* FDeleteFileAction = nullptr;
    QAction* FClearFilesAction = nullptr;
    QAction* FResumeAllAction = nullptr;
    QAction* FPauseAllAction = nullptr;
    QTimer FUpdateViewTimer;
    uint32_t FLastHaveDownloadingTime = 0;
    int FOverallProgress = -1;
    int FLastQueuedCount = -1;
    // What each item showed at the last look, by collection ID.
    struct TSeenState {
        bool Finished = false;
        int Image = -1;
    };
    std::unordered_map<int, TSeenState> FSeen;
    std::unique_ptr<TDesktopNotifier> FNotifier;
    std::function<void(const QString&)> FOpenFolder;
};
