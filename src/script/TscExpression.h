#pragma once
// An expression as a token list and its pass-based evaluation: unary pass, binary pass (an operation is done
// when its level is above that of the operator before it and at least that of the operator after it, so
// equal levels reduce from the left), parenthesis pass, repeated while the list shrinks. Variables and calls
// are evaluated when their reduction happens, so calls run in reduction order, and both operands of "&&"
// and "||" are always evaluated.
// Not thread-safe: belongs to one engine.
#include <string>
#include <vector>

#include "script/TscLexer.h"
#include "script/TscObject.h"
#include "script/TscValue.h"

namespace tolvane {

class TTscExpression : public TTscObject {
 public:
  TTscExpression(TTscEngine* engine, std::vector<TTscToken> tokens, std::string text)
      : TTscObject(engine, "TTscExpression"), tokens_(std::move(tokens)), text_(std::move(text)) {}
  // Tokenises a whole expression text (as "eval" does); a scan error is reported at evaluation.
  TTscExpression(TTscEngine* engine, std::string text);

  // The value; unassigned after an error (ErrorCode() then tells which).
  TTscScalar Evaluate();

  // The operators on plain values, as evaluation applies them. Errors go to `reporter`.
  static TTscScalar Unary(const std::string& op, const TTscScalar& v, TTscObject* reporter);
  static TTscScalar Binary(const std::string& op, const TTscScalar& a, const TTscScalar& b, TTscObject* reporter);

 private:
  // Replaces a variable or call token by its value; false on an error.
  bool Resolve(TTscToken& t);

  std::vector<TTscToken> tokens_;
  std::string text_;
  TTscScanError scanError_;
};

}  // namespace tolvane
