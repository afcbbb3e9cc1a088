/*
 * Tests the catalog browsing pieces: the letter index over group names, song size and price
 * estimates from the settings, loading an album's songs, and the search queries. The pure
 * functions get in-memory groups or plain numbers; the rest build a catalog file in a temporary
 * folder and read it through TCatalogData or a raw read-only SQLite handle. The fixture starts the
 * settings module before each test and stops it after, since Settings() and ServerSettings() are
 * written by the size, price and song tests.
 */
#include "catalog/BrowseCatalog.h"
#include "catalog/CatalogBrowse.h"
#include "catalog/CatalogData.h"
#include "catalog/CatalogSearch.h"
#include "settings/ServerSettings.h"
#include "settings/Settings.h"

#include <QTemporaryDir>

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <limits>

using namespace catalogtest;

namespace {

class CatalogBrowseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SettingsModule::Start();
        ASSERT_TRUE(FDir.isValid());
    }
    void TearDown() override { SettingsModule::Stop(); }
    // The catalog file lives in the db subfolder, and that folder is what TCatalogData receives.
    QString Folder() const { return FDir.path() + QStringLiteral("/db"); }
    QString CatalogPath() const { return Folder() + QStringLiteral("/svxc.s3db"); }

    QTemporaryDir FDir;
};

// Ids count up from 1 in list order; the letter index refers to groups by their position in the
// vector.
std::vector<TGroup> Groups(std::initializer_list<const char*> aNames)
{
    std::vector<TGroup> groups;
    int id = 1;
    for (const char* name : aNames)
        groups.emplace_back(id++, QString::fromUtf8(name));
    return groups;
}

// Maps each row of a letter entry back through GroupIndex to a group name, in row order.
QStringList GroupNames(const std::vector<TGroup>& aGroups, const TLetterData& aLetter)
{
    QStringList names;
    for (uint32_t row = 0; row < aLetter.GroupCount(); ++row)
        names << aGroups[aLetter.GroupIndex(row)].Name;
    return names;
}

} // namespace

TEST(GroupLetterTest, KeysOfFirstCharacters)
{
    const struct {
        const char* Name;
        QChar Key;
    } cases[] = {
        {"abba", QLatin1Char('A')},      {"Zebra", QLatin1Char('Z')},
        {"3 Doors Down", QLatin1Char('9')}, {"50 Cent", QLatin1Char('9')},
        {"\"Quoted\"", QLatin1Char('@')}, {"[Bracket]", QLatin1Char('@')},
        {"(Paren)", QLatin1Char('@')},   {"~Tilde", QLatin1Char('@')},
        {" Blank", QLatin1Char('@')},    {"élodie", QChar(0x00E9)}, // only ASCII letters change case
        {"Ёлка", QChar(0x0401)},         {"", QLatin1Char('@')},     // a group without a name
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetGroupLetter(QString::fromUtf8(c.Name)), c.Key) << c.Name;
}

TEST(GroupLetterTest, SymbolRunsOfTheCatalogOrderFormOneEntry)
{
    // The catalog order puts '"' before the digits, '[' between digits and
    // letters, '~' after the letters: three runs of the symbol key.
    const std::vector<TGroup> groups =
        Groups({"\"Quoted\" Band", "3 Doors Down", "50 Cent", "[Bracket] Band", "Abba", "Acid", "beta Band",
                "Zebra Beat", "~Tilde Ensemble", ""});
    // The ten groups give five keys, '@', '9', 'A', 'B' and 'Z'; "beta Band" falls under 'B' after
    // upper-casing.
    const std::map<QChar, TLetterData> letters = BuildLetterIndex(groups);
    ASSERT_EQ(letters.size(), 5u);
    const TLetterData& symbols = letters.at(QLatin1Char('@'));
    EXPECT_EQ(symbols.Runs.size(), 3u);
    EXPECT_EQ(GroupNames(groups, symbols),
              QStringList({"\"Quoted\" Band", "[Bracket] Band", "~Tilde Ensemble", ""}));
    // RowOfGroup takes a position in groups: position 3 ("[Bracket] Band") is row 1 of the symbol
    // entry, position 9 (the empty name) is row 3, and position 4 (Abba) is not in it.
    EXPECT_EQ(symbols.RowOfGroup(3), 1);
    EXPECT_EQ(symbols.RowOfGroup(9), 3);
    EXPECT_EQ(symbols.RowOfGroup(4), -1);
    EXPECT_EQ(GroupNames(groups, letters.at(QLatin1Char('9'))), QStringList({"3 Doors Down", "50 Cent"}));
    EXPECT_EQ(GroupNames(groups, letters.at(QLatin1Char('A'))), QStringList({"Abba", "Acid"}));

    QStringList order;
    for (const QChar key : SortedLetters(letters))
        order << letters.at(key).DisplayText();
    // The symbol entry sorts first and shows as "!@#", then the digits as "0-9", then the letters.
    EXPECT_EQ(order, QStringList({"!@#", "0-9", "A", "B", "Z"}));
    EXPECT_TRUE(BuildLetterIndex({}).empty());
}

