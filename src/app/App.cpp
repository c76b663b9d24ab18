/*
 * Runs the whole process: it reads the command line, starts the services, serves them from one
 * main loop and takes them down in a fixed order. The main thread owns the local servers, the
 * control socket and the close state. Script threads and the dashboard reach these through
 * TMainCalls, which queues a procedure, wakes the loop and makes the caller wait for the outcome.
 * Control clients, signals, scripts and dashboard buttons meet in ControlMessage, so the same
 * request has the same effect from each of them. A close is first posted, then judged by
 * CloseRequest in the loop, and only an accepted one leads to Shutdown.
 */
#include "app/App.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "Version.h"
#include "app/BackupMethod.h"
#include "app/ConfigCheck.h"
#include "app/ConfigMethods.h"
#include "app/ControlClient.h"
#include "app/ProcessObjects.h"
#include "app/StatusMethods.h"
#include "app/TaskMethods.h"
#include "automation/AppInterface.h"
#include "automation/RpcText.h"
#include "config/CfgTolvane.h"
#include "core/Directories.h"
#include "core/Globals.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Prompt.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "core/VersionInfo.h"
#include "mail/ThreadPop3AndSmtp.h"
#include "maintenance/MaintenanceTasks.h"
#include "maintenance/ThreadPurge.h"
#include "platform/FileSystem.h"
#include "platform/Memory.h"
#include "platform/Poll.h"
#include "platform/Process.h"
#include "platform/Signals.h"
#include "platform/UnixSocket.h"
#include "script/RunScript.h"
#include "script/ScriptHost.h"
#include "script/ScriptThread.h"
#include "transfer/BaseThread.h"
#include "transfer/TaskThread.h"
#include "transfer/ThreadNewsJobs.h"

namespace tolvane {

using nlohmann::json;

namespace {

TApp* gApp = nullptr;  // main thread

// Heap arenas shared by all threads.
constexpr int kHeapArenas = 4;

// Script starts from the command line and the control socket: `done` gets the start's result, and with `wait`
// only when the script has ended, from the script's thread, so the caller (the main loop) never blocks.
void StartScriptThread(const std::string& name, const std::string& parameters, bool wait, TScriptDone done) {
  if (!wait) {
    done(StartScript(name, parameters, false));
    return;
  }
  // With wait, the script's end reports 0 and a failed start reports -1 at once. This relies on
  // StartScript not calling the end callback when it returns non-zero; otherwise done would be
  // called twice.
  if (StartScript(name, parameters, true, [done] { done(0); }) != 0) done(-1);
}

const char* const kDefaultBottomLine =
    "Tasks/Jobs=%TA/%JO   OutBox: N/M=%NO/%MO   News=%NI (Load=%NL History=%NH Kill=%NK)   Mails=%MI   Bytes=%BY";
const char* const kDefaultHint = "Tasks/Jobs=%TA/%JO,  N/M=%NO/%MO,  Arts=%NI,  Mails=%MI";

// dir must end with a separator, because names are appended to it directly. With the extension
// "msg", "1.msg" counts, while ".msg" and "1.msg.tmp" don't.
int CountOutboxFiles(const std::string& dir, const std::string& ext) {
  const std::string suffix = "." + ext;
  int n = 0;
  for (const std::string& name : platform::ListDirectory(dir)) {
    if (name.empty() || name[0] == '.' || name.size() <= suffix.size()) continue;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 && platform::FileExists(dir + name)) ++n;
  }
  return n;
}

// "LocalNNTPServer" and "local NNTP-server" for the log texts of the operator commands.
std::string ServerKeyBase(TLocalServerKind kind) { return std::string("Local") + LocalServerName(kind) + "Server"; }
std::string ServerWords(TLocalServerKind kind) { return std::string("local ") + LocalServerName(kind) + "-server"; }

}  // namespace

// Carries procedures from other threads to the main thread and brings back whether they ran. It is
// held by shared pointer, because the script hooks keep a copy and can still be called after TApp
// has gone; a closed instance then simply refuses.
class TApp::TMainCalls {
 public:
  // The constructing thread is taken to be the main thread, so the object must be created there.
  TMainCalls() : wakeFd_(platform::OpenWakeFd()), mainThread_(std::this_thread::get_id()) {}
  ~TMainCalls() { platform::CloseFd(wakeFd_); }
  TMainCalls(const TMainCalls&) = delete;
  TMainCalls& operator=(const TMainCalls&) = delete;

  // Readable when calls wait (main loop).
  int WakeFd() const { return wakeFd_; }

