/*
 * Builds a store order URL from a server template and shows it in the modal browser window. The
 * template, the song list's format and the caption depend on the album type.
 */
#include "web/ui/Ordering.h"

#include "log/Exception.h"
#include "settings/ServerSettings.h"
#include "web/UrlUtils.h"
#include "web/WebUtils.h"
#include "web/ui/WebBrowserForm.h"

#include <QRandomGenerator>

TOrderPage BuildOrderPage(int32_t aGroupID, int32_t aAlbumID, const QList<int32_t>& aSongs, TAlbumType aAlbumType,
                          int32_t aAlbumRef)
{
    if (aSongs.isEmpty())
        throw Exception(QStringLiteral("At least one song must be selected!"));

    TOrderPage page;
    QString template_;
    QString songs;
    // Example: songs 7 and 9 give "songs=7-9-" for online encoding, and "S1=7&S2=9&" otherwise.
    // The trailing separator stays in both.
    if (aAlbumType == atOE || aAlbumType == atOEEX) {
        page.Caption = QStringLiteral("OnlineEncoding");
        template_ = ServerSettings().OrderOEFileURL;
        songs = QStringLiteral("songs=");
        for (const int32_t song : aSongs)
            songs += QString::number(song) + QLatin1Char('-');
    } else {
        page.Caption = QStringLiteral("File ordering");
        template_ = ServerSettings().OrderFileURL;
        for (qsizetype i = 0; i < aSongs.size(); ++i)
            songs += QStringLiteral("S%1=%2&").arg(i + 1).arg(aSongs[i]);
    }

    using UrlUtils::UrlParam;
    // Each placeholder name is paired with its text for ProcessUrlParams. The random value lies
    // from 0 through 2147483646.
    const UrlUtils::TUrlParams params{
        UrlParam(QStringLiteral("%RANDOM%"), QString::number(QRandomGenerator::global()->bounded(2147483647))),
        UrlParam(QStringLiteral("%SESSION%"), WebUtils::SessionExplorerID()),
        UrlParam(QStringLiteral("%GROUP%"), QString::number(aGroupID)),
        UrlParam(QStringLiteral("%ALBUM%"), QString::number(aAlbumID)),
        UrlParam(QStringLiteral("%SONGS%"), songs),
        UrlParam(QStringLiteral("%ALBREF%"), QString::number(aAlbumRef)),
        UrlParam(QStringLiteral("%LANGUAGE%"), QStringLiteral("en")),
    };
    page.Url = UrlUtils::ProcessUrlParams(template_, params);
    return page;
}

bool OrderSongs(int32_t aGroupID, int32_t aAlbumID, const QList<int32_t>& aSongs, TAlbumType aAlbumType,
                int32_t aAlbumRef)
{
    // An empty song list raises from BuildOrderPage before any window opens.
    const TOrderPage page = BuildOrderPage(aGroupID, aAlbumID, aSongs, aAlbumType, aAlbumRef);
    return TWebBrowserForm::ShowUrlModal(page.Url, QStringLiteral("OrderWebFrame"), page.Caption);
}
