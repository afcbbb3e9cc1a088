/*
 * POSIX helpers behind the shared file functions: sizes through stat, path joining, the XDG data
 * and music folders, an owning descriptor wrapper, and two renames. Each failing system call
 * raises EOSError carrying the system text of that call's errno. With aSync, both renames finish
 * by opening the target's folder and fsyncing it, so the changed directory entry reaches the disk;
 * TFileHandle closes that folder descriptor on every path.
 */
#include "base/FileUtils.h"

#include "log/Exception.h"
#include "log/Format.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int64_t GetFileSize(const QString& aPath)
{
    struct stat st;
    // encodeName turns the path into the local file name bytes that stat expects.
    if (::stat(QFile::encodeName(aPath).constData(), &st) != 0)
        RaiseLastOSError(errno);
    return int64_t(st.st_size);
}

QString PathJoin(const QString& aFolder, const QString& aName)
{
    // An empty folder gives the bare name, and a trailing / is not doubled: "a/" with "b" gives
    // "a/b", as does "a" with "b".
    if (aFolder.isEmpty())
        return aName;
    if (aFolder.endsWith(PathDelim))
        return aFolder + aName;
    return aFolder + QChar(PathDelim) + aName;
}

QString LocalAppDataFolder()
{
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is treated like an unset one, falling back to ~/.local/share.
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return QDir::cleanPath(base);
}

QString MusicFolder()
{
    QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    if (music.isEmpty())
        music = QDir::homePath() + QStringLiteral("/Music");
    // cleanPath drops trailing and doubled slashes, so callers can join names onto it.
    return QDir::cleanPath(music);
}

TFileHandle::~TFileHandle()
{
    Reset();
}

TFileHandle& TFileHandle::operator=(TFileHandle&& aOther) noexcept
{
    // A self-move does nothing; otherwise the old descriptor is closed and the other's taken,
    // leaving the other at -1.
    if (this != &aOther)
        Reset(aOther.Release());
    return *this;
}

int TFileHandle::Release()
{
    const int handle = FHandle;
    FHandle = -1;
    return handle;
}

void TFileHandle::Reset(int aHandle)
{
    // Errors from close are ignored here; Close is the call that reports them.
    if (FHandle >= 0)
        ::close(FHandle);
    FHandle = aHandle;
}

void TFileHandle::Close(const QString& aPath)
{
    // Released before close, so the handle is -1 even when close fails and throws, and the
    // destructor never closes it again.
    const int handle = Release();
    if (handle >= 0 && ::close(handle) != 0)
        throw EOSError(Format(QStringLiteral("Cannot write file \"%s\": %s"), {aPath, SysErrorMessage(errno)}));
}

int OpenFile(const QString& aPath, int aFlags, mode_t aMode)
{
    // O_CLOEXEC keeps the descriptor from leaking into programs started through exec.
    const int handle = ::open(QFile::encodeName(aPath).constData(), aFlags | O_CLOEXEC, aMode);
    if (handle < 0)
        throw EOSError(Format(QStringLiteral("Cannot open file \"%s\": %s"), {aPath, SysErrorMessage(errno)}));
    return handle;
}

namespace {

void SyncFolderOf(const QString& aTo)
{
    const QString folder = QFileInfo(aTo).absolutePath();
    // TFileHandle closes the folder's descriptor even when fsync throws.
    TFileHandle dir(OpenFile(folder, O_RDONLY | O_DIRECTORY));
    if (::fsync(dir.Get()) != 0)
        throw EOSError(Format(QStringLiteral("Cannot write folder \"%s\": %s"), {folder, SysErrorMessage(errno)}));
}

} // namespace

void RenameNoReplace(const QString& aFrom, const QString& aTo, bool aSync)
{
    const QByteArray from = QFile::encodeName(aFrom);
    const QByteArray to = QFile::encodeName(aTo);
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) != 0) {
        int error = errno;
        // EINVAL or ENOSYS mean the kernel or file system does not support the flag, so the hard
        // link route is taken.
        if (error == EINVAL || error == ENOSYS) {
            // link fails on an existing name as well.
            if (::link(from.constData(), to.constData()) == 0) {
                ::unlink(from.constData());
                error = 0;
            } else {
                error = errno;
            }
        }
        if (error != 0)
            throw EOSError(Format(QStringLiteral("Cannot rename \"%s\" to \"%s\": %s"),
                                  {aFrom, aTo, SysErrorMessage(error)}));
    }
    if (aSync)
        SyncFolderOf(aTo);
}

void ReplaceFile(const QString& aFrom, const QString& aTo, bool aSync)
{
    // rename replaces an existing aTo in one step.
    if (::rename(QFile::encodeName(aFrom).constData(), QFile::encodeName(aTo).constData()) != 0)
        throw EOSError(Format(QStringLiteral("Cannot rename \"%s\" to \"%s\": %s"),
                              {aFrom, aTo, SysErrorMessage(errno)}));
    if (!aSync)
        return;
    const QString folder = QFileInfo(aTo).absolutePath();
    TFileHandle dir(OpenFile(folder, O_RDONLY | O_DIRECTORY));
    if (::fsync(dir.Get()) != 0)
        throw EOSError(Format(QStringLiteral("Cannot write folder \"%s\": %s"), {folder, SysErrorMessage(errno)}));
}
