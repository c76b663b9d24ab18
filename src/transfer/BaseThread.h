#pragma once
// TBaseThread: the frame of every worker thread of the system (transfers, purges, rebuilds, scripts). It adds a
// display name ("{purge all groups}", "{newsjobs news.example.com}") that goes in front of each log line of the
// thread, and the thread's line in the thread-status list, which is removed when the thread ends.
//
// Ownership: by default a thread object frees itself when its work ends (the object is deleted on its own
// thread right after Execute returns). A creator that wants to wait for the thread and read its results calls
// SetFreeOnTerminate(false) before Start, then WaitFor and delete.
//
// Every started thread is known to a process-wide registry, so that shut-down can wait until no worker runs
// any more before it releases the objects the workers use (WaitForAllThreads).
//
// Thread safety: construct, SetFreeOnTerminate and Start on the creating thread; Terminate, Terminated,
// Finished and WaitFor from any thread; Log and the protected helpers on the thread itself.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace tolvane {

class TBaseThread {
 public:
  explicit TBaseThread(std::string displayName);
  virtual ~TBaseThread();
  TBaseThread(const TBaseThread&) = delete;
  TBaseThread& operator=(const TBaseThread&) = delete;

  // Starts the thread. A self-freeing thread must not be touched by its creator after this call. When no
  // thread can be created, the failure is logged and false is returned; a self-freeing object is deleted then.
  // REQUIRES: not started yet.
  bool Start();

  // REQUIRES: called before Start.
  void SetFreeOnTerminate(bool on) { freeOnTerminate_ = on; }
  bool FreeOnTerminate() const { return freeOnTerminate_; }

  // Asks this one thread to end early (the process-wide StopRequest asks all of them).
  void Terminate() { terminated_ = true; }
  bool Terminated() const { return terminated_; }
  // True once Execute has returned (or raised) and the thread touches this object no more.
  bool Finished() const { return finished_; }
  // Waits until Finished (at once for a thread whose Start failed); negative time-out waits for ever. Only for
  // threads the creator owns, and only after Start.
  bool WaitFor(int timeoutMs = -1) const;

  std::string DisplayName() const;
  // The kernel id of the running thread in lower-case hexadecimal; "" before the thread ran.
  std::string ThreadIdHex() const;

  // Logs the display name, a blank and the text at the level.
  void Log(uint16_t level, std::string_view text) const;

 protected:
  // The thread's work. Exceptions that escape are logged at Error and end the thread normally.
  virtual void Execute() = 0;

  // "Start" and "End" at System, with the display name in front. Text key in section "Log".
  void LogStart(const char* key = "System.Start") const;
  void LogEnd(const char* key = "System.End") const;
  // Changes the name in front of the thread's log lines (a thread working on one server after the other).
  void SetDisplayName(std::string name);
  // True when this thread should end now: StopRequest or Terminate.
  bool StopWanted() const;
  // Sleeps up to `ms` milliseconds, waking early when StopWanted; false when it woke early.
  bool SleepUnlessStopped(int ms) const;

 private:
  static void Run(TBaseThread* self, uint64_t slot);

  mutable std::mutex nameMutex_;
  std::string displayName_;      // guarded by nameMutex_
  bool freeOnTerminate_ = true;  // creating thread before Start, then read by the thread
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::atomic<uint32_t> threadId_{0};  // published by the thread when it begins
};

// Number of started worker threads whose thread has not ended yet.
int LiveThreadCount();
// Waits until every started worker thread has ended (and joins them); negative time-out waits for ever.
// True when none is left. Shut-down calls this before it releases the process-wide objects.
bool WaitForAllThreads(int timeoutMs);

}  // namespace tolvane
