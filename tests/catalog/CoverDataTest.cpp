/*
 * Tests the album-cover pipeline: how cover URL templates are expanded, the picture list held by
 * TCoverData, and its download thread against a local TDemoStore server. Each fixture test points
 * the cover URL at the store and uses Control to set delays or missing and broken pictures. It
 * then queues album UIDs with DownloadCover and polls with WaitFor until GetCoverIndex turns
 * nonzero; index 0 is the placeholder, so nonzero means the picture arrived. The store's request
 * log shows which paths were fetched and in what order. The last two tests drive a TCatalogFrame
 * to check that album rows show either the placeholder or the downloaded pictures.
 */
#include "catalog/CatalogUiFixture.h"
#include "catalog/ui/CatalogFrame.h"
#include "common/DemoStore.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QMessageBox>
#include <QSignalSpy>

using namespace catalogtest;
using testutil::TDemoStore;
using testutil::WaitFor;

namespace {

class CoverDataTest : public CatalogUiTest {
protected:
    // An ASSERT failure here only returns from this helper, so the calling test keeps running. The
    // template asks for pic=2, but the paths and queries checked below expect pic=1, because
    // CoverUrl rewrites that parameter.
    void UseStore(TDemoStore& aStore)
    {
        ASSERT_TRUE(aStore.IsRunning());
        ServerSettings().CoversUrl = aStore.Url(QStringLiteral("/covers/%GROUP%/%ALBUM%.jpg?pic=2"));
    }
    // The cover paths the store was asked for, in order.
    static QStringList CoverRequests(TDemoStore& aStore)
    {
        QStringList paths;
        for (const QJsonValue& request : aStore.Requests()) {
            const QString path = request.toObject().value(QStringLiteral("path")).toString();
            // Only cover fetches are kept; other requests to the store are ignored. The stored
            // path has no query string, so it compares as "/covers/50/1.jpg".
            if (path.startsWith(QStringLiteral("/covers/")))
                paths << path;
        }
        return paths;
    }
    // Returns false as soon as any visible top-level QMessageBox exists, because failed downloads
    // must not pop up an error dialog.
    static bool NoMessageBox()
    {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (qobject_cast<QMessageBox*>(widget) && widget->isVisible())
                return false;
        return true;
    }
};

} // namespace

// A UID is "group.album". "50.3" fills %GROUP% with 50 and %ALBUM% with 3, matching the
// placeholders in any case. A pic=2 parameter becomes pic=1 in any case, but "x=pic=2" keeps its
// value. A UID with no dot, a non-numeric group or a negative group gives an empty URL.
TEST(CoverUrlTest, FillsGroupAndAlbumAndAsksForTheSmallPicture)
{
    const struct {
        const char* Template;
        const char* UID;
        const char* Url;
    } cases[] = {
        {"http://h/covers/%GROUP%/%ALBUM%.jpg?pic=2", "50.3", "http://h/covers/50/3.jpg?pic=1"},
        {"http://h/c?g=%GROUP%&a=%ALBUM%&PIC=2&x=pic=2", "7.1", "http://h/c?g=7&a=1&pic=1&x=pic=2"},
        {"http://h/c?g=%group%&a=%Album%&Pic=2", "120.15", "http://h/c?g=120&a=15&pic=1"},
        {"http://h/c?g=%GROUP%", "7.1", "http://h/c?g=7"},
        {"http://h/c?g=%GROUP%", "7", ""},     // not a UID
        {"http://h/c?g=%GROUP%", "x.1", ""},
        {"http://h/c?g=%GROUP%", "-3.1", ""},
    };
    // The streamed template and UID name the failing case in the test output.
    for (const auto& c : cases)
        EXPECT_EQ(TCoverDownloadThread::CoverUrl(QString::fromUtf8(c.Template), QString::fromUtf8(c.UID)),
                  QString::fromUtf8(c.Url))
            << c.Template << " " << c.UID;
}

// A fresh TCoverData holds a single 100x100 placeholder, so any unknown UID maps to 0. AddCover
// returns the new index, or 0 for a UID already stored or a null pixmap. The refused null picture
// does not reserve "1.2", so the real one later gets index 2.
TEST_F(CoverDataTest, PlaceholderIsPictureZeroAndAddCoverRefusesEmptyOrKnownNames)
{
    CoverData = new TCoverData;
    EXPECT_EQ(CoverData->CoverCount(), 1);
    EXPECT_EQ(CoverData->Cover(0).size(), QSize(100, 100));
    EXPECT_EQ(CoverData->GetCoverIndex(QStringLiteral("1.1")), 0);
    QPixmap picture(80, 60);
    picture.fill(Qt::red);
    EXPECT_EQ(CoverData->AddCover(QStringLiteral("1.1"), picture), 1);
    EXPECT_EQ(CoverData->AddCover(QStringLiteral("1.1"), picture), 0);
    EXPECT_EQ(CoverData->AddCover(QStringLiteral("1.2"), QPixmap()), 0);
    EXPECT_EQ(CoverData->AddCover(QStringLiteral("1.2"), picture), 2);
    EXPECT_EQ(CoverData->Cover(2).size(), QSize(80, 60)); // kept at its own size
}

