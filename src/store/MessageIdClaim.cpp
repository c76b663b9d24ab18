/*
 * Keeps claimed Message-IDs in one process-wide set, which the constructor inserts into and the
 * destructor erases from, both under its mutex.
 */
#include "store/MessageIdClaim.h"

#include <condition_variable>
#include <mutex>
#include <unordered_set>
#include <utility>

namespace tolvane {

namespace {

struct TClaims {
  std::mutex mutex;
  std::condition_variable released;
  std::unordered_set<std::string> held;  // guarded by mutex
};

TClaims& Claims() {
  static TClaims claims;
  return claims;
}

}  // namespace

TMessageIdClaim::TMessageIdClaim(std::string mid, bool wait) : mid_(std::move(mid)) {
  if (mid_.empty()) return;
  TClaims& c = Claims();
  std::unique_lock<std::mutex> lock(c.mutex);
  if (wait) c.released.wait(lock, [&] { return c.held.count(mid_) == 0; });
  held_ = c.held.insert(mid_).second;
}

TMessageIdClaim::~TMessageIdClaim() {
  // A refused claim must not erase the entry of the actual holder.
  if (!held_) return;
  TClaims& c = Claims();
  {
    const std::lock_guard<std::mutex> lock(c.mutex);
    c.held.erase(mid_);
  }
  // Waiters may want different Message-IDs, so waking just one could pick a thread whose ID is
  // still held.
  c.released.notify_all();
}

}  // namespace tolvane
