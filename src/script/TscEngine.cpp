#include "script/TscEngine.h"

#include <algorithm>
#include <exception>

#include "core/Language.h"
#include "core/Log.h"
#include "core/TextLines.h"
#include "core/Utils.h"
#include "history/NewsHistoryRecords.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "script/TscExpression.h"
#include "store/ArticleBase.h"

namespace tolvane {

namespace {

// Heads and ends of the blocks that SkipBlock matches. Do, while and repeat form one family with
// loop, endwhile and until, so any of these ends closes any of these heads; "for" is kept apart
// because its loop-stack entry is handled differently.
const std::vector<std::string> kIfHeads = {"if"}, kIfEnds = {"endif"};
const std::vector<std::string> kLoopHeads = {"do", "while", "repeat"}, kLoopEnds = {"loop", "endwhile", "until"};
const std::vector<std::string> kForHeads = {"for"}, kForEnds = {"endfor"};
// For "break", which may leave either kind of loop and so has to count both while it looks for the
// end.
const std::vector<std::string> kAllHeads = {"do", "while", "repeat", "for"};
const std::vector<std::string> kAllEnds = {"loop", "endwhile", "until", "endfor"};

bool Contains(const std::vector<std::string>& names, const std::string& n) {
  return std::find(names.begin(), names.end(), n) != names.end();
}

std::string Join(const std::vector<std::string>& names, const char* sep) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : sep) + n;
  return out;
}

}  // namespace

// The dial-up pointer starts at the shared default object, so the ras functions can use it without
// a null test.
TTscEngine::TTscEngine()
    : TTscObject(this, "TTscEngine"), vars_(this), scheduler_(this), lists_(this), dialUp_(&NoDialUp()) {}

TTscEngine::~TTscEngine() = default;

// The name of the innermost context, "" at the top level. The reference points into contexts_, so
// it must not be used after a context was opened or closed.
const std::string& TTscEngine::CurrentContext() const {
  static const std::string kTop;
  return contexts_.empty() ? kTop : contexts_.back();
}

void TTscEngine::ResetErrorRecord() { record_ = TTscErrorRecord(); }

// Handles each error of the engine. With catching on, only the record is filled and the script
// goes on; otherwise the engine enters the error state, which ends the Execute loops, and the
// owner is told.
void TTscEngine::ReportError(int code, const std::string& message, const char* sender) {
  // Counted for caught errors too. Callers compare the count before and after a call to learn of
  // an error that left no error state.
  ++errorSerial_;
  lastCode_ = code;
  // The first error stays on record; those that follow from it while the script unwinds do not
  // replace it or reach the owner again.
  if (InErrorState()) return;
  record_.number = code;
  record_.message = message;
  record_.module = script_.ModuleName(currentIndex_);
  record_.lineNumber = currentIndex_ >= 0 && currentIndex_ < script_.Count() ? script_.LineNumber(currentIndex_) : -1;
  record_.lineText = script_.Text(currentIndex_);
  record_.sender = sender;
  if (catching_) return;
  TakeError(code);
  if (OnError && code != 0)
    OnError(record_.sender, record_.lineText, record_.lineNumber, record_.module, record_.message, code);
}

// Waits up to ms and tells whether the script was asked to stop. Without a stop event it just
// sleeps and cannot be cut short. A negative time counts as 0, which only polls the event.
bool TTscEngine::WaitForStop(int32_t ms) const {
  if (stopEvent_ == nullptr) {
    if (ms > 0) platform::SleepMs(ms);
    return false;
  }
  return stopEvent_->Wait(ms < 0 ? 0 : ms);
}

// An unknown variable is reported in the name of the object that asked and gives an unassigned
// value.
TTscScalar TTscEngine::VariableValue(const std::string& name, TTscObject* reporter) {
  TTscVariable* v = vars_.Find(CurrentContext(), name);
  if (v == nullptr) {
    reporter->Report(kTscErrUnknownVariable, "Unknown variable: " + name);
    return {};
  }
  return v->value;
}

bool TTscEngine::AssignVariable(const std::string& name, const TTscScalar& value, TTscObject* reporter) {
  TTscVariable* v = vars_.Find(CurrentContext(), name);
  if (v == nullptr) {
    reporter->Report(kTscErrUnknownVariable, "Unknown variable: " + name);
    return false;
  }
  v->value = value;
  return true;
}

