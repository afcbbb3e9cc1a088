// The models behind the catalog browser's lists. They read the frame's
// arrays on demand, so a section of 100,000 groups is never copied into
// widgets.
#pragma once

#include "catalog/CatalogBrowse.h"
#include "catalog/CatalogTypes.h"

#include <QAbstractListModel>
#include <QAbstractTableModel>
#include <QPixmap>
#include <QStyledItemDelegate>

#include <map>
#include <vector>

// The first letters: display text, centred; the letter key in Qt::UserRole.
class TLetterModel : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;
    void SetLetters(const std::map<QChar, TLetterData>& aLetters);
    int rowCount(const QModelIndex& aParent = {}) const override;
    QVariant data(const QModelIndex& aIndex, int aRole) const override;
    QChar Letter(int aRow) const;
    int RowOf(QChar aLetter) const;

private:
    std::vector<std::pair<QChar, QString>> FItems;
};

// The groups of one letter: hidden GroupID column, name column.
class TGroupsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum { GroupIDColumn, GroupNameColumn, ColumnCount };
    explicit TGroupsModel(const std::vector<TGroup>& aGroups, QObject* aParent = nullptr)
        : QAbstractTableModel(aParent), FGroups(aGroups) {}
    void SetLetter(const TLetterData* aLetter);
    int rowCount(const QModelIndex& aParent = {}) const override;
    int columnCount(const QModelIndex& aParent = {}) const override;
    QVariant data(const QModelIndex& aIndex, int aRole) const override;
    const TGroup* Group(int aRow) const;

private:
    const std::vector<TGroup>& FGroups;
    const TLetterData* FLetter = nullptr;
};

// The albums of a group, with kind headers when grouping is on.
class TAlbumsModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum TRole {
        DetailRole = Qt::UserRole + 1, // the detail line
        HeaderRole,                    // true for a kind header
        AlbumIDRole,
        AlbumTypeRole,
        CoverIndexRole,
        UIDRole
    };
    struct TItem {
        bool Header = false;
        QString Text;
        QString Detail;
        TAlbum Album;
        int Cover = 0;
    };

    using QAbstractListModel::QAbstractListModel;
    void SetItems(std::vector<TItem> aItems);
    // Gives the album's item its picture; false when the album is not listed.
    bool SetCover(int32_t aAlbumID, int aCoverIndex);
    int rowCount(const QModelIndex& aParent = {}) const override;
    QVariant data(const QModelIndex& aIndex, int aRole) const override;
    Qt::ItemFlags flags(const QModelIndex& aIndex) const override;
    const TItem& Item(int aRow) const { return FItems[size_t(aRow)]; }
    int RowOfAlbum(int32_t aAlbumID) const;
    int FirstAlbumRow() const;

private:
    std::vector<TItem> FItems;
};

// The songs of an album.
class TSongsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum {
        SongIDColumn,
        SongCheckColumn,
        SongTrackNumColumn,
        SongNameColumn,
        SongPreviewColumn,
        SongDurationColumn,
        SongSizeColumn,
        SongPriceColumn,
        ColumnCount
    };
    explicit TSongsModel(std::vector<TSongRec>& aSongs, QObject* aParent = nullptr)
        : QAbstractTableModel(aParent), FSongs(aSongs) {}
    // The frame changed the rows.
    void Reset(const std::function<void()>& aChange);
    int rowCount(const QModelIndex& aParent = {}) const override;
    int columnCount(const QModelIndex& aParent = {}) const override;
    QVariant data(const QModelIndex& aIndex, int aRole) const override;
    bool setData(const QModelIndex& aIndex, const QVariant& aValue, int aRole) override;
    Qt::ItemFlags flags(const QModelIndex& aIndex) const override;
    QVariant headerData(int aSection, Qt::Orientation aOrientation, int aRole) const override;

private:
    std::vector<TSongRec>& FSongs;
};

// "nn:ss": whole minutes (also past an hour) and seconds.
QString SongDurationToStr(uint32_t aSeconds);
// The price as the grid shows it: two decimals, the user's separator.
QString SongPriceToStr(TCurrency aPrice);
// "Single, " + the short date; just the date for a plain album.
QString AlbumDetailText(const TAlbum& aAlbum);

// Paints an album item: cover, name, detail line and the "♫" button; a
// header as a caption with a rule.
class TAlbumDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    static constexpr int ItemHeight = 110;
    static constexpr int ButtonWidth = 32;
    // The "♫" button's rectangle inside an item's rectangle.
    static QRect ButtonRect(const QRect& aItemRect);
    void paint(QPainter* aPainter, const QStyleOptionViewItem& aOption, const QModelIndex& aIndex) const override;
    QSize sizeHint(const QStyleOptionViewItem& aOption, const QModelIndex& aIndex) const override;
};
