/*
 * Exercises TCatalogData's two install paths against a catalog on disk: InstallPartialUpdate,
 * which applies an XML package of group, album and song records, and InstallFullUpdate, which puts
 * a whole SQLite file in place of the catalog. Each test starts from a fresh temporary folder
 * holding a version 10 catalog filled from BaseRows. It writes its package into the same folder,
 * installs it, and then reads rows back with QueryText or compares whole dumps from DumpCatalog.
 * That shows what changed and, for refused packages, that nothing did. The last test checks
 * partial installs against the generator's own SQL result.
 */
#include "catalog/CatalogData.h"
#include "catalog/CatalogTestUtils.h"
#include "common/TestUtils.h"
#include "log/LogManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QTemporaryDir>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

using namespace catalogtest;

namespace {

// Catalog version 10: group 1 "Alpha" (section 1) with album 1 (songs 1, 2)
// and album 2 (song 1); group 2 "Beta" (section 5) with album 1 (song 1).
// A trigger refuses songs named "boom", to stand for an engine error.
const char* const BaseRows =
    "insert into Groups values (1, 1, 'Alpha'), (2, 5, 'Beta');"
    "insert into Albums values (1, 1, 'A1', 1, '1999-01-01', 1), (1, 2, 'A2', 2, '2001-01-01', 3),"
    " (2, 1, 'B1', 1, '2005-05-05', 2);"
    "insert into Songs values (1, 1, 1, 'One', 1, 100, 128), (1, 1, 2, 'Two', 2, 200, 192),"
    " (1, 2, 1, 'Solo', 1, 300, 320), (2, 1, 1, 'Theme', 1, 150, 256);"
    "create trigger NoBoom before insert on Songs when new.Name = 'boom'"
    " begin select raise(abort, 'boom refused'); end;";

// Each test gets its own temporary folder, so packages, logs and the catalog never carry over
// between tests; FData is the catalog object under test, opened on the db subfolder rather than on
// the file.
class CatalogUpdateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(FDir.isValid());
        // Logging is started and pointed into the temporary folder so the full-install test can
        // read the log file back; TearDown stops it again after the catalog is closed.
        LogMngr::StartModule();
        LogMngr::Initialize(FDir.path() + QStringLiteral("/logs"));
        // The catalog is created at data version 10, so a partial package must carry 11 or more;
        // the rows every test relies on are added by BaseRows right after, including the trigger
        // that makes a song named boom fail.
        MakeCatalog(CatalogPath(), QStringLiteral("empty"), 10);
        ExecSql(CatalogPath(), QString::fromUtf8(BaseRows));
        FData = std::make_unique<TCatalogData>(Folder());
        ASSERT_TRUE(FData->Connected());
        ASSERT_EQ(FData->DataVersion(), 10u);
    }
    void TearDown() override
    {
        FData.reset();
        LogMngr::StopModule();
    }

    // Both paths are derived from FDir on each call, so they stay valid for the whole test; the
    // catalog file lies inside the folder the catalog object is opened on.
    QString Folder() const { return FDir.path() + QStringLiteral("/db"); }
    QString CatalogPath() const { return Folder() + QStringLiteral("/svxc.s3db"); }

    // A partial package with the records given, at the version given.
    QString Package(const QString& aRecords, int aVersion = 11, const QString& aRootAttributes = QString())
    {
        // A null aRootAttributes (the default) yields structure="1" plus aVersion, e.g. Package(x,
        // 9) gives the root <update structure="1" version="9">; any non-null string, even an empty
        // one, replaces both attributes, which is how the refusal tests drop or spoil them.
        const QString attributes =
            aRootAttributes.isNull() ? QStringLiteral("structure=\"1\" version=\"%1\"").arg(aVersion) : aRootAttributes;
        const QString text = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update %1>\n%2\n</update>\n")
                                 .arg(attributes, aRecords);
        // The text is stored as UTF-8 to match the encoding named in its declaration.
        return PackageBytes(text.toUtf8());
    }
    QString PackageBytes(const QByteArray& aBytes)
    {
        // The pre-incremented counter gives package1.xml, package2.xml and so on, so a test that
        // builds many packages up front, as the refusal test does, keeps each one intact until it
        // is installed.
        const QString path = FDir.path() + QStringLiteral("/package%1.xml").arg(++FPackages);
        testutil::WriteFile(path, aBytes);
        return path;
    }
    // The three readers join a row's columns with '|' so one string comparison checks them all; a
    // missing row comes back as "<no row>", which the tests use to check deletes.
    QString Album(int aGroup, int aAlbum) { return QueryText(CatalogPath(), QStringLiteral("select Name || '|' || Type || '|' || RDate || '|' || AlbumType from Albums where GroupID = %1 and AlbumID = %2").arg(aGroup).arg(aAlbum)); }
    QString Song(int aGroup, int aAlbum, int aSong) { return QueryText(CatalogPath(), QStringLiteral("select Name || '|' || TrackNum || '|' || Duration || '|' || Bitrate from Songs where GroupID = %1 and AlbumID = %2 and SongID = %3").arg(aGroup).arg(aAlbum).arg(aSong)); }
    QString Group(int aGroup) { return QueryText(CatalogPath(), QStringLiteral("select Volume || '|' || Name from Groups where GroupID = %1").arg(aGroup)); }

    QTemporaryDir FDir;
    std::unique_ptr<TCatalogData> FData;
    int FPackages = 0;
};

} // namespace

