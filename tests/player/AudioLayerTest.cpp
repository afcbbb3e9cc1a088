// The audio layer against the demo store's preview streams: states, pause,
// byte positions, the error codes of failing addresses, playlists.
#include "player/AudioLayer.h"
#include "player/Playlists.h"

#include "common/DemoStore.h"
#include "common/TestUtils.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace {

// Wide for a loaded machine (the store makes each excerpt on first use);
// the time-out case sets its own short one.
constexpr DWORD NetTimeoutMs = 30000;
// Used only by the case whose server never answers, so that case ends quickly.
constexpr DWORD ShortTimeoutMs = 2000;
// One excerpt: 3 s of mono 16-bit sound at 44100 Hz.
constexpr QWORD ExcerptBytes = 3 * 44100 * 2;

// Passes the URL as UTF-16 with BASS_UNICODE, offset 0 and no download callback. It returns 0 on
// failure, and BASS_ErrorGetCode tells why.
HSTREAM Create(const QString& aUrl)
{
    return BASS_StreamCreateURL(aUrl.utf16(), 0, BASS_UNICODE, nullptr, nullptr);
}

// A local port nobody listens on.
int ClosedPort()
{
    // Binding to port 0 makes the kernel pick a free loopback port. Closing the socket afterwards
    // leaves nothing listening there, so a connection to it is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A server that takes connections (the kernel accepts them) and never says a word.
class TSilentServer {
public:
    TSilentServer()
    {
        // Listening with a backlog of 16 and never calling accept: the kernel completes
        // connections into the backlog, but no byte is ever sent.
        FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(FSocket, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(FSocket, 16);
        socklen_t len = sizeof(addr);
        ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&addr), &len);
        FPort = ntohs(addr.sin_port);
    }
    ~TSilentServer() { ::close(FSocket); }
    int Port() const { return FPort; }

private:
    int FSocket = -1;
    int FPort = 0;
};

// BASS is initialized once for the whole suite, and the store runs for its whole life. After each
// test the store is reset and following playlists is switched back on, because one test turns it
// off.
class AudioLayerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Set before BASS_Init, so the variable is in place when the layer starts.
        qputenv("SX_AUDIO_SINK", "fakesink sync=true");
        ASSERT_TRUE(BASS_Init(-1, 44100, 0, nullptr, nullptr)) << BASS_ErrorGetCode();
        ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_NET_PLAYLIST, 1));
        ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_NET_TIMEOUT, NetTimeoutMs));
        Store = new testutil::TDemoStore();
        ASSERT_TRUE(Store->IsRunning());
    }
    static void TearDownTestSuite()
    {
        // The layer is freed before the store, so no stream is still reading from the server.
        BASS_Free();
        delete Store;
        Store = nullptr;
    }
    void TearDown() override
    {
        Store->Reset();
        ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_NET_PLAYLIST, 1));
    }

    static testutil::TDemoStore* Store;
};

testutil::TDemoStore* AudioLayerTest::Store = nullptr;

TEST_F(AudioLayerTest, VersionAndCallsOnBadHandles)
{
    // The high 16 bits of BASS_GetVersion hold the major and minor version.
    EXPECT_EQ(BASS_GetVersion() >> 16, 0x0204u);
    // The suite already initialized BASS, so a second BASS_Init must fail with BASS_ERROR_ALREADY.
    EXPECT_FALSE(BASS_Init(-1, 44100, 0, nullptr, nullptr));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ALREADY);
    EXPECT_FALSE(BASS_SetConfig(999, 1));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLTYPE);

    // A handle that no stream in this test was created with.
    const DWORD unknown = 0x7777;
    EXPECT_FALSE(BASS_ChannelPlay(unknown, 0));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    EXPECT_FALSE(BASS_ChannelPause(unknown));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    // A bad handle reports STOPPED, the same as a real stopped stream, so only the error code
    // shows the difference.
    EXPECT_EQ(BASS_ChannelIsActive(unknown), BASS_ACTIVE_STOPPED);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    // QWORD(-1) is the failure value for lengths and positions.
    EXPECT_EQ(BASS_ChannelGetLength(unknown, BASS_POS_BYTE), QWORD(-1));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    EXPECT_EQ(BASS_ChannelGetPosition(unknown, BASS_POS_BYTE), QWORD(-1));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    EXPECT_FALSE(BASS_StreamFree(unknown));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
}

// The distinct states a stream goes through while aDone is false.
QString StatesUntil(HSTREAM aStream, const std::function<bool(DWORD)>& aDone)
{
    // Appends the digit of each state, folding repeats: polled states 0,1,1,2 give "012". The wait
    // is capped at 60 s, and whatever was seen is returned even if aDone never holds.
    QString seen;
    testutil::WaitFor([&] {
        const DWORD state = BASS_ChannelIsActive(aStream);
        if (seen.isEmpty() || seen.back() != QChar(u'0' + state))
            seen += QChar(u'0' + state);
        return aDone(state);
    }, 60000);
    return seen;
}

