// The stream the tag writers work on: a whole audio file, open for reading
// and writing, changed in place. The caller keeps the file open; a writer
// only moves the stream's own position, so one stream belongs to one thread.
#pragma once

#include "base/FileUtils.h"
#include "log/Exception.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

// A read, write, seek or resize of a tag stream failed.
SX_DECLARE_EXCEPTION(ETagStreamError, Exception)

enum TSeekOrigin : uint8_t { soBeginning, soCurrent, soEnd };

class TTagStream {
public:
    virtual ~TTagStream() = default;
    TTagStream(const TTagStream&) = delete;
    TTagStream& operator=(const TTagStream&) = delete;

    virtual int64_t Size() = 0;
    // Cuts the stream or extends it with zero bytes; the position is kept.
    virtual void SetSize(int64_t aSize) = 0;

    int64_t Position() const { return FPosition; }
    // Moves the position (it may lie past the end); returns the new position.
    int64_t Seek(int64_t aOffset, TSeekOrigin aOrigin = soBeginning);

    // Reads up to aCount bytes at the position; fewer only at the end of the stream.
    int64_t Read(void* aBuffer, int64_t aCount);
    // Reads exactly aCount bytes or raises ETagStreamError.
    void ReadBuffer(void* aBuffer, int64_t aCount);
    QByteArray ReadBytes(int64_t aCount);
    // Writes all bytes at the position (a gap past the end reads as zeros) or raises.
    void Write(const void* aBuffer, int64_t aCount);
    void Write(const QByteArray& aBytes) { Write(aBytes.constData(), aBytes.size()); }

    // ExtendStream's move of the whole content, for a stream that can make it
    // without copying bytes; false: ExtendStream moves them itself. The
    // result must be the same bytes as that move's.
    virtual bool ShiftContent(int64_t aExtendOn)
    {
        (void)aExtendOn;
        return false;
    }

protected:
    TTagStream() = default;
    virtual int64_t DoRead(int64_t aOffset, void* aBuffer, int64_t aCount) = 0;
    virtual void DoWrite(int64_t aOffset, const void* aBuffer, int64_t aCount) = 0;

private:
    int64_t FPosition = 0;
};

// A file on disk, by descriptor. Reads and writes are positional, so the
// descriptor's own offset is neither used nor changed.
class TFileTagStream : public TTagStream {
public:
    // Uses a descriptor the caller opened for reading and writing and keeps open.
    explicit TFileTagStream(int aHandle);
    // Opens an existing file for reading and writing; closed with the stream.
    explicit TFileTagStream(const QString& aFileName);
    ~TFileTagStream() override;

    int Handle() const { return FHandle; }
    int64_t Size() override;
    void SetSize(int64_t aSize) override;

protected:
    int64_t DoRead(int64_t aOffset, void* aBuffer, int64_t aCount) override;
    void DoWrite(int64_t aOffset, const void* aBuffer, int64_t aCount) override;

private:
    int FHandle = -1;
    // Set when the stream opened the file itself.
    TFileHandle FOwned;
};

// Bytes in memory, for building and checking tags without a file.
class TMemoryTagStream : public TTagStream {
public:
    TMemoryTagStream() = default;
    explicit TMemoryTagStream(const QByteArray& aData) : FData(aData) {}

    const QByteArray& Data() const { return FData; }
    int64_t Size() override { return FData.size(); }
    void SetSize(int64_t aSize) override;

protected:
    int64_t DoRead(int64_t aOffset, void* aBuffer, int64_t aCount) override;
    void DoWrite(int64_t aOffset, const void* aBuffer, int64_t aCount) override;

private:
    QByteArray FData;
};

// A file's content with changes on top, the file itself untouched: ranges
// nobody wrote are read from the base through aReadBase, written ranges are
// kept in memory and a shift only rearranges the list of pieces. A tag writer
// working on it costs the tag's bytes, not the file's; the caller then writes
// the pieces once each at their final offsets.
class TSplicedTagStream : public TTagStream {
public:
    // Reads exactly aCount bytes of the base at aOffset, or raises.
    using TBaseReader = std::function<void(int64_t aOffset, char* aBuffer, int64_t aCount)>;

    struct TPiece {
        int64_t Size = 0;
        int64_t BaseOffset = -1; // >= 0: the base's bytes from there
        QByteArray Bytes;        // otherwise these bytes, or zeros when empty

        bool FromBase() const { return BaseOffset >= 0; }
    };

    TSplicedTagStream(int64_t aBaseSize, TBaseReader aReadBase);

    // The content in order, from offset 0.
    const std::vector<TPiece>& Pieces() const { return FPieces; }
    int64_t Size() override { return FSize; }
    void SetSize(int64_t aSize) override;
    bool ShiftContent(int64_t aExtendOn) override;

protected:
    int64_t DoRead(int64_t aOffset, void* aBuffer, int64_t aCount) override;
    void DoWrite(int64_t aOffset, const void* aBuffer, int64_t aCount) override;

private:
    // Splits the piece that holds aOffset so one starts there; its index.
    size_t SplitAt(int64_t aOffset);
    std::vector<TPiece> Slice(int64_t aBegin, int64_t aEnd) const;

    TBaseReader FReadBase;
    std::vector<TPiece> FPieces;
    int64_t FSize = 0;
};
