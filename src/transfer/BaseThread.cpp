#include "transfer/BaseThread.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/Globals.h"
#include "core/Language.h"
#include "core/Log.h"
#include "platform/Process.h"

namespace tolvane {

namespace {

// Every started worker thread, until it is joined. Never destroyed: a worker may still be ending while the
// process runs its static destructors after a test.
struct TThreadRegistry {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t nextSlot = 1;                    // guarded by mutex
  std::map<uint64_t, std::thread> threads;  // guarded by mutex: started, not yet joined
  std::vector<uint64_t> ended;              // guarded by mutex: slots whose thread body has returned
  int live = 0;                             // guarded by mutex: started, body not yet returned
};

TThreadRegistry& Registry() {
  static TThreadRegistry* registry = new TThreadRegistry;
  return *registry;
}

// Takes the threads whose body has returned out of the registry; the caller joins them outside the lock.
std::vector<std::thread> TakeEndedLocked(TThreadRegistry& r) {
  std::vector<std::thread> out;
  for (uint64_t slot : r.ended) {
    auto it = r.threads.find(slot);
    if (it == r.threads.end()) continue;
    out.push_back(std::move(it->second));
    r.threads.erase(it);
  }
  r.ended.clear();
  return out;
}

// The bodies have returned; joining waits only for the threads' last steps (their thread-local clean-up).
void JoinAll(std::vector<std::thread>& threads) {
  for (std::thread& t : threads)
    if (t.joinable()) t.join();
}

std::string Hex(uint32_t id) {
  if (id == 0) return {};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(id));
  return buf;
}

}  // namespace

TBaseThread::TBaseThread(std::string displayName) : displayName_(std::move(displayName)) {}

TBaseThread::~TBaseThread() {
  const std::string tid = Hex(threadId_);
  if (!tid.empty()) ThreadStatusRemove(tid);
}

std::string TBaseThread::ThreadIdHex() const { return Hex(threadId_); }

bool TBaseThread::Start() {
  TThreadRegistry& r = Registry();
  std::vector<std::thread> ended;
  bool ok = false;
  try {
    std::lock_guard<std::mutex> guard(r.mutex);
    ended = TakeEndedLocked(r);
    const uint64_t slot = r.nextSlot++;
    // Created under the registry lock, so the thread cannot report its end before it is entered here.
    r.threads.emplace(slot, std::thread(&TBaseThread::Run, this, slot));
    ++r.live;
    ok = true;
  } catch (const std::exception& e) {
    tolvane::Log(kLogError, DisplayName() + " Thread.Start.Exception: " + e.what());
  }
  JoinAll(ended);
  if (!ok && freeOnTerminate_) {
    delete this;
  } else if (!ok) {
    finished_ = true;  // nothing runs: an owner's WaitFor returns at once
  }
  return ok;
}

void TBaseThread::Run(TBaseThread* self, uint64_t slot) {
  self->threadId_ = platform::ThreadId();
  ThreadDisplayNameSet(Hex(self->threadId_), self->DisplayName());
  try {
    self->Execute();
  } catch (const std::exception& e) {
    self->Log(kLogError, std::string("Execute.Exception: ") + e.what());
  } catch (...) {
    self->Log(kLogError, "Execute.Exception: unknown exception");
  }
  TThreadRegistry& r = Registry();
  if (self->freeOnTerminate_) {
    delete self;
  } else {
    std::lock_guard<std::mutex> guard(r.mutex);
    self->finished_ = true;  // from here on the owner may delete the object
  }
  {
    std::lock_guard<std::mutex> guard(r.mutex);
    r.ended.push_back(slot);
    --r.live;
  }
  r.changed.notify_all();
}

bool TBaseThread::WaitFor(int timeoutMs) const {
  TThreadRegistry& r = Registry();
  std::unique_lock<std::mutex> lock(r.mutex);
  auto done = [this] { return finished_.load(); };
  if (timeoutMs < 0) {
    r.changed.wait(lock, done);
    return true;
  }
  return r.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
}

std::string TBaseThread::DisplayName() const {
  std::lock_guard<std::mutex> guard(nameMutex_);
  return displayName_;
}

void TBaseThread::SetDisplayName(std::string name) {
  {
    std::lock_guard<std::mutex> guard(nameMutex_);
    displayName_ = name;
  }
  if (const std::string tid = Hex(threadId_); !tid.empty()) ThreadDisplayNameSet(tid, std::move(name));
}

void TBaseThread::Log(uint16_t level, std::string_view text) const {
  tolvane::Log(level, DisplayName() + " " + std::string(text));
}

void TBaseThread::LogStart(const char* key) const { Log(kLogSystem, GetText("Log", key, "Start")); }

void TBaseThread::LogEnd(const char* key) const { Log(kLogSystem, GetText("Log", key, "End")); }

bool TBaseThread::StopWanted() const { return StopRequest || terminated_; }

bool TBaseThread::SleepUnlessStopped(int ms) const {
  const int64_t until = platform::MonotonicMs() + std::max(0, ms);
  for (;;) {
    if (StopWanted()) return false;
    const int64_t left = until - platform::MonotonicMs();
    if (left <= 0) return true;
    platform::SleepMs(static_cast<int>(std::min<int64_t>(left, 50)));
  }
}

int LiveThreadCount() {
  TThreadRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  return r.live;
}

bool WaitForAllThreads(int timeoutMs) {
  TThreadRegistry& r = Registry();
  std::vector<std::thread> ended;
  bool none;
  {
    std::unique_lock<std::mutex> lock(r.mutex);
    auto idle = [&r] { return r.live == 0; };
    if (timeoutMs < 0)
      r.changed.wait(lock, idle);
    else
      r.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), idle);
    none = r.live == 0;
    ended = TakeEndedLocked(r);
  }
  JoinAll(ended);
  return none;
}

}  // namespace tolvane
