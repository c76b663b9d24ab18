// The functions built into the engine: values, strings, regular expressions, time, files and directories,
// programs and dial-up, output and dialogs, parameters, and the engine functions (gosub, errors, lists and
// the scheduler). Each group is a chain of name checks; TTscScriptLine::Check marks the line handled and
// checks the parameter count, so a function runs only with a valid count.
#include <algorithm>
#include <cstdio>

#include "core/DateTime.h"
#include "core/IniFile.h"
#include "core/PCRE.h"
#include "core/Prompt.h"
#include "core/Utils.h"
#include "platform/FileOps.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "platform/ShellCommand.h"
#include "script/TscEngine.h"
#include "script/TscExpression.h"

namespace tolvane {

namespace {

TTscScalar I(int32_t v) { return TTscScalar::Int(v); }
TTscScalar S(std::string v) { return TTscScalar::Str(std::move(v)); }
// Keeps the low 32 bits, so a 64-bit sum or clock value turns over as a 32-bit integer does:
// 2147483648 becomes -2147483648. Going through uint32_t makes the cut well defined.
int32_t Wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

bool HasWildcards(std::string_view name) { return name.find_first_of("*?") != std::string_view::npos; }

// A path that starts with "/" is returned as it is; any other is put behind the current directory.
// Parts such as ".." stay in the result, as nothing is resolved here.
std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  return platform::IncludeTrailingSlash(platform::CurrentDirectory()) + path;
}

// The entries of the pattern's directory that match its last component (sorted by name, names beginning with
// "." left out), as full paths; `dirs` selects directories instead of files. False when the directory cannot
// be read.
bool MatchEntries(const std::string& pattern, bool dirs, std::vector<std::string>* names, std::string* dir) {
  *dir = platform::ExtractFilePath(pattern);
  // A pattern that ends in its directory part has no last component; the mask then becomes "*", so
  // the whole directory is listed.
  std::string mask = platform::ExtractFileName(pattern);
  if (mask.empty()) mask = "*";
  // A bare name gives an empty directory part. Only the lookup uses "./" then; *dir stays empty,
  // so callers can put it in front of a name and get a path in the form the script wrote.
  const std::string base = dir->empty() ? "./" : *dir;
  if (!platform::DirectoryExists(base)) return false;
  std::vector<std::string> entries = platform::ListDirectory(base);
  // FirstFileMatch takes the front entry, so the order must not depend on how the file system
  // lists the directory.
  std::sort(entries.begin(), entries.end());
  for (const std::string& e : entries) {
    if (e.empty() || e[0] == '.' || !FileMaskMatch(e, mask)) continue;
    // Whether the entry is a directory is compared with the wanted kind, so one test serves both
    // modes. Anything that is not a directory counts as a file.
    if (platform::DirectoryExists(base + e) == dirs) names->push_back(e);
  }
  return true;
}

// The first file matching the name (which may hold wildcards in its last component), "" when none.
std::string FirstFileMatch(const std::string& pattern) {
  // Without wildcards the name is tested directly. This also finds names that begin with ".",
  // which MatchEntries leaves out, and it refuses a directory.
  if (!HasWildcards(platform::ExtractFileName(pattern)))
    return platform::FileExists(pattern) && !platform::DirectoryExists(pattern) ? pattern : std::string();
  std::vector<std::string> names;
  std::string dir;
  if (!MatchEntries(pattern, false, &names, &dir) || names.empty()) return {};
  return dir + names.front();
}

// Replaces the first match, or each one when `all` is set. The search goes on behind the match in
// the source text, so inserted text is not searched again: "aaa" with "aa" replaced by "b" gives
// "ba".
std::string ReplaceText(const std::string& s, const std::string& find, const std::string& by, bool all,
                        bool ignoreCase) {
  // An empty search text would match at the same position again and again, and with `all` set the
  // loop would not end.
  if (find.empty()) return s;
  // Matches are looked up in the lower-case copies but cut out of s, so the untouched text keeps
  // its case. This relies on LowerCase keeping the byte length, as the positions are used in both
  // strings.
  const std::string hay = ignoreCase ? LowerCase(s) : s;
  const std::string needle = ignoreCase ? LowerCase(find) : find;
  std::string out;
  size_t from = 0;
  for (;;) {
    const size_t at = hay.find(needle, from);
    if (at == std::string::npos) break;
    out.append(s, from, at - from);
    out += by;
    from = at + find.size();
    if (!all) break;
  }
  out.append(s, from, std::string::npos);
  return out;
}

}  // namespace

