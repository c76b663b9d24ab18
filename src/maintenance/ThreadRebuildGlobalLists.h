#pragma once
// TThreadRebuildGlobalLists: the task that recreates "alldescs.txt" in ServerDir, the list of every group any
// news server offers with its description, from each server's "groups.txt" (the groups) and "grpdescs.txt"
// (their descriptions). Only groups named in some "groups.txt" are written; names are compared without regard
// to case and the longer description wins. The global-lists marker says whether a rebuild is needed; a
// rebuild that is stopped leaves the file and the marker as they were, so it is repeated next time.
//
// Holds GlobalListsLock for its whole run (the NNTP client appends to "alldescs.txt" under it).
// Uses the process-wide CfgTolvane. Thread safety: as TTaskThread.
#include <string>
#include <vector>

#include "transfer/TaskThread.h"

namespace tolvane {

class TThreadRebuildGlobalLists : public TTaskThread {
 public:
  TThreadRebuildGlobalLists();

  // One group of the lists being built.
  struct TEntry {
    std::string name;
    std::string description;
    bool listed = false;  // named in some server's "groups.txt"
  };
  // The steps of the rebuild, for tests: the entries of one server's "groups.txt" / "grpdescs.txt" text are
  // added to `entries`, which is then sorted by name (without regard to case) and merged.
  static void AddGroupsText(std::vector<TEntry>& entries, const std::string& text);
  static void AddDescriptionsText(std::vector<TEntry>& entries, const std::string& text);
  // The text of "alldescs.txt" for the entries, and the number of its lines.
  static std::string AllDescsText(const std::vector<TEntry>& entries, int* lines);

 protected:
  void Execute() override;

 private:
  void Rebuild();
};

}  // namespace tolvane
