#include "core/GroupCommit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace tolvane {
namespace {

// The writers that come while a sync runs share the next one: three waits, two syncs.
TEST(GroupCommit, WritersArrivingDuringASyncShareTheNextOne) {
  TGroupCommit commit;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> syncs{0};
  std::atomic<bool> leaderIn{false};
  auto sync = [&] {
    if (++syncs == 1) {
      leaderIn = true;
      released.wait();  // the first sync is slow
    }
    return true;
  };
  const uint64_t first = commit.Issue();
  auto leader = std::async(std::launch::async, [&] { return commit.Wait(first, sync); });
  for (int i = 0; i < 2000 && !leaderIn; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(leaderIn);
  const uint64_t second = commit.Issue(), third = commit.Issue();
  auto b = std::async(std::launch::async, [&] { return commit.Wait(second, sync); });
  auto c = std::async(std::launch::async, [&] { return commit.Wait(third, sync); });
  release.set_value();
  EXPECT_TRUE(leader.get());
  EXPECT_TRUE(b.get());
  EXPECT_TRUE(c.get());
  EXPECT_EQ(syncs, 2);
  EXPECT_TRUE(commit.Wait(third, sync));  // already durable: no further sync
  EXPECT_EQ(syncs, 2);
}

TEST(GroupCommit, AFailedSyncFailsExactlyItsTicketsForGood) {
  TGroupCommit commit;
  bool fail = false;
  auto sync = [&] { return !fail; };
  const uint64_t good = commit.Issue();
  EXPECT_TRUE(commit.Wait(good, sync));
  fail = true;
  const uint64_t lost1 = commit.Issue(), lost2 = commit.Issue();
  EXPECT_FALSE(commit.Wait(lost1, sync));
  fail = false;
  const uint64_t later = commit.Issue();
  EXPECT_TRUE(commit.Wait(later, sync));
  EXPECT_FALSE(commit.Wait(lost2, sync));  // a later good sync does not bring them back
  EXPECT_TRUE(commit.Wait(good, sync));
  EXPECT_TRUE(commit.Wait(0, sync));
  commit.MarkSynced();
  EXPECT_FALSE(commit.Wait(lost1, sync));
}

}  // namespace
}  // namespace tolvane