TTscScalar TTscEngine::EvaluateText(const std::string& text, TTscObject* reporter) {
  // Shares its depth counter with CallFunction, so text that evaluates itself ends in a script
  // error instead of using up the native stack.
  if (callDepth_ >= kMaxCallDepth) {
    ReportError(kTscErrLoop, "Call-stack overflow!", ClassName());
    return {};
  }
  ++callDepth_;
  TTscExpression e(this, text);
  TTscScalar v = e.Evaluate();
  --callDepth_;
  // The expression has its own error code; the reporter takes it over so that the calling line can
  // see that its parameter failed.
  if (e.ErrorCode() != 0) reporter->TakeError(e.ErrorCode());
  return v;
}

// Runs a function call found inside an expression. *code tells the expression whether to end: 0
// lets it go on with the returned value.
TTscScalar TTscEngine::CallToken(const TTscToken& token, int* code) {
  *code = 0;
  TTscScriptLine line(this);
  if (!line.ParseCall(token.text, token.args, token.hasArgs)) {
    *code = line.ErrorCode();
    return {};
  }
  // In catching mode a failed call leaves no error state, so only the changed count shows that
  // something went wrong.
  const uint64_t serial = errorSerial_;
  TTscScalar r = CallFunction(line);
  if (InErrorState()) {
    *code = ErrorCode();
    return {};
  }
  if (errorSerial_ != serial) {  // a failed call without a result ends the expression; one with a result goes on
    if (r.IsUnassigned()) *code = lastCode_ != 0 ? lastCode_ : kTscErrEvaluation;
    return r;
  }
  // No error and no value means that nothing produced a result. After a quit this is normal, as
  // the call was broken off.
  if (r.IsUnassigned() && !quit_) {
    line.Report(kTscErrEvaluation,
                "Unknown function: " + token.text + (token.hasArgs ? "(" + token.args + ")" : std::string()));
    *code = kTscErrEvaluation;
  }
  return r;
}

// Looks a name up in a fixed order: built-ins, the owner's handler, then the subs of the script. A
// sub with the name of a built-in is therefore not reached by a call.
TTscScalar TTscEngine::CallFunction(TTscScriptLine& line) {
  if (callDepth_ >= kMaxCallDepth) {
    ReportError(kTscErrLoop, "Call-stack overflow!", ClassName());
    return {};
  }
  ++callDepth_;
  TTscScalar r;
  try {
    CallBuiltin(line, r);
    if (!line.Handled() && OnFunction) OnFunction(line, r);
    if (!line.Handled()) {
      const int sub = FindSub(line.Name());
      if (sub < 0)
        line.Report(kTscErrNotFound, "Sub not found: " + line.Name());
      else
        r = CallSub(&line, line.Name(), sub);
    }
  } catch (const std::exception& e) {
    // An exception ends only this call: it becomes a script error, which errcatch can catch, and
    // the depth counter below is still set back.
    line.Report(kTscErrException, std::string("Exception: ") + e.what());
    r = {};
  }
  --callDepth_;
  return r;
}

// ---- Running ------------------------------------------------------------------------------------------------

int32_t TTscEngine::Run(const std::string& moduleName, const std::vector<std::string>& lines) {
  // 255 is the answer for a failed run and stays in place until the main code has ended without an
  // error.
  int32_t result = 255;
  try {
    // The engine can be run again, so variables, lists, schedule, stacks and flags of the last run
    // are cleared before the new lines are loaded.
    vars_.Clear();
    scheduler_.Clear();
    lists_.Clear();
    contexts_.clear();
    loopStack_.clear();
    callStack_.clear();
    ClearError();
    trace_ = false;
    debugLevel_ = 0;
    quit_ = returning_ = forceFailure_ = false;
    quitValue_ = returnValue_ = TTscScalar();
    ResetErrorRecord();
    catching_ = false;
    initPoints_.clear();
    allocatedLists_.clear();
    currentIndex_ = -1;
    mainModule_ = moduleName;
    script_.Clear();
    script_.AddModule(moduleName);
    script_.AddLines(lines);

    // The parameter list must be allocated after lists_.Clear(), which would remove it, and before
    // any script code runs.
    lists_.paramHandle = lists_.Alloc(false, true);
    if (TTscList* params = lists_.Get(lists_.paramHandle)) params->SetText(lists_.paramText);

    PreProcess();
    // Modules are appended behind the script that loads them, so going backwards initializes a
    // loaded module before the one that needs it.
    for (auto it = initPoints_.rbegin(); it != initPoints_.rend() && !InErrorState(); ++it) {
      // Starts on the line after the "#!initialize" line. A result other than 0 counts as a
      // failure of the module.
      const int32_t r = Execute(*it + 1).AsInt();
      if (InErrorState() || forceFailure_) break;
      if (r != 0) {
        // Points back to the "#!initialize" line so that the error record names it and not the
        // last line that ran.
        currentIndex_ = *it;
        ReportError(
            kTscErrModule,
            "Initialization of module " + script_.Text(*it) + " failed with error-code " + std::to_string(r) + "!",
            ClassName());
        break;
      }
      if (quit_) break;
    }
    if (!InErrorState() && !forceFailure_) {
      // A quit during initialization ends the whole script: the main code is not run and the quit
      // value becomes the result.
      const TTscScalar r = quit_ ? quitValue_ : Execute(0);
      if (!InErrorState()) result = r.AsInt();
    }
  } catch (const std::exception& e) {
    ReportError(kTscErrException, std::string("Exception: ") + e.what(), ClassName());
  }
  // forceFailure_ covers failed asserts and stops, which must give 255 even if no error state is
  // left.
  if (InErrorState() || forceFailure_) result = 255;
  return result;
}

