/*
 * Tests the catalog browser frame for one catalog volume by driving it through real mouse clicks
 * and key presses and reading its letter, group, album and song models back as plain lists. The
 * frame answers group clicks at once, but loads albums and songs after a delay, so most checks
 * first wait with WaitFor until GroupID, AlbumID and UpdatesPending settle. Calls the frame makes
 * to the main window land in the fixture's FLinks.Calls, and orders go through a replaced
 * OrderSongsFunc, so both can be compared as strings. Settings, the global catalog data and FLinks
 * are shared by each frame a test makes.
 */
#include "catalog/CatalogUiFixture.h"
#include "catalog/ui/CatalogFrame.h"
#include "log/Exception.h"

#include <QApplication>
#include <QCursor>
#include <QHeaderView>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyle>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>

using namespace catalogtest;
using testutil::WaitFor;

namespace {

// Every frame should come from ShowFrame, so the fixture deletes it at the end and model testers
// watch its models for the whole test.
class CatalogFrameTest : public CatalogUiTest {
protected:
    // Own hands the frame to the fixture's QPointer list, so deleting it early inside a test is
    // allowed and TearDown then skips it. Each of the four models gets a Fatal-mode
    // QAbstractItemModelTester, so any inconsistent model signal aborts the test. The fixed
    // 1150x620 size gives the layout checks a known starting area. The window must be exposed
    // before clicks, because they are sent to real viewports.
    TCatalogFrame* ShowFrame(int aVolumeID = 1)
    {
        auto* frame = Own(new TCatalogFrame(nullptr, aVolumeID));
        FTesters.Add(frame->LetterModel());
        FTesters.Add(frame->GroupsModel());
        FTesters.Add(frame->AlbumsModel());
        FTesters.Add(frame->SongsModel());
        frame->resize(1150, 620);
        frame->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(frame));
        return frame;
    }

    // Reads the letters in model order; ClickLetter relies on the position in this list being the
    // model row.
    static QStringList LetterTexts(TCatalogFrame* aFrame)
    {
        QStringList texts;
        for (int row = 0; row < aFrame->LetterModel()->rowCount(); ++row)
            texts << aFrame->LetterModel()->index(row).data().toString();
        return texts;
    }
    // Reads only the name column, one entry per row, in the grid's model order.
    static QStringList GroupNames(TCatalogFrame* aFrame)
    {
        QStringList names;
        for (int row = 0; row < aFrame->GroupsModel()->rowCount(); ++row)
            names << aFrame->GroupsModel()->index(row, TGroupsModel::GroupNameColumn).data().toString();
        return names;
    }
    // Album items as "[Header]" or the album name.
    static QStringList AlbumItems(TCatalogFrame* aFrame)
    {
        QStringList items;
        // A header row is told apart by HeaderRole, not by its text, so a header named "Album"
        // reads "[Album]" while an album of that name would read "Album".
        for (int row = 0; row < aFrame->AlbumsModel()->rowCount(); ++row) {
            const QModelIndex index = aFrame->AlbumsModel()->index(row);
            const QString text = index.data().toString();
            items << (index.data(TAlbumsModel::HeaderRole).toBool() ? QLatin1Char('[') + text + QLatin1Char(']')
                                                                     : text);
        }
        return items;
    }
    // IDs come from the frame's own song vector in its order, not from the grid model.
    static QList<int32_t> SongIDs(TCatalogFrame* aFrame)
    {
        QList<int32_t> ids;
        for (const TSongRec& song : aFrame->Songs())
            ids << song.ID;
        return ids;
    }
    // An ASSERT inside a void helper only returns from the helper: the failure is recorded, but
    // the calling test goes on.
    static void ClickLetter(TCatalogFrame* aFrame, const QString& aText)
    {
        const int row = LetterTexts(aFrame).indexOf(aText);
        ASSERT_GE(row, 0) << aText.toStdString();
        ClickItem(aFrame->LetterEdit(), aFrame->LetterModel()->index(row));
    }
    static void ClickGroup(TCatalogFrame* aFrame, const QString& aName)
    {
        // The row is found by name, so duplicate names would always click the first match.
        const int row = GroupNames(aFrame).indexOf(aName);
        ASSERT_GE(row, 0) << aName.toStdString();
        ClickItem(aFrame->GroupsGrid(), aFrame->GroupsModel()->index(row, TGroupsModel::GroupNameColumn));
    }
    // Waits for the delayed album and song loads of an album.
    static bool WaitForAlbum(TCatalogFrame* aFrame, int32_t aGroupID, int32_t aAlbumID)
    {
        // Songs must be non-empty, so an album with no songs never satisfies the wait and WaitFor
        // returns false. Checking both IDs keeps a previous album's loaded songs from passing the
        // check.
        return WaitFor([&] {
            return aFrame->GroupID() == aGroupID && aFrame->AlbumID() == aAlbumID && !aFrame->UpdatesPending() &&
                   !aFrame->Songs().empty();
        });
    }
    // Finds where the style draws the check box inside the check column cell. A click at the cell
    // centre need not land on the indicator.
    static QPoint CheckBoxCentre(QTableView* aGrid, int aRow)
    {
        const QModelIndex index = aGrid->model()->index(aRow, TSongsModel::SongCheckColumn);
        QStyleOptionViewItem option;
        option.initFrom(aGrid->viewport());
        option.rect = aGrid->visualRect(index);
        // Without HasCheckIndicator and an enabled state, the style would not lay out the
        // indicator rectangle that the delegate draws.
        option.features |= QStyleOptionViewItem::HasCheckIndicator;
        option.state |= QStyle::State_Enabled;
        return aGrid->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, aGrid).center();
    }
};

} // namespace

