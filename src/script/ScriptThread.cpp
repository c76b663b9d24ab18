#include "script/ScriptThread.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <thread>

#include "accounts/PasswordFile.h"
#include "core/Globals.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Prompt.h"
#include "core/TextLines.h"
#include "core/Utils.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "platform/ShellCommand.h"
#include "script/ScriptHost.h"
#include "script/TscEngine.h"
#include "script/TscValue.h"
#include "transfer/RasDialer.h"
#include "transfer/ThreadNewsJobs.h"

namespace tolvane {

namespace {

// Old-style "call" nesting: a script that calls itself ends here instead of exhausting the stack.
constexpr int kMaxCallDepth = 16;

std::atomic<int32_t> gRunning{0};  // script threads created and not yet ended
// Script threads at once: a script that starts itself again and again ends with "cannot create" instead of
// exhausting the process's threads.
constexpr int32_t kMaxScriptThreads = 64;

// Log texts come from the "Log" section of the language data, with `def` as the English fallback.
std::string T(const char* key, const char* def) { return GetText("Log", key, def); }

// The current local time as "hh.mm".
std::string NowHhMm() {
  const platform::TLocalTime t = platform::LocalTimeOf(platform::UnixNow());
  char buf[8];
  // Zero padding keeps the result at five characters, e.g. "08.05", because "wait.until" compares
  // it as text.
  std::snprintf(buf, sizeof buf, "%02d.%02d", t.hour, t.minute);
  return buf;
}

// Sleeps `ms` in steps of at most 2500 ms; false when StopRequest ended the wait.
bool SleepUnlessStopped(int64_t ms) {
  // 6000 ms becomes sleeps of 2500, 2500 and 1000, so a stop is noticed after one step at the
  // latest. Zero or a negative time does not sleep and just reports the stop state.
  while (ms > 0) {
    if (StopRequest) return false;
    const int step = static_cast<int>(ms > 2500 ? 2500 : ms);
    platform::SleepMs(step);
    ms -= step;
  }
  return !StopRequest;
}

// Waits until no task runs, checking every 250 milliseconds; StopRequest ends the wait.
void WaitIdle() {
  while (!StopRequest && ActiveTaskCount() > 0) platform::SleepMs(250);
}

}  // namespace

// The prefix is rewritten to "0x" for TscStrToInt: "$1F" and "&H1F" both become "0x1F", which is
// 31. The comparison is case-sensitive, so "&h1F" goes to the decimal conversion.
int32_t OldStyleNumber(const std::string& text) {
  if (text.empty()) return 0;
  if (text[0] == '$') return TscStrToInt("0x" + text.substr(1));
  if (text.size() >= 2 && (text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "&H") == 0))
    return TscStrToInt("0x" + text.substr(2));
  return SafeStrToInt(text);
}

