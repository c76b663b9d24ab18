#include "core/Log.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>

#include "core/Globals.h"
#include "core/IniFile.h"
#include "core/Language.h"
#include "core/Settings.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"

namespace tolvane {

std::atomic<uint16_t> LogViewMask{0xC880}, LogFileMask{0xC8C0}, LogThreadMask{0xC884};
std::atomic<int32_t> LogViewMax{500};

namespace {

std::atomic<bool> gEcho{false};
// The date ("yyyy/mm/dd") of the last file line; empty means a rotation is due. Read before LogLock is
// taken and decided again inside it.
std::string gLastFileDate;  // guarded by LogLock
// The on-screen lists hold at most "log.view.max" lines (the warning list: any number) and at most
// kMaxViewBytes of text each, the oldest lines going first; a line longer than kMaxViewLine is cut for them
// (the file gets it whole). So a flood of huge lines cannot grow the process.
constexpr size_t kMaxViewLine = 8 * 1024;
constexpr size_t kMaxViewBytes = 4 << 20;
struct TViewList {
  std::vector<TLogLine> lines;
  size_t bytes = 0;
  void Add(TLogLine line) {
    bytes += line.text.size();
    lines.push_back(std::move(line));
  }
  // Drops the oldest lines until at most `maxLines` remain and the text fits kMaxViewBytes.
  void Trim(size_t maxLines) {
    size_t drop = lines.size() > maxLines ? lines.size() - maxLines : 0;
    size_t left = bytes;
    for (size_t i = 0; i < drop; ++i) left -= lines[i].text.size();
    while (drop < lines.size() && left > kMaxViewBytes) left -= lines[drop++].text.size();
    if (drop == 0) return;
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(drop));
    bytes = left;
  }
  void Clear() {
    lines.clear();
    bytes = 0;
  }
};
TViewList gBuffer;                                 // guarded by LogLock: lines waiting for the display transfer
TViewList gDisplay;                                // guarded by LogLock
TViewList gWarnings;                               // guarded by LogLock
int gWarningCount = 0, gErrorCount = 0;            // guarded by LogLock
std::map<std::string, std::string> gThreadStatus;  // guarded by LogLock
std::map<std::string, std::vector<TTaskProgress>> gTaskProgress;  // guarded by LogLock, by thread id
std::map<std::string, std::string> gThreadNames;                  // guarded by LogLock, by thread id
std::atomic<int32_t> gThreadListChanged{0};                       // changes of the thread-status list not taken yet
// "0.log", open between lines; closed at each rotation and reload, reopened by the next line.
platform::TAppendFile gLogFile;  // guarded by LogLock
std::string gLogFilePath;        // guarded by LogLock: the path gLogFile was opened with

// One line into "0.log"; false when the file cannot take it. A failed write is tried once more on a fresh
// open (the file may have been removed or its directory replaced).
bool WriteLogFileLocked(const std::string& bytes) {
  const std::string path = LogsDir + "0.log";
  if (gLogFile.IsOpen() && gLogFilePath == path && gLogFile.Append(bytes)) return true;
  gLogFilePath = path;
  return gLogFile.Open(path) && gLogFile.Append(bytes);
}

// Lines for "0.log" held back by the calling thread (HoldLogFileLines), each with its CR LF, all of one date.
thread_local bool tHoldFileLines = false;
thread_local std::string tHeldFileLines;

void BumpThreadListChanged() { ++gThreadListChanged; }

// Removes the calling thread's status entry when the thread ends, so entries of ended threads never pile up.
struct TThreadStatusOwner {
  std::string name;
  ~TThreadStatusOwner() {
    if (!name.empty()) ThreadStatusRemove(name);
  }
};
thread_local TThreadStatusOwner tStatusOwner;

// The number of a log file name ("0.log", "12.log"); -1 for any other name.
int64_t LogFileNumber(std::string_view name) {
  if (name.size() < 5 || name.size() > 15 || name.substr(name.size() - 4) != ".log") return -1;
  const std::string_view digits = name.substr(0, name.size() - 4);
  if (digits.size() > 1 && digits[0] == '0') return -1;
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Deletes the file numbered max and moves every older file up by one. The directory is listed once, so the
// work follows the files that exist, not the value of "log.file.max".
void RotateLocked() {
  gLogFile.Close();
  // Read afresh (a file object of its own: the log may rotate in any thread, before the settings are loaded).
  const TSettingKey& row = *FindSettingKey("log.file.max");
  const int max =
      std::clamp(TIniFile(MainDir + "Tolvane.ini").ReadInteger("Setup", row.key, row.number), row.min, row.max);
  auto name = [](int64_t n) { return LogsDir + std::to_string(n) + ".log"; };
  std::vector<int64_t> numbers;
  for (const std::string& entry : platform::ListDirectory(LogsDir)) {
    const int64_t n = LogFileNumber(entry);
    if (n == max) platform::RemoveFile(name(n));
    if (n >= 0 && n < max) numbers.push_back(n);
  }
  std::sort(numbers.rbegin(), numbers.rend());
  for (int64_t n : numbers) platform::RenameFile(name(n), name(n + 1));
}

// The date check and one write of lines of that date; a text the file cannot take goes to standard error.
void WriteFileLinesLocked(std::string_view date, const std::string& lines) {
  if (date != gLastFileDate && !LogsDir.empty()) {
    RotateLocked();
    gLastFileDate = date;
  }
  // A line the file cannot take (disk full, directory gone) goes to standard error instead.
  if (LogsDir.empty() || WriteLogFileLocked(lines) || gEcho) return;
  for (size_t at = 0; at < lines.size();) {
    size_t end = lines.find("\r\n", at);
    if (end == std::string::npos) end = lines.size();
    std::fprintf(stderr, "%.*s\n", static_cast<int>(end - at), lines.data() + at);
    at = end + 2;
  }
}

}  // namespace

void SetLogEcho(bool on) { gEcho = on; }

namespace {
std::atomic<TLogTap> gTap{nullptr};
}  // namespace

void SetLogTap(TLogTap tap) { gTap = tap; }

void MarkLogRotationDue() {
  std::lock_guard<std::recursive_mutex> guard(LogLock);
  gLastFileDate.clear();
}

void ReopenLogFile() {
  std::lock_guard<std::recursive_mutex> guard(LogLock);
  gLogFile.Close();
}

namespace {
// "YYYY/MM/DD hh:mm:ss", as "%04d/%02d/%02d %02d:%02d:%02d" prints it.
constexpr size_t kStampSize = 19;
void AppendStamp(std::string& out, const platform::TLocalTime& t) {
  if (t.year < 0 || t.year > 9999 || t.month < 0 || t.month > 99 || t.day < 0 || t.day > 99 || t.hour < 0 ||
      t.hour > 99 || t.minute < 0 || t.minute > 99 || t.second < 0 || t.second > 99) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    out.append(stamp);
    return;
  }
  char s[kStampSize];
  const auto two = [&s](size_t at, int v) {
    s[at] = static_cast<char>('0' + v / 10);
    s[at + 1] = static_cast<char>('0' + v % 10);
  };
  two(0, t.year / 100);
  two(2, t.year % 100);
  s[4] = '/';
  two(5, t.month);
  s[7] = '/';
  two(8, t.day);
  s[10] = ' ';
  two(11, t.hour);
  s[13] = ':';
  two(14, t.minute);
  s[16] = ':';
  two(17, t.second);
  out.append(s, kStampSize);
}
}  // namespace

