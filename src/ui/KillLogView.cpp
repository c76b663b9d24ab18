/*
 * Turns kill log lines into entries, filters and sorts them, and moves chosen lines to the
 * Message-ID queue. ParseKillLogLine gives an entry the key of its own text, and
 * RetrieveKillLogLines finds lines again by that key alone, so no position in the file is kept
 * between listing and fetching. Retrieval reads the file twice: once to choose and queue, then
 * again under LogLock to drop the queued lines.
 */
#include "ui/KillLogView.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "core/DateTime.h"
#include "core/Globals.h"
#include "core/Log.h"
#include "core/TextLines.h"
#include "core/Utils.h"
#include "platform/FileSystem.h"
#include "servers/GetMids.h"
#include "core/TextLines.h"

namespace tolvane {

namespace {

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool Contains(const std::string& haystack, const std::string& lowerNeedle) {
  return lowerNeedle.empty() || Lower(haystack).find(lowerNeedle) != std::string::npos;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::string text;
  if (!platform::FileExists(path) || !platform::ReadFileText(path, &text)) return {};
  std::vector<std::string> lines;
  // Blank lines are dropped here, so they also vanish from the file when RetrieveKillLogLines
  // rewrites it.
  for (std::string& l : SplitAnyEndLinesToNul(text))
    if (!l.empty()) lines.push_back(std::move(l));
  return lines;
}

}  // namespace

uint64_t KillLogKey(std::string_view line) {
  uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (unsigned char c : line) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

TKillLogEntry ParseKillLogLine(const std::string& line) {
  TParser f;
  f.Parse(line, '\t');
  TKillLogEntry e;
  e.line = line;
  e.key = KillLogKey(line);
  e.server = f.Item(0, "");
  e.group = f.Item(1, "");
  e.score = f.ItemInt(2, 0);
  e.number = f.Item(3, "");
  e.subject = f.Item(4, "");
  e.from = f.Item(5, "");
  e.date = f.Item(6, "");
  e.mid = f.Item(7, "");
  return e;
}

std::vector<TKillLogEntry> ReadKillLog(const std::string& path) {
  std::vector<std::string> lines;
  {
    // The lock covers only the reading; the parsing below works on a copy.
    std::lock_guard<std::recursive_mutex> guard(LogLock);
    lines = ReadLines(path);
  }
  std::vector<TKillLogEntry> out;
  out.reserve(lines.size());
  for (const std::string& l : lines) out.push_back(ParseKillLogLine(l));
  return out;
}

std::vector<TKillLogEntry> FilterKillLog(std::vector<TKillLogEntry> entries, const TKillLogFilter& filter) {
  const std::string group = Lower(filter.group), text = Lower(filter.text);
  std::erase_if(entries, [&](const TKillLogEntry& e) {
    if (!Contains(e.group, group)) return true;
    // With a maximum of -50, scores -50 and -80 stay and -20 goes.
    if (filter.maxScore && e.score > *filter.maxScore) return true;
    return !(Contains(e.subject, text) || Contains(e.from, text) || Contains(e.mid, text));
  });
  auto field = [&filter](const TKillLogEntry& e) -> std::string {
    if (filter.sort == "server") return Lower(e.server);
    if (filter.sort == "group") return Lower(e.group);
    if (filter.sort == "subject") return Lower(e.subject);
    if (filter.sort == "from") return Lower(e.from);
    if (filter.sort == "mid") return Lower(e.mid);
    // An unknown column gives equal fields for all entries, and the stable sort then leaves the
    // file order.
    return {};
  };
  if (filter.sort == "score") {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const TKillLogEntry& a, const TKillLogEntry& b) { return a.score < b.score; });
  } else if (filter.sort == "date") {
    std::stable_sort(entries.begin(), entries.end(), [](const TKillLogEntry& a, const TKillLogEntry& b) {
      return RfcDateToDateTimeGMT(a.date) < RfcDateToDateTimeGMT(b.date);
    });
  } else if (!filter.sort.empty()) {
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const TKillLogEntry& a, const TKillLogEntry& b) { return field(a) < field(b); });
  }
  // Reversing also turns round entries with equal fields, and with no sort column it shows the
  // last line of the file first.
  if (filter.descending) std::reverse(entries.begin(), entries.end());
  return entries;
}

TKillLogRetrieval RetrieveKillLogLines(const std::string& path, const std::vector<uint64_t>& keys,
                                       const std::function<std::string(const std::string&)>& serverDir) {
  TKillLogRetrieval result;
  const std::set<uint64_t> wanted(keys.begin(), keys.end());
  std::vector<TKillLogEntry> chosen;
  for (TKillLogEntry& e : ReadKillLog(path))
    if (wanted.count(e.key) != 0) chosen.push_back(std::move(e));
  // A multiset, because equal lines share one key: two equal queued lines are stored twice and
  // remove at most two lines below, while a third one appended meanwhile stays.
  std::multiset<std::string> queuedLines;
  for (const TKillLogEntry& e : chosen) {
    const std::string dir = serverDir(e.server);
    if (dir.empty()) {
      result.refused.push_back(e.mid + ": the news server \"" + e.server + "\" is not configured");
    } else if (!IsQueueableMID(e.mid)) {
      result.refused.push_back("\"" + e.mid + "\" is not a Message-ID that can be fetched");
    } else {
      QueueGetMid({dir}, e.mid, false);
      queuedLines.insert(e.line);
      ++result.queued;
    }
  }
  if (queuedLines.empty()) return result;
  // The file is read again below because lines may have been added since the first reading;
  // writing back the old copy would lose them.
  std::lock_guard<std::recursive_mutex> guard(LogLock);
  std::string out;
  bool removed = false;
  for (const std::string& l : ReadLines(path)) {
    auto it = queuedLines.find(l);
    if (it != queuedLines.end()) {
      queuedLines.erase(it);
      removed = true;
      continue;
    }
    out += l + "\r\n";
  }
  // If the second reading fails or finds none of the lines, nothing is written and the file stays
  // as it is.
  if (removed && !platform::WriteFileAtomic(path, out))
    Log(kLogError, path + " could not be written: the retrieved lines are still in it");
  return result;
}

}  // namespace tolvane