// One package covers every record kind: rectype 1 is a group, 2 an album, 3 a song. A record
// without action, or with an empty one, inserts or replaces the row by its keys; only the exact
// text DEL deletes, so action="del" acts as an insert. Records apply in document order, so of two
// records with the same keys the later wins, and a delete followed by an insert of the same song
// leaves the new row.
TEST_F(CatalogUpdateTest, PartialPackageAppliesEveryKindOfRecordInDocumentOrder)
{
    FData->InstallPartialUpdate(Package(QStringLiteral(
        R"(<record rectype="1" group="3" volume="7">Гамма &amp; Co</record>
           <record rectype="1" group="1" volume="1">Alpha Prime</record>
           <record rectype="2" group="3" album="1" sd="36526.75" type="5" albumtype="4">First</record>
           <record rectype="2" group="1" album="2" sd="45000" type="6" albumtype="2">A2 again</record>
           <record rectype="3" group="3" album="1" song="1" track="1" duration="200" bitrate="320">One &lt;new&gt;</record>
           <record action="" rectype="3" group="1" album="1" song="1" track="7" duration="101" bitrate="128">Renamed</record>
           <record action="DEL" rectype="3" group="1" album="1" song="2"/>
           <record action="DEL" rectype="2" group="2" album="1"/>
           <record action="DEL" rectype="1" group="2"/>
           <record action="del" rectype="3" group="1" album="1" song="5" track="5" duration="55" bitrate="192">Small del</record>
           <record rectype="3" group="3" album="1" song="2" track="2" duration="10" bitrate="128">Old</record>
           <record rectype="3" group="3" album="1" song="2" track="2" duration="20" bitrate="128">New</record>
           <record action="DEL" rectype="3" group="1" album="2" song="1"/>
           <record rectype="3" group="1" album="2" song="1" track="1" duration="30" bitrate="128"><![CDATA[Back & forth]]></record>)")));

    EXPECT_EQ(FData->DataVersion(), 11u);
    // Entities in the text are decoded and the non-ASCII name is kept as written.
    EXPECT_EQ(Group(3), QStringLiteral("7|Гамма & Co"));
    EXPECT_EQ(Group(1), QStringLiteral("1|Alpha Prime"));
    EXPECT_EQ(Group(2), QStringLiteral("<no row>"));
    // sd="36526.75" becomes 2000-01-01 with the fraction dropped, and sale code type 5 is stored
    // as Type 2; the albumtype attribute goes to AlbumType unchanged.
    EXPECT_EQ(Album(3, 1), QStringLiteral("First|2|2000-01-01|4"));
    EXPECT_EQ(Album(1, 2), QStringLiteral("A2 again|3|2023-03-15|2"));
    EXPECT_EQ(Album(2, 1), QStringLiteral("<no row>"));
    // Deleting a group or an album leaves the rows below it.
    EXPECT_EQ(Song(2, 1, 1), QStringLiteral("Theme|1|150|256"));
    EXPECT_EQ(Song(3, 1, 1), QStringLiteral("One <new>|1|200|320"));
    EXPECT_EQ(Song(1, 1, 1), QStringLiteral("Renamed|7|101|128"));
    EXPECT_EQ(Song(1, 1, 2), QStringLiteral("<no row>"));
    // action="del" in small letters is not a delete: the record carried full attributes and was
    // inserted as song 5.
    EXPECT_EQ(Song(1, 1, 5), QStringLiteral("Small del|5|55|192"));
    // Both records for song 2 of the new album ran; the second replaced the first.
    EXPECT_EQ(Song(3, 1, 2), QStringLiteral("New|2|20|128"));
    // Song 1 of album 2 was deleted and then inserted again, its name taken from a CDATA section.
    EXPECT_EQ(Song(1, 2, 1), QStringLiteral("Back & forth|1|30|128"));

    // The version is in the file too.
    FData = std::make_unique<TCatalogData>(Folder());
    // A new TCatalogData reads the version from the file, so the raised version was written, not
    // only held in memory.
    EXPECT_EQ(FData->DataVersion(), 11u);
    // The song lookup goes from the song through its album and group to volume 7, all of them rows
    // the package added.
    EXPECT_EQ(FData->GetSongInfo(3, 1, 1).AlbumInfo.GroupInfo.VolumeInfo.EnglishName, QStringLiteral("Classical music"));
}

TEST_F(CatalogUpdateTest, RecordsWithoutTextGetEmptyNames)
{
    // No text, an empty element or blanks only: a row with an empty name.
    FData->InstallPartialUpdate(Package(QStringLiteral(
        R"(<record rectype="1" group="3" volume="7"/>
           <record rectype="2" group="3" album="1" sd="36526.75" type="5" albumtype="4"></record>
           <record rectype="3" group="3" album="1" song="1" track="1" duration="200" bitrate="320">  </record>
           <record rectype="3" group="1" album="1" song="1" track="7" duration="101" bitrate="128"/>)")));

    EXPECT_EQ(FData->DataVersion(), 11u);
    EXPECT_EQ(Group(3), QStringLiteral("7|"));
    EXPECT_EQ(Album(3, 1), QStringLiteral("|2|2000-01-01|4"));
    EXPECT_EQ(Song(3, 1, 1), QStringLiteral("|1|200|320"));
    EXPECT_EQ(Song(1, 1, 1), QStringLiteral("|7|101|128"));
    // typeof shows the empty name is stored as text, not as NULL.
    EXPECT_EQ(QueryText(CatalogPath(), QStringLiteral("select typeof(Name) from Groups where GroupID = 3")),
              QStringLiteral("text"));
}

TEST_F(CatalogUpdateTest, SaleCodesAndReleaseDatesOfAlbums)
{
    // Each case pairs a sale code and a day count with the album kind and date expected after
    // install. Codes 5 and 6 have kinds of their own, and the other codes here read back as atVIP.
    // The day count is truncated toward zero: day 1 is 1899-12-31, so day 0 is 1899-12-30 and -1.9
    // becomes -1, giving 1899-12-29.
    const struct {
        const char* type;
        const char* sd;
        TAlbumType stored;
        QDate date;
    } cases[] = {
        {"5", "36526.75", atOE, QDate(2000, 1, 1)}, {"6", "36526", atOEEX, QDate(2000, 1, 1)},
        {"0", "45000.5", atVIP, QDate(2023, 3, 15)}, {"1", "1", atVIP, QDate(1899, 12, 31)},
        {"3", "-1.9", atVIP, QDate(1899, 12, 29)},
    };
    QString records;
    int album = 0;
    // Album ids start at 11 so none collides with albums 1 and 2 of group 1; the first arg fills
    // %1 with the id and the second fills %2 and %3 with sd and type.
    for (const auto& c : cases)
        records += QStringLiteral("<record rectype=\"2\" group=\"1\" album=\"%1\" sd=\"%2\" type=\"%3\" albumtype=\"1\">x</record>\n")
                       .arg(++album + 10).arg(QLatin1String(c.sd), QLatin1String(c.type));
    // All five albums go in one package at the default version 11.
    FData->InstallPartialUpdate(Package(records));
    std::vector<TAlbum> albums;
    // The albums are read back through LoadAlbums, so the check covers how the catalog object
    // turns stored values into TAlbum fields, not only the columns.
    FData->LoadAlbums(1, albums);
    album = 0;
    for (const auto& c : cases) {
        // The ids are rebuilt in the same order as when the records were written.
        const int id = ++album + 10;
        const auto found = std::find_if(albums.begin(), albums.end(), [&](const TAlbum& a) { return a.AlbumID == id; });
        ASSERT_NE(found, albums.end()) << id;
        EXPECT_EQ(found->AlbumType, c.stored) << c.type;
        EXPECT_EQ(found->RDate, c.date) << c.sd;
    }
}

TEST_F(CatalogUpdateTest, PackageWithoutRecordsOnlyRaisesTheVersion)
{
    // A package with only blanks between the root tags must leave every row as it was; the dump
    // taken here is edited below to hold the new version.
    const QString before = DumpCatalog(CatalogPath());
    FData->InstallPartialUpdate(Package(QStringLiteral("  \n  "), 15));
    EXPECT_EQ(FData->DataVersion(), 15u);
    QString expected = before;
    // The only expected difference is the version entry of the dump; the ASSERT_NE that follows
    // makes sure the replace matched, so the final comparison cannot pass by comparing a dump with
    // itself.
    expected.replace(QStringLiteral("1:1|10:1"), QStringLiteral("1:1|15:1"));
    ASSERT_NE(expected, before);
    EXPECT_EQ(DumpCatalog(CatalogPath()), expected);
}

TEST_F(CatalogUpdateTest, RefusedPackagesChangeNothing)
{
    // good changes group 1 and deletes a song, so for cases whose fault lies in a later record, an
    // unchanged dump shows that records already applied were undone.
    const QString good = QStringLiteral(R"(<record rectype="1" group="1" volume="1">Changed</record>
        <record action="DEL" rectype="3" group="1" album="1" song="1"/>)");
    // Cases cover the root attributes (the version must exceed the catalog's 10, structure must be
    // 1, both must be numbers), bad records appended after the good ones, and files the XML reader
    // rejects. The root may be named u, since its name plays no part in these checks.
    const struct {
        const char* name;
        QString path;
        const char* message; // nullptr: a conversion error
    } cases[] = {
        {"version equal to the catalog's", Package(good, 10), "Invalid file data version"},
        {"older version", Package(good, 9), "Invalid file data version"},
        {"negative version", Package(good, -1), "Invalid file data version"},
        {"structure 2", Package(good, 11, QStringLiteral("structure=\"2\" version=\"11\"")), "Invalid file structure version"},
        {"structure missing", Package(good, 11, QStringLiteral("version=\"11\"")), nullptr},
        {"structure not a number", Package(good, 11, QStringLiteral("structure=\"one\" version=\"11\"")), nullptr},
        {"version missing", Package(good, 11, QStringLiteral("structure=\"1\"")), nullptr},
        {"rectype 4 in the third record", Package(good + QStringLiteral("<record rectype=\"4\" group=\"1\"/>")), "Invalid node rectype"},
        {"DEL of rectype 0", Package(good + QStringLiteral("<record action=\"DEL\" rectype=\"0\" group=\"1\"/>")), "Invalid node rectype"},
        {"another element", Package(good + QStringLiteral("<item rectype=\"1\" group=\"1\" volume=\"1\">x</item>")), "Invalid node name"},
        {"name in capitals", Package(good + QStringLiteral("<Record rectype=\"1\" group=\"1\" volume=\"1\">x</Record>")), "Invalid node name"},
        {"text between records", Package(good + QStringLiteral("stray text")), "Invalid node name"},
        {"comment between records", Package(good + QStringLiteral("<!-- note -->")), "Invalid node name"},
        {"missing sd", Package(good + QStringLiteral("<record rectype=\"2\" group=\"1\" album=\"9\" type=\"1\" albumtype=\"1\">x</record>")), nullptr},
        {"sd not a number", Package(good + QStringLiteral("<record rectype=\"2\" group=\"1\" album=\"9\" sd=\"36526,5\" type=\"1\" albumtype=\"1\">x</record>")), nullptr},
        {"group not a number", Package(good + QStringLiteral("<record rectype=\"3\" group=\"g\" album=\"1\" song=\"9\" track=\"1\" duration=\"1\" bitrate=\"1\">x</record>")), nullptr},
        {"rectype missing", Package(good + QStringLiteral("<record group=\"1\" volume=\"1\">x</record>")), nullptr},
        {"del in small letters needs the other attributes", Package(good + QStringLiteral("<record action=\"del\" rectype=\"1\" group=\"1\"/>")), nullptr},
        {"album kind beyond a byte", Package(good + QStringLiteral("<record rectype=\"2\" group=\"1\" album=\"9\" sd=\"1\" type=\"1\" albumtype=\"300\">x</record>")), nullptr},
        {"database error", Package(good + QStringLiteral("<record rectype=\"3\" group=\"1\" album=\"1\" song=\"9\" track=\"1\" duration=\"1\" bitrate=\"1\">boom</record>")), "boom refused"},
        {"XML not well formed", Package(good + QStringLiteral("<record rectype=\"1\"")), ""},
        {"no document element", PackageBytes("<?xml version=\"1.0\"?>\n"), ""},
        {"unknown encoding",
         PackageBytes("<?xml version=\"1.0\" encoding=\"x-no-such-codepage\"?><u structure=\"1\" version=\"11\"><record rectype=\"1\" group=\"1\" volume=\"1\">\xc0\xe1</record></u>"),
         "Unsupported XML encoding \"x-no-such-codepage\""},
        {"broken UTF-8", PackageBytes("<u structure=\"1\" version=\"11\"><record rectype=\"1\" group=\"1\" volume=\"1\">\xc3\x28</record></u>"), ""},
    };
    // One dump taken before all cases serves every case, since each refusal must leave the catalog
    // exactly as it was.
    const QString before = DumpCatalog(CatalogPath());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An EConvertError must belong to a case without a message. Any other std::exception must
        // have one, matched exactly, or when it is empty only its XML prefix is checked.
        try {
            FData->InstallPartialUpdate(c.path);
            ADD_FAILURE() << "installed";
        } catch (const EConvertError& e) {
            EXPECT_EQ(c.message, nullptr) << e.what();
        } catch (const std::exception& e) {
            ASSERT_NE(c.message, nullptr) << e.what();
            if (*c.message)
                EXPECT_EQ(QString::fromUtf8(e.what()), QString::fromUtf8(c.message));
            else
                EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(QStringLiteral("XML"))) << e.what();
        }
        // After each refusal the catalog stays open at version 10 with unchanged contents, so the
        // next case starts from the same state.
        EXPECT_TRUE(FData->Connected());
        EXPECT_EQ(FData->DataVersion(), 10u);
        EXPECT_EQ(DumpCatalog(CatalogPath()), before);
    }
    // The transaction is over: the next package installs.
    FData->InstallPartialUpdate(Package(good, 11));
    EXPECT_EQ(Group(1), QStringLiteral("1|Changed"));
    EXPECT_EQ(FData->DataVersion(), 11u);
}

TEST_F(CatalogUpdateTest, FailedCommitKeepsTheVersion)
{
    const QString before = DumpCatalog(CatalogPath());
    const QString package = Package(QStringLiteral(R"(<record rectype="1" group="1" volume="1">Changed</record>)"));
    {
        // A reader in the middle of a read keeps the commit from taking its lock.
        SQLite::Database reader(CatalogPath().toStdString(), SQLite::OPEN_READONLY);
        SQLite::Statement reading(reader, "select * from Songs");
        ASSERT_TRUE(reading.executeStep());
        // The install must fail with SQLite::Exception at the commit, and DataVersion must not
        // have moved to 11 without a successful commit.
        EXPECT_THROW(FData->InstallPartialUpdate(package), SQLite::Exception);
        EXPECT_EQ(FData->DataVersion(), 10u);
    }
    // Once the reader is closed at the end of the block, the file is unchanged and the same
    // package installs.
    EXPECT_EQ(DumpCatalog(CatalogPath()), before);
    FData->InstallPartialUpdate(package);
    EXPECT_EQ(FData->DataVersion(), 11u);
}

TEST_F(CatalogUpdateTest, PartialPackageNeedsAnOpenCatalogAndAFile)
{
    const QString before = DumpCatalog(CatalogPath());
    // A package path that doesn't exist throws EOSError and leaves the catalog untouched.
    EXPECT_THROW(FData->InstallPartialUpdate(FDir.path() + QStringLiteral("/missing.xml")), EOSError);
    EXPECT_EQ(DumpCatalog(CatalogPath()), before);

    const QString empty = FDir.path() + QStringLiteral("/none");
    // A TCatalogData on a folder without a catalog file is not connected; installing into it
    // throws and must not create the database file.
    TCatalogData closed(empty);
    EXPECT_RAISES(closed.InstallPartialUpdate(Package(QString())), Exception, "Catalog is not opened");
    EXPECT_FALSE(QFile::exists(closed.DBPath()));
}

TEST_F(CatalogUpdateTest, PackagesInOtherEncodingsAreConverted)
{
    // Versions rise from 11 to 13 across the three packages, as each must exceed the last one
    // installed.
    const QString utf16Text = QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?><u structure=\"1\" version=\"11\">"
        "<record rectype=\"1\" group=\"5\" volume=\"1\">Ярослава</record></u>");
    // The UTF-16 package is written little-endian with a byte order mark so the reader can tell
    // the byte order.
    QStringEncoder toUtf16(QStringEncoder::Utf16LE, QStringEncoder::Flag::WriteBom);
    FData->InstallPartialUpdate(PackageBytes(toUtf16(utf16Text)));
    EXPECT_EQ(Group(5), QStringLiteral("1|Ярослава"));

    FData->InstallPartialUpdate(PackageBytes(
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><u structure=\"1\" version=\"12\">"
        "<record rectype=\"1\" group=\"6\" volume=\"1\">Caf\xe9</record></u>"));
    EXPECT_EQ(Group(6), QStringLiteral("1|Café"));
    EXPECT_EQ(FData->DataVersion(), 12u);

    // The store's packages may come in windows-1251.
    FData->InstallPartialUpdate(PackageBytes(
        "<?xml version=\"1.0\" encoding=\"windows-1251\"?><u structure=\"1\" version=\"13\">"
        "<record rectype=\"1\" group=\"7\" volume=\"5\">\xc0\xe1\xe2 \xb8</record></u>"));
    EXPECT_EQ(Group(7), QStringLiteral("5|Абв ё"));
    EXPECT_EQ(FData->DataVersion(), 13u);
}

TEST_F(CatalogUpdateTest, FullPackageReplacesTheCatalog)
{
    // The package sits in a subfolder of the same temporary folder, so the install moves it within
    // one file system.
    const QString package = FDir.path() + QStringLiteral("/unzipped/svxc.s3db");
    MakeCatalog(package, QStringLiteral("tiny"), 20);
    const QString expected = DumpCatalog(package);

    // After the install the package file is gone, no .new file is left beside the catalog, and the
    // catalog's dump equals the package's dump taken before.
    FData->InstallFullUpdate(package);
    EXPECT_TRUE(FData->Connected());
    EXPECT_EQ(FData->StructureVersion(), 1u);
    EXPECT_EQ(FData->DataVersion(), 20u);
    EXPECT_FALSE(QFile::exists(package));
    EXPECT_FALSE(QFile::exists(CatalogPath() + QStringLiteral(".new")));
    EXPECT_EQ(DumpCatalog(CatalogPath()), expected);
    std::vector<TGroup> groups;
    FData->LoadGroups(1, groups);
    // BaseRows has only one group in volume 1, so three groups can only come from the installed
    // package.
    EXPECT_EQ(groups.size(), 3u);

    QStringDecoder decoder(QStringDecoder::Utf16LE);
    // The log file is UTF-16LE, so it is decoded before the install line is searched for.
    const QString log = decoder(testutil::ReadFile(LogMngr::GetCurrentLogFilePath()));
    EXPECT_TRUE(log.contains(QStringLiteral("InstallFullUpdate\tInstalling full catalog"))) << log.toStdString();

    // No version comparison: an older full catalog replaces a newer one too.
    MakeCatalog(package, QStringLiteral("empty"), 2);
    FData->InstallFullUpdate(package);
    EXPECT_EQ(FData->DataVersion(), 2u);
}

TEST_F(CatalogUpdateTest, FullPackageOpensACatalogThatWasMissing)
{
    // The folder has no catalog, so the object starts unconnected; the full install gives it its
    // first file and connects it.
    TCatalogData missing(FDir.path() + QStringLiteral("/fresh"));
    ASSERT_FALSE(missing.Connected());
    const QString package = FDir.path() + QStringLiteral("/pkg.s3db");
    MakeCatalog(package, QStringLiteral("tiny"), 4);
    missing.InstallFullUpdate(package);
    EXPECT_TRUE(missing.Connected());
    EXPECT_EQ(missing.DataVersion(), 4u);
}

TEST_F(CatalogUpdateTest, CorruptFullPackageKeepsTheCatalog)
{
    const QString package = FDir.path() + QStringLiteral("/unzipped/svxc.s3db");
    // Each case writes a different bad file as the package; every one must be refused with the
    // same message while the current catalog remains open and usable.
    const struct {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"not SQLite", [&] { testutil::WriteFile(package, QByteArray("PK\x03\x04 garbage ").repeated(500)); }},
        {"empty file", [&] { testutil::WriteFile(package, QByteArray()); }},
        {"no version table", [&] { CreateDatabase(package, "create table Groups (GroupID integer, Volume integer, Name text)"); }},
        {"negative version", [&] {
             MakeCatalog(package, QStringLiteral("tiny"), 20);
             ExecSql(package, QStringLiteral("update Version set Data = -3"));
         }},
    };
    const QByteArray catalogBytes = testutil::ReadFile(CatalogPath());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The package is removed and its folder recreated so each case starts from nothing,
        // because a refused package is left in place by the previous case.
        QFile::remove(package);
        QDir().mkpath(QFileInfo(package).path());
        c.make();
        const QByteArray packageBytes = testutil::ReadFile(package);
        // The message is the same for every kind of bad package, yet the object stays connected to
        // the old catalog, and song 1,1,2 still reads "Two" from BaseRows.
        EXPECT_RAISES(FData->InstallFullUpdate(package), Exception, "Catalog is not opened");
        EXPECT_TRUE(FData->Connected());
        EXPECT_EQ(FData->DataVersion(), 10u);
        EXPECT_EQ(FData->GetSongInfo(1, 1, 2).Name, QStringLiteral("Two"));
        // The catalog file is compared byte for byte, which also catches a rewrite with the same
        // rows.
        EXPECT_EQ(testutil::ReadFile(CatalogPath()), catalogBytes);
        EXPECT_FALSE(QFile::exists(CatalogPath() + QStringLiteral(".new")));
        // The package is left where it was.
        EXPECT_EQ(testutil::ReadFile(package), packageBytes);
    }
    // The next start finds the old catalog.
    FData = std::make_unique<TCatalogData>(Folder());
    // A fresh object opened on the folder still finds version 10.
    EXPECT_EQ(FData->DataVersion(), 10u);
}

