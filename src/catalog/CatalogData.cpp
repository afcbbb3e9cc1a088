/*
 * Keeps the catalog's SQLite file open for the browser and for package updates. The constructor
 * makes sure the data folder exists and opens the file. A missing or unusable catalog leaves the
 * object closed, and later database calls then raise through Database(). Groups, albums, deletes
 * and replaces use statements compiled on first use and kept until CloseCatalog. The info lookups
 * compile their statements on each call and chain from song to album to group to volume.
 */
#include "catalog/CatalogData.h"

#include "base/FileUtils.h"
#include "base/SqlUtils.h"
#include "catalog/CatalogSql.h"
#include "log/Exception.h"
#include "log/Format.h"
#include "settings/Settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <string>

// Starts null; nothing in this file assigns or reads it.
TCatalogData* CatalogData = nullptr;

using namespace catalogsql;

namespace {

const char* const CatalogFileName = "svxc.s3db";

const char* const VersionQueryText = "select STRUCTURE, DATA from VERSION";

// The groups of a section. The order is the database's: names padded to 300
// and compared with only the ASCII letters folded; the letter index of the
// browser is built over exactly this order.
const char* const GroupsQueryText =
    "select GroupID, Name \n"
    "from Groups \n"
    "where Volume = :VolumeID \n"
    "order by printf('%-300s',Name) collate nocase";

// Newest release first. The left join keeps albums whose kind has no AlbumTypes row, and
// CoverIndex is a constant 0 column typed through its alias.
const char* const AlbumsQueryText =
    "select A.GroupID, A.AlbumID, A.Name, A.Type, A.RDate, A.AlbumType, T.Name as AlbumTypeName, 0 as \"CoverIndex::INTEGER\"\n"
    "from Albums A left join AlbumTypes T on T.ID = A.AlbumType\n"
    "where GroupID = :GroupID \n"
    "order by RDate desc";

// The lookups below are compiled anew on every call, unlike the cached statements.
const char* const VolumeByGroupText = "select VOLUME from Groups where GroupID = :GroupID";
const char* const VolumeInfoText = "select Name, RussianName from Volumes where VolumeID = :ID";
const char* const GroupInfoText = "select Name, Volume from Groups where GroupID = :ID";
const char* const AlbumInfoText =
    "select Name, Type, RDate, AlbumType from Albums where GroupID = :GroupID and AlbumID = :AlbumID";
const char* const SongInfoText = "select Name, TrackNum, Duration, Bitrate from Songs "
                                 "where GroupID = :GroupID and AlbumID = :AlbumID and SongID = :SongID";

// The deletes are prepared once with parameters, like the replaces, so a
// package of thousands of records compiles each statement once.
const char* const DeleteGroupText = "delete from Groups where GroupID = :GroupID";
// The Delete and Exec methods bind by position. SQLite numbers named parameters in order of first
// appearance, so :GroupID is 1 and :AlbumID is 2 here, and reordering the parameters in a text
// would swap the values bound.
const char* const DeleteAlbumText = "delete from Albums where GroupID = :GroupID and AlbumID = :AlbumID";
const char* const DeleteSongText =
    "delete from Songs where GroupID = :GroupID and AlbumID = :AlbumID and SongID = :SongID";
// replace removes a row with the same key and inserts the new one, so an update and a first insert
// take the same path.
const char* const UpdateGroupText =
    "replace into Groups ( GroupID, Volume, Name) VALUES ( :GroupID, :VolumeID, :Name)";
// The Type column takes the TAlbumType (parameter 4) and the AlbumType column takes the TAlbumKind
// (parameter 6), matching how CreateFromDataset reads them back.
const char* const UpdateAlbumText = "replace into Albums ( GroupID, AlbumID, Name, Type, RDate, AlbumType) "
                                    "values ( :GroupID, :AlbumID, :Name, :Type, :RDate, :AlbumType)";
const char* const UpdateSongText = "replace into Songs ( GroupID, AlbumID, SongID, Name, TrackNum, Duration, BitRate) "
                                   "values ( :GroupID, :AlbumID, :SongID, :Name, :TrackNum, :Duration, :BitRate)";

// Zero passes; only negative identifiers are refused, before any statement is built.
void CheckIdentifier(int32_t aID)
{
    if (aID < 0)
        throw EConvertError(Format(QStringLiteral("Catalog identifier %d is out of range"), {aID}));
}

// A lookup whose statement gives no columns has no result set to read.
void CheckResultSet(const SQLite::Statement& aQuery)
{
    if (aQuery.getColumnCount() == 0)
        throw Exception(QStringLiteral("Invalid result dataset!"));
}

void BindDate(SQLite::Statement& aStatement, int aIndex, const QDate& aDate)
{
    // A NULL is bound for dates whose year would not print as four digits, since ColumnDate reads
    // back only the 'yyyy-MM-dd' shape.
    if (!aDate.isValid() || aDate.year() < 1 || aDate.year() > 9999) {
        aStatement.bind(aIndex);
        return;
    }
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", aDate.year(), aDate.month(), aDate.day());
    aStatement.bind(aIndex, text); // copied
}

// A name the caller keeps unchanged until the statement has run: bound
// without a copy. Text with a NUL inside is copied up to its full size; no
// text at all (a record without any) is an empty name.
void BindName(SQLite::Statement& aStatement, int aIndex, const char* aName, int aNameSize)
{
    // bindNoCopy reads its text up to the first NUL, so it is used only when strlen equals the
    // given size; a name with a NUL inside goes through a std::string of the full size instead.
    if (!aName || aNameSize <= 0)
        aStatement.bind(aIndex, "");
    else if (std::strlen(aName) == size_t(aNameSize))
        aStatement.bindNoCopy(aIndex, aName);
    else
        aStatement.bind(aIndex, std::string(aName, size_t(aNameSize)));
}

} // namespace

