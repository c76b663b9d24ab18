#include "script/RunScript.h"

#include <cstdio>

#include "core/Globals.h"
#include "core/TextLines.h"
#include "platform/FileSystem.h"
#include "script/TscEngine.h"

namespace tolvane {

namespace {
// Flushing each line keeps the two output streams in order when they share a terminal or file.
void WriteLine(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}
}  // namespace

int RunScriptCommand(const std::string& file, const std::vector<std::string>& parameters) {
  std::string text;
  if (!platform::FileExists(file) || !platform::ReadFileText(file, &text)) {
    WriteLine(stderr, "Error opening " + file);
    return 2;
  }
  if (ModulesDir.empty()) {
    ModulesDir = platform::ExtractFilePath(file);
    if (ModulesDir.empty() || ModulesDir[0] != '/')
      ModulesDir = platform::IncludeTrailingSlash(platform::CurrentDirectory()) + ModulesDir;
  }
  const std::string name = platform::ExtractFileName(file);
  std::string paramText = name;
  if (!parameters.empty()) {
    paramText += '\n';
    for (size_t i = 0; i < parameters.size(); ++i) paramText += (i ? "\r" : "") + parameters[i];
  }
  TTscEngine engine;
  engine.OnPrint = [](const std::string& t) { WriteLine(stdout, t); };
  engine.OnWarning = [](const std::string& t) { WriteLine(stderr, "!> " + t); };
  engine.OnTrace = [](const std::string& module, const std::string& t, int line) {
    WriteLine(stderr, "[" + module + ":" + std::to_string(line) + "]: " + t);
  };
  engine.OnAddLog = [](const std::string& t, int, bool) { WriteLine(stderr, t); };
  engine.OnError = [](const std::string& sender, const std::string& lineText, int line, const std::string& module,
                      const std::string& message, int code) {
    WriteLine(stderr, "Error in line " + std::to_string(line) + " of script-file \"" + module + "\"");
    WriteLine(stderr, "Error " + std::to_string(code) + ": " + message + " [" + sender + "]");
    size_t b = lineText.find_first_not_of(" \t"), e = lineText.find_last_not_of(" \t");
    WriteLine(stderr, "Error-line: " + (b == std::string::npos ? std::string() : lineText.substr(b, e - b + 1)));
  };
  engine.SetStopEvent(&EvtStopScript);
  engine.SetParamText(paramText);
  const int32_t result = engine.Run(name, SplitAnyEndLines(text));
  engine.ReleaseResources();
  return result & 0xFF;
}

}  // namespace tolvane
