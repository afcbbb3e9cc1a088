/*
 * Tests the search panel TSearchFrame. SearchText starts a search that runs on its own; a test
 * treats it as done once SearchFinished has fired and Searching() is false. The results model is
 * read back as "type|group|album|song" strings and compared with the expected rows. Opening a row,
 * by double-click, Enter or OpenCatalogItem, is recorded by the fixture's FLinks as an "Open
 * volume group album song referer" call followed by "SaveSearchHistory". Further tests cover
 * catalog browsers placed in tabs, saved column widths, scrolling and how the columns fill the
 * grid's width.
 */
#include "catalog/CatalogUiFixture.h"
#include "catalog/ui/CatalogFrame.h"
#include "catalog/ui/SearchFrame.h"
#include "log/Exception.h"

#include <QHeaderView>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableView>

using namespace catalogtest;
using testutil::WaitFor;

namespace {

// The expected rows for "beat", matched regardless of case. Groups come first (type 1), then
// albums, then songs. Names that do not apply stay empty, so a group row ends in "||".
const QStringList BeatRows = {
    "1|Beat Street Score||", "1|Zebra Beat||", "2|Acid House Crew|Acid Beats|", "3|Zebra Beat|Nice Tunes|A Beat"};

class SearchFrameTest : public CatalogUiTest {
protected:
    TSearchFrame* ShowSearch()
    {
        auto* frame = Own(new TSearchFrame(nullptr));
        FTesters.Add(frame->Model());
        frame->resize(1000, 400);
        frame->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(frame));
        return frame;
    }
    static bool Search(TSearchFrame* aFrame, const QString& aText)
    {
        // The spy is created before the search starts so the signal cannot be missed. The wait
        // also needs Searching() to be false, so a finished signal left over from an older search
        // does not count.
        QSignalSpy finished(aFrame, &TSearchFrame::SearchFinished);
        aFrame->SearchText(aText);
        return WaitFor([&] { return finished.count() > 0 && !aFrame->Searching(); }, 30000);
    }
    static QStringList Rows(TSearchFrame* aFrame)
    {
        QStringList rows;
        for (const TSearchRec& r : aFrame->Model()->Rows())
            rows << QStringLiteral("%1|%2|%3|%4").arg(r.RecType).arg(r.GroupName, r.AlbumName, r.SongName);
        return rows;
    }
    // Returns -1 when no such row is shown.
    static int RowOf(TSearchFrame* aFrame, const QString& aRow) { return int(Rows(aFrame).indexOf(aRow)); }
};

} // namespace

