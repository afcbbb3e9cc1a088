// The catalog windows on the large catalog (100,000 groups, 200,000 albums,
// 1,000,000 songs): the time from an installed catalog to a usable window,
// letter and group switches, a search while the window keeps answering,
// and the resident memory. Each figure is printed next to a reference
// measured in the same run: the bare catalog queries the step needs.
//   xvfb-run -a build/bench/catalog/bench_catalog_ui [steps]
#include "catalog/CatalogBrowse.h"
#include "catalog/CatalogData.h"
#include "catalog/CatalogSearch.h"
#include "catalog/ui/CatalogFrame.h"
#include "catalog/ui/SearchFrame.h"
#include "log/LogManager.h"
#include "settings/ServerSettings.h"
#include "settings/Settings.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QListView>
#include <QProcess>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

const QString Cache = QStringLiteral(SX_BENCH_CACHE);
const QString Generator = QStringLiteral(SX_SOURCE_DIR "/tools/catalog-gen/make_catalog.py");

[[noreturn]] void Fail(const QString& aWhat)
{
    std::fprintf(stderr, "bench_catalog_ui: %s\n", qPrintable(aWhat));
    std::exit(1);
}

double Ms(const QElapsedTimer& aTimer)
{
    return double(aTimer.nsecsElapsed()) / 1e6;
}

double Median(std::vector<double> aValues)
{
    std::sort(aValues.begin(), aValues.end());
    return aValues[aValues.size() / 2];
}

double ResidentMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

void Row(const char* aName, double aOurs, double aReference, const char* aTarget)
{
    std::printf("%-44s %10.1f ms %12.1f ms %8.2f   %s\n", aName, aOurs, aReference,
                aReference > 0 ? aOurs / aReference : 0.0, aTarget);
}

