#include "core/GroupCommit.h"

#include <algorithm>

namespace tolvane {

namespace {
constexpr size_t kMaxFailedRanges = 64;  // failures are rare; the oldest ranges are long answered
}  // namespace

uint64_t TGroupCommit::Issue() {
  std::lock_guard<std::mutex> guard(lock_);
  return ++issued_;
}

void TGroupCommit::MarkSynced() {
  std::lock_guard<std::mutex> guard(lock_);
  synced_ = std::max(synced_, issued_);
  done_.notify_all();
}

bool TGroupCommit::FailedLocked(uint64_t ticket) const {
  for (const auto& [from, to] : failed_)
    if (ticket > from && ticket <= to) return true;
  return false;
}

bool TGroupCommit::Wait(uint64_t ticket, const std::function<bool()>& sync) {
  if (ticket == 0) return true;
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    if (FailedLocked(ticket)) return false;
    if (synced_ >= ticket) return true;
    if (syncing_) {
      done_.wait(guard);
      continue;
    }
    // Leader: the lock is released while the sync runs, so other writers can take tickets meanwhile.
    syncing_ = true;
    const uint64_t from = synced_;
    const uint64_t target = issued_;
    guard.unlock();
    bool ok = false;
    try {
      ok = sync();
    } catch (...) {
      ok = false;
    }
    guard.lock();
    syncing_ = false;
    if (ok) {
      synced_ = std::max(synced_, target);
    } else {
      if (failed_.size() >= kMaxFailedRanges) failed_.erase(failed_.begin());
      failed_.emplace_back(from, target);
    }
    done_.notify_all();
  }
}

}  // namespace tolvane
