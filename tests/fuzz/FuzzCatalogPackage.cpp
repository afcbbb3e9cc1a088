// Fuzz target: a partial catalog package (the XML entry of the package
// archive) installed on a small generated catalog. An install is all or
// nothing: a refused package leaves the catalog exactly as it was.
#include "catalog/CatalogData.h"
#include "log/LogManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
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
    std::unique_ptr<TCatalogData> Data;
    QByteArray Before;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
    static TWorld world;
    {
        QFile file(world.Package);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(reinterpret_cast<const char*>(aData), qint64(aSize)) != qint64(aSize))
            std::abort();
    }
    bool installed = false;
    try {
        world.Data->InstallPartialUpdate(world.Package);
        installed = true;
    } catch (const std::exception&) {
        // refused: fine, if nothing changed
    }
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
