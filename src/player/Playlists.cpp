/*
 * Follows a playlist address one level. PlaylistFirstEntry downloads a capped body with libcurl
 * over http or https only. ParsePlaylistFirstEntry then picks the first usable entry of a PLS or
 * M3U text. Entries are resolved against the address the download ended at after redirects, and
 * are kept only if they are web addresses, so a playlist cannot point playback at local files or
 * other protocols. An empty string means no usable entry.
 */
#include "player/Playlists.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

#include <curl/curl.h>

#include <map>

namespace {

constexpr qsizetype MaxPlaylistSize = 65536;

// An entry of a playlist from the network plays only from the web: never a
// local file or another protocol of the media framework.
QString Resolve(const QString& aBaseUrl, const QString& aEntry)
{
    // A relative entry such as "b.mp3" takes its scheme, host and directory from the base.
    const QUrl entry(aEntry.trimmed());
    if (!entry.isValid())
        return QString();
    const QUrl resolved = QUrl(aBaseUrl).resolved(entry);
    if (!IsWebUrl(resolved.toString(QUrl::FullyEncoded)))
        return QString();
    return resolved.toString(QUrl::FullyEncoded);
}

size_t CollectBody(char* aData, size_t aSize, size_t aCount, void* aUser)
{
    auto* body = static_cast<QByteArray*>(aUser);
    const size_t bytes = aSize * aCount;
    // Returning less than was offered makes curl stop with CURLE_WRITE_ERROR, which
    // PlaylistFirstEntry accepts as a finished download.
    if (body->size() >= MaxPlaylistSize)
        return 0; // enough: a playlist is never this big, audio is not read on
    // Appends only the room left but reports the full count. For example, with 65000 held and 1000
    // offered, 536 are kept and 1000 reported, so the next call is the one that stops.
    body->append(aData, qsizetype(qMin<size_t>(bytes, size_t(MaxPlaylistSize - body->size()))));
    return bytes;
}

} // namespace

bool IsWebUrl(const QString& aUrl)
{
    const QUrl url(aUrl.trimmed());
    const QString scheme = url.scheme().toLower();
    // Needs a valid URL with a host and an http or https scheme in any letter case.
    return url.isValid() && !url.host().isEmpty() &&
           (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

QString ParsePlaylistFirstEntry(const QByteArray& aBody, const QString& aContentType, const QString& aBaseUrl)
{
    QByteArray body = aBody;
    // Drops these three leading bytes so the header test below sees the text's first characters.
    if (body.startsWith("\xEF\xBB\xBF"))
        body.remove(0, 3);
    // Audio never decodes as text with these markers; binary bodies stop here.
    if (body.contains('\0'))
        return QString();
    const QString text = QString::fromUtf8(body);
    const QString type = aContentType.section(QLatin1Char(';'), 0, 0).trimmed().toLower();
    // Only the first 16 characters of the trimmed, lowercased text are checked for a header.
    const QString head = text.trimmed().left(16).toLower();
    const QString path = QUrl(aBaseUrl).path().toLower();

    // PLS is chosen by header, content type or a .pls path, and is tested before M3U. A PLS match
    // never falls back to M3U.
    const bool pls = head.startsWith(QLatin1String("[playlist]")) || type == QLatin1String("audio/x-scpls") ||
                     path.endsWith(QLatin1String(".pls"));
    if (pls) {
        // FileN entries in number order, whatever their order in the file.
        static const QRegularExpression fileLine(QStringLiteral("^\\s*file(\\d+)\\s*=\\s*(.+?)\\s*$"),
                                                 QRegularExpression::CaseInsensitiveOption |
                                                     QRegularExpression::MultilineOption);
        std::map<long, QString> entries;
        auto it = fileLine.globalMatch(text);
        while (it.hasNext()) {
            const auto match = it.next();
            // The map orders entries by number, so File2 comes before File10. A duplicate number
            // keeps its first line, since emplace ignores later ones.
            entries.emplace(match.captured(1).toLong(), match.captured(2));
        }
        for (const auto& [number, entry] : entries) {
            // Entries that don't resolve to web addresses are skipped in favour of the next
            // number.
            const QString resolved = Resolve(aBaseUrl, entry);
            if (!resolved.isEmpty())
                return resolved;
        }
        return QString();
    }

    const bool m3u = head.startsWith(QLatin1String("#extm3u")) || type.contains(QLatin1String("mpegurl")) ||
                     path.endsWith(QLatin1String(".m3u")) || path.endsWith(QLatin1String(".m3u8"));
    if (!m3u)
        return QString();
    const QStringList lines = text.split(QRegularExpression(QStringLiteral("[\r\n]+")));
    for (const QString& raw : lines) {
        const QString line = raw.trimmed();
        // Blank lines and lines starting with # are skipped.
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        // Unlike PLS, only the first non-comment line is tried; if it isn't a web address the
        // result is empty.
        return Resolve(aBaseUrl, line);
    }
    return QString();
}

QString PlaylistFirstEntry(const QString& aUrl, int aTimeoutMs)
{
    CURL* curl = curl_easy_init();
    if (!curl)
        return QString();
    QByteArray body;
    const QByteArray url = aUrl.toUtf8();
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    // NOSIGNAL keeps curl from using signals for its time-outs, which matters in threaded
    // programs.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(aTimeoutMs));
    // One budget limits both the connection and the whole transfer.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(aTimeoutMs));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CollectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    const char* contentType = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType);
    const QString type = QString::fromLatin1(contentType ? contentType : "");
    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    // After redirects, the final address becomes the base for relative entries.
    const QString base = effective ? QString::fromUtf8(effective) : aUrl;
    curl_easy_cleanup(curl);
    // A write error counts as success because CollectBody stops large bodies deliberately. Only
    // 2xx statuses are parsed.
    if ((result != CURLE_OK && result != CURLE_WRITE_ERROR) || status < 200 || status >= 300)
        return QString();
    return ParsePlaylistFirstEntry(body, type, base);
}
