/*
 * Builds the browser for one catalog section and drives a chain of selections through it. A chosen
 * first letter fills the groups grid, the current group loads its albums, the current album loads
 * its songs, and the order button hands the chosen songs to OrderSongsFunc. Album and song loads
 * wait on two single-shot 100 ms timers, so moving quickly through the lists loads only where the
 * selection comes to rest; UpdateAlbums(false), UpdateSongs(false) and OpenCatalogItem force them
 * at once. FOpenAlbumID and FOpenSongID carry a requested album and song across a delayed load and
 * are cleared once it runs.
 */
#include "catalog/ui/CatalogFrame.h"

#include "base/ui/MainFormLinks.h"
#include "catalog/CatalogData.h"
#include "catalog/ui/CoverData.h"
#include "log/Exception.h"
#include "log/LogManager.h"
#include "settings/Settings.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QSplitter>
#include <QTableView>

#include <algorithm>

namespace {

// Fixed width of the letters column; both its scroll bars are off, so this is all the room a
// letter gets.
const int LetterWidth = 35;
// Leaves the songs grid room for all its columns in a window of the default size.
const int GroupsWidth = 180;
// Starting width of the albums pane; the songs pane, the only one with a stretch factor, takes the
// rest.
const int AlbumsWidth = 300;

} // namespace