namespace catalogsql {

QDate ColumnDate(const SQLite::Column& aColumn)
{
    switch (aColumn.getType()) {
    case SQLITE_TEXT: {
        // "yyyy-MM-dd", possibly followed by a time of day.
        const char* text = aColumn.getText();
        const int size = aColumn.getBytes();
        // Fewer than 10 bytes or dashes out of place give an invalid date. Anything after the
        // tenth byte is ignored, so "2003-07-01 12:00" gives 1 July 2003.
        if (size < 10 || text[4] != '-' || text[7] != '-')
            return QDate();
        int parts[3] = {0, 0, 0};
        const int starts[3] = {0, 5, 8};
        const int lengths[3] = {4, 2, 2};
        for (int p = 0; p < 3; ++p) {
            for (int i = 0; i < lengths[p]; ++i) {
                const char c = text[starts[p] + i];
                if (c < '0' || c > '9')
                    return QDate();
                parts[p] = parts[p] * 10 + (c - '0');
            }
        }
        // Digits that name no real day, such as month 13, leave the QDate invalid.
        return QDate(parts[0], parts[1], parts[2]);
    }
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: {
        // A day number as the store counts them.
        const double day = aColumn.getDouble();
        // The negated test also refuses NaN, since every comparison with NaN is false; the cast
        // then truncates toward zero, so 12.9 becomes day 12.
        if (!(day >= -1e7 && day <= 1e7))
            return QDate();
        return CatalogDayToDate(int64_t(day));
    }
    default:
        return QDate();
    }
}

TVersionRow ReadVersionRow(SQLite::Database& aDatabase)
{
    SQLite::Statement query(aDatabase, VersionQueryText);
    if (!query.executeStep())
        throw Exception(QStringLiteral("The catalog has no version row"));
    // The types are checked before reading, so a text "5" is refused rather than converted.
    if (query.getColumn(0).getType() != SQLite::INTEGER || query.getColumn(1).getType() != SQLite::INTEGER)
        throw Exception(QStringLiteral("The catalog's version row is not numeric"));
    const int64_t structure = query.getColumn(0).getInt64();
    const int64_t data = query.getColumn(1).getInt64();
    // Both values must fit uint32_t: 0 up to 4294967295.
    if (structure < 0 || data < 0 || structure > int64_t(UINT32_MAX) || data > int64_t(UINT32_MAX))
        throw Exception(QStringLiteral("The catalog's version row is out of range"));
    return {uint32_t(structure), uint32_t(data)};
}

// The path is turned into the file system's 8-bit form with QFile::encodeName before SQLiteCpp
// opens it.
std::unique_ptr<SQLite::Database> OpenCatalogFile(const QString& aPath)
{
    // Read-write without create: a missing file stays missing.
    // Another process holding the file's lock for a moment is waited for.
    auto database =
        std::make_unique<SQLite::Database>(QFile::encodeName(aPath).toStdString(), SQLite::OPEN_READWRITE, 5000);
    return database;
}

} // namespace catalogsql