TEST_F(CoverDataTest, ChangingGroupDropsTheCoversStillQueued)
{
    TDemoStore store;
    UseStore(store);
    // The 600 ms delay on each picture keeps 50.2 and 50.3 waiting in the queue while 50.1 is
    // being fetched.
    store.Control(QByteArray(R"({"covers": {"delay_ms": 600}})"));
    CoverData = new TCoverData;
    for (const char* uid : {"50.1", "50.2", "50.3"})
        CoverData->DownloadCover(QString::fromLatin1(uid));
    // The thread is fetching 50.1 when the user moves on to group 60.
    ASSERT_TRUE(WaitFor([&] { return CoverRequests(store).size() == 1; }, 20000));
    CoverData->DownloadCover(QStringLiteral("60.1"));
    CoverData->DownloadCover(QStringLiteral("60.2"));
    // 60.2 was queued last, so once it is in, the queue has been fully worked through.
    ASSERT_TRUE(WaitFor([&] { return CoverData->GetCoverIndex(QStringLiteral("60.2")) > 0; }, 30000));
    // Only 50.1 was fetched from group 50. Queuing covers of another group dropped 50.2 and 50.3,
    // which had not been requested yet.
    EXPECT_EQ(CoverRequests(store), QStringList({"/covers/50/1.jpg", "/covers/60/1.jpg", "/covers/60/2.jpg"}));
    EXPECT_GT(CoverData->GetCoverIndex(QStringLiteral("50.1")), 0); // the one in flight still arrives
    EXPECT_EQ(CoverData->GetCoverIndex(QStringLiteral("50.2")), 0);
    // Each request asked for the small picture.
    const QJsonArray requests = store.Requests();
    for (const QJsonValue& request : requests) {
        const QJsonObject object = request.toObject();
        if (object.value(QStringLiteral("path")).toString().startsWith(QStringLiteral("/covers/"))) {
            // The store logs the query as an array of [name, value] pairs, so this reads the value
            // of the first pair, the pic parameter, which must be "1".
            EXPECT_EQ(object.value(QStringLiteral("query")).toArray().at(0).toArray().at(1).toString(),
                      QStringLiteral("1"));
        }
    }
}

TEST_F(CoverDataTest, ClosingDoesNotWaitForASlowPicture)
{
    TDemoStore store;
    UseStore(store);
    // Two minutes of delay means the request is still hanging when the object is deleted below.
    store.Control(QByteArray(R"({"covers": {"delay_ms": 120000}})"));
    CoverData = new TCoverData;
    CoverData->DownloadCover(QStringLiteral("50.1"));
    ASSERT_TRUE(WaitFor([&] { return CoverRequests(store).size() == 1; }, 20000));
    QElapsedTimer closing;
    closing.start();
    delete CoverData;
    // Clearing the pointer leaves no deleted object in the fixture's member.
    CoverData = nullptr;
    EXPECT_LT(closing.elapsed(), 60000); // far below the store's two minutes
}

TEST_F(CoverDataTest, SameAlbumQueuedTwiceGivesOnePicture)
{
    TDemoStore store;
    UseStore(store);
    CoverData = new TCoverData;
    QSignalSpy added(CoverData, &TCoverData::CoverAdded);
    CoverData->DownloadCover(QStringLiteral("50.1"));
    CoverData->DownloadCover(QStringLiteral("50.1"));
    CoverData->DownloadCover(QStringLiteral("50.2"));
    // 50.2 comes last: when it is in, both answers for 50.1 were handled.
    ASSERT_TRUE(WaitFor([&] { return CoverData->GetCoverIndex(QStringLiteral("50.2")) > 0; }, 30000));
    // Both copies of 50.1 were fetched, but AddCover refused the second one. So only two
    // CoverAdded signals fired, and the count is 3: the placeholder plus two albums.
    EXPECT_EQ(CoverRequests(store).count(QStringLiteral("/covers/50/1.jpg")), 2);
    EXPECT_EQ(added.count(), 2);
    EXPECT_EQ(CoverData->CoverCount(), 3);
    EXPECT_EQ(FLinks.Covers, QStringList({"50.1=1", "50.2=2"}));
    // The picture is the album's own: the store draws each album differently.
    EXPECT_NE(CoverData->Cover(1).toImage(), CoverData->Cover(2).toImage());
}

TEST_F(CoverDataTest, MissingOrBrokenPicturesKeepThePlaceholder)
{
    TDemoStore store;
    UseStore(store);
    // 50.1 is queued last, so its arrival means both failing pictures have already been handled.
    store.Control(QByteArray(R"({"covers": {"missing": ["50.2"], "broken": ["50.3"]}})"));
    CoverData = new TCoverData;
    for (const char* uid : {"50.2", "50.3", "50.1"})
        CoverData->DownloadCover(QString::fromLatin1(uid));
    ASSERT_TRUE(WaitFor([&] { return CoverData->GetCoverIndex(QStringLiteral("50.1")) > 0; }, 30000));
    EXPECT_EQ(CoverData->GetCoverIndex(QStringLiteral("50.2")), 0);
    EXPECT_EQ(CoverData->GetCoverIndex(QStringLiteral("50.3")), 0);
    // Two pictures: the placeholder plus 50.1. The failed albums added nothing.
    EXPECT_EQ(CoverData->CoverCount(), 2);
    EXPECT_TRUE(NoMessageBox());
}