// Runs a dialog through the owner's handler, or directly when there is none. Callers pass lambdas
// that capture their locals by reference and read them right after the call, so a handler must
// finish the procedure before it returns.
void TTscEngine::Synchronized(const std::function<void()>& procedure) {
  if (OnSynchronize)
    OnSynchronize(procedure);
  else
    procedure();
}

// The groups are asked in turn and the first that runs the function ends the search. A false
// result does not prove the name unknown: a wrong parameter count also fails the check but marks
// the line handled, so CallFunction looks at Handled() instead.
bool TTscEngine::CallBuiltin(TTscScriptLine& l, TTscScalar& r) {
  return CallValueBuiltin(l, r) || CallStringBuiltin(l, r) || CallSystemBuiltin(l, r) || CallOutputBuiltin(l, r) ||
         CallEngineBuiltin(l, r) || CallListBuiltin(l, r);
}

bool TTscEngine::CallValueBuiltin(TTscScriptLine& l, TTscScalar& r) {
  if (l.Check("set", 2, 2)) {
    const std::string name = l.VarName(0);
    const TTscScalar v = l.Value(1);
    // The result is set only after a successful assignment. After a failure r stays unassigned,
    // which CallToken takes as the end of the expression.
    if (!name.empty() && AssignVariable(name, v, &l)) r = v;
  } else if (l.Check("varset", 2, 2)) {
    const std::string name = l.VarName(0);
    const TTscScalar v = l.Value(1);
    if (!name.empty()) {
      // Unlike "set", an unknown variable is first declared in the current context, so the
      // assignment below finds it instead of reporting it.
      if (vars_.Find(CurrentContext(), name) == nullptr) vars_.Declare(CurrentContext(), name);
      AssignVariable(name, v, &l);
      r = v;
    }
  } else if (l.Check("inc", 1, 2) || l.Check("dec", 1, 2)) {
    const std::string name = l.VarName(0);
    if (name.empty()) return true;
    const TTscScalar old = VariableValue(name, &l);
    // An unknown variable has been reported by now; going on would count up from an empty value.
    if (l.ErrorCode() != 0) return true;
    const int32_t by = l.Int(1, 1);
    // The sum is formed in 64 bits and then wrapped, so inc on 2147483647 gives -2147483648
    // without signed overflow. The name tells which of the two functions is running.
    const int32_t v =
        Wrap(l.Name() == "inc" ? static_cast<int64_t>(old.AsInt()) + by : static_cast<int64_t>(old.AsInt()) - by);
    if (AssignVariable(name, I(v), &l)) r = I(v);
  } else if (l.Check("true", 0, 0)) {
    r = I(1);
  } else if (l.Check("false", 0, 0)) {
    r = I(0);
  } else if (l.Check("isint", 1, 1)) {
    r = I(l.Value(0).IsInt() ? 1 : 0);
  } else if (l.Check("isstr", 1, 1)) {
    r = I(l.Value(0).IsStr() ? 1 : 0);
  } else if (l.Check("int", 1, 1)) {
    r = I(l.Int(0));
  } else if (l.Check("abs", 1, 1)) {
    const int32_t v = l.Int(0);
    // The negation needs 64 bits because -2147483648 has no positive 32-bit counterpart; wrapped,
    // it comes back unchanged.
    r = I(v < 0 ? Wrap(-static_cast<int64_t>(v)) : v);
  } else if (l.Check("sgn", 1, 1)) {
    r = I(Sign(l.Int(0)));
  } else if (l.Check("chr", 1, 1)) {
    // Only the low byte counts, so chr(321) gives the same character as chr(65). A zero gives a
    // string of one NUL byte, not an empty one.
    r = S(std::string(1, static_cast<char>(l.Int(0) & 0xFF)));
  } else if (l.Check("ord", 1, 1)) {
    const std::string s = l.Str(0);
    // The cast to unsigned char keeps bytes above 127 positive: byte 200 gives 200 and not -56. An
    // empty string gives 0.
    r = I(s.empty() ? 0 : static_cast<unsigned char>(s[0]));
  } else if (l.Check("str", 1, 3)) {
    std::string s = l.Str(0);
    const int32_t width = l.Int(1, 1);
    const std::string pad = l.Str(2, "0");
    const char p = pad.empty() ? '0' : pad[0];
    // Pads on the left up to the width: str(7, 3) gives "007". A longer text is not cut, and only
    // the first character of the third parameter is used, "0" if that is empty.
    if (width > 0 && s.size() < static_cast<size_t>(width)) s.insert(0, static_cast<size_t>(width) - s.size(), p);
    r = S(std::move(s));
  } else if (l.Check("hex", 1, 2)) {
    // Negative numbers are shown by their 32-bit pattern, so hex(-1) gives "FFFFFFFF". That is at
    // most eight digits, which fit the buffer; hex(10, 4) is padded to "000A".
    const uint32_t v = static_cast<uint32_t>(l.Int(0));
    const int32_t digits = l.Int(1, 1);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%X", v);
    std::string s = buf;
    if (digits > 0 && s.size() < static_cast<size_t>(digits)) s.insert(0, static_cast<size_t>(digits) - s.size(), '0');
    r = S(std::move(s));
  } else if (l.Check("eval", 1, 1)) {
    const std::string text = l.Str(0);
    if (l.ErrorCode() == 0) r = EvaluateText(text, &l);
  } else if (l.Check("iif", 3, 3)) {
    // Only the chosen parameter is evaluated, so a function call in the other one has no effect.
    r = l.Int(0) != 0 ? l.Value(1) : l.Value(2);
  } else if (l.Check("icase", 3, 999)) {
    const TTscScalar v = l.Value(0);
    r = I(0);
    // The parameters after the first are pairs of a value and a result: icase($x, 1, "a", else,
    // "c") tests 1 and then takes "c". The first match ends the loop, so pairs behind "else" are
    // not reached. An unpaired last parameter is ignored, and without a match the result is 0.
    for (int i = 1; i + 1 < l.ParamCount() && l.ErrorCode() == 0; i += 2) {
      // "else" is recognised by the raw text of the parameter, before it would be evaluated as an
      // expression.
      bool match = SameText(l.Raw(i), "else");
      if (!match) match = TTscExpression::Binary("==", v, l.Value(i), &l).AsInt() != 0;
      if (match) {
        r = l.Value(i + 1);
        break;
      }
    }
  } else {
    return false;
  }
  return true;
}

