// Ordering songs on the store's order page, shown in the modal web window.
#pragma once

#include "catalog/CatalogTypes.h"

#include <QList>
#include <QString>

#include <cstdint>

// Where an order came from, as the store counts it.
inline constexpr int32_t ALBUM_REF_EXPLORER = 200;

struct TOrderPage {
    QString Caption;
    QString Url;
};

// The order page for the songs of an album: the template by the album's
// access type, filled with the random number, the session's explorer
// identifier, the album, the song list, the referrer and the language.
// Raises "At least one song must be selected!" when aSongs is empty.
TOrderPage BuildOrderPage(int32_t aGroupID, int32_t aAlbumID, const QList<int32_t>& aSongs, TAlbumType aAlbumType,
                          int32_t aAlbumRef);

// Shows the order page modally; true when the page finished the order and
// closed the window, false when the user closed it. The caller refreshes
// the basket after a true result.
bool OrderSongs(int32_t aGroupID, int32_t aAlbumID, const QList<int32_t>& aSongs, TAlbumType aAlbumType,
                int32_t aAlbumRef);