TEST_F(CoverDataTest, StoreDownLeavesPlaceholdersAndNoErrorBox)
{
    QString deadUrl;
    {
        // The store only lives inside this block, so the URL points at a closed port once the
        // block ends.
        TDemoStore store; // a port nobody listens on any more
        deadUrl = store.Url(QStringLiteral("/covers/%GROUP%/%ALBUM%.jpg?pic=2"));
    }
    ServerSettings().CoversUrl = deadUrl;
    CoverData = new TCoverData;
    TCatalogFrame* frame = Own(new TCatalogFrame(nullptr, 1));
    frame->resize(1150, 450);
    frame->show();
    ASSERT_TRUE(frame->OpenCatalogItem(1, 50, 1, 0, 0));
    ASSERT_TRUE(WaitFor([&] { return frame->AlbumID() == 1 && !frame->UpdatesPending(); }));
    // Give the cover thread time to fail on all three albums.
    WaitFor([] { return false; }, 1500);
    for (int row = 0; row < frame->AlbumsModel()->rowCount(); ++row)
        EXPECT_EQ(frame->AlbumsModel()->index(row).data(TAlbumsModel::CoverIndexRole).toInt(), 0);
    // Nothing beyond the placeholder was added.
    EXPECT_EQ(CoverData->CoverCount(), 1);
    EXPECT_TRUE(NoMessageBox());
    EXPECT_EQ(frame->Songs().size(), 4u); // the browser works on
    SaveScreenshot(frame, QStringLiteral("catalog-nocover"));
}

TEST_F(CoverDataTest, MusicTabShowsTheCoversAsTheyArrive)
{
    TDemoStore store;
    UseStore(store);
    // AlbumGrouping is switched on here; this test exercises the albums model with the
    // CoverIndexRole and RowOfAlbum lookups below.
    Settings().AlbumGrouping = true;
    CoverData = new TCoverData;
    TCatalogFrame* frame = Own(new TCatalogFrame(nullptr, 1));
    FTesters.Add(frame->AlbumsModel());
    // Each downloaded cover is forwarded to the frame, which updates the album row that shows it.
    FLinks.OnCover = [&](const QString& aUID, int aIndex) { frame->CoverDownloaded(aUID, aIndex); };
    frame->resize(1150, 620);
    frame->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame));
    ASSERT_TRUE(frame->OpenCatalogItem(1, 50, 1, 0, 0));
    TAlbumsModel* albums = frame->AlbumsModel();
    ASSERT_TRUE(WaitFor(
        [&] {
            int covered = 0;
            for (int row = 0; row < albums->rowCount(); ++row)
                covered += albums->index(row).data(TAlbumsModel::CoverIndexRole).toInt() > 0;
            // Counts album rows whose cover index is nonzero; all three albums of group 50 must
            // have their picture.
            return covered == 3 && !frame->UpdatesPending();
        },
        30000));
    // A cover of another group changes nothing here.
    EXPECT_FALSE(frame->CoverDownloaded(QStringLiteral("60.1"), 1));
    // The pictures the browser shows are the ones that arrived.
    const int row = albums->RowOfAlbum(1);
    EXPECT_EQ(albums->index(row).data(Qt::DecorationRole).value<QPixmap>().toImage(),
              CoverData->Cover(CoverData->GetCoverIndex(QStringLiteral("50.1"))).toImage());
    // Albums shown again are not asked for again.
    const int asked = CoverRequests(store).size();
    ASSERT_TRUE(frame->OpenCatalogItem(1, 60, 0, 0, 0));
    ASSERT_TRUE(frame->OpenCatalogItem(1, 50, 1, 0, 0));
    ASSERT_TRUE(WaitFor([&] { return frame->GroupID() == 50 && !frame->UpdatesPending(); }));
    // Exactly three group-50 fetches in total, so returning to the group reused the pictures
    // already held instead of requesting them again.
    EXPECT_EQ(CoverRequests(store).filter(QStringLiteral("/covers/50/")).size(), 3);
    // Only a lower bound, since opening group 60 may itself have fetched covers.
    EXPECT_GE(CoverRequests(store).size(), asked);
    // Tick a song for the picture.
    frame->SongsModel()->setData(frame->SongsModel()->index(1, TSongsModel::SongCheckColumn), Qt::Checked,
                                 Qt::CheckStateRole);
    // Gives the view a moment to repaint the checked song before the screenshot.
    QTest::qWait(50);
    SaveScreenshot(frame, QStringLiteral("catalog-music"));
}
