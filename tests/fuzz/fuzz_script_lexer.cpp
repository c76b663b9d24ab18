// The script language's lexical level: comment removal, the expression scanner in its three modes and the
// parenthesis skip on every line; an expression without calls is also evaluated (calls would run builtins).
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "script/TscEngine.h"
#include "script/TscExpression.h"
#include "script/TscLexer.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  static TTscEngine* engine = new TTscEngine();
  for (std::string line : fuzz::InputLines(std::string_view(reinterpret_cast<const char*>(data), size))) {
    line.resize(line.size() - 2);
    const std::string stripped = TscStripComments(line);
    if (stripped.size() > line.size()) std::abort();
    for (TTscScanMode mode : {TTscScanMode::kParameter, TTscScanMode::kAssignment, TTscScanMode::kWhole}) {
      size_t pos = 0;
      std::vector<TTscToken> tokens;
      std::string normalized;
      TTscScanError error;
      const bool ok = TscScanExpression(stripped, &pos, mode, &tokens, &normalized, &error);
      if (pos > stripped.size()) std::abort();
      if (!ok || mode != TTscScanMode::kWhole) continue;
      bool calls = false;
      for (const TTscToken& t : tokens) calls = calls || t.kind == kTokCall;
      if (!calls) (void)TTscExpression(engine, std::move(tokens), normalized).Evaluate();
    }
    size_t pos = 0;
    TTscScanError error;
    if (TscSkipParenthesised(line, &pos, &error) && pos >= line.size()) std::abort();
  }
  return 0;
}
