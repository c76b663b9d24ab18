#pragma once
// The host functions of scripts ("tol..." names): the engine's OnFunction handler that reaches into the rest
// of the system (directories and version, control messages, task counts, logins, newsgroups and articles,
// the news history). A name that is none of them leaves the line unhandled, so the engine looks for a sub.
//
// The wiring fills TScriptHostHooks with what only the application can do (the control message and the status
// query of the main thread, running dialogs there, the dial-up layer); without them tolmessage and tolgetstatus
// answer -1, dialogs run in the script's thread and dial-up answers "RAS not installed".
// Thread safety: TScriptHost runs in its script's thread; the shared objects it calls lock themselves.
#include <cstdint>
#include <functional>
#include <string>

#include "script/TscDialUp.h"
#include "script/TscEngine.h"

namespace tolvane {

struct TScriptHostHooks {
  // Sends a control message (command, argument) to the main thread, waits for it and returns its result.
  std::function<int32_t(int32_t msg, int32_t param)> controlMessage;
  // The status query (type, kind).
  std::function<int32_t(int32_t type, int32_t kind)> getStatus;
  // Runs a procedure in the main thread and waits for it (script dialogs); without it the procedure runs in the
  // script's thread.
  std::function<void(const std::function<void()>& procedure)> runInMainThread;
  // The dial-up layer; null: none ("RAS not installed").
  TTscDialUp* dialUp = nullptr;

  // ---- Tasks of the transfer, maintenance and filter subsystems ----
  // Each starts its thread and returns at once (true when started). A function whose hook is not set answers
  // -1 ("" for the score list).
  std::function<bool(int32_t options, const std::string& group)> startPurge;  // "" = all groups
  std::function<bool()> startRebuildGlobalLists;
  std::function<bool()> startRebuildHistory;
  // The news-job list: clear, and the operations that queue jobs or start threads, each giving its count.
  std::function<void()> jobsClear;
  std::function<int32_t(const std::string&serverList)> jobsPullDef, jobsPostDef, jobsStart;
  std::function<int32_t(const std::string& server, const std::string& reGroups)> jobsPull;
  std::function<int32_t(const std::string& server, const std::string& reGroups, const std::string& reMessages)>
      jobsPost;
  // One news-jobs thread for the configured news server.
  std::function<bool(const std::string& server)> startNewsJobsThread;
  // The posting thread for the server list (as given; the thread frames it).
  std::function<bool(const std::string& serverList)> startNewsPost;
  std::function<bool(const std::string& server, const std::string& port, const std::string& user,
                     const std::string& password, const std::string& destUser, const std::string& filterSection,
                     const std::string& leaveOnServer)>
      startFetchMail;
  // `authenticate`: log in with user and password.
  std::function<bool(const std::string& server, const std::string& port, const std::string& user,
                     const std::string& password, const std::string& fromSelection, bool authenticate)>
      startSendMail;
  std::function<bool(const std::string& serverList)> startMailExchange;  // the list as given
  // The score-file lines for a group, and the score of an article with the lines that matched.
  std::function<std::string(const std::string& group)> scoreList;
  std::function<int32_t(const std::string& group, const std::string& article, std::string* matchLog)> scoreTest;
};

// The process-wide hooks. They start with what this layer reaches itself (the dial-up layer, the maintenance
// starts, the news jobs and their threads, the mail threads, the score queries); the wiring sets the rest
// (control message and status) before the first script runs.
TScriptHostHooks& ScriptHostHooks();
// Back to the starting hooks (tests, shut-down).
void ResetScriptHostHooks();
// The installed dial-up layer, or the answers of a system without dial-up.
TTscDialUp& ScriptDialUp();

// The transfer and maintenance starts shared by the host functions and the old-style script commands; each
// gives the host function's result (0 started, -1 not).
enum class THostMaintenance { kPurge, kRebuildGlobalLists, kRebuildHistory };
int32_t HostStartMaintenance(THostMaintenance kind, int32_t options, const std::string& group);
// Queues pull jobs and starts job threads for the selected news servers (an empty list: all; else entries
// "server,port" separated by ";", compared ignoring case); -1 when StopRequest stopped it.
int32_t HostNewsPull(const std::string& serverList);
// Starts the posting thread when a news server is configured and the news outbox holds a posting; always 0.
int32_t HostNewsPost(const std::string& serverList);
// Empty `destUser` and `filterSection` come from the POP3 server's settings ("admin" and "*" by default).
int32_t HostFetchMail(const std::string& server, const std::string& port, const std::string& user,
                      const std::string& password, std::string destUser, std::string filterSection,
                      const std::string& leaveOnServer);
int32_t HostSendMail(const std::string& server, const std::string& port, const std::string& user,
                     const std::string& password, const std::string& fromSelection, bool authenticate);
// -1 when neither a POP3 nor an SMTP server is configured.
int32_t HostMailExchange(const std::string& serverList);

class TScriptHost {
 public:
  // Installs the host table as `engine`'s OnFunction handler. REQUIRES: engine outlives no longer than this.
  explicit TScriptHost(TTscEngine& engine);
  TScriptHost(const TScriptHost&) = delete;
  TScriptHost& operator=(const TScriptHost&) = delete;

  void Handle(TTscScriptLine& l, TTscScalar& r);

 private:
  bool Paths(TTscScriptLine& l, TTscScalar& r);
  bool Tasks(TTscScriptLine& l, TTscScalar& r);
  bool Groups(TTscScriptLine& l, TTscScalar& r);
  bool Transfers(TTscScriptLine& l, TTscScalar& r);

  TTscEngine& engine_;
};

}  // namespace tolvane
