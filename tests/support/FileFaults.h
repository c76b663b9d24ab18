#pragma once
// Test helpers on the file layer's fault seam (platform/FileFaults.h). Each installs its fault function for
// its own lifetime and removes it at the end.
#include <atomic>
#include <string>

#include "platform/FileFaults.h"

namespace tolvane::test {

// Counts every file operation from its creation on; the operation numbered `failFrom` (1 = the first) and
// every later one fail, as if the process had died there. failFrom 0 fails nothing (it only counts).
class TStopAtStep {
 public:
  explicit TStopAtStep(int failFrom);
  ~TStopAtStep();
  TStopAtStep(const TStopAtStep&) = delete;
  TStopAtStep& operator=(const TStopAtStep&) = delete;
  int Count() const { return count_; }
  bool Hit() const { return failFrom_ > 0 && count_ >= failFrom_; }

 private:
  const int failFrom_;
  std::atomic<int> count_{0};
};

// Fails every operation of one kind on paths that contain `pathPart` (all kinds when `any`).
class TFailOps {
 public:
  TFailOps(platform::TFileOp op, std::string pathPart, bool any = false);
  ~TFailOps();
  TFailOps(const TFailOps&) = delete;
  TFailOps& operator=(const TFailOps&) = delete;
  int Failed() const { return failed_; }

 private:
  std::atomic<int> failed_{0};
};

}  // namespace tolvane::test
