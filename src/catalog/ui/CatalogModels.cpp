/*
 * Item models and one delegate for the catalog browser's four lists: first letters, the groups of
 * a letter, the albums of a group and the songs of an album. TLetterModel copies each letter's key
 * and text into its own vector. TGroupsModel keeps a reference to a group vector and a pointer to
 * one letter, and maps rows through that letter. TAlbumsModel owns header and album rows that hold
 * cover indexes, resolved through CoverPicture only when asked for. TSongsModel reads and writes a
 * song vector owned by its caller, and TAlbumDelegate paints album rows from TAlbumsModel's roles.
 */
#include "catalog/ui/CatalogModels.h"

#include "base/ui/Icons.h"
#include "catalog/ui/CoverData.h"
#include "downloads/SpeedFormat.h"

#include <QApplication>
#include <QLocale>
#include <QPainter>

// ---------------------------------------------------------------------------

void TLetterModel::SetLetters(const std::map<QChar, TLetterData>& aLetters)
{
    // The reset must begin before FItems is cleared, so views drop their indexes before the rows
    // they point to disappear.
    beginResetModel();
    FItems.clear();
    // Rows follow the order SortedLetters returns, and each key is looked up again with at() to
    // get its display text.
    for (const QChar key : SortedLetters(aLetters))
        FItems.emplace_back(key, aLetters.at(key).DisplayText());
    endResetModel();
}

int TLetterModel::rowCount(const QModelIndex& aParent) const
{
    // A flat list: only the invisible root has children, so any valid parent reports zero rows.
    return aParent.isValid() ? 0 : int(FItems.size());
}

QVariant TLetterModel::data(const QModelIndex& aIndex, int aRole) const
{
    // checkIndex rejects indexes that are out of range or belong to another model, so the row can
    // index FItems without a bounds test.
    if (!checkIndex(aIndex, CheckIndexOption::IndexIsValid))
        return {};
    const auto& item = FItems[size_t(aIndex.row())];
    switch (aRole) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return item.second;
    case Qt::TextAlignmentRole:
        return int(Qt::AlignCenter);
    case Qt::SizeHintRole:
        // A little air around each letter: they are click targets.
        return QSize(30, QFontMetrics(QApplication::font()).height() + 6);
    case Qt::UserRole:
        // The letter key is returned through Qt::UserRole so a view can map a clicked row back to
        // its letter without reading the display text.
        return QVariant::fromValue(item.first);
    default:
        return {};
    }
}

QChar TLetterModel::Letter(int aRow) const
{
    // An out-of-range row gives a null QChar instead of reading past the vector.
    return aRow >= 0 && aRow < int(FItems.size()) ? FItems[size_t(aRow)].first : QChar();
}

int TLetterModel::RowOf(QChar aLetter) const
{
    // Linear search over the letters, returning -1 when the letter is not listed.
    for (size_t i = 0; i < FItems.size(); ++i)
        if (FItems[i].first == aLetter)
            return int(i);
    return -1;
}

// ---------------------------------------------------------------------------

void TGroupsModel::SetLetter(const TLetterData* aLetter)
{
    beginResetModel();
    // The letter is not owned. It must stay alive while it is set, and a null pointer empties the
    // model.
    FLetter = aLetter;
    endResetModel();
}

int TGroupsModel::rowCount(const QModelIndex& aParent) const
{
    // The row count is the letter's GroupCount, or zero when no letter is set.
    return aParent.isValid() || !FLetter ? 0 : int(FLetter->GroupCount());
}

int TGroupsModel::columnCount(const QModelIndex& aParent) const
{
    return aParent.isValid() ? 0 : ColumnCount;
}

const TGroup* TGroupsModel::Group(int aRow) const
{
    // Checking against rowCount keeps aRow within the current letter's groups before it is mapped.
    if (!FLetter || aRow < 0 || aRow >= rowCount())
        return nullptr;
    // GroupIndex turns the letter's row into a position in the shared FGroups vector. A position
    // beyond the vector gives nullptr instead of a dangling reference.
    const uint32_t index = FLetter->GroupIndex(uint32_t(aRow));
    return index < FGroups.size() ? &FGroups[index] : nullptr;
}

QVariant TGroupsModel::data(const QModelIndex& aIndex, int aRole) const
{
    if (!checkIndex(aIndex, CheckIndexOption::IndexIsValid))
        return {};
    // Only text roles are answered. Decoration, alignment and the other roles fall through as
    // empty.
    if (aRole != Qt::DisplayRole && aRole != Qt::AccessibleTextRole && aRole != Qt::ToolTipRole)
        return {};
    const TGroup* group = Group(aIndex.row());
    if (!group)
        return {};
    if (aIndex.column() == GroupIDColumn)
        return aRole == Qt::DisplayRole ? QVariant(group->GroupID) : QVariant();
    return group->Name;
}