  // True means the procedure ran to its end. On the main thread it is called directly, because
  // queueing it would wait for a loop that is itself waiting here; an exception then reaches the
  // caller. From other threads, an exception is logged by Serve and comes back as false.
  bool Run(const std::function<void()>& procedure) {
    if (std::this_thread::get_id() == mainThread_) {
      if (Closed()) return false;
      procedure();
      return true;
    }
    auto call = std::make_shared<TCall>();
    // A plain pointer to the caller's function is enough, because the caller doesn't return before
    // done is set.
    call->procedure = &procedure;
    {
      // The check and the push share one lock. Otherwise Close could empty the queue between them,
      // and the new call would wait for ever.
      std::lock_guard<std::mutex> guard(mutex_);
      if (closed_) return false;
      queue_.push_back(call);
    }
    platform::SignalWakeFd(wakeFd_);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&call] { return call->done; });
    return call->ran;
  }

  // Main thread: runs the calls that have come in, in their order.
  void Serve() {
    // Drained before the queue is taken: a call added afterwards signals again. In the opposite
    // order, the signal of a call added in between would be wiped out and the call left waiting.
    platform::DrainWakeFd(wakeFd_);
    std::vector<std::shared_ptr<TCall>> calls;
    {
      // The calls are moved out so that they run without the mutex. Other threads can go on
      // queueing, and a procedure may call Run itself, which locks the mutex in Closed.
      std::lock_guard<std::mutex> guard(mutex_);
      calls.swap(queue_);
    }
    for (const std::shared_ptr<TCall>& call : calls) {
      bool ran = true;
      try {
        (*call->procedure)();
      } catch (const std::exception& e) {
        Log(kLogError, std::string("MainThreadCall.Exception: ") + e.what());
        ran = false;
      }
      {
        // Once done is set, the caller may return and destroy its function, so call->procedure
        // must not be used after this point.
        std::lock_guard<std::mutex> guard(mutex_);
        call->ran = ran;
        call->done = true;
      }
      // All callers wait on the same condition variable, so all are woken and each checks its own
      // flag.
      done_.notify_all();
    }
  }

  // The main loop has ended: waiting calls and later ones return without running.
  void Close() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      closed_ = true;
      // ran stays false, which tells the waiting callers that their procedure was not called.
      for (const std::shared_ptr<TCall>& call : queue_) call->done = true;
      queue_.clear();
    }
    done_.notify_all();
  }

 private:
  // Shared by the waiting caller and the queue, so it stays valid whichever of them lets go first.
  struct TCall {
    const std::function<void()>* procedure = nullptr;  // the caller's, alive while it waits
    bool ran = false, done = false;                    // guarded by mutex_
  };
  bool Closed() {
    std::lock_guard<std::mutex> guard(mutex_);
    return closed_;
  }

  const int wakeFd_;
  const std::thread::id mainThread_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<std::shared_ptr<TCall>> queue_;  // guarded by mutex_
  bool closed_ = false;                        // guarded by mutex_
};

std::string WithThousands(long long value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the number of digits still to come is a multiple of three: 1234567
    // has 7 digits, so before positions 1 and 4, giving "1,234,567". The sign is added afterwards
    // and doesn't disturb the count.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return value < 0 ? "-" + out : out;
}

// Replaces "%" and a two-letter code, in either case, with a number, and "^M" with a line break.
// With 2 active tasks and 3 news jobs, "%TA/%JO" becomes "2/5", because the job figure includes
// the tasks.
std::string ExpandStatusFormat(const std::string& format, int activeNewsJobs) {
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c == '^' && i + 1 < format.size() && (format[i + 1] == 'M' || format[i + 1] == 'm')) {
      out += "\r\n";
      ++i;
      continue;
    }
    // A code needs two characters after the percent sign; a "%" too close to the end is copied as
    // ordinary text.
    if (c != '%' || i + 2 >= format.size()) {
      out += c;
      continue;
    }
    std::string code = format.substr(i + 1, 2);
    for (char& ch : code)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    long long v = 0;
    // The first counter is widened before the addition, so the sum is formed as long long.
    const long long bytes = static_cast<long long>(CounterGet(TCounter::BytesIn)) + CounterGet(TCounter::BytesOut);
    if (code == "TA")
      v = ActiveTaskCount();
    else if (code == "JO")
      v = ActiveTaskCount() + activeNewsJobs;
    else if (code == "NO")
      v = NewsOutboxCount();
    else if (code == "MO")
      v = MailOutboxCount();
    else if (code == "NI")
      v = CounterGet(TCounter::NewsIn);
    else if (code == "NL")
      v = CounterGet(TCounter::NewsLoaded);
    else if (code == "NH")
      v = CounterGet(TCounter::NewsHistoryHits);
    else if (code == "NK")
      v = CounterGet(TCounter::NewsKilled);
    else if (code == "MI")
      v = CounterGet(TCounter::MailsIn);
    else if (code == "BY")
      v = bytes;
    else if (code == "KB")
      v = bytes / 1024;
    else {
      // An unknown code loses nothing: the percent sign is copied here and its letters follow as
      // ordinary characters in the next rounds.
      out += c;
      continue;
    }
    out += WithThousands(v);
    // Skips the two letters; the loop's own increment skips the percent sign.
    i += 2;
  }
  return out;
}

TApp::TApp() : mainCalls_(std::make_shared<TMainCalls>()) { gApp = this; }

TApp::~TApp() {
  mainCalls_->Close();  // hooks that outlive this object no longer reach it
  if (gApp == this) gApp = nullptr;
  platform::CloseFd(signalFd_);
}

TApp* TApp::Instance() { return gApp; }

