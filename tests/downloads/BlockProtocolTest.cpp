// The block protocol over real HTTP against the demo store's file server: the
// URL, the answer checks in their order with their messages, the error
// mapping; and the decoding of a finished file.
#include "EngineFixture.h"

#include "base/CodePage.h"
#include "net/HttpClient.h"
#include "net/KeyPair.h"
#include "tags/TagStream.h"
#include "tags/TagWriter.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using namespace enginetest;

namespace {

// Worked sizes used below: block 2 holds 45200 data bytes, and the 50-byte trailer ("#CRCBEGIN#",
// 32 hex digits, "#CRCEND#") makes 45250 expected bytes in its body.
constexpr int32_t FileSize = 250000; // blocks of 102400, 102400 and 45200 bytes

// One row of the answer table; a row with no Message whose ErrorClass keeps its default means the
// fetch must succeed, while a row like "drop" with no Message but another class expects an error
// whose text is not checked.
struct AnswerCase {
    const char* Name;
    QString Mode;                    // the file server's answer mode; empty: a good answer
    int32_t Block;
    std::optional<QString> Message;  // the error; none: the block comes back
    QString ErrorClass = QStringLiteral("ELogMngrException");
    QString ErrorSource;             // of an ELogMngrException
    bool LogsDownloadedBytes = false; // "Downloaded %d bytes" (information) before the error
};

// Rethrows to reach the derived type; any exception that is not an ELogMngrException gives an
// empty source.
QString ErrorSource(const std::exception_ptr& aError)
{
    try {
        std::rethrow_exception(aError);
    } catch (const ELogMngrException& e) {
        return e.Source();
    } catch (...) {
        return QString();
    }
}

class BlockProtocol : public EngineFixture {
public:
    // The stored (XORed) bytes of a file, as the server sends them.
    QByteArray Stored(int32_t aID)
    {
        // The server sends the key-applied form, so fetched blocks are compared with these bytes
        // and not with Plain.
        QByteArray data = Plain(aID);
        const QByteArray key = Key(aID).toLatin1();
        XORBuffer(data.data(), data.size(), 0, 64, key.constData());
        return data;
    }

    // Fetches with a client set up as a worker sets up its own.
    QByteArray Fetch(int32_t aID, uint32_t aSize, int32_t aBlock, std::exception_ptr& aError,
                     const QString& aSession = SessionId)
    {
        THttpClient http;
        http.ApplyTimeoutSetting(*SettingsSnapshot());
        http.BufferSize = HTTP_BLOCK_SIZE;
        http.UserAgent = QLatin1String(DownloadClientName);
        http.Referer = QLatin1String(DownloadClientName);
        try {
            // FetchBlock throws on every rejected answer; the exception is handed back through
            // aError so the caller can check its class, message and source, and the result is then
            // empty.
            return FetchBlock(http, QStringLiteral("127.0.0.1:%1").arg(Store().Port()), aID, aSize, aBlock, aSession);
        } catch (...) {
            aError = std::current_exception();
        }
        return {};
    }
};

} // namespace