// Letters come sorted with symbol-led names first, then a "0-9" bucket, then letters. Each letter
// switch makes its first group current at once, while that group's albums arrive later.
TEST_F(CatalogFrameTest, LettersListTheirGroupsAndOpenTheNewestAlbum)
{
    TCatalogFrame* frame = ShowFrame();
    EXPECT_EQ(LetterTexts(frame), QStringList({"!@#", "0-9", "A", "B", "Z"}));
    // The first letter is selected at once; its groups come from three runs
    // of the catalog order.
    EXPECT_EQ(GroupNames(frame), QStringList({"\"Quoted\" Band", "[Bracket] Band", "~Tilde Ensemble"}));
    // Group 30 is the first group of the first letter, selected without any click.
    EXPECT_EQ(frame->GroupID(), 30);

    ClickLetter(frame, QStringLiteral("0-9"));
    EXPECT_EQ(GroupNames(frame), QStringList({"3 Doors Down", "50 Cent"}));
    EXPECT_EQ(frame->GroupID(), 10);
    EXPECT_EQ(frame->GroupsGrid()->currentIndex().row(), 0);

    ClickLetter(frame, QStringLiteral("A"));
    EXPECT_EQ(GroupNames(frame), QStringList({"Abba", "Acid House Crew"}));
    EXPECT_EQ(frame->GroupID(), 50);
    // The group has changed, but AlbumID is still 0 because the album load is deferred.
    EXPECT_EQ(frame->AlbumID(), 0); // the albums follow 100 ms later
    // Album 3 is the newest album of group 50, which is why "Live in Paris" is row 0 and current.
    ASSERT_TRUE(WaitForAlbum(frame, 50, 3));
    EXPECT_EQ(AlbumItems(frame), QStringList({"Live in Paris", "Gold Album", "Second Album"}));
    EXPECT_EQ(frame->AlbumListView()->currentIndex().row(), 0);
    EXPECT_EQ(frame->Songs().front().Name, QStringLiteral("Live Opener"));

    ClickGroup(frame, QStringLiteral("Acid House Crew"));
    ASSERT_TRUE(WaitForAlbum(frame, 70, 1));
    EXPECT_EQ(frame->Songs().front().Name, QStringLiteral("Warm Up"));

    // A group without albums: nothing is left of the previous album's songs.
    ClickLetter(frame, QStringLiteral("0-9"));
    // Clearing the old albums and songs is also deferred, so this is waited for rather than
    // checked at once.
    ASSERT_TRUE(WaitFor([&] { return frame->Songs().empty() && frame->AlbumsModel()->rowCount() == 0; }));
    // The songs panel is hidden whenever there are no songs.
    EXPECT_FALSE(frame->SongsPanel()->isVisible());
}

TEST_F(CatalogFrameTest, SectionWithoutGroupsSaysSoInsteadOfEmptyLists)
{
    // Volume 1 has groups, so the empty label stays hidden there.
    TCatalogFrame* full = ShowFrame(1);
    EXPECT_FALSE(full->EmptyLabel()->isVisible());
    EXPECT_TRUE(full->GroupsGrid()->isVisible());

    // Volume 77 has no groups in the browse catalog, so the frame shows only the label and hides
    // the lists.
    TCatalogFrame* empty = ShowFrame(77);
    EXPECT_EQ(empty->GroupsModel()->rowCount(), 0);
    EXPECT_TRUE(empty->EmptyLabel()->isVisible());
    EXPECT_FALSE(empty->EmptyLabel()->text().isEmpty());
    EXPECT_FALSE(empty->LetterEdit()->isVisible());
    EXPECT_FALSE(empty->GroupsGrid()->isVisible());
    EXPECT_FALSE(empty->SongsGrid()->isVisible());
    SaveScreenshot(empty, QStringLiteral("catalog-empty-section"));
}

