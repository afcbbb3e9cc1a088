/*
 * Gives the tag writers one positioned stream over three stores: a file descriptor, a byte array
 * in memory, and a list of pieces over a base reader. TTagStream keeps the position and turns Read
 * and Write into DoRead and DoWrite at that offset. Every failure becomes ETagStreamError. In the
 * spliced stream the pieces' sizes always add up to FSize. SetSize, SplitAt, ShiftContent and
 * DoWrite each keep that sum.
 */
#include "tags/TagStream.h"

#include "log/Format.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

[[noreturn]] void RaiseStreamError(const char* aWhat, int aErrorCode)
{
    throw ETagStreamError(Format(QStringLiteral("%s (%s)"), {aWhat, SysErrorMessage(aErrorCode)}));
}

// QByteArray sizes are qsizetype; larger memory streams are refused rather than wrapped.
qsizetype MemorySize(int64_t aSize)
{
    // The bound is int's maximum even where qsizetype is wider. A negative count, for example from
    // ReadBytes, also raises here.
    if (aSize < 0 || aSize > int64_t(std::numeric_limits<int>::max()))
        throw ETagStreamError(Format(QStringLiteral("Invalid stream size %d"), {aSize}));
    return qsizetype(aSize);
}

} // namespace

int64_t TTagStream::Seek(int64_t aOffset, TSeekOrigin aOrigin)
{
    int64_t base = 0;
    if (aOrigin == soCurrent)
        base = FPosition;
    else if (aOrigin == soEnd)
        base = Size();
    int64_t target = 0;
    // A target past the end is allowed, and a later write fills the gap. Example: at position 10,
    // Seek(-20, soCurrent) gives -10 and raises; the message shows the offset -20, not the target.
    if (__builtin_add_overflow(base, aOffset, &target) || target < 0)
        throw ETagStreamError(Format(QStringLiteral("Invalid stream position %d"), {aOffset}));
    FPosition = target;
    return FPosition;
}

int64_t TTagStream::Read(void* aBuffer, int64_t aCount)
{
    if (aCount <= 0)
        return 0;
    // The position advances by the bytes actually read, which are fewer than asked only at the
    // end.
    const int64_t done = DoRead(FPosition, aBuffer, aCount);
    FPosition += done;
    return done;
}

void TTagStream::ReadBuffer(void* aBuffer, int64_t aCount)
{
    // The max lets a negative count pass, since Read returns 0 for it, instead of raising.
    if (Read(aBuffer, aCount) != std::max<int64_t>(aCount, 0))
        throw ETagStreamError(QStringLiteral("Stream read error"));
}

QByteArray TTagStream::ReadBytes(int64_t aCount)
{
    QByteArray bytes(MemorySize(aCount), Qt::Uninitialized);
    ReadBuffer(bytes.data(), bytes.size());
    return bytes;
}

void TTagStream::Write(const void* aBuffer, int64_t aCount)
{
    if (aCount <= 0)
        return;
    DoWrite(FPosition, aBuffer, aCount);
    // DoWrite writes everything or raises, so the full count is added.
    FPosition += aCount;
}

// ---------------------------------------------------------------------------

TFileTagStream::TFileTagStream(int aHandle) : FHandle(aHandle) {}

TFileTagStream::TFileTagStream(const QString& aFileName)
{
    const QByteArray name = QFile::encodeName(aFileName);
    // The open is retried when a signal interrupts it. The handle is given to FOwned only after it
    // succeeds, so a failed open leaves nothing to close.
    do {
        FHandle = ::open(name.constData(), O_RDWR | O_CLOEXEC);
    } while (FHandle < 0 && errno == EINTR);
    if (FHandle < 0)
        throw ETagStreamError(Format(QStringLiteral("Cannot open file \"%s\" (%s)"), {aFileName, SysErrorMessage(errno)}));
    FOwned.Reset(FHandle);
}

TFileTagStream::~TFileTagStream() = default;

int64_t TFileTagStream::Size()
{
    struct stat st;
    // Each call asks the descriptor, so the size follows truncations and extensions made through
    // it.
    if (::fstat(FHandle, &st) != 0)
        RaiseStreamError("Stream size error", errno);
    return st.st_size;
}

