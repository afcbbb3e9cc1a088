/*
 * Supplies the cells of the downloads grid and the painter for its progress bars. The model keeps
 * only a vector of item IDs by row, replaced by CreateFilesListItems inside a model reset. Each
 * cell is read live from the list's item at the same position, by index and not by ID, so rows and
 * list positions must stay in step between rebuilds. RefreshRows only signals a clamped range of
 * rows as changed. The delegate draws a bar for any cell whose ProgressRole value is valid and
 * leaves every other cell to the default painting.
 */
#include "downloads/ui/DownloadsModel.h"

#include "base/ui/Icons.h"
#include "downloads/Files.h"
#include "downloads/SpeedFormat.h"

#include <QApplication>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionProgressBar>

#include <cmath>

// The icons live in this static library; their registration must be linked in.
static void InitDownloadsResources()
{
    Q_INIT_RESOURCE(downloads);
}

QString DayFractionToTimeStr(double aDays)
{
    // Rounds to whole seconds and clamps negatives to zero, and hours do not wrap at 24: 0.0625
    // days gives 5400 s, shown as "1:30:00"; 2 days gives "48:00:00"; -0.1 gives "0:00:00".
    const int64_t total = std::max<int64_t>(0, std::llround(aDays * 86400.0));
    return QStringLiteral("%1:%2:%3")
        .arg(total / 3600)
        .arg((total % 3600) / 60, 2, 10, QLatin1Char('0'))
        .arg(total % 60, 2, 10, QLatin1Char('0'));
}

TDownloadsModel::TDownloadsModel(TFiles& aFiles, QObject* aParent) : QAbstractTableModel(aParent), FFiles(aFiles)
{
    // Registers the resources before the icon paths below are loaded from them.
    InitDownloadsResources();
    // In the order of the IMAGE_* indexes.
    static const char* const images[6][2] = {
        {"", ":/downloads/icons/state-encoding.svg"},
        {"", ":/downloads/icons/state-queued.svg"},
        {"", ":/downloads/icons/state-paused.svg"},
        {"", ":/downloads/icons/state-downloading.svg"},
        {"", ":/downloads/icons/state-finished.svg"},
        {"", ":/downloads/icons/state-error.svg"},
    };
    for (int i = 0; i < 6; ++i)
        FStateImages[i] = ThemedIcon(QLatin1String(images[i][0]), QLatin1String(images[i][1]));
}

int TDownloadsModel::rowCount(const QModelIndex& aParent) const
{
    return aParent.isValid() ? 0 : int(FRowIDs.size());
}

int TDownloadsModel::columnCount(const QModelIndex& aParent) const
{
    return aParent.isValid() ? 0 : DownloadColumnCount;
}

TFileItem* TDownloadsModel::ItemAt(int aRow) const
{
    // Both bounds are checked because FRowIDs dates from the last rebuild while the list may have
    // shrunk since; either case yields null and an empty cell.
    if (aRow < 0 || aRow >= int(FRowIDs.size()) || aRow >= FFiles.Count())
        return nullptr;
    return FFiles.Items(aRow);
}

int TDownloadsModel::RowOfID(int aID) const
{
    for (int row = 0; row < int(FRowIDs.size()); ++row)
        if (FRowIDs[size_t(row)] == aID)
            return row;
    return -1;
}

int TDownloadsModel::IDAt(int aRow) const
{
    // A row outside the vector gives 0 rather than failing.
    return aRow >= 0 && aRow < int(FRowIDs.size()) ? FRowIDs[size_t(aRow)] : 0;
}

