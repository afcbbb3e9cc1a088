// Fuzz target: basket answers applied to a download list on a real user
// database. Each input is two answers separated by a NUL byte, so updates,
// deletions and size changes meet items that already exist.
#include "downloads/Files.h"
#include "downloads/UserData.h"
#include "log/Exception.h"
#include "log/LogManager.h"
#include "settings/Settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <SQLiteCpp/SQLiteCpp.h>
#include <pugixml.hpp>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct TWorld {
    TWorld()
    {
        static int argc = 1;
        static char name[] = "fuzz_basket";
        static char* argv[] = {name, nullptr};
        // The user database goes to a private home.
        qputenv("HOME", Home.path().toLocal8Bit());
        qputenv("XDG_DATA_HOME", (Home.path() + QStringLiteral("/data")).toLocal8Bit());
        App = std::make_unique<QCoreApplication>(argc, argv);
        SettingsModule::Start();
        Settings().DownloadFolder = Home.path() + QStringLiteral("/music/");
        Settings().Publish();
        LogMngr::SetObjMessageHandler([](const TMessageRec&) {});
        UserData = std::make_unique<TUserData>();
        UserData->Init(QStringLiteral("fuzz"));
        UserData->UserConnection().exec("PRAGMA synchronous = OFF");
    }
    QTemporaryDir Home;
    std::unique_ptr<QCoreApplication> App;
    std::unique_ptr<TUserData> UserData;
};

void ApplyAnswer(TFiles& aFiles, const char* aData, size_t aSize)
{
    pugi::xml_document doc;
    if (!doc.load_buffer(aData, aSize))
        return;
    double date = 0;
    try {
        aFiles.UpdateFiles(doc, date);
    } catch (const Exception&) {
        // refused: fine
    }
    aFiles.FlushPendingSaves();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
    static TWorld world;
    world.UserData->UserConnection().exec("delete from Downloads");
    TFiles files(*world.UserData);
    files.Load();
    const char* data = reinterpret_cast<const char*>(aData);
    const void* nul = std::memchr(data, 0, aSize);
    const size_t first = nul ? size_t(static_cast<const char*>(nul) - data) : aSize;
    ApplyAnswer(files, data, first);
    if (nul)
        ApplyAnswer(files, data + first + 1, aSize - first - 1);
    // Every item can be named and begun without a crash.
    for (int i = 0; i < files.Count(); ++i) {
        TFileItem* item = files.Items(i);
        item->GetDisplayName();
        item->ShortFormat();
        item->DownloadProgress();
    }
    return 0;
}