void TTscEngine::PreProcess() {
  for (int i = 0; i < script_.Count() && !InErrorState(); ++i) {
    const std::string raw = script_.Text(i);  // a copy: loading a module appends lines
    if (raw.compare(0, 2, "#!") != 0) continue;
    currentIndex_ = i;
    const std::string body = raw.substr(2, 255);
    const size_t blank = body.find(' ');
    const std::string cmd = LowerCase(body.substr(0, blank));
    const std::string arg = blank == std::string::npos ? std::string() : TscStripComments(body.substr(blank + 1));
    bool ok = true;
    if (cmd == "ts2" && arg.empty()) {
    } else if (cmd == "trace" && !arg.empty()) {
      trace_ = arg == "1";
    } else if (cmd == "debug" && !arg.empty()) {
      debugLevel_ = TscStrToInt(arg);
    } else if (cmd == "load" && !arg.empty()) {
      std::string path = arg.front() == '/' ? arg : ModulesDir + arg;
      if (path.front() != '/') path = platform::IncludeTrailingSlash(platform::CurrentDirectory()) + path;
      if (!script_.IsModuleLoaded(path)) {
        std::string text;
        if (!platform::FileExists(path) || !platform::ReadFileText(path, &text)) {
          ReportError(kTscErrModule, "Module not found: " + path, ClassName());
          return;
        }
        script_.AddLine("quit {module-separator}");
        script_.AddModule(path);
        script_.AddLines(SplitAnyEndLines(text));
      }
    } else if (cmd == "initialize" && arg.empty()) {
      initPoints_.push_back(i);
    } else {
      ok = false;
    }
    TraceLine(i, raw);
    if (!ok) {
      ReportError(kTscErrSyntax, "Invalid pre-processor command: " + raw, ClassName());
      return;
    }
  }
}

void TTscEngine::TraceLine(int index, const std::string& text) {
  if (trace_ && OnTrace) OnTrace(script_.ModuleName(index), text, script_.LineNumber(index));
}

void TTscEngine::Print(const std::string& text) {
  if (OnPrint) OnPrint(text);
}

// Called at the end of each Execute, nested ones included. A failure to save goes to the log and
// does not disturb the script.
void TTscEngine::SaveHistory() {
  try {
    if (NewsHistory != nullptr) NewsHistory->SaveFile();
  } catch (const std::exception& e) {
    Log(kLogError, std::string("TTscEngine.SaveHistory.Exception: ") + e.what());
  }
}

// Runs statements from the given line until a return, a quit, an error or the end of the lines. It
// overwrites currentIndex_ and nextIndex_, so a caller that wants to go on with its own line must
// save them, as CallSub and Gosub do.
TTscScalar TTscEngine::Execute(int start) {
  TTscScalar result = TTscScalar::Int(0);
  nextIndex_ = start;
  for (;;) {
    if (nextIndex_ >= script_.Count() || quit_) break;
    currentIndex_ = nextIndex_;
    // Set before the statement runs, so that jumps, loops and skipped blocks can simply put
    // another index in its place.
    nextIndex_ = currentIndex_ + 1;
    std::string text = TscStripComments(script_.Text(currentIndex_));
    // Continuation lines; the loop heads and error records keep the first line's index.
    while (!text.empty() && text.back() == '_' && nextIndex_ < script_.Count()) {
      // The underscore becomes a blank and the next line is appended, and this repeats while the
      // new end is again an underscore. An underscore on the last line of the script stays in the
      // text.
      text.back() = ' ';
      text += TscStripComments(script_.Text(nextIndex_++));
    }
    text = Trim(text);
    currentText_ = text;
    if (!text.empty()) TraceLine(currentIndex_, text);
    TTscScriptLine line(this);
    if (!line.Parse(text)) break;
    if (!line.Empty()) RunStatement(line);
    if (returning_) {
      // Cleared by the level that ends, so a return leaves just one sub or gosub and not its
      // callers too.
      returning_ = false;
      result = returnValue_;
      break;
    }
    if (InErrorState()) break;
    if (StopSignalled()) {
      catching_ = false;  // the stop ends the script even when errors are caught
      forceFailure_ = quit_ = true;
      ReportError(kTscErrStopped, "Script stopped.", ClassName());
      break;
    }
  }
  // A quit value takes precedence over the result of a return. As quit_ stays set, the outer
  // levels end as well.
  if (quit_) result = quitValue_;
  SaveHistory();
  return result;
}