// Every child, model and timer exists before the signal connections and LoadGroups. LoadGroups
// selects the first letter, and that selection runs the chain down to the delayed album load.
TCatalogFrame::TCatalogFrame(QWidget* aParent, int aVolumeID) : TAbstractFrame(aParent), FVolumeID(aVolumeID)
{
    InitCatalogResources();
    // The volume ID makes each section's frame name distinct: volume 3 gives "CatalogFrame3".
    setObjectName(QStringLiteral("CatalogFrame%1").arg(aVolumeID));

    FLetterModel = new TLetterModel(this);
    FGroupsModel = new TGroupsModel(FGroups, this);
    FAlbumsModel = new TAlbumsModel(this);
    // FSongs is passed here, and elsewhere it is replaced only inside FSongsModel->Reset
    // callbacks, so the grid never sees the vector change outside a reset.
    FSongsModel = new TSongsModel(FSongs, this);

    FLetterEdit = new QListView(this);
    FLetterEdit->setObjectName(QStringLiteral("LetterEdit"));
    FLetterEdit->setAccessibleName(QStringLiteral("First letters"));
    FLetterEdit->setFixedWidth(LetterWidth);
    FLetterEdit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    FLetterEdit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    FLetterEdit->setAlternatingRowColors(true);
    FLetterEdit->setEditTriggers(QAbstractItemView::NoEditTriggers);
    FLetterEdit->setSelectionMode(QAbstractItemView::SingleSelection);
    FLetterEdit->setModel(FLetterModel);
    // Enter on a letter goes on to its groups, Enter on a group to its albums.
    FLetterEdit->installEventFilter(this);

    FGroupsGrid = new QTableView(this);
    FGroupsGrid->setObjectName(QStringLiteral("GroupsGrid"));
    FGroupsGrid->setAccessibleName(QStringLiteral("Groups"));
    FGroupsGrid->setModel(FGroupsModel);
    FGroupsGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
    FGroupsGrid->setSelectionMode(QAbstractItemView::SingleSelection);
    FGroupsGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    FGroupsGrid->horizontalHeader()->hide();
    FGroupsGrid->verticalHeader()->hide();
    FGroupsGrid->setShowGrid(false);
    FGroupsGrid->setWordWrap(false);
    FGroupsGrid->setTabKeyNavigation(false);
    FGroupsGrid->setColumnHidden(TGroupsModel::GroupIDColumn, true);
    FGroupsGrid->setColumnWidth(TGroupsModel::GroupNameColumn, 200);
    FGroupsGrid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Fixed row height of the font height plus 6, so every group row is the same height.
    FGroupsGrid->verticalHeader()->setDefaultSectionSize(FGroupsGrid->fontMetrics().height() + 6);
    FGroupsGrid->installEventFilter(this);

    FAlbumListView = new QListView(this);
    FAlbumListView->setObjectName(QStringLiteral("AlbumListView"));
    FAlbumListView->setAccessibleName(QStringLiteral("Albums"));
    FAlbumListView->setModel(FAlbumsModel);
    FAlbumListView->setItemDelegate(new TAlbumDelegate(FAlbumListView));
    FAlbumListView->setSelectionMode(QAbstractItemView::SingleSelection);
    FAlbumListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    FAlbumListView->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    FAlbumListView->setUniformItemSizes(false);
    // The viewport receives the mouse releases that AlbumListClicked tests against the play
    // button.
    FAlbumListView->viewport()->installEventFilter(this);
    // Enter or the space bar on an album plays it, as its play button does.
    FAlbumListView->installEventFilter(this);

    FSongsArea = new QWidget(this);
    // A resize of the songs area repositions the grid and the panel through
    // UpdateSongsPanelHeight.
    FSongsArea->installEventFilter(this);
    FSongsGrid = new QTableView(FSongsArea);
    FSongsGrid->setObjectName(QStringLiteral("SongsGrid"));
    FSongsGrid->setAccessibleName(QStringLiteral("Songs"));
    FSongsGrid->setModel(FSongsModel);
    FSongsGrid->setAlternatingRowColors(true);
    FSongsGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
    FSongsGrid->setSelectionMode(QAbstractItemView::SingleSelection);
    FSongsGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    FSongsGrid->verticalHeader()->hide();
    FSongsGrid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    FSongsGrid->verticalHeader()->setDefaultSectionSize(FSongsGrid->fontMetrics().height() + 8);
    FSongsGrid->setWordWrap(false);
    // Tab goes on to the order button instead of through every cell; the
    // arrows walk the cells.
    FSongsGrid->setTabKeyNavigation(false);
    // Tracking sends MouseMove without a pressed button, so the cursor can change over the preview
    // column.
    FSongsGrid->setMouseTracking(true);
    FSongsGrid->viewport()->installEventFilter(this);
    // Enter or the space bar on the preview cell plays it, as a click does.
    FSongsGrid->installEventFilter(this);
    QHeaderView* header = FSongsGrid->horizontalHeader();
    header->setSectionsMovable(false);
    header->setHighlightSections(false);
    header->setStretchLastSection(false);
    FSongsGrid->setColumnHidden(TSongsModel::SongIDColumn, true);
    FSongsGrid->setColumnWidth(TSongsModel::SongCheckColumn, 24);
    FSongsGrid->setColumnWidth(TSongsModel::SongTrackNumColumn, 25);
    FSongsGrid->setColumnWidth(TSongsModel::SongNameColumn, 200);
    FSongsGrid->setColumnWidth(TSongsModel::SongPreviewColumn, 24);
    FSongsGrid->setColumnWidth(TSongsModel::SongDurationColumn, 70);
    FSongsGrid->setColumnWidth(TSongsModel::SongSizeColumn, 70);
    FSongsGrid->setColumnWidth(TSongsModel::SongPriceColumn, 70);
    // The check and preview columns keep their widths; the user can resize the other columns.
    header->setSectionResizeMode(TSongsModel::SongCheckColumn, QHeaderView::Fixed);
    header->setSectionResizeMode(TSongsModel::SongPreviewColumn, QHeaderView::Fixed);

    FSongsPanel = new QWidget(FSongsArea);
    FSongsPanel->setObjectName(QStringLiteral("SongsPanel"));
    FSongsPanel->setAccessibleName(QStringLiteral("Order panel"));
    FOrderButton = new QPushButton(QStringLiteral("Order"), FSongsPanel);
    FOrderButton->setObjectName(QStringLiteral("OrderButton"));
    FOrderButton->setAccessibleName(QStringLiteral("Order"));
    FOrderButton->setFixedSize(97, 22);
    FEstimateInfoLabel = new QLabel(FSongsPanel);
    FEstimateInfoLabel->setObjectName(QStringLiteral("EstimateInfoLabel"));
    FEstimateInfoLabel->setAccessibleName(QStringLiteral("Estimate note"));
    FEstimateInfoLabel->setWordWrap(true);
    FEstimateInfoLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto* panelLayout = new QHBoxLayout(FSongsPanel);
    panelLayout->setContentsMargins(8, 8, 8, 4);
    // The note starts 120 from the panel's left edge.
    panelLayout->setSpacing(120 - 8 - 97);
    panelLayout->addWidget(FOrderButton, 0, Qt::AlignTop);
    panelLayout->addWidget(FEstimateInfoLabel, 1);
    // Hidden until UpdateSongsPanelHeight finds at least one song.
    FSongsPanel->setVisible(false);

    // The grid and the panel are placed by UpdateSongsPanelHeight: a layout
    // would make the panel's height the area's minimum and the frame could
    // never shrink.

    FSplitter = new QSplitter(Qt::Horizontal, this);
    FSplitter->setObjectName(QStringLiteral("CatalogSplitter"));
    // With collapsing off and the minimum width of 20 set below, no pane can be dragged out of
    // sight.
    FSplitter->setChildrenCollapsible(false);
    FSplitter->addWidget(FGroupsGrid);
    FSplitter->addWidget(FAlbumListView);
    FSplitter->addWidget(FSongsArea);
    for (QWidget* pane : {static_cast<QWidget*>(FGroupsGrid), static_cast<QWidget*>(FAlbumListView), FSongsArea})
        pane->setMinimumWidth(20);
    // Only the songs pane grows or shrinks when the frame is resized; the groups and albums keep
    // their widths.
    FSplitter->setStretchFactor(0, 0);
    FSplitter->setStretchFactor(1, 0);
    FSplitter->setStretchFactor(2, 1);
    FSplitter->setSizes({GroupsWidth, AlbumsWidth, 600});
    // Seeded with the defaults so GetSaveStateText has widths to save before any state is
    // restored.
    FPaneWidths = {GroupsWidth, AlbumsWidth};
    // Named for screen readers and for whoever drives the window by its names.
    FSplitter->handle(1)->setAccessibleName(QStringLiteral("Groups and albums divider"));
    FSplitter->handle(2)->setAccessibleName(QStringLiteral("Albums and songs divider"));

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(3);
    layout->addWidget(FLetterEdit);
    layout->addWidget(FSplitter, 1);

    // A section without groups says so instead of showing empty lists.
    FEmptyLabel = new QLabel(QStringLiteral("Nothing in this section yet."), this);
    FEmptyLabel->setObjectName(QStringLiteral("EmptyLabel"));
    FEmptyLabel->setAccessibleName(QStringLiteral("Section empty"));
    FEmptyLabel->setAlignment(Qt::AlignCenter);
    FEmptyLabel->setEnabled(false);
    FEmptyLabel->setVisible(false);
    // Shares the layout with the letters and the splitter; LoadGroups shows one side or the other.
    layout->addWidget(FEmptyLabel, 1);

    FUpdateAlbumsTimer.setSingleShot(true);
    FUpdateAlbumsTimer.setInterval(100);
    // The timeout calls with aDelay false, which does the actual load.
    connect(&FUpdateAlbumsTimer, &QTimer::timeout, this, [this] { UpdateAlbums(false); });
    FUpdateSongsTimer.setSingleShot(true);
    FUpdateSongsTimer.setInterval(100);
    connect(&FUpdateSongsTimer, &QTimer::timeout, this, [this] { UpdateSongs(false); });

    // currentRowChanged fires for keyboard moves as well as clicks, so arrowing through letters
    // updates the groups.
    connect(FLetterEdit->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this] { LetterEditChange(); });
    connect(FGroupsGrid->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this] { GroupsGridSelChanged(); });
    connect(FAlbumListView->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& aCurrent) { SetAlbumRow(aCurrent.row()); });
    connect(FSongsGrid, &QAbstractItemView::clicked, this, &TCatalogFrame::SongsGridClicked);
    connect(FOrderButton, &QPushButton::clicked, this, &TCatalogFrame::OrderButtonClick);

    LoadGroups();
    UpdateEstimateInfo();
}