TEST_F(AudioLayerTest, StreamStopsStallsPlaysAndEnds)
{
    // About one second of sound, then the server holds the rest back until told.
    Store->Control(QByteArray(R"({"previews": {"release": false}})"));
    const HSTREAM stream = Create(Store->Url(QStringLiteral("/previews/1/1/1.mp3?stall_after=8000&hold=1")));
    ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
    EXPECT_EQ(BASS_ChannelIsActive(stream), BASS_ACTIVE_STOPPED) << "a new stream waits for play";
    ASSERT_TRUE(BASS_ChannelPlay(stream, 0));

    const QString held = StatesUntil(stream, [](DWORD aState) { return aState == BASS_ACTIVE_STALLED; });
    // The last recorded state is '2', BASS_ACTIVE_STALLED.
    EXPECT_TRUE(held.endsWith(QLatin1Char('2'))) << "stalled while the server holds back: " << held.toStdString();
    // Stalled as long as no data comes.
    testutil::WaitFor([] { return false; }, 300);
    EXPECT_EQ(BASS_ChannelIsActive(stream), BASS_ACTIVE_STALLED);

    Store->Control(QByteArray(R"({"previews": {"release": true}})"));
    const QString rest = StatesUntil(stream, [](DWORD aState) { return aState == BASS_ACTIVE_STOPPED; });
    // "10" means playing, then stopped at the end.
    EXPECT_TRUE(rest.endsWith(QLatin1String("10"))) << "played on, then ended: " << rest.toStdString();
    // '3', BASS_ACTIVE_PAUSED, must not appear, because a stall is not a pause.
    EXPECT_FALSE((held + rest).contains(QLatin1Char('3'))) << (held + rest).toStdString();
    EXPECT_TRUE(BASS_StreamFree(stream));
    // A freed handle behaves like the unknown handle in VersionAndCallsOnBadHandles.
    EXPECT_EQ(BASS_ChannelIsActive(stream), BASS_ACTIVE_STOPPED);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
}

TEST_F(AudioLayerTest, PauseAndContinueKeepThePosition)
{
    // A long excerpt, so a slow machine still pauses it before its end.
    Store->Control(QByteArray(R"({"previews": {"seconds": 12}})"));
    const QWORD longBytes = 4 * ExcerptBytes;
    const HSTREAM stream = Create(Store->Url(QStringLiteral("/previews/1/1/2.mp3")));
    ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
    // Pausing a stream that was never played fails.
    EXPECT_FALSE(BASS_ChannelPause(stream)) << "nothing plays yet";
    ASSERT_TRUE(BASS_ChannelPlay(stream, 0));
    // ExcerptBytes / 6 is 264600 / 6 = 44100 bytes, half a second of sound.
    ASSERT_TRUE(testutil::WaitFor([&] { return BASS_ChannelGetPosition(stream, BASS_POS_BYTE) > ExcerptBytes / 6; },
                                  30000));
    ASSERT_TRUE(BASS_ChannelPause(stream));
    EXPECT_EQ(BASS_ChannelIsActive(stream), BASS_ACTIVE_PAUSED);
    const QWORD paused = BASS_ChannelGetPosition(stream, BASS_POS_BYTE);
    EXPECT_LT(paused, longBytes);
    // A paused stream does not move.
    testutil::WaitFor([] { return false; }, 400);
    EXPECT_EQ(BASS_ChannelGetPosition(stream, BASS_POS_BYTE), paused);
    EXPECT_EQ(BASS_ChannelIsActive(stream), BASS_ACTIVE_PAUSED);

    ASSERT_TRUE(BASS_ChannelPlay(stream, 0));
    // Read straight after BASS_ChannelPlay, so it must not have jumped back to 0.
    const QWORD resumed = BASS_ChannelGetPosition(stream, BASS_POS_BYTE);
    EXPECT_GE(resumed, paused) << "continued where it stopped, not from the start";
    ASSERT_TRUE(testutil::WaitFor([&] { return BASS_ChannelGetPosition(stream, BASS_POS_BYTE) > paused; }, 30000));
    EXPECT_NE(BASS_ChannelIsActive(stream), BASS_ACTIVE_PAUSED);
    EXPECT_TRUE(BASS_StreamFree(stream));
}

