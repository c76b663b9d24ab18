#pragma once
// A list file of the remote configuration ("Server.hst", "Groups.hst", "Pulls.hst", "SrvPOP3.hst",
// "SrvSMTP.hst"): plain text, one entry per line, fields separated by ",". In memory the lines are kept
// sorted in case-insensitive order (ASCII letters folded), and a line equal to one already present (ignoring
// case) is not added again; entries are addressed by their index in that order. Each entry carries an
// integer of its own (the running-threads list keeps its counts there).
//
// Loading empties the list first; a missing or unreadable file gives an empty list. Lines are read with CR LF
// or bare LF ends; blanks and tabs around a line are dropped, and blank lines are skipped.
//
// Thread safety: none; a list is filled by one thread and then either published read-only (see TCfgTolvane)
// or used under the lock of its owner.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

class TConfigList {
 public:
  TConfigList() = default;

  void Clear() { entries_.clear(); }
  // Empties the list and adds every line of the file. False when the file does not exist or cannot be read.
  bool LoadFromFile(const std::string& path);
  // Writes the lines in list order with CR LF ends, atomically. False on failure.
  bool SaveToFile(const std::string& path) const;

  // Adds a line at its sorted place; an equal line (ignoring case) already there is kept instead. Returns the
  // index of the line in the list.
  int Add(std::string_view line);
  void Delete(int index);

  int Count() const { return static_cast<int>(entries_.size()); }
  // The line at `index`, or "" out of range.
  const std::string& Line(int index) const;
  // Field `field` (from 0) of the line at `index` split at ",", without blanks and tabs around it; `def` when
  // the index or the field is missing.
  std::string Field(int index, int field, std::string_view def = {}) const;
  // Index of the line equal to `line` (ignoring case), or -1.
  int Find(std::string_view line) const;
  // Index of the first entry whose field 0 equals `name` (ignoring case), in list order, or -1.
  int IndexOfName(std::string_view name) const;

  int32_t Object(int index) const;           // 0 out of range
  void SetObject(int index, int32_t value);  // ignored out of range

  // Case-insensitive comparison used for the order (negative, 0, positive).
  static int Compare(std::string_view a, std::string_view b);

 private:
  struct TEntry {
    std::string line;
    int32_t object = 0;
  };
  std::vector<TEntry> entries_;
};

}  // namespace tolvane