TCatalogFrame::~TCatalogFrame() = default;

// --- letters and groups ------------------------------------------------------

void TCatalogFrame::LoadGroups()
{
    // Without CatalogData, FGroups stays empty and the frame shows only the empty label.
    if (CatalogData)
        CatalogData->LoadGroups(FVolumeID, FGroups);
    // FGroupsIndex maps a GroupID to its position in FGroups for OpenCatalogItem; with duplicate
    // IDs emplace keeps the first position.
    FGroupsIndex.reserve(FGroups.size());
    for (uint32_t i = 0; i < FGroups.size(); ++i)
        FGroupsIndex.emplace(FGroups[i].GroupID, i);
    FLetters = BuildLetterIndex(FGroups);
    UpdateLetters();
    // Making row 0 current fires currentRowChanged, which loads the groups of the first letter.
    if (FLetterModel->rowCount() > 0)
        FLetterEdit->setCurrentIndex(FLetterModel->index(0));
    const bool empty = FGroups.empty();
    FLetterEdit->setVisible(!empty);
    FSplitter->setVisible(!empty);
    FEmptyLabel->setVisible(empty);
}

void TCatalogFrame::UpdateLetters()
{
    FLetterModel->SetLetters(FLetters);
}

void TCatalogFrame::LetterEditChange()
{
    const QModelIndex current = FLetterEdit->currentIndex();
    // An invalid index, as after a model reset, leaves FLetter and the groups as they are.
    if (!current.isValid())
        return;
    FLetter = FLetterModel->Letter(current.row());
    UpdateGroups();
}

void TCatalogFrame::SelectLetter(QChar aLetter)
{
    // Returning early keeps the groups grid and its current row, which OpenCatalogItem compares
    // afterwards.
    if (aLetter == FLetter && FLetterEdit->currentIndex().isValid())
        return;
    // A letter missing from the list gives a negative row and changes nothing.
    const int row = FLetterModel->RowOf(aLetter);
    if (row < 0)
        return;
    // The change of current row calls LetterEditChange, which sets FLetter and rebuilds the
    // groups; making the same row current again fires no signal.
    FLetterEdit->setCurrentIndex(FLetterModel->index(row));
}

