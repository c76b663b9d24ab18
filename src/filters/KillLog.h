#pragma once
// The kill log "Kills.log" in GroupsDir: one line per article a pull killed by its score,
//   server TAB group TAB score TAB overview line (as the server sent it, with its TABs) CR LF
// appended under LogLock (the purge rewrites the file under the same lock).
// Thread safety: may be called from any thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane {

inline constexpr std::string_view kKillLogFileName = "Kills.log";

// GroupsDir + "Kills.log".
std::string KillLogPath();
// The line without its line end.
std::string FormatKillLogLine(std::string_view server, std::string_view group, int32_t score,
                              std::string_view overviewLine);
// Appends the line in one write, creating the file; false (logged at Warning) when it cannot be written.
bool AppendKillLog(std::string_view server, std::string_view group, int32_t score, std::string_view overviewLine);

}  // namespace tolvane