// Returns false when the process is to end at once, with its exit status in *status. The order of
// the steps matters: directories come first because the lock and socket paths depend on them, and
// the dashboard starts after the settings are loaded and the first status line exists.
bool TApp::Startup(const TCommandLine& cl, int* status) {
  SetLogEcho(cl.logStderr);
  std::string error;
  if (!InitDirectories(DefaultMainDir(cl.mainDir), &error)) {
    std::fprintf(stderr, "tolvane: %s\n", error.c_str());
    *status = 1;
    return false;
  }
  ProgramId = std::string(version::kProductName) + "/" + GetExeVersion();
  EvtIsIdle.Set();
  // Taken before logs, settings and sockets are touched, so two processes don't work in the same
  // directory. If another one holds it, a script from the command line is handed over to that
  // process; without a script the exit status is 3.
  if (!instanceLock_.Acquire(InstanceLockPath())) {
    if (!cl.script.empty()) {
      *status = HandOverScript(cl);
      return false;
    }
    std::fprintf(stderr, "tolvane: another Tolvane is already running on %s\n", MainDir.c_str());
    *status = 3;
    return false;
  }
  // Every client connection holds a descriptor: take all the system allows.
  const uint64_t openFiles = platform::RaiseOpenFileLimit();
  MarkLogRotationDue();
  CreateEarlyProcessObjects();
  SetupLanguage();
  Log(kLogSystem, GetVersionInfoString("ProductName", "Tolvane") + " " + GetExeVersionText() + " " +
                      GetText("Log", "Started", "started"));
  // A socket that can't be opened is logged and the start goes on, without control clients.
  if (!control_.Open(ControlSocketPath(), &error))
    Log(kLogError, "Control socket " + ControlSocketPath() + ": " + error);
  RegisterControlMethods();
  // Scripts send control messages and read the local servers' state through the main thread, which owns the
  // servers; once the main loop has ended they get -1. `this` is used only inside calls the main loop runs.
  const std::shared_ptr<TMainCalls> calls = mainCalls_;
  ScriptHostHooks().controlMessage = [this, calls](int32_t msg, int32_t param) {
    // Remains -1 when Run refuses or the call fails. Capturing it by reference works because Run
    // doesn't return before the call is finished or dropped.
    int32_t result = -1;
    (void)calls->Run([&] { result = ControlMessage(msg, param); });
    return result;
  };
  ScriptHostHooks().getStatus = [this, calls](int32_t type, int32_t kind) {
    int32_t result = -1;
    (void)calls->Run([&] { result = GetStatus(type, kind); });
    return result;
  };
  signalFd_ = platform::OpenSignalFd();

  LoadSettings(TSettingsPart::All);
  Log(kLogDebug, "Open-files limit: " + std::to_string(openFiles));
  bottomLineFormat_ =
      SettingsFile().ReadString("Main", "BottomLineFormat", GetText("Main", "Bottomline.Default", kDefaultBottomLine));
  hintFormat_ = SettingsFile().ReadString("Main", "HintFormat", GetText("Main", "HintFormat.Default", kDefaultHint));
  // Fills the status texts once before the servers and the dashboard start. ui_ is still empty
  // here, so nothing is published yet.
  TimerTick();

  // The position in this array is cast to TLocalServerKind, so the order must match that type and
  // the port arrays further down: NNTP, POP3, SMTP.
  const char* autostart[] = {"local.autostart.nntp", "local.autostart.pop3", "local.autostart.smtp"};
  for (int k = 0; k < 3; ++k)
    if (ReadSettingBool(autostart[k])) StartLocalServer(static_cast<TLocalServerKind>(k));
  OutboxRecountInc();
  StartBackgroundStartupWork();
  // The dashboard's commands run here in the main thread, between the loop's other work.
  // Its configuration pages call the control methods by name, also in the main thread.
  auto uiCommand = [this, calls](const std::string& command, const std::string& arg, const std::string& arg2,
                                 const std::string& user) {
    // This preset text is what the dashboard gets when the main loop no longer takes calls.
    TUiCommandResult result{false, "Tolvane is closing."};
    (void)calls->Run([&] { result = UiCommand(command, arg, arg2, user); });
    return result;
  };
  auto uiCall = [this, calls](const std::string& method, const json& params) {
    TUiCallResult result{false, nullptr, "Tolvane is closing."};
    (void)calls->Run([&] { result = UiCall(method, params); });
    return result;
  };
  ui_ = std::make_unique<TUiServer>(TUiHooks{uiCommand, uiCall});
  ui_->Start();

  // Nobody waits for this start's result, hence the empty callback.
  if (!cl.script.empty()) StartScriptThread(cl.script, cl.parameters, cl.wait, [](int) {});
  return true;
}

void TApp::MainLoop() {
  // Starting at the present time makes the first turn tick at once.
  int64_t nextTick = platform::MonotonicMs();
  while (!closeAccepted_) {
    // Read again in each turn, so a reloaded setting takes effect after the next tick. The setting
    // counts tenths of a second: 10 gives 1000 ms.
    const int period = Settings.logFileRefresh * 100;
    int64_t now = platform::MonotonicMs();
    if (now >= nextTick) {
      TimerTick();
      nextTick = now + period;
    }
    // Posted control messages run one turn after they were posted, so their sender has its answer.
    std::vector<std::pair<int, int>> posted;
    // Swapped out first, so a message posted while these are handled waits for the next turn and
    // doesn't change the list being walked.
    posted.swap(postedMessages_);
    for (const auto& [msg, param] : posted) ControlMessage(msg, param);
    // A negative value means that no delayed close is pending. It is cleared before CloseNow, and
    // a close posted there is judged just below in the same turn.
    if (closeDueMs_ >= 0 && platform::MonotonicMs() >= closeDueMs_) {
      closeDueMs_ = -1;
      (void)CloseNow();
    }
    if (closePosted_) {
      // Cleared before asking, so a refused close is not asked again in each turn; it takes a new
      // request.
      closePosted_ = false;
      if (CloseRequest()) {
        closeAccepted_ = true;
        break;
      }
    }
    mainCalls_->Serve();
    // Built anew in each turn, because control connections come and go and their wish to write
    // changes.
    std::vector<platform::TPollEntry> pfds;
    pfds.push_back({mainCalls_->WakeFd()});
    if (signalFd_ >= 0) pfds.push_back({signalFd_});
    for (const TControlServer::TPollFd& f : control_.PollEvents()) pfds.push_back({f.fd, f.wantWrite});
    // Sleeps until the earlier of the next tick and a delayed close: with a tick in 800 ms and a
    // close in 300 ms it waits 300. A moment already past gives 0 and not a negative time.
    const int64_t due = closeDueMs_ >= 0 ? std::min(nextTick, closeDueMs_) : nextTick;
    const int wait = static_cast<int>(std::max<int64_t>(0, due - platform::MonotonicMs()));
    // Calls served above may have posted a message or a close. These have no descriptor that would
    // wake the poll, so it must not wait then.
    int rc = platform::PollDescriptors(&pfds, closePosted_ || !postedMessages_.empty() ? 0 : wait);
    if (rc <= 0) continue;
    for (const platform::TPollEntry& p : pfds) {
      if (!p.readable && !p.writable) continue;
      if (p.fd == mainCalls_->WakeFd()) {
        mainCalls_->Serve();
      } else if (p.fd == signalFd_) {
        while (int sig = platform::ReadSignal(signalFd_)) HandleSignal(sig);
      } else {
        control_.Serve(p.fd, p.readable, p.writable);  // a hang-up or error shows as readable
      }
      if (closeAccepted_) break;
    }
  }
}

