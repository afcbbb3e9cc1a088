// Playlist files that a stream address may answer with instead of audio:
// M3U (an address per line, "#" lines are comments) and PLS ("[playlist]"
// with File1=..., File2=...).
#pragma once

#include <QByteArray>
#include <QString>

// The first entry of a playlist body, resolved against aBaseUrl; empty when
// the body is not an M3U or PLS playlist or lists nothing. aContentType may
// be empty.
QString ParsePlaylistFirstEntry(const QByteArray& aBody, const QString& aContentType, const QString& aBaseUrl);

// Fetches the start of aUrl (at most 64 KiB, within aTimeoutMs) and returns
// its first playlist entry, or empty.
QString PlaylistFirstEntry(const QString& aUrl, int aTimeoutMs);