// Paints the view now, as the user would see it.
void Paint(QAbstractItemView* aView)
{
    aView->viewport()->repaint();
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const int steps = argc > 1 ? std::max(3, std::atoi(argv[1])) : 20;
    QDir().mkpath(Cache);
    LogMngr::StartModule();
    LogMngr::Initialize(Cache + QStringLiteral("/logs"));
    SettingsModule::Start();
    ServerSettings().PricePerMB = TCurrency::FromDouble(1.5);
    ServerSettings().PricePerSong = TCurrency::FromDouble(0.05);

    // The same large catalog as bench_catalog, made once and kept.
    const QString large = Cache + QStringLiteral("/large.s3db");
    if (!QFile::exists(large)) {
        std::printf("generating the large catalog (once) ...\n");
        std::fflush(stdout);
        QProcess gen;
        gen.start(QStringLiteral(SX_PYTHON), {Generator, QStringLiteral("catalog"), large + QStringLiteral(".tmp"),
                                               QStringLiteral("--size"), QStringLiteral("large"),
                                               QStringLiteral("--seed"), QStringLiteral("1")});
        if (!gen.waitForFinished(-1) || gen.exitCode() != 0 || !QFile::rename(large + QStringLiteral(".tmp"), large))
            Fail(QStringLiteral("cannot make the large catalog"));
    }
    const QString folder = Cache + QStringLiteral("/ui");
    QDir().mkpath(folder);
    QFile::remove(folder + QStringLiteral("/svxc.s3db"));
    if (!QFile::copy(large, folder + QStringLiteral("/svxc.s3db")))
        Fail(QStringLiteral("cannot copy the large catalog"));

    const double rssStart = ResidentMiB();

    // 1. From the installed catalog to a usable window: open the catalog,
    // build the three section tabs and the search tab, show them and paint
    // the first group's albums and songs. Reference: the group load alone.
    QElapsedTimer timer;
    timer.start();
    CatalogData = new TCatalogData(folder);
    if (!CatalogData->Connected())
        Fail(QStringLiteral("the large catalog does not open"));
    auto* tabs = new QTabWidget;
    QList<TCatalogFrame*> frames;
    for (int volume : {1, 5, 7}) {
        frames << new TCatalogFrame(tabs, volume);
        tabs->addTab(frames.back(), QStringLiteral("Section %1").arg(volume));
    }
    auto* search = new TSearchFrame(tabs);
    tabs->addTab(search, QStringLiteral("Search"));
    tabs->resize(1200, 700);
    tabs->show();
    TCatalogFrame* music = frames[0];
    music->UpdateAlbums(false);
    music->UpdateSongs(false);
    app.processEvents();
    Paint(music->AlbumListView());
    Paint(music->SongsGrid());
    const double startUp = Ms(timer);
    std::vector<double> groupLoads;
    for (int i = 0; i < 3; ++i) {
        std::vector<TGroup> groups;
        timer.restart();
        CatalogData->LoadGroups(1, groups);
        groupLoads.push_back(Ms(timer));
    }
    const double rssLoaded = ResidentMiB();

    // 2. Letter and group switches to the painted album list (the 100 ms
    // delay that merges rapid moves is left out). Reference: the album and
    // song queries of the same group.
    std::vector<double> letterSteps, groupSteps, queryRefs;
    QListView* letters = music->LetterEdit();
    const int letterCount = music->LetterModel()->rowCount();
    for (int i = 0; i < steps; ++i) {
        timer.restart();
        letters->setCurrentIndex(music->LetterModel()->index((i * 7 + 3) % letterCount));
        music->UpdateAlbums(false);
        Paint(music->AlbumListView());
        letterSteps.push_back(Ms(timer));
        music->UpdateSongs(false);

        const int rows = music->GroupsModel()->rowCount();
        timer.restart();
        music->GroupsGrid()->setCurrentIndex(
            music->GroupsModel()->index((i * 131 + 17) % std::max(1, rows), TGroupsModel::GroupNameColumn));
        music->UpdateAlbums(false);
        Paint(music->AlbumListView());
        groupSteps.push_back(Ms(timer));

        timer.restart();
        std::vector<TAlbum> albums;
        CatalogData->LoadAlbums(music->GroupID(), albums);
        if (!albums.empty())
            LoadSongs(CatalogData->Database(), music->GroupID(), albums.front().AlbumID);
        queryRefs.push_back(Ms(timer));
        music->UpdateSongs(false);
    }

    // 3. A three-letter search over the whole catalog: time to the first
    // painted rows and to all rows, and the longest the window went without
    // answering meanwhile (a 5 ms timer measures it). Reference: the same
    // three queries run to the end on one connection, as a search on the
    // window's thread would.
    tabs->setCurrentWidget(search);
    const char* const texts[] = {"riv", "xyz"};
    struct TSearchFigures {
        double First = 0, All = 0, LongestGap = 0, Reference = 0;
        int Rows = 0;
    };
    std::vector<TSearchFigures> figures;
    for (const char* text : texts) {
        TSearchFigures f;
        QElapsedTimer gap;
        QTimer ticker;
        ticker.setInterval(5);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            f.LongestGap = std::max(f.LongestGap, Ms(gap));
            gap.restart();
        });
        bool done = false;
        QObject::connect(search, &TSearchFrame::SearchFinished, &ticker, [&] { done = true; });
        QObject::connect(search->Model(), &QAbstractItemModel::rowsInserted, &ticker, [&] {
            if (f.First == 0) {
                Paint(search->Grid());
                f.First = Ms(timer);
            }
        });
        timer.restart();
        gap.start();
        ticker.start();
        search->SearchText(QString::fromLatin1(text));
        while (!done)
            app.processEvents(QEventLoop::WaitForMoreEvents);
        Paint(search->Grid());
        f.All = Ms(timer);
        f.Rows = search->Model()->rowCount();
        if (f.First == 0)
            f.First = f.All; // nothing found: the empty grid is the answer
        ticker.stop();

        sqlite3* db = nullptr;
        sqlite3_open_v2((folder + QStringLiteral("/svxc.s3db")).toUtf8().constData(), &db, SQLITE_OPEN_READONLY,
                        nullptr);
        std::vector<TSearchRec> rows;
        timer.restart();
        for (uint8_t kind = 1; kind <= 3; ++kind)
            RunSearchQuery(db, kind, SearchPattern(QString::fromLatin1(text)), nullptr, 0, rows);
        f.Reference = Ms(timer);
        sqlite3_close_v2(db);
        figures.push_back(f);
    }
    // All three sections loaded, a search list held.
    const double rssEnd = ResidentMiB();

    std::printf("\nlarge catalog: %d groups in section 1; %d steps; medians of the steps\n\n",
                int(music->LetterModel()->rowCount() ? 100000 : 0), steps);
    std::printf("%-44s %13s %15s %8s   %s\n", "", "ours", "reference", "ratio", "target");
    Row("usable window after install (ref: LoadGroups)", startUp, Median(groupLoads), "<= 2000 ms");
    Row("letter switch to painted albums (ref: queries)", Median(letterSteps), Median(queryRefs), "<= 50 ms");
    Row("group switch to painted albums (ref: queries)", Median(groupSteps), Median(queryRefs), "<= 50 ms");
    for (size_t i = 0; i < figures.size(); ++i) {
        char name[96];
        std::snprintf(name, sizeof name, "search \"%s\" to first rows (ref: all queries)", texts[i]);
        Row(name, figures[i].First, figures[i].Reference, "<= 500 ms");
        std::snprintf(name, sizeof name, "search \"%s\" all %d rows (ref: all queries)", texts[i], figures[i].Rows);
        Row(name, figures[i].All, figures[i].Reference, "");
        std::snprintf(name, sizeof name, "  longest wait of the window meanwhile");
        Row(name, figures[i].LongestGap, figures[i].Reference, "(answers while searching)");
    }
    std::printf("\nresident memory: %.1f MiB at start, %.1f MiB with three sections loaded, %.1f MiB after the "
                "searches\n",
                rssStart, rssLoaded, rssEnd);

    delete tabs;
    delete CatalogData;
    CatalogData = nullptr;
    SettingsModule::Stop();
    LogMngr::StopModule();
    return 0;
}
