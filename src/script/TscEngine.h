#pragma once
// The script engine: holds one script with its modules and runs it statement by statement, with blocks,
// loops, labels, subs with local contexts and reference parameters, string lists, error catching, a
// scheduler and a pre-processor that loads modules and runs their initialisation code. It reports errors,
// trace lines and output through handlers its owner installs, and asks its owner (OnFunction) for every
// function it does not know before it looks for a sub.
//
// Ownership: one engine per script run. The stop event, the dial-up implementation and everything the
// handlers reach must outlive the run.
// Thread safety: an engine runs in one thread; only the stop event is shared with other threads. Dialogs
// are handed to OnSynchronize (the owner runs them in its main thread).
// The engine never raises to its owner: every failure becomes an error report.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Globals.h"
#include "script/TscDialUp.h"
#include "script/TscLists.h"
#include "script/TscObject.h"
#include "script/TscScheduler.h"
#include "script/TscScript.h"
#include "script/TscScriptLine.h"
#include "script/TscValue.h"
#include "script/TscVariables.h"

namespace tolvane {

struct TTscErrorRecord {
  int number = 0;
  std::string message = "No error";
  std::string module;
  int lineNumber = -1;
  std::string lineText;
  std::string sender;
};

class TTscEngine : public TTscObject {
 public:
  // The engine's limits: loop-stack entries and nested calls (subs, "gosub", "eval" and calls inside
  // calls), so that a runaway script ends with an error instead of exhausting the thread's stack.
  static constexpr int kMaxLoopStack = 1000;
  static constexpr int kMaxCallDepth = 200;

  TTscEngine();
  ~TTscEngine() override;
  TTscEngine(const TTscEngine&) = delete;
  TTscEngine& operator=(const TTscEngine&) = delete;

  // ---- Handlers (each may be empty) ----
  std::function<void(const std::string& sender, const std::string& lineText, int lineNumber, const std::string& module,
                     const std::string& message, int code)>
      OnError;
  std::function<void(const std::string& module, const std::string& text, int lineNumber)> OnTrace;
  std::function<void(const std::string& text)> OnPrint;
  std::function<void(const std::string& text)> OnWarning;
  std::function<void(const std::string& text, int level, bool prefix)> OnAddLog;
  // Host functions: sets the line handled (TTscScriptLine::Check) and the result when it knows the name.
  std::function<void(TTscScriptLine& line, TTscScalar& result)> OnFunction;
  // Runs the procedure in the owner's main thread and waits for it; without it the procedure runs here.
  std::function<void(const std::function<void()>& procedure)> OnSynchronize;
  // "runscript": starts another script (file, parameter text, wait); 0 when started, -1 otherwise. Without
  // it "runscript" answers -1.
  std::function<int32_t(const std::string& file, const std::string& parameters, bool wait)> OnRunScript;

  // The stop event (may be null): ends the script at its next statement and every wait of the engine.
  void SetStopEvent(const TEvent* event) { stopEvent_ = event; }
  void SetDialUp(TTscDialUp* dialUp) { dialUp_ = dialUp ? dialUp : &NoDialUp(); }
  // The lines of this text become the parameter list: the script's name first, then its parameters.
  void SetParamText(std::string text) { lists_.paramText = std::move(text); }

  // Runs the script: `moduleName` is the main script's file name, `lines` its lines. The result of the run
  // (255 after an error).
  int32_t Run(const std::string& moduleName, const std::vector<std::string>& lines);

  // Closes the newsgroups the script opened and did not close, and frees the lists it left allocated, each
  // with its warnings in the log.
  void ReleaseResources();

  // ---- For the engine's objects and host functions ----
  // Records an error and, unless errors are caught, puts the engine into its error state and calls OnError.
  void ReportError(int code, const std::string& message, const char* sender);
  bool InErrorState() const { return ErrorCode() != 0; }
  bool StopSignalled() const { return stopEvent_ != nullptr && stopEvent_->IsSet(); }
  // Waits up to `ms` milliseconds; true when the stop event ended the wait.
  bool WaitForStop(int32_t ms) const;
  // The value of a variable (error 13 to `reporter` when there is none).
  TTscScalar VariableValue(const std::string& name, TTscObject* reporter);
  // Assigns an existing variable; false (error 13) when there is none.
  bool AssignVariable(const std::string& name, const TTscScalar& value, TTscObject* reporter);
  // Runs a call token of an expression; *code is the error code of the call (0 when none).
  TTscScalar CallToken(const TTscToken& token, int* code);
  // Runs a parsed call: built-in, then OnFunction, then a sub.
  TTscScalar CallFunction(TTscScriptLine& line);
  // Evaluates a whole expression text ("eval").
  TTscScalar EvaluateText(const std::string& text, TTscObject* reporter);