void TCatalogFrame::UpdateGroups()
{
    const auto letter = FLetters.find(FLetter);
    // The model reset drops the current row; the selection is made anew.
    FGroupsModel->SetLetter(letter == FLetters.end() ? nullptr : &letter->second);
    // Making row 0 current fires GroupsGridSelChanged through the signal, but no signal fires when
    // there are no rows, so it is also called below; SetGroupID's equality test keeps the second
    // call from loading twice.
    if (FGroupsModel->rowCount() > 0) {
        FGroupsGrid->setCurrentIndex(FGroupsModel->index(0, TGroupsModel::GroupNameColumn));
        FGroupsGrid->scrollToTop();
    }
    GroupsGridSelChanged();
}

void TCatalogFrame::GroupsGridSelChanged()
{
    const QModelIndex current = FGroupsGrid->currentIndex();
    // With no current group the ID is 0, and SetGroupID(0) empties the albums.
    const TGroup* group = current.isValid() ? FGroupsModel->Group(current.row()) : nullptr;
    SetGroupID(group ? group->GroupID : 0);
}

void TCatalogFrame::SetGroupID(int32_t aGroupID)
{
    // The same group again leaves the albums, and any pending timer, alone.
    if (aGroupID == FGroupID)
        return;
    FGroupID = aGroupID;
    // Zeroing FAlbumID lets SetAlbumRow take the first album of the new group even when it has the
    // ID of the last one shown.
    FAlbumID = 0;
    UpdateAlbums(true);
}

void TCatalogFrame::GroupsGridResized()
{
    // The name column fills the grid less 20, never below 20: a grid 180 wide gets a column of
    // 160.
    FGroupsGrid->setColumnWidth(TGroupsModel::GroupNameColumn, std::max(20, FGroupsGrid->width() - 20));
}

// --- albums --------------------------------------------------------------------

void TCatalogFrame::UpdateAlbums(bool aDelay)
{
    // Stopping first keeps a pending load from running again after this one; with aDelay each call
    // restarts the 100 ms count, so calls closer than that postpone the load.
    FUpdateAlbumsTimer.stop();
    if (aDelay) {
        FUpdateAlbumsTimer.start();
        return;
    }
    std::vector<TAlbum> albums;
    // Group 0 means no group, which gives an empty album list.
    if (CatalogData && FGroupID != 0)
        CatalogData->LoadAlbums(FGroupID, albums);
    if (Settings().AlbumGrouping) {
        // Kind ascending, newest first within a kind (the load gives newest first).
        std::stable_sort(albums.begin(), albums.end(),
                         [](const TAlbum& a, const TAlbum& b) { return a.AlbumKind < b.AlbumKind; });
    }
    std::vector<TAlbumsModel::TItem> items;
    // At most one header per album, so twice the albums is enough.
    items.reserve(albums.size() * 2);
    int openRow = -1;
    for (size_t i = 0; i < albums.size(); ++i) {
        const TAlbum& album = albums[i];
        // A header goes before the first album and before each change of kind: kinds 1, 1, 2 give
        // header, album, album, header, album, five items.
        if (Settings().AlbumGrouping && (i == 0 || album.AlbumKind != albums[i - 1].AlbumKind)) {
            TAlbumsModel::TItem header;
            header.Header = true;
            header.Text = GetAlbumKindName(album.AlbumKind);
            items.push_back(std::move(header));
        }
        TAlbumsModel::TItem item;
        item.Text = album.Name;
        item.Detail = AlbumDetailText(album);
        item.Album = album;
        // Cover 0 means no picture yet; the download is requested, and CoverDownloaded or
        // RequestMissingCovers fills it in later.
        item.Cover = CoverData ? CoverData->GetCoverIndex(album.UID) : 0;
        if (item.Cover == 0 && CoverData)
            CoverData->DownloadCover(album.UID);
        // With no requested album the first album row is opened, which with grouping is row 1,
        // after the header; a requested album that is not in the list leaves openRow at -1.
        if (openRow < 0 && (FOpenAlbumID == 0 || FOpenAlbumID == album.AlbumID))
            openRow = int(items.size());
        items.push_back(std::move(item));
    }
    // Cleared so the next change of group opens its first album.
    FOpenAlbumID = 0;
    FAlbumsModel->SetItems(std::move(items));
    if (openRow >= 0) {
        SelectAlbumRow(openRow);
        // The selection change runs SetAlbumRow only when the current row moves; the direct call
        // covers a reset that leaves the same row current, and the ID check in SetAlbumRow
        // prevents a double load.
        SetAlbumRow(openRow);
    } else {
        // Nothing to open: the songs of the album before must not stay.
        FAlbumID = 0;
        FUpdateSongsTimer.stop();
        FOpenSongID = 0;
        // The clear runs inside Reset, as every change of FSongs does.
        FSongsModel->Reset([this] { FSongs.clear(); });
        UpdateSongsPanelHeight();
    }
}