// Signals use the same paths as control messages: a reload signal acts as message 9 with parameter
// 1, any other as a close request without delay.
void TApp::HandleSignal(int sig) {
  Log(kLogDebug, "Signal(" + std::to_string(sig) + ")");
  if (platform::IsReloadSignal(sig)) {
    (void)ControlMessage(9, 1);  // with its refusal while the configuration is being changed
  } else {
    ControlMessage(1, 0);
  }
}

void TApp::TimerTick() {
  const int jobs = ActiveNewsJobs();
  {
    // Held across the recount and both texts, so that the two lines are made from the same outbox
    // counts.
    std::lock_guard<std::recursive_mutex> guard(CounterLock);
    // Listing the outbox directories is left out unless a recount has been asked for.
    if (OutboxRecount() > 0) RecountOutboxes();
    std::string line = ExpandStatusFormat(bottomLineFormat_, jobs);
    if (line != statusLine_) statusLine_ = line;
    std::string hint = ExpandStatusFormat(hintFormat_, jobs);
    if (hint != hintText_) hintText_ = hint;
  }
  // ui_ is empty until the end of Startup, while the first tick comes earlier.
  if (ui_) ui_->Publish(UiStatus(jobs));
  // What ended connections freed goes back to the system, so the process shrinks after a crowd of readers.
  int connections = 0;
  for (int k = 0; k < 3; ++k) connections += LocalServerConnections(static_cast<TLocalServerKind>(k));
  // Compared with the previous tick, so memory is released when the number of connections has
  // fallen and not on every tick.
  if (connections < lastConnections_) platform::ReleaseFreeHeap();
  lastConnections_ = connections;
  if (++tickCount_ % 2 == 0) {
    LogDisplayTransfer();
    (void)TakeThreadListChanged();
  }
}

// Both callers here hold CounterLock while the new counts are set.
void TApp::RecountOutboxes() {
  SetOutboxCounts(CountOutboxFiles(NewsOutDir, ReadSettingText("news.ext.out")),
                  CountOutboxFiles(MailOutDir, ReadSettingText("mail.ext.out")));
}

void TApp::PostClose() { closePosted_ = true; }

// Answers 0 when the close has been posted, which doesn't mean it is accepted: CloseRequest
// decides that later in the main loop. While GuiIdle is false, it asks for a stop and answers 1.
int TApp::CloseNow() {
  if (!GuiIdle) {
    StopRequest = true;
    return 1;
  }
  PostClose();
  return 0;
}

void TApp::PostMessage(int msg, int param) { postedMessages_.emplace_back(msg, param); }

// Has three outcomes: running maintenance refuses the close, an idle program accepts it, and
// otherwise the tasks are asked to stop and this request is refused. After a refusal the close
// must be requested again.
bool TApp::CloseRequest() {
  if (MaintenanceCount > 0) {
    Log(kLogSystem, GetText("Log", "", "Shutdown rejected"));
    return false;
  }
  if (GuiIdle) {
    {
      // Counted afresh, because the figures of the last tick may be out of date when the question
      // about the outbox is decided.
      std::lock_guard<std::recursive_mutex> guard(CounterLock);
      RecountOutboxes();
    }
    if (ReadSettingBool("main.AskIfOutboxNotEmpty") && (NewsOutboxCount() > 0 || MailOutboxCount() > 0)) {
      // Without a user interface the question is answered Yes at once.
      Log(kLogInfo, "There are " + std::to_string(NewsOutboxCount()) + " articles and " +
                        std::to_string(MailOutboxCount()) +
                        " mails in the outbox. Do you really want to quit Tolvane now? - Yes (no user interface)");
    }
    return true;
  }
  StopAllTasks();
  return false;
}

// Asks and returns without waiting. StopRequest stays set until a later start of transfers, a
// purge or a rebuild clears it.
void TApp::StopAllTasks() {
  StopRequest = true;
  EvtStopScript.Set();
  Log(kLogSystem, GetText("Log", "", "Shutdown in progress - please wait"));
}

void TApp::StopAllScripts() { EvtStopScript.Set(); }

void TApp::StartTransfers(const std::string& serverList) {
  // A stop left over from an earlier StopAllTasks would otherwise still be in force for the new
  // transfers.
  StopRequest = false;
  GuiIdle = false;
  TimerTick();
  if (CfgTolvane != nullptr) (void)CfgTolvane->WarnUnmatchedServerFilter(serverList);
  (void)StartMailTransfer(serverList);  // lower-cases and frames the list itself
  (void)StartNewsTransfer(FramedServerFilter(serverList));
  Log(kLogSystem, GetText("Log", "System.AllThreads.started", "All threads started."));
  // Set again once the transfers have been started, not when they have finished; by then they run
  // on their own.
  GuiIdle = true;
}

// Starts the purge as a task and returns; GuiIdle is false just for the moment of starting. An old
// stop request is cleared first, as for transfers.
void TApp::PurgeAllGroups() {
  StopRequest = false;
  TimerTick();
  GuiIdle = false;
  Log(kLogSystem, GetText("Log", "", "Starting purge ..."));
  (void)StartPurgeTask("", TThreadPurge::kAll);
  GuiIdle = true;
}

void TApp::RebuildGlobalLists() {
  StopRequest = false;
  TimerTick();
  GuiIdle = false;
  Log(kLogSystem, GetText("Log", "", "Start rebuilding of global lists ..."));
  (void)StartGlobalListsRebuildTask();
  GuiIdle = true;
}

// False covers three cases: the system is busy, the question was not answered Yes, or the task
// didn't start. The idle check comes before the question, so a busy system doesn't ask in vain.
bool TApp::RebuildHistory(bool confirmed) {
  if (!SystemIsIdle()) return false;
  if (!confirmed &&
      MessageBox("Tolvane", GetText("Messages", "", "Rebuilding of history may take some time.^MStart it now?"),
                 kMbYesNo, kIdYes) != kIdYes)
    return false;
  // The task raises MaintenanceCount for its run; the main loop goes on serving meanwhile.
  StopRequest = false;
  return StartHistoryRebuildTask();
}

