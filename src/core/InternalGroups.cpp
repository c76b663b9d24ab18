/*
 * Maps each kind of system notice to the name of its group. ReadInternalGroupNames fills gNames
 * from the settings, and the lookups copy names out under gNamesMutex. An index out of range is
 * treated as the default kind, so no lookup reads past the arrays.
 */
#include "core/InternalGroups.h"

#include <array>
#include <mutex>

#include "core/IniFile.h"
#include "core/Utils.h"

namespace tolvane {

namespace {

constexpr const char* kDefaultInternalGroup = "internal.misc";
// Indexed by TInternalGroupKind, so the order must follow the enum; the names also end the
// settings keys, as in "internalgroup.postok".
constexpr const char* kKindNames[kInternalGroupKindCount] = {"default",      "postok",    "posterrors",   "statistics",
                                                             "cancelnotify", "newgroups", "unknowngroup", "pullerrors"};

std::mutex gNamesMutex;
std::array<std::string, kInternalGroupKindCount> gNames;  // guarded by gNamesMutex; "" until read

}  // namespace

const char* InternalGroupKindName(TInternalGroupKind kind) {
  const int i = static_cast<int>(kind);
  return i >= 0 && i < kInternalGroupKindCount ? kKindNames[i] : kKindNames[0];
}

void ReadInternalGroupNames(const TIniFile& settings) {
  std::array<std::string, kInternalGroupKindCount> names;
  names[0] = settings.ReadString("Setup", "internalgroup.default", kDefaultInternalGroup);
  // Settled first, because the other kinds fall back on names[0].
  if (!IsDottedName(names[0])) names[0] = kDefaultInternalGroup;
  for (int i = 1; i < kInternalGroupKindCount; ++i) {
    names[static_cast<size_t>(i)] = settings.ReadString("Setup", std::string("internalgroup.") + kKindNames[i], "");
    if (!IsDottedName(names[static_cast<size_t>(i)])) names[static_cast<size_t>(i)] = names[0];
  }
  // Taken only for the move, so lookups do not wait while the settings file is read.
  std::lock_guard<std::mutex> guard(gNamesMutex);
  gNames = std::move(names);
}

std::string InternalGroupName(TInternalGroupKind kind) {
  int i = static_cast<int>(kind);
  if (i < 0 || i >= kInternalGroupKindCount) i = 0;
  std::lock_guard<std::mutex> guard(gNamesMutex);
  const std::string& name = gNames[static_cast<size_t>(i)];
  return name.empty() ? kDefaultInternalGroup : name;
}

std::vector<std::string> InternalGroupNames() {
  std::vector<std::string> out;
  // InternalGroupName locks for each name; gNamesMutex is not re-entrant, so it must not be held
  // here.
  for (int i = 0; i < kInternalGroupKindCount; ++i)
    out.push_back(InternalGroupName(static_cast<TInternalGroupKind>(i)));
  return out;
}

}  // namespace tolvane