void TCatalogFrame::SelectAlbumRow(int aRow)
{
    // The selection change loads the album through SetAlbumRow.
    const QModelIndex index = FAlbumsModel->index(aRow);
    FAlbumListView->setCurrentIndex(index);
    FAlbumListView->scrollTo(index);
}

void TCatalogFrame::SetAlbumRow(int aRow)
{
    // Out-of-range rows and header rows are ignored.
    if (aRow < 0 || aRow >= FAlbumsModel->rowCount() || FAlbumsModel->Item(aRow).Header)
        return;
    const TAlbum& album = FAlbumsModel->Item(aRow).Album;
    // The same album again keeps its songs and their current row.
    if (album.AlbumID == FAlbumID)
        return;
    FAlbumID = album.AlbumID;
    // FAlbumType goes to OrderSongsFunc when the order button is pressed.
    FAlbumType = album.AlbumType;
    UpdateSongs(true);
}

void TCatalogFrame::AlbumListClicked(const QModelIndex& aIndex, const QPoint& aPos)
{
    if (!aIndex.isValid() || FAlbumsModel->Item(aIndex.row()).Header)
        return;
    SelectAlbumRow(aIndex.row());
    SetAlbumRow(aIndex.row());
    // Only a click inside the delegate's button area plays the album; a click elsewhere just opens
    // it.
    if (TAlbumDelegate::ButtonRect(FAlbumListView->visualRect(aIndex)).contains(aPos)) {
        if (TMainFormLinks* links = MainFormLinks())
            links->PlayCatalogItem(FGroupID, FAlbumID, 0);
    }
}

bool TCatalogFrame::CoverDownloaded(const QString& aAlbumIndex, int aCoverIndex)
{
    // The key is expected as "group.album": "12.345" while FGroupID is 12 sets the cover of album
    // 345; keys for other groups or of any other shape are ignored.
    const QStringList parts = aAlbumIndex.split(QLatin1Char('.'));
    if (parts.size() != 2)
        return false;
    bool ok = false;
    const int32_t group = parts[0].toInt(&ok);
    if (!ok || group != FGroupID)
        return false;
    const int32_t album = parts[1].toInt(&ok);
    if (ok)
        FAlbumsModel->SetCover(album, aCoverIndex);
    // False in every case, so the caller goes on offering the cover to the other frames.
    return false;
}

void TCatalogFrame::RequestMissingCovers()
{
    if (!CoverData)
        return;
    // Header rows and albums that already have a picture are skipped; a picture now in the cover
    // store is taken at once, and the rest are requested again.
    for (int row = 0; row < FAlbumsModel->rowCount(); ++row) {
        const TAlbumsModel::TItem& item = FAlbumsModel->Item(row);
        if (item.Header || item.Cover != 0)
            continue;
        const int cover = CoverData->GetCoverIndex(item.Album.UID);
        if (cover != 0)
            FAlbumsModel->SetCover(item.Album.AlbumID, cover);
        else
            CoverData->DownloadCover(item.Album.UID);
    }
}

// --- songs -----------------------------------------------------------------------

void TCatalogFrame::UpdateSongs(bool aDelay)
{
    // Same timer handling as UpdateAlbums: a call with aDelay restarts the 100 ms count.
    FUpdateSongsTimer.stop();
    if (aDelay) {
        FUpdateSongsTimer.start();
        return;
    }
    std::vector<TSongRec> songs;
    // No group or no album gives an empty song list.
    if (CatalogData && FGroupID != 0 && FAlbumID != 0)
        songs = LoadSongs(CatalogData->Database(), FGroupID, FAlbumID);
    int openRow = -1;
    // The search runs only when a song was requested.
    for (size_t i = 0; i < songs.size() && FOpenSongID != 0; ++i)
        if (songs[i].ID == FOpenSongID) {
            openRow = int(i);
            break;
        }
    // The songs are moved in inside Reset; the lambda captures by reference.
    FSongsModel->Reset([&] { FSongs = std::move(songs); });
    // Without a requested song, the current row is whatever the reset left.
    if (openRow >= 0)
        SelectSongRow(openRow);
    FOpenSongID = 0;
    // The panel height depends on the new row count.
    UpdateSongsPanelHeight();
}

void TCatalogFrame::SelectSongRow(int aRow)
{
    const QModelIndex index = FSongsModel->index(aRow, TSongsModel::SongNameColumn);
    // The current cell moves only when another row is current, so a cell already chosen in this
    // row keeps its column.
    if (FSongsGrid->currentIndex().row() != aRow)
        FSongsGrid->setCurrentIndex(index);
    FSongsGrid->scrollTo(index);
}

