/*
 * Builds one merged group list from the files of all configured servers. Each file's lines are
 * appended to a shared vector of entries, which is sorted and merged after every file, so it is
 * ordered and free of duplicates before the next one is added. Group files are read before
 * description files, and the text is written only when both passes end without a stop. The
 * up-to-date marker is set last, after a successful write.
 */
#include "maintenance/ThreadRebuildGlobalLists.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "config/CfgTolvane.h"
#include "core/Globals.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/TextLines.h"
#include "core/Utils.h"
#include "platform/FileSystem.h"

namespace tolvane {

namespace {

constexpr size_t kMaxDescription = 255;

bool LessNoCase(const TThreadRebuildGlobalLists::TEntry& a, const TThreadRebuildGlobalLists::TEntry& b) {
  return LowerCase(a.name) < LowerCase(b.name);
}

// Sorts by name without regard to case (stable: of equal names the earlier one stays first) and merges equal
// names into the first: the longer description is kept, and it is listed when either was.
void SortAndMerge(std::vector<TThreadRebuildGlobalLists::TEntry>& entries) {
  // Sorting brings equal names together, so the loop below need only compare with the last merged
  // entry. "Comp.Lang.C", listed without a description, and "comp.lang.c", unlisted with "C talk",
  // become "Comp.Lang.C", listed, with "C talk".
  std::stable_sort(entries.begin(), entries.end(), LessNoCase);
  std::vector<TThreadRebuildGlobalLists::TEntry> merged;
  merged.reserve(entries.size());
  for (auto& e : entries) {
    if (!merged.empty() && SameText(merged.back().name, e.name)) {
      auto& keep = merged.back();
      // Only a strictly longer description replaces the kept one; at equal length the earlier
      // stays.
      if (e.description.size() > keep.description.size()) keep.description = std::move(e.description);
      keep.listed = keep.listed || e.listed;
      continue;
    }
    merged.push_back(std::move(e));
  }
  entries = std::move(merged);
}

// Position of the first blank or TAB, or npos.
size_t FirstBlank(std::string_view line) { return line.find_first_of(" \t"); }

// A damaged line (control bytes in the name) names no group.
bool UsableName(std::string_view name) {
  // Blank lines and lines that begin with a blank or TAB end up here with an empty name.
  if (name.empty()) return false;
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and be taken
  // for control bytes.
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

TThreadRebuildGlobalLists::TThreadRebuildGlobalLists()
    : TTaskThread(GetText("Log", "Thread.RebuildGlobalLists", "{rebuild global lists}")) {}

// untrusted: "groups.txt" and "grpdescs.txt" hold what remote servers sent.
void TThreadRebuildGlobalLists::AddGroupsText(std::vector<TEntry>& entries, const std::string& text) {
  for (std::string_view line : SplitLfLineViews(text)) {
    // Without a blank FirstBlank gives npos, and substr then takes the whole line as the name.
    // Anything after the name is ignored.
    const std::string_view name = line.substr(0, FirstBlank(line));
    if (UsableName(name)) entries.push_back({std::string(name), {}, true});
  }
  SortAndMerge(entries);
}

void TThreadRebuildGlobalLists::AddDescriptionsText(std::vector<TEntry>& entries, const std::string& text) {
  // The views point into `text`, so names and descriptions are copied into strings before they are
  // stored.
  const std::vector<std::string_view> lines = SplitLfLineViews(text);
  // The record of an unanswered command (a few lines beginning with "#") is no list.
  if (lines.size() <= 3 && !lines.empty() && !lines[0].empty() && lines[0][0] == '#') return;
  for (std::string_view line : lines) {
    const size_t blank = FirstBlank(line);
    const std::string_view name = line.substr(0, blank);
    if (!UsableName(name)) continue;
    std::string description;
    if (blank != std::string_view::npos) {
      std::string_view rest = line.substr(blank + 1);
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      // Cut after the leading blanks are gone, so they don't use up the limit, and before the
      // trailing ones are removed, so a cut that ends on a blank leaves none behind.
      rest = rest.substr(0, kMaxDescription);
      while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
      description = std::string(rest);
    }
    // Not listed: a description alone does not bring a group into the output, it only adds to a
    // name that some "groups.txt" holds.
    entries.push_back({std::string(name), std::move(description), false});
  }
  SortAndMerge(entries);
}

std::string TThreadRebuildGlobalLists::AllDescsText(const std::vector<TEntry>& entries, int* lines) {
  std::string out;
  std::string last;
  int n = 0;
  for (const TEntry& e : entries) {
    // The comparison with the last written name drops neighbouring duplicates even if the caller
    // passes entries that were not merged.
    if (!e.listed || SameText(e.name, last)) continue;
    // A group without a description gets "?", so every line has both columns.
    out += e.name + "\t" + (e.description.empty() ? std::string("?") : e.description) + "\r\n";
    last = e.name;
    ++n;
  }
  if (lines != nullptr) *lines = n;
  return out;
}

void TThreadRebuildGlobalLists::Execute() {
  LogStart();
  // Caught here so that LogEnd still runs after a failed rebuild.
  try {
    Rebuild();
  } catch (const std::exception& e) {
    Log(kLogError, GetText("Log", "Error", "Error") + ": " + e.what());
  }
  LogEnd();
}

void TThreadRebuildGlobalLists::Rebuild() {
  if (CfgTolvane == nullptr) return;
  // Taken before the marker is checked and held until it is set, so two rebuilds can't overlap;
  // the second then sees the first one's result.
  std::lock_guard<std::recursive_mutex> guard(GlobalListsLock);
  const std::string allDescs = ServerDir + "alldescs.txt";
  // A missing list is never up to date, whatever the marker says.
  if (!CfgTolvane->GlobalListsChanged() && platform::FileExists(allDescs)) {
    Log(kLogInfo, GetText("Log", "Info.RebuildGlLists.AlreadyUpToDate", "Lists are already up to date."));
    return;
  }
  const auto servers = CfgTolvane->ServerList();
  std::vector<TEntry> entries;
  auto eachServerFile = [&](const char* file, void (*add)(std::vector<TEntry>&, const std::string&)) {
    for (int i = 0; i < servers->Count() && !StopWanted(); ++i) {
      const std::string server = servers->Field(i, 0);
      const std::string path = ServerDir + server + "/" + file;
      std::string text;
      // A server without the file, or with one that can't be read, is passed over and the others
      // still count.
      if (server.empty() || !platform::FileExists(path) || !platform::ReadFileText(path, &text)) continue;
      Log(kLogInfo, server + " " + file + " (" + std::to_string(SplitLfLineViews(text).size()) + ") ...");
      add(entries, text);
    }
  };
  // Groups first: the sort is stable, so the spelling in the output is that of the first server
  // whose "groups.txt" names the group, not that of a description file.
  eachServerFile("groups.txt", &AddGroupsText);
  eachServerFile("grpdescs.txt", &AddDescriptionsText);
  // The passes end early on a stop, so the entries may be incomplete and must not replace the
  // existing list.
  if (StopWanted()) return;
  int lines = 0;
  const std::string text = AllDescsText(entries, &lines);
  if (!platform::WriteFileAtomic(allDescs, text)) {
    Log(kLogError, GetText("Log", "Error", "Error") + ": " + allDescs + " could not be written");
    return;
  }
  Log(kLogInfo, FillText(GetText("Log", "Info.RebuildGlLists.XEntries", "%s entries."), {std::to_string(lines)}));
  // A stop seen here keeps the new file but leaves the marker alone, so the next run builds the
  // list again.
  if (StopWanted()) return;
  CfgTolvane->SetGlobalListsUpToDate();
}

}  // namespace tolvane
