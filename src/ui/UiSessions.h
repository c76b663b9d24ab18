#pragma once
// The dashboard's logins: sessions named by a random cookie value, each with its own CSRF token and a fixed
// end, and the damping of failed logins per client address.
//
// A session lives from its login for the configured minutes (not extended by use) or until its logout. The
// values are 32 random bytes in hexadecimal; a value this process did not hand out (an old or another
// installation's cookie) finds no session.
//
// Damping: the first kFreeFailures failures of an address cost nothing; after that the address is refused
// for 1 s, doubled with each further failure (a try while refused counts as one) up to kMaxDampSeconds. A
// successful login clears its record.
//
// Thread safety: every method may be called from any thread (one mutex, a leaf).
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

struct TUiSession {
  std::string id;     // the cookie value
  std::string csrf;   // the token every change must carry
  int32_t account = -1;
  std::string user;   // the account's name, for the log
  int64_t expiresMs = 0;
};

class TUiSessions {
 public:
  static constexpr int kFreeFailures = 2;
  static constexpr int kMaxDampSeconds = 60;

  // `nowMs`: a monotonic clock in milliseconds (tests pass their own).
  explicit TUiSessions(std::function<int64_t()> nowMs);

  TUiSession Create(int32_t account, const std::string& user, int minutes);
  // The live session of the cookie value; expired ones are dropped on the way.
  std::optional<TUiSession> Find(std::string_view id);
  void Remove(std::string_view id);
  size_t Count();

  // Milliseconds the address must still wait before its next try (0: it may try now).
  int64_t DampedFor(const std::string& address);
  void LoginFailed(const std::string& address);
  void LoginSucceeded(const std::string& address);

 private:
  struct TFailures {
    int count = 0;
    int64_t untilMs = 0;
  };
  std::function<int64_t()> nowMs_;
  std::mutex mutex_;
  std::map<std::string, TUiSession, std::less<>> sessions_;  // guarded by mutex_
  std::map<std::string, TFailures> failures_;                 // guarded by mutex_
};

// Equal texts, compared in a time that does not depend on where they differ.
bool SameSecret(std::string_view a, std::string_view b);

}  // namespace tolvane
