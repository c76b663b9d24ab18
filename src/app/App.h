#pragma once
// The application core: start-up, the main loop (control socket, timer, signals), the operator commands,
// the control messages, the close request and the shut-down in their fixed orders.
// Thread safety: main thread only, except where a method says otherwise.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/CommandLine.h"
#include "app/ControlServer.h"
#include "app/LocalServers.h"
#include "automation/AutomationMethods.h"
#include "automation/ScriptHandOver.h"
#include "core/Globals.h"
#include "platform/InstanceLock.h"
#include "ui/UiServer.h"

namespace tolvane {

class TApp {
 public:
  TApp();
  ~TApp();
  TApp(const TApp&) = delete;
  TApp& operator=(const TApp&) = delete;

  // The running application, or null before start and after shut-down.
  static TApp* Instance();

  // The whole life of the process for a parsed command line; the process exit status.
  int Run(const TCommandLine& cl);

  // Start-up up to the main loop; false (exit status in *status) when the process must end instead.
  bool Startup(const TCommandLine& cl, int* status);
  void MainLoop();
  void Shutdown();

  // Timer tick: outbox recount, status texts, display transfer on every second tick.
  void TimerTick();
  // The close query with its refusal rules; true when the close is accepted.
  bool CloseRequest();
  // Asks the main loop to run the close query at its next turn (control command 1, SIGTERM, SIGINT).
  void PostClose();
  bool Closing() const { return closeAccepted_; }

  // Control message (command number, parameter) -> result.
  int ControlMessage(int msg, int param);
  // Queues a control message for the main loop's next turn.
  void PostMessage(int msg, int param);
  // Operator command "stop all scripts": signals the scripts' stop event (StopRequest stays as it is).
  void StopAllScripts();

  // Operator commands.
  void StartLocalServer(TLocalServerKind kind);
  void StopLocalServer(TLocalServerKind kind);
  bool LocalServerActive(TLocalServerKind kind) const;
  void StopAllTasks();
  // Start transfers for all servers (""), or for the servers of the list ("name,port;..."): the mail thread for
  // the list, then the news part queues the postings and pulls and starts the news-jobs threads.
  void StartTransfers(const std::string& serverList = "");
  // Maintenance: purge all groups (every option), rebuild the global lists, rebuild the history (only when no
  // task runs and the operator confirms; true when started).
  void PurgeAllGroups();
  void RebuildGlobalLists();
  // `confirmed`: the operator has already confirmed (on the dashboard); otherwise the question is asked.
  bool RebuildHistory(bool confirmed = false);
  // 1 counters only, 2 log only, 3 warnings and errors only, any other value counters and log.
  void Reset(int what);
  // Status query (type, kind) -> value; -1 for an unknown pair.
  int GetStatus(int type, int kind) const;

  const std::string& StatusLine() const { return statusLine_; }
  const std::string& HintText() const { return hintText_; }
  TControlServer& Control() { return control_; }

  // Calls from other threads (scripts) into the main thread, which runs them between its other work, one at a
  // time. A call waits until its procedure has run; it does not run (false) once the main loop has ended.
  // Thread safety: any thread; shared by the hooks that outlive the main loop.
  class TMainCalls;
  const std::shared_ptr<TMainCalls>& MainCalls() const { return mainCalls_; }

 private:
  void RegisterControlMethods();
  // ConfigChangeBegin and ConfigChangeEnd: a configuration change held by one control client.
  void RegisterConfigChangeMethods();
  // Ends the configuration change held by that client; false when it held none.
  bool EndConfigChange(uint64_t client);
  // Control command 1 without delay: posts the close (0), or only sets StopRequest while the main thread is
  // busy starting work (1).
  int CloseNow();
  // A second process on the same MainDir: hands its script to the running instance; the exit status.
  static int HandOverScript(const TCommandLine& cl);
  void RecountOutboxes();
  void HandleSignal(int sig);
  // A dashboard command (TUiHooks::command), main thread.
  TUiCommandResult UiCommand(const std::string& command, const std::string& arg, const std::string& arg2,
                             const std::string& user);
  TUiStatus UiStatus(int activeNewsJobs) const;
  // A control method called by the dashboard (TUiHooks::call), main thread.
  TUiCallResult UiCall(const std::string& method, const nlohmann::json& params);

  platform::TInstanceLock instanceLock_;
  TControlServer control_;
  std::unique_ptr<TLocalServer> servers_[3];
  std::string bottomLineFormat_, hintFormat_, statusLine_, hintText_;
  int tickCount_ = 0;
  int lastConnections_ = 0;  // local-server connections at the last timer tick
  bool closePosted_ = false;
  int64_t closeDueMs_ = -1;  // a delayed close (control command 1) acts at this monotonic time
  bool closeAccepted_ = false;
  int signalFd_ = -1;
  std::vector<std::pair<int, int>> postedMessages_;  // control messages for the next turn of the main loop
  std::unique_ptr<TAutomationMethods> automation_;
  std::unique_ptr<THandOver> handOver_;
  std::map<uint64_t, std::unique_ptr<TConfigChange>> configChanges_;  // by control client
  std::shared_ptr<TMainCalls> mainCalls_;
  std::unique_ptr<TUiServer> ui_;
};

// Expands the placeholders of "BottomLineFormat" and "HintFormat" ("%TA", "%NO", ... "^M"), case-insensitively.
std::string ExpandStatusFormat(const std::string& format, int activeNewsJobs);
// "1,234,567"
std::string WithThousands(long long value);

int RunTolvane(int argc, char** argv);

}  // namespace tolvane
