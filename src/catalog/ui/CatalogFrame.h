// The tab through which the user browses one catalog section: first letters,
// the groups of a letter, the albums of a group with their covers, the songs
// of an album with their estimates, and the order button.
#pragma once

#include "base/ui/AbstractFrame.h"
#include "catalog/CatalogBrowse.h"
#include "catalog/CatalogTypes.h"
#include "catalog/ui/CatalogModels.h"

#include <QList>
#include <QTimer>

#include <array>
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

class QLabel;
class QListView;
class QPushButton;
class QSplitter;
class QTableView;
class QWidget;

class TCatalogFrame : public TAbstractFrame {
    Q_OBJECT
public:
    // Shows the order page for the songs and returns true when the page
    // finished the order (false when the user closed it). May raise.
    using TOrderSongsFunc = std::function<bool(QWidget* aParent, int32_t aGroupID, int32_t aAlbumID,
                                               const QList<int32_t>& aSongs, TAlbumType aAlbumType, int aAlbumRef)>;
    // The referrer code of an order from the catalog browser.
    static constexpr int ALBUM_REF_EXPLORER = 200;
    static constexpr int MIN_PANEL_HEIGHT = 40;

    // Loads the section's groups at once (errors pass to the caller).
    TCatalogFrame(QWidget* aParent, int aVolumeID);
    ~TCatalogFrame() override;

    // True exactly when aVolumeID is this frame's section; then opens the
    // group, album and song.
    bool OpenCatalogItem(int aVolumeID, int aGroupID, int aAlbumID, int aSongID, int aAlbumReferer);
    // A cover arrived (aAlbumIndex is the album UID). Always false, so that
    // every frame is offered every cover.
    bool CoverDownloaded(const QString& aAlbumIndex, int aCoverIndex);
    // Asks again for the pictures the listed albums still lack: the frames
    // share one cover queue, and another section's group empties it.
    void RequestMissingCovers();

    QString GetSaveStateText() const override;
    void SetSaveStateText(const QString& aText) override;
    void FormKeyUp(QKeyEvent* aEvent) override;

    TOrderSongsFunc OrderSongsFunc;

    // For the window's own tests and the benchmark.
    int VolumeID() const { return FVolumeID; }
    int32_t GroupID() const { return FGroupID; }
    int32_t AlbumID() const { return FAlbumID; }
    bool OrderSongsActive() const { return FOrderSongsActive; }
    const std::vector<TSongRec>& Songs() const { return FSongs; }
    QListView* LetterEdit() const { return FLetterEdit; }
    QTableView* GroupsGrid() const { return FGroupsGrid; }
    QListView* AlbumListView() const { return FAlbumListView; }
    QTableView* SongsGrid() const { return FSongsGrid; }
    QWidget* SongsPanel() const { return FSongsPanel; }
    QPushButton* OrderButton() const { return FOrderButton; }
    QLabel* EstimateInfoLabel() const { return FEstimateInfoLabel; }
    QLabel* EmptyLabel() const { return FEmptyLabel; }
    TLetterModel* LetterModel() const { return FLetterModel; }
    TGroupsModel* GroupsModel() const { return FGroupsModel; }
    TAlbumsModel* AlbumsModel() const { return FAlbumsModel; }
    TSongsModel* SongsModel() const { return FSongsModel; }
    // True while a delayed album or song load waits for its timer.
    bool UpdatesPending() const { return FUpdateAlbumsTimer.isActive() || FUpdateSongsTimer.isActive(); }
    // The delayed loads at once.
    void UpdateAlbums(bool aDelay);
    void UpdateSongs(bool aDelay);
    void SelectLetter(QChar aLetter);

protected:
    void resizeEvent(QResizeEvent* aEvent) override;
    void showEvent(QShowEvent* aEvent) override;
    bool eventFilter(QObject* aWatched, QEvent* aEvent) override;

private:
    void LoadGroups();
    void UpdateLetters();
    void LetterEditChange();
    void UpdateGroups();
    void GroupsGridSelChanged();
    void SetGroupID(int32_t aGroupID);
    void SetAlbumRow(int aRow);
    void SelectAlbumRow(int aRow);
    void AlbumListClicked(const QModelIndex& aIndex, const QPoint& aPos);
    void SongsGridClicked(const QModelIndex& aIndex);
    void SelectSongRow(int aRow);
    void UpdateSongsPanelHeight();
    void UpdateEstimateInfo();
    void OrderButtonClick();
    void GroupsGridResized();
    void ApplyPaneWidths();

    int FVolumeID;
    std::vector<TGroup> FGroups;
    std::map<QChar, TLetterData> FLetters;
    std::unordered_map<int32_t, uint32_t> FGroupsIndex;
    std::vector<TSongRec> FSongs;
    QChar FLetter;
    int32_t FGroupID = 0;
    int32_t FAlbumID = 0;
    int32_t FOpenAlbumID = 0;
    int32_t FOpenSongID = 0;
    TAlbumType FAlbumType = atFree;
    bool FOrderSongsActive = false;

    QListView* FLetterEdit = nullptr;
    QTableView* FGroupsGrid = nullptr;
    QListView* FAlbumListView = nullptr;
    QTableView* FSongsGrid = nullptr;
    QWidget* FSongsArea = nullptr;
    QWidget* FSongsPanel = nullptr;
    QPushButton* FOrderButton = nullptr;
    QLabel* FEstimateInfoLabel = nullptr;
    QLabel* FEmptyLabel = nullptr;
    QSplitter* FSplitter = nullptr;
    // The groups' and the albums' pane widths restored, applied once the
    // splitter is laid out.
    std::array<int, 2> FPaneWidths;
    bool FPanesPending = false;
    TLetterModel* FLetterModel = nullptr;
    TGroupsModel* FGroupsModel = nullptr;
    TAlbumsModel* FAlbumsModel = nullptr;
    TSongsModel* FSongsModel = nullptr;
    QTimer FUpdateAlbumsTimer;
    QTimer FUpdateSongsTimer;
};
