// File helpers every subsystem uses: sizes, paths, the user's known folders,
// an owned file descriptor and the one atomic replace of a file.
#pragma once

#include <QString>
#include <cstdint>
#include <sys/types.h>

// Size of a file in bytes; a missing file raises EOSError with the system's text.
int64_t GetFileSize(const QString& aPath);

// Path separator of the platform.
inline constexpr char16_t PathDelim = u'/';
// Joins a folder and a name with one separator.
QString PathJoin(const QString& aFolder, const QString& aName);

// The user's local application data folder ($XDG_DATA_HOME, else ~/.local/share).
QString LocalAppDataFolder();
// The user's music folder.
QString MusicFolder();

// A file descriptor closed with its owner.
class TFileHandle {
public:
    explicit TFileHandle(int aHandle = -1) : FHandle(aHandle) {}
    ~TFileHandle();
    TFileHandle(TFileHandle&& aOther) noexcept : FHandle(aOther.Release()) {}
    TFileHandle& operator=(TFileHandle&& aOther) noexcept;
    TFileHandle(const TFileHandle&) = delete;
    TFileHandle& operator=(const TFileHandle&) = delete;

    int Get() const { return FHandle; }
    bool IsOpen() const { return FHandle >= 0; }
    // Gives the descriptor up without closing it.
    int Release();
    // Closes now, ignoring errors (nothing was written or the data is given up).
    void Reset(int aHandle = -1);
    // Closes now; a failed close (a late write error) raises EOSError.
    void Close(const QString& aPath);

private:
    int FHandle;
};

// open(2) with O_CLOEXEC; raises EOSError "Cannot open file ..." on failure.
int OpenFile(const QString& aPath, int aFlags, mode_t aMode = 0666);

// Renames aFrom over aTo in one step (the target is either the old or the new
// file, never a mix) and, with aSync, syncs the folder so the new name
// survives a power cut. Raises EOSError; a failed rename keeps both files.
void ReplaceFile(const QString& aFrom, const QString& aTo, bool aSync = true);
// The same, but never over an existing aTo: raises EOSError with EEXIST's
// text when aTo exists (renameat2 RENAME_NOREPLACE; link and unlink where
// the file system has no such rename).
void RenameNoReplace(const QString& aFrom, const QString& aTo, bool aSync = true);
