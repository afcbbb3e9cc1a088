/*
 * Byte streams behind one interface: a growable in-memory buffer, and a POSIX file opened under an
 * exclusive advisory lock. Both keep their own position. The file reads and writes with
 * pread/pwrite at that offset and never moves the descriptor's offset, so Seek only stores a
 * clamped number. ReadAllFromStart works on any stream through Seek, Size and Read. A file stream
 * can pin its modification time, which is applied at once and again in Close, so writes made in
 * between leave the chosen time in place.
 */
#include "net/Streams.h"

#include "log/Exception.h"
#include "log/Format.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Sizes the buffer from Size(), then reads until it is full or Read returns 0 or less, and trims
// to the bytes actually read. A file that shrank between the two calls therefore yields a shorter
// array instead of trailing filler. The position ends after the last byte read.
QByteArray TStream::ReadAllFromStart()
{
    Seek(0);
    QByteArray result;
    result.resize(qsizetype(Size()));
    int64_t done = 0;
    while (done < result.size()) {
        const int64_t n = Read(result.data() + done, result.size() - done);
        if (n <= 0)
            break;
        done += n;
    }
    result.resize(qsizetype(done));
    return result;
}

void TMemoryStream::Write(const char* aData, int64_t aSize)
{
    if (aSize <= 0)
        return;
    // Overwrites in place, and a write reaching past the end first grows the buffer to the new
    // end. For example, position 8 and size 4 over 10 bytes gives 12 bytes.
    const int64_t end = FPosition + aSize;
    if (end > FData.size())
        FData.resize(qsizetype(end));
    std::memcpy(FData.data() + FPosition, aData, size_t(aSize));
    FPosition = end;
}

int64_t TMemoryStream::Read(char* aData, int64_t aMax)
{
    // A position at or past the end gives n <= 0 and a return of 0, which callers take as the end
    // of data.
    const int64_t n = std::min<int64_t>(aMax, FData.size() - FPosition);
    if (n <= 0)
        return 0;
    std::memcpy(aData, FData.constData() + FPosition, size_t(n));
    FPosition += n;
    return n;
}

void TMemoryStream::Seek(int64_t aPosition)
{
    // Negative positions clamp to 0. Positions past the end are kept and take effect at the next
    // write or read.
    FPosition = std::max<int64_t>(0, aPosition);
}

void TMemoryStream::Clear()
{
    FData.clear();
    FPosition = 0;
}

TFileStream::TFileStream(const QString& aPath, TMode aMode) : FPath(aPath)
{
    // O_CLOEXEC keeps the descriptor out of child processes started later.
    int flags = O_CLOEXEC;
    switch (aMode) {
    case fmCreate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case fmOpenRead: flags |= O_RDONLY; break;
    case fmOpenReadWrite: flags |= O_RDWR; break;
    }
    const QByteArray name = QFile::encodeName(aPath);
    // Lock before truncating, so a file another stream holds is left alone.
    FHandle.Reset(::open(name.constData(), flags & ~O_TRUNC, 0644));
    if (!FHandle.IsOpen()) {
        const int err = errno;
        throw EOSError(Format(QStringLiteral("Cannot open file \"%s\". %s"), {aPath, SysErrorMessage(err)}));
    }
    // With LOCK_NB, a file already locked fails at once instead of waiting. The descriptor is
    // closed before throwing, so a failed constructor leaves nothing open.
    if (::flock(FHandle.Get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        FHandle.Reset();
        throw EOSError(Format(QStringLiteral("Cannot open file \"%s\". %s"), {aPath, SysErrorMessage(err)}));
    }
    // This is the truncation O_TRUNC would have done at open, done only now that the lock is held.
    if ((flags & O_TRUNC) && ::ftruncate(FHandle.Get(), 0) != 0) {
        const int err = errno;
        FHandle.Reset();
        throw EOSError(Format(QStringLiteral("Cannot open file \"%s\". %s"), {aPath, SysErrorMessage(err)}));
    }
}

TFileStream::~TFileStream()
{
    Close();
}

void TFileStream::Close()
{
    if (!FHandle.IsOpen())
        return;
    // The pinned time is written before the descriptor closes, so it covers every write made since
    // PinModificationTime.
    ApplyPinnedTime();
    FHandle.Reset();
}

void TFileStream::Write(const char* aData, int64_t aSize)
{
    if (!FHandle.IsOpen())
        throw Exception(QStringLiteral("Stream is closed"));
    while (aSize > 0) {
        // Short writes advance data, size and position, and the loop goes on. EINTR retries the
        // same chunk.
        const ssize_t n = ::pwrite(FHandle.Get(), aData, size_t(aSize), off_t(FPosition));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            RaiseLastOSError();
        }
        aData += n;
        aSize -= n;
        FPosition += n;
    }
}

int64_t TFileStream::Read(char* aData, int64_t aMax)
{
    if (!FHandle.IsOpen())
        throw Exception(QStringLiteral("Stream is closed"));
    for (;;) {
        // A single pread may return fewer than aMax bytes before the end, which is why
        // ReadAllFromStart loops.
        const ssize_t n = ::pread(FHandle.Get(), aData, size_t(aMax), off_t(FPosition));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            RaiseLastOSError();
        }
        FPosition += n;
        return n;
    }
}

void TFileStream::Seek(int64_t aPosition)
{
    FPosition = std::max<int64_t>(0, aPosition);
}

int64_t TFileStream::Size() const
{
    struct stat st {};
    // A closed stream or a failing fstat reports size 0.
    if (!FHandle.IsOpen() || ::fstat(FHandle.Get(), &st) != 0)
        return 0;
    return st.st_size;
}

void TFileStream::PinModificationTime(const QDateTime& aTime)
{
    FPinnedTime = aTime;
    ApplyPinnedTime();
}

void TFileStream::ApplyPinnedTime()
{
    if (!FHandle.IsOpen() || !FPinnedTime.isValid())
        return;
    const qint64 ms = FPinnedTime.toMSecsSinceEpoch();
    struct timespec times[2];
    // UTIME_OMIT leaves the access time unchanged, so only the modification time is set. For 1500
    // ms this gives 1 s and 500000000 ns.
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = time_t(ms / 1000);
    times[1].tv_nsec = long((ms % 1000) * 1000000);
    ::futimens(FHandle.Get(), times);
}

QDateTime FileModificationTime(const QString& aPath)
{
    struct stat st {};
    if (::stat(QFile::encodeName(aPath).constData(), &st) != 0)
        return {};
    // Keeps whole seconds only, dropping the nanoseconds of st_mtim. A path that can't be stat'ed
    // gives a default, invalid QDateTime.
    return QDateTime::fromSecsSinceEpoch(st.st_mtim.tv_sec, Qt::UTC);
}