// ---------------------------------------------------------------------------

void TAlbumsModel::SetItems(std::vector<TItem> aItems)
{
    beginResetModel();
    // Taken by value and moved in, so a caller that moves its vector avoids a copy.
    FItems = std::move(aItems);
    endResetModel();
}

bool TAlbumsModel::SetCover(int32_t aAlbumID, int aCoverIndex)
{
    // Header rows never match, because RowOfAlbum skips them.
    const int row = RowOfAlbum(aAlbumID);
    if (row < 0)
        return false;
    // Only the index into the cover cache is stored. The pixmap is fetched on each DecorationRole
    // request.
    FItems[size_t(row)].Cover = aCoverIndex;
    const QModelIndex at = index(row);
    // Only the picture and the cover index changed, so views repaint that one row without a reset.
    emit dataChanged(at, at, {Qt::DecorationRole, CoverIndexRole});
    return true;
}

int TAlbumsModel::rowCount(const QModelIndex& aParent) const
{
    return aParent.isValid() ? 0 : int(FItems.size());
}

QVariant TAlbumsModel::data(const QModelIndex& aIndex, int aRole) const
{
    if (!checkIndex(aIndex, CheckIndexOption::IndexIsValid))
        return {};
    const TItem& item = FItems[size_t(aIndex.row())];
    switch (aRole) {
    case Qt::DisplayRole:
        return item.Text;
    case Qt::AccessibleTextRole:
        // Screen readers hear the name followed by the detail line, for example "Name, Single,
        // <date>". A header is read as its caption alone.
        return item.Header ? item.Text : item.Text + QStringLiteral(", ") + item.Detail;
    case Qt::DecorationRole:
        // Headers have no picture. For albums, CoverPicture resolves the index on every request,
        // so a picture added later shows once dataChanged fires.
        return item.Header ? QVariant() : QVariant(CoverPicture(item.Cover));
    case DetailRole:
        return item.Detail;
    case HeaderRole:
        return item.Header;
    case AlbumIDRole:
        // Header rows carry no album ID or type. CoverIndexRole and UIDRole still answer for them
        // with whatever their item holds.
        return item.Header ? QVariant() : QVariant(item.Album.AlbumID);
    case AlbumTypeRole:
        return item.Header ? QVariant() : QVariant(int(item.Album.AlbumType));
    case CoverIndexRole:
        return item.Cover;
    case UIDRole:
        return item.Album.UID;
    default:
        return {};
    }
}

