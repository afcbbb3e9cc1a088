// Millisecond tick counters of a monotonic clock. The 32-bit count wraps
// around every 49.7 days like the system tick counter; TickCountDiff
// measures across the wrap.
#pragma once

#include <cstdint>

uint64_t GetTickCount64();
uint32_t GetTickCount32();

// aEnd - aStart, allowing for one wrap of the 32-bit counter in between.
uint32_t TickCountDiff(uint32_t aStart, uint32_t aEnd);
