/*
 * Shows catalog search results in a table. TSearchModel keeps the rows in a vector and serves an
 * icon column plus group, album and song names. TSearchFrame owns the grid, a status label and a
 * TCatalogSearcher. SearchText empties the model, marks the frame as searching and starts the
 * searcher. The searcher's callbacks append each batch of rows; on the last batch or on an error
 * they clear the searching flag, set the label and emit SearchFinished. Double click or Enter
 * opens the current row through the main form's links, and column widths round-trip through the
 * saved state text.
 */
#include "catalog/ui/SearchFrame.h"

#include "base/ui/Icons.h"
#include "base/ui/MainFormLinks.h"
#include "catalog/CatalogData.h"
#include "catalog/ui/CoverData.h"
#include "log/LogManager.h"

#include <QKeyEvent>
#include <QHeaderView>
#include <QLabel>
#include <QTableView>
#include <QVBoxLayout>

TSearchModel::TSearchModel(QObject* aParent) : QAbstractTableModel(aParent)
{
    // Called before the icons below are read from ":/catalog" resource paths.
    InitCatalogResources();
    // Entries 0, 1 and 2 are chosen by RecType 1, 2 and 3 through the clamp in data().
    FImages[0] = ThemedIcon(QString(), QStringLiteral(":/catalog/icons/group.svg"));
    FImages[1] = ThemedIcon(QString(), QStringLiteral(":/catalog/icons/album.svg"));
    FImages[2] = ThemedIcon(QString(), QStringLiteral(":/catalog/icons/song.svg"));
}

void TSearchModel::Clear()
{
    beginResetModel();
    FRows.clear();
    endResetModel();
}

void TSearchModel::Append(std::vector<TSearchRec> aRows)
{
    if (aRows.empty())
        return;
    const int first = int(FRows.size());
    // New rows take positions first to first+n-1. For example, with 10 rows present and a batch of
    // 5, rows 10 to 14 are announced. The empty check above keeps the last position from falling
    // before the first.
    beginInsertRows({}, first, first + int(aRows.size()) - 1);
    // Move iterators take the records out of the by-value batch instead of copying them.
    FRows.insert(FRows.end(), std::make_move_iterator(aRows.begin()), std::make_move_iterator(aRows.end()));
    endInsertRows();
}

int TSearchModel::rowCount(const QModelIndex& aParent) const
{
    // The table is flat: only the invisible root has rows.
    return aParent.isValid() ? 0 : int(FRows.size());
}

int TSearchModel::columnCount(const QModelIndex& aParent) const
{
    return aParent.isValid() ? 0 : ColumnCount;
}

QVariant TSearchModel::data(const QModelIndex& aIndex, int aRole) const
{
    // An invalid index, or one from another model, gets an empty QVariant.
    if (!checkIndex(aIndex, CheckIndexOption::IndexIsValid))
        return {};
    const TSearchRec& row = FRows[size_t(aIndex.row())];
    if (aIndex.column() == ImageColumn) {
        // RecType 1, 2 and 3 select group, album and song. Any other value is clamped into 0..2,
        // so 0 shows the group icon and 5 the song icon.
        const int kind = std::clamp(int(row.RecType) - 1, 0, 2);
        if (aRole == Qt::DecorationRole)
            return FImages[kind];
        // The image column shows no text, but it gives screen readers and tooltips the kind's
        // name.
        if (aRole == Qt::AccessibleTextRole || aRole == Qt::ToolTipRole) {
            static const char* const names[] = {"Group", "Album", "Song"};
            return QString::fromLatin1(names[kind]);
        }
        return {};
    }
    // The name columns answer the display, accessible and tooltip roles with the same name.
    if (aRole != Qt::DisplayRole && aRole != Qt::AccessibleTextRole && aRole != Qt::ToolTipRole)
        return {};
    switch (aIndex.column()) {
    case GroupColumn:
        return row.GroupName;
    case AlbumColumn:
        return row.AlbumName;
    case SongColumn:
        return row.SongName;
    default:
        return {};
    }
}

QVariant TSearchModel::headerData(int aSection, Qt::Orientation aOrientation, int aRole) const
{
    // Vertical headers, and roles other than display, fall back to the base class.
    if (aOrientation != Qt::Horizontal || aRole != Qt::DisplayRole)
        return QAbstractTableModel::headerData(aSection, aOrientation, aRole);
    switch (aSection) {
    case GroupColumn:
        return QStringLiteral("Group");
    case AlbumColumn:
        return QStringLiteral("Album");
    case SongColumn:
        return QStringLiteral("Song");
    default:
        return QString();
    }
}

// ---------------------------------------------------------------------------

