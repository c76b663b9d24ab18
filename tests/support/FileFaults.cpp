/*
 * Both helpers install a lambda that captures this, so their destructors must remove it before the
 * object is gone.
 */
#include "support/FileFaults.h"

namespace tolvane::test {

TStopAtStep::TStopAtStep(int failFrom) : failFrom_(failFrom) {
  platform::SetFileFault([this](platform::TFileOp, const std::string&) {
    // The number is taken once, in the atomic increment, so parallel operations get different
    // numbers. With failFrom 3, operations 1 and 2 pass and 3 onwards fail.
    const int n = ++count_;
    return failFrom_ > 0 && n >= failFrom_;
  });
}

TStopAtStep::~TStopAtStep() { platform::SetFileFault(nullptr); }

TFailOps::TFailOps(platform::TFileOp op, std::string pathPart, bool any) {
  platform::SetFileFault([this, op, pathPart, any](platform::TFileOp o, const std::string& path) {
    if ((!any && o != op) || path.find(pathPart) == std::string::npos) return false;
    ++failed_;
    return true;
  });
}

TFailOps::~TFailOps() { platform::SetFileFault(nullptr); }

}  // namespace tolvane::test