TEST_F(BlockProtocol, AnswersAreCheckedInOrderWithTheirMessages)
{
    const QString lengthSource = QStringLiteral("TFileDownloadThread.Execute");
    const QString md5Source = QStringLiteral("TFileDownloadThread.PerformContentMD5");
    // The trailer rows differ only in how the block-2 body is broken: without a trailer 45200
    // bytes arrive against 45250 expected, one byte short gives 45249, and "short_data" has the
    // right length but a data part one byte short, so the part-size check fails instead; 403 maps
    // to TooManyThreads.
    const std::vector<AnswerCase> cases = {
        {"last block of 250000 bytes", "", 2, std::nullopt, "ELogMngrException", "", false},
        {"first block", "", 0, std::nullopt, "ELogMngrException", "", false},
        {"upper-case trailer", "upper_md5", 2, std::nullopt, "ELogMngrException", "", false},
        {"no trailer at all", "no_trailer", 2,
         QStringLiteral("Invalid content length 45200 (45200 declared, 45250 expected): OK"), "ELogMngrException",
         lengthSource, true},
        {"trailer without its begin marker", "no_begin", 2, QStringLiteral("MD5Missed"), "ELogMngrException",
         md5Source, true},
        {"trailer without its end marker", "no_end", 2, QStringLiteral("MD5Missed"), "ELogMngrException", md5Source,
         true},
        {"body one byte short", "short_body", 2,
         QStringLiteral("Invalid content length 45249 (45249 declared, 45250 expected): OK"), "ELogMngrException",
         lengthSource, true},
        {"data one byte short, trailer, one byte more", "short_data", 2,
         QStringLiteral("Downloaded file part size does not match expected value!"), "ELogMngrException",
         lengthSource, true},
        {"403", "forbidden", 1, QStringLiteral("TooManyThreads"), "Exception", "", false},
        {"connection dropped mid-body", "drop", 1, std::nullopt, "EHttpConnectionClosed", "", false},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Resetting per case keeps Served and Requests down to this case's request; the session
        // list must be set again after the reset or the fetch would be refused.
        FStore->Reset();
        Store().Control(QJsonObject{{"fileserver", QJsonObject{{"sessions", QJsonArray{SessionId}}}}});
        ServeFile(17, FileSize, c.Mode.isEmpty() ? QJsonObject{} : QJsonObject{{"mode", c.Mode}});
        {
            // Cleared under the fixture's lock so LoggedMessage sees only what this fetch logged.
            std::lock_guard<std::mutex> lock(FLogLock);
            FLog.clear();
        }
        std::exception_ptr error;
        const QByteArray data = Fetch(17, FileSize, c.Block, error);

        // The range is in the path: S to E inclusive, the last block up to the last byte.
        const std::vector<TServedBlock> served = Served(17);
        // Exactly one request per fetch: a failing answer is not retried here.
        ASSERT_EQ(served.size(), 1u);
        const int64_t start = int64_t(c.Block) * FILE_BLOCK_SIZE;
        // Block 2: start 2 × 102400 = 204800, end min(307200, 250000) − 1 = 249999; block 0 gives
        // 0–102399.
        const int64_t end = std::min<int64_t>(start + FILE_BLOCK_SIZE, FileSize) - 1;
        EXPECT_EQ(served[0].Start, start);
        EXPECT_EQ(served[0].End, end);

        // The logged count is the body length actually received: 45200 without a trailer, 45249
        // when one byte short, otherwise 45250; only rows with LogsDownloadedBytes expect the
        // line, so the success rows for blocks 0 and 2 must not log it.
        const bool downloadedLogged = LoggedMessage(QStringLiteral("TDownloadThread"),
                                                    QStringLiteral("Downloaded %1 bytes").arg(
                                                        c.Mode == "no_trailer" ? 45200 : c.Mode == "short_body" ? 45249 : 45250));
        EXPECT_EQ(downloadedLogged, c.LogsDownloadedBytes);
        if (!c.Message && c.ErrorClass == QStringLiteral("ELogMngrException")) {
            ASSERT_FALSE(error);
            // The block comes back with its trailer stripped and still in stored form: the fetch
            // does not decode.
            EXPECT_EQ(data, Stored(17).mid(start, end - start + 1));
            continue;
        }
        ASSERT_TRUE(error);
        try {
            std::rethrow_exception(error);
        } catch (const Exception& e) {
            // ClassName tells the derived classes apart, so "Exception" for the 403 row means the
            // base class and not a subclass.
            EXPECT_EQ(QString::fromLatin1(e.ClassName()), c.ErrorClass);
            if (c.Message) {
                EXPECT_EQ(e.Message(), *c.Message);
            }
        }
        // Only the ELogMngrException rows name a source; others leave it empty and skip the check.
        if (!c.ErrorSource.isEmpty()) {
            EXPECT_EQ(ErrorSource(error), c.ErrorSource);
        }
    }
}

TEST_F(BlockProtocol, AWrongSumNamesBothSums)
{
    ServeFile(18, FileSize, QJsonObject{{"mode", "bad_md5"}});
    std::exception_ptr error;
    // Block 0, so the block is the full 102400 bytes.
    Fetch(18, FileSize, 0, error);
    ASSERT_TRUE(error);
    const QByteArray block = Stored(18).left(FILE_BLOCK_SIZE);
    // The computed sum is over the stored bytes, so the check runs before any decoding.
    const QString calc = QString::fromLatin1(QCryptographicHash::hash(block, QCryptographicHash::Md5).toHex());
    try {
        std::rethrow_exception(error);
    } catch (const ELogMngrException& e) {
        EXPECT_TRUE(e.Message().startsWith(QStringLiteral("InvalidBlockCRC: Recv: "))) << e.Message().toStdString();
        EXPECT_TRUE(e.Message().endsWith(QStringLiteral("; Calc: ") + calc)) << e.Message().toStdString();
        EXPECT_EQ(e.Source(), QStringLiteral("TFileDownloadThread.PerformContentMD5"));
        // The body comes with the error for the log.
        EXPECT_EQ(e.ExtraData().size(), FILE_BLOCK_SIZE + 50);
    }
}