bool TTscEngine::CallStringBuiltin(TTscScriptLine& l, TTscScalar& r) {
  if (l.Check("len", 1, 1)) {
    r = I(static_cast<int32_t>(l.Str(0).size()));
  } else if (l.Check("pos", 2, 3)) {
    const std::string sub = l.Str(0), s = l.Str(1);
    const int32_t start = l.Int(2, 1);
    r = I(0);
    // Positions count from 1, and 0 means not found. pos("b", "abcb", 3) searches from offset 2,
    // finds offset 3 and answers 4. An empty search text or a start outside the string gives 0.
    if (!sub.empty() && start >= 1 && static_cast<size_t>(start) <= s.size()) {
      const size_t at = s.find(sub, static_cast<size_t>(start) - 1);
      if (at != std::string::npos) r = I(static_cast<int32_t>(at) + 1);
    }
  } else if (l.Check("copy", 2, 3) || l.Check("delete", 2, 3)) {
    std::string s = l.Str(0);
    // 64-bit values keep the clipping below free of overflow for any 32-bit start and count.
    int64_t from = l.Int(1);
    int64_t count = l.Int(2, static_cast<int32_t>(s.size()));
    const bool copy = l.Name() == "copy";
    // The two functions differ for a start below 1: copy moves it to the first character and keeps
    // the full count, while delete leaves the string as it is.
    if (copy && from < 1) from = 1;
    if (count < 0) count = 0;
    if (from < 1 || from > static_cast<int64_t>(s.size())) {
      r = S(copy ? std::string() : s);
    } else {
      // Clips the count to what is left from the start position on. For "abcdef" with start 3 and
      // count 2, four characters are left, so n is 2: copy gives "cd" and delete gives "abef". An
      // omitted count is the string's length and so reaches to the end.
      const size_t n = static_cast<size_t>(std::min<int64_t>(count, static_cast<int64_t>(s.size()) - from + 1));
      r = S(copy ? s.substr(static_cast<size_t>(from) - 1, n) : s.erase(static_cast<size_t>(from) - 1, n));
    }
  } else if (l.Check("trim", 1, 2)) {
    const std::string s = l.Str(0);
    if (!l.Has(1)) {
      r = S(Trim(s));
    } else {
      // The second parameter is a set of characters to strip from both ends, not a text to remove.
      // A string made up of such characters alone gives "".
      const std::string chars = l.Str(1);
      const size_t b = s.find_first_not_of(chars);
      r = S(b == std::string::npos ? std::string() : s.substr(b, s.find_last_not_of(chars) - b + 1));
    }
  } else if (l.Check("lowercase", 1, 1)) {
    r = S(LowerCase(l.Str(0)));
  } else if (l.Check("uppercase", 1, 1)) {
    r = S(UpperCase(l.Str(0)));
  } else if (l.Check("replace", 3, 5)) {
    const std::string s = l.Str(0), find = l.Str(1), by = l.Str(2);
    const bool all = l.Int(3, 0) != 0, ignoreCase = l.Int(4, 0) != 0;
    r = S(ReplaceText(s, find, by, all, ignoreCase));
  } else if (l.Check("re_match", 2, 2)) {
    const std::string s = l.Str(0), pattern = l.Str(1);
    r = I(RegexMatch(s, pattern, kPcreCaseless) ? 1 : 0);
  } else if (l.Check("re_extract", 2, 2)) {
    const std::string s = l.Str(0), pattern = l.Str(1);
    r = S(RegexExtract(s, pattern, kPcreCaseless));
  } else if (l.Check("re_parse", 3, 999)) {
    const std::string s = l.Str(0), pattern = l.Str(1);
    std::vector<std::string> groups;
    RegexExtractAll(s, pattern, kPcreCaseless, &groups);
    // The first group goes to the third parameter, the next to the fourth, and so on. A parameter
    // that is not a variable skips its group, and variables without a group are set to "", so no
    // old value stays behind. The result is 1 whether or not the pattern matched.
    for (int i = 2; i < l.ParamCount(); ++i) {
      if (!IsTscVariable(l.Raw(i))) continue;
      const size_t g = static_cast<size_t>(i - 2);
      l.SetVar(i, S(g < groups.size() ? groups[g] : std::string()));
    }
    r = I(1);
  } else if (l.Check("re_split", 4, 999)) {
    const std::string s = l.Str(0), pattern = l.Str(1);
    std::vector<std::string> parts;
    // RegexSplit is told how many target parameters the call has. Targets beyond the parts found
    // are set to "".
    RegexSplit(s, pattern, kPcreCaseless, &parts, l.ParamCount() - 2);
    for (int i = 2; i < l.ParamCount(); ++i) {
      const size_t p = static_cast<size_t>(i - 2);
      l.SetVar(i, S(p < parts.size() ? parts[p] : std::string()));
    }
    r = I(1);
  } else {
    return false;
  }
  return true;
}

