#pragma once
// Runs script lines in a fresh engine for the script tests and collects what the handlers received.
#include <string>
#include <vector>

#include "core/TextLines.h"
#include "script/TscEngine.h"
#include "script/TscScript.h"

namespace tolvane::test {

struct TScriptRun {
  int32_t result = 0;
  std::string printed;              // every print line followed by "\n"
  std::vector<std::string> errors;  // "code: message" of each OnError call
  int errorCode() const { return errors.empty() ? 0 : std::stoi(errors.front()); }
};

// Installs collecting handlers on `engine` and runs `text` (lines separated by "\n") as script "test.tsc".
inline TScriptRun RunScriptText(TTscEngine& engine, const std::string& text) {
  TScriptRun run;
  engine.OnPrint = [&run](const std::string& t) { run.printed += t + "\n"; };
  engine.OnError = [&run](const std::string&, const std::string&, int, const std::string&, const std::string& message,
                          int code) { run.errors.push_back(std::to_string(code) + ": " + message); };
  run.result = engine.Run("test.tsc", SplitAnyEndLines(text));
  engine.OnPrint = nullptr;
  engine.OnError = nullptr;
  return run;
}

inline TScriptRun RunScriptText(const std::string& text) {
  TTscEngine engine;
  return RunScriptText(engine, text);
}

}  // namespace tolvane::test
