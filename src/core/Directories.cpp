/*
 * Works out where the program keeps its data and prepares those directories. DefaultMainDir
 * proposes a main directory, and InitDirectories settles it, sets the global directory paths, and
 * creates the data directories with the configured access modes. The instance name, socket path
 * and lock path are derived from MainDir, so they are meaningful only after InitDirectories has
 * succeeded.
 */
#include "core/Directories.h"

#include <cstdlib>

#include "core/Globals.h"
#include "core/IniFile.h"
#include "core/InternalGroups.h"
#include "platform/FileOps.h"
#include "platform/FileSystem.h"

namespace tolvane {

std::string DefaultMainDir(const std::string& optionValue) {
  std::string dir = optionValue;
  // The option comes first, then TOLVANE_HOME, both taken as they stand; the XDG_DATA_HOME and
  // HOME fallbacks get a subdirectory added.
  if (dir.empty()) {
    const char* home = std::getenv("TOLVANE_HOME");
    if (home && *home) dir = home;
  }
  if (dir.empty()) {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg) {
      dir = std::string(xdg) + "/tolvane";
    } else {
      const char* home = std::getenv("HOME");
      dir = std::string(home && *home ? home : ".") + "/.local/share/tolvane";
    }
  }
  // A relative path is made absolute now, because InitDirectories later changes the current
  // directory.
  if (dir.front() != '/') dir = platform::IncludeTrailingSlash(platform::CurrentDirectory()) + dir;
  return platform::IncludeTrailingSlash(dir);
}

std::string ResolveDirectory(const std::string& value, const std::string& def, const std::string& base) {
  std::string v = value.empty() ? def : value;
  v = platform::IncludeTrailingSlash(v);
  if (v.front() != '/') v = platform::IncludeTrailingSlash(base) + v;
  return v;
}

bool InitDirectories(const std::string& mainDirCandidate, std::string* error) {
  std::string main = mainDirCandidate;
  // Mailboxes, outboxes, logs and accounts are private: nothing is created readable by others.
  platform::SetCreationModes(false);
  if (!platform::ForceDirectories(main)) {
    *error = "cannot create the main directory " + main;
    return false;
  }
  {
    // This first read serves only to find "Main", which may move the main directory; a relative
    // value is taken below the candidate.
    TIniFile ini(main + "Tolvane.ini");
    main = ResolveDirectory(ini.ReadString("Directories", "Main", ""), main, main);
  }
  if (!platform::ForceDirectories(main) || !platform::SetCurrentDirectory(main)) {
    *error = "cannot use the main directory " + main;
    return false;
  }
  MainDir = platform::IncludeTrailingSlash(platform::CanonicalPath(main));
  // Opened again because MainDir may now differ from the candidate; the remaining settings come
  // from the file in the final place.
  TIniFile ini(MainDir + "Tolvane.ini");
  auto key = [&ini](const char* name, const std::string& def) {
    return ResolveDirectory(ini.ReadString("Directories", name, ""), def, MainDir);
  };
  // The order matters, since later defaults build on earlier results: with Groups set to "/srv/g",
  // NewsOutDir defaults to "/srv/g/News.Out/".
  ScriptsDir = key("Scripts", MainDir);
  ModulesDir = key("Modules", ScriptsDir);
  LogsDir = key("Logs", MainDir + "Logs");
  ServerDir = key("Server", MainDir + "Server");
  GroupsDir = key("Groups", MainDir + "Groups");
  MailsDir = key("Mails", MainDir + "Mails");
  NewsOutDir = key("News.Out", GroupsDir + "News.Out");
  NewsErrDir = key("News.Err", GroupsDir + "News.Err");
  MailOutDir = key("Mail.Out", MailsDir + "Mail.Out");
  // "local.filemode.group" = 1 lets the group read what is created (a shared family or workgroup
  // installation); the directories are set to match, so a directory left open by an older start is closed.
  // Read here, before the settings object exists (the directories come first); described in the settings table.
  const bool groupRead = ini.ReadBool("Setup", "local.filemode.group", false);
  platform::SetCreationModes(groupRead);
  platform::SetDirectoryModes(MainDir, groupRead);
  // ScriptsDir and ModulesDir are not in this list, so they are neither created nor given new
  // modes here.
  for (const std::string* d : {&LogsDir, &ServerDir, &GroupsDir, &MailsDir, &NewsOutDir, &NewsErrDir, &MailOutDir}) {
    platform::ForceDirectories(*d);
    platform::SetDirectoryModes(*d, groupRead);
  }
  ReadInternalGroupNames(ini);
  return true;
}

std::string InstanceMutexName() {
  std::string name;
  // Letters are lowered and anything but ASCII letters and digits becomes "_", so "/srv/Tol/" ends
  // the name as "_srv_tol_".
  for (char c : MainDir) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    name += ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) ? c : '_';
  }
  return "mutexTolvane.App." + name;
}

std::string ControlSocketPath() { return MainDir + "tolvane.sock"; }
std::string InstanceLockPath() { return MainDir + ".tolvane.lock"; }

}  // namespace tolvane
