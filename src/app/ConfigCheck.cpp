/*
 * Checks or prints the configuration of one installation without starting the daemon. Both
 * commands first settle MainDir through ResolveMainDir, since the readers below build their paths
 * from that global. Problems come from two sources: direct checks that return or append texts, and
 * loaders that merely log, whose messages CollectLog diverts into the same list. CollectLog works
 * through process-wide state (log tap, masks, two globals), so its calls must not nest or overlap.
 */
#include "app/ConfigCheck.h"

#include <cstdio>

#include "accounts/IPAccessCheck.h"
#include "config/ConfigList.h"
#include "core/Directories.h"
#include "core/Globals.h"
#include "core/IniFile.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "filters/FiltersMail.h"
#include "filters/FiltersNews.h"
#include "platform/FileSystem.h"

namespace tolvane {

namespace {

std::vector<std::string>* gCollected = nullptr;  // main thread, while a loader runs under CollectLog
// The tap is a lambda without captures, so the prefix reaches it through this global.
std::string gCollectPrefix;

// Runs `load` and adds every warning and error it logs to *out, each prefixed with `prefix`.
template <typename F>
void CollectLog(const std::string& prefix, std::vector<std::string>* out, F load) {
  gCollected = out;
  gCollectPrefix = prefix;
  SetLogTap([](uint16_t, std::string_view text) {
    if (gCollected != nullptr) gCollected->push_back(gCollectPrefix + std::string(text));
  });
  // Kept so that logging goes on as configured once load() has returned.
  const uint16_t masks[] = {LogViewMask, LogFileMask, LogThreadMask};
  LogViewMask = LogFileMask = LogThreadMask = 0;  // the check writes no log file
  load();
  LogViewMask = masks[0];
  LogFileMask = masks[1];
  LogThreadMask = masks[2];
  SetLogTap(nullptr);
  gCollected = nullptr;
}

// The load result is dropped, so a file that cannot be read adds no problem of its own.
TConfigList ListFile(const char* name) {
  TConfigList list;
  (void)list.LoadFromFile(MainDir + name);
  return list;
}

// Names are checked because directories are named after them. For SrvPOP3.hst the "/" of a suffix
// is replaced first: "pop.example.org/work" is judged as "pop.example.org-work". A Pulls.hst line
// yields one problem at most, as the lookup in Server.hst is made just for usable names.
void ListFileProblems(std::vector<std::string>* out) {
  const TConfigList servers = ListFile("Server.hst");
  for (const char* file : {"Server.hst", "SrvPOP3.hst", "SrvSMTP.hst", "Groups.hst"}) {
    const TConfigList list = ListFile(file);
    const bool pop3 = std::string_view(file) == "SrvPOP3.hst";
    for (int i = 0; i < list.Count(); ++i) {
      std::string name = list.Field(i, 0);
      if (pop3) std::replace(name.begin(), name.end(), '/', '-');  // a POP3 server's directory name
      if (!platform::IsSafePathComponent(name))
        out->push_back(std::string(file) + ": " + list.Line(i) + ": name not usable as a directory name");
    }
  }
  const TConfigList pulls = ListFile("Pulls.hst");
  for (int i = 0; i < pulls.Count(); ++i) {
    if (!platform::IsSafePathComponent(pulls.Field(i, 0)) || !platform::IsSafePathComponent(pulls.Field(i, 1)))
      out->push_back("Pulls.hst: " + pulls.Line(i) + ": name not usable as a directory name");
    else if (servers.IndexOfName(pulls.Field(i, 1)) < 0)
      out->push_back("Pulls.hst: " + pulls.Line(i) + ": server " + pulls.Field(i, 1) + " is not in Server.hst");
  }
}

// Parses every filter line of the file, whatever section it stands in.
void ParseEveryFilterLine(TFiltersBase& filters) {
  // Takes the raw lines and not a section, so a mistake in a section that nothing selects is found
  // too. The parse result is ignored because the caller gathers the logged message.
  for (const std::string& raw : filters.FileLines()) {
    const std::string line = Trim(raw);
    if (!line.empty() && filters.IsFilterLine(line)) (void)filters.ParseAndAddLine(line);
  }
}

// MainDir from the option and "Main" of "Directories", as the start resolves it; false when it does not exist.
bool ResolveMainDir(const std::string& mainDirOption) {
  // Two steps: the default directory is found first, then the Tolvane.ini in it may point
  // elsewhere. A relative or empty "Main" is resolved against the first directory.
  std::string main = DefaultMainDir(mainDirOption);
  main = ResolveDirectory(TIniFile(main + "Tolvane.ini").ReadString("Directories", "Main", ""), main, main);
  if (!platform::DirectoryExists(main)) {
    std::fprintf(stderr, "tolvane: no main directory %s\n", main.c_str());
    return false;
  }
  // Set last, so a failed lookup leaves the global alone.
  MainDir = main;
  return true;
}

}  // namespace

// The filter and access objects are temporaries that exist to make their parsers log; nothing is
// kept from them. The result follows the order of the calls, so one file's problems stand
// together.
std::vector<std::string> ConfigurationProblems() {
  std::vector<std::string> out;
  const TIniFile ini(MainDir + "Tolvane.ini");
  for (std::string& p : SettingsFileProblems(ini)) out.push_back(std::move(p));
  ListFileProblems(&out);
  CollectLog("IPAccess.hst: ", &out,
             [] { TIPAccessCheck check(MainDir + "IPAccess.hst", [](uint32_t) { return false; }); });
  CollectLog(std::string(kScoreFileName) + ": ", &out, [] {
    TFiltersNews scores(MainDir + std::string(kScoreFileName));
    ParseEveryFilterLine(scores);
  });
  CollectLog(std::string(kMailFilterFileName) + ": ", &out, [] {
    TFiltersMail filters(MainDir + std::string(kMailFilterFileName));
    ParseEveryFilterLine(filters);
  });
  return out;
}

// Problems go to standard output, while a missing main directory is reported on standard error;
// both give exit code 1.
int CheckConfigCommand(const std::string& mainDirOption) {
  if (!ResolveMainDir(mainDirOption)) return 1;
  const std::vector<std::string> problems = ConfigurationProblems();
  for (const std::string& p : problems) std::printf("%s\n", p.c_str());
  if (problems.empty()) std::printf("%s: no mistakes found\n", MainDir.c_str());
  return problems.empty() ? 0 : 1;
}

int PrintConfigCommand(const std::string& mainDirOption) {
  if (!ResolveMainDir(mainDirOption)) return 1;
  for (const std::string& line : SettingsNotDefault(TIniFile(MainDir + "Tolvane.ini")))
    std::printf("%s\n", line.c_str());
  return 0;
}

}  // namespace tolvane