TEST_F(CatalogBrowseTest, SongSizeAtTheBitRateForPrice)
{
    const struct {
        uint16_t Bitrate;
        uint32_t Duration;
        uint32_t Size;
    } cases[] = {
        {192, 200, 200u * 24576u},
        {192, 0, 0},
        {128, 1, 16384},
        {1411, 65535, std::numeric_limits<uint32_t>::max()}, // beyond 32 bits: the largest size, not wrapped
        {1411, 23772, 23772u * 180608u},                    // the longest that still fits
    };
    for (const auto& c : cases) {
        Settings().BitrateForPrice = c.Bitrate;
        EXPECT_EQ(CalcSongSize(c.Duration), c.Size) << c.Bitrate << " " << c.Duration;
    }
}

TEST_F(CatalogBrowseTest, SongPriceRoundsHalvesToTheEvenCent)
{
    const struct {
        int64_t PerMBScaled;
        int64_t PerSongScaled;
        uint32_t Size;
        int64_t PriceScaled;
    } cases[] = {
        {10000, 0, 1048576 / 8, 1200},      // 0.125 -> 0.12
        {10000, 0, 1048576 / 8 * 3, 3800},  // 0.375 -> 0.38
        {10000, 500, 1048576, 10500},       // 1.00 + 0.05
        {15000, 0, 200 * 24576, 70300},     // 1.5 * 4.6875 = 7.03125 -> 7.03
        {0, 1000, 123456, 1000},
    };
    for (const auto& c : cases) {
        ServerSettings().PricePerMB = TCurrency::FromScaled(c.PerMBScaled);
        ServerSettings().PricePerSong = TCurrency::FromScaled(c.PerSongScaled);
        EXPECT_EQ(CalcSongPrice(c.Size).Scaled, c.PriceScaled) << c.Size;
    }
}

TEST_F(CatalogBrowseTest, SongsComeInTrackOrderWithEstimates)
{
    MakeBrowseCatalog(CatalogPath());
    TCatalogData data(Folder());
    data.OpenCatalog();
    ASSERT_TRUE(data.Connected());
    Settings().BitrateForPrice = 192;
    ServerSettings().PricePerMB = TCurrency::FromScaled(10000);
    ServerSettings().PricePerSong = TCurrency::FromScaled(0);
    const std::vector<TSongRec> songs = LoadSongs(data.Database(), 50, 1);
    ASSERT_EQ(songs.size(), 4u);
    // Album 1 of group 50 stores ids 1 to 4 with tracks 3, 1, 2, 4, so track order gives ids 2, 3,
    // 1, 4.
    const int ids[] = {2, 3, 1, 4};
    for (size_t i = 0; i < songs.size(); ++i) {
        EXPECT_EQ(songs[i].ID, ids[i]);
        EXPECT_EQ(songs[i].TrackNum, i + 1);
        EXPECT_FALSE(songs[i].Selected);
    }
    EXPECT_EQ(songs[0].Name, QStringLiteral("First Song"));
    EXPECT_EQ(songs[0].Duration, 200u);
    EXPECT_EQ(songs[0].Size, 200u * 24576u); // the song's own bit rate plays no part
    EXPECT_EQ(songs[1].Bitrate, 320);
    EXPECT_EQ(songs[1].Size, 95u * 24576u);
    // 4.6875 MB at 1.00 rounds to 4.69, which is 46900 scaled.
    EXPECT_EQ(songs[0].Price.Scaled, 46900); // 4.6875 MB at 1.00
    // An album with no song rows gives an empty list, not an error.
    EXPECT_TRUE(LoadSongs(data.Database(), 50, 99).empty());
}

