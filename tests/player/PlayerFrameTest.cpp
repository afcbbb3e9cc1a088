// The player frame under a real display with the fake (or a recording)
// sink, against the demo store's preview lists and excerpts.
#include "player/ui/PlayerFrame.h"

#include "catalog/CatalogData.h"
#include "log/LogManager.h"
#include "net/HttpRequest.h"
#include "settings/ServerSettings.h"

#include "catalog/CatalogTestUtils.h"
#include "common/DemoStore.h"
#include "common/GuiTestUtils.h"
#include "common/TestUtils.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QJsonDocument>
#include <QLabel>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <memory>
#include <mutex>

namespace {

// Upper bound in milliseconds for every wait in this suite; the store makes excerpts on demand and
// playback runs in real time, so the waits are generous.
constexpr int WaitMs = 60000;

// Finds a loopback port with nothing listening on it, so a connection to it is refused.
int ClosedPort()
{
    // Binding a socket whose port is left at zero lets the system pick a free port, which
    // getsockname then reads back; once the socket is closed, nothing listens on that port.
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

// The pitch of the demo store's tone for a song (its previews module).
double ToneFrequency(int aSong)
{
    // Each song gets a tone a fifth above the one before, repeating every five songs: song 3 gives
    // 220 × 1.5³ = 742.5 Hz, and song 5 falls back to 220 Hz.
    return 220.0 * std::pow(1.5, aSong % 5);
}

// One captured log entry: the reporting source and its text, so tests can match on the source
// name.
struct TLogged {
    QString Source;
    QString Message;
};

class PlayerFrameTest : public ::testing::Test {
protected:
    // Shared by every test in the suite: the log, HTTP and server-settings modules are started
    // first, then a small catalog is built in a temporary folder and opened. TearDownTestSuite
    // releases them in reverse order.
    static void SetUpTestSuite()
    {
        LogMngr::StartModule();
        HttpModule::Start();
        CreateServerSettings();
        // CatalogFolder is static, so the catalog file outlives each test; SongTitle reads it back
        // and one test edits a song name in it.
        CatalogFolder = new QTemporaryDir();
        catalogtest::MakeCatalog(CatalogFolder->filePath(QStringLiteral("svxc.s3db")), QStringLiteral("tiny"));
        CatalogData = new TCatalogData(CatalogFolder->path());
        CatalogData->OpenCatalog();
    }
    static void TearDownTestSuite()
    {
        delete CatalogData;
        CatalogData = nullptr;
        delete CatalogFolder;
        FreeServerSettings();
        HttpModule::Stop();
        LogMngr::StopModule();
    }

    void SetUp() override
    {
        // The sink must be chosen before a frame is created; the recording test overrides it per
        // case and relies on NewFrame coming after its own qputenv.
        qputenv("SX_AUDIO_SINK", "fakesink sync=true");
        ASSERT_TRUE(FStore.IsRunning());
        // Long enough that a slow machine still sees each entry play.
        FStore.Control(QByteArray(R"({"previews": {"seconds": 3}})"));
        // The %GROUP%, %ALBUM%, %SONG% and %RANDOM% markers are left in the address for the frame
        // to fill in, so its requests reach the demo store.
        ServerSettings().PreviewBuiltinUrl =
            FStore.Url(QStringLiteral("/preview?group=%GROUP%&album=%ALBUM%&song=%SONG%&r=%RANDOM%"));
        // Error boxes are replaced by a collector, so FErrors holds exactly the texts the user
        // would have been shown.
        TPlayerFrame::SetErrorPresenter([this](QWidget*, const QString& aMessage) { FErrors << aMessage; });
        // Log messages may arrive from threads other than the test's, so each append is guarded by
        // FLogLock.
        LogMngr::SetObjMessageHandler([this](const TMessageRec& aMsg) {
            std::lock_guard lock(FLogLock);
            FLogged.push_back({aMsg.Source, aMsg.Message});
        });
    }
    void TearDown() override
    {
        // The frame goes first, so anything it logs or shows while being destroyed still reaches
        // live handlers before they are cleared.
        FFrame.reset();
        LogMngr::SetObjMessageHandler({});
        TPlayerFrame::SetErrorPresenter({});
        // Puts the reported layer version back to 0 after
        // WrongLayerVersionLeavesEveryPlayUninitialized changes it, so later tests start from that
        // state.
        AudioLayerSetReportedVersion(0);
    }

    // A frame shown in a window, with its audio layer set up.
    TPlayerFrame& NewFrame(bool aExpectReady = true)
    {
        // Replacing FFrame destroys any frame from an earlier call, so only one frame exists at a
        // time.
        FFrame = std::make_unique<TPlayerFrame>();
        FFrame->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(FFrame.get()));
        // The audio set-up ends asynchronously after the window is exposed; SetUpDone is awaited
        // before anything is played.
        EXPECT_TRUE(testutil::WaitFor([&] { return FFrame->SetUpDone(); }, WaitMs));
        if (aExpectReady) {
            // Skipped when aExpectReady is false, which the wrong-version test uses.
            EXPECT_TRUE(FFrame->BassInitialized());
        }
        // The store makes each excerpt on first use; a loaded machine is slow at it.
        BASS_SetConfig(BASS_CONFIG_NET_TIMEOUT, 30000);
        // The timeout is in milliseconds.
        return *FFrame;
    }

    // Builds the "song - group" text the title label shows, read straight from the catalog so it
    // follows any edit a test makes to it.
    QString SongTitle(int aGroup, int aAlbum, int aSong) const
    {
        const QString path = CatalogFolder->filePath(QStringLiteral("svxc.s3db"));
        const QString song = catalogtest::QueryText(
            path, QStringLiteral("select Name from Songs where GroupID=%1 and AlbumID=%2 and SongID=%3")
                      .arg(aGroup).arg(aAlbum).arg(aSong));
        const QString group = catalogtest::QueryText(path, QStringLiteral("select Name from Groups where GroupID=%1").arg(aGroup));
        return song + QStringLiteral(" - ") + group;
    }

    void Click(QToolButton* aButton) { QTest::mouseClick(aButton, Qt::LeftButton); }

    void Screenshot(const QString& aName)
    {
        testutil::SaveScreenshot(FFrame.get(), aName);
    }

    // Returns a copy taken under the lock, so the caller can iterate without blocking the log
    // handler.
    QList<TLogged> Logged()
    {
        std::lock_guard lock(FLogLock);
        return FLogged;
    }

    static QTemporaryDir* CatalogFolder;
    testutil::TDemoStore FStore;
    std::unique_ptr<TPlayerFrame> FFrame;
    QStringList FErrors;
    std::mutex FLogLock;
    QList<TLogged> FLogged;
};

QTemporaryDir* PlayerFrameTest::CatalogFolder = nullptr;

TEST_F(PlayerFrameTest, AlbumQueuesSongsAppendAndTheListPlaysToItsEnd)
{
    TPlayerFrame& frame = NewFrame();
    // Beyond the fixed width, every child widget must have an accessible name; the object name in
    // the failure message points to the one that lacks it.
    EXPECT_EQ(frame.width(), 336);
    for (QWidget* control : frame.findChildren<QWidget*>())
        EXPECT_FALSE(control->accessibleName().isEmpty()) << control->objectName().toStdString();
    EXPECT_FALSE(frame.PlayAction->isEnabled()) << "nothing to play yet";
    EXPECT_EQ(frame.PlayPauseButton->objectName(), QStringLiteral("playtoolbutton"));

    // The album's play button while idle: its first preview plays, the rest wait.
    frame.Play(1, 1, 0);
    ASSERT_TRUE(testutil::WaitFor([&] { return frame.Playlist().size() == 3 && frame.GetPlaying(); }, WaitMs));
    EXPECT_EQ(frame.PlayingIndex(), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(frame.Playlist()[i].SongID, i + 1);
        EXPECT_EQ(frame.Playlist()[i].GroupID, 1);
        // Entries carry no title of their own; the shown title comes from the catalog when an
        // entry starts.
        EXPECT_TRUE(frame.Playlist()[i].Title.isEmpty());
    }
    EXPECT_EQ(frame.PlayTitleLabel->text(), SongTitle(1, 1, 1));
    EXPECT_EQ(frame.PlayPauseButton->objectName(), QStringLiteral("pausetoolbutton"));
    EXPECT_EQ(frame.PlayPauseButton->accessibleName(), QStringLiteral("Pause"));
    EXPECT_FALSE(frame.PlayPrevAction->isEnabled()) << "first entry";
    EXPECT_TRUE(frame.PlayNextAction->isEnabled());
    EXPECT_FALSE(frame.PlayAction->isEnabled());
    EXPECT_TRUE(frame.PauseAction->isEnabled());

    // A song's play button while playing only appends it (this one with a title too long for the bar).
    catalogtest::ExecSql(CatalogFolder->filePath(QStringLiteral("svxc.s3db")),
                         QStringLiteral("update Songs set Name = 'A Very Long Song Name That Goes On And On Past "
                                        "The Edge Of The Bar' where GroupID = 2 and AlbumID = 1 and SongID = 2"));
    frame.Play(2, 1, 2);
    // While something is playing, the new entry is only appended as index 3; the current index
    // stays 0.
    ASSERT_TRUE(testutil::WaitFor([&] { return frame.Playlist().size() == 4; }, WaitMs));
    EXPECT_EQ(frame.PlayingIndex(), 0);
    EXPECT_EQ(frame.Playlist()[3].GroupID, 2);
    EXPECT_EQ(frame.Playlist()[3].SongID, 2);

    // The progress moves while an entry plays.
    ASSERT_TRUE(testutil::WaitFor([&] { return frame.PlayProgress->value() > 20; }, WaitMs));
    Screenshot(QStringLiteral("player_playing"));

    // Each entry's end starts the next; on the last, Next is off.
    ASSERT_TRUE(testutil::WaitFor([&] { return frame.PlayingIndex() == 3; }, WaitMs));
    EXPECT_EQ(frame.PlayTitle(), SongTitle(2, 1, 2));
    // The long title is elided: the label ends with U+2026, the text before the ellipsis is a
    // prefix of the full title, and the tooltip holds the full title.
    EXPECT_TRUE(frame.PlayTitleLabel->text().endsWith(QChar(0x2026))) << frame.PlayTitleLabel->text().toStdString();
    EXPECT_TRUE(SongTitle(2, 1, 2).startsWith(frame.PlayTitleLabel->text().chopped(1)));
    EXPECT_EQ(frame.PlayTitleLabel->toolTip(), SongTitle(2, 1, 2));
    Screenshot(QStringLiteral("player_long_title"));
    EXPECT_FALSE(frame.PlayNextAction->isEnabled()) << "last entry";
    EXPECT_TRUE(frame.PlayPrevAction->isEnabled());

    // The end of the last entry stops the player.
    ASSERT_TRUE(testutil::WaitFor([&] { return frame.CurStream() == 0; }, WaitMs));
    EXPECT_EQ(frame.PlayingIndex(), -1);
    EXPECT_TRUE(frame.PlayTitleLabel->text().isEmpty());
    EXPECT_TRUE(frame.PlayTitle().isEmpty());
    EXPECT_EQ(frame.PlayProgress->value(), 0);
    EXPECT_EQ(frame.PlayPauseButton->objectName(), QStringLiteral("playtoolbutton"));
    EXPECT_EQ(frame.PlayPauseButton->accessibleName(), QStringLiteral("Play"));
    EXPECT_TRUE(frame.PlayAction->isEnabled());
    EXPECT_FALSE(frame.PauseAction->isEnabled());
    EXPECT_EQ(frame.Playlist().size(), 4) << "the playlist is kept";

    // Play starts again at the first entry.
    Click(frame.PlayPauseButton);
    ASSERT_TRUE(testutil::WaitFor([&] { return frame.GetPlaying(); }, WaitMs));
    EXPECT_EQ(frame.PlayingIndex(), 0);
    EXPECT_EQ(frame.PlayTitleLabel->text(), SongTitle(1, 1, 1));

    // Pause and continue the same stream; Next and Previous by their buttons.
    const HSTREAM stream = frame.CurStream();
    Click(frame.PlayPauseButton);
    EXPECT_EQ(BASS_ChannelIsActive(stream), BASS_ACTIVE_PAUSED);
    EXPECT_EQ(frame.PlayPauseButton->objectName(), QStringLiteral("playtoolbutton"));
    EXPECT_TRUE(frame.PlayAction->isEnabled());
    Click(frame.PlayPauseButton);
    EXPECT_EQ(frame.CurStream(), stream) << "continued, not started again";
    EXPECT_TRUE(frame.GetPlaying());
    Click(frame.PlayNextButton);
    EXPECT_EQ(frame.PlayingIndex(), 1);
    Click(frame.PlayPrevButton);
    EXPECT_EQ(frame.PlayingIndex(), 0);
    EXPECT_FALSE(frame.PlayPrevAction->isEnabled());
    Click(frame.PlayPrevButton);
    // Clicking a disabled button must leave the index unchanged, because Previous was turned off
    // at entry 0.
    EXPECT_EQ(frame.PlayingIndex(), 0) << "a disabled button does nothing";
    EXPECT_TRUE(FErrors.isEmpty()) << FErrors.join(QLatin1Char('|')).toStdString();
}

TEST_F(PlayerFrameTest, KeysPlayPauseStepAndStopWithoutTheMouse)
{
    TPlayerFrame& frame = NewFrame();
    // Window shortcuts reach the frame only while its window is active.
    QApplication::setActiveWindow(&frame);
    frame.Play(1, 1, 0);
    ASSERT_TRUE(testutil::WaitFor([&] { return frame.Playlist().size() == 3 && frame.GetPlaying(); }, WaitMs));
    const HSTREAM first = frame.CurStream();

    // The window's keys, wherever the focus is in it.
    const struct {
        const char* What;
        Qt::Key Key;
        Qt::KeyboardModifiers Modifiers;
        std::function<bool()> Done;
    } keys[] = {
        {"pause", Qt::Key_P, Qt::ControlModifier, [&] { return BASS_ChannelIsActive(first) == BASS_ACTIVE_PAUSED; }},
        {"continue", Qt::Key_P, Qt::ControlModifier, [&] { return frame.GetPlaying() && frame.CurStream() == first; }},
        {"next", Qt::Key_Right, Qt::ControlModifier | Qt::ShiftModifier, [&] { return frame.PlayingIndex() == 1; }},
        {"previous", Qt::Key_Left, Qt::ControlModifier | Qt::ShiftModifier, [&] { return frame.PlayingIndex() == 0; }},
        {"stop", Qt::Key_Period, Qt::ControlModifier,
         [&] { return frame.CurStream() == 0 && frame.PlayingIndex() == -1 && frame.PlayTitle().isEmpty(); }},
        {"play again", Qt::Key_P, Qt::ControlModifier, [&] { return frame.GetPlaying() && frame.PlayingIndex() == 0; }},
        {"media key pause", Qt::Key_MediaTogglePlayPause, Qt::NoModifier, [&] { return !frame.GetPlaying(); }},
        {"media key stop", Qt::Key_MediaStop, Qt::NoModifier, [&] { return frame.CurStream() == 0; }},
    };
    // Each key waits until its condition holds, so the next key acts on a settled state.
    for (const auto& k : keys) {
        SCOPED_TRACE(k.What);
        // With an empty text: media keys have no character.
        QTest::sendKeyEvent(QTest::Click, &frame, k.Key, QString(), k.Modifiers);
        EXPECT_TRUE(testutil::WaitFor(k.Done, WaitMs));
    }
    // Each key is named in its button's tip.
    EXPECT_TRUE(frame.PlayPauseButton->toolTip().contains(QKeySequence(Qt::CTRL | Qt::Key_P).toString(QKeySequence::NativeText)))
        << frame.PlayPauseButton->toolTip().toStdString();

    // The buttons take the focus from Tab and run on the space bar.
    frame.PlayPrevButton->setFocus();
    QTest::keyClick(frame.PlayPrevButton, Qt::Key_Tab);
    // After the stop above, Play/Pause shows Play; Space restarts at the first entry.
    ASSERT_EQ(frame.focusWidget(), frame.PlayPauseButton);
    QTest::keyClick(frame.PlayPauseButton, Qt::Key_Space);
    EXPECT_TRUE(testutil::WaitFor([&] { return frame.GetPlaying() && frame.PlayingIndex() == 0; }, WaitMs));
    // The focus stays on the button as it turns into Pause: the space bar
    // again pauses.
    EXPECT_EQ(frame.focusWidget(), frame.PlayPauseButton);
    QTest::keyClick(frame.PlayPauseButton, Qt::Key_Space);
    EXPECT_TRUE(testutil::WaitFor([&] { return BASS_ChannelIsActive(frame.CurStream()) == BASS_ACTIVE_PAUSED; }, WaitMs));
    EXPECT_EQ(frame.focusWidget(), frame.PlayPauseButton);
    QTest::keyClick(frame.PlayPauseButton, Qt::Key_Tab);
    EXPECT_EQ(frame.focusWidget(), frame.PlayNextButton)
        << (frame.focusWidget() ? frame.focusWidget()->objectName().toStdString() : "none") << " next enabled "
        << frame.PlayNextButton->isEnabled();
    EXPECT_TRUE(FErrors.isEmpty()) << FErrors.join(QLatin1Char('|')).toStdString();
}

TEST_F(PlayerFrameTest, PreviewAnswerWithoutChildrenAddsNothing)
{
    TPlayerFrame& frame = NewFrame();
    // The store answers with an empty previews element: the request completes with no entries and
    // no error.
    FStore.Control(QByteArray(R"({"previews": {"answer": "<?xml version=\"1.0\"?><previews/>"}})"));
    frame.Play(1, 1, 0);
    // PendingRequestCount reaching zero means the answer has been handled, so the empty checks
    // below are not racing it.
    ASSERT_TRUE(testutil::WaitFor([&] { return frame.PendingRequestCount() == 0; }, WaitMs));
    EXPECT_TRUE(frame.Playlist().isEmpty());
    EXPECT_EQ(frame.CurStream(), 0u);
    EXPECT_FALSE(frame.PlayAction->isEnabled());
    EXPECT_TRUE(FErrors.isEmpty());
}

