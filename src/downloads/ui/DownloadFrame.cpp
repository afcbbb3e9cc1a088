/*
 * Runs the Downloads tab: a table over TDownloadsModel, fed by a TDownloadsCore that owns the file
 * list and its downloads. A context menu and a bottom bar share one set of actions. A one-second
 * timer compares each item with the state last recorded in FSeen and sends a desktop notice when
 * an item finishes. It also repaints the visible rows and the overall progress while downloads run
 * and for three seconds after. Every change to the list goes through CreateFilesListItems, which
 * rebuilds the rows and restores the selection by item ID. Errors from menu commands pass through
 * Guarded, which logs them and shows a box that does not block.
 */
#include "downloads/ui/DownloadFrame.h"

#include "base/ui/OpenFolder.h"
#include "base/ui/Icons.h"
#include "base/ui/MainFormLinks.h"
#include "downloads/DownloadsCore.h"
#include "downloads/SpeedFormat.h"
#include "downloads/ui/DesktopNotifier.h"
#include "downloads/ui/DownloadsModel.h"
#include "log/Exception.h"
#include "log/LogManager.h"
#include "settings/Settings.h"

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QToolButton>
#include <QVBoxLayout>

#include <pugixml.hpp>

namespace {

// Repaints go on this long after the last download, so its end is shown.
constexpr uint32_t RepaintAfterDownloadsMs = 3000;
constexpr int BottomBarHeight = 42;

// Saved column widths, by column, in the order they are written.
const struct {
    const char* Name;
    int Column;
} WidthNames[] = {
    {"NameWidth", NameColumn},         {"FormatWidth", FormatColumn},     {"DurationWidth", DurationColumn},
    {"SizeWidth", SizeColumn},         {"PriceWidth", PriceColumn},       {"ProgressWidth", ProgressColumn},
    {"SpeedWidth", SpeedColumn},       {"EstimatedWidth", EstimatedColumn}, {"ElapsedWidth", ElapsedColumn},
};

} // namespace

void TDownloadGrid::keyPressEvent(QKeyEvent* aEvent)
{
    // Only the bare Menu key and Shift+F10 count, so combinations with Ctrl or Alt go to the table
    // as usual.
    const bool menuKey = aEvent->key() == Qt::Key_Menu && aEvent->modifiers() == Qt::NoModifier;
    const bool shiftF10 = aEvent->key() == Qt::Key_F10 && aEvent->modifiers() == Qt::ShiftModifier;
    if ((menuKey || shiftF10) && contextMenuPolicy() == Qt::CustomContextMenu) {
        const QRect cell = visualRect(currentIndex());
        // visualRect is in viewport coordinates, which the menu slot maps to the screen; with no
        // current cell, the menu opens at the viewport's corner.
        emit customContextMenuRequested(cell.isValid() ? cell.center() : QPoint(0, 0));
        aEvent->accept();
        return;
    }
    QTableView::keyPressEvent(aEvent);
}

void TDownloadGrid::keyReleaseEvent(QKeyEvent* aEvent)
{
    // The hook decides; only a key it claims skips the table's own handling.
    if (OnKeyUp && OnKeyUp(aEvent)) {
        aEvent->accept();
        return;
    }
    QTableView::keyReleaseEvent(aEvent);
}

TDownloadFrame::TDownloadFrame(QWidget* aParent, TUserData& aUserData, TConnection& aConnection,
                               const TDownloadOptions& aOptions)
    : TAbstractFrame(aParent), FNotifier(std::make_unique<TDesktopNotifier>()), FOpenFolder(OpenFolder)
{
    setObjectName(QStringLiteral("DownloadFrame"));
    setAccessibleName(tr("Downloads"));
    // The order matters: the model reads the core's file list, the menu and buttons use the
    // actions, and the first row build needs both the model and the grid.
    FCore = std::make_unique<TDownloadsCore>(aUserData, aConnection, aOptions);
    FModel = new TDownloadsModel(FCore->Files(), this);
    CreateActions();
    CreateControls();
    FCore->SetObserver(this);
    CreateFilesListItems();

    // Each tick runs UpdateViewTimerTimer; downloads start only after the view is ready to show
    // them.
    FUpdateViewTimer.setInterval(1000);
    connect(&FUpdateViewTimer, &QTimer::timeout, this, [this] { UpdateViewTimerTimer(); });
    FUpdateViewTimer.start();
    FCore->StartDownloads();
}

