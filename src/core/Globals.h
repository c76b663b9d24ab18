#pragma once
// Process-wide state of Tolvane: the ten directories, the program id, the flags, the statistic counters,
// the nine global locks and the two named events. Everything here lives from process start to exit.
//
// Lock order (outer first), as every subsystem must follow it:
//   ArticleSaveLock -> the article base's list lock -> one group lock (closing a group takes the group's lock
//   inside the list lock)
//   ArticleSaveLock -> history chunk locks (never taken inside a group lock or the list lock)
//   SmtpSendLock -> MailOutboxLock -> AccountsLock, MailboxLock (a failure notice filed while sending)
//   NewsOutboxLock -> job-list lock
//   any of the above -> CounterLock -> (a settings file's own lock) -> LogLock
//   Inside CounterLock only a settings file (the outbox recount reads its extensions) and LogLock are taken;
//   LogLock is the innermost of all.
// A thread never holds two group locks at once.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace tolvane {

// Directories, each ending with "/"; fixed by InitDirectories() at start, read-only afterwards.
extern std::string MainDir, ScriptsDir, ModulesDir, LogsDir, ServerDir, GroupsDir, MailsDir, NewsOutDir, MailOutDir,
    NewsErrDir;

// "Tolvane/" + GetExeVersion(); built once at start.
extern std::string ProgramId;

// StopRequest asks all workers to end early. Setting it also ends every wait of every client connection at
// once (the platform's client stop); clearing it lets them wait again. Reads and writes like an atomic bool.
class TStopFlag {
 public:
  TStopFlag& operator=(bool value) {
    store(value);
    return *this;
  }
  operator bool() const { return flag_.load(); }
  bool load() const { return flag_.load(); }
  void store(bool value);

 private:
  std::atomic<bool> flag_{false};
};

// Flags read by every thread: StopRequest (above); GuiIdle is false while the main thread is starting work.
extern TStopFlag StopRequest;
extern std::atomic<bool> GuiIdle;
// Running purges and rebuilds; while above 0 every close request is refused.
extern std::atomic<int32_t> MaintenanceCount;
// Configuration changes under way (an editor of the settings files holds a TConfigChange); while above 0 the
// reload of the settings (control command 9) is refused, so it cannot read half-written configuration.
extern std::atomic<int32_t> ConfigChangeCount;
class TConfigChange {
 public:
  TConfigChange() { ++ConfigChangeCount; }
  ~TConfigChange() { --ConfigChangeCount; }
  TConfigChange(const TConfigChange&) = delete;
  TConfigChange& operator=(const TConfigChange&) = delete;
};

// The nine global locks (re-entrant).
extern std::recursive_mutex LogLock, CounterLock, PasswordLock, GlobalListsLock, ArticleSaveLock, NewsOutboxLock,
    MailboxLock, SmtpSendLock, MailOutboxLock;
// Every read-modify-write of a news server's "getmids.txt" (the local NNTP server appends, the news jobs work
// the file off). A leaf: nothing is taken inside it except LogLock.
extern std::recursive_mutex GetMidsLock;

// In-process manual-reset event (replaces a named Windows event).
class TEvent {
 public:
  TEvent() = default;
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;
  void Set();
  void Reset();
  bool IsSet() const;
  // Waits until set or the time-out passes; true when set. A negative time-out waits for ever.
  bool Wait(int timeoutMs) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool set_ = false;  // guarded by mutex_
};

extern TEvent EvtIsIdle;      // "evtTolvane.IsIdle": set whenever no task thread runs
extern TEvent EvtStopScript;  // "evtTolvane.StopScript": asks running scripts to stop

// Statistic counters, each step under CounterLock.
enum class TCounter { BytesIn, BytesOut, MailsIn, NewsIn, NewsLoaded, NewsHistoryHits, NewsKilled };
void CounterAdd(TCounter c, int32_t delta);
void CounterSet(TCounter c, int32_t value);
int32_t CounterGet(TCounter c);
// Sets the seven statistic counters to 0 and marks the outbox counts stale.
void ResetCounters();

// Task threads (under CounterLock). Incrementing resets EvtIsIdle; falling to 0 sets it and bumps OutboxRecount.
void ActiveTaskInc();
void ActiveTaskDec();
int32_t ActiveTaskCount();

// Outbox counts (under CounterLock). OutboxRecount above 0 means the counts are stale.
void OutboxRecountInc();
int32_t OutboxRecount();
void SetOutboxCounts(int32_t news, int32_t mail);  // also sets OutboxRecount to 0
int32_t NewsOutboxCount();
int32_t MailOutboxCount();

// Connection counts of the three local servers (status query type 2).
extern std::atomic<int32_t> NntpConnectionCount, Pop3ConnectionCount, SmtpConnectionCount;

}  // namespace tolvane