TEST_F(PlayerFrameTest, FailedPreviewRequestIsLoggedAndAddsNothing)
{
    TPlayerFrame& frame = NewFrame();
    // A closed port makes the preview request itself fail; the failure goes to the log under the
    // handler's source name, not to an error box.
    ServerSettings().PreviewBuiltinUrl = QStringLiteral("http://127.0.0.1:%1/preview?group=%GROUP%").arg(ClosedPort());
    frame.Play(1, 1, 0);
    ASSERT_TRUE(testutil::WaitFor([&] { return frame.PendingRequestCount() == 0; }, WaitMs));
    EXPECT_TRUE(frame.Playlist().isEmpty());
    bool logged = false;
    for (const TLogged& entry : Logged())
        logged |= entry.Source == QLatin1String("TPlayerFrame.RequestComplete");
    EXPECT_TRUE(logged);
    EXPECT_TRUE(FErrors.isEmpty()) << "logged, not shown";
}

TEST_F(PlayerFrameTest, RefusedStreamAddressReportsTheCreationError)
{
    TPlayerFrame& frame = NewFrame();
    const QString refused = QStringLiteral("http://127.0.0.1:%1/x.mp3").arg(ClosedPort());
    // Here the preview list itself is served, but it points every entry's stream to a refused
    // address.
    FStore.Control(QJsonObject{{QStringLiteral("previews"), QJsonObject{{QStringLiteral("stream_url"), refused}}}});

    // From the preview answer: logged with the handler's name, not shown.
    frame.Play(1, 1, 1);
    ASSERT_TRUE(testutil::WaitFor([&] { return frame.PendingRequestCount() == 0; }, WaitMs));
    ASSERT_EQ(frame.Playlist().size(), 1);
    EXPECT_EQ(frame.CurStream(), 0u);
    QStringList messages;
    for (const TLogged& entry : Logged())
        if (entry.Source == QLatin1String("TPlayerFrame.RequestComplete"))
            messages << entry.Message;
    EXPECT_TRUE(messages.join(QLatin1Char('|')).contains(QLatin1String("no internet connection could be opened")))
        << messages.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(FErrors.isEmpty());

    // From the Play button: the creation error alone in the error box.
    ASSERT_TRUE(frame.PlayAction->isEnabled());
    // Play retries the same entry; this time the creation error is shown, as its bare text with no
    // prefix.
    Click(frame.PlayPauseButton);
    ASSERT_EQ(FErrors.size(), 1);
    EXPECT_EQ(FErrors[0], QStringLiteral("no internet connection could be opened"));
}

