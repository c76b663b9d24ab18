/*
 * Defines the process-wide variables, locks and events, and the functions that guard the shared
 * counts. Each access to a count takes CounterLock, which is re-entrant, so a caller already
 * holding it may use these functions too. The task count drives EvtIsIdle: a starting task clears
 * it, the last one to end sets it and marks the outbox counts stale, and SetOutboxCounts clears
 * that mark.
 */
#include "core/Globals.h"

#include <chrono>

#include "platform/ClientSocket.h"

namespace tolvane {

std::string MainDir, ScriptsDir, ModulesDir, LogsDir, ServerDir, GroupsDir, MailsDir, NewsOutDir, MailOutDir,
    NewsErrDir;
std::string ProgramId = "Tolvane/?.?.?.?";

TStopFlag StopRequest;

// The flag is stored before the platform call, so a client wait cut short by that call finds the
// flag already true.
void TStopFlag::store(bool value) {
  flag_.store(value);
  platform::SetClientStop(value);
}
std::atomic<bool> GuiIdle{true};
std::atomic<int32_t> MaintenanceCount{0};
std::atomic<int32_t> ConfigChangeCount{0};

std::recursive_mutex LogLock, CounterLock, PasswordLock, GlobalListsLock, ArticleSaveLock, NewsOutboxLock, MailboxLock,
    SmtpSendLock, MailOutboxLock;
std::recursive_mutex GetMidsLock;

TEvent EvtIsIdle;
TEvent EvtStopScript;

std::atomic<int32_t> NntpConnectionCount{0}, Pop3ConnectionCount{0}, SmtpConnectionCount{0};

void TEvent::Set() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    set_ = true;
  }
  // Notified after the mutex is released, so a woken thread does not block on it at once.
  cv_.notify_all();
}

void TEvent::Reset() {
  std::lock_guard<std::mutex> guard(mutex_);
  set_ = false;
}

bool TEvent::IsSet() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return set_;
}

// The predicate covers spurious wake-ups and an event set before the call; a time-out of 0 just
// reports the present state.
bool TEvent::Wait(int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  if (timeoutMs < 0) {
    cv_.wait(lock, [this] { return set_; });
    return true;
  }
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return set_; });
}

namespace {
// One slot per TCounter value, indexed by the cast enum without a range check: a new enumerator
// needs a larger array.
int32_t gCounters[7];          // guarded by CounterLock
int32_t gActiveTaskCount = 0;  // guarded by CounterLock
int32_t gOutboxRecount = 0;    // guarded by CounterLock
int32_t gNewsOutboxCount = 0;  // guarded by CounterLock
int32_t gMailOutboxCount = 0;  // guarded by CounterLock
}  // namespace

void CounterAdd(TCounter c, int32_t delta) {
  std::lock_guard<std::recursive_mutex> guard(CounterLock);
  int32_t& v = gCounters[static_cast<int>(c)];
  v = static_cast<int32_t>(static_cast<uint32_t>(v) + static_cast<uint32_t>(delta));  // 32-bit wrap, no UB
}

void CounterSet(TCounter c, int32_t value) {
  std::lock_guard<std::recursive_mutex> guard(CounterLock);
  gCounters[static_cast<int>(c)] = value;
}

int32_t CounterGet(TCounter c) {
  std::lock_guard<std::recursive_mutex> guard(CounterLock);
  return gCounters[static_cast<int>(c)];
}

void ResetCounters() {
  std::lock_guard<std::recursive_mutex> guard(CounterLock);
  for (int32_t& v : gCounters) v = 0;
  ++gOutboxRecount;
}

void ActiveTaskInc() {
  std::lock_guard<std::recursive_mutex> guard(CounterLock);
  ++gActiveTaskCount;
  // Done under CounterLock together with the count; otherwise the Set of a task just ending could
  // land after this Reset and show idle while a task runs.
  EvtIsIdle.Reset();
}

void ActiveTaskDec() {
  std::lock_guard<std::recursive_mutex> guard(CounterLock);
  // An unmatched call cannot take the count below 0.
  if (gActiveTaskCount > 0) --gActiveTaskCount;
  if (gActiveTaskCount == 0) {
    EvtIsIdle.Set();
    ++gOutboxRecount;
  }
}

int32_t ActiveTaskCount() {
  std::lock_guard<std::recursive_mutex> guard(CounterLock);
  return gActiveTaskCount;
}

void OutboxRecountInc() {
  std::lock_guard<std::recursive_mutex> guard(CounterLock);
  ++gOutboxRecount;
}

int32_t OutboxRecount() {
  std::lock_guard<std::recursive_mutex> guard(CounterLock);
  return gOutboxRecount;
}

void SetOutboxCounts(int32_t news, int32_t mail) {
  std::lock_guard<std::recursive_mutex> guard(CounterLock);
  gNewsOutboxCount = news;
  gMailOutboxCount = mail;
  // Cleared in the same hold of the lock as the counts, so no reader sees new counts still marked
  // stale.
  gOutboxRecount = 0;
}

int32_t NewsOutboxCount() {
  std::lock_guard<std::recursive_mutex> guard(CounterLock);
  return gNewsOutboxCount;
}

int32_t MailOutboxCount() {
  std::lock_guard<std::recursive_mutex> guard(CounterLock);
  return gMailOutboxCount;
}

}  // namespace tolvane
