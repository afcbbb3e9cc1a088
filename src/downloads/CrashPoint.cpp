/*
 * Test hooks: CrashPoint kills the process when SX_CRASH_AT names the step. FaultInjected compares
 * a name with a fault string that starts from SX_FAULT_AT and can be replaced by SetInjectedFault
 * under a mutex.
 */
#include "downloads/CrashPoint.h"

#include <atomic>
#include <csignal>
#include <string>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

void CrashPoint(const char* aName)
{
    // Read once, on the first call; later changes to the environment are not seen.
    static const char* const crashAt = std::getenv("SX_CRASH_AT");
    if (crashAt && *crashAt && std::strcmp(crashAt, aName) == 0)
        ::kill(::getpid(), SIGKILL);
}

namespace {
std::mutex FaultLock;
std::string& Fault()
{
    static std::string fault = [] {
        const char* env = std::getenv("SX_FAULT_AT");
        return std::string(env ? env : "");
    }();
    return fault;
}
} // namespace

bool FaultInjected(const char* aName)
{
    std::lock_guard<std::mutex> lock(FaultLock);
    const std::string& fault = Fault();
    return !fault.empty() && fault == aName;
}

void SetInjectedFault(const char* aName)
{
    std::lock_guard<std::mutex> lock(FaultLock);
    Fault() = aName ? aName : "";
}