void TApp::Shutdown() {
  // Scripts waiting for the main thread go on (their calls answer -1), so they can see the stop below.
  mainCalls_->Close();
  // The dashboard goes first: its waiting questions get their headless answers, so no thread waits for a page.
  if (ui_) ui_->Stop();
  // A short grace period of at most ten rounds of 100 ms, about one second. It ends early when no
  // task is active.
  for (int i = 0; i < 10 && ActiveTaskCount() >= 1; ++i) {
    StopRequest = true;
    EvtStopScript.Set();
    platform::SleepMs(100);
  }
  // Workers still running use the objects released below: they are asked again and waited for.
  for (int i = 0; LiveThreadCount() > 0; ++i) {
    StopRequest = true;
    EvtStopScript.Set();
    // Rounds 0, 50, 100 and so on write a line, about one in five seconds at up to 100 ms a round.
    if (i % 50 == 0) Log(kLogSystem, "Waiting for " + std::to_string(LiveThreadCount()) + " threads to end ...");
    (void)WaitForAllThreads(100);
  }
  (void)WaitForAllThreads(0);
  for (int k = 0; k < 3; ++k)
    if (servers_[k]) StopLocalServer(static_cast<TLocalServerKind>(k));
  TIniFile& ini = SettingsFile();
  // The run's figures are added to the stored totals: 500 stored and 20 loaded gives 520. All
  // three are skipped when no news was loaded. This must happen before ReleaseSettingsFile.
  if (CounterGet(TCounter::NewsLoaded) > 0) {
    ini.WriteInteger("Stats", "Load", ini.ReadInteger("Stats", "Load", 0) + CounterGet(TCounter::NewsLoaded));
    ini.WriteInteger("Stats", "Hist", ini.ReadInteger("Stats", "Hist", 0) + CounterGet(TCounter::NewsHistoryHits));
    ini.WriteInteger("Stats", "Kill", ini.ReadInteger("Stats", "Kill", 0) + CounterGet(TCounter::NewsKilled));
  }
  ini.WriteInteger("Main", "Tab", 0);
  // Scripts still running use the process objects: they are stopped and awaited first.
  StopRequest = true;
  EvtStopScript.Set();
  // Waits up to five seconds. If a script is still running after that, the hooks stay in place for
  // it; they answer -1 because mainCalls_ is closed.
  if (WaitScriptsEnded(5000))
    ResetScriptHostHooks();
  else
    Log(kLogWarning, "Shutdown: a script did not end in time");
  // The automation's open groups are closed while the process objects still exist; the next line
  // releases those.
  if (automation_) automation_->CloseOpenGroups();
  ReleaseProcessObjects();
  ReleaseSettingsFile();
  control_.Close();
  Log(kLogSystem, GetText("Log", "end", "END"));
  // Released last, so another instance can't start on the same directory while this one is still
  // writing settings or log lines.
  instanceLock_.Release();
}

// A failure is logged and not reported to the caller, who must look at LocalServerActive
// afterwards, as ControlMessage does.
void TApp::StartLocalServer(TLocalServerKind kind) {
  const std::string key = ServerKeyBase(kind), words = ServerWords(kind);
  std::string capital = words;
  capital[0] = 'L';
  Log(kLogInfo, GetText("Log", key + ".starting", "Starting " + words + " ..."));
  try {
    // Indexed by the server kind, so the order must stay NNTP, POP3, SMTP.
    const int ports[] = {Settings.localPortNntp, Settings.localPortPop3, Settings.localPortSmtp};
    std::unique_ptr<TLocalServer> s = CreateLocalServer(kind, ports[static_cast<int>(kind)]);
    // Reached only when creation has succeeded; an exception leaves the slot as it was.
    servers_[static_cast<int>(kind)] = std::move(s);
    Log(kLogSystem, GetText("Log", key + ".started", capital + " started."));
  } catch (const std::exception& e) {
    Log(kLogError, GetText("Log", key + ".StartFailed", "Start of " + words + " failed") + ": " + e.what());
  }
}

void TApp::StopLocalServer(TLocalServerKind kind) {
  const std::string key = ServerKeyBase(kind), words = ServerWords(kind);
  std::string capital = words;
  capital[0] = 'L';
  Log(kLogInfo, GetText("Log", key + ".ShutDown", "Shutdown " + words + " ..."));
  try {
    // Destroying the object is what stops the server, and the empty slot then counts as not
    // running.
    servers_[static_cast<int>(kind)].reset();
    Log(kLogSystem, GetText("Log", key + ".Stopped", capital + " stopped."));
  } catch (const std::exception& e) {
    Log(kLogError, GetText("Log", key + ".StopFailed", "Stop of " + words + " failed:") + " " + e.what());
  }
}

bool TApp::LocalServerActive(TLocalServerKind kind) const {
  // An empty slot and an object that is no longer active both count as not running.
  const auto& s = servers_[static_cast<int>(kind)];
  return s && s->Active();
}

// 1 resets the counters, 2 clears the log display and its warnings, 3 clears the warnings alone,
// and any other value does the work of 1 and 2 together.
void TApp::Reset(int what) {
  if (what != 2 && what != 3) ResetCounters();
  if (what != 1 && what != 3) {
    ClearLogDisplay();
    ClearLogWarnings();
  }
  if (what == 3) ClearLogWarnings();
}