TTscScalar TTscEngine::ExecuteBody(int start) {
  // Errors the body caught itself are not failures of the call that ran it.
  const uint64_t serial = errorSerial_;
  TTscScalar result = Execute(start);
  if (!InErrorState()) errorSerial_ = serial;
  return result;
}

// Statements such as "if" are tried first, then the line is run as a function call. If that gives
// neither a value nor an error, the name is unknown, unless a quit or return explains the missing
// value.
void TTscEngine::RunStatement(TTscScriptLine& line) {
  if (RunStatementByName(line)) return;
  const uint64_t serial = errorSerial_;
  const TTscScalar r = CallFunction(line);
  if (errorSerial_ == serial && r.IsUnassigned() && !quit_ && !returning_)
    line.Report(kTscErrEvaluation, "Unknown statement: " + line.Name());
}

// The lower-case first word of a line, found without parsing it: "If($a > 1)" gives "if". A line
// that begins with "$" is an assignment and counts as "set".
std::string TTscEngine::BlockName(int index) const {
  const std::string t = TscStripComments(script_.Text(index));
  if (!t.empty() && t[0] == '$') return "set";
  size_t end = 0;
  while (end < t.size() && t[end] != ' ' && t[end] != '\t' && t[end] != '(' && t[end] != '#' && t[end] != '{') ++end;
  return LowerCase(t.substr(0, end));
}

// Moves on to the line after the end that belongs to the current block. Inner blocks raise the
// nesting count, so for a false "if" the "else" and "endif" of an inner "if" are passed over, and
// the search stops at the "else" or "endif" on level 1.
void TTscEngine::SkipBlock(const std::vector<std::string>& heads, const std::vector<std::string>& ends,
                           bool acceptElse) {
  int nesting = 1;
  for (int i = currentIndex_ + 1; i < script_.Count(); ++i) {
    const std::string n = BlockName(i);
    bool stop = false;
    if (Contains(heads, n))
      ++nesting;
    else if (Contains(ends, n))
      stop = --nesting == 0;
    else if (acceptElse && n == "else")
      stop = nesting == 1;
    if (stop) {
      // Continues behind the end line, so it is not executed. A skipped "loop" or "endfor" must
      // not run, as its head has no entry on the loop stack.
      nextIndex_ = i + 1;
      TraceLine(i, TscStripComments(script_.Text(i)));
      return;
    }
  }
  ReportError(kTscErrBlockEnd,
              "Missing " + std::string(acceptElse ? "else/" : "") + Join(ends, "/") + ":" + currentText_, ClassName());
}

// Stores the line of the loop head, which is where the end of the loop and "continue" jump back
// to. The fixed limit turns endless nesting into a script error.
bool TTscEngine::PushLoop() {
  if (static_cast<int>(loopStack_.size()) >= kMaxLoopStack) {
    ReportError(kTscErrLoop, "Loop-stack overflow!", ClassName());
    return false;
  }
  loopStack_.push_back(currentIndex_);
  return true;
}

void TTscEngine::OpenContext() {
  const std::string& parent = CurrentContext();
  // The name is the parent's name with a number from a counter that is not set back when a context
  // closes: inside "1" the next may be "1.2" and a later one "1.3". A name is thus not used again
  // for another call.
  contexts_.push_back((parent.empty() ? "" : parent + ".") + std::to_string(++contextCounter_));
}

void TTscEngine::CloseContext() {
  // A "leavecontext" without an open context does nothing.
  if (contexts_.empty()) return;
  vars_.DeleteContext(contexts_.back());
  contexts_.pop_back();
}

// Strings the parameters together without a separator, beginning with number `from`.
std::string TTscEngine::JoinParams(TTscScriptLine& l, int from) {
  std::string out;
  for (int i = from; i < l.ParamCount(); ++i) out += l.Str(i);
  return out;
}

