/*
 * Keeps script text as one flat list, each line tagged with its module's index and its number
 * there, so that a run-wide line index can be traced back to a module name and local line number.
 */
#include "script/TscScript.h"

#include "core/Utils.h"

namespace tolvane {

void TTscScript::Clear() {
  lines_.clear();
  modules_.clear();
}

void TTscScript::AddModule(const std::string& name) { modules_.push_back({name, Count(), 0}); }

void TTscScript::AddLine(std::string text) {
  // Text added before any module goes to an unnamed one, as back() needs a non-empty list.
  if (modules_.empty()) AddModule("");
  TModule& m = modules_.back();
  lines_.push_back({std::move(text), ++m.lineCounter, static_cast<int>(modules_.size()) - 1});
}

void TTscScript::AddLines(const std::vector<std::string>& lines) {
  for (const std::string& l : lines) AddLine(l);
}

const std::string& TTscScript::Text(int index) const {
  static const std::string kEmpty;
  return index >= 0 && index < Count() ? lines_[index].text : kEmpty;
}

int TTscScript::LineNumber(int index) const { return index >= 0 && index < Count() ? lines_[index].number : 0; }

std::string TTscScript::ModuleName(int index) const {
  return index >= 0 && index < Count() ? modules_[lines_[index].module].name : std::string();
}

bool TTscScript::IsModuleLoaded(std::string_view name) const {
  for (const TModule& m : modules_)
    if (SameText(m.name, name)) return true;
  return false;
}

}  // namespace tolvane