void Log(uint16_t level, std::string_view text) {
  try {
    if (const TLogTap tap = gTap; tap != nullptr && (level & (kLogError | kLogWarning)) != 0) tap(level, text);
    const uint16_t threadMask = LogThreadMask, viewMask = LogViewMask, fileMask = LogFileMask;
    if (((threadMask | viewMask | fileMask) & level) == 0) return;
    // The stamp is made once per thread and second (the local time conversion takes a process-wide lock), and
    // the thread's id once per thread. The line is built in one string, with room for the CR LF the file gets.
    thread_local int64_t tStampSecond = -1;
    thread_local std::string tStamp;
    const int64_t now = platform::UnixNow();
    if (now != tStampSecond) {
      tStamp.clear();
      AppendStamp(tStamp, platform::LocalTimeOf(now));
      tStampSecond = now;
    }
    thread_local const std::string tid = platform::ThreadIdHex();
    std::string line;
    line.reserve(tStamp.size() + tid.size() + text.size() + 6);
    line.append(tStamp);
    line.append(" {").append(tid).append("} ").append(text);
    const size_t lineSize = line.size();

    const bool toThread = (threadMask & level) != 0, toView = (viewMask & level) != 0,
               toFile = (fileMask & level) != 0 && !tHoldFileLines;
    if (toThread && tStatusOwner.name.empty()) tStatusOwner.name = tid;
    const bool echo = gEcho;
    if (echo) std::fprintf(stderr, "%s\n", line.c_str());
    if ((fileMask & level) && tHoldFileLines) {
      // Held back by this thread; a line of another date first writes the lines of the earlier one.
      if (!tHeldFileLines.empty() && std::string_view(tHeldFileLines.data(), 10) != std::string_view(line.data(), 10))
        WriteHeldLogFileLines();
      tHeldFileLines.append(line).append("\r\n");
    }
    if (!toThread && !toView && !toFile) return;
    {
      // One turn of the lock for every output of the line.
      std::lock_guard<std::recursive_mutex> guard(LogLock);
      if (toThread) gThreadStatus[tid].assign(text);
      if (toFile) {
        line.append("\r\n");
        WriteFileLinesLocked(std::string_view(line.data(), 10), line);
        line.resize(lineSize);
      }
      if (toView) {
        if (line.size() > kMaxViewLine) line.resize(kMaxViewLine);
        gBuffer.Add({level, std::move(line)});
        const size_t max = static_cast<size_t>(LogViewMax.load());
        if (gBuffer.lines.size() > max) {
          gBuffer.Trim(max > 10 ? max - 10 : 0);
        } else if (gBuffer.bytes > kMaxViewBytes) {
          gBuffer.Trim(max);
        }
      }
    }
    if (toThread) BumpThreadListChanged();
  } catch (...) {
    // The log never raises; a line that cannot be built is lost.
  }
}

