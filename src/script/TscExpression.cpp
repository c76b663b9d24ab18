#include "script/TscExpression.h"

#include <cstdint>

#include "script/TscEngine.h"

namespace tolvane {

TTscExpression::TTscExpression(TTscEngine* engine, std::string text)
    : TTscObject(engine, "TTscExpression"), text_(std::move(text)) {
  size_t pos = 0;
  std::string normalized;
  // The scan error stays in scanError_ until Evaluate reports it; no half-read tokens are kept.
  if (!TscScanExpression(text_, &pos, TTscScanMode::kWhole, &tokens_, &normalized, &scanError_)) tokens_.clear();
}

// Turning the token into a plain value makes each occurrence of a call run once, however many
// passes follow. On false the caller must stop reducing.
bool TTscExpression::Resolve(TTscToken& t) {
  if (t.kind == kTokVar) {
    t.value = engine_->VariableValue(t.text, this);
  } else if (t.kind == kTokCall) {
    int code = 0;
    t.value = engine_->CallToken(t, &code);
    if (code != 0) {
      TakeError(code);
      return false;
    }
  }
  t.kind = kTokValue;
  return ErrorCode() == 0;
}

TTscScalar TTscExpression::Evaluate() {
  if (scanError_.code != 0) {
    Report(scanError_.code, scanError_.message);
    return {};
  }
  std::vector<TTscToken>& t = tokens_;
  while (t.size() > 1 && ErrorCode() == 0 && !engine_->InErrorState()) {
    const size_t before = t.size();
    // Unary pass.
    for (size_t i = 0; i + 1 < t.size() && ErrorCode() == 0; ++i) {
      if (t[i].kind != kTokUnary || !IsTokOperand(t[i + 1].kind)) continue;
      if (!Resolve(t[i + 1])) break;
      t[i].value = Unary(t[i].text, t[i + 1].value, this);
      t[i].kind = kTokValue;
      t.erase(t.begin() + static_cast<ptrdiff_t>(i) + 1);
    }
    // Binary pass.
    for (size_t i = 0; i + 2 < t.size() && ErrorCode() == 0; ++i) {
      if (!IsTokOperand(t[i].kind) || !IsTokBinary(t[i + 1].kind) || !IsTokOperand(t[i + 2].kind)) continue;
      const int level = t[i + 1].kind;
      // A higher token kind binds tighter, and on equal kinds the left operator goes first: 8 - 3
      // - 2 becomes 5 - 2, then 3.
      if (i > 0 && IsTokBinary(t[i - 1].kind) && level <= t[i - 1].kind) continue;
      if (i + 3 < t.size() && IsTokBinary(t[i + 3].kind) && level < t[i + 3].kind) continue;
      // Both sides are resolved whatever the operator is, so "&&" and "||" do not short-circuit: a
      // call on the right runs even when the left is 0.
      if (!Resolve(t[i]) || !Resolve(t[i + 2])) break;
      t[i].value = Binary(t[i + 1].text, t[i].value, t[i + 2].value, this);
      t.erase(t.begin() + static_cast<ptrdiff_t>(i) + 1, t.begin() + static_cast<ptrdiff_t>(i) + 3);
    }
    // Parenthesis pass.
    for (size_t i = 0; i + 2 < t.size() && ErrorCode() == 0; ++i) {
      if (t[i].kind != kTokOpen || !IsTokOperand(t[i + 1].kind) || t[i + 2].kind != kTokClose) continue;
      // The closing token goes first, because erasing the opening one would shift it from i + 2 to
      // i + 1.
      t.erase(t.begin() + static_cast<ptrdiff_t>(i) + 2);
      t.erase(t.begin() + static_cast<ptrdiff_t>(i));
    }
    // A round that removed nothing would repeat forever, so it ends as an error.
    if (ErrorCode() == 0 && t.size() >= before) Report(kTscErrExpression, "Could'nt solve expression: " + text_);
  }
  if (ErrorCode() != 0 || engine_->InErrorState() || t.empty()) return {};
  if (!IsTokOperand(t[0].kind)) {
    Report(kTscErrExpression, "Could'nt solve expression: " + text_);
    return {};
  }
  // A lone variable or call never enters the loop and is resolved only here.
  if (!Resolve(t[0])) return {};
  return t[0].value;
}

TTscScalar TTscExpression::Unary(const std::string& op, const TTscScalar& v, TTscObject* reporter) {
  if (v.IsStr()) {
    reporter->Report(kTscErrEvaluation, "Unsupported string-uoperator: " + op);
    return {};
  }
  if (v.IsUnassigned()) {
    reporter->Report(kTscErrEvaluation, "Undefined uoperand: " + op);
    return {};
  }
  // Unsigned arithmetic lets the negation of -2147483648 wrap to itself instead of overflowing.
  const uint32_t u = static_cast<uint32_t>(v.AsInt());
  switch (op[0]) {
    case '+':
      return v;
    case '-':
      return TTscScalar::Int(static_cast<int32_t>(0u - u));
    case '!':
      return TTscScalar::Int(u == 0 ? 1 : 0);
    default:
      return TTscScalar::Int(static_cast<int32_t>(~u));
  }
}

namespace {

// The operator in its canonical spelling ("=" and "==" are "==", "!", "!=" and "<>" are "!=").
std::string Canonical(const std::string& op) {
  if (op == "=") return "==";
  if (op == "!" || op == "<>") return "!=";
  return op;
}

}  // namespace

TTscScalar TTscExpression::Binary(const std::string& opText, const TTscScalar& a, const TTscScalar& b,
                                  TTscObject* reporter) {
  if (a.IsUnassigned() && b.IsUnassigned()) {
    reporter->Report(kTscErrEvaluation, "Undefined operands: " + opText);
    return {};
  }
  const std::string op = Canonical(opText);
  auto flag = [](bool f) { return TTscScalar::Int(f ? 1 : 0); };
  const bool asString = a.IsStr() || b.IsStr();
  if (asString) {
    const std::string x = a.AsStr(), y = b.AsStr();
    if (op == "+") {
      if (x.size() + y.size() > kTscMaxText) TscTextTooLong();  // before the bytes are taken
      return TTscScalar::Str(x + y);
    }
    if (op == "==") return flag(x == y);
    if (op == "!=") return flag(x != y);
    if (op == "<") return flag(x < y);
    if (op == "<=") return flag(x <= y);
    if (op == ">") return flag(x > y);
    if (op == ">=") return flag(x >= y);
    reporter->Report(kTscErrEvaluation, "Unsupported string-operator: " + opText);
    return {};
  }
  const int32_t x = a.AsInt(), y = b.AsInt();
  const uint32_t ux = static_cast<uint32_t>(x), uy = static_cast<uint32_t>(y);
  auto wrap = [](int64_t v) { return TTscScalar::Int(static_cast<int32_t>(static_cast<uint32_t>(v))); };
  if (op == "+") return wrap(static_cast<int64_t>(x) + y);
  if (op == "-") return wrap(static_cast<int64_t>(x) - y);
  if (op == "*") return wrap(static_cast<int64_t>(x) * y);
  if (op == "/" || op == "%") {
    if (y == 0) {
      reporter->Report(kTscErrException, "Exception: Division by zero");
      return {};
    }
    return op == "/" ? wrap(static_cast<int64_t>(x) / y) : wrap(static_cast<int64_t>(x) % y);
  }
  if (op == "<<") return TTscScalar::Int(uy >= 32 ? 0 : static_cast<int32_t>(ux << uy));
  if (op == ">>") return TTscScalar::Int(uy >= 32 ? 0 : static_cast<int32_t>(ux >> uy));
  if (op == "^") return TTscScalar::Int(static_cast<int32_t>(ux ^ uy));
  if (op == "&") return TTscScalar::Int(static_cast<int32_t>(ux & uy));
  if (op == "|") return TTscScalar::Int(static_cast<int32_t>(ux | uy));
  if (op == "||") return flag(x != 0 || y != 0);
  if (op == "&&") return flag(x != 0 && y != 0);
  if (op == "==") return flag(x == y);
  if (op == "!=") return flag(x != y);
  if (op == "<") return flag(x < y);
  if (op == "<=") return flag(x <= y);
  if (op == ">") return flag(x > y);
  if (op == ">=") return flag(x >= y);
  reporter->Report(kTscErrEvaluation, "Unsupported integer-operator: " + opText);
  return {};
}

}  // namespace tolvane
