#pragma once
// One parsed line or call: the lower-cased statement or function name and its parameters, each an
// unevaluated expression kept as tokens and as normalised text. Parameters are evaluated only when the
// function asks for them, in the order it asks; a parameter may also be read as raw text (variables passed
// by reference, labels, sub names). Built-in and host functions read their parameters through this class.
// Not thread-safe: belongs to one engine.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "script/TscLexer.h"
#include "script/TscObject.h"
#include "script/TscValue.h"

namespace tolvane {

class TTscScriptLine : public TTscObject {
 public:
  struct TParam {
    std::string text;  // normalised
    std::vector<TTscToken> tokens;
  };

  explicit TTscScriptLine(TTscEngine* engine) : TTscObject(engine, "TTscScriptLine") {}

  // Parses a line without its comments: empty, assignment ("$v = expression", run as "set"), or call
  // ("name" or "name(p, ...)"). False after a syntax error (reported, code 4 or 7).
  bool Parse(std::string_view line);
  // Parses a call token: the name and, when `hasArgs`, the text between its parentheses.
  bool ParseCall(std::string_view name, std::string_view args, bool hasArgs);

  const std::string& Name() const { return name_; }
  const std::string& Text() const { return text_; }
  bool Empty() const { return name_.empty(); }
  int ParamCount() const { return static_cast<int>(params_.size()); }
  bool Has(int i) const { return i >= 0 && i < ParamCount(); }
  bool Handled() const { return handled_; }
  void SetHandled() { handled_ = true; }

  // The name check of a function or statement: false when the name differs; otherwise marks the line
  // handled and checks the parameter count (error 7 and false when outside min..max).
  bool Check(std::string_view name, int min, int max);

  // The raw (normalised) text of parameter i, "" beyond the last.
  const std::string& Raw(int i) const;
  // The value of parameter i, or `def` when it is missing.
  TTscScalar Value(int i, TTscScalar def = {});
  int32_t Int(int i, int32_t def = 0);
  std::string Str(int i, const std::string& def = {});
  // Parameter i must be a variable reference: its name, or "" after reporting "Variable expected: ".
  std::string VarName(int i);
  // Assigns the variable named by parameter i (which must exist); false on an error.
  bool SetVar(int i, const TTscScalar& value);

 private:
  bool ParseParams(std::string_view text, size_t* pos, TTscScanMode mode);

  std::string name_;
  std::string text_;
  std::vector<TParam> params_;
  bool handled_ = false;
};

}  // namespace tolvane