void TFileTagStream::SetSize(int64_t aSize)
{
    const int64_t old = Size();
    if (aSize > old) {
        // Reserve the new room first, so a full disk fails here, before a
        // shift has moved anything, and not halfway through it.
        const int error = ::posix_fallocate(FHandle, off_t(old), off_t(aSize - old));
        if (error == 0)
            return;
        // EOPNOTSUPP and EINVAL mean the file system cannot reserve space. ftruncate then grows
        // the file without a reservation, and the new bytes still read as zeros.
        if (error != EOPNOTSUPP && error != EINVAL)
            RaiseStreamError("Stream size error", error);
    }
    int rc;
    do {
        rc = ::ftruncate(FHandle, off_t(aSize));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        RaiseStreamError("Stream size error", errno);
}

int64_t TFileTagStream::DoRead(int64_t aOffset, void* aBuffer, int64_t aCount)
{
    char* p = static_cast<char*>(aBuffer);
    int64_t done = 0;
    while (done < aCount) {
        // pread may return fewer bytes than asked, so the loop continues from where it stopped.
        const ssize_t n = ::pread(FHandle, p + done, size_t(aCount - done), off_t(aOffset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            RaiseStreamError("Stream read error", errno);
        }
        // 0 means the end of the file; the short count tells Read so.
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

void TFileTagStream::DoWrite(int64_t aOffset, const void* aBuffer, int64_t aCount)
{
    const char* p = static_cast<const char*>(aBuffer);
    int64_t done = 0;
    while (done < aCount) {
        const ssize_t n = ::pwrite(FHandle, p + done, size_t(aCount - done), off_t(aOffset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            RaiseStreamError("Stream write error", errno);
        }
        // A write of 0 bytes would loop forever, so it is reported as an I/O error.
        if (n == 0)
            RaiseStreamError("Stream write error", EIO);
        done += n;
    }
}

// ---------------------------------------------------------------------------

void TMemoryTagStream::SetSize(int64_t aSize)
{
    const qsizetype size = MemorySize(aSize);
    const qsizetype old = FData.size();
    FData.resize(size);
    // The bytes that resize adds are not initialized; zeroing them matches a file extended by
    // SetSize.
    if (size > old)
        std::memset(FData.data() + old, 0, size_t(size - old));
}

int64_t TMemoryTagStream::DoRead(int64_t aOffset, void* aBuffer, int64_t aCount)
{
    // A read at or past the end returns 0, as pread does.
    if (aOffset >= FData.size())
        return 0;
    const int64_t n = std::min<int64_t>(aCount, FData.size() - aOffset);
    std::memcpy(aBuffer, FData.constData() + aOffset, size_t(n));
    return n;
}

void TMemoryTagStream::DoWrite(int64_t aOffset, const void* aBuffer, int64_t aCount)
{
    int64_t end = 0;
    if (__builtin_add_overflow(aOffset, aCount, &end))
        throw ETagStreamError(QStringLiteral("Stream write error"));
    // Growing through SetSize zeros any gap between the old end and aOffset before the copy.
    if (end > FData.size())
        SetSize(end);
    std::memcpy(FData.data() + aOffset, aBuffer, size_t(aCount));
}

// ---------------------------------------------------------------------------

namespace {

TSplicedTagStream::TPiece ZeroPiece(int64_t aSize)
{
    // BaseOffset stays -1 and Bytes stays empty, which DoRead treats as zeros.
    TSplicedTagStream::TPiece piece;
    piece.Size = aSize;
    return piece;
}

} // namespace

TSplicedTagStream::TSplicedTagStream(int64_t aBaseSize, TBaseReader aReadBase)
    : FReadBase(std::move(aReadBase)), FSize(std::max<int64_t>(0, aBaseSize))
{
    // A negative base size counts as empty, and an empty base gets no pieces.
    if (FSize > 0) {
        TPiece base;
        base.Size = FSize;
        base.BaseOffset = 0;
        FPieces.push_back(base);
    }
}

// Returns the index of the piece that starts at aOffset, or the piece count when aOffset is the
// end. Example: with one base piece of 100 bytes, SplitAt(40) shrinks it to 40 and inserts a
// 60-byte piece with BaseOffset 40, returning 1. A zero piece splits into two zero pieces.
size_t TSplicedTagStream::SplitAt(int64_t aOffset)
{
    int64_t start = 0;
    for (size_t i = 0; i < FPieces.size(); ++i) {
        TPiece& piece = FPieces[i];
        if (aOffset == start)
            return i;
        if (aOffset < start + piece.Size) {
            const int64_t head = aOffset - start;
            TPiece tail;
            tail.Size = piece.Size - head;
            if (piece.FromBase())
                tail.BaseOffset = piece.BaseOffset + head;
            else if (!piece.Bytes.isEmpty())
                tail.Bytes = piece.Bytes.mid(qsizetype(head));
            piece.Size = head;
            if (!piece.Bytes.isEmpty())
                piece.Bytes.truncate(qsizetype(head));
            FPieces.insert(FPieces.begin() + std::ptrdiff_t(i) + 1, std::move(tail));
            return i + 1;
        }
        start += piece.Size;
    }
    return FPieces.size();
}

// Copies the part of the content in [aBegin, aEnd) as new pieces, moving BaseOffset or cutting
// Bytes; FPieces stays as it is.
std::vector<TSplicedTagStream::TPiece> TSplicedTagStream::Slice(int64_t aBegin, int64_t aEnd) const
{
    std::vector<TPiece> slice;
    int64_t start = 0;
    for (const TPiece& piece : FPieces) {
        const int64_t from = std::max(aBegin, start);
        const int64_t to = std::min(aEnd, start + piece.Size);
        if (from < to) {
            TPiece part;
            part.Size = to - from;
            if (piece.FromBase())
                part.BaseOffset = piece.BaseOffset + (from - start);
            else if (!piece.Bytes.isEmpty())
                part.Bytes = piece.Bytes.mid(qsizetype(from - start), qsizetype(part.Size));
            slice.push_back(std::move(part));
        }
        start += piece.Size;
    }
    return slice;
}

void TSplicedTagStream::SetSize(int64_t aSize)
{
    if (aSize < 0)
        throw ETagStreamError(Format(QStringLiteral("Invalid stream size %d"), {aSize}));
    // Shrinking drops every piece from the cut onward; growing appends one zero piece. The
    // position is not touched.
    if (aSize < FSize) {
        const size_t cut = SplitAt(aSize);
        FPieces.erase(FPieces.begin() + std::ptrdiff_t(cut), FPieces.end());
    } else if (aSize > FSize)
        FPieces.push_back(ZeroPiece(aSize - FSize));
    FSize = aSize;
}

bool TSplicedTagStream::ShiftContent(int64_t aExtendOn)
{
    // The same bytes as the move through a buffer: growing keeps the old
    // start in front (and zeros where the old content was shorter than the
    // shift); shrinking drops the first bytes.
    std::vector<TPiece> pieces;
    if (aExtendOn > 0) {
        // Example: FSize 100 and aExtendOn 30 give a copy of [0, 30) followed by all 100 bytes,
        // 130 in all, as after ExtendStream's buffered move. aExtendOn -30 keeps [30, 100), which
        // is 70 bytes.
        pieces = Slice(0, std::min(aExtendOn, FSize));
        if (aExtendOn > FSize)
            pieces.push_back(ZeroPiece(aExtendOn - FSize));
        pieces.insert(pieces.end(), FPieces.begin(), FPieces.end());
    } else {
        pieces = Slice(-aExtendOn, FSize);
    }
    FPieces = std::move(pieces);
    FSize += aExtendOn;
    // Always true, so ExtendStream never copies bytes itself for this stream.
    return true;
}

int64_t TSplicedTagStream::DoRead(int64_t aOffset, void* aBuffer, int64_t aCount)
{
    if (aOffset >= FSize)
        return 0;
    const int64_t count = std::min(aCount, FSize - aOffset);
    char* out = static_cast<char*>(aBuffer);
    int64_t start = 0;
    for (const TPiece& piece : FPieces) {
        const int64_t from = std::max(aOffset, start);
        const int64_t to = std::min(aOffset + count, start + piece.Size);
        if (from < to) {
            char* target = out + (from - aOffset);
            if (piece.FromBase())
                FReadBase(piece.BaseOffset + (from - start), target, to - from);
            else if (piece.Bytes.isEmpty())
                std::memset(target, 0, size_t(to - from));
            else
                std::memcpy(target, piece.Bytes.constData() + (from - start), size_t(to - from));
        }
        start += piece.Size;
        // Once this piece reaches the end of the request, the pieces after it are not needed.
        if (start >= aOffset + count)
            break;
    }
    return count;
}

void TSplicedTagStream::DoWrite(int64_t aOffset, const void* aBuffer, int64_t aCount)
{
    int64_t end = 0;
    if (__builtin_add_overflow(aOffset, aCount, &end))
        throw ETagStreamError(QStringLiteral("Stream write error"));
    // A gap past the end reads as zeros, as in a file.
    if (end > FSize)
        SetSize(end);
    // Splitting at aOffset first does not move any boundary at end, so both indexes stay valid.
    // The pieces between them are exactly the overwritten range.
    const size_t first = SplitAt(aOffset);
    const size_t last = SplitAt(end);
    FPieces.erase(FPieces.begin() + std::ptrdiff_t(first), FPieces.begin() + std::ptrdiff_t(last));
    TPiece written;
    written.Size = aCount;
    written.Bytes = QByteArray(static_cast<const char*>(aBuffer), MemorySize(aCount));
    // Next to bytes written before, one piece: a writer's field-by-field
    // writes stay one piece.
    if (first > 0 && !FPieces[first - 1].FromBase() && !FPieces[first - 1].Bytes.isEmpty()) {
        TPiece& previous = FPieces[first - 1];
        previous.Bytes += written.Bytes;
        previous.Size += aCount;
        return;
    }
    FPieces.insert(FPieces.begin() + std::ptrdiff_t(first), std::move(written));
}
