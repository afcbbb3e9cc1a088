/*
 * Builds the browser's letter index over groups in catalog order and orders its letters for
 * display. Also loads an album's songs with size and price estimates from the current settings.
 * BuildLetterIndex gathers consecutive names sharing a letter key into runs, and the TLetterData
 * methods map list rows to group array indexes through those runs. LoadSongs reads each row and
 * clamps its numbers, then derives the size from the duration and the price from the size.
 */
#include "catalog/CatalogBrowse.h"

#include "catalog/CatalogSql.h"
#include "settings/ServerSettings.h"
#include "settings/Settings.h"

#include <QCollator>
#include <QLocale>

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace catalogsql;

namespace {

const char* const SongsQueryText =
    "select S.GroupID, S.AlbumID, S.SongID, S.Name, S.TrackNum, S.Duration, S.Bitrate, false as \"Selected::boolean\", 0 as \"Preview::smallint\"\n"
    "from Songs S\n"
    "where S.GroupID = :GroupID and S.AlbumID = :AlbumID\n"
    "order by S.TrackNum\n"
    "\n";

// Negative values become 0 and values above 65535 become 65535; LoadSongs applies this to Duration
// too, so 70000 seconds is stored as 65535.
uint16_t ClampToUInt16(int64_t aValue)
{
    return uint16_t(std::clamp<int64_t>(aValue, 0, std::numeric_limits<uint16_t>::max()));
}

} // namespace

QChar GetGroupLetter(const QString& aName)
{
    if (aName.isEmpty())
        return QLatin1Char('@');
    QChar first = aName.at(0);
    // Only ASCII letters are folded, so 'b' gives 'B' while a non-ASCII lower-case letter keeps
    // its own key.
    if (first.unicode() >= 'a' && first.unicode() <= 'z')
        first = QChar(first.unicode() - 'a' + 'A');
    if (first.isLetter())
        return first;
    if (first.isDigit())
        return QLatin1Char('9');
    return QLatin1Char('@');
}

QString TLetterData::DisplayText() const
{
    if (Letter == QLatin1Char('9'))
        return QStringLiteral("0-9");
    if (Letter == QLatin1Char('@'))
        return QStringLiteral("!@#");
    return QString(Letter);
}

uint32_t TLetterData::GroupCount() const
{
    uint32_t count = 0;
    for (const TRun& run : Runs)
        count += run.GroupEnd - run.GroupStart + 1;
    return count;
}

// Walks the runs, subtracting each run's size from the row. With runs {0,2} and {10,11}, row 4
// passes the 3 rows of the first run and lands on 10 + 1 = 11. A row past the end gives the last
// run's end, and no runs give 0.
uint32_t TLetterData::GroupIndex(uint32_t aRow) const
{
    for (const TRun& run : Runs) {
        const uint32_t size = run.GroupEnd - run.GroupStart + 1;
        if (aRow < size)
            return run.GroupStart + aRow;
        aRow -= size;
    }
    return Runs.empty() ? 0 : Runs.back().GroupEnd;
}

// The inverse of GroupIndex: with the same runs, index 11 lies 3 rows in plus 1, so it is row 4.
int TLetterData::RowOfGroup(uint32_t aIndex) const
{
    uint32_t row = 0;
    for (const TRun& run : Runs) {
        if (aIndex >= run.GroupStart && aIndex <= run.GroupEnd)
            return int(row + aIndex - run.GroupStart);
        row += run.GroupEnd - run.GroupStart + 1;
    }
    return -1;
}