void TTscEngine::Dump() {
  Print("dump follows:");
  Print(".context: " + CurrentContext());
  for (const std::string& v : vars_.DumpLines()) Print(".var: " + v);
  for (int h : lists_.Handles())
    Print(".list: " + std::to_string(h) + " (" + std::to_string(lists_.Get(h)->Count()) + " entries)");
}

// Runs the statements that control the flow or the engine. False means that the line is none of
// them and should be tried as a function.
bool TTscEngine::RunStatementByName(TTscScriptLine& l) {
  const std::string& n = l.Name();
  if (l.Check("quit", 0, 1)) {
    quitValue_ = TTscScalar::Int(l.Int(0, 0));
    quit_ = true;
  } else if (l.Check("error", 0, 999)) {
    std::string msg = JoinParams(l, 0);
    l.Report(kTscErrUser, msg.empty() ? "User defined error!" : msg);
  } else if (l.Check("assert", 1, 999)) {
    if (l.Int(0) == 0) {
      std::string msg = JoinParams(l, 1);
      l.Report(kTscErrUser, msg.empty() ? "Assertion failed!" : msg);
      // A failed assert ends the script with failure even while errors are being caught, which is
      // where it differs from "error".
      forceFailure_ = quit_ = true;
    }
  } else if (l.Check("return", 0, 1)) {
    // Only leaves the value and the flag; the Execute loop that runs this line ends itself after
    // the statement.
    returnValue_ = l.Value(0, TTscScalar::Int(0));
    returning_ = true;
  } else if (l.Check("endsub", 0, 0)) {
    // Reaching the end of a sub is a return with the value 0.
    returnValue_ = TTscScalar::Int(0);
    returning_ = true;
  } else if (l.Check("var", 1, 999)) {
    for (int i = 0; i < l.ParamCount(); ++i) {
      const std::string name = l.VarName(i);
      if (!name.empty()) vars_.Declare(CurrentContext(), name);
    }
  } else if (l.Check("entercontext", 1, 1)) {
    (void)l.Value(0);
    OpenContext();
  } else if (l.Check("leavecontext", 0, 0)) {
    CloseContext();
  } else if (l.Check("label", 1, 1)) {
    if (!IsTscIdentifier(l.Raw(0))) l.Report(kTscErrHandle, "Invalid label: " + l.Raw(0));
  } else if (l.Check("goto", 1, 1)) {
    const int target = IsTscIdentifier(l.Raw(0)) ? FindLabel(l.Raw(0)) : -1;
    if (target < 0)
      l.Report(kTscErrNotFound, "Label not found: " + l.Raw(0));
    else
      nextIndex_ = target;
  } else if (l.Check("if", 1, 1)) {
    // A false condition continues after the matching "else" or "endif"; a true one simply goes on
    // with the next line.
    if (l.Int(0) == 0) SkipBlock(kIfHeads, kIfEnds, true);
  } else if (l.Check("else", 0, 0)) {
    // An "else" is only executed when the branch before it has run, so the rest up to "endif" is
    // skipped.
    SkipBlock(kIfHeads, kIfEnds, false);
  } else if (l.Check("endif", 0, 0)) {
  } else if (l.Check("do", 0, 0) || l.Check("repeat", 0, 0)) {
    PushLoop();
  } else if (l.Check("while", 1, 1)) {
    // The condition is tested again on each pass, because the end of the loop jumps back to this
    // line.
    if (l.Int(0) != 0)
      PushLoop();
    else
      SkipBlock(kLoopHeads, kLoopEnds, false);
  } else if (l.Check("loop", 0, 0) || l.Check("endwhile", 0, 0) || l.Check("until", 1, 1)) {
    // A "for" on top of the stack means that the ends are crossed. Its entry is dropped before the
    // error is reported, so that it does not stay behind when errors are caught.
    if (loopStack_.empty() || BlockName(loopStack_.back()) == "for") {
      if (!loopStack_.empty()) loopStack_.pop_back();
      ReportError(kTscErrLoop, "Loop/EndWhile/Until without Do/While/Until", ClassName());
      return true;
    }
    // "until" goes back while its condition is 0; the other two ends go back each time.
    const bool back = n != "until" || l.Int(0) == 0;
    if (back) nextIndex_ = loopStack_.back();
    // Removed even when the loop goes on, because the head pushes itself again. Otherwise the
    // stack would grow with each pass.
    loopStack_.pop_back();
  } else if (l.Check("for", 3, 4)) {
    RunFor(l);
  } else if (l.Check("endfor", 0, 0)) {
    // Here the entry stays on the stack: RunFor takes it as the sign that this is a further pass
    // and not the start of the loop.
    if (loopStack_.empty() || BlockName(loopStack_.back()) != "for")
      ReportError(kTscErrLoop, "EndFor without For", ClassName());
    else
      nextIndex_ = loopStack_.back();
  } else if (l.Check("continue", 0, 1)) {
    // Without a parameter "continue" acts at once; with one it acts only if the value is not 0.
    // "break" works the same way.
    if (l.Int(0, 1) != 0) {
      if (loopStack_.empty()) {
        ReportError(kTscErrLoop, "Continue without Do/While/Repeat", ClassName());
      } else {
        nextIndex_ = loopStack_.back();
        // As at the loop ends: do, while and repeat push themselves again, while "for" needs to
        // find its entry.
        if (BlockName(loopStack_.back()) != "for") loopStack_.pop_back();
      }
    }
  } else if (l.Check("break", 0, 1)) {
    if (l.Int(0, 1) != 0) {
      if (loopStack_.empty()) {
        ReportError(kTscErrLoop, "Break without Do/While/Repeat/For", ClassName());
      } else {
        // The entry goes first, then the search runs from the "break" to the end of the innermost
        // loop.
        loopStack_.pop_back();
        SkipBlock(kAllHeads, kAllEnds, false);
      }
    }
  } else if (l.Check("sleep", 1, 1)) {
    (void)WaitForStop(l.Int(0));
  } else if (l.Check("trace", 1, 1)) {
    trace_ = l.Int(0) != 0;
  } else if (l.Check("debug", 1, 999)) {
    const int32_t level = l.Int(0);
    // One parameter sets the level, more print a text. At level 2, debug(1, "x") prints and
    // debug(3, "x") does not; at level 0 nothing is printed.
    if (l.ParamCount() == 1)
      debugLevel_ = level;
    else if (debugLevel_ >= level && debugLevel_ > 0)
      Print(JoinParams(l, 1));
  } else if (l.Check("dump", 0, 0)) {
    Dump();
  } else {
    return l.Handled();  // a statement with a wrong parameter count is handled (and reported)
  }
  return true;
}

