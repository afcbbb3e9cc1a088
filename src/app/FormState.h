// The saved window state, form_state.dat: little-endian, no padding.
//   version (uint16, SaveStateVersion), left, top, width, height, window state
//   (int32 each), then the five frame texts (Music, Soundtracks, Classical,
//   Search, Downloads), each UTF-8 preceded by its byte count as a 7-bit
//   variable-length integer.
// The main window applies what it reads field by field, so a file cut short
// leaves the fields before the cut applied.
#pragma once

#include "log/Exception.h"

#include <QByteArray>
#include <QString>
#include <cstdint>

inline constexpr uint16_t SaveStateVersion = 1;
inline constexpr int FormStateFrameCount = 5;

// A saved state that ends early or holds an impossible length.
SX_DECLARE_EXCEPTION(EReadError, Exception)

enum TFormWindowState : int32_t { fwsNormal = 0, fwsMinimized = 1, fwsMaximized = 2 };

// Everything the window writes, in file order.
struct TFormStateData {
    int32_t Left = 0;
    int32_t Top = 0;
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t WindowState = fwsNormal;
    QString FrameTexts[FormStateFrameCount];
};

// Reads the fields one at a time. A read past the end raises EReadError
// ("Stream read error").
class TFormStateReader {
public:
    // Reads the whole file (shared access: another process may hold it).
    // False when it does not exist or is not longer than 2 bytes: nothing to
    // apply. Raises EOSError when it exists but cannot be read.
    bool Open(const QString& aPath);
    // The same over bytes already in memory.
    bool OpenBytes(const QByteArray& aBytes);

    uint16_t ReadVersion();
    int32_t ReadInt32();
    QString ReadString();
    bool AtEnd() const { return FPos >= FData.size(); }

private:
    const char* Take(qsizetype aCount);

    QByteArray FData;
    qsizetype FPos = 0;
};

// The file image of aData with the current version.
QByteArray EncodeFormState(const TFormStateData& aData);
// Writes the file anew through a temporary file and a rename, so a crash
// while writing never leaves half a file. Raises EOSError on failure.
void WriteFormStateFile(const QString& aPath, const TFormStateData& aData);

// 7-bit variable-length count: low group first, high bit on all but the last.
void AppendVarLength(QByteArray& aOut, uint32_t aValue);