int32_t StartScript(const std::string& name, const std::string& parameters, bool wait, std::function<void()> ended) {
  Log(kLogSystem,
      T("Script.Starting", "Starting script") + ": " + PrintableForLog(name) + ", Wait=" + (wait ? "1" : "0"));
  // Affects the log only: the text after the first line feed is shown, or the whole text when
  // there is none, cut to 255 bytes. The script still receives the full parameters.
  const size_t lf = parameters.find('\n');
  const std::string shown = lf == std::string::npos ? parameters : parameters.substr(lf + 1);
  Log(kLogDebug,
      T("Script.Starting", "Starting script") + ": Parameters = \"" + PrintableForLog(shown.substr(0, 255)) + "\"");
  StopRequest = false;
  // untrusted: a bare script name from the control socket or another script becomes a component of ScriptsDir.
  std::string path;
  // ScriptsDir wins over a file of the same name in the current directory. A name that fails one
  // of these tests is tried next as a path, just as given; directories are refused in both places.
  if (name.find('/') == std::string::npos && platform::IsSafePathComponent(name) &&
      platform::FileExists(ScriptsDir + name) && !platform::DirectoryExists(ScriptsDir + name)) {
    path = ScriptsDir + name;
  } else if (!name.empty() && platform::FileExists(name) && !platform::DirectoryExists(name)) {
    path = name;
  } else {
    Log(kLogError, FillText(T("Script.Not_Found", "Script \"%s\" not found!"), {PrintableForLog(name)}));
    return -1;
  }
  const std::string paramText = parameters.empty() ? name : name + "\n" + parameters;
  // Must be read before `ended` is moved into the thread's lambda, since a moved-from
  // std::function can no longer tell whether it was set.
  const bool endedGiven = static_cast<bool>(ended);
  std::thread thread;
  try {
    // Counting before comparing makes the limit hold when several threads start scripts at once.
    // With 64 running, the increment gives 65 and throws; the handler below takes it back, as it
    // does when std::thread itself fails.
    if (++gRunning > kMaxScriptThreads) throw std::runtime_error("too many script threads");
    // Path and parameters are captured by copy because a detached thread outlives this call.
    thread = std::thread([path, paramText, ended = std::move(ended)] {
      {
        // The inner block destroys the script object before `ended` is called and before the count
        // drops, so whoever waits for either finds the run fully finished. `ended` must not throw:
        // an exception leaving a thread function terminates the process.
        TThreadExecuteScript script(path, paramText);
        script.Execute();
      }
      if (ended) ended();
      --gRunning;
    });
  } catch (const std::exception&) {
    --gRunning;
    Log(kLogError,
        FillText(T("Script.Not_Created", "Cannot create Tread for Script \"%s\"!"), {PrintableForLog(name)}));
    return -1;
  }
  Log(kLogInfo, T("Script.Started", "Script started."));
  // A std::thread must be joined or detached before it is destroyed. With `ended` given the caller
  // is told through it, so joining here would only block.
  if (wait && !endedGiven)
    thread.join();
  else
    thread.detach();
  return 0;
}

int32_t RunningScriptCount() { return gRunning.load(); }

// The count is tested before the deadline, so 0 ms is a single check. The monotonic clock keeps
// the timeout right when the system time is changed.
bool WaitScriptsEnded(int ms) {
  const int64_t deadline = platform::MonotonicMs() + ms;
  while (gRunning.load() > 0) {
    if (platform::MonotonicMs() >= deadline) return false;
    platform::SleepMs(10);
  }
  return true;
}

// Members are initialised in the order of their declaration, so prefix_ must stay declared before
// path_: it reads `path` before that is moved away.
TThreadExecuteScript::TThreadExecuteScript(std::string path, std::string paramText)
    : prefix_("{script " + platform::ExtractFileName(path) + "}"),
      path_(std::move(path)),
      paramText_(std::move(paramText)) {}

void TThreadExecuteScript::LogLine(uint16_t level, const std::string& text) const { Log(level, prefix_ + " " + text); }

// The handler keeps a failing script from terminating the process, as an exception leaving the
// thread would. "End" is then not logged, whereas a file that cannot be opened still ends with it.
void TThreadExecuteScript::Execute() {
  try {
    LogLine(kLogSystem, T("Skript.Start", "Start"));
    RunFile(path_, paramText_, 0);
    LogLine(kLogSystem, T("Skript.End", "End"));
  } catch (const std::exception& e) {
    LogLine(kLogError, std::string("TThreadExecuteScript.Execute.Exception: ") + e.what());
  }
}

void TThreadExecuteScript::RunFile(const std::string& path, const std::string& paramText, int depth) {
  StopRequest = false;
  std::string text;
  if (!platform::ReadFileText(path, &text)) {
    LogLine(kLogError, FillText(T("Skript.CouldNotOpen", "Error opening %s"), {path}));
    return;
  }
  const std::vector<std::string> lines = SplitAnyEndLines(text);
  if (!lines.empty() && LowerCase(Trim(lines[0])) == "#!ts2") {
    RunNewStyle(path, lines, paramText);
    return;
  }
  LogLine(kLogWarning,
          T("Skript.Warning.OldStyleScript", "WARNING: Old-style scripts will be removed in future version!"));
  if (paramText.find('\n') != std::string::npos)
    LogLine(kLogWarning, T("Skript.Warning.OldStyleParams", "WARNING: Old-style scripts cannot handle parameters!"));
  RunOldStyle(path, lines, depth);
}