TEST_F(BlockProtocol, ASecondTrailerInsideTheDataIsPartOfTheData)
{
    // Stored bytes of block 0 with a complete trailer in their middle: the
    // content file is made so that its stored form carries it.
    const int32_t id = 19;
    // Registers the id with the file server so its key is known; the content is replaced below.
    ServeFile(id, 1000); // only to learn the key
    const QByteArray key = Key(id).toLatin1();
    // 150000 bytes: block 0 is 102400 of them, the rest fall in block 1.
    QByteArray stored(150000, '\0');
    for (char& c : stored)
        c = char(QRandomGenerator::global()->bounded(256));
    // A well-formed trailer whose 32 'a' digits are not the sum of anything here, so honouring it
    // would make the check fail.
    const QByteArray fake = QByteArray("#CRCBEGIN#") + QByteArray(32, 'a') + QByteArray("#CRCEND#");
    stored.replace(50000, fake.size(), fake);
    // At 102340 it ends 10 bytes before the block's end, so it sits just ahead of the trailer the
    // server appends.
    stored.replace(FILE_BLOCK_SIZE - 60, fake.size(), fake); // just before the real trailer too
    QByteArray plain = stored;
    // The content file holds the plain form; the server applies the key when it serves it, giving
    // back the stored bytes.
    XORBuffer(plain.data(), plain.size(), 0, 64, key.constData());
    const QString content = FTemp.path() + QStringLiteral("/content.bin");
    testutil::WriteFile(content, plain);
    Store().Control(QJsonObject{
        {"fileserver", QJsonObject{{"files", QJsonObject{{QString::number(id), QJsonObject{{"content", content}}}}}}}});

    std::exception_ptr error;
    const QByteArray data = Fetch(id, uint32_t(stored.size()), 0, error);
    ASSERT_FALSE(error);
    // Both fake trailers stay in the data; only the trailer that ends the body is taken off.
    EXPECT_EQ(data, stored.left(FILE_BLOCK_SIZE));
}

TEST_F(BlockProtocol, ErrorStatusesPassUnchangedAndTheUrlCarriesTheSession)
{
    ServeFile(20, FileSize);
    std::exception_ptr error;
    // A session the server was not told of is answered with 401, which arrives as
    // EHttpProtocolError with the status unchanged, unlike 403, which the table above maps to
    // TooManyThreads.
    Fetch(20, FileSize, 0, error, QStringLiteral("SOMEONE-ELSE"));
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const EHttpProtocolError& e) {
        EXPECT_EQ(e.ErrorCode(), 401);
    }

    // file<random>|<id>|<S>-<E>|QVX|1.4|<session>
    EXPECT_EQ(BuildBlockUrl(QStringLiteral("10.0.0.1:8080"), 17, 204800, 249999, QStringLiteral("abc"), 42),
              QStringLiteral("10.0.0.1:8080/file42|17|204800-249999|QVX|1.4|abc"));
    // The real request's random part differs each time, so only the suffix of its path is
    // compared.
    const QJsonArray requests = Store().Requests();
    ASSERT_FALSE(requests.isEmpty());
    const QJsonObject request = requests.last().toObject();
    EXPECT_TRUE(request["path"].toString().endsWith(QStringLiteral("|20|0-102399|QVX|1.4|SOMEONE-ELSE")))
        << request["path"].toString().toStdString();
    const QJsonObject headers = request["headers"].toObject();
    EXPECT_EQ(headers["user-agent"].toString(), QStringLiteral("SorvelinX 1.4"));
    EXPECT_EQ(headers["referer"].toString(), QStringLiteral("SorvelinX 1.4"));
    // The byte range travels only in the path; no Range header is sent.
    EXPECT_FALSE(headers.contains(QStringLiteral("range")));
}

TEST(ContentMD5, TheLastBeginMarkerCountsAndPositionZeroIsNotTried)
{
    const QByteArray data("hello");
    const QByteArray sum = QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
    // An upper-case sum is accepted, and a good trailer leaves just the data.
    QByteArray body = data + "#CRCBEGIN#" + sum.toUpper() + "#CRCEND#";
    PerformContentMD5(body);
    EXPECT_EQ(body, data);

    // A body that is nothing but a trailer has its marker at position 0.
    QByteArray onlyTrailer = QByteArray("#CRCBEGIN#") + QCryptographicHash::hash("", QCryptographicHash::Md5).toHex() +
                             "#CRCEND#";
    try {
        PerformContentMD5(onlyTrailer);
        // Reached only if no exception was thrown.
        ADD_FAILURE() << "no error";
    } catch (const ELogMngrException& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("MD5Missed"));
    }
}