int TApp::GetStatus(int type, int kind) const {
  if ((type == 1 || type == 2) && kind >= 1 && kind <= 3) {
    // Callers count the servers from 1 and the type counts from 0: type 2 with kind 1 gives the
    // connections of the NNTP server. Whatever matches no case ends at -1.
    const auto k = static_cast<TLocalServerKind>(kind - 1);
    return type == 1 ? (LocalServerActive(k) ? 1 : 0) : LocalServerConnections(k);
  }
  if (type == 3) {
    switch (kind) {
      case 1:
        return CounterGet(TCounter::NewsIn);
      case 2:
        return CounterGet(TCounter::NewsLoaded);
      case 3:
        return CounterGet(TCounter::NewsHistoryHits);
      case 4:
        return CounterGet(TCounter::NewsKilled);
      case 5:
        return NewsOutboxCount();
      case 6:
        return CounterGet(TCounter::MailsIn);
      case 7:
        return MailOutboxCount();
      default:
        break;
    }
  }
  return -1;
}

// The common entry for commands from clients, scripts, signals and the dashboard. Mostly 0 means
// done, 1 not done and 2 an unknown message; message 9 is different, with 0 when a configuration
// change holds the reload back and 1 otherwise.
int TApp::ControlMessage(int msg, int param) {
  Log(kLogDebug, "Message(" + std::to_string(msg) + "," + std::to_string(param) + ")");
  // This is also the answer when a handler throws before setting its own.
  int result = 1;
  try {
    switch (msg) {
      case 1:
        if (param > 0) {
          // The delay passes in the main loop, which goes on serving (a sleep here would stop everything,
          // signals included, for as long as the caller asks).
          closeDueMs_ = platform::MonotonicMs() + param;
          // Answered at once, from the state at the time of the request and not of the later
          // close. There is one due time, so a new delay replaces the earlier one.
          result = GuiIdle ? 0 : 1;
          break;
        }
        result = CloseNow();
        break;
      case 2:
        Reset(param);
        result = 0;
        break;
      case 3:
      case 4:
      case 5: {
        // Messages 3, 4 and 5 stand for the NNTP, POP3 and SMTP server, so msg - 3 is both the
        // kind and the slot.
        const auto kind = static_cast<TLocalServerKind>(msg - 3);
        const bool wantRunning = param != 0;
        if (wantRunning && !LocalServerActive(kind)) {
          // An object that has stopped being active may still occupy the slot. It is destroyed
          // first, so that it doesn't exist beside its successor while that one is being created.
          servers_[msg - 3].reset();
          StartLocalServer(kind);
        } else if (!wantRunning && servers_[msg - 3]) {
          StopLocalServer(kind);
        }
        // Judged by the actual state, because starting and stopping only log their failures.
        // Asking for a state that already holds changes nothing and answers 0.
        result = LocalServerActive(kind) == wantRunning ? 0 : 1;
        break;
      }
      case 6:
      case 7:
        // Messages 6 and 7 are accepted and have no effect here.
        result = 0;
        break;
      case 8:
        StopAllTasks();
        result = 0;
        break;
      case 9:
        // While the configuration is being changed nothing is reloaded.
        if (ConfigChangeCount > 0) {
          result = 0;
          break;
        }
        if (param == 1) LoadSettings(TSettingsPart::All);
        result = 1;
        break;
      default:
        result = 2;
        break;
    }
  } catch (const std::exception& e) {
    Log(kLogError, "Msg.WMTolvane.Exception: " + std::string(e.what()));
  }
  return result;
}

// Connects the method names of the control socket with the code behind them. Methods that may have
// to wait for a script are registered as deferred: they receive a reply function and answer later,
// so the main loop isn't held up.
void TApp::RegisterControlMethods() {
  automation_ = std::make_unique<TAutomationMethods>(TAutomationHooks{
      [this](int msg, int param) { return ControlMessage(msg, param); },
      [this](int msg, int param) { PostMessage(msg, param); },
      [this](int type, int kind) { return GetStatus(type, kind); }, [this] { return control_.CurrentConnection(); }});
  control_.Register(automation_->ControlMethods());
  handOver_ = std::make_unique<THandOver>(InstanceMutexName(), StartScriptThread);
  control_.RegisterDeferred(
      "CopyData", [this](const json& p, TControlServer::TReply reply) { handOver_->CopyData(p, std::move(reply)); });
  control_.SetParamCount("CopyData", 2, 2);
  control_.RegisterDeferred("ControlRunScript", [this](const json& p, TControlServer::TReply reply) {
    handOver_->RunScript(p, std::move(reply));
  });
  // The operator's script commands (tolvanectl script, stop-scripts): the start answers its result.
  control_.RegisterDeferred("StartScript", [this](const json& p, TControlServer::TReply reply) {
    handOver_->RunScript(p, std::move(reply), true);
  });
  control_.Register("StopAllScripts", [this](const json&) {
    StopAllScripts();
    return json(0);
  });
  RegisterTaskControlMethods(control_);
  RegisterSubsystemControlMethods(control_);
  RegisterStatusMethods(control_, [this](TLocalServerKind kind) { return LocalServerActive(kind); });
  RegisterBackupMethod(control_);
  RegisterConfigMethods(control_, [this] {
    // True when a client other than the one now calling holds a configuration change. The caller's
    // own change doesn't count, so it isn't blocked by itself.
    for (const auto& [client, change] : configChanges_)
      if (client != control_.CurrentConnection()) return true;
    return false;
  });
  RegisterConfigChangeMethods();
  // Every method of the automation interface, with its number of parameters.
  for (const TInterfaceMethod& m : AppInterfaceMethods()) {
    // Must come after all registrations above, since it checks the complete interface against what
    // is offered. A missing method is logged and the start goes on.
    if (!control_.Offers(m.name)) Log(kLogError, std::string("Control socket: method ") + m.name + " is not offered");
    control_.SetParamCount(m.name, m.minParams, m.maxParams);
  }
}