TEST_F(PlayerFrameTest, WrongLayerVersionLeavesEveryPlayUninitialized)
{
    // Both reported versions must be rejected: the frame finishes set-up uninitialized, and every
    // Play, for an album or a single song, throws before sending any request.
    for (DWORD version : {DWORD(0x02030000), DWORD(0x02050000)}) {
        AudioLayerSetReportedVersion(version);
        TPlayerFrame& frame = NewFrame(false);
        EXPECT_FALSE(frame.BassInitialized());
        for (int song : {0, 1}) {
            try {
                frame.Play(1, 1, song);
                ADD_FAILURE() << "played with version " << std::hex << version;
            } catch (const std::exception& e) {
                EXPECT_STREQ(e.what(), "BASS not initialized!");
            }
        }
        EXPECT_EQ(frame.PendingRequestCount(), 0);
        // A failed set-up writes nothing to the log.
        EXPECT_TRUE(Logged().isEmpty()) << "the set-up fails silently";
        // The frame is destroyed before the loop sets the next version and builds a new frame.
        FFrame.reset();
    }
}

TEST_F(PlayerFrameTest, StreamOfLengthZeroShowsProgressZero)
{
    TPlayerFrame& frame = NewFrame();
    // The nolength flag makes the stream report a length of zero bytes; the test checks the
    // progress bar stays at 0 instead of using that length.
    FStore.Control(QByteArray(
        R"({"previews": {"seconds": 3, "stream_url": "{base}/previews/{group}/{album}/{song}.mp3?nolength=1"}})"));
    frame.Play(1, 1, 1);
    ASSERT_TRUE(testutil::WaitFor([&] { return frame.GetPlaying(); }, WaitMs));
    ASSERT_EQ(BASS_ChannelGetLength(frame.CurStream(), BASS_POS_BYTE), 0u);
    const HSTREAM stream = frame.CurStream();
    // Several timer ticks into the stream.
    ASSERT_TRUE(testutil::WaitFor(
        [&] { return frame.CurStream() != stream || BASS_ChannelGetPosition(stream, BASS_POS_BYTE) > 44100 * 2; },
        WaitMs));
    QTest::qWait(600);
    EXPECT_EQ(frame.PlayProgress->value(), 0);
    EXPECT_TRUE(FErrors.isEmpty()) << FErrors.join(QLatin1Char('|')).toStdString();
}