  const TTscErrorRecord& ErrorRecord() const { return record_; }
  const std::string& CurrentContext() const;
  TTscLists& Lists() { return lists_; }
  TTscVariables& Variables() { return vars_; }
  TTscScript& Script() { return script_; }
  int32_t DebugLevel() const { return debugLevel_; }
  bool Trace() const { return trace_; }
  // The newsgroup handles the host opened for this script (decimal texts); the host adds and removes them.
  std::vector<std::string>& OpenedGroups() { return openedGroups_; }

 private:
  // ---- Execution ----
  TTscScalar Execute(int start);
  // Execute for the body of a sub, a "gosub" or a scheduled sub.
  TTscScalar ExecuteBody(int start);
  void RunStatement(TTscScriptLine& line);
  // Runs the line when it is a statement; false when its name is none.
  bool RunStatementByName(TTscScriptLine& line);
  void RunFor(TTscScriptLine& line);
  void TraceLine(int index, const std::string& text);
  void Print(const std::string& text);
  void Dump();
  // The statement name of a line for block matching.
  std::string BlockName(int index) const;
  void PreProcess();
  int FindLabel(const std::string& name) const;
  int FindSub(const std::string& name) const;
  // Calls the sub at `subIndex` with the actual parameters of `line` (none when null).
  TTscScalar CallSub(TTscScriptLine* line, const std::string& name, int subIndex);
  TTscScalar Gosub(int labelIndex);
  // Skips forward from the current line to the matching end of a block; `heads` and `ends` are statement
  // names, `acceptElse` lets an "else" at nesting 1 end the scan.
  void SkipBlock(const std::vector<std::string>& heads, const std::vector<std::string>& ends, bool acceptElse);
  bool PushLoop();
  void OpenContext();
  void CloseContext();
  void SaveHistory();

  // ---- Built-in functions (TscBuiltins.cpp) ----
  bool CallBuiltin(TTscScriptLine& line, TTscScalar& result);
  bool CallValueBuiltin(TTscScriptLine& l, TTscScalar& r);
  bool CallStringBuiltin(TTscScriptLine& l, TTscScalar& r);
  bool CallSystemBuiltin(TTscScriptLine& l, TTscScalar& r);
  bool CallOutputBuiltin(TTscScriptLine& l, TTscScalar& r);
  bool CallEngineBuiltin(TTscScriptLine& l, TTscScalar& r);
  bool CallListBuiltin(TTscScriptLine& l, TTscScalar& r);
  TTscScalar AtExecute(int32_t timeout);
  void Synchronized(const std::function<void()>& procedure);
  std::string JoinParams(TTscScriptLine& l, int from);
  void ResetErrorRecord();

  TTscScript script_;
  TTscVariables vars_;
  TTscScheduler scheduler_;
  TTscLists lists_;
  std::vector<std::string> contexts_;
  int contextCounter_ = 0;
  std::vector<int> loopStack_;
  std::vector<std::pair<int, int>> callStack_;
  std::string currentText_;
  int currentIndex_ = -1;
  int nextIndex_ = 0;
  int callDepth_ = 0;
  uint64_t errorSerial_ = 0;  // counts every report, so a caller can tell whether a call failed
  int lastCode_ = 0;          // code of the most recent report
  const TEvent* stopEvent_ = nullptr;
  TTscDialUp* dialUp_;
  bool trace_ = false;
  int32_t debugLevel_ = 0;
  bool quit_ = false;
  TTscScalar quitValue_;
  bool returning_ = false;  // "return"/"endsub" ends the current execution level
  TTscScalar returnValue_;
  bool forceFailure_ = false;  // "assert" and the stop end the run with 255 even when errors are caught
  TTscErrorRecord record_;
  bool catching_ = false;
  std::vector<int> initPoints_;
  std::string mainModule_;
  std::vector<std::string> openedGroups_;
  std::vector<std::string> allocatedLists_;
};

}  // namespace tolvane
