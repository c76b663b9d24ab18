#pragma once
// TConfigEdit: the one way the configuration methods (tolvanectl config, the dashboard) change configuration
// files: "Tolvane.ini", the list files ("Server.hst", "Groups.hst", "Pulls.hst", "SrvPOP3.hst", "SrvSMTP.hst")
// and the "Server.ini" of each server.
//
// A file is read when the edit first touches it, and what told that version apart (size and modification time)
// is noted. The changes are made to its lines in memory, keeping every other line as it was: comments, blank
// lines, the order of sections and keys, keys this program does not know. Commit then writes each changed file
// atomically (temporary name, fsync, rename, directory sync), after checking that no touched file was changed
// on disk since it was read, and that files named by Expect still have the stamp the caller saw; otherwise it
// throws TConfigConflict and writes nothing. Files are written with CR LF line ends.
//
// Thread safety: one object is used by one thread (the main thread); the caller serialises edits.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileSystem.h"

namespace tolvane {

// A file changed on disk since it was read (by hand, or by another editor): nothing was written.
struct TConfigConflict : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "size:mtime_ns" of a file, "" when it is missing: what the caller shows and hands back to Expect.
std::string ConfigFileStamp(const std::string& path);

class TConfigEdit {
 public:
  // The file's lines (without line ends) as read at first use; an absent file has none.
  const std::vector<std::string>& Lines(const std::string& path);

  // ---- INI files: sections in square brackets, "key=value" lines; names compared without regard to case ----
  std::optional<std::string> IniGet(const std::string& path, std::string_view section, std::string_view key);
  // Replaces the value of the first matching key in place, or adds the key at the end of the section's keys
  // (and the section at the end of the file).
  void IniSet(const std::string& path, std::string_view section, std::string_view key, std::string_view value);
  // Removes the key's lines from the section; false when it was not there.
  bool IniRemove(const std::string& path, std::string_view section, std::string_view key);

  // ---- List files: one entry per line ----
  // Adds the line at the end unless an equal line (without regard to case) is there; false when it was.
  bool ListAdd(const std::string& path, const std::string& line);
  // Removes the lines for which `match` holds; the number removed.
  template <typename F>
  int ListRemove(const std::string& path, F match) {
    std::vector<std::string>& lines = Mutable(path);
    int removed = 0;
    for (size_t k = lines.size(); k-- > 0;)
      if (match(lines[k])) {
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(k));
        ++removed;
      }
    return removed;
  }

  // The caller saw this stamp of the file (ConfigFileStamp): Commit refuses when it is no longer so.
  void Expect(const std::string& path, const std::string& stamp) { expected_[path] = stamp; }
  // Writes the changed files (see above). Throws TConfigConflict naming the file, or std::runtime_error when a
  // file cannot be written (files written before it stay written).
  void Commit();
  // The paths that Commit wrote (or would write).
  std::vector<std::string> Changed() const;

 private:
  struct TFile {
    std::vector<std::string> lines;
    std::string stamp;  // as read
    bool changed = false;
  };
  TFile& Load(const std::string& path);
  std::vector<std::string>& Mutable(const std::string& path);

  std::map<std::string, TFile> files_;
  std::map<std::string, std::string> expected_;
};

}  // namespace tolvane