// BassErrorText maps the codes listed here to fixed texts, and any other code to "Unexpected BASS
// error code N". The leading space in the -1 text is part of the expected string.
TEST(PlayerErrors, LayerErrorsBecomeTheirTexts)
{
    struct TCase {
        int Code;
        const char* Text;
    };
    const TCase cases[] = {
        {0, "all is OK"},
        {2, "can't open the file"},
        {8, "BASS_Init has not been successfully called"},
        {14, "already initialized/paused/whatever"},
        {32, "no internet connection could be opened"},
        {38, "the channel is a \"decoding channel\""},
        {40, "connection timedout"},
        {41, "unsupported file format"},
        {46, "the device is busy"},
        {-1, " some other mystery problem"},
        {10, "Unexpected BASS error code 10"},
        {47, "Unexpected BASS error code 47"},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(TPlayerFrame::BassErrorText(c.Code), QString::fromUtf8(c.Text)) << c.Code;

    // The prefix comes with ": " only when given.
    EXPECT_FALSE(BASS_ChannelPlay(0x7fff, 0));
    try {
        TPlayerFrame::RaiseLastBassError(QStringLiteral("Play error"));
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Play error: invalid handle");
    }
    EXPECT_FALSE(BASS_ChannelPause(0x7fff));
    try {
        // With an empty prefix the message is the error text alone; with a true result BassCheck
        // throws nothing.
        TPlayerFrame::BassCheck(false, QString());
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "invalid handle");
    }
    EXPECT_NO_THROW(TPlayerFrame::BassCheck(true, QStringLiteral("Pause error")));
}

