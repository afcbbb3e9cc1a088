// One process per application folder: sorvelinx and sorvelinx-sync each hold
// an exclusive flock on a lock file there before any database opens, so two
// engines never write the same databases and working files. The lock goes
// with the process (also when it is killed).
#pragma once

#include <QString>

class TInstanceLock {
public:
    TInstanceLock() = default;
    ~TInstanceLock();
    TInstanceLock(const TInstanceLock&) = delete;
    TInstanceLock& operator=(const TInstanceLock&) = delete;

    enum TResult { ilAcquired, ilBusy, ilFailed };
    // Creates aFolder when missing and takes the lock without waiting.
    // ilBusy: another process holds it; ilFailed: the file could not be
    // opened (ErrorText says why).
    TResult Acquire(const QString& aFolder);
    void Release();
    bool Held() const { return FHandle >= 0; }
    const QString& ErrorText() const { return FErrorText; }

    // The application folder as the settings compute it.
    static QString DefaultAppFolder();
    // The lock file in aFolder.
    static QString LockFilePath(const QString& aFolder);
    // A name for the running program's local socket, unique per folder.
    static QString ServerName(const QString& aFolder);

private:
    int FHandle = -1;
    QString FErrorText;
};
