#pragma once
// The eight internal groups the system files its notices in: the name of each kind comes from
// "internalgroup." + kind name in section "Setup", read once at start (ReadInternalGroupNames); a missing name,
// or one that is not a valid group name, gives the name of kind "default", which itself defaults to
// "internal.misc".
// Thread safety: every function may be called from any thread; the names are fixed at start.
#include <string>
#include <vector>

namespace tolvane {

class TIniFile;

enum class TInternalGroupKind : int {
  Default = 0,
  PostOk = 1,
  PostErrors = 2,
  Statistics = 3,
  CancelNotify = 4,
  NewGroups = 5,
  UnknownGroup = 6,
  PullErrors = 7,
};
inline constexpr int kInternalGroupKindCount = 8;

// "default", "postok", "posterrors", "statistics", "cancelnotify", "newgroups", "unknowngroup", "pullerrors".
const char* InternalGroupKindName(TInternalGroupKind kind);

// Reads the eight names from section "Setup" of the settings file. Called once at start (tests call it again).
void ReadInternalGroupNames(const TIniFile& settings);
// The name of the kind ("internal.misc" for every kind before the names were read).
std::string InternalGroupName(TInternalGroupKind kind);
// All eight names in kind order (duplicates included), for the group list.
std::vector<std::string> InternalGroupNames();

}  // namespace tolvane