// Runs the head of for(variable, start, end, step), both on entry and on each further pass.
// for($i, 1, 5, 2) runs the body with 1, 3 and 5; then 7 is past the end and the loop is left.
void TTscEngine::RunFor(TTscScriptLine& l) {
  const std::string name = l.VarName(0);
  if (name.empty()) return;
  if (vars_.Find(CurrentContext(), name) == nullptr) {
    l.Report(kTscErrUnknownVariable, "Unknown variable: " + name);
    return;
  }
  // The variable is read by name after each evaluation: an expression may run statements (gosub).
  int32_t step = 1;
  // The own line on top of the stack means that "endfor" or "continue" came back here. The entry
  // is taken off, the step added, and the entry pushed again only if the loop goes on.
  if (!loopStack_.empty() && loopStack_.back() == currentIndex_) {
    loopStack_.pop_back();
    step = l.Int(3, 1);
    // Added as unsigned numbers, so a step beyond the 32-bit range wraps and is not signed
    // overflow.
    const uint32_t sum = static_cast<uint32_t>(VariableValue(name, &l).AsInt()) + static_cast<uint32_t>(step);
    if (!AssignVariable(name, TTscScalar::Int(static_cast<int32_t>(sum)), &l)) return;
  } else {
    const TTscScalar start = l.Value(1);
    step = l.Int(3, 1);
    if (!AssignVariable(name, start, &l)) return;
  }
  // End and step are evaluated on each pass, so the body can change them.
  const TTscScalar end = l.Value(2);
  const TTscScalar now = VariableValue(name, &l);
  if (InErrorState()) return;
  // The sign of the step selects the comparison. An end equal to the variable still runs the body,
  // and a start already past the end skips it altogether.
  const TTscScalar past = TTscExpression::Binary(step >= 0 ? ">" : "<", now, end, &l);
  if (InErrorState()) return;
  if (past.AsInt() == 0)
    PushLoop();
  else
    SkipBlock(kForHeads, kForEnds, false);
}

// ---- Labels and subs ----------------------------------------------------------------------------------------

int TTscEngine::FindLabel(const std::string& name) const {
  // Searches the text of the whole script, loaded modules included, and takes the first match.
  // Blanks around the name do not matter, so "label( again )" is found as "again".
  for (int i = 0; i < script_.Count(); ++i) {
    const std::string t = Trim(script_.Text(i));
    if (!StartsWithNoCase(t, "label")) continue;
    const size_t open = t.find('(');
    if (open == std::string::npos) continue;
    const size_t close = t.find(')', open + 1);
    if (close == std::string::npos) continue;
    if (SameText(Trim(t.substr(open + 1, close - open - 1)), name)) return i;
  }
  return -1;
}