bool TTscEngine::CallSystemBuiltin(TTscScriptLine& l, TTscScalar& r) {
  if (l.Check("ticks", 0, 0)) {
    r = I(Wrap(platform::MonotonicMs()));
  } else if (l.Check("time", 0, 0)) {
    r = I(Wrap(TscLocalNow()));
  } else if (l.Check("timegmt", 0, 0)) {
    r = I(Wrap(platform::UnixNow()));
  } else if (l.Check("decodetime", 2, 8)) {
    const int32_t t = l.Int(0);
    const int64_t days = t >= 0 ? t / 86400 : (static_cast<int64_t>(t) - 86399) / 86400;
    const int64_t sec = t - days * 86400;
    int year = 0, month = 0, day = 0;
    CivilFromDays(days, &year, &month, &day);
    const int32_t parts[] = {year,
                             month,
                             day,
                             static_cast<int32_t>(sec / 3600),
                             static_cast<int32_t>(sec / 60 % 60),
                             static_cast<int32_t>(sec % 60),
                             static_cast<int32_t>(((days + 4) % 7 + 7) % 7 + 1)};
    for (int i = 1; i < l.ParamCount() && i <= 7; ++i)
      if (IsTscVariable(l.Raw(i))) l.SetVar(i, I(parts[i - 1]));
    r = I(t);
  } else if (l.Check("encodetime", 6, 6)) {
    int32_t p[6];
    for (int i = 0; i < 6; ++i) p[i] = l.Int(i);
    if (l.ErrorCode() != 0) return true;
    TDateTime dt = 0;
    bool ok = true;
    for (int32_t v : p) ok = ok && v >= 0 && v <= 65535;
    if (!ok || !TryEncodeDateTime(p[0], p[1], p[2], p[3], p[4], p[5], &dt)) {
      l.Report(kTscErrException, "Exception: Invalid argument to date encode");
      return true;
    }
    r = I(DateTimeToUnixTime(dt));
  } else if (l.Check("fileexists", 1, 1)) {
    r = I(FileMatchExists(l.Str(0)) ? 1 : 0);
  } else if (l.Check("filedelete", 1, 1)) {
    r = I(platform::RemoveFileCode(l.Str(0)));
  } else if (l.Check("filerename", 2, 2)) {
    const std::string from = l.Str(0), to = l.Str(1);
    r = I(platform::RenameFileCode(from, to));
  } else if (l.Check("filecopy", 2, 2)) {
    const std::string from = l.Str(0), to = l.Str(1);
    r = I(platform::CopyFileCode(from, to));
  } else if (l.Check("filesize", 1, 1)) {
    const std::string f = FirstFileMatch(l.Str(0));
    r = I(f.empty() ? -1 : Wrap(platform::FileSize(f)));
  } else if (l.Check("filetime", 1, 1)) {
    const std::string f = FirstFileMatch(l.Str(0));
    const int64_t t = f.empty() ? -1 : platform::FileModifiedUnix(f);
    r = I(t < 0 ? -1 : Wrap(t + platform::LocalTimeOf(t).gmtoff));
  } else if (l.Check("direxists", 1, 1)) {
    r = I(platform::DirectoryExists(l.Str(0)) ? 1 : 0);
  } else if (l.Check("dirmake", 1, 1)) {
    r = I(platform::MakeDirectoryCode(l.Str(0)) == 0 ? 0 : -1);
  } else if (l.Check("dirremove", 1, 1)) {
    r = I(platform::RemoveDirectory(l.Str(0)) ? 0 : -1);
  } else if (l.Check("dirchange", 1, 1)) {
    r = I(platform::SetCurrentDirectory(l.Str(0)) ? 0 : -1);
  } else if (l.Check("dircurrent", 0, 0)) {
    const std::string d = platform::CurrentDirectory();
    r = S(d.empty() ? d : platform::IncludeTrailingSlash(d));
  } else if (l.Check("dirwindows", 0, 0)) {
    r = S(WindowsDir());
  } else if (l.Check("dirsystem", 0, 0)) {
    r = S(SystemDir());
  } else if (l.Check("iniread", 4, 4) || l.Check("iniwrite", 4, 4)) {
    std::string file = l.Str(0), section = l.Str(1);
    const std::string key = l.Str(2);
    const TTscScalar value = l.Value(3);
    if (l.ErrorCode() != 0) return true;
    if (file.empty()) file = "TScripts.ini";
    if (section.empty()) section = "All";
    TIniFile ini(AbsolutePath(file));
    if (l.Name() == "iniread") {
      r = S(ini.ReadString(section, key, value.AsStr()));
    } else {
      (void)ini.WriteString(section, key, value.AsStr());
      r = value;
    }
  } else if (l.Check("execute", 1, 5)) {
    const std::string command = l.Str(0), directory = l.Str(1);
    (void)l.Int(2, 1);  // the window show mode has no meaning here
    const bool wait = l.Int(3, 1) != 0;
    if (l.ErrorCode() != 0) return true;
    int pid = -1;
    const int code = platform::StartCommandLine(command, directory, &pid);
    if (code != 0) {
      r = I(code);
      return true;
    }
    int32_t result = 0, exitCode = -1;
    if (wait) {
      for (;;) {
        int status = 0;
        const int w = platform::WaitChild(pid, 100, &status);
        if (w == 1) {
          exitCode = status;
          break;
        }
        if (w < 0 || StopSignalled()) {
          if (w == 0) platform::ReapChildLater(pid);
          result = -1;
          break;
        }
      }
    } else {
      platform::ReapChildLater(pid);
    }
    if (result == 0 && l.Has(4)) l.SetVar(4, I(exitCode));
    r = I(result);
  } else if (l.Check("beep", 0, 1)) {
    (void)l.Int(0, -1);
    r = I(0);
  } else if (l.Check("rasgetconnection", 0, 0)) {
    r = S(dialUp_->ActiveConnection());
  } else if (l.Check("rasisconnected", 0, 0)) {
    r = I(dialUp_->IsConnected() ? 1 : 0);
  } else if (l.Check("rasdial", 1, 4)) {
    const std::string entry = l.Str(0), user = l.Str(1), password = l.Str(2);
    if (l.ErrorCode() != 0) return true;
    int32_t handle = 0;
    const int32_t result = dialUp_->Dial(entry, user, password, &handle);
    if (l.Has(3)) l.SetVar(3, I(result == 0 ? handle : 0));
    r = I(result);
  } else if (l.Check("rasgetip", 0, 0)) {
    r = S(dialUp_->LocalIp());
  } else if (l.Check("rashangup", 0, 1)) {
    r = I(dialUp_->HangUp(l.Int(0, 0)));
  } else {
    return false;
  }
  return true;
}

