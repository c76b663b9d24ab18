#pragma once
// Script threads: StartScript resolves a script file and runs it in a thread of its own
// (TThreadExecuteScript). The first line decides the style: "#!ts2" runs in the script engine with its
// handlers wired to the log, the prompt service and the host functions; any other file is an old-style
// script, a list of commands interpreted here. Script threads do not count as tasks.
// Stop signals: EvtStopScript ends new-style scripts (error "Script stopped."), StopRequest ends old-style
// scripts and their waits. Every new run clears StopRequest and resets the event, for all scripts.
// Thread safety: StartScript may be called from any thread; each script thread owns its engine.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tolvane {

// Starts the script `name` (a bare name is looked up in ScriptsDir first) with `parameters` (joined by CR);
// with `wait`, returns when it has ended. 0 when started, -1 when the file is missing or no thread could be
// created. `ended`, when given, is called in the script thread once the script has ended (only after 0), before
// the thread stops counting as running; the call then returns at once even with `wait`, and `ended` tells the
// waiting caller.
int32_t StartScript(const std::string& name, const std::string& parameters, bool wait,
                    std::function<void()> ended = {});

// Script threads still running (each counts from its creation until it has ended).
int32_t RunningScriptCount();
// Waits up to `ms` milliseconds until no script thread runs; false when some still run. Shut-down signals
// EvtStopScript and sets StopRequest, then waits here before it releases the objects scripts use.
bool WaitScriptsEnded(int ms);

class TThreadExecuteScript {
 public:
  // `path`: the script file; `paramText`: the name as given and, when parameters were given, "\n" + them.
  TThreadExecuteScript(std::string path, std::string paramText);
  TThreadExecuteScript(const TThreadExecuteScript&) = delete;
  TThreadExecuteScript& operator=(const TThreadExecuteScript&) = delete;

  // The thread body: "Start", the run, "End".
  void Execute();

 private:
  // Loads and runs a file of either style; `depth` counts nested old-style "call"s.
  void RunFile(const std::string& path, const std::string& paramText, int depth);
  void RunNewStyle(const std::string& path, const std::vector<std::string>& lines, const std::string& paramText);
  void RunOldStyle(const std::string& path, const std::vector<std::string>& lines, int depth);
  // The old-style "start.wait" / "start.nowait".
  void StartProcess(const std::string& commandLine, bool wait);
  // Asks "Hangup?" when a dial-up connection is active and hangs up on Yes.
  void AskHangup();
  void LogLine(uint16_t level, const std::string& text) const;

  std::string prefix_;  // "{script " + file name + "}"
  std::string path_;
  std::string paramText_;
};

// The number of an old-style command argument: "" is 0, "$..." hexadecimal, "0x..." and "&H..." hexadecimal
// from the third character (at most 8 digits), anything else decimal; unreadable is 0.
int32_t OldStyleNumber(const std::string& text);

}  // namespace tolvane