// --- search queries ------------------------------------------------------------

namespace {

QStringList Rows(const std::vector<TSearchRec>& aRows)
{
    QStringList rows;
    // One row is RecType|VolumeID|GroupID:GroupName|AlbumID:AlbumName|SongID:SongName, and unused
    // parts show as 0 with an empty name.
    for (const TSearchRec& r : aRows)
        rows << QStringLiteral("%1|%2|%3:%4|%5:%6|%7:%8")
                    .arg(r.RecType)
                    .arg(r.VolumeID)
                    .arg(r.GroupID)
                    .arg(r.GroupName)
                    .arg(r.AlbumID)
                    .arg(r.AlbumName)
                    .arg(r.SongID)
                    .arg(r.SongName);
    return rows;
}

// Opens the catalog file directly through SQLite in read-only mode, so the search runs on its own
// connection without TCatalogData; the handle is closed on destruction.
struct TReadOnly {
    explicit TReadOnly(const QString& aPath)
    {
        sqlite3_open_v2(aPath.toUtf8().constData(), &Handle, SQLITE_OPEN_READONLY, nullptr);
    }
    ~TReadOnly() { sqlite3_close_v2(Handle); }
    std::vector<TSearchRec> Search(const QString& aText)
    {
        std::vector<TSearchRec> rows;
        // Kinds 1, 2 and 3 run in turn and append to one vector, so groups come before albums and
        // albums before songs; no generation counter is passed.
        for (uint8_t kind = 1; kind <= 3; ++kind)
            RunSearchQuery(Handle, kind, SearchPattern(aText), nullptr, 0, rows);
        return rows;
    }
    sqlite3* Handle = nullptr;
};

} // namespace

TEST_F(CatalogBrowseTest, SearchListsGroupsThenAlbumsThenSongs)
{
    MakeBrowseCatalog(CatalogPath());
    TReadOnly db(CatalogPath());
    const struct {
        const char* Text;
        QStringList Expected;
    } cases[] = {
        {"beat",
         {"1|5|500:Beat Street Score|0:|0:", "1|1|60:Zebra Beat|0:|0:", "2|1|70:Acid House Crew|1:Acid Beats|0:",
          "3|1|60:Zebra Beat|1:Nice Tunes|2:A Beat"}},
        {"  BEAT  ", // blanks dropped, ASCII case ignored
         {"1|5|500:Beat Street Score|0:|0:", "1|1|60:Zebra Beat|0:|0:", "2|1|70:Acid House Crew|1:Acid Beats|0:",
          "3|1|60:Zebra Beat|1:Nice Tunes|2:A Beat"}},
        {"Ze%at", {"1|1|60:Zebra Beat|0:|0:"}},          // "%" stands for any run of characters
        {"Sec_nd", {"2|1|50:Abba|2:Second Album|0:", "3|1|50:Abba|1:Gold Album|3:Second Song"}}, // "_" one character
        {"no such name", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Rows(db.Search(QString::fromUtf8(c.Text))), c.Expected) << c.Text;
}

TEST_F(CatalogBrowseTest, SearchNoLongerCurrentStopsItsQuery)
{
    MakeCatalog(CatalogPath(), QStringLiteral("demo"), 3);
    TReadOnly db(CatalogPath());
    // The current generation is 2, so a query started for generation 1 is stale and throws
    // ESearchCancelled.
    std::atomic<uint64_t> generation{2};
    std::vector<TSearchRec> rows;
    EXPECT_THROW(RunSearchQuery(db.Handle, 3, QStringLiteral("%"), &generation, 1, rows), ESearchCancelled);
    // The connection serves the next search as usual.
    rows.clear();
    // The same handle then runs a current query to completion, matching every song of the demo
    // catalog with "%".
    RunSearchQuery(db.Handle, 3, QStringLiteral("%"), &generation, 2, rows);
    EXPECT_GT(rows.size(), 100u);
}