TDownloadFrame::~TDownloadFrame()
{
    // Stopped first so that no tick reads the core while it shuts down.
    FUpdateViewTimer.stop();
    // The workers go first; nothing the grid shows changes afterwards.
    FCore->StopDownloads();
    FCore->SetObserver(nullptr);
    // The model reads the core's file list, so it is detached and deleted here, before the core,
    // rather than later with the frame's other children.
    FDownloadGrid->setModel(nullptr);
    delete FModel;
    FModel = nullptr;
    FCore.reset();
}

void TDownloadFrame::CreateActions()
{
    const auto make = [this](const QString& aName, const QString& aText, const QString& aTheme,
                             const QString& aResource) {
        auto* action = new QAction(ThemedIcon(aTheme, aResource), aText, this);
        action->setObjectName(aName);
        return action;
    };
    FRefreshAction = make(QStringLiteral("RefreshAction"), QStringLiteral("Refresh"), QStringLiteral("view-refresh"),
                          QStringLiteral(":/downloads/icons/refresh.svg"));
    FRefreshAction->setShortcut(QKeySequence(Qt::Key_F5));
    FResumeAction = make(QStringLiteral("ResumeAction"), QStringLiteral("Resume downloading"),
                         QStringLiteral("media-playback-start"), QStringLiteral(":/downloads/icons/resume.svg"));
    FPauseAction = make(QStringLiteral("PauseAction"), QStringLiteral("Pause downloading"),
                        QStringLiteral("media-playback-pause"), QStringLiteral(":/downloads/icons/pause.svg"));
    // Space toggles through the grid's key-up (GridKeyEvent). Both actions
    // show it, in the widget context only: they sit on no widget that takes
    // the focus, so the shared key is never ambiguous in the window.
    FResumeAction->setShortcut(QKeySequence(Qt::Key_Space));
    FPauseAction->setShortcut(QKeySequence(Qt::Key_Space));
    FResumeAction->setShortcutContext(Qt::WidgetShortcut);
    FPauseAction->setShortcutContext(Qt::WidgetShortcut);
    FOpenDownloadsAction = make(QStringLiteral("OpenDownloadsAction"), QStringLiteral("Open downloads folder"),
                                QStringLiteral("folder-download"), QStringLiteral(":/downloads/icons/folder.svg"));
    FOpenFileFolderAction = make(QStringLiteral("OpenFileFolderAction"), QStringLiteral("Open file folder"),
                                 QStringLiteral("folder-open"), QStringLiteral(":/downloads/icons/folder.svg"));
    FDeleteFileAction = make(QStringLiteral("DeleteFileAction"), QStringLiteral("Delete file"),
                             QStringLiteral("edit-delete"), QStringLiteral(":/downloads/icons/delete.svg"));
    FDeleteFileAction->setShortcut(QKeySequence(Qt::Key_Delete));
    FClearFilesAction = make(QStringLiteral("ClearFilesAction"), QStringLiteral("Clear completed files"),
                             QStringLiteral("edit-clear"), QStringLiteral(":/downloads/icons/clear.svg"));
    FResumeAllAction = make(QStringLiteral("ResumeAllAction"), QStringLiteral("Resume all"),
                            QStringLiteral("media-playback-start"), QStringLiteral(":/downloads/icons/resume.svg"));
    FPauseAllAction = make(QStringLiteral("PauseAllAction"), QStringLiteral("Pause all"),
                           QStringLiteral("media-playback-pause"), QStringLiteral(":/downloads/icons/pause.svg"));

    // F5 and Delete work anywhere in the tab.
    for (QAction* action : {FRefreshAction, FDeleteFileAction}) {
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        addAction(action);
    }

    // Only Refresh is wrapped in Guarded here; the other commands guard their own risky steps.
    connect(FRefreshAction, &QAction::triggered, this, [this] { Guarded(QStringLiteral("TDownloadFrame.RefreshActionExecute"), [this] { RefreshBasket(); }); });
    connect(FResumeAction, &QAction::triggered, this, [this] { ResumeActionExecute(); });
    connect(FPauseAction, &QAction::triggered, this, [this] { PauseActionExecute(); });
    connect(FOpenDownloadsAction, &QAction::triggered, this, [this] { OpenDownloadsActionExecute(); });
    connect(FOpenFileFolderAction, &QAction::triggered, this, [this] { OpenFileFolderActionExecute(); });
    connect(FDeleteFileAction, &QAction::triggered, this, [this] { DeleteFileActionExecute(); });
    connect(FClearFilesAction, &QAction::triggered, this, [this] { ClearFilesActionExecute(); });
    connect(FResumeAllAction, &QAction::triggered, this, [this] { ResumeAllActionExecute(); });
    connect(FPauseAllAction, &QAction::triggered, this, [this] { PauseAllActionExecute(); });
}