TEST_F(AudioLayerTest, LengthAndPositionAreBytesOfSound)
{
    const HSTREAM stream = Create(Store->Url(QStringLiteral("/previews/1/1/3.mp3")));
    ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
    const QWORD length = BASS_ChannelGetLength(stream, BASS_POS_BYTE);
    // ExcerptBytes is 3 * 44100 * 2 = 264600, so the length must fall within 13230 bytes of that.
    EXPECT_NEAR(double(length), double(ExcerptBytes), ExcerptBytes * 0.05);
    // Mono 16-bit samples take 2 bytes each, so a whole-sample count is even.
    EXPECT_EQ(length % 2, 0u) << "whole 16-bit samples";
    EXPECT_EQ(BASS_ChannelGetPosition(stream, BASS_POS_BYTE), 0u);
    ASSERT_TRUE(BASS_ChannelPlay(stream, 0));
    ASSERT_TRUE(testutil::WaitFor([&] { return BASS_ChannelIsActive(stream) == BASS_ACTIVE_STOPPED; }, 30000));
    EXPECT_EQ(BASS_ChannelGetPosition(stream, BASS_POS_BYTE), length) << "an ended stream stands at its end";
    // Only BASS_POS_BYTE is supported; any other mode returns QWORD(-1).
    EXPECT_FALSE(BASS_ChannelGetLength(stream, 3) != QWORD(-1)) << "only byte counts";
    EXPECT_TRUE(BASS_StreamFree(stream));

    // Played again from its start after the end.
    const HSTREAM again = Create(Store->Url(QStringLiteral("/previews/1/1/3.mp3")));
    ASSERT_NE(again, 0u);
    ASSERT_TRUE(BASS_ChannelPlay(again, 0));
    ASSERT_TRUE(testutil::WaitFor([&] { return BASS_ChannelIsActive(again) == BASS_ACTIVE_STOPPED; }, 30000));
    // Playing a stream again after its end starts it over, so the position is below half the
    // length right after.
    ASSERT_TRUE(BASS_ChannelPlay(again, 0));
    EXPECT_LT(BASS_ChannelGetPosition(again, BASS_POS_BYTE), length / 2);
    EXPECT_TRUE(BASS_StreamFree(again));
}

TEST_F(AudioLayerTest, StreamOfUnknownLengthHasLengthZero)
{
    const HSTREAM stream = Create(Store->Url(QStringLiteral("/previews/1/1/4.mp3?nolength=1")));
    ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
    // An unknown length reads as 0 with BASS_OK, not as an error.
    EXPECT_EQ(BASS_ChannelGetLength(stream, BASS_POS_BYTE), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_OK);
    EXPECT_TRUE(BASS_StreamFree(stream));
}

TEST_F(AudioLayerTest, FailingAddressesGiveTheirErrorCodes)
{
    // The silent server lives through the whole loop, so its port keeps taking connections without
    // answering.
    TSilentServer silent;
    // Addresses come from the network: a local file that plays, or a local
    // playlist naming a stream that plays, must not be opened.
    QTemporaryDir local;
    ASSERT_TRUE(local.isValid());
    const QString localList = local.filePath(QStringLiteral("list.m3u"));
    // A local playlist naming a store stream that plays, so only the refusal of local addresses
    // can make it fail.
    testutil::WriteFile(localList, "#EXTM3U\n" + Store->Url(QStringLiteral("/previews/2/1/1.mp3")).toUtf8() + "\n");
    const QString localAudio = testutil::SourceDir() + QStringLiteral("/tests/tags/fixtures/plain.mp3");
    struct TCase {
        const char* Name;
        QString Url;
        int Code;
        DWORD TimeoutMs = NetTimeoutMs;
    };
    const std::vector<TCase> cases = {
        {"refused connection", QStringLiteral("http://127.0.0.1:%1/a.mp3").arg(ClosedPort()), BASS_ERROR_NONET},
        {"server never answers", QStringLiteral("http://127.0.0.1:%1/a.mp3").arg(silent.Port()), BASS_ERROR_TIMEOUT,
         ShortTimeoutMs},
        {"not audio", Store->Url(QStringLiteral("/previews/notaudio")), BASS_ERROR_FILEFORM},
        {"missing on the server", Store->Url(QStringLiteral("/previews/no/such.mp3")), BASS_ERROR_FILEOPEN},
        {"missing local file", QStringLiteral("file:///nonexistent/sx-preview.mp3"), BASS_ERROR_FILEOPEN},
        {"local audio file", QUrl::fromLocalFile(localAudio).toString(), BASS_ERROR_FILEOPEN},
        {"local playlist file", QUrl::fromLocalFile(localList).toString(), BASS_ERROR_FILEOPEN},
        {"not an address", QStringLiteral("just words"), BASS_ERROR_FILEOPEN},
    };
    for (const TCase& c : cases) {
        ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_NET_TIMEOUT, c.TimeoutMs));
        QElapsedTimer clock;
        clock.start();
        const HSTREAM stream = Create(c.Url);
        EXPECT_EQ(stream, 0u) << c.Name;
        EXPECT_EQ(BASS_ErrorGetCode(), c.Code) << c.Name;
        // Freed only if creation wrongly succeeded, so the next case starts clean.
        if (stream != 0)
            BASS_StreamFree(stream);
        // Creation never holds the caller much beyond the network time-out.
        EXPECT_LT(clock.elapsed(), qint64(c.TimeoutMs) + 5000) << c.Name;
        EXPECT_TRUE(BASS_SetConfig(BASS_CONFIG_NET_TIMEOUT, NetTimeoutMs));
    }
}