int TTscEngine::FindSub(const std::string& name) const {
  if (name.empty()) return -1;
  const std::string lname = LowerCase(name);
  for (int i = 0; i < script_.Count(); ++i) {
    const std::string t = LowerCase(TscStripComments(script_.Text(i)));
    if (t.size() < 4 || t.compare(0, 3, "sub") != 0 || (t[3] != ' ' && t[3] != '\t')) continue;
    size_t p = 4;
    while (p < t.size() && (t[p] == ' ' || t[p] == '\t')) ++p;
    if (t.compare(p, lname.size(), lname) != 0) continue;
    p += lname.size();
    while (p < t.size() && (t[p] == ' ' || t[p] == '\t')) ++p;
    // After the name only "(" or the end of the line may follow, so a search for "foo" does not
    // stop at "sub foobar".
    if (p == t.size() || t[p] == '(') return i;
  }
  return -1;
}

// Calls a sub: evaluates the parameters in the caller's context, runs the body in a new one and
// copies *-parameters back. AtExecute passes no line; the sub then gets no parameters, and errors
// are reported by the engine itself.
TTscScalar TTscEngine::CallSub(TTscScriptLine* line, const std::string& name, int subIndex) {
  TTscObject* reporter = line != nullptr ? static_cast<TTscObject*>(line) : this;
  callStack_.emplace_back(currentIndex_, nextIndex_);
  const std::string savedText = currentText_;
  const size_t savedLoops = loopStack_.size();
  auto restore = [&] {
    currentIndex_ = callStack_.back().first;
    nextIndex_ = callStack_.back().second;
    callStack_.pop_back();
    currentText_ = savedText;
    // A return from inside a loop leaves the entries of that loop behind; cutting the stack back
    // lets the caller find its own loop on top again.
    if (loopStack_.size() > savedLoops) loopStack_.resize(savedLoops);
  };
  const std::string subText = TscStripComments(script_.Text(subIndex));
  TraceLine(subIndex, subText);

  std::vector<TTscScalar> actual;
  const int actualCount = line != nullptr ? line->ParamCount() : 0;
  // Must come before OpenContext, or variables named in the parameters would be looked up in the
  // context of the sub.
  for (int i = 0; i < actualCount; ++i) actual.push_back(line->Value(i));
  // The formal parameters: "sub name(" [*]$v, ... ")".
  struct TFormal {
    std::string name;
    bool byRef;
  };
  std::vector<TFormal> formal;
  const size_t open = subText.find('(');
  if (open != std::string::npos) {
    const size_t close = subText.find(')', open);
    const std::string inner =
        subText.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    if (!Trim(inner).empty()) {
      TParser p;
      p.Parse(inner, ',');
      for (const std::string& item : p.Items()) {
        std::string f = Trim(item);
        // A "*" before the name marks a parameter whose final value goes back to the caller's
        // variable.
        const bool byRef = !f.empty() && f[0] == '*';
        if (byRef) f = Trim(f.substr(1));
        formal.push_back({f, byRef});
      }
    }
  }
  auto fail = [&](const std::string& message) {
    reporter->Report(kTscErrSyntax, message);
    restore();
    return TTscScalar();
  };
  if (InErrorState()) {
    restore();
    return {};
  }
  // The counts must match exactly, as there are no default values. The loop that declares the
  // variables also relies on it, since it reads both lists with one index.
  if (actual.size() > formal.size()) return fail("Too many parameters: " + name);
  if (actual.size() < formal.size()) return fail("Missing parameters: " + name);
  for (const TFormal& f : formal)
    if (!IsTscVariable(f.name)) return fail("Variable expected: " + f.name);

  OpenContext();
  for (size_t i = 0; i < formal.size(); ++i) vars_.Declare(CurrentContext(), formal[i].name, actual[i]);
  const TTscScalar result = ExecuteBody(subIndex + 1);
  std::vector<std::pair<size_t, TTscScalar>> refs;
  // The values are fetched while the context of the sub still exists, since CloseContext deletes
  // its variables. They are written only after restore(), when the names belong to the caller
  // again.
  for (size_t i = 0; i < formal.size(); ++i)
    if (formal[i].byRef) refs.emplace_back(i, VariableValue(formal[i].name, this));
  CloseContext();
  restore();
  for (const auto& [i, value] : refs) {
    // A line exists here: without one there are no actual parameters, and a sub that declares any
    // has already failed on the count.
    const std::string& target = line->Raw(static_cast<int>(i));
    if (!IsTscVariable(target))
      reporter->Report(kTscErrSyntax, "Variable (byref) expected: " + target);
    else
      AssignVariable(target, value, reporter);
  }
  if (result.IsUnassigned() && !InErrorState() && !quit_)
    reporter->Report(kTscErrEvaluation, "Invalid function-syntax: " + name);
  return result;
}