TEST_F(CatalogFrameTest, KeyboardScrollingThroughGroupsLoadsOnlyTheLast)
{
    // Opening group 50 first leaves loaded albums and songs behind, so the later key moves have
    // something to replace.
    TCatalogFrame* frame = ShowFrame();
    ClickLetter(frame, QStringLiteral("A"));
    ASSERT_TRUE(WaitForAlbum(frame, 50, 3));
    ClickLetter(frame, QStringLiteral("!@#"));
    // The spies are set up only after pending updates finish, so they count resets caused by the
    // two key presses alone.
    ASSERT_TRUE(WaitFor([&] { return !frame->UpdatesPending(); }));
    QSignalSpy albumLists(frame->AlbumsModel(), &QAbstractItemModel::modelReset);
    QSignalSpy songLists(frame->SongsModel(), &QAbstractItemModel::modelReset);
    frame->GroupsGrid()->setFocus();
    QTest::keyClick(frame->GroupsGrid(), Qt::Key_Down);
    QTest::keyClick(frame->GroupsGrid(), Qt::Key_Down);
    // The current group follows each key press at once: two Downs from the first group of "!@#"
    // reach group 90.
    EXPECT_EQ(frame->GroupID(), 90);
    // Waiting for at least one reset as well as no pending updates makes sure the deferred load
    // has run before counting.
    ASSERT_TRUE(WaitFor([&] { return !frame->UpdatesPending() && albumLists.count() > 0; }));
    // Two moves, one album list: the group the keys stopped at.
    EXPECT_EQ(albumLists.count(), 1);
    EXPECT_EQ(songLists.count(), 1); // no album: the old songs are cleared once
    EXPECT_TRUE(frame->Songs().empty());
}

TEST_F(CatalogFrameTest, GroupingShowsKindHeadersAndOpensTheNewestOfTheLowestKind)
{
    // Set before the frame is built, so its album list is grouped from the first load.
    Settings().AlbumGrouping = true;
    TCatalogFrame* frame = ShowFrame();
    ClickLetter(frame, QStringLiteral("A"));
    // With grouping, album 1 is opened rather than album 3, because the first kind's newest album
    // is preferred over the newest album overall.
    ASSERT_TRUE(WaitForAlbum(frame, 50, 1));
    EXPECT_EQ(AlbumItems(frame),
              QStringList({"[Album]", "Gold Album", "Second Album", "[Live show]", "Live in Paris"}));
    // Row 1, because row 0 is the "[Album]" header.
    EXPECT_EQ(frame->AlbumListView()->currentIndex().row(), 1);
    // Headers cannot be selected.
    EXPECT_FALSE(frame->AlbumsModel()->flags(frame->AlbumsModel()->index(0)) & Qt::ItemIsSelectable);
}

TEST_F(CatalogFrameTest, DetailLineHasTheKindAndTheLocalesShortDate)
{
    // QLocale::setDefault must come before ShowFrame, so each frame formats dates in the locale of
    // its iteration.
    const QLocale locales[] = {QLocale(QLocale::English, QLocale::UnitedStates), QLocale(QLocale::German),
                               QLocale(QLocale::Russian)};
    for (const QLocale& locale : locales) {
        QLocale::setDefault(locale);
        TCatalogFrame* frame = ShowFrame();
        // Group 80's first row is a Single dated 2004-03-01, so its detail is the kind, a comma,
        // and that date in the locale's short form.
        ASSERT_TRUE(frame->OpenCatalogItem(1, 80, 0, 0, 0));
        ASSERT_TRUE(WaitForAlbum(frame, 80, 1));
        EXPECT_EQ(frame->AlbumsModel()->index(0).data(TAlbumsModel::DetailRole).toString(),
                  QStringLiteral("Single, ") + locale.toString(QDate(2004, 3, 1), QLocale::ShortFormat))
            << locale.name().toStdString();
        ASSERT_TRUE(frame->OpenCatalogItem(1, 50, 1, 0, 0));
        ASSERT_TRUE(WaitForAlbum(frame, 50, 1));
        // A plain album shows the date alone.
        EXPECT_EQ(frame->AlbumsModel()->index(1).data(TAlbumsModel::DetailRole).toString(),
                  locale.toString(QDate(2001, 5, 1), QLocale::ShortFormat));
        // The frame is deleted each round; the fixture's QPointer becomes null, so TearDown does
        // not delete it again.
        delete frame;
    }
}

TEST_F(CatalogFrameTest, SongGridShowsDurationSizeAndPrice)
{
    TCatalogFrame* frame = ShowFrame();
    ASSERT_TRUE(frame->OpenCatalogItem(1, 50, 1, 0, 0));
    // With the fixture's 192 Kbps bitrate, price per MB and zero price per song, each price equals
    // its size figure in MB, for example 4.69 MB costs 4.69.
    ASSERT_TRUE(WaitForAlbum(frame, 50, 1));
    TSongsModel* songs = frame->SongsModel();
    const QStringList expected[] = {
        {"1", "First Song", "03:20", "4.69 MB", "4.69"},
        {"2", "Second Song", "01:35", "2.23 MB", "2.23"},
        {"3", "Third Song", "03:00", "4.22 MB", "4.22"},
        {"4", "Fourth Song", "61:40", "86.72 MB", "86.72"}, // past an hour the minutes go on
    };
    ASSERT_EQ(songs->rowCount(), 4);
    for (int row = 0; row < 4; ++row) {
        QStringList cells;
        for (int column : {TSongsModel::SongTrackNumColumn, TSongsModel::SongNameColumn,
                           TSongsModel::SongDurationColumn, TSongsModel::SongSizeColumn, TSongsModel::SongPriceColumn})
            cells << songs->index(row, column).data().toString();
        EXPECT_EQ(cells, expected[row]) << row;
    }
    EXPECT_EQ(songs->headerData(TSongsModel::SongPriceColumn, Qt::Horizontal, Qt::DisplayRole).toString(),
              QStringLiteral("Price, $"));
    EXPECT_TRUE(frame->SongsGrid()->isColumnHidden(TSongsModel::SongIDColumn));
    EXPECT_TRUE(frame->EstimateInfoLabel()->text().startsWith(
        QStringLiteral("File sizes and prices are given for 192 Kbps encoding")));
    EXPECT_FALSE(songs->index(0, TSongsModel::SongPreviewColumn).data(Qt::DecorationRole).isNull());
}