void TCatalogFrame::SongsGridClicked(const QModelIndex& aIndex)
{
    // The check box column is toggled by the grid's own check box handling,
    // once per click; only the preview column needs the click.
    if (!aIndex.isValid() || aIndex.column() != TSongsModel::SongPreviewColumn)
        return;
    // Grid rows are FSongs by position, so the row indexes the vector directly.
    const int32_t song = FSongs[size_t(aIndex.row())].ID;
    if (TMainFormLinks* links = MainFormLinks())
        links->PlayCatalogItem(FGroupID, FAlbumID, song);
}

void TCatalogFrame::UpdateSongsPanelHeight()
{
    const int rows = FSongsModel->rowCount();
    const int width = FSongsArea->width();
    const int areaHeight = FSongsArea->height();
    int panelHeight = 0;
    if (rows > 0) {
        const int rowHeight = FSongsGrid->verticalHeader()->defaultSectionSize();
        // The panel takes whatever the area leaves below one row more than the songs plus 50, but
        // at least MIN_PANEL_HEIGHT: an area 400 high with rows of 24 and 5 songs gives 400 - (24
        // * 6 + 50) = 206; with 20 songs the result is negative, so the panel gets 40.
        panelHeight = std::max(MIN_PANEL_HEIGHT, areaHeight - (rowHeight * (rows + 1) + 50));
    }
    // The grid gets the height above the panel, floored at 0 when the area is shorter than the
    // panel.
    FSongsGrid->setGeometry(0, 0, width, std::max(0, areaHeight - panelHeight));
    FSongsPanel->setGeometry(0, areaHeight - panelHeight, width, panelHeight);
    FSongsPanel->setVisible(rows > 0);
}

void TCatalogFrame::UpdateEstimateInfo()
{
    // The note is set only in the constructor, from Settings().BitrateForPrice.
    FEstimateInfoLabel->setText(
        QStringLiteral("File sizes and prices are given for %1 Kbps encoding as approximate reference and may not "
                       "be used for billing inquires. The actual order cost will be quoted when ordering.")
            .arg(Settings().BitrateForPrice));
}

void TCatalogFrame::OrderButtonClick()
{
    // The flag guards against a second click while OrderSongsFunc is still showing its page.
    if (FOrderSongsActive)
        return;
    QList<int32_t> songs;
    for (const TSongRec& song : FSongs)
        if (song.Selected)
            songs << song.ID;
    // With no song checked, the whole album is ordered.
    if (songs.isEmpty())
        for (const TSongRec& song : FSongs)
            songs << song.ID;
    FOrderSongsActive = true;
    bool ordered = false;
    try {
        if (OrderSongsFunc)
            ordered = OrderSongsFunc(this, FGroupID, FAlbumID, songs, FAlbumType, ALBUM_REF_EXPLORER);
    } catch (const std::exception& e) {
        // The flag is cleared before the message box, so the button works again after an error.
        FOrderSongsActive = false;
        HandleException(QStringLiteral("TCatalogFrame.OrderButtonClick"));
        QMessageBox::critical(this, QStringLiteral("Error"), QString::fromUtf8(e.what()));
        return;
    }
    FOrderSongsActive = false;
    // The basket is refreshed only when the order page reports a finished order.
    if (ordered)
        if (TMainFormLinks* links = MainFormLinks())
            links->RefreshBasket();
}

// --- opening items -------------------------------------------------------------

bool TCatalogFrame::OpenCatalogItem(int aVolumeID, int aGroupID, int aAlbumID, int aSongID, int)
{
    // Another section's item is refused with false, so the caller can offer it to the right frame.
    if (aVolumeID != FVolumeID)
        return false;
    const auto found = FGroupsIndex.find(aGroupID);
    // An unknown group still counts as handled: true, with nothing opened.
    if (found == FGroupsIndex.end())
        return true;
    const uint32_t groupIndex = found->second;
    SelectLetter(GetGroupLetter(FGroups[groupIndex].Name));
    const auto letter = FLetters.find(FLetter);
    if (letter == FLetters.end())
        return true;
    // The group's row within its letter's list, or negative when it is not there.
    const int row = letter->second.RowOfGroup(groupIndex);
    if (row < 0)
        return true;
    FAlbumListView->scrollToTop();
    // Stored for the delayed loads: UpdateAlbums takes FOpenAlbumID and UpdateSongs takes
    // FOpenSongID.
    FOpenAlbumID = aAlbumID;
    FOpenSongID = aSongID;
    // Making another group current starts the chain, whose delayed loads open the stored album and
    // song.
    if (FGroupsGrid->currentIndex().row() != row || FGroupID != aGroupID) {
        const QModelIndex index = FGroupsModel->index(row, TGroupsModel::GroupNameColumn);
        FGroupsGrid->setCurrentIndex(index);
        FGroupsGrid->scrollTo(index);
        return true;
    }
    // The group is shown already: open the album and the song now.
    if (FUpdateAlbumsTimer.isActive()) {
        // A pending album load is run now and uses the stored album and song itself.
        UpdateAlbums(false);
        return true;
    }
    // Album 0 asks for the first album of the group.
    const int albumRow = aAlbumID == 0 ? FAlbumsModel->FirstAlbumRow() : FAlbumsModel->RowOfAlbum(aAlbumID);
    FOpenAlbumID = 0;
    if (albumRow < 0) {
        FOpenSongID = 0;
        return true;
    }
    SelectAlbumRow(albumRow);
    if (FAlbumsModel->Item(albumRow).Album.AlbumID != FAlbumID) {
        // Opening another album starts the delayed song load, which selects the stored song.
        SetAlbumRow(albumRow);
        return true;
    }
    if (FUpdateSongsTimer.isActive()) {
        UpdateSongs(false);
        return true;
    }
    // Each matching row is made current in turn, so with duplicate IDs the last match stays
    // current.
    for (size_t i = 0; i < FSongs.size(); ++i)
        if (FSongs[i].ID == aSongID)
            SelectSongRow(int(i));
    FOpenSongID = 0;
    return true;
}