void TApp::RegisterConfigChangeMethods() {
  // A configuration change held by a control client (an editor of the settings files, as a configuration
  // dialog would be): while one is under way control command 9 reloads nothing. It ends with ConfigChangeEnd
  // or when the client's connection closes, so a client that dies cannot block the reloads for good.
  control_.Register("ConfigChangeBegin", [this](const json&) {
    const uint64_t client = control_.CurrentConnection();
    // Refused for a caller with connection number 0 and for a client that already holds a change.
    // One change per client is enough, as ending it removes the single entry.
    if (client == 0 || configChanges_.count(client) != 0) return json(false);
    configChanges_[client] = std::make_unique<TConfigChange>();
    Log(kLogDebug, "Configuration change begun by control client " + std::to_string(client));
    return json(true);
  });
  control_.Register("ConfigChangeEnd",
                    [this](const json&) { return json(EndConfigChange(control_.CurrentConnection())); });
  control_.SetParamCount("ConfigChangeBegin", 0, 0);
  control_.SetParamCount("ConfigChangeEnd", 0, 0);
  control_.OnDisconnect([this](uint64_t client) {
    (void)EndConfigChange(client);
    if (automation_) automation_->CloseGroupsOf(client);
  });
}

// Returns false for a client without a change, so it can be called on every disconnect. Erasing
// the entry destroys the TConfigChange it owns.
bool TApp::EndConfigChange(uint64_t client) {
  auto it = configChanges_.find(client);
  if (it == configChanges_.end()) return false;
  configChanges_.erase(it);
  Log(kLogDebug, "Configuration change ended by control client " + std::to_string(client));
  return true;
}

TUiStatus TApp::UiStatus(int activeNewsJobs) const {
  TUiStatus s;
  // The text comes from the last tick, while the figures below are read now; TimerTick renews the
  // text just before it calls this.
  s.statusLine = statusLine_;
  s.tasks = ActiveTaskCount();
  s.jobs = s.tasks + activeNewsJobs;
  s.newsOut = NewsOutboxCount();
  s.mailOut = MailOutboxCount();
  s.newsIn = CounterGet(TCounter::NewsIn);
  s.newsLoaded = CounterGet(TCounter::NewsLoaded);
  s.newsHistory = CounterGet(TCounter::NewsHistoryHits);
  s.newsKilled = CounterGet(TCounter::NewsKilled);
  s.mailsIn = CounterGet(TCounter::MailsIn);
  s.bytes = static_cast<long long>(CounterGet(TCounter::BytesIn)) + CounterGet(TCounter::BytesOut);
  const int ports[] = {Settings.localPortNntp, Settings.localPortPop3, Settings.localPortSmtp};
  for (int k = 0; k < 3; ++k) {
    const auto kind = static_cast<TLocalServerKind>(k);
    s.servers[k] = {LocalServerName(kind), ports[k], LocalServerActive(kind), LocalServerConnections(kind)};
  }
  return s;
}

TUiCallResult TApp::UiCall(const std::string& method, const json& params) {
  // Through the control server's own dispatch, so the page gets exactly what a control client gets.
  json p = params;
  // Texts are converted to the socket's form on the way in and back again on the way out, so the
  // dashboard works with the program's own bytes.
  BytesToSocketTexts(p);
  const json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", p}};
  json reply =
      json::parse(control_.HandleLine(request.dump(-1, ' ', false, json::error_handler_t::replace)), nullptr, false);
  TUiCallResult r;
  // parse is told not to throw, so an answer that isn't JSON ends up here as a non-object. That is
  // the case for a deferred method, which has no answer yet.
  if (!reply.is_object()) {
    r.error = method + " answers later; it cannot be called from the dashboard";
  } else if (reply.contains("error")) {
    json message = reply["error"].value("message", json("refused"));
    SocketTextsToBytes(message);
    r.error = message.is_string() ? message.get<std::string>() : "refused";
  } else {
    r.ok = true;
    r.result = reply.value("result", json());
    SocketTextsToBytes(r.result);
  }
  return r;
}

// Runs on the main thread and must not wait for long. Commands that start work report the start
// and not the end; their success text says no more than that.
TUiCommandResult TApp::UiCommand(const std::string& command, const std::string& arg, const std::string& arg2,
                                 const std::string& user) {
  auto logged = [&user](const std::string& what) { Log(kLogSystem, "Dashboard (" + user + "): " + what); };
  if (command == "server") {
    const int k = arg == "nntp" ? 0 : arg == "pop3" ? 1 : 2;
    const bool run = arg2 == "1";
    const std::string name = LocalServerName(static_cast<TLocalServerKind>(k));
    logged(std::string(run ? "start" : "stop") + " the local " + name + " server");
    // 3 + k is the message number for this server; 0 means the wanted state has been reached.
    const bool ok = ControlMessage(3 + k, run ? 1 : 0) == 0;
    if (!ok)
      return {false, "The local " + name + " server could not be " + (run ? "started" : "stopped") + ": see the log."};
    return {true, "The local " + name + " server is " + (run ? "running." : "stopped.")};
  }
  if (command == "reset") {
    // The texts below follow the same choice as Reset, where a number outside 1 to 3 covers both
    // the counters and the log.
    const int what = SafeStrToInt(arg);
    logged("reset " + std::string(what == 1   ? "the counters"
                                  : what == 2 ? "the log"
                                  : what == 3 ? "the errors and warnings"
                                              : "the counters and the log"));
    Reset(what);
    return {true, "Reset."};
  }
  if (command == "transfer") {
    std::string servers;
    if (!arg.empty()) {
      servers = SettingsFile().ReadString("Online-Menu", "Server" + arg, "");
      // An empty list means all servers to StartTransfers, so a missing menu entry must be refused
      // here and not passed on. The argument "2" reads the key "Server2".
      if (servers.empty()) return {false, "There is no such entry of the Online-Menu."};
    }
    logged(servers.empty() ? "start transfers for all servers" : "start transfers for " + servers);
    StartTransfers(servers);
    return {true, "Transfers started."};
  }
  if (command == "stop") {
    logged("stop all tasks");
    StopAllTasks();
    return {true, "All tasks are asked to stop."};
  }
  if (command == "purge" || command == "rebuildlists") {
    if (MaintenanceCount > 0) return {false, "A purge or rebuild is running already."};
    logged(command == "purge" ? "purge all groups" : "rebuild the global lists");
    if (command == "purge")
      PurgeAllGroups();
    else
      RebuildGlobalLists();
    return {true, command == "purge" ? "The purge has started." : "The rebuild of the global lists has started."};
  }
  if (command == "rebuildhistory") {
    // The dashboard asks for the confirmation itself and sends it as "1", because
    // RebuildHistory(true) skips its own question.
    if (arg2 != "1") return {false, "Confirm the rebuild of the history first."};
    // RebuildHistory checks this again; testing it here gives the user the precise reason.
    if (!SystemIsIdle()) return {false, "The history can be rebuilt only while no task runs."};
    logged("rebuild the history");
    return RebuildHistory(true) ? TUiCommandResult{true, "The rebuild of the history has started."}
                                : TUiCommandResult{false, "The rebuild of the history could not be started."};
  }
  if (command == "script") {
    logged("run the script " + arg + (arg2.empty() ? "" : " with parameters"));
    // Started without waiting, because a wait would hold up the main loop.
    if (StartScript(arg, arg2, false) != 0) return {false, "The script " + arg + " could not be started."};
    return {true, "The script " + arg + " has started."};
  }
  if (command == "stopscripts") {
    logged("stop all scripts");
    StopAllScripts();
    return {true, "All scripts are asked to stop."};
  }
  if (command == "close") {
    logged("close Tolvane");
    // The close is decided later in the main loop, so the answer is worked out now from the
    // condition that CloseRequest tests first.
    const bool refused = MaintenanceCount > 0;
    PostClose();  // the close query logs a refusal itself
    if (refused) return {false, GetText("Log", "", "Shutdown rejected") + ": a purge or rebuild is running."};
    return {true, "Tolvane is closing."};
  }
  return {false, "Unknown command."};
}