TEST_F(CatalogFrameTest, OrderTakesTheTickedSongsInTrackOrderOrElseAll)
{
    TCatalogFrame* frame = ShowFrame();
    QStringList orders;
    bool result = true;
    // The stub replaces the real order window and records each call as one line; "parent 1" means
    // the frame itself was passed as the parent.
    frame->OrderSongsFunc = [&](QWidget* aParent, int32_t aGroupID, int32_t aAlbumID, const QList<int32_t>& aSongs,
                                TAlbumType aAlbumType, int aAlbumRef) {
        QStringList ids;
        for (int32_t id : aSongs)
            ids << QString::number(id);
        orders << QStringLiteral("%1 %2 [%3] type %4 ref %5 parent %6")
                      .arg(aGroupID)
                      .arg(aAlbumID)
                      .arg(ids.join(QLatin1Char(',')))
                      .arg(int(aAlbumType))
                      .arg(aAlbumRef)
                      .arg(aParent == frame);
        // Returning true stands for a completed order; the frame then asks the main window to
        // refresh the basket.
        return result;
    };
    ASSERT_TRUE(frame->OpenCatalogItem(1, 50, 1, 0, 0));
    ASSERT_TRUE(WaitForAlbum(frame, 50, 1));
    ASSERT_TRUE(frame->OrderButton()->isVisible());

    QTest::mouseClick(frame->OrderButton(), Qt::LeftButton);
    // With nothing ticked, every song goes in track order: IDs 2,3,1,4 are tracks 1 to 4.
    EXPECT_EQ(orders, QStringList({"50 1 [2,3,1,4] type 1 ref 200 parent 1"}));
    EXPECT_EQ(FLinks.Calls, QStringList({"RefreshBasket"}));

    // Tick the fourth and the second row: one click changes a box once.
    QTableView* grid = frame->SongsGrid();
    // Row 3 is ticked before row 1, yet the order below lists the IDs in track order: 3 (track 2),
    // then 4 (track 4).
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, CheckBoxCentre(grid, 3));
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, CheckBoxCentre(grid, 1));
    const bool ticked[] = {false, true, false, true};
    for (int row = 0; row < 4; ++row)
        EXPECT_EQ(frame->Songs()[size_t(row)].Selected, ticked[row]) << row;

    orders.clear();
    FLinks.Calls.clear();
    // A false result must not refresh the basket.
    result = false; // the user closed the order window
    QTest::mouseClick(frame->OrderButton(), Qt::LeftButton);
    EXPECT_EQ(orders, QStringList({"50 1 [3,4] type 1 ref 200 parent 1"}));
    EXPECT_TRUE(FLinks.Calls.isEmpty());
    // The active flag is cleared once the order function returns.
    EXPECT_FALSE(frame->OrderSongsActive());
}

TEST_F(CatalogFrameTest, SecondOrderClickWhileTheWindowIsOpenDoesNothing)
{
    TCatalogFrame* frame = ShowFrame();
    int calls = 0;
    bool activeInside = false;
    frame->OrderSongsFunc = [&](QWidget*, int32_t, int32_t, const QList<int32_t>&, TAlbumType, int) {
        // Read inside the call: the frame counts as busy only while the order function runs.
        ++calls;
        activeInside = frame->OrderSongsActive();
        // The user clicks Order again while the order window is open.
        QTest::mouseClick(frame->OrderButton(), Qt::LeftButton);
        return true;
    };
    ASSERT_TRUE(frame->OpenCatalogItem(1, 60, 1, 0, 0));
    ASSERT_TRUE(WaitForAlbum(frame, 60, 1));
    QTest::mouseClick(frame->OrderButton(), Qt::LeftButton);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(activeInside);
    EXPECT_FALSE(frame->OrderSongsActive());
    EXPECT_EQ(FLinks.Calls, QStringList({"RefreshBasket"}));
}