TAlbum TAlbum::CreateFromDataset(const SQLite::Statement& aDataset)
{
    // Columns are found by the alias names of AlbumsQueryText, not by position, so reordering that
    // select list keeps this working while renaming an alias breaks it.
    const auto column = [&aDataset](const char* aName) { return aDataset.getColumn(ColumnIndex(aDataset, aName)); };
    TAlbum album;
    album.GroupID = column("GroupID").getInt();
    album.AlbumID = column("AlbumID").getInt();
    album.UID = AlbumUID(album.GroupID, album.AlbumID);
    album.Name = ColumnText(column("Name"));
    album.RDate = ColumnDate(column("RDate"));
    album.AlbumKind = GetAlbumKindFixed(column("AlbumType").getInt64());
    album.AlbumType = TAlbumType(column("Type").getInt());
    return album;
}

TCatalogData::TCatalogData() : TCatalogData(Settings().AppDataFolder()) {}

TCatalogData::TCatalogData(const QString& aDataFolder)
{
    // The folder is created with its parents when missing; if that fails, construction fails
    // before any file is opened.
    if (!QFileInfo(aDataFolder).isDir() && !QDir().mkpath(aDataFolder))
        throw Exception(Format(QStringLiteral("Error creating db folder \"%s\""), {aDataFolder}));
    FDBPath = PathJoin(aDataFolder, QString::fromLatin1(CatalogFileName));
    // OpenCatalog swallows its failures, so a constructed object may be closed; Database() then
    // raises "Catalog is not opened" on first use.
    OpenCatalog();
}

TCatalogData::~TCatalogData()
{
    CloseCatalog();
}

void TCatalogData::OpenCatalog()
{
    // Closing first drops the statements compiled for an earlier file, since they belong to that
    // connection.
    CloseCatalog();
    // A file that opens but has no valid version row is closed again, leaving FDatabase null and
    // both versions 0.
    try {
        FDatabase = OpenCatalogFile(FDBPath);
        ReadVersion();
    } catch (const std::exception&) {
        // Not there or not a catalog: the module stays closed without a word.
        CloseCatalog();
    }
}

void TCatalogData::CloseCatalog()
{
    // Statements are destroyed before the connection because SQLite will not close a connection
    // that still has unfinalized statements.
    for (auto& statement : FStatements)
        statement.reset();
    FDatabase.reset();
    FStructureVersion = 0;
    FDataVersion = 0;
}

SQLite::Database& TCatalogData::Database()
{
    if (!FDatabase)
        throw Exception(QStringLiteral("Catalog is not opened"));
    return *FDatabase;
}

SQLite::Statement& TCatalogData::Prepared(TStatementKind aKind)
{
    // Indexed by aKind, so the texts must stay in the order of the TStatementKind values, from
    // skGroups through skUpdateSong.
    static const char* const Texts[skCount] = {GroupsQueryText,  AlbumsQueryText, DeleteGroupText,
                                               DeleteAlbumText,  DeleteSongText,  UpdateGroupText,
                                               UpdateAlbumText,  UpdateSongText};
    auto& statement = FStatements[aKind];
    // Compiled on first use against the open database and kept until CloseCatalog; on a closed
    // catalog, Database() raises here.
    if (!statement)
        statement = std::make_unique<SQLite::Statement>(Database(), Texts[aKind]);
    return *statement;
}

void TCatalogData::ReadVersion()
{
    const TVersionRow version = ReadVersionRow(Database());
    FStructureVersion = version.Structure;
    FDataVersion = version.Data;
}

void TCatalogData::UpdateVersion(uint32_t aVersion)
{
    // Only the row with Structure = 1 is changed. exec returns the number of changed rows, so a
    // row with another Structure counts as missing. With the row (1, 40), UpdateVersion(41) leaves
    // (1, 41).
    const std::string text = "update Version set Data = " + std::to_string(aVersion) + " where Structure = 1";
    // Without the row the new version would live only in memory.
    if (Database().exec(text) == 0)
        throw Exception(QStringLiteral("The catalog has no version row to update"));
    FDataVersion = aVersion;
}

void TCatalogData::LoadGroups(int32_t aVolumeID, std::vector<TGroup>& aGroups)
{
    SQLite::Statement& query = Prepared(skGroups);
    TStatementReset reset(query);
    query.bind(":VolumeID", aVolumeID);
    // Rows gather in a local vector and replace aGroups only at the end, so a failed step leaves
    // the caller's list unchanged.
    std::vector<TGroup> groups;
    if (query.executeStep()) {
        // A column reads the statement's current row: taken once, read on every row.
        const SQLite::Column id = query.getColumn(0);
        const SQLite::Column name = query.getColumn(1);
        do
            groups.emplace_back(id.getInt(), ColumnText(name));
        while (query.executeStep());
    }
    aGroups.swap(groups);
}