void TThreadExecuteScript::RunNewStyle(const std::string& path, const std::vector<std::string>& lines,
                                       const std::string& paramText) {
  StopRequest = false;
  TTscEngine engine;
  // A signal left over from an earlier stop would end this run at once, so the event is reset
  // before the engine gets it.
  EvtStopScript.Reset();
  engine.OnError = [this](const std::string& sender, const std::string& lineText, int lineNumber,
                          const std::string& module, const std::string& message, int code) {
    LogLine(kLogError, FillText(T("Skript.EngineError.LineScript", "Error in line %s of script-file \"%s\""),
                                {std::to_string(lineNumber), module}));
    LogLine(kLogError, FillText(T("Skript.EngineError.ErrorNrNameClass", "Error %s: %s [%s]"),
                                {std::to_string(code), message, sender}));
    LogLine(kLogError, FillText(T("Skript.EngineError.Errorline", "Error-line: %s"), {TrimWhSpace(lineText)}));
  };
  engine.OnTrace = [this](const std::string& module, const std::string& text, int lineNumber) {
    LogLine(kLogInfo, "[" + module + ":" + std::to_string(lineNumber) + "]: " + text);
  };
  engine.OnPrint = [this](const std::string& text) { LogLine(kLogInfo, "> " + text); };
  engine.OnWarning = [this](const std::string& text) { LogLine(kLogWarning, "!> " + text); };
  engine.OnAddLog = [this](const std::string& text, int level, bool prefix) {
    // Indexed by the script's level, 1 to 7: level 6 gives kLogError. Entry 0 is only a filler, as
    // levels outside the range, such as 0 or 9, take kLogInfo.
    static constexpr uint16_t kLevels[] = {kLogInfo,   kLogDebug,   kLogDetail, kLogInfo,
                                           kLogSystem, kLogWarning, kLogError,  kLogStatus};
    Log(level >= 1 && level <= 7 ? kLevels[level] : kLogInfo, prefix ? prefix_ + " " + text : text);
  };
  engine.OnSynchronize = [](const std::function<void()>& procedure) {
    if (ScriptHostHooks().runInMainThread)
      ScriptHostHooks().runInMainThread(procedure);
    else
      procedure();
  };
  // With `wait`, this script's thread blocks until the other one has ended, and both count towards
  // the thread limit meanwhile.
  engine.OnRunScript = [](const std::string& file, const std::string& parameters, bool wait) {
    return StartScript(file, parameters, wait);
  };
  engine.SetDialUp(&ScriptDialUp());
  engine.SetStopEvent(&EvtStopScript);
  // Declared after the engine, so it is destroyed first, and outside the block below, so it still
  // exists while resources are released.
  TScriptHost host(engine);
  engine.SetParamText(paramText);
  {
    // What the script left open is released also when the run fails.
    struct TRelease {
      // Runs at the end of the inner block, so the resources are gone before the hangup question
      // can keep the thread waiting for an answer.
      TTscEngine& e;
      ~TRelease() { e.ReleaseResources(); }
    } release{engine};
    (void)engine.Run(platform::ExtractFileName(path), lines);
  }
  if (StopRequest) AskHangup();
}

void TThreadExecuteScript::AskHangup() {
  if (!ScriptDialUp().IsConnected()) return;
  if (MessageBox("Tolvane", "Hangup?", kMbYesNo, kIdNo) == kIdYes) (void)ScriptDialUp().HangUp(0);
}