// Runs from the label line until a return. Unlike CallSub it opens no context, so the code works
// directly on the variables of the caller.
TTscScalar TTscEngine::Gosub(int labelIndex) {
  callStack_.emplace_back(currentIndex_, nextIndex_);
  const std::string savedText = currentText_;
  const size_t savedLoops = loopStack_.size();
  const TTscScalar result = ExecuteBody(labelIndex);
  currentIndex_ = callStack_.back().first;
  nextIndex_ = callStack_.back().second;
  callStack_.pop_back();
  currentText_ = savedText;
  if (loopStack_.size() > savedLoops) loopStack_.resize(savedLoops);
  return result;
}

// Runs scheduled subs as they fall due, until one returns a value other than 0, the time is up or
// the script ends. A negative timeout waits without limit; running out of time gives -1.
TTscScalar TTscEngine::AtExecute(int32_t timeout) {
  int64_t remaining = timeout;
  for (;;) {
    const std::string sub = scheduler_.NextDue(TscLocalNow());
    int32_t r = 0;
    if (!sub.empty()) {
      // Looked up again on each call, as the schedule holds names and not line numbers.
      const int index = FindSub(sub);
      if (index < 0) {
        ReportError(kTscErrEvaluation, "Sub not found: " + sub, scheduler_.ClassName());
        return {};
      }
      r = CallSub(nullptr, sub, index).AsInt();
    }
    if (InErrorState() || quit_) return TTscScalar::Int(r);
    if (r != 0) return TTscScalar::Int(r);
    // After a sub has run, the schedule is asked again at once, so several due subs run without a
    // wait between them.
    if (!sub.empty()) continue;
    // Waits at most 30 seconds before the schedule is looked at again. A timeout of 45000 is split
    // into 30000 and 15000, after which nothing remains and the result is -1. Only waiting is
    // subtracted, not the time the subs take.
    const int32_t wait = timeout < 0 || remaining > 29999 ? 30000 : static_cast<int32_t>(remaining);
    // The stop itself is handled by Execute, which tests for it after the statement.
    if (WaitForStop(wait)) return TTscScalar::Int(0);
    if (timeout >= 0) {
      remaining -= wait;
      if (remaining < 1) return TTscScalar::Int(-1);
    }
  }
}

// ---- Releasing ----------------------------------------------------------------------------------------------

void TTscEngine::ReleaseResources() {
  const std::string prefix = "{" + mainModule_ + "} ";
  try {
    if (!openedGroups_.empty()) {
      Log(kLogWarning, prefix + FillText(GetText("Log", "Warning.Script.UnClosed.Newsgroups",
                                                 "%s newsgroup(s) were opened in script, but not closed!"),
                                         {std::to_string(openedGroups_.size())}));
      for (const std::string& h : openedGroups_) {
        const int32_t handle = SafeStrToInt(h);
        // Without the article store the handle stands in for the group name in the log.
        const std::string name = ArticleBase != nullptr ? ArticleBase->GroupName(handle) : h;
        Log(kLogWarning,
            prefix + "!> " +
                FillText(GetText("Log", "Warning.Script.UnClosed.Newsgroup.closed", "Group %s was closed automaticly."),
                         {name}));
        if (ArticleBase != nullptr) ArticleBase->Close(handle);
      }
      openedGroups_.clear();
    }
    const int lists = lists_.AllocatedCount();
    // The parameter list of the engine is among the allocated ones, so one list is normal and is
    // left out of the number reported.
    if (lists > 1) {
      Log(kLogWarning, prefix + FillText(GetText("Log", "Warning.Script.UnClosed.Lists",
                                                 "%s List(s) were opened in script, but not closed!"),
                                         {std::to_string(lists - 1)}));
      // Goes by the handles listalloc recorded, so the parameter list is not freed here.
      for (const std::string& h : allocatedLists_) lists_.Free(SafeStrToInt(h));
      allocatedLists_.clear();
    }
  } catch (const std::exception& e) {
    Log(kLogError, std::string("TTscEngine.ReleaseResources.Exception: ") + e.what());
  }
}

}  // namespace tolvane