void TDownloadFrame::CreateControls()
{
    FDownloadGrid = new TDownloadGrid(this);
    FDownloadGrid->setObjectName(QStringLiteral("DownloadGrid"));
    FDownloadGrid->setAccessibleName(tr("Downloads"));
    FDownloadGrid->setModel(FModel);
    // The delegate is owned by the grid and draws only the progress column.
    FDownloadGrid->setItemDelegateForColumn(ProgressColumn, new TProgressDelegate(FDownloadGrid));
    FDownloadGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
    FDownloadGrid->setSelectionMode(QAbstractItemView::SingleSelection);
    FDownloadGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    FDownloadGrid->setAlternatingRowColors(true);
    FDownloadGrid->setShowGrid(true);
    FDownloadGrid->setWordWrap(false);
    // Tab leaves the grid at once (arrows walk the cells): it would
    // otherwise stop at every cell of every row.
    FDownloadGrid->setTabKeyNavigation(false);
    FDownloadGrid->setTextElideMode(Qt::ElideRight);
    FDownloadGrid->setIconSize(QSize(20, 17));
    FDownloadGrid->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    FDownloadGrid->verticalHeader()->hide();
    // Fixed row heights keep scrolling cheap with thousands of rows.
    FDownloadGrid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Rows are at least 26 pixels high, or the font height plus 12 when that is larger.
    FDownloadGrid->verticalHeader()->setDefaultSectionSize(std::max(26, fontMetrics().height() + 12));
    QHeaderView* header = FDownloadGrid->horizontalHeader();
    header->setHighlightSections(false);
    header->setStretchLastSection(false);
    header->setSectionResizeMode(QHeaderView::Interactive);
    // The state column keeps its width; the other columns can be dragged.
    header->setSectionResizeMode(StateColumn, QHeaderView::Fixed);
    // The format column fits a bit rate ("MP3 320kbps") without eliding it.
    static const int widths[DownloadColumnCount] = {25, 400, 90, 50, 70, 50, 100, 80, 70, 70};
    // widths is indexed by column number, so it needs one entry for every column.
    for (int column = 0; column < DownloadColumnCount; ++column)
        FDownloadGrid->setColumnWidth(column, widths[column]);
    // Space is handled on key release through this hook; see GridKeyEvent.
    FDownloadGrid->OnKeyUp = [this](QKeyEvent* aEvent) { return GridKeyEvent(aEvent); };
    FDownloadGrid->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(FDownloadGrid, &QWidget::customContextMenuRequested, this, [this](const QPoint& aPos) {
        // Enabled states are brought up to date first so the menu matches the current selection.
        UpdateActions();
        FDownloadsMenu->popup(FDownloadGrid->viewport()->mapToGlobal(aPos));
    });
    connect(FDownloadGrid, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex&) {
        // A double-click opens the file's folder only when the item has a path.
        UpdateActions();
        if (FOpenFileFolderAction->isEnabled())
            FOpenFileFolderAction->trigger();
    });
    // Every selection change updates which actions are enabled.
    connect(FDownloadGrid->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { UpdateActions(); });

    FDownloadsMenu = new QMenu(this);
    FDownloadsMenu->setObjectName(QStringLiteral("DownloadsMenu"));
    FDownloadsMenu->setAccessibleName(tr("Downloads menu"));
    FDownloadsMenu->addAction(FResumeAction);
    FDownloadsMenu->addAction(FPauseAction);
    FDownloadsMenu->addSeparator();
    FDownloadsMenu->addAction(FOpenFileFolderAction);
    // A separate menu item with its own text that triggers the shared action.
    QAction* openDownloads = FDownloadsMenu->addAction(FOpenDownloadsAction->icon(), QStringLiteral("Open Downloads folder"));
    openDownloads->setObjectName(QStringLiteral("OpenDownloadsMenuItem"));
    connect(openDownloads, &QAction::triggered, FOpenDownloadsAction, &QAction::trigger);
    FDownloadsMenu->addSeparator();
    FDownloadsMenu->addAction(FRefreshAction);

    auto* bottomBar = new QWidget(this);
    bottomBar->setObjectName(QStringLiteral("BottomBar"));
    bottomBar->setFixedHeight(BottomBarHeight);
    auto* barLayout = new QHBoxLayout(bottomBar);
    barLayout->setContentsMargins(6, 4, 6, 4);
    const auto button = [bottomBar](QAction* aAction, const QString& aName) {
        auto* b = new QToolButton(bottomBar);
        b->setObjectName(aName);
        // The default action gives the button its icon, text and enabled state, and keeps them in
        // step with the action.
        b->setDefaultAction(aAction);
        b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        b->setAccessibleName(aAction->text());
        // StrongFocus lets Tab reach the buttons.
        b->setFocusPolicy(Qt::StrongFocus);
        b->setMinimumHeight(30);
        return b;
    };
    barLayout->addWidget(button(FResumeAllAction, QStringLiteral("ResumeAllButton")));
    barLayout->addWidget(button(FPauseAllAction, QStringLiteral("PauseAllButton")));
    barLayout->addStretch(1);
    barLayout->addWidget(button(FDeleteFileAction, QStringLiteral("DeleteFileButton")));
    barLayout->addWidget(button(FClearFilesAction, QStringLiteral("ClearFilesButton")));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(FDownloadGrid, 1);
    layout->addWidget(bottomBar);
    // Focusing the tab focuses the grid.
    setFocusProxy(FDownloadGrid);
}

