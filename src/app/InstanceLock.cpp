/*
 * Keeps one process per folder by holding a non-blocking exclusive flock on instance.lock. The
 * open descriptor in FHandle is the lock itself, so closing it, in Release or the destructor,
 * frees the folder. The static helpers derive the default folder, the lock file path and a local
 * socket name unique to each folder.
 */
#include "app/InstanceLock.h"

#include "app/AppUtils.h"
#include "log/Exception.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

TInstanceLock::~TInstanceLock()
{
    Release();
}

TInstanceLock::TResult TInstanceLock::Acquire(const QString& aFolder)
{
    // Releasing first means a repeated Acquire never leaks the earlier descriptor.
    Release();
    FErrorText.clear();
    if (!QDir().mkpath(aFolder)) {
        FErrorText = QStringLiteral("Cannot create the folder \"%1\"").arg(aFolder);
        return ilFailed;
    }
    // Close-on-exec: a program the window starts (a file manager, a browser)
    // must not keep the folder locked after we end.
    const QByteArray path = QFile::encodeName(LockFilePath(aFolder));
    // The file is created when missing and its content never matters; only the lock on it does.
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        FErrorText = SysErrorMessage(errno);
        return ilFailed;
    }
    int rc;
    // A signal that interrupts flock is retried rather than reported as a failure.
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // errno is saved first because close may change it.
        const int error = errno;
        ::close(fd);
        // For ilBusy, ErrorText stays empty, since it was cleared at the start.
        if (error == EWOULDBLOCK)
            return ilBusy;
        FErrorText = SysErrorMessage(error);
        return ilFailed;
    }
    FHandle = fd;
    return ilAcquired;
}

void TInstanceLock::Release()
{
    // After Release, FHandle is -1, so calling it twice or from the destructor does nothing more.
    if (FHandle >= 0) {
        ::close(FHandle);
        FHandle = -1;
    }
}

QString TInstanceLock::DefaultAppFolder()
{
    return PathJoin(LocalAppDataFolder(), QStringLiteral("SorvelinX"));
}

QString TInstanceLock::LockFilePath(const QString& aFolder)
{
    return PathJoin(aFolder, QStringLiteral("instance.lock"));
}

// The path is made absolute and cleaned first, so "/a/x/" and "/a/x/../x" give the same name. The
// first 16 hex digits of the SHA-1 make the result 26 characters long.
QString TInstanceLock::ServerName(const QString& aFolder)
{
    // Socket names are short: the hash of the folder keeps them unique.
    const QByteArray hash = QCryptographicHash::hash(QDir::cleanPath(QDir(aFolder).absolutePath()).toUtf8(),
                                                     QCryptographicHash::Sha1)
                                .toHex()
                                .left(16);
    return QStringLiteral("sorvelinx-") + QString::fromLatin1(hash);
}