void HoldLogFileLines(bool on) {
  if (!on) WriteHeldLogFileLines();
  tHoldFileLines = on;
}

void WriteHeldLogFileLines() {
  if (tHeldFileLines.empty()) return;
  try {
    std::lock_guard<std::recursive_mutex> guard(LogLock);
    WriteFileLinesLocked(std::string_view(tHeldFileLines.data(), 10), tHeldFileLines);
  } catch (...) {
    // The log never raises.
  }
  tHeldFileLines.clear();
  constexpr size_t kKeptCapacity = 64 * 1024;
  if (tHeldFileLines.capacity() > kKeptCapacity) std::string().swap(tHeldFileLines);
}

void ThreadStatusSet(const std::string& name, const std::string& text) {
  {
    std::lock_guard<std::recursive_mutex> guard(LogLock);
    gThreadStatus[name] = text;
  }
  BumpThreadListChanged();
}

void ThreadStatusRemove(const std::string& name) {
  {
    std::lock_guard<std::recursive_mutex> guard(LogLock);
    gThreadStatus.erase(name);
    gTaskProgress.erase(name);
    gThreadNames.erase(name);
  }
  BumpThreadListChanged();
}

std::vector<std::pair<std::string, std::string>> ThreadStatusSnapshot() {
  std::lock_guard<std::recursive_mutex> guard(LogLock);
  return {gThreadStatus.begin(), gThreadStatus.end()};
}