void TDownloadFrame::SetNotifier(std::unique_ptr<TDesktopNotifier> aNotifier)
{
    // A null notifier turns notices off; CheckItemStates checks for it.
    FNotifier = std::move(aNotifier);
}

void TDownloadFrame::BasketUpdated(const pugi::xml_document& aXmlDoc)
{
    ApplyBasketAnswer(aXmlDoc);
}

bool TDownloadFrame::ApplyBasketAnswer(const pugi::xml_document& aXmlDoc)
{
    // The list logs what it cannot apply and rebuilds the rows in any case;
    // an answer of the wrong shape is logged too, never shown in a box: the
    // session asks again from the same date a minute later.
    try {
        return FCore->ApplyBasketAnswer(aXmlDoc);
    } catch (...) {
        // After logging, the rows are rebuilt and false tells the caller the answer was not
        // applied.
        HandleException(QStringLiteral("TDownloadFrame.BasketUpdated"));
        CreateFilesListItems();
        return false;
    }
}

void TDownloadFrame::RefreshBasket()
{
    FCore->RefreshBasket();
}

int TDownloadFrame::GetQueuedCount() const
{
    return FCore->Files().QueuedCount();
}

void TDownloadFrame::CreateFilesListItems()
{
    // The selection belongs to an item: find it again by its ID, never by its
    // old row number, so no other song ends up selected.
    const int current = FModel->IDAt(FDownloadGrid->currentIndex().row());
    const int selected = FModel->IDAt(FDownloadGrid->selectionModel()->selectedRows().value(0).row());
    FModel->CreateFilesListItems();
    const int currentRow = current ? FModel->RowOfID(current) : -1;
    const int selectedRow = selected ? FModel->RowOfID(selected) : -1;
    QItemSelectionModel* selection = FDownloadGrid->selectionModel();
    if (currentRow >= 0)
        selection->setCurrentIndex(FModel->index(currentRow, NameColumn), QItemSelectionModel::NoUpdate);
    if (selectedRow >= 0)
        selection->select(FModel->index(selectedRow, 0),
                          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // Forget items that left the list; new ones are seen as they come (an
    // item finished before this run is no news, one that finishes later is).
    for (auto it = FSeen.begin(); it != FSeen.end();)
        it = FModel->RowOfID(it->first) < 0 ? FSeen.erase(it) : std::next(it);
    TFiles& files = FCore->Files();
    for (int i = 0; i < files.Count(); ++i) {
        TFileItem* item = files.Items(i);
        // emplace leaves an existing entry alone, so only items new to FSeen take their present
        // state; a known item keeps the state CheckItemStates last compared.
        FSeen.emplace(item->ID(), TSeenState{item->Finished(), item->ImageIndex()});
    }
    UpdateActions();
}

void TDownloadFrame::UpdateDownloadInfo()
{
    // Remembered so that ReportQueuedCount reaches the main form only when the count changes.
    FLastQueuedCount = GetQueuedCount();
    UpdateActions();
    // Without a main form, only the actions are updated.
    if (TMainFormLinks* links = MainFormLinks())
        links->UpdateDownloadInfo();
}

void TDownloadFrame::ReportQueuedCount()
{
    if (GetQueuedCount() != FLastQueuedCount)
        UpdateDownloadInfo();
}

void TDownloadFrame::RefreshDownloadsGrid()
{
    // Only the visible rows are refreshed: with 100 rows and rows 10 to 25 in view, this calls
    // RefreshRows(10, 25).
    const int rows = FModel->rowCount();
    if (rows == 0)
        return;
    QWidget* viewport = FDownloadGrid->viewport();
    int first = FDownloadGrid->rowAt(0);
    if (first < 0)
        return;
    int last = FDownloadGrid->rowAt(viewport->height() - 1);
    // No row at the bottom edge means the list ends above it: with 12 rows that all fit, last
    // becomes 11.
    if (last < 0)
        last = rows - 1;
    FModel->RefreshRows(first, last);
}

bool TDownloadFrame::UpdateViewTimerTimer()
{
    TFiles& files = FCore->Files();
    bool downloading = false;
    // Stops at the first item that is downloading.
    for (int i = 0; i < files.Count() && !downloading; ++i)
        downloading = files.Items(i)->Downloading();
    // A state that changed without a download (an item held back with an
    // error before its first block) is shown as well.
    const bool changed = CheckItemStates();
    const uint32_t now = GetTickCount32();
    bool repaint = changed;
    if (downloading) {
        FLastHaveDownloadingTime = now;
        repaint = true;
    } else if (TickCountDiff(FLastHaveDownloadingTime, now) < RepaintAfterDownloadsMs) {
        repaint = true;
    }
    if (repaint) {
        RefreshDownloadsGrid();
        UpdateOverallProgress();
        ReportQueuedCount();
        UpdateActions();
    }
    return repaint;
}

// Compares each item's finished flag and icon index with FSeen and stores the new state. It runs
// on every tick, with or without downloads, so notices are not held back until a repaint.
bool TDownloadFrame::CheckItemStates()
{
    bool changed = false;
    TFiles& files = FCore->Files();
    for (int i = 0; i < files.Count(); ++i) {
        TFileItem* item = files.Items(i);
        const TSeenState now{item->Finished(), item->ImageIndex()};
        // An item seen for the first time is only recorded: it sends no notice and counts as no
        // change.
        auto [it, added] = FSeen.emplace(item->ID(), now);
        if (added)
            continue;
        // Only the step from unfinished to finished sends a notice, once per item.
        if (!it->second.Finished && now.Finished && FNotifier)
            FNotifier->Notify(QStringLiteral("Downloaded: ") + item->GetDisplayName());
        // A change of icon or of finished state asks the timer for a repaint.
        changed = changed || it->second.Image != now.Image || it->second.Finished != now.Finished;
        it->second = now;
    }
    return changed;
}

void TDownloadFrame::UpdateOverallProgress()
{
    // Bytes of the files on their way (queued, not finished) against their sizes.
    TFiles& files = FCore->Files();
    double total = 0;
    double done = 0;
    bool downloading = false;
    for (int i = 0; i < files.Count(); ++i) {
        TFileItem* item = files.Items(i);
        // Items that are not queued count in neither sum.
        if (!item->Queued())
            continue;
        downloading = downloading || item->Downloading();
        const double size = item->FileRec().FileSize;
        total += size;
        // DownloadProgress is a percent: 3000 bytes at 50 % add 1500.
        done += size * item->DownloadProgress() / 100.0;
    }
    // -1 when nothing is downloading or the sizes add up to 0; 500 done of 4000 gives 12, with the
    // fraction dropped.
    const int percent = downloading && total > 0 ? int(done * 100.0 / total) : -1;
    // Emitted only on a change, so ticks do not signal on every pass.
    if (percent != FOverallProgress) {
        FOverallProgress = percent;
        emit OverallProgressChanged(percent);
    }
}

TFileItem* TDownloadFrame::SelectedItem() const
{
    const QModelIndexList rows = FDownloadGrid->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return nullptr;
    // Single selection, so the first selected row is the only one.
    return FModel->ItemAt(rows.first().row());
}

void TDownloadFrame::UpdateActions()
{
    TFileItem* item = SelectedItem();
    FResumeAction->setEnabled(item && item->CanDownload());
    FPauseAction->setEnabled(item && item->CanCancelDownload());
    // Open file folder needs a path; whether the folder exists is checked only when the action
    // runs.
    FOpenFileFolderAction->setEnabled(item && !item->FilePath().isEmpty());
    FDeleteFileAction->setEnabled(item != nullptr);
    // Clearing depends on the whole list, not on the selection.
    FClearFilesAction->setEnabled(FCore->Files().CanDeleteFinished());
}

bool TDownloadFrame::GridKeyEvent(QKeyEvent* aEvent)
{
    // A held Space sends repeated releases; only a real release toggles.
    if (aEvent->isAutoRepeat())
        return false;
    // The text check catches a space that is reported under another key code.
    if (aEvent->key() != Qt::Key_Space && aEvent->text() != QStringLiteral(" "))
        return false;
    // Space toggles the selected item between queued and paused.
    UpdateActions();
    // Resume is tried before Pause; returning false leaves the key to the table.
    if (FResumeAction->isEnabled()) {
        FResumeAction->trigger();
        return true;
    }
    if (FPauseAction->isEnabled()) {
        FPauseAction->trigger();
        return true;
    }
    return false;
}

void TDownloadFrame::Guarded(const QString& aSource, const std::function<void()>& aWork)
{
    try {
        aWork();
    } catch (...) {
        // The error is kept so its message can still be read after the classifying catch has
        // ended.
        const std::exception_ptr error = std::current_exception();
        try {
            // Rethrown only to tell an abort apart from other errors.
            std::rethrow_exception(error);
        } catch (const EAbort&) {
            // An abort is silent: no log and no box.
            return;
        } catch (...) {
            HandleException(aSource);
        }
        // Shown without blocking: the downloads go on behind it.
        auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("SorvelinX"), ExceptionMessage(error),
                                    QMessageBox::Ok, this);
        box->setObjectName(QStringLiteral("DownloadErrorBox"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        // open returns at once; the box deletes itself when closed.
        box->open();
    }
}

void TDownloadFrame::ResumeActionExecute()
{
    // Checked again, because the item's state can change between UpdateActions and the trigger.
    if (TFileItem* item = SelectedItem(); item && item->CanDownload())
        item->Queue();
    ReportQueuedCount();
    UpdateActions();
}

void TDownloadFrame::PauseActionExecute()
{
    if (TFileItem* item = SelectedItem(); item && item->CanCancelDownload())
        item->Pause();
    ReportQueuedCount();
    UpdateActions();
}

void TDownloadFrame::OpenDownloadsActionExecute()
{
    Guarded(QStringLiteral("TDownloadFrame.OpenDownloadsActionExecute"), [this] { FOpenFolder(Settings().DownloadFolder); });
}

void TDownloadFrame::OpenFileFolderActionExecute()
{
    TFileItem* item = SelectedItem();
    if (!item)
        return;
    const QString folder = QFileInfo(item->FilePath()).path();
    // A missing or vanished folder is ignored without a message.
    if (folder.isEmpty() || !QDir(folder).exists())
        return;
    // Capturing by reference works because Guarded calls the work before it returns.
    Guarded(QStringLiteral("TDownloadFrame.OpenFileFolderActionExecute"), [&] { FOpenFolder(folder); });
}

void TDownloadFrame::DeleteFileActionExecute()
{
    TFileItem* item = SelectedItem();
    if (!item)
        return;
    // Looked up before the work, so an item no longer in the list deletes nothing.
    const int index = FCore->Files().IndexOf(item);
    // The rows are rebuilt whether or not the store heard of the deletion.
    Guarded(QStringLiteral("TDownloadFrame.DeleteFileActionExecute"), [&] {
        if (index >= 0)
            FCore->Files().DeleteFile(index);
    });
    // Rebuilt outside Guarded, so the rows also follow a deletion that failed part way.
    CreateFilesListItems();
}

void TDownloadFrame::ClearFilesActionExecute()
{
    Guarded(QStringLiteral("TDownloadFrame.ClearFilesActionExecute"), [this] { FCore->Files().DeleteFinished(); });
    // The rows are rebuilt even when clearing raised an error.
    CreateFilesListItems();
}

void TDownloadFrame::ResumeAllActionExecute()
{
    TFiles& files = FCore->Files();
    // Each item is checked on its own, so items that cannot start are left as they are.
    for (int i = 0; i < files.Count(); ++i)
        if (files.Items(i)->CanDownload())
            files.Items(i)->Queue();
    ReportQueuedCount();
    UpdateActions();
}

void TDownloadFrame::PauseAllActionExecute()
{
    TFiles& files = FCore->Files();
    for (int i = 0; i < files.Count(); ++i)
        if (files.Items(i)->CanCancelDownload())
            files.Items(i)->Pause();
    ReportQueuedCount();
    UpdateActions();
}

QString TDownloadFrame::GetSaveStateText() const
{
    QList<QPair<QString, QString>> values;
    // Entries are written in the order of WidthNames.
    for (const auto& w : WidthNames)
        values.append({QLatin1String(w.Name), SaveState::WidthText(FDownloadGrid->columnWidth(w.Column))});
    return SaveState::Join(values);
}

void TDownloadFrame::SetSaveStateText(const QString& aText)
{
    const QMap<QString, QString> values = SaveState::Split(aText);
    for (const auto& w : WidthNames) {
        // Widths are limited to 10..4000 pixels: 200 stays 200, 3 becomes 10 and 9000 becomes
        // 4000.
        const int width = SaveState::WidthValue(values, QLatin1String(w.Name));
        // A width that would hide the column or swallow the screen is a damaged file.
        FDownloadGrid->setColumnWidth(w.Column, std::clamp(width, 10, 4000));
    }
}