void TCatalogData::LoadAlbums(int32_t aGroupID, std::vector<TAlbum>& aAlbums)
{
    SQLite::Statement& query = Prepared(skAlbums);
    TStatementReset reset(query);
    query.bind(":GroupID", aGroupID);
    std::vector<TAlbum> albums;
    while (query.executeStep())
        albums.push_back(TAlbum::CreateFromDataset(query));
    aAlbums.swap(albums);
}

int32_t TCatalogData::GetVolumeByGroup(int32_t aGroupID)
{
    SQLite::Statement query(Database(), VolumeByGroupText);
    query.bind(":GroupID", aGroupID);
    // A statement without columns or a group without a row both give 0 rather than an error; there
    // is no identifier check either.
    if (query.getColumnCount() == 0 || !query.executeStep())
        return 0;
    return query.getColumn(0).getInt();
}

TVolumeInfo TCatalogData::GetVolumeInfo(int32_t aVolumeID)
{
    CheckIdentifier(aVolumeID);
    SQLite::Statement query(Database(), VolumeInfoText);
    query.bind(":ID", aVolumeID);
    CheckResultSet(query);
    if (!query.executeStep())
        throw Exception(QStringLiteral("Volume not found!"));
    TVolumeInfo info;
    info.ID = aVolumeID;
    info.EnglishName = ColumnText(query.getColumn(0));
    info.RussianName = ColumnText(query.getColumn(1));
    return info;
}

TGroupInfo TCatalogData::GetGroupInfo(int32_t aGroupID)
{
    CheckIdentifier(aGroupID);
    SQLite::Statement query(Database(), GroupInfoText);
    query.bind(":ID", aGroupID);
    CheckResultSet(query);
    if (!query.executeStep())
        throw Exception(QStringLiteral("Group not found!"));
    TGroupInfo info;
    info.Name = ColumnText(query.getColumn(0));
    const int32_t volume = query.getColumn(1).getInt();
    // The group's statement is reset, ending its read, before GetVolumeInfo runs a statement of
    // its own.
    query.reset();
    info.VolumeInfo = GetVolumeInfo(volume);
    // The cast is lossless, since CheckIdentifier has already refused negative IDs.
    info.ID = uint32_t(aGroupID);
    return info;
}

TAlbumInfo TCatalogData::GetAlbumInfo(int32_t aGroupID, int32_t aAlbumID)
{
    // Only the album ID is checked here. The group ID is checked inside GetGroupInfo, which runs
    // first, so a missing group raises "Group not found!" before the album is looked up.
    CheckIdentifier(aAlbumID);
    TAlbumInfo info;
    info.GroupInfo = GetGroupInfo(aGroupID);
    SQLite::Statement query(Database(), AlbumInfoText);
    query.bind(":GroupID", aGroupID);
    query.bind(":AlbumID", aAlbumID);
    CheckResultSet(query);
    if (!query.executeStep())
        throw Exception(QStringLiteral("Album not found!"));
    info.ID = uint32_t(aAlbumID);
    info.Name = ColumnText(query.getColumn(0));
    info.AlbumType = TAlbumType(query.getColumn(1).getInt());
    info.ReleaseDate = ColumnDate(query.getColumn(2));
    // ContentType comes from the AlbumType column, the kind that UpdateAlbum stores.
    info.ContentType = uint32_t(query.getColumn(3).getInt64());
    return info;
}

TSongInfo TCatalogData::GetSongInfo(int32_t aGroupID, int32_t aAlbumID, int32_t aSongID)
{
    CheckIdentifier(aSongID);
    TSongInfo info;
    // Each parent level is looked up before the song itself, so a song lookup runs four queries
    // and a missing parent raises its own not-found message first.
    info.AlbumInfo = GetAlbumInfo(aGroupID, aAlbumID);
    SQLite::Statement query(Database(), SongInfoText);
    query.bind(":GroupID", aGroupID);
    query.bind(":AlbumID", aAlbumID);
    query.bind(":SongID", aSongID);
    CheckResultSet(query);
    if (!query.executeStep())
        throw Exception(QStringLiteral("Song not found!"));
    info.ID = uint32_t(aSongID);
    info.Name = ColumnText(query.getColumn(0));
    info.TrackNum = uint32_t(query.getColumn(1).getInt64());
    info.Duration = uint32_t(query.getColumn(2).getInt64());
    info.Bitrate = uint32_t(query.getColumn(3).getInt64());
    return info;
}

