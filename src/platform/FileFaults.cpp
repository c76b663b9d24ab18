/*
 * Holds one process-wide fault function by shared pointer, with a flag beside it that lets
 * FileFault return before it touches the mutex while none is installed.
 */
#include "platform/FileFaults.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

namespace tolvane::platform {

namespace {
std::atomic<bool> gFaultsOn{false};  // publishes that gFault is set
std::mutex gFaultLock;
std::shared_ptr<const TFileFault> gFault;  // guarded by gFaultLock
}  // namespace

void SetFileFault(TFileFault fault) {
  std::lock_guard<std::mutex> guard(gFaultLock);
  gFault = fault ? std::make_shared<const TFileFault>(std::move(fault)) : nullptr;
  gFaultsOn.store(gFault != nullptr);
}

bool FileFault(TFileOp op, const std::string& path) {
  if (!gFaultsOn.load(std::memory_order_relaxed)) return false;
  std::shared_ptr<const TFileFault> fault;
  {
    std::lock_guard<std::mutex> guard(gFaultLock);
    // The copy keeps the function alive if SetFileFault replaces it meanwhile, and lets it run
    // outside the lock.
    fault = gFault;
  }
  if (!fault || !(*fault)(op, path)) return false;
  errno = EIO;
  return true;
}

}  // namespace tolvane::platform