TEST(Decoding, StreamedDecodingEqualsTheSixtyFourBytePieceDefinition)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString source = dir.path() + QStringLiteral("/file.downloading");
    const QString target = dir.path() + QStringLiteral("/file");
    // Fixed seed, so a failing size and key pair can be replayed.
    QRandomGenerator random(7);
    // Keys: plain hex; one with non-ASCII characters (its 8-bit text is
    // longer than 64 bytes); one shorter than a piece.
    const QStringList keys = {
        QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789ABCDEF"),
        QStringLiteral("äöü") + QString(61, QLatin1Char('k')),
        QStringLiteral("short key"),
    };
    // Sizes around the 64-byte piece edge (0 gives an empty file), plus sizes over 1 MiB whose end
    // falls mid-piece.
    for (const int64_t size : {int64_t(0), int64_t(1), int64_t(63), int64_t(64), int64_t(65), int64_t(1 << 20),
                               int64_t(3 * (1 << 20) + 17)}) {
        QByteArray data(qsizetype(size), '\0');
        for (char& c : data)
            c = char(random.bounded(256));
        testutil::WriteFile(source, data);
        for (const QString& key : keys) {
            SCOPED_TRACE(QStringLiteral("size %1, key %2").arg(size).arg(key).toStdString());
            WriteDecodedFile(source, target, FileKeyPattern(key), {}, true);
            QByteArray expected;
            const QByteArray key8 = StringToAnsi(key);
            // The reference definition: each 64-byte piece is XORed with the key's 8-bit text from
            // its start again, so a key longer than 64 bytes is used only in part and a short one
            // repeats within a piece.
            for (qsizetype pos = 0; pos < data.size(); pos += 64)
                expected += XORString(data.mid(pos, 64), key8);
            ASSERT_EQ(testutil::ReadFile(target), expected);
        }
    }
    // An empty key is rejected before any file is touched.
    EXPECT_THROW(FileKeyPattern(QString()), Exception);
}

TEST(Decoding, TagKindsFollowTheExtensionAndTheSettings)
{
    SettingsModule::Start();
    Settings().TagMp3Type = ttID3V1;
    Settings().TagFlacType = ttNone;
    // MP3 and FLAC are given settings that differ from the other kinds, so the expected types show
    // the settings are read and not fixed per extension.
    Settings().Publish();
    struct Case {
        const char* Ext;
        bool Known;
        TFileFormat Format;
        TTagType Type;
    };
    // Extensions match case-insensitively; .ape, .mp4 and no extension are not known, and their
    // outputs are not checked.
    const Case cases[] = {
        {".mp3", true, ffMp3, ttID3V1}, {".MP3", true, ffMp3, ttID3V1},      {".Wma", true, ffWma, Settings().TagWmaType},
        {".ogg", true, ffOgg, Settings().TagOggType}, {".mpc", true, ffMpc, Settings().TagMpcType},
        {".flac", true, ffFlac, ttNone}, {".ape", false, ffUnknown, ttNone}, {".mp4", false, ffUnknown, ttNone},
        {"", false, ffUnknown, ttNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Ext);
        TFileFormat format = ffUnknown;
        TTagType type = ttNone;
        EXPECT_EQ(TagKindForExtension(QString::fromLatin1(c.Ext), Settings(), format, type), c.Known);
        if (c.Known) {
            EXPECT_EQ(format, c.Format);
            EXPECT_EQ(type, c.Type);
        }
    }
    // Pairs the Start above so the global settings do not carry into other tests.
    SettingsModule::Stop();
}

