// What the tab frames ask of the main window. Frames live in libraries below
// the main window, so they reach it through this interface; the main window
// registers itself at start-up, and a test of a frame alone registers a
// recorder (or nothing: every call site checks for null).
#pragma once

#include <QString>

class TMainFormLinks {
public:
    virtual ~TMainFormLinks() = default;

    // Shows a catalog item in the catalog browser whose section holds it;
    // aVolumeID 0 means "look it up from the group".
    virtual void OpenCatalogItem(int aVolumeID, int aGroupID, int aAlbumID, int aSongID, int aAlbumReferer) = 0;
    // Hands a song (or with aSongID 0 a whole album) to the preview player.
    virtual void PlayCatalogItem(int aGroupID, int aAlbumID, int aSongID) = 0;
    // Stores the search box's text at the top of the search history.
    virtual void SaveSearchHistory() = 0;
    // The download list changed: the Downloads tab caption follows.
    virtual void UpdateDownloadInfo() = 0;
    // A cover picture arrived for the album aAlbumUID ("group.album").
    virtual void CoverDownloaded(const QString& aAlbumUID, int aCoverIndex) = 0;
    // Asks the downloads tab to refresh the basket now (after an order).
    virtual void RefreshBasket() = 0;
};

// The registered main window, or null.
TMainFormLinks* MainFormLinks();
void SetMainFormLinks(TMainFormLinks* aLinks);