TEST_F(SearchFrameTest, RowsComeAsGroupsThenAlbumsThenSongs)
{
    TSearchFrame* frame = ShowSearch();
    const struct {
        const char* Text;
        QStringList Rows;
    } cases[] = {
        {"beat", BeatRows},
        {" Ze%at ", {"1|Zebra Beat||"}},
        {"%", {}}, // every name: counted below
        {"nothing like this", {}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(Search(frame, QString::fromUtf8(c.Text))) << c.Text;
        // "%" matches every name; 11 + 9 + 14 gives 34 rows. The " Ze%at " case shows that spaces
        // around the text are trimmed and % matches any run of characters.
        if (QString::fromUtf8(c.Text) == QStringLiteral("%"))
            EXPECT_EQ(frame->Model()->rowCount(), 11 + 9 + 14);
        else
            EXPECT_EQ(Rows(frame), c.Rows) << c.Text;
    }
    ASSERT_TRUE(Search(frame, QStringLiteral("beat")));
    TSearchModel* model = frame->Model();
    for (int row = 0; row < model->rowCount(); ++row)
        EXPECT_FALSE(model->index(row, TSearchModel::ImageColumn).data(Qt::DecorationRole).isNull());
    // Row 2 is the first album row of the "beat" results.
    EXPECT_EQ(model->index(2, TSearchModel::ImageColumn).data(Qt::AccessibleTextRole).toString(),
              QStringLiteral("Album"));
    EXPECT_EQ(model->headerData(TSearchModel::SongColumn, Qt::Horizontal, Qt::DisplayRole).toString(),
              QStringLiteral("Song"));
    SaveScreenshot(frame, QStringLiteral("search"));
}

TEST_F(SearchFrameTest, NewerSearchReplacesAnOlderOne)
{
    TSearchFrame* frame = ShowSearch();
    QSignalSpy finished(frame, &TSearchFrame::SearchFinished);
    frame->SearchText(QStringLiteral("o"));
    // The "o" search is replaced before it can finish.
    frame->SearchText(QStringLiteral("beat"));
    ASSERT_TRUE(WaitFor([&] { return finished.count() > 0 && !frame->Searching(); }, 30000));
    EXPECT_EQ(Rows(frame), BeatRows);
    // Nothing of the older search arrives later.
    WaitFor([] { return false; }, 300);
    EXPECT_EQ(Rows(frame), BeatRows);
    EXPECT_EQ(finished.count(), 1);
}

TEST_F(SearchFrameTest, DoubleClickOpensTheRowAndSavesTheHistory)
{
    TSearchFrame* frame = ShowSearch();
    ASSERT_TRUE(Search(frame, QStringLiteral("beat")));
    // Each expected call lists volume, group, album, song and referer. The group row opens with
    // album 0, the album row with album 1, and the song row also carries song 2.
    const struct {
        int Row;
        const char* Call;
    } cases[] = {
        {0, "Open 5 500 0 0 0"},
        {2, "Open 1 70 1 0 0"},
        {3, "Open 1 60 1 2 0"},
    };
    for (const auto& c : cases) {
        FLinks.Calls.clear();
        DoubleClickItem(frame->Grid(), frame->Model()->index(c.Row, TSearchModel::AlbumColumn));
        EXPECT_EQ(FLinks.Calls, QStringList({QString::fromLatin1(c.Call), "SaveSearchHistory"})) << c.Row;
    }
    // Enter on the current row opens it as well.
    FLinks.Calls.clear();
    frame->Grid()->setFocus();
    frame->Grid()->setCurrentIndex(frame->Model()->index(1, TSearchModel::GroupColumn));
    QTest::keyClick(frame->Grid(), Qt::Key_Return);
    EXPECT_EQ(FLinks.Calls, QStringList({"Open 1 60 0 0 0", "SaveSearchHistory"}));
    // Without a current row nothing is opened.
    ASSERT_TRUE(Search(frame, QStringLiteral("nothing like this")));
    FLinks.Calls.clear();
    // Without arguments the current row is opened; after a search with no results there is none.
    frame->OpenCatalogItem();
    EXPECT_TRUE(FLinks.Calls.isEmpty());
}

TEST_F(SearchFrameTest, OpenedRowsShowInTheirSectionsBrowser)
{
    // The main window's part, as a tab widget: the first browser that takes
    // the item gets its tab shown.
    auto* tabs = Own(new QTabWidget);
    QList<TCatalogFrame*> browsers;
    for (int volume : {1, 5, 7}) {
        browsers << new TCatalogFrame(tabs, volume);
        tabs->addTab(browsers.back(), QStringLiteral("Section %1").arg(volume));
    }
    auto* search = new TSearchFrame(tabs);
    FTesters.Add(search->Model());
    tabs->addTab(search, QStringLiteral("Search"));
    // Browsers are tried in order, and only the first one that accepts the item gets its tab made
    // current.
    FLinks.OnOpen = [&](int aVolumeID, int aGroupID, int aAlbumID, int aSongID, int aReferer) {
        for (TCatalogFrame* browser : browsers)
            if (browser->OpenCatalogItem(aVolumeID, aGroupID, aAlbumID, aSongID, aReferer)) {
                tabs->setCurrentWidget(browser);
                return;
            }
    };
    tabs->resize(1150, 600);
    tabs->show();
    tabs->setCurrentWidget(search);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(tabs));
    ASSERT_TRUE(Search(search, QStringLiteral("beat")));
    SaveScreenshot(tabs, QStringLiteral("search-tab"));

    // An album row: its section's tab, the album with its songs.
    DoubleClickItem(search->Grid(), search->Model()->index(RowOf(search, BeatRows[2]), 1));
    EXPECT_EQ(tabs->currentWidget(), browsers[0]);
    ASSERT_TRUE(WaitFor([&] { return browsers[0]->AlbumID() == 1 && !browsers[0]->UpdatesPending(); }));
    EXPECT_EQ(browsers[0]->GroupID(), 70);
    ASSERT_EQ(browsers[0]->Songs().size(), 1u);
    EXPECT_EQ(browsers[0]->Songs()[0].Name, QStringLiteral("Warm Up"));

    // A song row selects the song.
    tabs->setCurrentWidget(search);
    DoubleClickItem(search->Grid(), search->Model()->index(RowOf(search, BeatRows[3]), 3));
    ASSERT_TRUE(WaitFor([&] {
        return browsers[0]->GroupID() == 60 && browsers[0]->AlbumID() == 1 && !browsers[0]->UpdatesPending();
    }));
    // Opening a song row also moves the songs grid's current row to that song.
    EXPECT_EQ(browsers[0]->SongsGrid()->currentIndex().row(), 1);

    // A group row of another section opens that section's tab.
    tabs->setCurrentWidget(search);
    DoubleClickItem(search->Grid(), search->Model()->index(RowOf(search, BeatRows[0]), 1));
    EXPECT_EQ(tabs->currentWidget(), browsers[1]);
    ASSERT_TRUE(WaitFor([&] { return browsers[1]->AlbumID() == 1 && !browsers[1]->UpdatesPending(); }));
    EXPECT_EQ(browsers[1]->GroupID(), 500);
    // Only the browser that accepted the item changed.
    EXPECT_EQ(browsers[0]->GroupID(), 60); // the other browsers stay as they were
}