bool TTscEngine::CallOutputBuiltin(TTscScriptLine& l, TTscScalar& r) {
  if (l.Check("print", 0, 999)) {
    const std::string text = JoinParams(l, 0);
    // The whole text is built before anything is printed, so a parameter that fails prints
    // nothing. The text is also the result, which lets print stand inside an expression.
    if (l.ErrorCode() != 0) return true;
    Print(text);
    r = S(text);
  } else if (l.Check("warning", 1, 999)) {
    const std::string text = JoinParams(l, 0);
    if (l.ErrorCode() != 0) return true;
    if (OnWarning)
      OnWarning(text);
    else
      Print(text);
    r = S(text);
  } else if (l.Check("addlog", 2, 3)) {
    const std::string text = l.Str(0);
    const int32_t level = l.Int(1);
    const bool prefix = l.Int(2, 1) != 0;
    if (l.ErrorCode() != 0) return true;
    if (OnAddLog) OnAddLog(text, level, prefix);
    r = S(text);
  } else if (l.Check("msgbox", 1, 3)) {
    const std::string text = l.Str(0), caption = l.Str(1, "Tolvane-Script");
    const unsigned flags = static_cast<unsigned>(l.Int(2, 64));
    if (l.ErrorCode() != 0) return true;
    int answer = kIdOk;
    // The answer is written through the captured reference while Synchronized runs. It starts as
    // kIdOk, so it has a value even if the procedure was not run.
    Synchronized([&] { answer = MessageBox(caption, text, flags, kIdOk); });
    r = I(answer);
  } else if (l.Check("inputbox", 1, 4) || l.Check("inputpw", 1, 4)) {
    const std::string prompt = l.Str(0), caption = l.Str(1, "Tolvane-Script");
    // The third parameter is the text the dialog starts with, and the same string carries the
    // input back.
    std::string text = l.Str(2);
    if (l.ErrorCode() != 0) return true;
    bool ok = false;
    const bool hidden = l.Name() == "inputpw";
    Synchronized([&] { ok = hidden ? InputPassword(caption, prompt, &text) : InputText(caption, prompt, &text); });
    // The result is just the text, so the fourth parameter is how a script learns whether the
    // dialog was confirmed.
    if (l.Has(3)) l.SetVar(3, I(ok ? 1 : 0));
    r = S(text);
  } else if (l.Check("listbox", 2, 5)) {
    const int32_t h = l.Int(0);
    const std::string prompt = l.Str(1), caption = l.Str(2, "Tolvane-Script");
    int32_t index = l.Int(3, -1);
    if (l.ErrorCode() != 0) return true;
    const TTscList* list = lists_.Get(h);  // looked up after the parameters, which may free lists
    if (list == nullptr) {
      l.Report(kTscErrExpression, "List expected as first parameter!");
      return true;
    }
    // A copy, so the dialog works on its own strings and not on the list itself.
    const std::vector<std::string> items = list->Strings();
    bool ok = false;
    Synchronized([&] { ok = InputChoice(caption, prompt, &index, items); });
    if (l.Has(4)) l.SetVar(4, I(ok ? 1 : 0));
    r = I(index);
  } else if (l.Check("runscript", 1, 3)) {
    const std::string file = l.Str(0), parameters = l.Str(1);
    const bool wait = l.Int(2, 1) != 0;
    if (l.ErrorCode() != 0) return true;
    // Without a handler no script can be started, and the result is -1.
    r = I(OnRunScript ? OnRunScript(file, parameters, wait) : -1);
  } else if (l.Check("paramcount", 0, 0)) {
    const TTscList* p = lists_.Get(lists_.paramHandle);
    // Entry 0 is not counted: with three entries paramcount gives 2, while paramstr reaches 0, 1
    // and 2. An empty list gives 0 and not -1.
    r = I(p == nullptr || p->Count() == 0 ? 0 : p->Count() - 1);
  } else if (l.Check("paramstr", 1, 1)) {
    const TTscList* p = lists_.Get(lists_.paramHandle);
    const int32_t i = l.Int(0);
    r = S(p != nullptr && i >= 0 && i < p->Count() ? p->entries[i].first : std::string());
  } else {
    return false;
  }
  return true;
}