Qt::ItemFlags TAlbumsModel::flags(const QModelIndex& aIndex) const
{
    if (!checkIndex(aIndex, CheckIndexOption::IndexIsValid))
        return Qt::NoItemFlags;
    // Headers are enabled but not selectable, so selection and keyboard moves cannot land on a
    // caption.
    if (FItems[size_t(aIndex.row())].Header)
        return Qt::ItemIsEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

int TAlbumsModel::RowOfAlbum(int32_t aAlbumID) const
{
    for (size_t i = 0; i < FItems.size(); ++i)
        if (!FItems[i].Header && FItems[i].Album.AlbumID == aAlbumID)
            return int(i);
    return -1;
}

int TAlbumsModel::FirstAlbumRow() const
{
    // Returns the first selectable row, or -1 when the list is empty or holds only headers.
    for (size_t i = 0; i < FItems.size(); ++i)
        if (!FItems[i].Header)
            return int(i);
    return -1;
}

// ---------------------------------------------------------------------------

void TSongsModel::Reset(const std::function<void()>& aChange)
{
    // FSongs is a reference to the caller's vector. Every change to its rows must run inside
    // aChange here, so views are reset around it and never read stale row counts.
    beginResetModel();
    aChange();
    endResetModel();
}

int TSongsModel::rowCount(const QModelIndex& aParent) const
{
    return aParent.isValid() ? 0 : int(FSongs.size());
}

int TSongsModel::columnCount(const QModelIndex& aParent) const
{
    return aParent.isValid() ? 0 : ColumnCount;
}

QVariant TSongsModel::data(const QModelIndex& aIndex, int aRole) const
{
    if (!checkIndex(aIndex, CheckIndexOption::IndexIsValid))
        return {};
    const TSongRec& song = FSongs[size_t(aIndex.row())];
    const int column = aIndex.column();
    // The check state is offered only in the check column. Other columns return nothing, so no
    // checkbox is drawn there.
    if (aRole == Qt::CheckStateRole)
        return column == SongCheckColumn ? QVariant(song.Selected ? Qt::Checked : Qt::Unchecked) : QVariant();
    if (aRole == Qt::DecorationRole) {
        if (column != SongPreviewColumn)
            return {};
        // Built once, on first use, and shared by every row.
        static const QIcon speaker =
            ThemedIcon(QStringLiteral("audio-volume-high"), QStringLiteral(":/catalog/icons/speaker.svg"));
        return speaker;
    }
    if (aRole == Qt::TextAlignmentRole) {
        // Numeric columns are right-aligned so their digits line up.
        if (column == SongTrackNumColumn || column == SongDurationColumn || column == SongSizeColumn ||
            column == SongPriceColumn)
            return int(Qt::AlignRight | Qt::AlignVCenter);
        return {};
    }
    if (aRole == Qt::ToolTipRole && column == SongPreviewColumn)
        return QStringLiteral("Listen to a preview");
    if (aRole == Qt::AccessibleTextRole && column == SongPreviewColumn)
        return QStringLiteral("Preview");
    if (aRole == Qt::AccessibleTextRole && column == SongCheckColumn)
        return song.Selected ? QStringLiteral("Selected") : QStringLiteral("Not selected");
    // The special roles are handled above. Everything left is answered only for display and
    // accessible text, by column.
    if (aRole != Qt::DisplayRole && aRole != Qt::AccessibleTextRole)
        return {};
    switch (column) {
    case SongIDColumn:
        return song.ID;
    case SongTrackNumColumn:
        return song.TrackNum;
    case SongNameColumn:
        return song.Name;
    case SongDurationColumn:
        return SongDurationToStr(song.Duration);
    case SongSizeColumn:
        return FileSizeToStr(song.Size);
    case SongPriceColumn:
        return SongPriceToStr(song.Price);
    default:
        return {};
    }
}

bool TSongsModel::setData(const QModelIndex& aIndex, const QVariant& aValue, int aRole)
{
    if (!checkIndex(aIndex, CheckIndexOption::IndexIsValid) || aIndex.column() != SongCheckColumn ||
        aRole != Qt::CheckStateRole)
        return false;
    // Any value other than Qt::Checked clears the flag. The change is written straight into the
    // caller's vector.
    FSongs[size_t(aIndex.row())].Selected = aValue.toInt() == Qt::Checked;
    emit dataChanged(aIndex, aIndex, {Qt::CheckStateRole});
    return true;
}

Qt::ItemFlags TSongsModel::flags(const QModelIndex& aIndex) const
{
    if (!checkIndex(aIndex, CheckIndexOption::IndexIsValid))
        return Qt::NoItemFlags;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // Only the check column is user-checkable, which lets views toggle it through setData.
    if (aIndex.column() == SongCheckColumn)
        flags |= Qt::ItemIsUserCheckable;
    return flags;
}

QVariant TSongsModel::headerData(int aSection, Qt::Orientation aOrientation, int aRole) const
{
    // Vertical headers and non-display roles are left to the base class.
    if (aOrientation != Qt::Horizontal || aRole != Qt::DisplayRole)
        return QAbstractTableModel::headerData(aSection, aOrientation, aRole);
    switch (aSection) {
    case SongIDColumn:
        return QStringLiteral("ID");
    case SongTrackNumColumn:
        return QStringLiteral("#");
    case SongNameColumn:
        return QStringLiteral("Name");
    case SongDurationColumn:
        return QStringLiteral("Duration");
    case SongSizeColumn:
        return QStringLiteral("Size");
    case SongPriceColumn:
        return QStringLiteral("Price, $");
    default:
        return QString();
    }
}

// ---------------------------------------------------------------------------

QString SongDurationToStr(uint32_t aSeconds)
{
    // Minutes are not folded into hours, and both parts are zero-padded to two digits. For
    // example, 65 seconds gives "01:05" and 3725 seconds gives "62:05".
    return QStringLiteral("%1:%2")
        .arg(aSeconds / 60, 2, 10, QLatin1Char('0'))
        .arg(aSeconds % 60, 2, 10, QLatin1Char('0'));
}

QString SongPriceToStr(TCurrency aPrice)
{
    // Uses the default locale with exactly two decimals, so 1.5 becomes "1.50" or "1,50" depending
    // on the separator.
    return QLocale().toString(aPrice.ToDouble(), 'f', 2);
}

QString AlbumDetailText(const TAlbum& aAlbum)
{
    QString text;
    // Only kinds other than a plain album get a name prefix. A plain album with no valid date
    // gives an empty string.
    if (aAlbum.AlbumKind != TAlbumKind::Album)
        text = GetAlbumKindName(aAlbum.AlbumKind) + QStringLiteral(", ");
    if (aAlbum.RDate.isValid())
        text += QLocale().toString(aAlbum.RDate, QLocale::ShortFormat);
    return text;
}

// ---------------------------------------------------------------------------

QRect TAlbumDelegate::ButtonRect(const QRect& aItemRect)
{
    // The button is 28 high and centred vertically, with its right edge 4 pixels inside the item.
    // For an item at x 0, width 400, top 0 and height 110: right() is 399, so the button sits at x
    // 363, y 41, size 32 by 28.
    return QRect(aItemRect.right() - ButtonWidth - 4, aItemRect.top() + (aItemRect.height() - 28) / 2, ButtonWidth,
                 28);
}

QSize TAlbumDelegate::sizeHint(const QStyleOptionViewItem& aOption, const QModelIndex& aIndex) const
{
    // A header is one bold line plus 10 pixels of padding. Album rows are fixed at ItemHeight,
    // which leaves room for a 100-pixel cover with 5 pixels above and below.
    if (aIndex.data(TAlbumsModel::HeaderRole).toBool())
        return QSize(200, aOption.fontMetrics.height() + 10);
    return QSize(200, ItemHeight);
}

void TAlbumDelegate::paint(QPainter* aPainter, const QStyleOptionViewItem& aOption, const QModelIndex& aIndex) const
{
    const QRect rect = aOption.rect;
    const QPalette& palette = aOption.palette;
    // Both return paths restore the painter, so font and pen changes do not leak into the next
    // item.
    aPainter->save();
    if (aIndex.data(TAlbumsModel::HeaderRole).toBool()) {
        QFont font = aOption.font;
        font.setBold(true);
        aPainter->setFont(font);
        aPainter->setPen(palette.color(QPalette::Link));
        const QRect textRect = rect.adjusted(6, 0, -6, 0);
        const QString text = aIndex.data(Qt::DisplayRole).toString();
        aPainter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, text);
        const int textWidth = QFontMetrics(font).horizontalAdvance(text);
        const int y = rect.center().y();
        aPainter->setPen(palette.color(QPalette::Mid));
        // A horizontal rule starts 8 pixels after the caption text and runs to the right margin at
        // the row's vertical centre.
        aPainter->drawLine(textRect.left() + textWidth + 8, y, textRect.right(), y);
        aPainter->restore();
        return;
    }
    const bool selected = aOption.state & QStyle::State_Selected;
    // The delegate paints everything itself instead of calling the base paint, so it must fill the
    // selection highlight on its own.
    if (selected)
        aPainter->fillRect(rect, palette.brush(QPalette::Highlight));
    const QPixmap cover = aIndex.data(Qt::DecorationRole).value<QPixmap>();
    // The cover is drawn at 100 by 100 with a 5-pixel inset, scaled if the pixmap has another
    // size.
    const QRect coverRect(rect.left() + 5, rect.top() + 5, 100, 100);
    aPainter->drawPixmap(coverRect, cover);

    const QRect button = ButtonRect(rect);
    // The text area spans from 8 pixels after the cover to 4 pixels before the button, with 6
    // pixels trimmed top and bottom.
    const QRect textRect(coverRect.right() + 8, rect.top() + 6, button.left() - coverRect.right() - 12,
                         rect.height() - 12);
    aPainter->setPen(palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
    QFont nameFont = aOption.font;
    nameFont.setBold(true);
    aPainter->setFont(nameFont);
    const QFontMetrics nameMetrics(nameFont);
    const QString name = aIndex.data(Qt::DisplayRole).toString();
    aPainter->drawText(textRect, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                       nameMetrics.elidedText(name, Qt::ElideRight, textRect.width() * 3));
    aPainter->setFont(aOption.font);
    aPainter->drawText(textRect, Qt::AlignLeft | Qt::AlignBottom,
                       aOption.fontMetrics.elidedText(aIndex.data(TAlbumsModel::DetailRole).toString(),
                                                      Qt::ElideRight, textRect.width()));

    // The "♫" text button: previews the whole album.
    QStyleOptionButton option;
    option.rect = button;
    option.text = QStringLiteral("\u266B");
    option.state = QStyle::State_Enabled | QStyle::State_Raised;
    option.palette = palette;
    QFont noteFont = aOption.font;
    noteFont.setPointSize(14);
    aPainter->setFont(noteFont);
    option.fontMetrics = QFontMetrics(noteFont);
    const QWidget* widget = aOption.widget;
    // The view's own style is used when there is a widget, so the painted button matches the view.
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_PushButton, &option, aPainter, widget);
    aPainter->restore();
}