// Passes the script to the instance that holds the lock and turns its answer into this process's
// exit status: 0 when the script was started, or has ended with "/w", and 1 for any failure.
int TApp::HandOverScript(const TCommandLine& cl) {
  const std::string text = BuildHandOverText(cl.script, cl.parameters, cl.wait, InstanceMutexName());
  const json request = {
      {"jsonrpc", "2.0"}, {"id", 1}, {"method", "CopyData"}, {"params", {1, BytesToSocketText(text)}}};
  // Without "/w" the answer is awaited for 120000 ms, two minutes at most.
  std::string answer, error;
  // With "/w" the answer comes when the script has ended, however long it runs.
  if (!ControlCall(ControlSocketPath(), request.dump(), &answer, &error, cl.wait ? kWaitForEverMs : 120000)) {
    std::fprintf(stderr, "tolvane: %s\n", error.c_str());
    return 1;
  }
  // An unreadable answer doesn't throw; it becomes a value that is no object and counts as a
  // refusal.
  const json reply = json::parse(answer, nullptr, false);
  if (!reply.is_object() || reply.contains("error")) {
    std::fprintf(stderr, "tolvane: the running Tolvane refused the script: %s\n", answer.c_str());
    return 1;
  }
  // A block the running instance ignored (its name did not match) is answered with null: nothing was started.
  if (!reply.contains("result") || reply["result"].is_null()) {
    std::fprintf(stderr, "tolvane: the running Tolvane on %s ignored the script\n", MainDir.c_str());
    return 1;
  }
  if (reply["result"] != json(0)) {
    std::fprintf(stderr, "tolvane: the script %s was not started (not found or not readable; see the log)\n",
                 cl.script.c_str());
    return 1;
  }
  return 0;
}

// Shutdown runs only after a successful start. When Startup returns false, its status is the exit
// code: 0 or 1 after handing over a script, 1 without usable directories, 3 when another instance
// is running.
int TApp::Run(const TCommandLine& cl) {
  int status = 0;
  if (!Startup(cl, &status)) return status;
  MainLoop();
  Shutdown();
  return 0;
}

// Picks one way of running, in the order of the tests: help, version, configuration check or
// print, a single script, and last the full program. A bad command line ends with 2.
int RunTolvane(int argc, char** argv) {
  WireProcessObjects();
  std::vector<std::string> args(argv + 1, argv + argc);
  TCommandLine cl;
  std::string error;
  if (!ParseCommandLine(args, &cl, &error)) {
    std::fprintf(stderr, "tolvane: %s\n\n%s", error.c_str(), UsageText().c_str());
    return 2;
  }
  if (cl.help) {
    std::fputs(UsageText().c_str(), stdout);
    return 0;
  }
  if (cl.version) {
    std::printf("%s %s\n", version::kProductName, GetExeVersionText().c_str());
    return 0;
  }
  // If both options are given, the check is done and nothing is printed by the other command.
  if (cl.checkConfig || cl.printConfig)
    return cl.checkConfig ? CheckConfigCommand(cl.mainDir) : PrintConfigCommand(cl.mainDir);
  if (!cl.runScript.empty()) {
    // The directories are set up here only when one was named on the command line.
    if (!cl.mainDir.empty()) {
      if (!InitDirectories(DefaultMainDir(cl.mainDir), &error)) {
        std::fprintf(stderr, "tolvane: %s\n", error.c_str());
        return 1;
      }
    }
    return RunScriptCommand(cl.runScript, cl.runScriptParameters);
  }
  // Every connection has a thread of its own; a few shared arenas keep the memory of a thousand readers small.
  platform::LimitHeapArenas(kHeapArenas);
  // Must come before the first thread is started, because new threads inherit the signal mask. The
  // signals then arrive through signalFd_ in the main loop.
  platform::BlockControlSignals();
  // Created here so that this thread becomes the one TMainCalls takes for the main thread; Run
  // then serves the loop on it.
  TApp app;
  return app.Run(cl);
}

}  // namespace tolvane
