#pragma once
// Running one script file without the daemon ("tolvane --run-script FILE [PARAM ...]"), for development and
// tests: "print" output goes to standard output, warnings, trace lines and errors to standard error, and
// the script's result becomes the exit status. Modules ("#!load") are looked up next to the script file.
// Main thread, once per process.
#include <string>
#include <vector>

namespace tolvane {

// The exit status: the script's result (255 after an error; 2 when the file cannot be read), as the low
// eight bits the process can return.
int RunScriptCommand(const std::string& file, const std::vector<std::string>& parameters);

}  // namespace tolvane