// Root mean square of aCount samples starting at aFrom, in sample units; the caller must keep
// aFrom + aCount within the vector.
double Rms(const QVector<int16_t>& aSamples, qsizetype aFrom, qsizetype aCount)
{
    double sum = 0;
    for (qsizetype i = aFrom; i < aFrom + aCount; ++i)
        sum += double(aSamples[i]) * aSamples[i];
    return std::sqrt(sum / double(aCount));
}

// The pitch by counting rising zero crossings.
double Pitch(const QVector<int16_t>& aSamples, qsizetype aFrom, qsizetype aCount)
{
    int crossings = 0;
    for (qsizetype i = aFrom + 1; i < aFrom + aCount; ++i)
        if (aSamples[i - 1] < 0 && aSamples[i] >= 0)
            ++crossings;
    return crossings * 44100.0 / double(aCount);
}

// The 16-bit samples of a recording: raw mono PCM, or the first channel of
// a WAV file's data chunk.
QVector<int16_t> Samples(const QByteArray& aBytes, bool aWav)
{
    // Raw input is taken as mono. For WAV, the channel count comes from the fmt chunk, and only
    // the data chunk's bytes are kept.
    QByteArray pcm = aBytes;
    int channels = 1;
    if (aWav) {
        EXPECT_TRUE(aBytes.startsWith("RIFF") && aBytes.mid(8, 4) == "WAVE");
        // Offset 12 skips "RIFF", the 4-byte size and "WAVE"; each chunk then has a 4-byte id and
        // a 4-byte little-endian size.
        qsizetype pos = 12;
        pcm.clear();
        while (pos + 8 <= aBytes.size()) {
            const QByteArray id = aBytes.mid(pos, 4);
            quint32 size = 0;
            memcpy(&size, aBytes.constData() + pos + 4, 4);
            if (id == "fmt ") {
                quint16 count = 0;
                quint32 rate = 0;
                // The channel count sits 2 bytes into the fmt body (pos + 8 + 2), and the sample
                // rate 4 bytes into it.
                memcpy(&count, aBytes.constData() + pos + 10, 2);
                memcpy(&rate, aBytes.constData() + pos + 12, 4);
                channels = count;
                EXPECT_EQ(rate, 44100u);
            } else if (id == "data") {
                pcm = aBytes.mid(pos + 8, qsizetype(size));
                break;
            }
            // Chunks with an odd size are followed by one pad byte, so (size & 1) keeps the walk
            // aligned on chunk headers.
            pos += 8 + qsizetype(size) + (size & 1);
        }
    }
    // Takes the first channel by stepping over whole frames: with 2 channels, 8 bytes give 2
    // samples, read from bytes 0 and 4.
    QVector<int16_t> samples(pcm.size() / 2 / qMax(channels, 1));
    for (qsizetype i = 0; i < samples.size(); ++i)
        memcpy(&samples[i], pcm.constData() + i * 2 * channels, 2);
    return samples;
}

