#include "transfer/IdleWait.h"

#include "core/Globals.h"
#include "platform/Process.h"
#include "transfer/TaskThread.h"

namespace tolvane {

TIdleWait::TIdleWait(int timeoutMs, TClock clock)
    : timeoutMs_(timeoutMs), clock_(clock ? std::move(clock) : TClock(&platform::MonotonicMs)), lastStep_(clock_()) {}

std::optional<bool> TIdleWait::Poll() {
  // Count the 100 ms steps that have passed since the last one; the time-out and the stop request are checked
  // after each step, the idle test on every call.
  const int64_t now = clock_();
  if (now - lastStep_ >= kStepMs) {
    const int64_t steps = (now - lastStep_) / kStepMs;
    lastStep_ += steps * kStepMs;
    counted_ += steps * kStepMs;
    if (timeoutMs_ > 0 && counted_ >= timeoutMs_) return false;
    if (StopRequest) return false;
  }
  if (SystemIsIdle()) return true;
  return std::nullopt;
}

TThreadWaitIdle::TThreadWaitIdle(int timeoutMs, std::function<void(bool)> done)
    : TBaseThread("{wait idle}"), timeoutMs_(timeoutMs), done_(std::move(done)) {}

void TThreadWaitIdle::Execute() {
  TIdleWait wait(timeoutMs_);
  std::optional<bool> result;
  // The idle event wakes the wait as soon as the last task is gone; the steps are counted by the clock.
  while (!(result = wait.Poll())) (void)EvtIsIdle.Wait(TIdleWait::kStepMs);
  done_(*result);
}

}  // namespace tolvane
