#pragma once
// TGroupCommit: lets the threads that wrote to one file share its syncs. A writer takes a ticket after its
// write (Issue) and waits for it (Wait). The first waiter that finds no sync running becomes the leader: it
// runs the sync for every ticket issued so far, and the threads that wrote meanwhile wait for that sync or
// lead the next one. So N threads waiting at the same moment cost one sync, not N.
// A failed sync fails exactly the tickets it was to cover; a later successful sync does not make them good
// (after a failed fsync the written pages may be gone).
// Thread safety: all methods may be called from any thread. The sync function runs without the object's lock
// held, in the leader's thread, one at a time.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace tolvane {

class TGroupCommit {
 public:
  TGroupCommit() = default;
  TGroupCommit(const TGroupCommit&) = delete;
  TGroupCommit& operator=(const TGroupCommit&) = delete;

  // The ticket of everything written so far. REQUIRES: called after the write it stands for.
  uint64_t Issue();
  // Everything issued so far is durable (synced by other means, such as a file switched and synced).
  void MarkSynced();
  // True once the ticket's writes are durable, running `sync` as the leader when no sync is running; false
  // when the sync that covered the ticket failed. Ticket 0 is always durable.
  bool Wait(uint64_t ticket, const std::function<bool()>& sync);

 private:
  bool FailedLocked(uint64_t ticket) const;

  std::mutex lock_;
  std::condition_variable done_;
  uint64_t issued_ = 0;                                // guarded by lock_
  uint64_t synced_ = 0;                                // guarded by lock_
  bool syncing_ = false;                               // guarded by lock_
  std::vector<std::pair<uint64_t, uint64_t>> failed_;  // guarded by lock_: (from, to] ranges of failed syncs
};

}  // namespace tolvane