QVariant TDownloadsModel::data(const QModelIndex& aIndex, int aRole) const
{
    // Only valid indexes of this flat table, with no parent, get data.
    if (!checkIndex(aIndex, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    TFileItem* item = ItemAt(aIndex.row());
    if (!item)
        return {};
    const int column = aIndex.column();

    switch (aRole) {
    case Qt::DisplayRole:
        switch (column) {
        case NameColumn:
            return item->GetDisplayName();
        case FormatColumn:
            return item->ShortFormat();
        case DurationColumn:
            return SecondsToStr(item->FileRec().Duration);
        case SizeColumn:
            return FileSizeToStr(item->FileRec().FileSize);
        case PriceColumn:
            return FileCostToStr(item->FileRec().FileCost);
        case SpeedColumn:
            // The speed is clamped into the uint32_t range FileSizeToStr takes, so a negative
            // speed shows as 0 and a huge one saturates; when there is no speed the cell stays
            // empty.
            if (const auto speed = item->DownloadSpeed())
                return FileSizeToStr(uint32_t(std::clamp<int64_t>(*speed, 0, UINT32_MAX))) + QStringLiteral("/s");
            return {};
        case EstimatedColumn:
            if (const auto left = item->DownloadEstimatedTime())
                return DayFractionToTimeStr(*left);
            return {};
        case ElapsedColumn:
            if (const auto elapsed = item->DownloadElapsedTime())
                return DayFractionToTimeStr(*elapsed);
            return {};
        default:
            return {};
        }
    case ProgressRole:
        // A finished file shows a full bar, not the list's 0.
        if (column != ProgressColumn)
            return {};
        // Because only the progress column answers this role, the delegate falls back to plain
        // painting in every other column.
        return item->Finished() ? 100 : item->DownloadProgress();
    case ItemIDRole:
        return item->ID();
    case Qt::DecorationRole:
        if (column == StateColumn) {
            const int image = item->ImageIndex();
            // An index outside the six loaded icons shows no icon.
            if (image >= 0 && image < 6)
                return FStateImages[image];
        }
        return {};
    case Qt::TextAlignmentRole:
        switch (column) {
        case FormatColumn:
        case ProgressColumn:
        case StateColumn:
            return int(Qt::AlignCenter);
        case NameColumn:
            return int(Qt::AlignLeft | Qt::AlignVCenter);
        default:
            return int(Qt::AlignRight | Qt::AlignVCenter);
        }
    case Qt::ToolTipRole:
    case Qt::AccessibleDescriptionRole: {
        // Why a file stalls, where the user looks at it rather than in the log.
        const QString error = item->Finished() ? QString() : item->LastError();
        if (!error.isEmpty())
            return tr("Last error: %1").arg(error);
        if (column == NameColumn)
            return item->GetDisplayName();
        return {};
    }
    default:
        return {};
    }
}

QVariant TDownloadsModel::headerData(int aSection, Qt::Orientation aOrientation, int aRole) const
{
    if (aOrientation != Qt::Horizontal || aSection < 0 || aSection >= DownloadColumnCount)
        return QAbstractTableModel::headerData(aSection, aOrientation, aRole);
    if (aRole == Qt::DisplayRole) {
        static const char* const captions[DownloadColumnCount] = {
            "", "Name", "Format", "Time", "Size", "Price", "Progress", "Speed", "Estimated", "Elapsed"};
        return QString::fromLatin1(captions[aSection]);
    }
    if (aRole == Qt::AccessibleTextRole && aSection == StateColumn)
        return tr("State");
    return {};
}

void TDownloadsModel::CreateFilesListItems()
{
    // The IDs are gathered first so that the vector is swapped in a single move between
    // beginResetModel and endResetModel.
    std::vector<int> ids;
    ids.reserve(size_t(FFiles.Count()));
    for (int i = 0; i < FFiles.Count(); ++i)
        ids.push_back(FFiles.Items(i)->ID());
    beginResetModel();
    FRowIDs = std::move(ids);
    endResetModel();
}

void TDownloadsModel::RefreshRows(int aFirst, int aLast)
{
    // With 10 rows, RefreshRows(-3, 50) covers rows 0..9; with no rows aLast becomes -1, which is
    // less than aFirst, so nothing is emitted.
    aFirst = std::max(aFirst, 0);
    aLast = std::min(aLast, rowCount() - 1);
    if (aFirst > aLast)
        return;
    // Alignment and ItemIDRole are left out because they do not change while a row shows the same
    // item.
    emit dataChanged(index(aFirst, 0), index(aLast, DownloadColumnCount - 1),
                     {Qt::DisplayRole, Qt::DecorationRole, Qt::ToolTipRole, ProgressRole});
}

void TProgressDelegate::paint(QPainter* aPainter, const QStyleOptionViewItem& aOption, const QModelIndex& aIndex) const
{
    const QVariant value = aIndex.data(ProgressRole);
    if (!value.isValid()) {
        QStyledItemDelegate::paint(aPainter, aOption, aIndex);
        return;
    }
    // The row background (selection, alternate colour) first, then the bar.
    QStyleOptionViewItem background = aOption;
    // Fills the copy with the index's own data and state, so the panel is drawn with selection and
    // alternate colouring as for any other cell.
    initStyleOption(&background, aIndex);
    const QWidget* widget = aOption.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &background, aPainter, widget);

    QStyleOptionProgressBar bar;
    // Also leaves 2 pixels at the left and right.
    bar.rect = aOption.rect.adjusted(2, 6, -2, -6);
    bar.state = aOption.state | QStyle::State_Horizontal;
    bar.direction = aOption.direction;
    bar.fontMetrics = aOption.fontMetrics;
    bar.palette = aOption.palette;
    bar.minimum = 0;
    bar.maximum = 100;
    // Out-of-range percents are pinned, so 130 draws a full bar labelled "100%".
    bar.progress = std::clamp(value.toInt(), 0, 100);
    bar.text = QStringLiteral("%1%").arg(bar.progress);
    bar.textVisible = true;
    bar.textAlignment = Qt::AlignCenter;
    style->drawControl(QStyle::CE_ProgressBar, &bar, aPainter, widget);
}