// --- state, events -----------------------------------------------------------

QString TCatalogFrame::GetSaveStateText() const
{
    const QList<int> sizes = FSplitter->sizes();
    // While restored widths still wait, or the splitter reports 0 because it is hidden, the stored
    // FPaneWidths are saved instead of the live sizes.
    const auto width = [&](int aPane) {
        if (FPanesPending || sizes.value(aPane) <= 0)
            return FPaneWidths[aPane];
        return sizes.value(aPane);
    };
    return SaveState::Join({
        {QStringLiteral("GroupWidth"), SaveState::WidthText(width(0))},
        {QStringLiteral("AlbumWidth"), SaveState::WidthText(width(1))},
        {QStringLiteral("SongTrackNumWidth"), SaveState::WidthText(FSongsGrid->columnWidth(TSongsModel::SongTrackNumColumn))},
        {QStringLiteral("SongNameWidth"), SaveState::WidthText(FSongsGrid->columnWidth(TSongsModel::SongNameColumn))},
        {QStringLiteral("SongDurationWidth"), SaveState::WidthText(FSongsGrid->columnWidth(TSongsModel::SongDurationColumn))},
        {QStringLiteral("SongSizeWidth"), SaveState::WidthText(FSongsGrid->columnWidth(TSongsModel::SongSizeColumn))},
        {QStringLiteral("SongPriceWidth"), SaveState::WidthText(FSongsGrid->columnWidth(TSongsModel::SongPriceColumn))},
    });
}

void TCatalogFrame::ApplyPaneWidths()
{
    // A splitter not laid out yet (a tab not shown since the start) would
    // squeeze the widths into its default size: they wait for the show.
    if (!FPanesPending || !FSplitter->isVisible())
        return;
    const QList<int> sizes = FSplitter->sizes();
    const int total = sizes.value(0) + sizes.value(1) + sizes.value(2);
    // A missing size counts as 0 through value(), so the sum is taken before the count is checked.
    if (sizes.size() < 3 || total <= 0)
        return;
    FPanesPending = false;
    // The songs pane gets the rest, at least 20: out of a total of 1000, with 180 and 300, it gets
    // 520.
    FSplitter->setSizes({FPaneWidths[0], FPaneWidths[1], std::max(20, total - FPaneWidths[0] - FPaneWidths[1])});
}

void TCatalogFrame::SetSaveStateText(const QString& aText)
{
    const QMap<QString, QString> values = SaveState::Split(aText);
    // The live widths are taken first because applying pane 0 below also uses FPaneWidths[1]
    // before its own saved value is read.
    if (!FPanesPending && FSplitter->isVisible()) {
        const QList<int> sizes = FSplitter->sizes();
        FPaneWidths = {std::max(20, sizes.value(0)), std::max(20, sizes.value(1))};
    }
    const auto setPane = [&](int aPane, int aWidth) {
        // The floor of 20 matches the panes' minimum widths.
        FPaneWidths[aPane] = std::max(20, aWidth);
        FPanesPending = true;
        ApplyPaneWidths();
    };
    // Each width is applied as soon as it is read: a bad value stops the rest.
    setPane(0, SaveState::WidthValue(values, QStringLiteral("GroupWidth")));
    setPane(1, SaveState::WidthValue(values, QStringLiteral("AlbumWidth")));
    const std::pair<const char*, int> columns[] = {
        {"SongTrackNumWidth", TSongsModel::SongTrackNumColumn}, {"SongNameWidth", TSongsModel::SongNameColumn},
        {"SongDurationWidth", TSongsModel::SongDurationColumn}, {"SongSizeWidth", TSongsModel::SongSizeColumn},
        {"SongPriceWidth", TSongsModel::SongPriceColumn}};
    // Each song column takes its saved width from the same map.
    for (const auto& [name, column] : columns)
        FSongsGrid->setColumnWidth(column, SaveState::WidthValue(values, QString::fromLatin1(name)));
}

