#pragma once
// The variable table of a script run: entries keyed by context name + "->" + the lower-cased variable name
// (with its "$"), kept sorted and free of duplicates. The top level is the empty context, so a top-level
// variable has the key "->$name". Lookup tries the current context first and then the top level only.
// Not thread-safe: belongs to one engine.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "script/TscObject.h"
#include "script/TscValue.h"

namespace tolvane {

struct TTscVariable {
  std::string name;  // as declared, lower-cased, with "$"
  TTscScalar value;
};

class TTscVariables : public TTscObject {
 public:
  explicit TTscVariables(TTscEngine* engine) : TTscObject(engine, "TTscVariables") {}

  static std::string Key(std::string_view context, std::string_view name);
  void Clear() { vars_.clear(); }
  // The variable seen from `context` (that context, then the top level); null when neither has it.
  TTscVariable* Find(std::string_view context, std::string_view name);
  // Creates the variable in `context` when missing there; sets it to `value` either way.
  void Declare(std::string_view context, std::string_view name, TTscScalar value = {});
  // Deletes every variable of `context` (not of the top level).
  void DeleteContext(std::string_view context);
  // "key=value" in key order, values as "dump" shows them.
  std::vector<std::string> DumpLines() const;

 private:
  std::map<std::string, TTscVariable> vars_;
};

}  // namespace tolvane
