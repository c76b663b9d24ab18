#pragma once
// TIdleWait: the wait of ControlWaitIdle, cut into steps so that the main loop can go on serving other calls
// while it waits. The owner calls Poll on each turn of its loop; every 100 ms of waiting counts one step:
//   if idle, the wait ends (true); after each 100 ms the time is counted, and the wait ends (false) when a
//   positive time-out has been reached or StopRequest is set. A time-out of 0 or less waits without limit.
// The clock is injectable for tests. Thread safety: one thread (the main thread).
#include <cstdint>
#include <functional>
#include <optional>

#include "transfer/BaseThread.h"

namespace tolvane {

class TIdleWait {
 public:
  using TClock = std::function<int64_t()>;  // milliseconds, monotonic
  explicit TIdleWait(int timeoutMs, TClock clock = {});

  // The result once the wait has ended (whether the last check found the system idle); empty while waiting.
  std::optional<bool> Poll();

  static constexpr int kStepMs = 100;

 private:
  const int timeoutMs_;
  TClock clock_;
  int64_t lastStep_;
  int64_t counted_ = 0;
};

// Waits in a worker thread of its own and hands the result to `done` (called once, on that thread). The
// thread frees itself; it ends at the latest one step after StopRequest is set.
class TThreadWaitIdle : public TBaseThread {
 public:
  TThreadWaitIdle(int timeoutMs, std::function<void(bool idle)> done);

 protected:
  void Execute() override;

 private:
  const int timeoutMs_;
  std::function<void(bool)> done_;
};

}  // namespace tolvane