std::map<QChar, TLetterData> BuildLetterIndex(const std::vector<TGroup>& aGroups)
{
    std::map<QChar, TLetterData> letters;
    QChar current;
    uint32_t start = 0;
    const auto closeRun = [&](uint32_t aEnd) {
        TLetterData& entry = letters[current];
        entry.Letter = current;
        entry.Runs.push_back({start, aEnd});
    };
    // A change of key closes the run before it; a key that comes back later gets a second run in
    // its existing entry. Names "!a", "1b", "#c" give '@' runs {0,0} and {2,2} and a '9' run
    // {1,1}.
    for (uint32_t i = 0; i < aGroups.size(); ++i) {
        const QChar key = GetGroupLetter(aGroups[i].Name);
        if (i == 0) {
            current = key;
        } else if (key != current) {
            closeRun(i - 1);
            current = key;
            start = i;
        }
    }
    if (!aGroups.empty())
        closeRun(uint32_t(aGroups.size() - 1));
    return letters;
}

std::vector<QChar> SortedLetters(const std::map<QChar, TLetterData>& aLetters)
{
    QCollator collator{QLocale()};
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::vector<std::pair<QString, QChar>> items;
    for (const auto& [key, data] : aLetters)
        items.emplace_back(data.DisplayText(), key);
    std::stable_sort(items.begin(), items.end(), [&](const auto& a, const auto& b) {
        const int order = collator.compare(a.first, b.first);
        // Letters equal to the collator (case pairs) keep a fixed order.
        return order != 0 ? order < 0 : a.first < b.first;
    });
    std::vector<QChar> keys;
    for (const auto& item : items)
        keys.push_back(item.second);
    return keys;
}

uint32_t CalcSongSize(uint32_t aDuration)
{
    // At a BitrateForPrice of 128, perSecond is 128 × 1024 / 8 = 16384 bytes, and 180 seconds give
    // 2,949,120 bytes.
    const uint64_t perSecond = uint64_t(Settings().BitrateForPrice) * 1024 / 8;
    const uint64_t size = uint64_t(aDuration) * perSecond;
    return size > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : uint32_t(size);
}

TCurrency CalcSongPrice(uint32_t aSize)
{
    const double price =
        ServerSettings().PricePerMB.ToDouble() * (double(aSize) / 1048576.0) + ServerSettings().PricePerSong.ToDouble();
    // nearbyint rounds halves to even in the default rounding mode.
    const double cents = std::nearbyint(price * 100.0);
    // A 2,949,120-byte song is 2.8125 MiB. At 0.10 per MiB plus 0.50 per song the price is
    // 0.78125, which rounds to 78 cents before conversion to TCurrency's scaled units.
    return TCurrency::FromScaled(int64_t(cents) * (TCurrency::Scale / 100));
}

std::vector<TSongRec> LoadSongs(SQLite::Database& aDatabase, int32_t aGroupID, int32_t aAlbumID)
{
    TSqlStatement query(aDatabase, SongsQueryText);
    query.Bind(":GroupID", aGroupID);
    query.Bind(":AlbumID", aAlbumID);
    sqlite3_stmt* rows = query.Handle();
    // Column positions are looked up by name once, before the first step, and reused on every row.
    const int idColumn = ColumnIndex(rows, "SongID");
    const int nameColumn = ColumnIndex(rows, "Name");
    const int trackColumn = ColumnIndex(rows, "TrackNum");
    const int durationColumn = ColumnIndex(rows, "Duration");
    const int bitrateColumn = ColumnIndex(rows, "Bitrate");
    std::vector<TSongRec> songs;
    while (query.Step()) {
        TSongRec song;
        song.ID = int32_t(sqlite3_column_int64(rows, idColumn));
        song.Name = ColumnText(rows, nameColumn);
        song.TrackNum = ClampToUInt16(sqlite3_column_int64(rows, trackColumn));
        song.Duration = ClampToUInt16(sqlite3_column_int64(rows, durationColumn));
        song.Bitrate = ClampToUInt16(sqlite3_column_int64(rows, bitrateColumn));
        song.Size = CalcSongSize(song.Duration);
        song.Price = CalcSongPrice(song.Size);
        songs.push_back(std::move(song));
    }
    return songs;
}