TEST_F(CatalogUpdateTest, FullPackageFromAnotherFileSystemIsCopied)
{
    // A folder under /dev/shm lies on another file system than the catalog, so the package cannot
    // be renamed into place; the test is skipped where that folder can't be made.
    QTemporaryDir other(QStringLiteral("/dev/shm/sx-catalog-XXXXXX"));
    if (!other.isValid())
        GTEST_SKIP() << "no /dev/shm";
    const QString package = other.path() + QStringLiteral("/svxc.s3db");
    MakeCatalog(package, QStringLiteral("tiny"), 30);
    FData->InstallFullUpdate(package);
    EXPECT_EQ(FData->DataVersion(), 30u);
    // The package is removed afterwards even though it had to be copied, and the catalog is a
    // regular file.
    EXPECT_FALSE(QFile::exists(package));
    EXPECT_TRUE(QFileInfo(CatalogPath()).isFile());
}

TEST_F(CatalogUpdateTest, GeneratedPackagesInstallAsTheirSqlDoes)
{
    // The generator writes a package and applies the same changes as SQL to
    // a copy; installing the package must give the same catalog.
    for (const char* size : {"tiny", "demo"}) {
        SCOPED_TRACE(size);
        const QString reference = FDir.path() + QStringLiteral("/reference-%1.s3db").arg(QLatin1String(size));
        const QString package = FDir.path() + QStringLiteral("/partial-%1.xml").arg(QLatin1String(size));
        // The local catalog and the reference start from the same MakeCatalog arguments at version
        // 5.
        MakeCatalog(CatalogPath(), QLatin1String(size), 5, 3);
        MakeCatalog(reference, QLatin1String(size), 5, 3);
        const QString original = DumpCatalog(reference);
        // The generator writes a package of 120 records moving to version 7 and, with --apply,
        // makes the same changes to the reference.
        RunGenerator({QStringLiteral("partial"), reference, package, QStringLiteral("--records"), QStringLiteral("120"),
                      QStringLiteral("--to-version"), QStringLiteral("7"), QStringLiteral("--seed"), QStringLiteral("4"),
                      QStringLiteral("--apply")});
        // MakeCatalog replaced the catalog file, so the object is reopened on it before
        // installing.
        FData = std::make_unique<TCatalogData>(Folder());
        ASSERT_EQ(FData->DataVersion(), 5u);
        FData->InstallPartialUpdate(package);
        EXPECT_EQ(FData->DataVersion(), 7u);
        // The catalog object is closed before its file is dumped.
        FData.reset();
        EXPECT_EQ(DumpCatalog(CatalogPath()), DumpCatalog(reference));
        // The reference must differ from its starting dump, or equal dumps would prove nothing.
        EXPECT_NE(DumpCatalog(reference), original);
    }
}