void TCatalogFrame::FormKeyUp(QKeyEvent* aEvent)
{
    TAbstractFrame::FormKeyUp(aEvent);
}

void TCatalogFrame::resizeEvent(QResizeEvent* aEvent)
{
    TAbstractFrame::resizeEvent(aEvent);
    // Both the songs panel and any restored widths depend on the new size.
    UpdateSongsPanelHeight();
    ApplyPaneWidths();
}

void TCatalogFrame::showEvent(QShowEvent* aEvent)
{
    TAbstractFrame::showEvent(aEvent);
    // A tab's first show is when its splitter becomes visible, so pending widths are applied here.
    ApplyPaneWidths();
}

namespace {

bool IsPlayKey(const QKeyEvent* aKey)
{
    // Any modifier but the keypad one refuses the key: keypad Enter plays, Shift+Space does not.
    if (aKey->modifiers() & ~Qt::KeypadModifier)
        return false;
    return aKey->key() == Qt::Key_Return || aKey->key() == Qt::Key_Enter || aKey->key() == Qt::Key_Space;
}

} // namespace

bool TCatalogFrame::eventFilter(QObject* aWatched, QEvent* aEvent)
{
    // Events arrive while the constructor still builds the children.
    if (!FSongsGrid || !FAlbumListView || !FSongsPanel)
        return TAbstractFrame::eventFilter(aWatched, aEvent);
    // The groups grid's name column follows the grid's width.
    if (aWatched == FGroupsGrid && aEvent->type() == QEvent::Resize) {
        GroupsGridResized();
    } else if ((aWatched == FLetterEdit || aWatched == FGroupsGrid) && aEvent->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(aEvent);
        // The same modifier rule as IsPlayKey, but Space is not a key for moving on here.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !(key->modifiers() & ~Qt::KeypadModifier)) {
            if (aWatched == FLetterEdit) {
                FGroupsGrid->setFocus(Qt::OtherFocusReason);
            } else {
                // The albums load now, not after the delay of a scroll.
                if (FUpdateAlbumsTimer.isActive())
                    UpdateAlbums(false);
                FAlbumListView->setFocus(Qt::OtherFocusReason);
            }
            // Returning true keeps the view from handling the Enter itself.
            return true;
        }
    } else if (aWatched == FSongsGrid->viewport()) {
        if (aEvent->type() == QEvent::MouseMove) {
            const auto* move = static_cast<QMouseEvent*>(aEvent);
            // The cursor changes only over a valid cell of the preview column.
            const QModelIndex index = FSongsGrid->indexAt(move->position().toPoint());
            if (index.isValid() && index.column() == TSongsModel::SongPreviewColumn)
                FSongsGrid->viewport()->setCursor(Qt::PointingHandCursor);
            else
                FSongsGrid->viewport()->unsetCursor();
        }
    } else if (aWatched == FSongsGrid && aEvent->type() == QEvent::KeyPress) {
        const QModelIndex index = FSongsGrid->currentIndex();
        if (IsPlayKey(static_cast<QKeyEvent*>(aEvent)) && index.isValid()
            && index.column() == TSongsModel::SongPreviewColumn) {
            SongsGridClicked(index);
            return true;
        }
    } else if (aWatched == FAlbumListView && aEvent->type() == QEvent::KeyPress) {
        const QModelIndex index = FAlbumListView->currentIndex();
        if (IsPlayKey(static_cast<QKeyEvent*>(aEvent)) && index.isValid()
            && !FAlbumsModel->Item(index.row()).Header) {
            // Making sure the album is loaded first means FAlbumID names this album when play is
            // requested.
            SetAlbumRow(index.row());
            if (TMainFormLinks* links = MainFormLinks())
                links->PlayCatalogItem(FGroupID, FAlbumID, 0);
            return true;
        }
    } else if (aWatched == FSongsArea && aEvent->type() == QEvent::Resize) {
        UpdateSongsPanelHeight();
    } else if (aWatched == FAlbumListView->viewport() && aEvent->type() == QEvent::MouseButtonRelease) {
        const auto* click = static_cast<QMouseEvent*>(aEvent);
        // Only left-button releases are treated as clicks on the album list.
        if (click->button() == Qt::LeftButton) {
            const QPoint pos = click->position().toPoint();
            AlbumListClicked(FAlbumListView->indexAt(pos), pos);
        }
    }
    // Every event, handled or not, except the consumed keys, also reaches the base filter.
    return TAbstractFrame::eventFilter(aWatched, aEvent);
}
