// A small catalog made for the browser and search tests: names chosen for
// the letter index (digits, symbols in three runs of the catalog order),
// album kinds and dates for the grouping, and a text found in a group, an
// album and a song.
#pragma once

#include "catalog/CatalogTestUtils.h"

#include <QString>

namespace catalogtest {

inline const char* const BrowseCatalogSql = R"SQL(
insert into Groups (GroupID, Volume, Name) values
  (10, 1, '3 Doors Down'), (20, 1, '50 Cent'), (30, 1, '"Quoted" Band'), (40, 1, '[Bracket] Band'),
  (50, 1, 'Abba'), (60, 1, 'Zebra Beat'), (70, 1, 'Acid House Crew'), (80, 1, 'beta Band'),
  (90, 1, '~Tilde Ensemble'), (500, 5, 'Beat Street Score'), (700, 7, 'Chamber Five');
insert into Albums (GroupID, AlbumID, Name, Type, RDate, AlbumType) values
  (50, 1, 'Gold Album', 1, '2001-05-01', 1),
  (50, 2, 'Second Album', 2, '1999-01-01', 1),
  (50, 3, 'Live in Paris', 3, '2005-06-01', 5),
  (60, 1, 'Nice Tunes', 1, '2010-01-01', 1),
  (60, 2, 'Older Tunes', 1, '2000-01-01', 1),
  (70, 1, 'Acid Beats', 1, '1995-01-01', 1),
  (80, 1, 'Single One', 1, '2004-03-01', 3),
  (500, 1, 'Score One', 1, '2012-01-01', 1),
  (700, 1, 'Sonatas', 1, '1990-01-01', 1);
insert into Songs (GroupID, AlbumID, SongID, Name, TrackNum, Duration, Bitrate) values
  (50, 1, 1, 'Third Song', 3, 180, 192),
  (50, 1, 2, 'First Song', 1, 200, 192),
  (50, 1, 3, 'Second Song', 2, 95, 320),
  (50, 1, 4, 'Fourth Song', 4, 3700, 128),
  (50, 2, 1, 'Old One', 1, 100, 192),
  (50, 3, 1, 'Live Opener', 1, 300, 192),
  (60, 1, 1, 'Intro', 1, 60, 192),
  (60, 1, 2, 'A Beat', 2, 240, 192),
  (60, 1, 3, 'Outro', 3, 90, 192),
  (60, 2, 1, 'Old Tune', 1, 120, 192),
  (70, 1, 1, 'Warm Up', 1, 150, 192),
  (80, 1, 1, 'Single One', 1, 210, 192),
  (500, 1, 1, 'Main Title', 1, 100, 192),
  (700, 1, 1, 'Allegro', 1, 400, 192);
)SQL";

// The browse catalog at aPath.
inline void MakeBrowseCatalog(const QString& aPath)
{
    MakeCatalog(aPath, QStringLiteral("empty"), 3);
    ExecSql(aPath, QString::fromUtf8(BrowseCatalogSql));
}

} // namespace catalogtest
