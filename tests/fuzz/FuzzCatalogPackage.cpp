// Fuzz target: a partial catalog package installed on a small generated
// catalog. An input that starts as a ZIP archive does is the package as
// downloaded and is unpacked first; any other input is its XML entry. An
// install is all or nothing: a refused package leaves the catalog exactly
// as it was.
#include "catalog/CatalogData.h"
#include "catalog/CatalogUpdater.h"
#include "log/LogManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

namespace {

// Every row of the catalog, in key order.
QByteArray Dump(TCatalogData& aData)
{
    QByteArray out;
    for (const char* sql : {"select * from Version", "select * from Groups order by GroupID",
                            "select * from Albums order by GroupID, AlbumID",
                            "select * from Songs order by GroupID, AlbumID, SongID"}) {
        SQLite::Statement q(aData.Database(), sql);
        while (q.executeStep()) {
            for (int i = 0; i < q.getColumnCount(); ++i) {
                const SQLite::Column c = q.getColumn(i);
                out += QByteArray::number(c.getType()) + ':' + QByteArray(c.getText()) + '|';
            }
            out += '\n';
        }
    }
    return out;
}

struct TWorld {
    TWorld()
    {
        static int argc = 1;
        static char name[] = "fuzz_catalogpackage";
        static char* argv[] = {name, nullptr};
        App = std::make_unique<QCoreApplication>(argc, argv);
        LogMngr::SetObjMessageHandler([](const TMessageRec&) {});
        // The tests' generator makes the catalog: 5 groups, 10 albums, 30 songs, version 1.
        Pristine = Dir.path() + QStringLiteral("/pristine.s3db");
        const int code = QProcess::execute(QStringLiteral("python3"),
                                           {QStringLiteral(SX_SOURCE_DIR "/tools/catalog-gen/make_catalog.py"),
                                            QStringLiteral("catalog"), Pristine, QStringLiteral("--size"),
                                            QStringLiteral("tiny"), QStringLiteral("--version"), QStringLiteral("1")});
        if (code != 0 || !QFile::exists(Pristine)) {
            std::fprintf(stderr, "fuzz_catalogpackage: the catalog generator failed\n");
            std::abort();
        }
        Folder = Dir.path() + QStringLiteral("/db");
        QDir().mkpath(Folder);
        Package = Dir.path() + QStringLiteral("/svxc_000002.xml");
        UnpackFolder = Dir.path() + QStringLiteral("/unpack");
        QDir().mkpath(UnpackFolder);
        Archive = UnpackFolder + QStringLiteral("/package-x.zip");
        Restore();
    }
    void Restore()
    {
        Data.reset();
        const QString path = Folder + QStringLiteral("/svxc.s3db");
        QFile::remove(path);
        QFile::copy(Pristine, path);
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        Data = std::make_unique<TCatalogData>(Folder);
        if (!Data->Connected())
            std::abort();
        Data->Database().exec("PRAGMA synchronous = OFF");
        Before = Dump(*Data);
    }
    QTemporaryDir Dir;
    std::unique_ptr<QCoreApplication> App;
    QString Pristine;
    QString Folder;
    QString Package;
    QString UnpackFolder;
    QString Archive;
    std::unique_ptr<TCatalogData> Data;
    QByteArray Before;
};

void WriteInput(const QString& aPath, const uint8_t* aData, size_t aSize)
{
    QFile file(aPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(reinterpret_cast<const char*>(aData), qint64(aSize)) != qint64(aSize))
        std::abort();
}

// The unpacked entry (empty when refused); the archive's folder then holds
// the archive and that entry only.
QString Unpack(TWorld& aWorld)
{
    QString unpacked;
    try {
        unpacked = UnpackCatalogPackage(aWorld.Archive, 1 << 20);
    } catch (const std::exception&) {
        // refused: fine, if it left nothing behind
    }
    QStringList expected{QStringLiteral("package-x.zip")};
    if (!unpacked.isEmpty()) {
        if (QFileInfo(unpacked).absolutePath() != QFileInfo(aWorld.UnpackFolder).absoluteFilePath()) {
            std::fprintf(stderr, "fuzz_catalogpackage: an entry was unpacked outside its folder\n");
            std::abort();
        }
        expected.append(QFileInfo(unpacked).fileName());
    }
    QStringList found = QDir(aWorld.UnpackFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    found.sort();
    expected.sort();
    if (found != expected) {
        std::fprintf(stderr, "fuzz_catalogpackage: the unpack folder holds %s\n", qPrintable(found.join(QLatin1Char(' '))));
        std::abort();
    }
    QFile::remove(aWorld.Archive);
    return unpacked;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
    static TWorld world;
    QString package = world.Package;
    if (aSize >= 2 && aData[0] == 'P' && aData[1] == 'K') {
        WriteInput(world.Archive, aData, aSize);
        package = Unpack(world);
        if (package.isEmpty())
            return 0;
    } else {
        WriteInput(world.Package, aData, aSize);
    }
    bool installed = false;
    try {
        world.Data->InstallPartialUpdate(package);
        installed = true;
    } catch (const std::exception&) {
        // refused: fine, if nothing changed
    }
    if (package != world.Package)
        QFile::remove(package);
    if (!installed) {
        if (!world.Data->Connected() || world.Data->DataVersion() != 1 || Dump(*world.Data) != world.Before) {
            std::fprintf(stderr, "fuzz_catalogpackage: a refused package changed the catalog\n");
            std::abort();
        }
        return 0;
    }
    // The catalog file holds the newer version the package brought.
    world.Data->ReadVersion();
    if (world.Data->DataVersion() <= 1)
        std::abort();
    world.Restore();
    return 0;
}