// A `return` in this loop ends the current file only: after "quit" in a called file, the caller
// goes on with its next line.
void TThreadExecuteScript::RunOldStyle(const std::string& path, const std::vector<std::string>& lines, int depth) {
  const std::string fileName = platform::ExtractFileName(path);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (StopRequest) {
      AskHangup();
      return;
    }
    const std::string line = Trim(lines[i]);
    if (line.empty() || line[0] == '#') continue;
    const std::string number = std::to_string(i + 1);
    LogLine(kLogInfo, fileName + "[" + number + "]: " + line);
    TParser p;
    p.ParseQuoted(line, ' ');
    const std::string cmd = LowerCase(p.Item(0, ""));
    auto arg = [&p](int n, const char* def = "") { return p.Item(n, def); };
    if (cmd == "quit") {
      return;
    } else if (cmd == "restart") {
      // The unsigned value wraps to 0 on the loop's increment. The stop check at the top of the
      // loop still runs on each pass, so an endless restart can be stopped.
      i = static_cast<size_t>(-1);  // the loop steps to line 0
    } else if (cmd == "call") {
      // The command and the file name make two items; "call a.txt x" has three, and the x is
      // ignored after the warning.
      if (p.Count() > 2)
        LogLine(kLogWarning,
                T("Skript.Warning.OldStyleParams", "WARNING: Old-style scripts cannot handle parameters!"));
      // The first file has depth 0, so up to 17 files can be nested. A refused call is logged and
      // the script continues with the next line.
      if (depth >= kMaxCallDepth) {
        LogLine(kLogError, FillText(T("Skript.ErrorInLine", "Error in line %s of %s"), {number, path}));
        continue;
      }
      const std::string target = arg(1);
      // The target is opened as written, without the ScriptsDir lookup of StartScript. Its bare
      // file name as parameter text holds no line feed, so the parameter warning is not repeated.
      RunFile(target, platform::ExtractFileName(target), depth + 1);
    } else if (cmd == "message") {
      const auto& hook = ScriptHostHooks().controlMessage;
      if (hook) (void)hook(OldStyleNumber(arg(1)), OldStyleNumber(arg(2)));
    } else if (cmd == "wait.delay") {
      (void)SleepUnlessStopped(OldStyleNumber(arg(1, "1000")));
    } else if (cmd == "wait.until") {
      if (arg(1).size() != 5) continue;
      std::vector<std::string> times;
      // Takes times up to the first argument that is not five characters long; later ones are
      // ignored.
      for (int n = 1; n < p.Count() && p[n].size() == 5; ++n) {
        std::string t = p[n];
        // "08:30" becomes "08.30", the form NowHhMm returns.
        t[2] = '.';
        times.push_back(t);
      }
      const std::string start = NowHhMm();
      // Lets the current minute pass first, so a script that loops does not fire twice in it.
      // "wait.until 08:30" reached at 08.30 therefore waits until the next day.
      while (NowHhMm() == start && SleepUnlessStopped(5000)) {
      }
      for (;;) {
        const std::string now = NowHhMm();
        if (std::find(times.begin(), times.end(), now) != times.end()) break;
        // Polling every 5 seconds is well below a minute, so a listed minute is not skipped.
        if (!SleepUnlessStopped(5000)) break;
      }
    } else if (cmd == "wait.idle") {
      WaitIdle();
    } else if (cmd == "start.wait" || cmd == "start.nowait") {
      // The command line is the rest of the line as written.
      const size_t at = PosWhSpace(line);
      StartProcess(at == 0 ? std::string() : Trim(line.substr(at)), cmd == "start.wait");
    } else if (cmd == "msgbox") {
      const int answer = MessageBox("Tolvane: " + fileName + " [" + number + "]", arg(1, "?"), kMbOkCancel, kIdOk);
      if (answer != kIdOk) return;
    } else if (cmd == "setlogin" || cmd == "controlsetlogin") {
      // As the automation method: a "$" slot is resolved first, and nothing is stored when it holds no login.
      std::string user = arg(2, "?"), password = arg(3, "?");
      if (ResolveLoginSlot(&user, &password) && PasswordFile != nullptr)
        PasswordFile->StoreEntry(false, arg(1, "(noname)"), password, user);
    } else if (cmd == "ras.dial" || cmd == "rasdial") {
      std::string user = arg(2), password = arg(3);
      int32_t handle = 0;
      // A login that cannot be resolved or a failed dial ends this file, so the lines after it do
      // not run without the connection.
      if (!ResolveLoginSlot(&user, &password) || ScriptDialUp().Dial(arg(1), user, password, &handle) != 0) return;
    } else if (cmd == "ras.hangup" || cmd == "rashangup") {
      (void)ScriptDialUp().HangUp(0);
    } else if (cmd == "fetchmail") {
      // DestUser: the local account, optionally "," and a mail filter section.
      const std::string dest = arg(5);
      // "admin,lists" gives the account "admin" and the section "lists". Without a comma the whole
      // argument is the account and the section stays empty, which HostFetchMail fills from the
      // settings.
      const size_t comma = dest.find(',');
      (void)HostFetchMail(arg(1), arg(2), arg(3), arg(4), dest.substr(0, comma),
                          comma == std::string::npos ? std::string() : dest.substr(comma + 1, 255), "?");
    } else if (cmd == "sendmail") {
      (void)HostSendMail(arg(1), arg(2), "", "", arg(3), false);
    } else if (cmd == "mail.pull" || cmd == "controlrunmail") {
      (void)HostMailExchange(arg(1));
    } else if (cmd == "news.post" || cmd == "controlrunnewspost") {
      (void)RunNewsPost(arg(1));
    } else if (cmd == "news.pull" || cmd == "controlrunnewspull") {
      (void)RunNewsPull(arg(1));
    } else if (cmd == "news.purge" || cmd == "controlrunpurge" || cmd == "news.rebuildgloballists" ||
               cmd == "controlrunrebuildgloballists" || cmd == "news.rebuildhistory" ||
               cmd == "controlrunrebuildhistory") {
      // The command is already lower-case and one of the six names above, so a substring is enough
      // to tell the kinds apart.
      const THostMaintenance kind = cmd.find("purge") != std::string::npos ? THostMaintenance::kPurge
                                    : cmd.find("globallists") != std::string::npos
                                        ? THostMaintenance::kRebuildGlobalLists
                                        : THostMaintenance::kRebuildHistory;
      // Waits for running tasks before the start and again after a successful one, so the next
      // script line finds the maintenance finished. A start that fails skips the second wait.
      WaitIdle();
      if (HostStartMaintenance(kind, OldStyleNumber(arg(1, "15")), "") == 0) WaitIdle();
    } else {
      LogLine(kLogError, FillText(T("Skript.ErrorInLine", "Error in line %s of %s"), {number, path}));
    }
  }
}

