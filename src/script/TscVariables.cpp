/*
 * Keeps the variables of all contexts in one sorted map, with the context as the first part of the
 * key. Lookup and deletion build on that key form. A pointer from Find stays valid while others
 * are added, until its own entry is deleted.
 */
#include "script/TscVariables.h"

#include "core/Utils.h"

namespace tolvane {

std::string TTscVariables::Key(std::string_view context, std::string_view name) {
  return std::string(context) + "->" + LowerCase(name);
}

TTscVariable* TTscVariables::Find(std::string_view context, std::string_view name) {
  auto it = vars_.find(Key(context, name));
  if (it == vars_.end() && !context.empty()) it = vars_.find(Key("", name));
  return it == vars_.end() ? nullptr : &it->second;
}

void TTscVariables::Declare(std::string_view context, std::string_view name, TTscScalar value) {
  TTscVariable& v = vars_[Key(context, name)];
  v.name = LowerCase(name);
  v.value = std::move(value);
}

void TTscVariables::DeleteContext(std::string_view context) {
  // The prefix of the empty context would be "->", which would delete all top-level variables.
  if (context.empty()) return;
  const std::string prefix = std::string(context) + "->";
  // Keys with the same prefix lie next to each other in the sorted map, so the loop can stop at
  // the first other key.
  auto it = vars_.lower_bound(prefix);
  while (it != vars_.end() && it->first.compare(0, prefix.size(), prefix) == 0) it = vars_.erase(it);
}

std::vector<std::string> TTscVariables::DumpLines() const {
  std::vector<std::string> out;
  out.reserve(vars_.size());
  for (const auto& [key, var] : vars_) out.push_back(key + "=" + var.value.DumpText());
  return out;
}

}  // namespace tolvane
