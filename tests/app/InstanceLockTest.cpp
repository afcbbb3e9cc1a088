// The per-folder lock that keeps sorvelinx and sorvelinx-sync apart.
#include "app/InstanceLock.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// Two lock objects in one process on one folder: the second gets ilBusy while the first holds the
// lock.
TEST(InstanceLockTest, SecondHolderIsRefusedUntilTheFirstLetsGo)
{
    QTemporaryDir dir;
    const QString folder = dir.path() + QStringLiteral("/new/SorvelinX");
    TInstanceLock first;
    ASSERT_EQ(first.Acquire(folder), TInstanceLock::ilAcquired) << first.ErrorText().toStdString();
    // Acquire created both the missing folder and its missing parent "new" before it made the lock
    // file.
    EXPECT_TRUE(QFileInfo(TInstanceLock::LockFilePath(folder)).isFile()); // folder made on demand

    TInstanceLock second;
    EXPECT_EQ(second.Acquire(folder), TInstanceLock::ilBusy);
    // A refused Acquire leaves the object without the lock, so the same object can try again.
    EXPECT_FALSE(second.Held());

    // Another folder is another program.
    TInstanceLock other;
    EXPECT_EQ(other.Acquire(dir.path() + QStringLiteral("/other")), TInstanceLock::ilAcquired);

    first.Release();
    // Once Release has run, the refused object gets the lock.
    EXPECT_EQ(second.Acquire(folder), TInstanceLock::ilAcquired);
}

TEST(InstanceLockTest, ProgramsStartedByTheHolderDoNotKeepTheLock)
{
    QTemporaryDir dir;
    TInstanceLock lock;
    ASSERT_EQ(lock.Acquire(dir.path()), TInstanceLock::ilAcquired);
    // A browser or file manager started from the window lives on after it.
    QProcess child;
    // The child starts while the lock is held and keeps running after Release. The next Acquire
    // still succeeds, so the child does not keep the lock.
    child.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(child.waitForStarted());
    lock.Release();

    TInstanceLock next;
    EXPECT_EQ(next.Acquire(dir.path()), TInstanceLock::ilAcquired);
    child.kill();
    child.waitForFinished();
}

TEST(InstanceLockTest, UnusableFolderFails)
{
    TInstanceLock lock;
    // The path cannot be created under /proc, so the result is ilFailed with an error text rather
    // than ilBusy.
    EXPECT_EQ(lock.Acquire(QStringLiteral("/proc/no-such-place/SorvelinX")), TInstanceLock::ilFailed);
    EXPECT_FALSE(lock.ErrorText().isEmpty());
}

TEST(InstanceLockTest, ServerNameIsShortStableAndPerFolder)
{
    // The same folder written with and without a trailing slash gives one name, and a different
    // folder gives another. The name stays within 40 characters.
    const QString a = TInstanceLock::ServerName(QStringLiteral("/home/anna/.local/share/SorvelinX"));
    EXPECT_EQ(a, TInstanceLock::ServerName(QStringLiteral("/home/anna/.local/share/SorvelinX/")));
    EXPECT_NE(a, TInstanceLock::ServerName(QStringLiteral("/home/ben/.local/share/SorvelinX")));
    EXPECT_LE(a.size(), 40);
}
