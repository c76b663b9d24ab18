/*
 * Builds one kill log entry per killed article and appends it to the log file in GroupsDir under
 * the shared log lock, reporting a failed write both in the program log and to the caller.
 */
#include "filters/KillLog.h"

#include <mutex>

#include "core/Globals.h"
#include "core/Log.h"
#include "platform/FileSystem.h"

namespace tolvane {

std::string KillLogPath() { return GroupsDir + std::string(kKillLogFileName); }

std::string FormatKillLogLine(std::string_view server, std::string_view group, int32_t score,
                              std::string_view overviewLine) {
  std::string line;
  // The 16 spare bytes cover the three TABs and a score of up to 11 characters.
  line.reserve(server.size() + group.size() + overviewLine.size() + 16);
  line.append(server).append("\t").append(group).append("\t").append(std::to_string(score)).append("\t");
  // untrusted: the overview line from the remote server; a line end inside would split the entry.
  for (char c : overviewLine) line += (c == '\r' || c == '\n') ? ' ' : c;
  return line;
}

bool AppendKillLog(std::string_view server, std::string_view group, int32_t score, std::string_view overviewLine) {
  const std::string path = KillLogPath();
  const std::string line = FormatKillLogLine(server, group, score, overviewLine) + "\r\n";
  bool ok;
  {
    // The guard's block ends before Log is called, so the warning is written after this lock is
    // released.
    std::lock_guard<std::recursive_mutex> guard(LogLock);
    ok = platform::AppendToFile(path, line);
  }
  if (!ok) Log(kLogWarning, "Couldn't write " + path);
  return ok;
}

}  // namespace tolvane