TEST_F(CatalogFrameTest, FailedOrderIsShownAndTheNextOrderWorks)
{
    TCatalogFrame* frame = ShowFrame();
    int calls = 0;
    // The first call throws, as a failed order would; the second call returns normally.
    frame->OrderSongsFunc = [&](QWidget*, int32_t, int32_t, const QList<int32_t>&, TAlbumType, int) -> bool {
        if (++calls == 1)
            throw Exception(QStringLiteral("At least one song must be selected!"));
        return false;
    };
    ASSERT_TRUE(frame->OpenCatalogItem(1, 60, 1, 0, 0));
    ASSERT_TRUE(WaitForAlbum(frame, 60, 1));
    QString shown;
    // The message box runs its own modal loop, so a zero-delay timer fires inside that loop, finds
    // the box as the active modal widget, records its text and closes it. Without it the click
    // below would never return.
    QTimer::singleShot(0, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            shown = box->text();
            box->accept();
        }
    });
    QTest::mouseClick(frame->OrderButton(), Qt::LeftButton);
    EXPECT_EQ(shown, QStringLiteral("At least one song must be selected!"));
    // The busy flag is reset after an exception too; otherwise the second click would be ignored
    // and calls would stay 1.
    EXPECT_FALSE(frame->OrderSongsActive());
    QTest::mouseClick(frame->OrderButton(), Qt::LeftButton);
    EXPECT_EQ(calls, 2);
}

TEST_F(CatalogFrameTest, PreviewGlyphAndAlbumButtonPlayThroughTheMainWindow)
{
    TCatalogFrame* frame = ShowFrame();
    ASSERT_TRUE(frame->OpenCatalogItem(1, 50, 1, 0, 0));
    ASSERT_TRUE(WaitForAlbum(frame, 50, 1));
    QTableView* grid = frame->SongsGrid();
    // Row 2 is track 3, song ID 1, so playing it records "Play 50 1 1".
    const QModelIndex preview = frame->SongsModel()->index(2, TSongsModel::SongPreviewColumn);
    const QModelIndex name = frame->SongsModel()->index(2, TSongsModel::SongNameColumn);

    // Moves go in through the window, not by warping the display's pointer,
    // which the other window tests running beside this one share.
    const auto hover = [&](const QModelIndex& aIndex) {
        QWidget* top = grid->window();
        // The pointer is moved in window coordinates, so the cursor shape is read after the frame
        // has handled the move.
        QTest::mouseMove(top->windowHandle(), grid->viewport()->mapTo(top, grid->visualRect(aIndex).center()));
        return grid->viewport()->cursor().shape();
    };
    EXPECT_EQ(hover(preview), Qt::PointingHandCursor);
    EXPECT_EQ(hover(name), Qt::ArrowCursor);

    ClickItem(grid, preview);
    // A click outside the preview column must add no call, so the list holds exactly one entry.
    ClickItem(grid, name); // not the preview column: nothing to play
    EXPECT_EQ(FLinks.Calls, QStringList({"Play 50 1 1"}));

    // The note button of the second album item previews that album.
    QListView* albums = frame->AlbumListView();
    // Without grouping, row 2 is album 2. The note button plays it with song 0 and also makes it
    // the current album.
    const QModelIndex second = frame->AlbumsModel()->index(2);
    ClickItem(albums, second, TAlbumDelegate::ButtonRect(albums->visualRect(second)).center());
    EXPECT_EQ(FLinks.Calls.last(), QStringLiteral("Play 50 2 0"));
    EXPECT_EQ(frame->AlbumID(), 2);
}

TEST_F(CatalogFrameTest, EnterOrSpaceOnThePreviewCellOrAnAlbumPlaysIt)
{
    TCatalogFrame* frame = ShowFrame();
    ASSERT_TRUE(frame->OpenCatalogItem(1, 50, 1, 0, 0));
    ASSERT_TRUE(WaitForAlbum(frame, 50, 1));
    QTableView* grid = frame->SongsGrid();
    TSongsModel* songs = frame->SongsModel();
    grid->setFocus();

    // Each case sets the current cell in row 2 and presses one key. Only the preview column plays,
    // and for Return, Enter and Space alike.
    const struct {
        int Column;
        Qt::Key Key;
        bool Plays;
    } cases[] = {
        {TSongsModel::SongPreviewColumn, Qt::Key_Return, true},
        {TSongsModel::SongPreviewColumn, Qt::Key_Enter, true},
        {TSongsModel::SongPreviewColumn, Qt::Key_Space, true},
        {TSongsModel::SongNameColumn, Qt::Key_Return, false},
        {TSongsModel::SongNameColumn, Qt::Key_Space, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "column " << c.Column << " key " << c.Key);
        FLinks.Calls.clear();
        grid->setCurrentIndex(songs->index(2, c.Column));
        QTest::keyClick(grid, c.Key);
        EXPECT_EQ(FLinks.Calls, c.Plays ? QStringList({"Play 50 1 1"}) : QStringList());
    }

    // The space bar on the check box still checks the song, and plays nothing.
    FLinks.Calls.clear();
    const QModelIndex check = songs->index(1, TSongsModel::SongCheckColumn);
    const QVariant before = check.data(Qt::CheckStateRole);
    grid->setCurrentIndex(check);
    // Space on the check column keeps its usual item-view meaning and toggles the box.
    QTest::keyClick(grid, Qt::Key_Space);
    EXPECT_NE(check.data(Qt::CheckStateRole), before);
    EXPECT_TRUE(FLinks.Calls.isEmpty());

    // On an album the keys play the album, as its note button does; a
    // heading plays nothing.
    QListView* albums = frame->AlbumListView();
    albums->setFocus();
    FLinks.Calls.clear();
    albums->setCurrentIndex(frame->AlbumsModel()->index(2));
    QTest::keyClick(albums, Qt::Key_Return);
    EXPECT_EQ(FLinks.Calls, QStringList({"Play 50 2 0"}));
    EXPECT_EQ(frame->AlbumID(), 2);
    // Looks for the first header row and checks only that one; if the list has no header, nothing
    // is checked here.
    for (int row = 0; row < frame->AlbumsModel()->rowCount(); ++row) {
        if (!frame->AlbumsModel()->Item(row).Header)
            continue;
        FLinks.Calls.clear();
        albums->setCurrentIndex(frame->AlbumsModel()->index(row));
        QTest::keyClick(albums, Qt::Key_Space);
        EXPECT_TRUE(FLinks.Calls.isEmpty());
        break;
    }
}

