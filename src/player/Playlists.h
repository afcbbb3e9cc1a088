// Playlist files that a stream address may answer with instead of audio:
// M3U (an address per line, "#" lines are comments) and PLS ("[playlist]"
// with File1=..., File2=...).
#pragma once

#include <QByteArray>
#include <QString>

// An http or https address with a host: the only kind the player opens, as
// every address it plays comes from the network.
bool IsWebUrl(const QString& aUrl);

// The first entry of a playlist body, resolved against aBaseUrl; empty when
// the body is not an M3U or PLS playlist or lists nothing. Entries that are
// not web addresses (IsWebUrl) count as nothing. aContentType may be empty.
QString ParsePlaylistFirstEntry(const QByteArray& aBody, const QString& aContentType, const QString& aBaseUrl);

// Fetches the start of aUrl (at most 64 KiB, within aTimeoutMs; http and
// https only, redirects included) and returns its first playlist entry, or
// empty.
QString PlaylistFirstEntry(const QString& aUrl, int aTimeoutMs);