void TCatalogData::DeleteGroup(int32_t aGroupID)
{
    SQLite::Statement& statement = Prepared(skDeleteGroup);
    TStatementReset reset(statement);
    statement.bind(1, aGroupID);
    statement.exec();
}

void TCatalogData::DeleteAlbum(int32_t aGroupID, int32_t aAlbumID)
{
    SQLite::Statement& statement = Prepared(skDeleteAlbum);
    TStatementReset reset(statement);
    statement.bind(1, aGroupID);
    statement.bind(2, aAlbumID);
    statement.exec();
}

void TCatalogData::DeleteSong(int32_t aGroupID, int32_t aAlbumID, int32_t aSongID)
{
    SQLite::Statement& statement = Prepared(skDeleteSong);
    TStatementReset reset(statement);
    statement.bind(1, aGroupID);
    statement.bind(2, aAlbumID);
    statement.bind(3, aSongID);
    statement.exec();
}

void TCatalogData::ExecUpdateGroup(int32_t aGroupID, int32_t aVolumeID, const char* aName, int aNameSize)
{
    SQLite::Statement& statement = Prepared(skUpdateGroup);
    TStatementReset reset(statement);
    statement.bind(1, aGroupID);
    statement.bind(2, aVolumeID);
    // The name is bound without a copy when it has no inner NUL, so aName must stay unchanged
    // until the exec below has run.
    BindName(statement, 3, aName, aNameSize);
    statement.exec();
}

void TCatalogData::ExecUpdateAlbum(int32_t aGroupID, int32_t aAlbumID, const char* aName, int aNameSize,
                                   const QDate& aReleaseDate, TAlbumType aAlbumType, TAlbumKind aAlbumKind)
{
    SQLite::Statement& statement = Prepared(skUpdateAlbum);
    TStatementReset reset(statement);
    statement.bind(1, aGroupID);
    statement.bind(2, aAlbumID);
    BindName(statement, 3, aName, aNameSize);
    statement.bind(4, int(aAlbumType));
    // An invalid date or a year outside 1 to 9999 is stored as NULL.
    BindDate(statement, 5, aReleaseDate);
    statement.bind(6, int(aAlbumKind));
    statement.exec();
}

void TCatalogData::ExecUpdateSong(int32_t aGroupID, int32_t aAlbumID, int32_t aSongID, const char* aName,
                                  int aNameSize, int32_t aTrackNum, int32_t aDuration, int32_t aBitrate)
{
    SQLite::Statement& statement = Prepared(skUpdateSong);
    TStatementReset reset(statement);
    statement.bind(1, aGroupID);
    statement.bind(2, aAlbumID);
    statement.bind(3, aSongID);
    BindName(statement, 4, aName, aNameSize);
    statement.bind(5, aTrackNum);
    statement.bind(6, aDuration);
    statement.bind(7, aBitrate);
    statement.exec();
}

void TCatalogData::UpdateGroup(int32_t aGroupID, int32_t aVolumeID, const QString& aName)
{
    // The UTF-8 bytes live until ExecUpdateGroup returns, which covers its exec, as the no-copy
    // binding in BindName needs.
    const QByteArray name = aName.toUtf8();
    ExecUpdateGroup(aGroupID, aVolumeID, name.constData(), int(name.size()));
}

void TCatalogData::UpdateAlbum(int32_t aGroupID, int32_t aAlbumID, const QString& aName, const QDate& aReleaseDate,
                               TAlbumType aAlbumType, TAlbumKind aAlbumKind)
{
    const QByteArray name = aName.toUtf8();
    ExecUpdateAlbum(aGroupID, aAlbumID, name.constData(), int(name.size()), aReleaseDate, aAlbumType, aAlbumKind);
}

void TCatalogData::UpdateSong(int32_t aGroupID, int32_t aAlbumID, int32_t aSongID, const QString& aName,
                              int32_t aTrackNum, int32_t aDuration, int32_t aBitrate)
{
    const QByteArray name = aName.toUtf8();
    ExecUpdateSong(aGroupID, aAlbumID, aSongID, name.constData(), int(name.size()), aTrackNum, aDuration, aBitrate);
}