TEST_F(CatalogFrameTest, KeyboardAloneGoesFromALetterToTheOrder)
{
    TCatalogFrame* frame = ShowFrame();
    // The frame must be the active window for setFocus and the key presses below to move keyboard
    // focus.
    QApplication::setActiveWindow(frame);
    int orders = 0;
    frame->OrderSongsFunc = [&](QWidget*, int32_t, int32_t, const QList<int32_t>&, TAlbumType, int) {
        ++orders;
        return false;
    };
    const auto focused = [&] { return frame->focusWidget(); };

    // Enter goes on from a letter to its groups and from a group to its
    // albums, loaded at once.
    frame->LetterEdit()->setFocus();
    frame->LetterEdit()->setCurrentIndex(frame->LetterModel()->index(LetterTexts(frame).indexOf("A")));
    // Return on a letter moves focus on to the groups grid.
    QTest::keyClick(frame->LetterEdit(), Qt::Key_Return);
    EXPECT_EQ(focused(), frame->GroupsGrid());
    QTest::keyClick(frame->GroupsGrid(), Qt::Key_Down);
    // The keypad Enter also counts as Enter. It opens the group with its albums loaded at once, so
    // rowCount is already above zero before any wait.
    QTest::keyClick(frame->GroupsGrid(), Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(focused(), frame->AlbumListView());
    EXPECT_EQ(frame->GroupID(), 70);
    EXPECT_GT(frame->AlbumsModel()->rowCount(), 0);
    ASSERT_TRUE(WaitForAlbum(frame, 70, 1));

    // Tab leaves each list at once, from any cell, on to the order button;
    // Shift+Tab walks back.
    frame->SongsGrid()->setCurrentIndex(frame->SongsModel()->index(0, TSongsModel::SongCheckColumn));
    frame->GroupsGrid()->setCurrentIndex(frame->GroupsModel()->index(0, TGroupsModel::GroupNameColumn));
    const QList<QWidget*> chain = {frame->LetterEdit(), frame->GroupsGrid(), frame->AlbumListView(),
                                   frame->SongsGrid(), frame->OrderButton()};
    // Each pair of neighbours is tested forwards with Tab and back with Shift+Tab, starting from a
    // freshly focused widget each time.
    for (int i = 0; i + 1 < chain.size(); ++i) {
        SCOPED_TRACE(chain[i]->objectName().toStdString());
        chain[i]->setFocus();
        QTest::keyClick(chain[i], Qt::Key_Tab);
        EXPECT_EQ(focused(), chain[i + 1]) << (focused() ? focused()->objectName().toStdString() : "none");
        QTest::keyClick(chain[i + 1], Qt::Key_Backtab, Qt::ShiftModifier);
        EXPECT_EQ(focused(), chain[i]) << (focused() ? focused()->objectName().toStdString() : "none");
    }
    frame->OrderButton()->setFocus();
    // Space on the focused order button starts one order through the stub.
    QTest::keyClick(frame->OrderButton(), Qt::Key_Space);
    EXPECT_EQ(orders, 1);
}

TEST_F(CatalogFrameTest, OpenCatalogItemSelectsGroupAlbumAndSong)
{
    TCatalogFrame* frame = ShowFrame();
    const int32_t group = frame->GroupID();
    // Another section: not this frame's, nothing changes.
    EXPECT_FALSE(frame->OpenCatalogItem(5, 500, 1, 1, 0));
    EXPECT_EQ(frame->GroupID(), group);
    // An unknown group of this section: handled, nothing changes.
    EXPECT_TRUE(frame->OpenCatalogItem(1, 12345, 1, 1, 0));
    EXPECT_EQ(frame->GroupID(), group);

    // Group 60 lies under "Z", so the letter list jumps there. Song 2 then becomes the current row
    // 1 once the album has loaded.
    ASSERT_TRUE(frame->OpenCatalogItem(1, 60, 1, 2, 0));
    EXPECT_EQ(frame->LetterEdit()->currentIndex().data().toString(), QStringLiteral("Z"));
    ASSERT_TRUE(WaitForAlbum(frame, 60, 1));
    EXPECT_EQ(frame->SongsGrid()->currentIndex().row(), 1);

    // The group is selected already: the other album and its song open now.
    ASSERT_TRUE(frame->OpenCatalogItem(1, 60, 2, 1, 0));
    // The group is already current, so the album changes without the delay.
    EXPECT_EQ(frame->AlbumID(), 2);
    ASSERT_TRUE(WaitForAlbum(frame, 60, 2));
    EXPECT_EQ(frame->SongsGrid()->currentIndex().row(), 0);
    ASSERT_TRUE(frame->OpenCatalogItem(1, 60, 1, 3, 0));
    ASSERT_TRUE(WaitFor([&] { return frame->AlbumID() == 1 && frame->SongsGrid()->currentIndex().row() == 2; }));
    // Same album, another song: selected at once.
    ASSERT_TRUE(frame->OpenCatalogItem(1, 60, 1, 1, 0));
    EXPECT_EQ(frame->SongsGrid()->currentIndex().row(), 0);
}

TEST_F(CatalogFrameTest, SongsPanelFillsTheSpaceUnderTheLastRow)
{
    TCatalogFrame* frame = ShowFrame();
    EXPECT_FALSE(frame->SongsPanel()->isVisible()); // no songs yet
    ASSERT_TRUE(frame->OpenCatalogItem(1, 50, 1, 0, 0));
    ASSERT_TRUE(WaitForAlbum(frame, 50, 1));
    // The panel takes the parent's height left after the four song rows, one more row height and
    // 50 pixels, but never less than MIN_PANEL_HEIGHT. For example, 30-pixel rows in a 500-pixel
    // area give 500 - (150 + 50) = 300.
    const auto expected = [&] {
        const int rowHeight = frame->SongsGrid()->verticalHeader()->defaultSectionSize();
        const int area = frame->SongsPanel()->parentWidget()->height();
        return std::max(TCatalogFrame::MIN_PANEL_HEIGHT, area - (rowHeight * (4 + 1) + 50));
    };
    EXPECT_TRUE(frame->SongsPanel()->isVisible());
    EXPECT_TRUE(WaitFor([&] { return frame->SongsPanel()->height() == expected(); }));
    EXPECT_GT(frame->SongsPanel()->height(), TCatalogFrame::MIN_PANEL_HEIGHT);
    // Taller: the panel takes the new space; low: it keeps its least height.
    frame->resize(1150, 800);
    EXPECT_TRUE(WaitFor([&] { return frame->SongsPanel()->height() == expected(); }));
    EXPECT_GT(frame->SongsPanel()->height(), 300);
    // At 150 pixels the formula goes below the minimum, so the panel keeps MIN_PANEL_HEIGHT and
    // stays pinned to the parent's bottom edge.
    frame->resize(1150, 150);
    EXPECT_TRUE(WaitFor([&] { return frame->SongsPanel()->height() == TCatalogFrame::MIN_PANEL_HEIGHT; }));
    EXPECT_EQ(frame->SongsPanel()->geometry().bottom(), frame->SongsPanel()->parentWidget()->height() - 1);
}

TEST_F(CatalogFrameTest, SavedWidthsComeBackAndABadValueStopsTheRest)
{
    TCatalogFrame* frame = ShowFrame();
    // One Name=Width entry per line, separated by CRLF. The round trip must give back exactly this
    // text.
    const QString state = QStringLiteral(
        "GroupWidth=180\r\nAlbumWidth=320\r\nSongTrackNumWidth=30\r\nSongNameWidth=240\r\n"
        "SongDurationWidth=66\r\nSongSizeWidth=77\r\nSongPriceWidth=88");
    frame->SetSaveStateText(state);
    EXPECT_EQ(frame->GetSaveStateText(), state);
    EXPECT_EQ(frame->GroupsGrid()->width(), 180);

    TCatalogFrame* other = ShowFrame();
    // Values are applied in order until one fails to parse. GroupWidth is set, then "wide" throws
    // EConvertError, so SongNameWidth is never read.
    EXPECT_THROW(other->SetSaveStateText(QStringLiteral("GroupWidth=150\r\nAlbumWidth=wide\r\nSongNameWidth=99")),
                 EConvertError);
    EXPECT_EQ(other->GroupsGrid()->width(), 150); // applied before the bad value
    // The name column keeps 200 rather than taking the 99 that came after the bad value.
    EXPECT_EQ(other->SongsGrid()->columnWidth(TSongsModel::SongNameColumn), 200);
}

TEST_F(CatalogFrameTest, SavedPaneWidthsComeBackOnATabNotYetShown)
{
    // The window restores every tab at start-up, most of them hidden and
    // never laid out yet; the panes keep their widths once the tab shows.
    auto* tabs = Own(new QTabWidget);
    auto* shown = new TCatalogFrame(tabs, 1);
    auto* hidden = new TCatalogFrame(tabs, 1);
    tabs->addTab(shown, QStringLiteral("Shown"));
    tabs->addTab(hidden, QStringLiteral("Hidden"));
    tabs->resize(1000, 600);
    tabs->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(tabs));
    const QString state = QStringLiteral(
        "GroupWidth=250\r\nAlbumWidth=260\r\nSongTrackNumWidth=30\r\nSongNameWidth=240\r\n"
        "SongDurationWidth=66\r\nSongSizeWidth=77\r\nSongPriceWidth=88");
    // Set while the tab has never been shown or laid out.
    hidden->SetSaveStateText(state);
    // Saved again before it ever shows: nothing is lost.
    EXPECT_EQ(hidden->GetSaveStateText().toStdString(), state.toStdString());
    tabs->setCurrentWidget(hidden);
    // The widths are applied only once the tab is shown and laid out, so this is waited for.
    EXPECT_TRUE(WaitFor([&] { return hidden->GroupsGrid()->width() == 250; })) << hidden->GroupsGrid()->width();
    EXPECT_EQ(hidden->AlbumListView()->width(), 260);
    EXPECT_EQ(hidden->GetSaveStateText().toStdString(), state.toStdString());
    // The songs take the rest of the width.
    EXPECT_GT(hidden->SongsGrid()->width(), 300);
    SaveScreenshot(tabs, QStringLiteral("catalog-restored-panes"));
}