TSearchFrame::TSearchFrame(QWidget* aParent, const QString& aDBPath) : TAbstractFrame(aParent)
{
    setObjectName(QStringLiteral("SearchFrame"));
    FModel = new TSearchModel(this);
    FGrid = new QTableView(this);
    FGrid->setObjectName(QStringLiteral("Grid"));
    FGrid->setAccessibleName(QStringLiteral("Search results"));
    FGrid->setModel(FModel);
    FGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
    FGrid->setSelectionMode(QAbstractItemView::SingleSelection);
    FGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    FGrid->setWordWrap(false);
    // Tab leaves the grid at once; the arrows walk the rows.
    FGrid->setTabKeyNavigation(false);
    FGrid->setIconSize(QSize(20, 20));
    FGrid->verticalHeader()->hide();
    FGrid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    FGrid->verticalHeader()->setDefaultSectionSize(24);
    FGrid->horizontalHeader()->setHighlightSections(false);
    FGrid->horizontalHeader()->setSectionResizeMode(TSearchModel::ImageColumn, QHeaderView::Fixed);
    FGrid->setColumnWidth(TSearchModel::ImageColumn, 24);
    FGrid->setColumnWidth(TSearchModel::GroupColumn, 300);
    FGrid->setColumnWidth(TSearchModel::AlbumColumn, 300);
    FGrid->setColumnWidth(TSearchModel::SongColumn, 300);
    // The song column takes the rest of the width: no empty space right of it.
    FGrid->horizontalHeader()->setStretchLastSection(true);
    connect(FGrid, &QAbstractItemView::doubleClicked, this, [this] { OpenCatalogItem(); });
    // Enter opens the current row too, for keyboard users.
    FGrid->installEventFilter(this);

    FStatusLabel = new QLabel(this);
    FStatusLabel->setObjectName(QStringLiteral("SearchStatusLabel"));
    FStatusLabel->setAccessibleName(QStringLiteral("Search status"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(2);
    layout->addWidget(FGrid, 1);
    layout->addWidget(FStatusLabel);

    // An explicit path wins. Otherwise the global catalog's path is used, or an empty path when
    // there is no catalog object.
    const QString path = !aDBPath.isEmpty() ? aDBPath : CatalogData ? CatalogData->DBPath() : QString();
    FSearcher = std::make_unique<TCatalogSearcher>(
        path,
        [this](uint64_t, std::vector<TSearchRec> aRows, bool aDone) {
            FModel->Append(std::move(aRows));
            if (aDone) {
                FSearching = false;
                UpdateStatus();
                emit SearchFinished();
            }
        },
        [this](uint64_t, const QString& aMessage) {
            // On failure the rows already appended stay in the grid, but the label shows the error
            // instead of a count.
            FSearching = false;
            HandleMessage(lmtError, QStringLiteral("TSearchFrame.SearchText"), aMessage);
            FStatusLabel->setText(QStringLiteral("Search failed: %1").arg(aMessage));
            emit SearchFinished();
        });
}

TSearchFrame::~TSearchFrame() = default;

void TSearchFrame::SearchText(const QString& aText)
{
    // The trimmed text is kept only for the status label; SearchPattern below is given aText as
    // passed.
    FText = aText.trimmed();
    FModel->Clear();
    // A reset model keeps the old scroll position: new results start at the top.
    FGrid->scrollToTop();
    FSearching = true;
    UpdateStatus();
    // Started only after Clear, so every batch of this search is appended to an empty model.
    FSearcher->Start(SearchPattern(aText));
}

void TSearchFrame::UpdateStatus()
{
    // For example, after 12 rows for abc the label reads: 12 found for "abc".
    if (FSearching)
        FStatusLabel->setText(QStringLiteral("Searching for \"%1\"...").arg(FText));
    else
        FStatusLabel->setText(QStringLiteral("%1 found for \"%2\"").arg(FModel->rowCount()).arg(FText));
}

void TSearchFrame::OpenCatalogItem()
{
    const QModelIndex current = FGrid->currentIndex();
    // Nothing is opened without a current row.
    if (!current.isValid() || current.row() >= FModel->rowCount())
        return;
    // The record is copied out of the model before the main form is called.
    const TSearchRec row = FModel->Rows()[size_t(current.row())];
    // Without main form links nothing happens. With them, the row's volume, group, album and song
    // IDs are opened and the search history is saved.
    if (TMainFormLinks* links = MainFormLinks()) {
        links->OpenCatalogItem(row.VolumeID, row.GroupID, row.AlbumID, row.SongID, 0);
        links->SaveSearchHistory();
    }
}

bool TSearchFrame::eventFilter(QObject* aWatched, QEvent* aEvent)
{
    if (aWatched == FGrid && aEvent->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(aEvent)->key();
        // Return and keypad Enter are consumed, so the view does not act on them as well; every
        // other event goes on to the base filter.
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            OpenCatalogItem();
            return true;
        }
    }
    return TAbstractFrame::eventFilter(aWatched, aEvent);
}

QString TSearchFrame::GetSaveStateText() const
{
    // Only the three name columns are saved; the image column keeps its fixed width.
    return SaveState::Join({
        {QStringLiteral("GroupColumnWidth"), SaveState::WidthText(FGrid->columnWidth(TSearchModel::GroupColumn))},
        {QStringLiteral("AlbumColumnWidth"), SaveState::WidthText(FGrid->columnWidth(TSearchModel::AlbumColumn))},
        {QStringLiteral("SongColumnWidth"), SaveState::WidthText(FGrid->columnWidth(TSearchModel::SongColumn))},
    });
}

void TSearchFrame::SetSaveStateText(const QString& aText)
{
    const QMap<QString, QString> values = SaveState::Split(aText);
    // Each width is read back under the same key that GetSaveStateText writes it with.
    FGrid->setColumnWidth(TSearchModel::GroupColumn, SaveState::WidthValue(values, QStringLiteral("GroupColumnWidth")));
    FGrid->setColumnWidth(TSearchModel::AlbumColumn, SaveState::WidthValue(values, QStringLiteral("AlbumColumnWidth")));
    FGrid->setColumnWidth(TSearchModel::SongColumn, SaveState::WidthValue(values, QStringLiteral("SongColumnWidth")));
}
