/*
 * Turns one script line or call token into a name and a list of unevaluated parameters, then hands
 * these to the function that runs it. Assignments and calls end in the same shape: "$v = 1"
 * becomes "set" with the parameters "$v" and "1". Parsing moves a single position through the
 * text, and each step goes on where the one before it stopped. Evaluation waits until a parameter
 * is asked for, so asking twice evaluates twice.
 */
#include "script/TscScriptLine.h"

#include "core/Utils.h"
#include "script/TscEngine.h"
#include "script/TscExpression.h"

namespace tolvane {

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Skips blanks, tabs and brace comments.
size_t SkipFill(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    if (IsBlank(text[pos])) {
      ++pos;
    } else if (text[pos] == '{') {
      const size_t close = text.find('}', pos);
      // A brace comment that is never closed takes the rest of the line.
      pos = close == std::string_view::npos ? text.size() : close + 1;
    } else if (text[pos] == '#') {
      pos = text.size();
    } else {
      break;
    }
  }
  return pos;
}
}  // namespace

bool TTscScriptLine::ParseParams(std::string_view text, size_t* pos, TTscScanMode mode) {
  for (;;) {
    TParam p;
    TTscScanError err;
    if (!TscScanExpression(text, pos, mode, &p.tokens, &p.text, &err)) {
      Report(err.code, err.message);
      return false;
    }
    params_.push_back(std::move(p));
    // Only a call's list goes on after a comma. An assignment takes one expression, and anything
    // left behind it is rejected by the end-of-line check in Parse.
    if (mode != TTscScanMode::kParameter || *pos >= text.size() || text[*pos] != ',') return true;
    ++*pos;
  }
}

bool TTscScriptLine::Parse(std::string_view line) {
  text_ = std::string(line);
  name_.clear();
  params_.clear();
  const std::string_view t = line;
  size_t i = SkipFill(t, 0);
  if (i >= t.size()) return true;
  if (t[i] == '$') {
    size_t j = i + 1;
    while (j < t.size() && IsTscIdentChar(t[j])) ++j;
    const std::string var(t.substr(i, j - i));
    if (!IsTscVariable(var)) {
      Report(kTscErrSyntax, "\"Function()\" or \"$Variable=\" expected: " + std::string(t.substr(i)));
      return false;
    }
    size_t k = SkipFill(t, j);
    if (k >= t.size() || t[k] != '=') {
      Report(kTscErrSyntax, "\"=\" expected: " + var + "<=?>" + std::string(t.substr(k)));
      return false;
    }
    name_ = "set";
    // The target variable is pushed before the expression is parsed, because ParseParams appends:
    // "set" thus finds the target as parameter 0 and the new value as parameter 1.
    TParam vp;
    vp.text = var;
    TTscToken vt;
    vt.kind = kTokVar;
    vt.text = var;
    vp.tokens.push_back(vt);
    params_.push_back(std::move(vp));
    ++k;
    if (!ParseParams(t, &k, TTscScanMode::kAssignment)) return false;
    i = k;
  } else if (IsTscLetter(t[i])) {
    size_t j = i;
    while (j < t.size() && IsTscIdentChar(t[j])) ++j;
    name_ = LowerCase(t.substr(i, j - i));
    size_t k = SkipFill(t, j);
    if (k < t.size()) {
      if (t[k] != '(') {
        Report(kTscErrSyntax, "\"(\" expected: " + name_ + "<(?>" + std::string(t.substr(k)));
        return false;
      }
      ++k;
      // Looks ahead without moving k, since ParseParams scans at least one expression and an empty
      // list holds none.
      if (SkipFill(t, k) < t.size() && t[SkipFill(t, k)] == ')') {
        k = SkipFill(t, k);  // "name()": no parameters
      } else if (!ParseParams(t, &k, TTscScanMode::kParameter)) {
        return false;
      }
      if (k >= t.size() || t[k] != ')') {
        Report(kTscErrExpression, "Missing \")\": " + std::string(t.substr(i)));
        return false;
      }
      i = k + 1;
    } else {
      i = k;
    }
  } else {
    Report(kTscErrSyntax, "\"Function()\" or \"$Variable=\" expected: " + std::string(t.substr(i)));
    return false;
  }
  i = SkipFill(t, i);
  if (i < t.size()) {
    Report(kTscErrSyntax, "End of line expected: " + std::string(t.substr(i)));
    return false;
  }
  return true;
}

bool TTscScriptLine::ParseCall(std::string_view name, std::string_view args, bool hasArgs) {
  if (!hasArgs) return Parse(name);
  // The call is put together as source text again, so it passes through the same parser and syntax
  // checks as a full line.
  return Parse(std::string(name) + "(" + std::string(args) + ")");
}

bool TTscScriptLine::Check(std::string_view name, int min, int max) {
  // Another name is no error and leaves handled_ alone, so callers can try one name after the
  // other. Once the name fits, the line counts as handled even if the parameter count is then
  // refused; false alone does not tell these two cases apart.
  if (name_ != name) return false;
  handled_ = true;
  if (ParamCount() < min) {
    Report(kTscErrSyntax, "Missing parameters (min. " + std::to_string(min) + "): " + name_);
    return false;
  }
  if (ParamCount() > max) {
    Report(kTscErrSyntax, "Too many parameters (max. " + std::to_string(max) + "): " + name_);
    return false;
  }
  return true;
}

const std::string& TTscScriptLine::Raw(int i) const {
  static const std::string kEmpty;
  return Has(i) ? params_[i].text : kEmpty;
}

TTscScalar TTscScriptLine::Value(int i, TTscScalar def) {
  if (!Has(i)) return def;
  TTscExpression e(engine_, params_[i].tokens, params_[i].text);
  TTscScalar v = e.Evaluate();
  // An evaluation error is passed on to this line, but the value is still returned, so a caller
  // has to look at the error state to notice it.
  if (e.ErrorCode() != 0) TakeError(e.ErrorCode());
  return v;
}

int32_t TTscScriptLine::Int(int i, int32_t def) { return Has(i) ? Value(i).AsInt() : def; }

std::string TTscScriptLine::Str(int i, const std::string& def) { return Has(i) ? Value(i).AsStr() : def; }

std::string TTscScriptLine::VarName(int i) {
  // Tests the parameter's text instead of evaluating it, because the caller needs the variable
  // itself and not its content.
  if (IsTscVariable(Raw(i))) return Raw(i);
  Report(kTscErrSyntax, "Variable expected: " + Raw(i));
  return {};
}

bool TTscScriptLine::SetVar(int i, const TTscScalar& value) {
  const std::string name = VarName(i);
  // An empty name means VarName has already reported the error, so nothing is assigned.
  return !name.empty() && engine_->AssignVariable(name, value, this);
}

}  // namespace tolvane