TEST_F(SearchFrameTest, SavedColumnWidths)
{
    TSearchFrame* frame = ShowSearch();
    // The saved state is a set of key=value lines separated by CRLF.
    const QString state = QStringLiteral("GroupColumnWidth=210\r\nAlbumColumnWidth=220\r\nSongColumnWidth=230");
    QTableView* grid = frame->Grid();
    // The song column takes what the others leave of the grid's width.
    const auto fills = [&] { return grid->horizontalHeader()->length() == grid->viewport()->width(); };
    frame->SetSaveStateText(state);
    EXPECT_TRUE(WaitFor(fills));
    QMap<QString, QString> saved = SaveState::Split(frame->GetSaveStateText());
    EXPECT_EQ(saved.value(QStringLiteral("GroupColumnWidth")), QStringLiteral("210"));
    EXPECT_EQ(saved.value(QStringLiteral("AlbumColumnWidth")), QStringLiteral("220"));
    // The saved song width is the width the column actually has, not the 230 that was loaded,
    // because that column fills the rest of the grid.
    EXPECT_EQ(saved.value(QStringLiteral("SongColumnWidth")), QString::number(grid->columnWidth(TSearchModel::SongColumn)));
    // The value SongColumnWidth=1 makes loading throw, yet the group width given before it is
    // already applied and the album width stays at 220.
    EXPECT_THROW(frame->SetSaveStateText(QStringLiteral("GroupColumnWidth=150\r\nSongColumnWidth=1")), EConvertError);
    EXPECT_EQ(grid->columnWidth(TSearchModel::GroupColumn), 150);
    EXPECT_EQ(grid->columnWidth(TSearchModel::AlbumColumn), 220);
    EXPECT_TRUE(WaitFor(fills));
}

TEST_F(SearchFrameTest, ResultsShowFromTheTopAndFillTheGridsWidth)
{
    TSearchFrame* frame = ShowSearch();
    frame->resize(1200, 200);
    QTableView* grid = frame->Grid();
    const auto columnsWidth = [&] {
        int width = 0;
        for (int column = 0; column < TSearchModel::ColumnCount; ++column)
            width += grid->columnWidth(column);
        return width;
    };
    for (const char* text : {"%", "o", "%"}) {
        SCOPED_TRACE(text);
        // Left at the bottom by the user before the next search.
        grid->scrollToBottom();
        ASSERT_TRUE(Search(frame, QString::fromLatin1(text)));
        // The check on scrolling back to the top only means something if the results are tall
        // enough to scroll.
        ASSERT_GT(grid->verticalScrollBar()->maximum(), 0) << "too few rows to scroll";
        EXPECT_EQ(grid->verticalScrollBar()->value(), 0);
        EXPECT_EQ(grid->rowAt(0), 0);
        EXPECT_TRUE(WaitFor([&] { return columnsWidth() == grid->viewport()->width(); }));
    }
    // Narrower than the columns: the grid scrolls sideways, nothing is squeezed.
    frame->resize(400, 200);
    EXPECT_TRUE(WaitFor([&] { return grid->horizontalScrollBar()->maximum() > 0; }));
    // At 400 pixels wide the group column keeps 300, and the grid scrolls sideways instead of
    // shrinking its columns.
    EXPECT_EQ(grid->columnWidth(TSearchModel::GroupColumn), 300);
    frame->resize(1100, 300);
    // Once the grid is wide again, the columns fill the viewport exactly once more.
    EXPECT_TRUE(WaitFor([&] { return columnsWidth() == grid->viewport()->width(); }));
    SaveScreenshot(frame, QStringLiteral("search-top"));
}