// Finalization writes each byte once; its output must be exactly what
// decoding into a file and then tagging that file in place gives, for every
// tag family, with and without a tag there before, and with the writer
// refusing the file (nothing is written then; the untagged decoding follows).
TEST(Decoding, OnePassEqualsDecodingThenTaggingInPlace)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case {
        const char* Fixture; // from the tag writer's fixtures; empty: patterned bytes
        TFileFormat Format;
        TTagType Type;
    };
    const Case cases[] = {
        {"plain.mp3", ffMp3, ttID3V2},      {"plain.mp3", ffMp3, ttID3V1},     {"plain.mp3", ffMp3, ttID3V11},
        {"id3v2.mp3", ffMp3, ttID3V2},      {"id3v2.mp3", ffMp3, ttNone},      {"id3v1.mp3", ffMp3, ttID3V2},
        {"id3v1.mp3", ffMp3, ttID3V1},      {"id3v1v2.mp3", ffMp3, ttID3V2},   {"id3v1v2.mp3", ffMp3, ttNone},
        {"", ffMp3, ttID3V2},               {"", ffMp3, ttNone},               {"tone.mpc", ffMpc, ttAPE1},
        {"tone.mpc", ffMpc, ttAPE2},        {"tone.mpc", ffMpc, ttNone},       {"tone.ogg", ffOgg, ttOGG},
        {"tone.ogg", ffOgg, ttNone},        {"tone.flac", ffFlac, ttFLAC},     {"tone-vclast.flac", ffFlac, ttFLAC},
        {"tone-novc.flac", ffFlac, ttFLAC}, {"tone.flac", ffFlac, ttNone},     {"tone.wma", ffWma, ttWMA},
        {"tone-bare.wma", ffWma, ttWMA},    {"tone.wma", ffWma, ttNone},       {"tone.mp4", ffMp4, ttMPEG4},
        {"tone-noudta.mp4", ffMp4, ttMPEG4},
        // Refused: the structure the writer needs is not there.
        {"tone-mdatfirst.mp4", ffMp4, ttMPEG4}, {"plain.mp3", ffFlac, ttFLAC}, {"tone.flac", ffOgg, ttOGG},
        {"", ffWma, ttWMA},
    };
    // A non-ASCII artist, so tag text encoding is part of the comparison.
    const TTagData data = TagData(QStringLiteral("Grüppe"), QStringLiteral("Album"), QStringLiteral("Song title"), 7,
                                  2001, QString());
    const QString key = QStringLiteral("short key"); // pieces of the file start off the key's period
    const QByteArray pattern = FileKeyPattern(key);
    // Three shift buffers and a bit: the in-place shift crosses buffers.
    const QByteArray patterned = [] {
        // 3 × 65536 + 1234 = 197842 bytes.
        QByteArray bytes(3 * (64 << 10) + 1234, '\0');
        QRandomGenerator random(5);
        for (char& c : bytes)
            c = char(random.bounded(256));
        bytes[0] = 'x'; // no tag header by chance
        return bytes;
    }();
    const QString source = dir.path() + QStringLiteral("/file.downloading");
    const QString reference = dir.path() + QStringLiteral("/reference");
    const QString target = dir.path() + QStringLiteral("/target");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (*c.Fixture ? c.Fixture : "patterned") << ", tag type " << int(c.Type));
        const QByteArray plain =
            *c.Fixture ? testutil::ReadFile(testutil::SourceDir() + QStringLiteral("/tests/tags/fixtures/") +
                                            QLatin1String(c.Fixture))
                       : patterned;
        ASSERT_FALSE(plain.isEmpty());
        // The working file holds the content XORed with the key.
        QByteArray encoded = plain;
        // The pattern is applied over its own full length here, matching how WriteDecodedFile is
        // given the pattern below.
        XORBuffer(encoded.data(), encoded.size(), 0, int(pattern.size()), pattern.constData());
        testutil::WriteFile(source, encoded);

        // The reference is the plain decoding; tagging it in place next gives what the one-pass
        // output must equal.
        WriteDecodedFile(source, reference, pattern, {}, false);
        ASSERT_TRUE(testutil::ReadFile(reference) == plain);
        bool refused = false;
        // Whether the writer refuses the file is learned on the reference, where a refusal writes
        // nothing.
        try {
            TFileTagStream stream(reference);
            AddTagToFile(stream, c.Format, c.Type, data, false);
        } catch (const ETagException&) {
            refused = true;
        }
        // Removed first so the existence check after a refusal speaks only of this case.
        QFile::remove(target);
        const auto tagger = [&](TTagStream& aStream) { AddTagToFile(aStream, c.Format, c.Type, data, false); };
        if (refused) {
            // A refusal in the one-pass run propagates, leaves no target and leaves the working
            // file as it was.
            EXPECT_THROW(WriteDecodedFile(source, target, pattern, tagger, true), ETagException);
            EXPECT_FALSE(QFileInfo::exists(target));
            EXPECT_TRUE(testutil::ReadFile(source) == encoded);
            continue;
        }
        WriteDecodedFile(source, target, pattern, tagger, true);
        const QByteArray expected = testutil::ReadFile(reference);
        // Guards against a vacuous pass: every tag type except ttNone must change the file.
        EXPECT_TRUE(expected != plain || c.Type == ttNone);
        // Sizes first, so a length mismatch stops the case before the byte comparison.
        ASSERT_EQ(testutil::ReadFile(target).size(), expected.size());
        EXPECT_TRUE(testutil::ReadFile(target) == expected);
        EXPECT_TRUE(testutil::ReadFile(source) == encoded);
    }
}
