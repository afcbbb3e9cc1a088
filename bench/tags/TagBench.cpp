// Writing an ID3v2 tag into a large untagged file shifts the whole file in
// place; the reference is copying the same file with cp. Both run on the
// same warm file, alternately, and the medians are compared. The same shift
// through buffers of other sizes runs in the same rounds, to show the
// buffer size chosen.
//
// Usage: bench_tags [size in MB, default 100] [rounds, default 5] [folder, default the temporary folder]
#include "common/BenchUtils.h"
#include "tags/TagStream.h"
#include "tags/TagWriter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

// posix_spawnp takes the child's environment explicitly, and passing environ hands cp the same
// variables as this process, PATH included.
extern char** environ;

namespace {

using namespace bench;

// True only when cp was spawned, waited for, and exited normally with status 0. A spawn failure, a
// death by signal or a nonzero exit all give false.
bool RunCp(const QByteArray& aFrom, const QByteArray& aTo)
{
    const char* argv[] = {"cp", aFrom.constData(), aTo.constData(), nullptr};
    pid_t pid;
    // The p variant looks "cp" up in PATH. The cast only adapts the array of literal pointers to
    // the char* const* parameter type.
    if (posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    // atoll and atoi give 0 for text that is not a number, so such an argument fails the check
    // below rather than running with a zero size.
    const int64_t megabytes = argc > 1 ? std::atoll(argv[1]) : 100;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const QString folder = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QDir::tempPath();
    if (megabytes <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: bench_tags [MB] [rounds] [folder]\n");
        return 2;
    }

    // QTemporaryDir replaces the XXXXXX with a unique suffix and removes the folder, with both
    // files, when dir goes out of scope, so every return below cleans up.
    QTemporaryDir dir(folder + QStringLiteral("/sx-bench-tags-XXXXXX"));
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot create a folder in %s\n", qPrintable(folder));
        return 1;
    }
    const QString source = dir.filePath(QStringLiteral("source.mp3"));
    const QString work = dir.filePath(QStringLiteral("work.mp3"));
    const QByteArray sourceName = QFile::encodeName(source);
    const QByteArray workName = QFile::encodeName(work);
    // Converts megabytes to bytes: 100 << 20 = 104857600.
    if (!MakeRandomFile(source, megabytes << 20)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(source));
        return 1;
    }

    const TTagData data = TagData(QStringLiteral("Benchmark Artist"), QStringLiteral("Benchmark Album"),
                                  QStringLiteral("Benchmark Title"), 7, 2024, QString());
    std::vector<double> copyTimes, tagTimes;
    const std::vector<int64_t> bufferSizes = {8 << 10, 64 << 10, 256 << 10, 1 << 20, 4 << 20};
    std::vector<std::vector<double>> shiftTimes(bufferSizes.size());
    int64_t tagSize = 0;
    // One untimed round first, so both start from a warm cache.
    for (int round = -1; round < rounds; ++round) {
        // The old work file is removed so each tag write and each shift starts from a fresh,
        // untagged copy of the source.
        QFile::remove(work);
        Clock::time_point start = Clock::now();
        if (!RunCp(sourceName, workName)) {
            std::fprintf(stderr, "cp failed\n");
            return 1;
        }
        const double copy = Seconds(start);

        start = Clock::now();
        {
            // The stream lives in its own block, so closing it falls inside the timed span.
            TFileTagStream stream(work);
            AddTagToFile(stream, ffMp3, ttID3V2, data, false);
        }
        const double tag = Seconds(start);
        // The tag's size is how much the file grew. For example, if the work file is 104859648
        // bytes after a 100 MB run, then tagSize is 2048. It is set in the untimed round too, so
        // every shift below moves the file by the byte count this round's tag write just made.
        tagSize = QFileInfo(work).size() - (megabytes << 20);
        if (round >= 0) {
            copyTimes.push_back(copy);
            tagTimes.push_back(tag);
            std::printf("round %d: cp %.3f s, ID3v2 tag %.3f s; shift by %lld bytes:", round + 1, copy, tag,
                        static_cast<long long>(tagSize));
        }
        // Each buffer size shifts its own untimed fresh copy, so the sizes are compared on
        // identical input within the same round.
        for (size_t b = 0; b < bufferSizes.size(); ++b) {
            QFile::remove(work);
            if (!RunCp(sourceName, workName))
                return 1;
            start = Clock::now();
            {
                TFileTagStream stream(work);
                ExtendStream(stream, tagSize, bufferSizes[b]);
            }
            const double shift = Seconds(start);
            if (round >= 0) {
                shiftTimes[b].push_back(shift);
                std::printf(" %lld KiB %.3f s", static_cast<long long>(bufferSizes[b] >> 10), shift);
            }
        }
        if (round >= 0)
            std::printf("\n");
    }

    const double copy = Median(copyTimes);
    const double tag = Median(tagTimes);
    // The target compares medians: with a tag at 1.2 s and a cp at 0.8 s the ratio is 1.50, which
    // still counts as OK because the test is <=.
    const double ratio = tag / copy;
    std::printf("file %lld MB, %d rounds (medians)\n", static_cast<long long>(megabytes), rounds);
    std::printf("cp:         %.3f s\n", copy);
    std::printf("ID3v2 tag:  %.3f s\n", tag);
    for (size_t b = 0; b < bufferSizes.size(); ++b)
        std::printf("shift through a %5lld KiB buffer: %.3f s, ratio to cp %.2f%s\n",
                    static_cast<long long>(bufferSizes[b] >> 10), Median(shiftTimes[b]), Median(shiftTimes[b]) / copy,
                    bufferSizes[b] == ExtendStreamBufferSize ? " (the program's)" : "");
    std::printf("ratio:      %.2fx (target <= 1.50x) %s\n", ratio, ratio <= 1.5 ? "OK" : "OVER");
    return 0;
}
