/*
 * Turns the window state into bytes and back. EncodeFormState lays out the version, five int32
 * fields and the frame texts. WriteFormStateFile stores that image through QSaveFile.
 * TFormStateReader walks the bytes with a cursor, FPos. Every read goes through Take, which checks
 * the bytes left and raises EReadError on a shortfall. Fields must therefore be read in file
 * order, and a truncated file fails at the first field it cuts.
 */
#include "app/FormState.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QtEndian>

namespace {

void AppendInt32(QByteArray& aOut, int32_t aValue)
{
    char bytes[4];
    // Little-endian regardless of the host, as the file layout requires.
    qToLittleEndian<int32_t>(aValue, bytes);
    aOut.append(bytes, 4);
}

void AppendString(QByteArray& aOut, const QString& aText)
{
    const QByteArray utf8 = aText.toUtf8();
    AppendVarLength(aOut, uint32_t(utf8.size()));
    aOut.append(utf8);
}

[[noreturn]] void RaiseReadError()
{
    throw EReadError(QStringLiteral("Stream read error"));
}

} // namespace

void AppendVarLength(QByteArray& aOut, uint32_t aValue)
{
    // Example: 300 (0x12C) first gives 0xAC, its low seven bits with the high bit set, then 300 >>
    // 7 = 2 gives the final byte 0x02. Any value below 128 takes one byte.
    while (aValue >= 0x80) {
        aOut.append(char((aValue & 0x7F) | 0x80));
        aValue >>= 7;
    }
    aOut.append(char(aValue));
}

bool TFormStateReader::Open(const QString& aPath)
{
    QFile file(aPath);
    // A missing file is not an error, only nothing to apply.
    if (!file.exists())
        return false;
    if (!file.open(QIODevice::ReadOnly))
        throw EOSError(file.errorString());
    return OpenBytes(file.readAll());
}

bool TFormStateReader::OpenBytes(const QByteArray& aBytes)
{
    FData = aBytes;
    FPos = 0;
    // FPos is reset, so reopening restarts the reader. Two bytes or fewer hold at most the
    // version, so false.
    return FData.size() > 2;
}

const char* TFormStateReader::Take(qsizetype aCount)
{
    // The returned pointer points into FData and stays valid only until the next Open or OpenBytes
    // replaces it.
    if (aCount < 0 || FData.size() - FPos < aCount)
        RaiseReadError();
    const char* p = FData.constData() + FPos;
    FPos += aCount;
    return p;
}

uint16_t TFormStateReader::ReadVersion()
{
    return qFromLittleEndian<uint16_t>(Take(2));
}

int32_t TFormStateReader::ReadInt32()
{
    return qFromLittleEndian<int32_t>(Take(4));
}

QString TFormStateReader::ReadString()
{
    // At most five groups carry a 32-bit count; a longer run is garbage.
    uint32_t length = 0;
    for (int shift = 0;; shift += 7) {
        // Shifts 0, 7, 14, 21 and 28 cover five bytes; a sixth continuation byte raises.
        if (shift > 28)
            RaiseReadError();
        const uint8_t b = uint8_t(*Take(1));
        // Example: bytes 0xAC 0x02 give 0x2C | (2 << 7) = 300.
        length |= uint32_t(b & 0x7F) << shift;
        if (!(b & 0x80))
            break;
    }
    // A count beyond the bytes left is a file cut short, never an allocation.
    if (length > uint32_t(FData.size() - FPos))
        RaiseReadError();
    return QString::fromUtf8(Take(qsizetype(length)), qsizetype(length));
}

QByteArray EncodeFormState(const TFormStateData& aData)
{
    QByteArray out;
    char version[2];
    // The version comes first, then the fields in TFormStateData order. The loop always writes all
    // five frame texts, even empty ones.
    qToLittleEndian<uint16_t>(SaveStateVersion, version);
    out.append(version, 2);
    AppendInt32(out, aData.Left);
    AppendInt32(out, aData.Top);
    AppendInt32(out, aData.Width);
    AppendInt32(out, aData.Height);
    AppendInt32(out, aData.WindowState);
    for (const QString& text : aData.FrameTexts)
        AppendString(out, text);
    return out;
}

void WriteFormStateFile(const QString& aPath, const TFormStateData& aData)
{
    // The mkpath result is not checked; a folder that cannot be made shows up as the open failure
    // below.
    QDir().mkpath(QFileInfo(aPath).absolutePath());
    QSaveFile file(aPath);
    if (!file.open(QIODevice::WriteOnly))
        throw EOSError(QStringLiteral("Cannot create file \"%1\". %2").arg(aPath, file.errorString()));
    const QByteArray bytes = EncodeFormState(aData);
    // A short write and a failed commit both raise. The temporary file is then discarded, leaving
    // any earlier file at aPath as it was.
    if (file.write(bytes) != bytes.size() || !file.commit())
        throw EOSError(QStringLiteral("Cannot write file \"%1\". %2").arg(aPath, file.errorString()));
}
