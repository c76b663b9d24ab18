#pragma once
// The kill log as the dashboard shows it: the lines of "Kills.log" split into their columns, filtered and
// sorted, and the retrieval of chosen lines: each line's Message-ID goes into "getmids.txt" of the line's
// server (without "!"), and the line leaves the kill log, so that the next pull from that server fetches the
// article. A line is named by a key made from its text, so a line that changed or went meanwhile (a purge, a
// second page) is simply not found.
//
// Thread safety: any thread; the file is read and rewritten under LogLock, the queue files are written
// under GetMidsLock, never both at once.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

struct TKillLogEntry {
  std::string line;  // as in the file, without its line end
  uint64_t key = 0;
  std::string server, group;
  int32_t score = 0;
  std::string number, subject, from, date, mid;
};

uint64_t KillLogKey(std::string_view line);
TKillLogEntry ParseKillLogLine(const std::string& line);
// The lines of `path` (the kill log, read under LogLock); empty when it does not exist.
std::vector<TKillLogEntry> ReadKillLog(const std::string& path);

struct TKillLogFilter {
  std::string group;                // a part of the group name, case-insensitive; "" any
  std::string text;                 // a part of subject, sender or Message-ID, case-insensitive; "" any
  std::optional<int32_t> maxScore;  // only scores at or below it
  std::string sort = "";            // a column: server, group, score, subject, from, date, mid; "" file order
  bool descending = false;
};
std::vector<TKillLogEntry> FilterKillLog(std::vector<TKillLogEntry> entries, const TKillLogFilter& filter);

struct TKillLogRetrieval {
  int queued = 0;
  std::vector<std::string> refused;  // one text per line that could not be queued
};
// Queues the Message-IDs of the lines with these keys and removes the queued lines from the kill log at `path`.
// `serverDir` gives a configured news server's directory by name ("" when not configured).
TKillLogRetrieval RetrieveKillLogLines(const std::string& path, const std::vector<uint64_t>& keys,
                                       const std::function<std::string(const std::string&)>& serverDir);

}  // namespace tolvane
