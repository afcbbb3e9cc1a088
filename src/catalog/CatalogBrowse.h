// What the catalog browser computes without windows: the letter index over a
// section's groups, the song rows of an album with their size and price
// estimates.
#pragma once

#include "catalog/CatalogTypes.h"
#include "settings/Currency.h"

#include <QChar>
#include <QString>
#include <cstdint>
#include <map>
#include <vector>

namespace SQLite {
class Database;
}

// The letter key of a group name: an ASCII letter upper-cased, any other
// letter as it is, '9' for a digit, '@' for anything else. A name without a
// first character is listed under '@' too.
QChar GetGroupLetter(const QString& aName);

// One entry of the letter list. The catalog order may place names under one
// key in several runs (symbols sort before the digits, between the digits
// and the letters, and after them), so an entry keeps every run of its key:
// its rows are the runs one after the other, each in catalog order.
struct TLetterData {
    struct TRun {
        uint32_t GroupStart = 0;
        uint32_t GroupEnd = 0;
    };

    QChar Letter;
    std::vector<TRun> Runs;

    // "0-9" for '9', "!@#" for '@', the letter itself otherwise.
    QString DisplayText() const;
    uint32_t GroupCount() const;
    // The index in the group array of row aRow (0 <= aRow < GroupCount()).
    uint32_t GroupIndex(uint32_t aRow) const;
    // The row of a group array index, or -1 when the index is not listed here.
    int RowOfGroup(uint32_t aIndex) const;
};

// Letter entries of groups in catalog order, keyed by letter.
std::map<QChar, TLetterData> BuildLetterIndex(const std::vector<TGroup>& aGroups);
// The letter keys in list order: by display text, locale-aware, without case.
std::vector<QChar> SortedLetters(const std::map<QChar, TLetterData>& aLetters);

// One row of an album's song list.
struct TSongRec {
    int32_t ID = 0;
    QString Name;
    uint16_t TrackNum = 0;
    uint32_t Duration = 0; // seconds
    uint16_t Bitrate = 0;  // kilobits per second, as the catalog says
    uint32_t Size = 0;     // estimated bytes
    TCurrency Price;       // estimated price
    bool Selected = false;
};

// aDuration seconds at Settings().BitrateForPrice: aDuration ×
// trunc(bitrate × 1024 / 8) bytes. A size beyond 32 bits gives the largest
// 32-bit size instead of wrapping round to a small one.
uint32_t CalcSongSize(uint32_t aDuration);
// ServerSettings().PricePerMB × MiB + PricePerSong, rounded to the cent with
// halves going to the even cent.
TCurrency CalcSongPrice(uint32_t aSize);

// The songs of an album in track order, with estimates, none selected.
std::vector<TSongRec> LoadSongs(SQLite::Database& aDatabase, int32_t aGroupID, int32_t aAlbumID);
