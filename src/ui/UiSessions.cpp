/*
 * Keeps the dashboard's logins in memory and slows down repeated failures. Create draws two random
 * values, files the session under the first and returns a copy; a later Find hands it back until
 * its end time or Remove. Separately, LoginFailed counts failures per address and sets a waiting
 * time that DampedFor reports. Nothing here refuses a login, so the caller has to ask DampedFor
 * first.
 */
#include "ui/UiSessions.h"

#include <algorithm>

#include "platform/Random.h"

namespace tolvane {

namespace {

std::string RandomHex(size_t bytes) {
  static const char kDigits[] = "0123456789abcdef";
  const std::string raw = platform::RandomBytes(bytes);
  std::string out;
  out.reserve(raw.size() * 2);
  // The unsigned type matters: a negative byte would give a negative index after the shift.
  for (unsigned char c : raw) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace

bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

TUiSessions::TUiSessions(std::function<int64_t()> nowMs) : nowMs_(std::move(nowMs)) {}

TUiSession TUiSessions::Create(int32_t account, const std::string& user, int minutes) {
  TUiSession s;
  s.id = RandomHex(32);
  s.csrf = RandomHex(32);
  s.account = account;
  s.user = user;
  s.expiresMs = nowMs_() + static_cast<int64_t>(std::max(1, minutes)) * 60000;
  std::lock_guard<std::mutex> guard(mutex_);
  sessions_[s.id] = s;
  return s;
}

std::optional<TUiSession> TUiSessions::Find(std::string_view id) {
  const int64_t now = nowMs_();
  std::lock_guard<std::mutex> guard(mutex_);
  // Each lookup sweeps the whole map, the only place where sessions are dropped for their age, so
  // Count may still include expired ones.
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.expiresMs <= now)
      it = sessions_.erase(it);
    else
      ++it;
  }
  if (id.empty()) return std::nullopt;
  // The lookup itself compares the whole value; the map order leaks nothing an attacker could use, since
  // every value is 256 random bits.
  auto it = sessions_.find(id);
  if (it == sessions_.end() || !SameSecret(it->first, id)) return std::nullopt;
  return it->second;
}

void TUiSessions::Remove(std::string_view id) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = sessions_.find(id);
  if (it != sessions_.end()) sessions_.erase(it);
}

size_t TUiSessions::Count() {
  std::lock_guard<std::mutex> guard(mutex_);
  return sessions_.size();
}

int64_t TUiSessions::DampedFor(const std::string& address) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = failures_.find(address);
  if (it == failures_.end()) return 0;
  return std::max<int64_t>(0, it->second.untilMs - nowMs_());
}

void TUiSessions::LoginFailed(const std::string& address) {
  std::lock_guard<std::mutex> guard(mutex_);
  TFailures& f = failures_[address];
  ++f.count;
  if (f.count > kFreeFailures) {
    // The third failure gives shift 0 and 1 s, the fourth 2 s, the ninth 64 s cut to 60; the limit
    // of 6 keeps the shift inside the type's width.
    const int shift = std::min(f.count - kFreeFailures - 1, 6);
    const int64_t seconds = std::min<int64_t>(int64_t{1} << shift, kMaxDampSeconds);
    f.untilMs = nowMs_() + seconds * 1000;
  }
  if (failures_.size() > 10000) failures_.clear();  // many addresses (a local network scan): start over
}

void TUiSessions::LoginSucceeded(const std::string& address) {
  std::lock_guard<std::mutex> guard(mutex_);
  failures_.erase(address);
}

}  // namespace tolvane