// A plain test without the fixture, so it restores the default locale itself at the end.
TEST(SavedWidths, EveryLocaleReadsBackItsOwnAndPlainDigits)
{
    const QLocale before;
    for (const QLocale& locale : {QLocale(QLocale::English, QLocale::UnitedStates), QLocale(QLocale::German),
                                  QLocale(QLocale::Arabic, QLocale::Egypt)}) {
        SCOPED_TRACE(locale.name().toStdString());
        QLocale::setDefault(locale);
        // Formatted in the current default locale, and read back below under the same locale.
        const QString text = SaveState::WidthText(12345);
        // No group separator: "12.345" would read back as 12 elsewhere.
        EXPECT_EQ(text.size(), 5) << text.toStdString();
        // "Plain" checks that ASCII digits are accepted under every locale, "Bad" that text
        // throws, and "Missing" that an absent key throws too.
        const QMap<QString, QString> values = {{"Own", text}, {"Plain", "2345"}, {"Bad", "wide"}};
        EXPECT_EQ(SaveState::WidthValue(values, QStringLiteral("Own")), 12345);
        EXPECT_EQ(SaveState::WidthValue(values, QStringLiteral("Plain")), 2345);
        EXPECT_THROW(SaveState::WidthValue(values, QStringLiteral("Bad")), EConvertError);
        EXPECT_THROW(SaveState::WidthValue(values, QStringLiteral("Missing")), EConvertError);
    }
    QLocale::setDefault(before);
}