TEST_F(PlayerFrameTest, RecordedPreviewsAreTheExcerptsInOrder)
{
    struct TCase {
        const char* Name;
        const char* Sink; // %1: the recording's path
        bool Wav;
        int32_t SongID;   // 0: the album, songs 1 and 2
        QList<int> Songs; // what must be heard, in order
    };
    // The sink string goes through QString::arg, so %1 becomes the recording path. The raw case
    // converts to 16-bit mono at 44100 Hz and appends, so both excerpts land in one file.
    const TCase cases[] = {
        {"one preview as WAV", "wavenc ! filesink location=%1", true, 3, {3}},
        {"an album of two as raw sound",
         "audioconvert ! audioresample ! audio/x-raw,format=S16LE,channels=1,rate=44100 ! filesink append=true location=%1",
         false, 0, {1, 2}},
    };
    constexpr double Seconds = 1.5;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        QTemporaryDir folder;
        const QString recording = folder.filePath(QStringLiteral("out.rec"));
        qputenv("SX_AUDIO_SINK", QString::fromLatin1(c.Sink).arg(recording).toUtf8());
        // The albums entry limits album 1.1 to songs 1 and 2, so the album case hears exactly two
        // excerpts of 1.5 s each.
        FStore.Control(QByteArray(R"({"previews": {"seconds": 1.5, "albums": {"1.1": [1, 2]}}})"));
        TPlayerFrame& frame = NewFrame();
        frame.Play(1, 1, c.SongID);
        ASSERT_TRUE(testutil::WaitFor([&] { return frame.Playlist().size() == c.Songs.size(); }, WaitMs));
        ASSERT_TRUE(testutil::WaitFor([&] { return frame.PlayingIndex() == -1 && frame.CurStream() == 0; }, WaitMs));
        EXPECT_TRUE(FErrors.isEmpty()) << FErrors.join(QLatin1Char('|')).toStdString();
        // Destroying the frame stops the pipeline, so the recording is complete before it is read.
        FFrame.reset();

        const QVector<int16_t> samples = Samples(testutil::ReadFile(recording), c.Wav);
        const double seconds = double(samples.size()) / 44100.0;
        // Two excerpts must last 3.0 s ± 0.3 s in total; one must last 1.5 s ± 0.15 s.
        EXPECT_NEAR(seconds, Seconds * c.Songs.size(), 0.15 * c.Songs.size()) << "the excerpts whole";
        ASSERT_GT(samples.size(), qsizetype(44100 * Seconds * c.Songs.size() * 0.8));
        // The middle half second of each excerpt: loud, and at its song's pitch.
        const qsizetype each = samples.size() / c.Songs.size();
        const qsizetype window = 22050;
        for (int i = 0; i < c.Songs.size(); ++i) {
            const qsizetype from = i * each + (each - window) / 2;
            EXPECT_GT(Rms(samples, from, window), 3000.0) << "excerpt " << i;
            EXPECT_NEAR(Pitch(samples, from, window), ToneFrequency(c.Songs[i]), 15.0) << "excerpt " << i;
        }
    }
}

} // namespace