void TThreadExecuteScript::StartProcess(const std::string& commandLine, bool wait) {
  LogLine(kLogInfo, T("Skript.Command.Start", "Start process") + ": " + commandLine);
  int pid = -1;
  const int code = platform::StartCommandLine(commandLine, MainDir, &pid);
  if (code != 0) {
    LogLine(kLogError, FillText(T("Skript.Command.Error", "Error %s: %s"), {std::to_string(code), commandLine}));
    return;
  }
  if (!wait) {
    platform::ReapChildLater(pid);
    return;
  }
  LogLine(kLogInfo, T("Skript.Command.WaitFor", "Wait for") + ": " + commandLine);
  for (;;) {
    int exitCode = 0;
    const int w = platform::WaitChild(pid, 2500, &exitCode);
    if (w < 0) {
      LogLine(kLogWarning, T("Skript.Command.WaitFailed", "Wait failed") + ": " + commandLine);
      return;
    }
    if (w == 1) {
      LogLine(kLogInfo, T("Skript.Command.WaitDone", "Wait done") + ": " + commandLine);
      return;
    }
    if (StopRequest) {
      LogLine(kLogWarning, T("Skript.Command.WaitCancelled", "Wait cancelled") + ": " + commandLine);
      platform::ReapChildLater(pid);
      return;
    }
  }
}

}  // namespace tolvane
