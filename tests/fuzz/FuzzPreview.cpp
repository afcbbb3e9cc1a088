// Fuzz target: the store's preview list, and the playlist a stream address
// may answer with instead of audio. An input is the list, then optionally
// a NUL byte and the body every listed address answers with.
#include "base/XmlUtils.h"
#include "log/Exception.h"
#include "player/Playlists.h"
#include "player/PreviewList.h"

#include <QByteArray>
#include <QList>
#include <QUrl>

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
    const char* data = reinterpret_cast<const char*>(aData);
    const void* nul = std::memchr(data, 0, aSize);
    const size_t first = nul ? size_t(static_cast<const char*>(nul) - data) : aSize;
    QList<TPreviewStream> streams;
    try {
        const auto document = xml::LoadXmlDocument(QByteArray(data, qsizetype(first)));
        ReadPreviewList(*document, [&](const TPreviewStream& aStream) { streams.append(aStream); });
    } catch (const Exception&) {
        // refused: the streams before the bad one stay listed
    }
    if (!nul)
        return 0;
    const QByteArray body(data + first + 1, qsizetype(aSize - first - 1));
    static const char* const types[] = {"", "audio/x-scpls", "audio/x-mpegurl; charset=utf-8", "text/html"};
    if (streams.isEmpty())
        streams.append({1, QStringLiteral("http://127.0.0.1/previews/list.m3u")});
    for (const TPreviewStream& stream : streams) {
        const QString type = QString::fromLatin1(types[unsigned(stream.SongID) % 4]);
        const QString entry = ParsePlaylistFirstEntry(body, type, stream.Url);
        // What the player opens next is a whole web address.
        if (!entry.isEmpty() && (!QUrl(entry).isValid() || !IsWebUrl(entry)))
            std::abort();
    }
    return 0;
}
