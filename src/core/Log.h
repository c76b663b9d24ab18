#pragma once
// The log: one call with a level and a text feeds up to three outputs, each selected by its mask:
// the on-screen buffer (kept in memory for a user interface), the thread-status list and the log file
// "0.log" in LogsDir, rotated by number at each start and at each change of date. The file stays open between
// lines and is reopened at each rotation and reload; every write holds whole lines (one line, or the lines a
// thread held back, see HoldLogFileLines), so lines of different threads never interleave; a line the file
// cannot take goes to standard error.
// Thread safety: every function may be called from any thread; the outputs are guarded by LogLock.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane {

inline constexpr uint16_t kLogError = 0x8000;
inline constexpr uint16_t kLogWarning = 0x4000;
inline constexpr uint16_t kLogSystem = 0x0800;
inline constexpr uint16_t kLogInfo = 0x0080;
inline constexpr uint16_t kLogDetail = 0x0040;
inline constexpr uint16_t kLogDebug = 0x0008;
inline constexpr uint16_t kLogStatus = 0x0004;

// The three masks ("log.view.mask", "log.file.mask", "log.thread.mask") and "log.view.max"; set by LoadSettings.
extern std::atomic<uint16_t> LogViewMask, LogFileMask, LogThreadMask;
extern std::atomic<int32_t> LogViewMax;

// Writes the text to every output whose mask holds the level. Never raises.
void Log(uint16_t level, std::string_view text);

// While on, the calling thread's lines for "0.log" are held back and written together, in one write, by
// WriteHeldLogFileLines (and when it is switched off): a server connection holds the lines of a command until
// just before its reply goes out. The other outputs get every line at once. Only the calling thread.
void HoldLogFileLines(bool on);
void WriteHeldLogFileLines();

// Echo every line that reaches any output to standard error as well (option --log-stderr).
void SetLogEcho(bool on);
// While set, every warning and error goes to `tap` as well, whatever the masks (the configuration check
// collects the mistakes the loaders name). Set and cleared by the main thread while no other thread logs.
using TLogTap = void (*)(uint16_t level, std::string_view text);
void SetLogTap(TLogTap tap);
// Forget the date of the last file line, so the next file line rotates (used at start and by tests).
void MarkLogRotationDue();
// Closes "0.log"; the next line opens it again (recreating a file another program removed). Used on a reload.
void ReopenLogFile();

// Thread-status list: name=value entries; each change bumps ThreadListChanged.
void ThreadStatusSet(const std::string& name, const std::string& text);
void ThreadStatusRemove(const std::string& name);
std::vector<std::pair<std::string, std::string>> ThreadStatusSnapshot();
// Progress of the calling thread's work per item (a task's groups: articles done of wanted), for the status
// report; an item set again replaces its numbers. Dropped with the thread's status entry (ThreadStatusRemove of
// the thread's id) when the thread ends.
struct TTaskProgress {
  std::string item;
  int64_t done = 0, wanted = 0;
};
void TaskProgressSet(const std::string& item, int64_t done, int64_t wanted);
// The display name of a worker thread ("{newsjobs news.example.com,119}") by its id, for the status report;
// dropped with the thread's status entry.
void ThreadDisplayNameSet(const std::string& id, std::string name);
std::string ThreadDisplayName(const std::string& id);
// Every thread's progress items in the order they were first set, by the thread's status name (its id).
std::vector<std::pair<std::string, std::vector<TTaskProgress>>> TaskProgressSnapshot();
// Change counter of the thread-status list (atomic); TakeThreadListChanged reads and clears it.
int32_t TakeThreadListChanged();

// The on-screen log as a user interface would show it: lines moved from the buffer by LogDisplayTransfer. The
// buffer, the display and the warning list each hold at most 4 MB of text (the oldest lines go first), and a
// line longer than 8 KB is cut for them; "log.view.max" bounds the lines of the first two.
struct TLogLine {
  uint16_t level;
  std::string text;
};
// Display transfer of the timer: moves the buffered lines to the display and copies warnings and errors to the
// warning/error list.
void LogDisplayTransfer();
std::vector<TLogLine> LogDisplaySnapshot();
std::vector<TLogLine> LogWarningsSnapshot();
size_t LogBufferedCount();
// The text bytes the three on-screen lists hold together (each is bounded; see Log.cpp).
size_t LogViewBytes();
// "2 Errors and 1 Warning" as the warning/error tab shows it; "" when there are none.
std::string LogWarningsCaption();
void ClearLogDisplay();   // clears the on-screen log and the waiting buffer
void ClearLogWarnings();  // clears the warning/error list and its counts

// Hides a password or other secret in a logged command: everything after the first blank becomes "[...]".
std::string HideSecret(std::string_view command);

}  // namespace tolvane
