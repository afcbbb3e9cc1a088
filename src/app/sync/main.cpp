// sorvelinx-sync: the store's downloads without a window.
#include "app/InstanceLock.h"
#include "app/sync/SyncOptions.h"
#include "app/sync/SyncRun.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("sorvelinx-sync"));

    TSyncOptions options;
    QString error;
    // Parses the arguments without the program name. A parse error prints the message and the
    // usage to stderr and exits with secUsage.
    if (!ParseSyncOptions(app.arguments().mid(1), options, error)) {
        std::fprintf(stderr, "sorvelinx-sync: %s\n\n%s", error.toUtf8().constData(), SyncUsage().toUtf8().constData());
        return secUsage;
    }
    if (options.Help) {
        std::fputs(SyncUsage().toUtf8().constData(), stdout);
        return secSuccess;
    }
    // Before anything is read or written: the desktop program (or another
    // run) may be working on the same folder.
    TInstanceLock lock;
    // The lock lives until main returns, so it is held for the whole of RunSync.
    const QString folder = TInstanceLock::DefaultAppFolder();
    // Only an acquired lock goes on to the run.
    switch (lock.Acquire(folder)) {
    case TInstanceLock::ilAcquired:
        break;
    case TInstanceLock::ilBusy:
        std::fprintf(stderr,
                     "sorvelinx-sync: %s is in use by another SorvelinX program (sorvelinx or sorvelinx-sync); "
                     "close it and try again\n",
                     folder.toUtf8().constData());
        return secFolderBusy;
    // Any lock failure other than a busy folder exits with secFileFailed.
    case TInstanceLock::ilFailed:
        std::fprintf(stderr, "sorvelinx-sync: cannot lock %s: %s\n", folder.toUtf8().constData(),
                     lock.ErrorText().toUtf8().constData());
        return secFileFailed;
    }
    return RunSync(options);
}
