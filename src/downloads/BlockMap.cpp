/*
 * Tracks the state of each block of one file in a vector guarded by one mutex. GetDownloadBlock
 * hands out the lowest free block as busy, DoneBlock or FreeBlock settle it, and UndoBlock turns a
 * done block free again. Public methods take FLock and then call the helpers, which assume the
 * lock is held. FDoneBlockCount changes only together with a block entering or leaving the done
 * state, so counts and percentages need no scan.
 */
#include "downloads/BlockMap.h"

#include "log/Exception.h"
#include "log/Format.h"

#include <cmath>

TFileBlockMap::TFileBlockMap(uint32_t aFileSize)
{
    Reset(aFileSize);
}

int32_t TFileBlockMap::BlockCountFor(uint32_t aFileSize)
{
    // Rounds up: 102400 bytes give 1 block, 102401 give 2, and 0 give none.
    return int32_t(aFileSize / FILE_BLOCK_SIZE + (aFileSize % FILE_BLOCK_SIZE != 0 ? 1 : 0));
}

void TFileBlockMap::Reset(uint32_t aFileSize)
{
    std::lock_guard<std::mutex> lock(FLock);
    FBlockCount = BlockCountFor(aFileSize);
    // The last block holds what is left after the full blocks. For example, 250000 bytes give 3
    // blocks and a last block of 250000 - 204800 = 45200; an exact multiple gives a full last
    // block.
    FLastBlockSize = FBlockCount > 0 ? uint32_t(aFileSize - uint32_t(FBlockCount - 1) * FILE_BLOCK_SIZE) : 0;
    FBlocks.assign(size_t(FBlockCount), bsFree);
    // Resets the done count; the blocks themselves are already free from assign.
    ClearLocked();
}

void TFileBlockMap::Clear()
{
    std::lock_guard<std::mutex> lock(FLock);
    ClearLocked();
}

void TFileBlockMap::ClearLocked()
{
    std::fill(FBlocks.begin(), FBlocks.end(), bsFree);
    FDoneBlockCount = 0;
}

void TFileBlockMap::CheckIndex(int32_t aIndex) const
{
    // Also rejects the -1 that GetDownloadBlock returns when no block is free.
    if (aIndex < 0 || aIndex >= FBlockCount)
        throw Exception(Format(QStringLiteral("Block index %d out of range (%d blocks)"), {aIndex, FBlockCount}));
}

int32_t TFileBlockMap::FindFreeBlockLocked() const
{
    for (int32_t i = 0; i < FBlockCount; ++i)
        if (FBlocks[size_t(i)] == bsFree)
            return i;
    return -1;
}

int32_t TFileBlockMap::FindFreeBlock() const
{
    std::lock_guard<std::mutex> lock(FLock);
    return FindFreeBlockLocked();
}

bool TFileBlockMap::GetDownloadBlock(int32_t& aBlock)
{
    std::lock_guard<std::mutex> lock(FLock);
    // The search and the marking happen under one lock, so two workers never receive the same
    // block.
    aBlock = FindFreeBlockLocked();
    if (aBlock != -1)
        FBlocks[size_t(aBlock)] = bsBusy;
    return aBlock != -1;
}

void TFileBlockMap::UndoBlock(int32_t aBlock)
{
    std::lock_guard<std::mutex> lock(FLock);
    CheckIndex(aBlock);
    if (FBlocks[size_t(aBlock)] == bsDone) {
        FBlocks[size_t(aBlock)] = bsFree;
        --FDoneBlockCount;
    }
}

void TFileBlockMap::DoneBlock(int32_t aBlock)
{
    std::lock_guard<std::mutex> lock(FLock);
    CheckIndex(aBlock);
    // Only a busy block counts, so a repeated DoneBlock leaves the count unchanged.
    if (FBlocks[size_t(aBlock)] == bsBusy) {
        FBlocks[size_t(aBlock)] = bsDone;
        ++FDoneBlockCount;
    }
}

void TFileBlockMap::FreeBlock(int32_t aBlock)
{
    std::lock_guard<std::mutex> lock(FLock);
    CheckIndex(aBlock);
    if (FBlocks[size_t(aBlock)] == bsBusy)
        FBlocks[size_t(aBlock)] = bsFree;
}

TBlockState TFileBlockMap::Blocks(int32_t aIndex) const
{
    std::lock_guard<std::mutex> lock(FLock);
    CheckIndex(aIndex);
    return FBlocks[size_t(aIndex)];
}

int32_t TFileBlockMap::Count() const
{
    std::lock_guard<std::mutex> lock(FLock);
    return FBlockCount;
}

int32_t TFileBlockMap::DoneCount() const
{
    std::lock_guard<std::mutex> lock(FLock);
    return FDoneBlockCount;
}

uint32_t TFileBlockMap::LastBlockSize() const
{
    std::lock_guard<std::mutex> lock(FLock);
    return FLastBlockSize;
}

bool TFileBlockMap::HaveFree() const
{
    std::lock_guard<std::mutex> lock(FLock);
    return FindFreeBlockLocked() != -1;
}

bool TFileBlockMap::Finished() const
{
    std::lock_guard<std::mutex> lock(FLock);
    return FBlockCount > 0 && FDoneBlockCount == FBlockCount;
}

uint64_t TFileBlockMap::GetDoneSize() const
{
    std::lock_guard<std::mutex> lock(FLock);
    if (FBlockCount == 0)
        return 0;
    uint64_t size = 0;
    const size_t last = size_t(FBlockCount - 1);
    for (size_t i = 0; i < last; ++i)
        if (FBlocks[i] == bsDone)
            size += FILE_BLOCK_SIZE;
    // The last block may be short, so it adds FLastBlockSize rather than a full block.
    if (FBlocks[last] == bsDone)
        size += FLastBlockSize;
    return size;
}

int TFileBlockMap::ProgressPercent() const
{
    std::lock_guard<std::mutex> lock(FLock);
    if (FBlockCount == 0)
        return 0;
    if (FDoneBlockCount == FBlockCount)
        return 100;
    // Rounds to nearest: 1 done of 3 gives 33, and 2 of 3 gives 67.
    return int(std::nearbyint(double(FDoneBlockCount) / double(FBlockCount) * 100.0));
}

QString TFileBlockMap::AsString() const
{
    // Taken under the lock as well: a consistent snapshot costs one short wait.
    std::lock_guard<std::mutex> lock(FLock);
    // Busy blocks are written as free, so they are fetched again after a reload.
    QString text(FBlockCount, QChar(BLOCK_STATE_FREE));
    for (int32_t i = 0; i < FBlockCount; ++i)
        if (FBlocks[size_t(i)] == bsDone)
            text[i] = QChar(BLOCK_STATE_DONE);
    return text;
}

void TFileBlockMap::SetAsString(const QString& aValue)
{
    std::lock_guard<std::mutex> lock(FLock);
    ClearLocked();
    // The map is cleared before the check, so a wrong length leaves every block free. Any
    // character other than the done mark also counts as free.
    if (aValue.size() != FBlockCount)
        return;
    for (int32_t i = 0; i < FBlockCount; ++i) {
        if (aValue[i] == QChar(BLOCK_STATE_DONE)) {
            FBlocks[size_t(i)] = bsDone;
            ++FDoneBlockCount;
        }
    }
}
