#pragma once
// The host functions of scripts ("tol..." names): the engine's OnFunction handler that reaches into the rest
// of the system (directories and version, control messages, task counts, logins, newsgroups and articles,
// the news history). A name that is none of them leaves the line unhandled, so the engine looks for a sub.
// Functions whose subsystem is not part of this build (purges, transfers, scores, dial-up) are not in the
// table yet and are looked up as subs.
//
// The wiring fills TScriptHostHooks with what only the application can do (the control message and the status
// query of the main thread, running dialogs there, the dial-up layer); without them tolmessage and tolgetstatus
// answer -1, dialogs run in the script's thread and dial-up answers "RAS not installed".
// Thread safety: TScriptHost runs in its script's thread; the shared objects it calls lock themselves.
#include <cstdint>
#include <functional>
#include <string>

#include "core/Utils.h"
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
  // The system's dial-up layer; null: none ("RAS not installed").
  TTscDialUp* dialUp = nullptr;
  // The old-style commands that call the automation methods ("fetchmail", "news.pull" ...): true when the
  // command (item 0 of `line`, lower-cased) was one of them and was run.
  std::function<bool(const std::string& command, const TParser& line)> oldStyleCommand;
};

// The process-wide hooks; set by the wiring before the first script runs.
TScriptHostHooks& ScriptHostHooks();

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
  // The "$" slot rule of the logins: false (warning logged) when a slot has no usable login.
  bool ResolveLogin(std::string* user, std::string* password);

  TTscEngine& engine_;
};

}  // namespace tolvane
