// The Downloads tab with 2,000 items: time per frame of scrolling the grid by
// a page and of the once-a-second refresh of the rows on screen, against a
// plain table of the same texts (QStandardItemModel, no delegate) measured
// side by side. A frame is a scroll or refresh plus a synchronous repaint.
//   build/bench/downloads/bench_download_grid [items] [frames]
#include "common/BenchUtils.h"

#include "downloads/DownloadsCore.h"
#include "downloads/UserData.h"
#include "downloads/ui/DownloadFrame.h"
#include "downloads/ui/DownloadsModel.h"
#include "net/Connection.h"
#include "net/HttpRequest.h"
#include "settings/Settings.h"

#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTableView>
#include <QTemporaryDir>

#include <SQLiteCpp/SQLiteCpp.h>
#include <pugixml.hpp>

#include <cstdio>
#include <functional>
#include <cstdlib>

namespace {

QString BasketAnswer(int aCount)
{
    QString xml = QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?><response><mydownloads updated=\"yes\" "
                                 "lastupdatedate=\"45000.5\" updatetype=\"full\">");
    for (int i = 1; i <= aCount; ++i) {
        // Every fifth file is still being encoded by the store.
        const int size = i % 5 == 0 ? 0 : 1000000 + i * 1000;
        xml += QStringLiteral("<updated uniqid=\"%1\" filetype=\"1\" groupname=\"Group %2\" albumname=\"Album %3\" "
                              "songname=\"A rather long song title number %1\" tracknum=\"%4\" albumyear=\"2001\" "
                              "format=\"VIP MP3 320 kbps\" fileext=\"mp3\" filesize=\"%5\" filecost=\"0.35\" "
                              "duration=\"%6\" ipport=\"127.0.0.1:9\"/>")
                   .arg(i)
                   .arg(i / 40)
                   .arg(i / 12)
                   .arg(i % 12 + 1)
                   .arg(size)
                   .arg(120 + i % 300);
    }
    return xml + QStringLiteral("</mydownloads></response>");
}

// One frame of scrolling: a page further (back to the top at the end) and a
// synchronous paint; ms.
double ScrollFrame(QTableView& aView)
{
    QScrollBar* bar = aView.verticalScrollBar();
    const auto start = bench::Clock::now();
    const int next = bar->value() + bar->pageStep();
    bar->setValue(next > bar->maximum() ? 0 : next);
    aView.viewport()->repaint();
    return bench::Seconds(start) * 1000.0;
}

// One frame of the refresh: the rows on screen marked changed (aRefresh) and a
// synchronous paint; ms.
double RefreshFrame(QTableView& aView, const std::function<void()>& aRefresh)
{
    const auto start = bench::Clock::now();
    aRefresh();
    aView.viewport()->repaint();
    return bench::Seconds(start) * 1000.0;
}

} // namespace

int main(int argc, char** argv)
{
    // Own home and data folders: nothing of the user's is read or written.
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/sx-bench-XXXXXX"));
    const QByteArray root = home.path().toUtf8();
    ::setenv("HOME", root.constData(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/.local/share").constData(), 1);
    ::setenv("XDG_CONFIG_HOME", (root + "/.config").constData(), 1);
    if (!::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    const int items = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int frames = argc > 2 ? std::atoi(argv[2]) : 200;

    SettingsModule::Start();
    HttpModule::Start();
    Settings().AutoDownloading = false; // nothing goes to the network
    Settings().DownloadFolder = home.path() + QStringLiteral("/music/");
    int result = 0;
    {
        TUserData userData;
        userData.Init(QStringLiteral("bench"));
        userData.UserConnection().exec("PRAGMA synchronous = OFF");
        TConnection connection;
        TDownloadOptions options;
        options.ThreadCount = 2;
        TDownloadFrame frame(nullptr, userData, connection, options);
        frame.resize(1100, 800);
        frame.show();
        pugi::xml_document doc;
        const QByteArray xml = BasketAnswer(items).toUtf8();
        doc.load_buffer(xml.constData(), size_t(xml.size()));
        frame.BasketUpdated(doc);
        frame.Core().Files().FlushPendingSaves();
        QApplication::processEvents();
        TDownloadGrid& grid = *frame.DownloadGrid();
        if (grid.model()->rowCount() != items) {
            std::fprintf(stderr, "expected %d rows, got %d\n", items, grid.model()->rowCount());
            result = 1;
        }

        // The reference: the same texts in a plain table of the same size.
        QStandardItemModel plain(items, DownloadColumnCount);
        for (int row = 0; row < items; ++row)
            for (int column = 0; column < DownloadColumnCount; ++column)
                plain.setItem(row, column,
                              new QStandardItem(frame.Model()->index(row, column).data().toString()));
        QTableView reference;
        reference.setModel(&plain);
        reference.verticalHeader()->hide();
        reference.verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        reference.verticalHeader()->setDefaultSectionSize(grid.verticalHeader()->defaultSectionSize());
        for (int column = 0; column < DownloadColumnCount; ++column)
            reference.setColumnWidth(column, grid.columnWidth(column));
        reference.resize(grid.size());
        reference.show();
        QApplication::processEvents();

        // Frames of the two tables alternate, so both see the same machine load.
        std::vector<double> gridScrolls, plainScrolls, gridRefreshes, plainRefreshes;
        for (int i = 0; i < 20; ++i) { // warm-up
            ScrollFrame(grid);
            ScrollFrame(reference);
        }
        for (int i = 0; i < frames; ++i) {
            gridScrolls.push_back(ScrollFrame(grid));
            plainScrolls.push_back(ScrollFrame(reference));
        }
        const auto refreshPlain = [&] {
            const int first = reference.rowAt(0);
            const int last = reference.rowAt(reference.viewport()->height() - 1);
            emit plain.dataChanged(plain.index(first, 0), plain.index(last, DownloadColumnCount - 1));
        };
        for (int i = 0; i < frames; ++i) {
            gridRefreshes.push_back(RefreshFrame(grid, [&] { frame.RefreshDownloadsGrid(); }));
            plainRefreshes.push_back(RefreshFrame(reference, refreshPlain));
        }
        const double gridScroll = bench::Median(gridScrolls);
        const double plainScroll = bench::Median(plainScrolls);
        const double gridRefresh = bench::Median(gridRefreshes);
        const double plainRefresh = bench::Median(plainRefreshes);
        std::printf("%d items, %d frames, median ms per frame (budget 16 ms)\n", items, frames);
        std::printf("  scroll a page + paint: grid %.3f ms, plain table %.3f ms, ratio %.2f\n", gridScroll,
                    plainScroll, gridScroll / plainScroll);
        std::printf("  refresh rows on screen + paint: grid %.3f ms, plain table %.3f ms, ratio %.2f\n", gridRefresh,
                    plainRefresh, gridRefresh / plainRefresh);
    }
    HttpModule::Stop();
    SettingsModule::Stop();
    return result;
}
