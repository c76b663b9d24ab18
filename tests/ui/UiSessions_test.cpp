/*
 * Checks login sessions and the waits imposed after failed logins. Both tests inject a clock in
 * milliseconds and move it by hand, so expiry and waits are exact and need no sleeping.
 */
#include "ui/UiSessions.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(UiSessions, SessionsEndAtTheirTimeAndOnLogout) {
  int64_t now = 1000;
  TUiSessions s([&now] { return now; });
  // The last argument is the lifetime in minutes: after 2 * 60000 ms this session is gone while
  // the ten minute one remains.
  const TUiSession a = s.Create(1, "admin", 2);
  const TUiSession b = s.Create(1, "admin", 10);
  EXPECT_EQ(a.id.size(), 64u);
  EXPECT_NE(a.id, b.id);
  EXPECT_NE(a.csrf, b.csrf);
  ASSERT_TRUE(s.Find(a.id));
  EXPECT_EQ(s.Find(a.id)->csrf, a.csrf);
  EXPECT_FALSE(s.Find(a.id.substr(0, 63)));
  EXPECT_FALSE(s.Find(""));
  now += 2 * 60000;  // use does not extend a session
  EXPECT_FALSE(s.Find(a.id));
  EXPECT_TRUE(s.Find(b.id));
  s.Remove(b.id);
  EXPECT_FALSE(s.Find(b.id));
  EXPECT_EQ(s.Count(), 0u);
}

TEST(UiSessions, FailuresAreDampedPerAddressWithGrowingWaits) {
  int64_t now = 0;
  TUiSessions s([&now] { return now; });
  for (int i = 0; i < TUiSessions::kFreeFailures; ++i) s.LoginFailed("10.0.0.1");
  EXPECT_EQ(s.DampedFor("10.0.0.1"), 0);
  // Past the free failures the wait doubles from one second; after 32000 it would be 64000, but it
  // is capped at 60000.
  const int64_t expected[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
  for (int64_t wait : expected) {
    s.LoginFailed("10.0.0.1");
    EXPECT_EQ(s.DampedFor("10.0.0.1"), wait);
  }
  EXPECT_EQ(s.DampedFor("10.0.0.2"), 0);
  now += 60000;
  EXPECT_EQ(s.DampedFor("10.0.0.1"), 0);
  // A success clears the count, so the next failure is free again.
  s.LoginSucceeded("10.0.0.1");
  s.LoginFailed("10.0.0.1");
  EXPECT_EQ(s.DampedFor("10.0.0.1"), 0);
}

TEST(UiSessions, SameSecret) {
  EXPECT_TRUE(SameSecret("abc", "abc"));
  EXPECT_FALSE(SameSecret("abc", "abd"));
  EXPECT_FALSE(SameSecret("abc", "ab"));
  EXPECT_FALSE(SameSecret("", "a"));
}

}  // namespace
}  // namespace tolvane