bool TTscEngine::CallEngineBuiltin(TTscScriptLine& l, TTscScalar& r) {
  if (l.Check("gosub", 1, 1)) {
    // The label is taken from the raw text, as a bare name is not an expression. Text that is not
    // an identifier is treated like a label that does not exist.
    const int target = IsTscIdentifier(l.Raw(0)) ? FindLabel(l.Raw(0)) : -1;
    if (target < 0)
      l.Report(kTscErrNotFound, "Label not found: " + l.Raw(0));
    else
      r = Gosub(target);
  } else if (l.Check("errcatch", 0, 1)) {
    // Only a call with a parameter changes the mode, and it clears the error record each time,
    // even when the mode stays the same. Scripts must therefore read errnum and the others before
    // they call errcatch(0).
    if (l.Has(0)) {
      const bool on = l.Int(0) != 0;
      catching_ = on;
      ResetErrorRecord();
    }
    r = I(catching_ ? 1 : 0);
  } else if (l.Check("errnum", 0, 0)) {
    r = I(record_.number);
  } else if (l.Check("errmsg", 0, 0)) {
    r = S(record_.message);
  } else if (l.Check("errmodule", 0, 0)) {
    r = S(record_.module);
  } else if (l.Check("errlineno", 0, 0)) {
    r = I(record_.lineNumber);
  } else if (l.Check("errline", 0, 0)) {
    r = S(record_.lineText);
  } else if (l.Check("errsender", 0, 0)) {
    r = S(record_.sender);
  } else if (l.Check("atclear", 0, 0)) {
    scheduler_.Clear();
    r = I(0);
  } else if (l.Check("atadd", 2, 6)) {
    const std::string sub = l.Raw(0);
    // The sub must exist when the entry is added, so a wrong name shows up here and not when the
    // time comes. The result of -1 lets an expression go on when errors are caught.
    if (!IsTscIdentifier(sub) || FindSub(sub) < 0) {
      l.Report(kTscErrEvaluation, "Sub not found: " + sub);
      r = I(-1);
      return true;
    }
    const std::string from = l.Str(1);
    // An omitted end is the same as the start time, and omitted days are seven ones.
    const std::string until = l.Str(2, from);
    const std::string days = l.Str(3, "1111111");
    const int32_t interval = l.Int(4, 0);
    const bool immediately = l.Int(5, 1) != 0;
    if (l.ErrorCode() != 0) return true;
    r = I(scheduler_.Add(sub, from, until, days, interval, immediately, TscLocalNow()));
  } else if (l.Check("atexecute", 0, 1)) {
    const int32_t timeout = l.Int(0, -1);
    if (l.ErrorCode() != 0) return true;
    r = AtExecute(timeout);
  } else {
    return false;
  }
  return true;
}

