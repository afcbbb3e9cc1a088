// The downloads grid's rows: one per item of the download list, in list
// order, every cell read from the item when the view asks for it. Rows follow
// the list only through CreateFilesListItems; states, progress and speed
// follow through RefreshRows, which the frame's once-a-second timer calls for
// the rows on screen. Main thread only.
#pragma once

#include <QAbstractTableModel>
#include <QIcon>
#include <QStyledItemDelegate>

#include <vector>

class TFiles;
class TFileItem;

enum TDownloadColumn : int {
    StateColumn = 0,
    NameColumn,
    FormatColumn,
    DurationColumn,
    SizeColumn,
    PriceColumn,
    ProgressColumn,
    SpeedColumn,
    EstimatedColumn,
    ElapsedColumn,
    DownloadColumnCount
};

// The progress column's raw percent (0..100), for the delegate.
inline constexpr int ProgressRole = Qt::UserRole + 1;
// The collection ID of the row's item (TFileItem::ID).
inline constexpr int ItemIDRole = Qt::UserRole + 2;

// "h:mm:ss" of a time given as a fraction of a day.
QString DayFractionToTimeStr(double aDays);

class TDownloadsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit TDownloadsModel(TFiles& aFiles, QObject* aParent = nullptr);

    int rowCount(const QModelIndex& aParent = QModelIndex()) const override;
    int columnCount(const QModelIndex& aParent = QModelIndex()) const override;
    QVariant data(const QModelIndex& aIndex, int aRole = Qt::DisplayRole) const override;
    QVariant headerData(int aSection, Qt::Orientation aOrientation, int aRole = Qt::DisplayRole) const override;

    // The rows become the list's items as they are now.
    void CreateFilesListItems();
    // Cells of rows aFirst..aLast changed (clamped to the rows there are).
    void RefreshRows(int aFirst, int aLast);

    // The item a row shows (null for a row the list no longer has).
    TFileItem* ItemAt(int aRow) const;
    // The row showing the item with that collection ID, or -1.
    int RowOfID(int aID) const;
    // The collection ID a row showed at the last CreateFilesListItems.
    int IDAt(int aRow) const;

private:
    TFiles& FFiles;
    std::vector<int> FRowIDs; // item IDs by row, as of the last rebuild
    QIcon FStateImages[6];
};

// Paints the progress column as a progress bar with 6 pixels of space above
// and below it.
class TProgressDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* aPainter, const QStyleOptionViewItem& aOption, const QModelIndex& aIndex) const override;
};