TEST_F(CatalogFrameTest, EveryGroupOfTheDemoCatalogIsListedUnderItsLetterOnce)
{
    // The demo catalog: accented, Cyrillic, digit- and symbol-led names.
    delete CatalogData;
    MakeCatalog(CatalogPath(), QStringLiteral("demo"), 3);
    CatalogData = new TCatalogData(FDir.path() + QStringLiteral("/db"));
    ASSERT_TRUE(CatalogData->Connected());
    for (int volume : {1, 5, 7}) {
        std::vector<TGroup> groups;
        // Reads the volume's full group list straight from the catalog data, as the reference to
        // compare against.
        CatalogData->LoadGroups(volume, groups);
        TCatalogFrame* frame = ShowFrame(volume);
        QStringList listed;
        for (int row = 0; row < frame->LetterModel()->rowCount(); ++row) {
            // Clicking every letter in turn collects each group the frame can list under any
            // letter.
            ClickItem(frame->LetterEdit(), frame->LetterModel()->index(row));
            const QChar letter = frame->LetterModel()->Letter(row);
            for (const QString& name : GroupNames(frame)) {
                // Each listed name must belong to the letter it appears under, as GetGroupLetter
                // computes it.
                EXPECT_EQ(GetGroupLetter(name), letter) << name.toStdString();
                listed << name;
            }
        }
        QStringList all;
        for (const TGroup& group : groups)
            all << group.Name;
        // Both lists are sorted before comparing, so a group listed twice or missing makes them
        // differ.
        listed.sort();
        all.sort();
        EXPECT_EQ(listed, all) << volume;
        if (volume == 1) {
            // The screenshot waits for the deferred loads, so it shows the finished lists.
            ASSERT_TRUE(WaitFor([&] { return !frame->UpdatesPending(); }));
            SaveScreenshot(frame, QStringLiteral("catalog-demo-music"));
        }
    }
}