void TaskProgressSet(const std::string& item, int64_t done, int64_t wanted) {
  thread_local const std::string tid = platform::ThreadIdHex();
  std::lock_guard<std::recursive_mutex> guard(LogLock);
  std::vector<TTaskProgress>& items = gTaskProgress[tid];
  for (TTaskProgress& p : items)
    if (p.item == item) {
      p.done = done;
      p.wanted = wanted;
      return;
    }
  items.push_back({item, done, wanted});
}

void ThreadDisplayNameSet(const std::string& id, std::string name) {
  std::lock_guard<std::recursive_mutex> guard(LogLock);
  gThreadNames[id] = std::move(name);
}

std::string ThreadDisplayName(const std::string& id) {
  std::lock_guard<std::recursive_mutex> guard(LogLock);
  const auto it = gThreadNames.find(id);
  return it == gThreadNames.end() ? std::string() : it->second;
}

std::vector<std::pair<std::string, std::vector<TTaskProgress>>> TaskProgressSnapshot() {
  std::lock_guard<std::recursive_mutex> guard(LogLock);
  return {gTaskProgress.begin(), gTaskProgress.end()};
}

int32_t TakeThreadListChanged() { return gThreadListChanged.exchange(0); }

void LogDisplayTransfer() {
  std::lock_guard<std::recursive_mutex> guard(LogLock);
  const size_t max = static_cast<size_t>(LogViewMax.load());
  // Room for one more line below max, made in one step.
  if (gDisplay.lines.size() >= max) gDisplay.Trim(max > 0 ? max - 1 : 0);
  for (TLogLine& l : gBuffer.lines) {
    if (l.level >= kLogWarning) {
      if (l.level == kLogWarning)
        ++gWarningCount;
      else
        ++gErrorCount;
      gWarnings.Add(l);
    }
    gDisplay.Add(std::move(l));
  }
  gBuffer.Clear();
  gDisplay.Trim(SIZE_MAX);
  gWarnings.Trim(SIZE_MAX);
}

std::vector<TLogLine> LogDisplaySnapshot() {
  std::lock_guard<std::recursive_mutex> guard(LogLock);
  return gDisplay.lines;
}

std::vector<TLogLine> LogWarningsSnapshot() {
  std::lock_guard<std::recursive_mutex> guard(LogLock);
  return gWarnings.lines;
}

size_t LogBufferedCount() {
  std::lock_guard<std::recursive_mutex> guard(LogLock);
  return gBuffer.lines.size();
}

size_t LogViewBytes() {
  std::lock_guard<std::recursive_mutex> guard(LogLock);
  return gBuffer.bytes + gDisplay.bytes + gWarnings.bytes;
}

std::string LogWarningsCaption() {
  std::lock_guard<std::recursive_mutex> guard(LogLock);
  std::string s;
  if (gErrorCount > 0) s = std::to_string(gErrorCount) + (gErrorCount == 1 ? " Error" : " Errors");
  if (gWarningCount > 0) {
    if (!s.empty()) s += " " + GetText("Log", "", "and") + " ";
    s += std::to_string(gWarningCount) + (gWarningCount == 1 ? " Warning" : " Warnings");
  }
  return s;
}

void ClearLogDisplay() {
  std::lock_guard<std::recursive_mutex> guard(LogLock);
  gDisplay.Clear();
  gBuffer.Clear();
}

void ClearLogWarnings() {
  std::lock_guard<std::recursive_mutex> guard(LogLock);
  gWarnings.Clear();
  gWarningCount = gErrorCount = 0;
}

std::string HideSecret(std::string_view command) {
  size_t blank = command.find(' ');
  if (blank == std::string_view::npos) return std::string(command);
  return std::string(command.substr(0, blank + 1)) + "[...]";
}

}  // namespace tolvane
