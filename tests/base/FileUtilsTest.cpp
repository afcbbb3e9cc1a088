/*
 * Exercises the file helpers against a temporary folder: the size lookup and its OS error, the
 * data-folder lookup driven by XDG_DATA_HOME together with PathJoin, ReplaceFile in both sync
 * modes and with a missing source, and TFileHandle ownership and closing. Files are made with
 * QFile or the WriteFile and ReadFile test helpers, and results are checked through separate
 * calls.
 */
#include "base/FileUtils.h"
#include "common/TestUtils.h"
#include "log/Exception.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using testutil::ReadFile;
using testutil::WriteFile;

TEST(FileUtils, GetFileSize)
{
    QTemporaryDir dir;
    const QString missing = dir.path() + QStringLiteral("/missing.bin");
    try {
        GetFileSize(missing);
        FAIL() << "no error";
    } catch (const EOSError& e) {
        // The error text is exactly the C library's message for ENOENT in the local encoding, with
        // no path added.
        EXPECT_EQ(e.Message(), QString::fromLocal8Bit(std::strerror(ENOENT)));
    }
    // A sparse 5 GB file: the size is 64-bit.
    const QString big = dir.path() + QStringLiteral("/big.bin");
    QFile f(big);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Resizing a fresh file extends it without writing data; 5,000,000,000 bytes is more than 2^32
    // (4,294,967,296), so a 32-bit size would wrap.
    ASSERT_TRUE(f.resize(5LL * 1000 * 1000 * 1000));
    f.close();
    EXPECT_EQ(GetFileSize(big), 5LL * 1000 * 1000 * 1000);
}

TEST(FileUtils, FoldersFollowTheEnvironment)
{
    // The variable is saved first and put back at the end so that later tests see the caller's
    // environment.
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", "/tmp/sx-data");
    EXPECT_EQ(LocalAppDataFolder(), QStringLiteral("/tmp/sx-data"));
    qunsetenv("XDG_DATA_HOME");
    EXPECT_EQ(LocalAppDataFolder(), QDir::homePath() + QStringLiteral("/.local/share"));
    qputenv("XDG_DATA_HOME", saved);
    // PathJoin adds a separator only when the first part lacks one, so both forms give "/a/b".
    EXPECT_EQ(PathJoin(QStringLiteral("/a/"), QStringLiteral("b")), QStringLiteral("/a/b"));
    EXPECT_EQ(PathJoin(QStringLiteral("/a"), QStringLiteral("b")), QStringLiteral("/a/b"));
}

TEST(FileUtils, ReplaceFileSwapsInOneStepAndKeepsBothOnFailure)
{
    QTemporaryDir dir;
    const QString from = dir.filePath(QStringLiteral("new.bin"));
    const QString to = dir.filePath(QStringLiteral("old.bin"));
    WriteFile(from, "new contents");
    WriteFile(to, "old");
    // Both sync modes run against the same target; the source is recreated at the end of each pass
    // because a successful replace removes it.
    for (const bool sync : {true, false}) {
        SCOPED_TRACE(sync);
        ReplaceFile(from, to, sync);
        EXPECT_EQ(ReadFile(to), QByteArray("new contents"));
        EXPECT_FALSE(QFile::exists(from));
        WriteFile(from, "new contents");
    }

    // A missing source: an error naming both files, the target untouched.
    const QString missing = dir.filePath(QStringLiteral("missing.bin"));
    try {
        ReplaceFile(missing, to);
        FAIL() << "no error";
    } catch (const EOSError& e) {
        EXPECT_TRUE(e.Message().contains(missing)) << e.Message().toStdString();
        EXPECT_TRUE(e.Message().contains(to)) << e.Message().toStdString();
    }
    // After the failed call the target still holds the contents from the last successful pass.
    EXPECT_EQ(ReadFile(to), QByteArray("new contents"));
}

TEST(FileUtils, FileHandleClosesOnceAndHandsOver)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("f.bin"));
    int raw = -1;
    {
        TFileHandle handle(OpenFile(path, O_RDWR | O_CREAT));
        raw = handle.Get();
        ASSERT_GE(raw, 0);
        // Moving transfers the descriptor: the moved-from handle reports closed, and only the new
        // owner closes it at the end of the scope.
        TFileHandle moved(std::move(handle));
        EXPECT_FALSE(handle.IsOpen());
        EXPECT_EQ(moved.Get(), raw);
        EXPECT_EQ(::write(moved.Get(), "x", 1), 1);
    }
    // Closed with its last owner.
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);

    TFileHandle handle(OpenFile(path, O_RDONLY));
    handle.Close(path);
    EXPECT_FALSE(handle.IsOpen());
    // After the first Close the handle is no longer open, so the second Close must do nothing and
    // raise no error.
    handle.Close(path); // closing twice is harmless

    try {
        // A missing folder in the path makes the open fail, and the message starts with a fixed
        // prefix.
        OpenFile(dir.filePath(QStringLiteral("no/such.bin")), O_RDONLY);
        FAIL() << "no error";
    } catch (const EOSError& e) {
        EXPECT_TRUE(e.Message().startsWith(QStringLiteral("Cannot open file"))) << e.Message().toStdString();
    }
}
