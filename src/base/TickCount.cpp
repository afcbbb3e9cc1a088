/*
 * Millisecond counts of std::chrono::steady_clock since its unspecified epoch; the 32-bit count
 * keeps only the low 32 bits of the 64-bit one.
 */
#include "base/TickCount.h"

#include <chrono>

uint64_t GetTickCount64()
{
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint32_t GetTickCount32()
{
    return uint32_t(GetTickCount64());
}

uint32_t TickCountDiff(uint32_t aStart, uint32_t aEnd)
{
    if (aEnd >= aStart)
        return aEnd - aStart;
    return 4294967295u - aStart + aEnd;
}
