// Named steps at which a test can make the process die as a crash would:
// with the environment variable SX_CRASH_AT=<name>, reaching CrashPoint(name)
// kills the process at once (SIGKILL: no clean-up, no flushing). Without the
// variable it does nothing.
#pragma once

// Steps of finalization, in their order.
inline constexpr const char* CrashAfterTempWritten = "temp-written";     // temporary file complete, not renamed
inline constexpr const char* CrashAfterRename = "renamed";               // target in place, state not finished
inline constexpr const char* CrashAfterFinishedPosted = "finished-posted"; // finished save posted, maybe not run
inline constexpr const char* CrashAfterFinishedSaved = "finished-saved";   // finished state in the database
inline constexpr const char* CrashAfterWorkingDeleted = "working-deleted"; // working file gone

void CrashPoint(const char* aName);

// Named faults a test can inject where a real one is hard to provoke: with
// SX_FAULT_AT=<name> in the environment or SetInjectedFault(name) in the
// process, FaultInjected(name) is true and the code fails there as the system
// call would. Without either it is false.
inline constexpr const char* FaultNoSpace = "no-space";     // reserving a file's space: ENOSPC
inline constexpr const char* FaultSyncFails = "sync-fails"; // syncing a working file: EIO

bool FaultInjected(const char* aName);
// Empty or null: no fault (any thread).
void SetInjectedFault(const char* aName);