bool TTscEngine::CallListBuiltin(TTscScriptLine& l, TTscScalar& r) {
  const std::string& n = l.Name();
  // "listbox" also begins with "list" but belongs to CallOutputBuiltin. It is not in the table
  // below, so it passes through here with false.
  if (n.compare(0, 4, "list") != 0) return false;
  if (l.Check("listalloc", 0, 2)) {
    const bool sorted = l.Int(0, 0) != 0, duplicates = l.Int(1, 1) != 0;
    if (l.ErrorCode() != 0) return true;
    const int h = lists_.Alloc(sorted, duplicates);
    // Remembers the handle so that ReleaseResources can free lists the script leaves open. A
    // failed allocation is not recorded.
    if (h >= 0) allocatedLists_.push_back(std::to_string(h));
    r = I(h);
    return true;
  }
  if (l.Check("listfree", 1, 1)) {
    const int32_t h = l.Int(0);
    // The list of script parameters cannot be freed, because paramcount and paramstr read it
    // throughout the run.
    if (h == lists_.paramHandle || !lists_.Free(h)) {
      r = I(-1);
      return true;
    }
    // The handle must leave the record too, or ReleaseResources would free it a second time.
    allocatedLists_.erase(std::remove(allocatedLists_.begin(), allocatedLists_.end(), std::to_string(h)),
                          allocatedLists_.end());
    r = I(0);
    return true;
  }
  // The parameters are evaluated before the list is looked up: an expression among them may free the list.
  struct TArity {
    const char* name;
    int min, max;
  };
  // One table holds the allowed parameter counts, so the check and the evaluation of the
  // parameters are written once for the functions below. A new list function needs an entry here
  // as well as a branch.
  static const TArity kArity[] = {
      {"listexists", 1, 2},    {"listget", 2, 2},    {"listgettag", 2, 2}, {"listset", 2, 3},     {"listsettag", 3, 3},
      {"listclear", 1, 1},     {"listcount", 1, 1},  {"listgetkey", 2, 2}, {"listsetkey", 2, 3},  {"listadd", 1, 2},
      {"listdelete", 2, 2},    {"listinsert", 2, 3}, {"listsort", 1, 1},   {"listsettext", 2, 2}, {"listgettext", 1, 1},
      {"listindexof", 2, 2},   {"listload", 2, 2},   {"listsave", 2, 2},   {"listfiles", 2, 3},   {"listdirs", 2, 3},
      {"listrasentries", 1, 1}};
  const TArity* arity = nullptr;
  for (const TArity& a : kArity)
    if (n == a.name) arity = &a;
  if (arity == nullptr) return false;
  // The name is known, so a wrong count ends the call as handled and no other group is tried.
  if (!l.Check(arity->name, arity->min, arity->max)) return true;
  std::vector<TTscScalar> args;
  for (int i = 0; i < l.ParamCount(); ++i) args.push_back(l.Value(i));
  if (l.ErrorCode() != 0) return true;
  // Both helpers allow for omitted parameters: str gives "" and num the given default. Without a
  // handle num(0, -1) is -1.
  auto str = [&args](size_t i) { return i < args.size() ? args[i].AsStr() : std::string(); };
  auto num = [&args](size_t i, int32_t def) { return i < args.size() ? args[i].AsInt() : def; };
  const int32_t h = num(0, -1);
  // Functions that answer an invalid handle or index without an error.
  if (n == "listexists") {
    const TTscList* list = lists_.Get(h);
    const int32_t i = num(1, 0);
    // With one parameter only the handle is tested, with two also the index, which counts from 0.
    r = I(list != nullptr && (args.size() < 2 || (i >= 0 && i < list->Count())) ? 1 : 0);
    return true;
  }
  if (n == "listget" || n == "listgettag") {
    const TTscList* list = lists_.Get(h);
    const int32_t i = num(1, 0);
    const bool valid = list != nullptr && i >= 0 && i < list->Count();
    if (n == "listget")
      r = S(valid ? list->entries[i].first : std::string());
    else
      r = I(valid ? list->entries[i].second : 0);
    return true;
  }
  if (n == "listset" || n == "listsettag") {
    const int32_t i = num(1, 0);
    const TTscScalar v = n == "listset" ? S(str(2)) : I(num(2, 0));
    if (TTscList* list = lists_.Get(h)) {
      // Thrown instead of reported; CallFunction turns it into a script error with "Exception: "
      // in front.
      if (i < 0) throw std::runtime_error("List index out of bounds (" + std::to_string(i) + ")");
      // Writing behind the end lengthens the list: index 4 in a list of two entries makes it five
      // long.
      list->Grow(i + 1);
      if (n == "listset")
        list->Set(i, v.AsStr());
      else
        list->entries[i].second = v.AsInt();
    }
    // The value is the result even when the handle is invalid and nothing was stored.
    r = v;
    return true;
  }
  TTscList* list = lists_.Checked(h);
  if (list == nullptr) {
    // The two file functions answer -1 for a bad handle, the same value as for a failed transfer.
    // The others leave the result unassigned.
    if (n == "listload" || n == "listsave") r = I(-1);
    return true;
  }
  if (n == "listclear") {
    list->entries.clear();
    r = I(0);
  } else if (n == "listcount") {
    r = I(list->Count());
  } else if (n == "listgetkey") {
    r = S(list->GetKey(str(1)));
  } else if (n == "listsetkey") {
    list->SetKey(str(1), str(2));
    r = S(str(2));
  } else if (n == "listadd") {
    r = I(list->Add(str(1)));
  } else if (n == "listdelete") {
    list->Delete(num(1, 0));
    r = I(0);
  } else if (n == "listinsert") {
    list->Insert(num(1, 0), str(2));
    r = S(str(2));
  } else if (n == "listsort") {
    list->Sort();
    r = I(0);
  } else if (n == "listsettext") {
    list->SetText(str(1));
    r = I(list->Count());
  } else if (n == "listgettext") {
    r = S(list->GetText());
  } else if (n == "listindexof") {
    r = I(list->IndexOf(str(1)));
  } else if (n == "listload") {
    std::string text;
    const bool ok = platform::FileExists(str(1)) && platform::ReadFileText(str(1), &text);
    // The text replaces the entries only after a successful read, so a failed load leaves the list
    // as it was.
    if (ok) list->SetText(text);
    r = I(ok ? 0 : -1);
  } else if (n == "listsave") {
    r = I(platform::WriteFileAtomic(AbsolutePath(str(1)), list->GetText()) ? 0 : -1);
  } else if (n == "listfiles" || n == "listdirs") {
    std::vector<std::string> names;
    std::string dir;
    if (!MatchEntries(str(1), n == "listdirs", &names, &dir)) {
      // A directory that cannot be read gives -2; one without matches is no error.
      r = I(-2);
      return true;
    }
    const std::string prefix =
        platform::IncludeTrailingSlash(dir.empty() ? platform::CurrentDirectory() : AbsolutePath(dir));
    // Matches are added to what the list already holds, so the count returned includes earlier
    // entries. A nonzero third parameter stores full paths instead of names.
    for (const std::string& name : names) list->Add(num(2, 0) != 0 ? prefix + name : name);
    r = I(list->Count());
  } else {  // listrasentries
    // Unlike listfiles, this replaces the contents of the list.
    list->entries.clear();
    for (const std::string& e : dialUp_->Entries()) list->Add(e);
    r = I(list->Count());
  }
  return true;
}

}  // namespace tolvane
