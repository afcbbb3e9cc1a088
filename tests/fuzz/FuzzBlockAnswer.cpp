// Fuzz target: the MD5 trailer check of a block answer; what it keeps is a
// prefix of the answer whose digest it verified.
#include "downloads/DownloadManager.h"
#include "log/Exception.h"

#include <QByteArray>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
    const QByteArray answer(reinterpret_cast<const char*>(aData), qsizetype(aSize));
    QByteArray body = answer;
    try {
        PerformContentMD5(body);
    } catch (const Exception&) {
        return 0;
    }
    if (body.size() > answer.size() || std::memcmp(body.constData(), answer.constData(), size_t(body.size())) != 0) {
        std::fprintf(stderr, "block fuzz: the kept bytes are not a prefix of the answer\n");
        std::abort();
    }
    return 0;
}