TEST_F(AudioLayerTest, PlaylistAddressesPlayTheirFirstEntry)
{
    // Both playlist kinds. The store is reset on each pass, so the request log holds only that
    // pass.
    for (const char* name : {"list.m3u", "list.pls"}) {
        Store->Reset();
        const HSTREAM stream = Create(Store->Url(QStringLiteral("/previews/%1?to=/previews/2/1/1.mp3").arg(name)));
        ASSERT_NE(stream, 0u) << name << " " << BASS_ErrorGetCode();
        EXPECT_GT(BASS_ChannelGetLength(stream, BASS_POS_BYTE), 0u) << name;
        EXPECT_TRUE(BASS_StreamFree(stream));
        QStringList streamed;
        for (const auto& r : Store->Requests()) {
            const QJsonObject request = r.toObject();
            if (request.value(QLatin1String("path")).toString().endsWith(QLatin1String(".mp3")))
                streamed << request.value(QLatin1String("path")).toString() +
                                QString::number(request.value(QLatin1String("query")).toArray().size());
        }
        EXPECT_TRUE(streamed.contains(QLatin1String("/previews/2/1/1.mp30"))) << name;
        // The same path with one query parameter would be the playlist's second entry, and it must
        // not be fetched.
        EXPECT_FALSE(streamed.contains(QLatin1String("/previews/2/1/1.mp31"))) << name << ": the second entry";
    }

    // With following playlists off, a playlist address is not audio and fails with
    // BASS_ERROR_FILEFORM.
    ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_NET_PLAYLIST, 0));
    EXPECT_EQ(Create(Store->Url(QStringLiteral("/previews/list.m3u?to=/previews/2/1/1.mp3"))), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEFORM) << "playlists are followed only when asked";
}

TEST(PlaylistParse, FirstEntryOfEachKind)
{
    const QString base = QStringLiteral("http://store.test/lists/a.txt");
    struct TCase {
        const char* Name;
        QByteArray Body;
        QString ContentType;
        QString Expected;
    };
    // An m3u is recognized by #EXTM3U or by its content type, and a pls by "[playlist]" in any
    // case. Pls keys ignore case and blanks around "=", and the lowest number wins. A byte-order
    // mark is skipped. A "//" entry gets http. Entries using file: or any other protocol are
    // skipped, and no usable entry gives an empty string.
    const std::vector<TCase> cases = {
        {"extended m3u", "#EXTM3U\n#EXTINF:3,One\nhttp://x.test/1.mp3\nhttp://x.test/2.mp3\n", {},
         QStringLiteral("http://x.test/1.mp3")},
        {"m3u by type, relative entry", "\r\n# comment\r\n  songs/1.mp3  \r\n", QStringLiteral("audio/x-mpegurl"),
         QStringLiteral("http://store.test/lists/songs/1.mp3")},
        {"pls in number order", "[playlist]\nFile2=http://x.test/2.mp3\nfile1 = http://x.test/1.mp3\n", {},
         QStringLiteral("http://x.test/1.mp3")},
        {"pls with a byte-order mark", "\xEF\xBB\xBF[Playlist]\nFile1=/abs.mp3\n", {},
         QStringLiteral("http://store.test/abs.mp3")},
        {"empty m3u", "#EXTM3U\n#EXTINF:1,x\n", {}, QString()},
        {"plain text", "hello\nworld\n", QStringLiteral("text/plain"), QString()},
        {"binary", QByteArray("ID3\x03\0\0\0\0", 8), QStringLiteral("audio/x-mpegurl"), QString()},
        // Entries from the network play only from the web.
        {"pls skips a local file", "[playlist]\nFile1=file:///etc/hostname\nFile2=//x.test/2.mp3\n", {},
         QStringLiteral("http://x.test/2.mp3")},
        {"m3u of a local file", "#EXTM3U\nfile:///home/user/a.mp3\n", {}, QString()},
        {"m3u of another protocol", "#EXTM3U\nsmb://host/share/a.mp3\n", {}, QString()},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(ParsePlaylistFirstEntry(c.Body, c.ContentType, base), c.Expected) << c.Name;
}

} // namespace
