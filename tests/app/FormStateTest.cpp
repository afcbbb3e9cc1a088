// form_state.dat: the exact bytes, the 7-bit length prefixes, and reading a
// damaged file without reading past its end.
#include "app/FormState.h"

#include "common/TestUtils.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The adjacent literals in the tables below are joined into one string at compile time; this turns
// that string into the bytes it spells.
QByteArray Hex(const char* aHex)
{
    return QByteArray::fromHex(aHex);
}

} // namespace

// Pins the whole image: a 16-bit version, then five little-endian 32-bit integers, then five
// length-prefixed UTF-8 texts with no byte after the last.
TEST(FormStateTest, FileImageFollowsTheFieldTable)
{
    TFormStateData data;
    data.Left = 10;
    data.Top = -20; // a window partly left of or above the screen
    // 1044 is 0x414, so it is stored low byte first as 14 04 00 00.
    data.Width = 1044;
    data.Height = 663;
    data.WindowState = fwsMaximized;
    data.FrameTexts[0] = QStringLiteral("A=1");
    data.FrameTexts[1] = QString();
    // The prefix counts bytes, not characters: é takes two UTF-8 bytes, so its prefix is 2.
    data.FrameTexts[2] = QStringLiteral("é");
    data.FrameTexts[3] = QString();
    data.FrameTexts[4] = QStringLiteral("W=5");
    const QByteArray expected = Hex("0100"          // version 1
                                    "0a000000"      // left
                                    "ecffffff"      // top
                                    "14040000"      // width
                                    "97020000"      // height
                                    "02000000"      // maximised
                                    "03413d31"      // "A=1"
                                    "00"            // empty
                                    "02c3a9"        // "é" in UTF-8
                                    "00"
                                    "03573d35");    // "W=5", nothing after it
    EXPECT_EQ(EncodeFormState(data).toHex(), expected.toHex());
}

TEST(FormStateTest, LengthPrefixUsesSevenBitGroups)
{
    const struct {
        uint32_t Value;
        const char* Hex;
    } cases[] = {
        {0, "00"}, {127, "7f"}, {128, "8001"}, {300, "ac02"}, {16383, "ff7f"}, {16384, "808001"},
    };
    // Each byte carries seven bits, lowest group first, with the top bit set when another byte
    // follows. For example, 300 is 2*128+44: 44 is 0x2c, which becomes ac with the continuation
    // bit, then 02 follows. 16384 is 128*128, so it needs three bytes.
    for (const auto& c : cases) {
        QByteArray out;
        AppendVarLength(out, c.Value);
        EXPECT_EQ(out.toHex(), QByteArray(c.Hex)) << c.Value;
    }
}

TEST(FormStateTest, RoundTripThroughTheFileWithLongTexts)
{
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/sub/form_state.dat"); // folder made on demand
    TFormStateData data;
    data.Left = -1600; // a second screen left of the first
    data.Top = 5;
    data.Width = 800;
    data.Height = 600;
    data.WindowState = fwsNormal;
    for (int i = 0; i < FormStateFrameCount; ++i)
        data.FrameTexts[i] = QStringLiteral("Col%1=%2\r\n").arg(i).repeated(40 * (i + 1)); // past 128 bytes
    WriteFormStateFile(path, data);

    TFormStateReader reader;
    ASSERT_TRUE(reader.Open(path));
    // The reads must follow the written order, because the file holds no field names.
    EXPECT_EQ(reader.ReadVersion(), SaveStateVersion);
    EXPECT_EQ(reader.ReadInt32(), -1600);
    EXPECT_EQ(reader.ReadInt32(), 5);
    EXPECT_EQ(reader.ReadInt32(), 800);
    EXPECT_EQ(reader.ReadInt32(), 600);
    EXPECT_EQ(reader.ReadInt32(), fwsNormal);
    for (int i = 0; i < FormStateFrameCount; ++i)
        EXPECT_EQ(reader.ReadString(), data.FrameTexts[i]);
    // AtEnd shows that nothing follows the fifth text.
    EXPECT_TRUE(reader.AtEnd());
}

TEST(FormStateTest, MissingAndTinyFilesAreNothingToApply)
{
    QTemporaryDir dir;
    TFormStateReader reader;
    // A missing file makes Open return false, not throw.
    EXPECT_FALSE(reader.Open(dir.path() + QStringLiteral("/none.dat")));
    // An empty file, one byte, and a file holding only the whole version: Open refuses all three.
    for (const QByteArray& bytes : {QByteArray(), Hex("01"), Hex("0100")}) {
        const QString path = dir.path() + QStringLiteral("/tiny.dat");
        testutil::WriteFile(path, bytes);
        EXPECT_FALSE(reader.Open(path)) << bytes.size() << " bytes";
    }
    // Three bytes are enough for Open; whether the fields exist is left to the later reads.
    testutil::WriteFile(dir.path() + QStringLiteral("/three.dat"), Hex("010000"));
    EXPECT_TRUE(reader.Open(dir.path() + QStringLiteral("/three.dat")));
}

TEST(FormStateTest, DamagedFilesRaiseReadErrorsInsteadOfReadingOn)
{
    const struct {
        const char* Name;
        const char* Hex;
        int IntsBeforeFailure; // fields read fine before the error
    } cases[] = {
        {"cut inside the width", "01000a00000014000000ffff", 2},
        {"cut before the first text", "01000a000000140000001404000097020000" "00000000", 5},
        {"text length past the end", "01000a000000140000001404000097020000" "00000000" "0541", 5},
        {"huge length", "01000a000000140000001404000097020000" "00000000" "ffffffff07", 5},
        {"endless length prefix", "01000a000000140000001404000097020000" "00000000" "ffffffffffff01", 5},
    };
    for (const auto& c : cases) {
        TFormStateReader reader;
        // OpenBytes reads from memory, so each damaged image needs no file.
        ASSERT_TRUE(reader.OpenBytes(Hex(c.Hex))) << c.Name;
        EXPECT_EQ(reader.ReadVersion(), 1) << c.Name;
        int read = 0;
        // The first failing read throws EReadError. read is incremented only after ReadInt32
        // returns, so it ends at the number of integers read whole. For example, the first case
        // holds version, left and top and then only two bytes of the width, giving 2.
        try {
            for (; read < 5; ++read)
                reader.ReadInt32();
            for (int i = 0; i < FormStateFrameCount; ++i)
                reader.ReadString();
            // Reaching this line means five integers and five texts were read from a damaged
            // image.
            ADD_FAILURE() << c.Name << ": no error";
        } catch (const EReadError& e) {
            EXPECT_EQ(e.Message(), QStringLiteral("Stream read error")) << c.Name;
        }
        // The count shows that the error came at the expected field and not earlier.
        EXPECT_EQ(read, c.IntsBeforeFailure) << c.Name;
    }
}

TEST(FormStateTest, WritingReplacesTheOldFileWhole)
{
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/form_state.dat");
    // A large old file: a write that kept the old file and overwrote only its start would leave
    // bytes after the new image.
    testutil::WriteFile(path, QByteArray(4096, 'x'));
    TFormStateData data;
    WriteFormStateFile(path, data);
    EXPECT_EQ(testutil::ReadFile(path), EncodeFormState(data));
    // Only the target file remains, so the write leaves nothing else beside it in the folder.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("form_state.dat")});
}
