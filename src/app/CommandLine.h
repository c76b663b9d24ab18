#pragma once
// The command line of tolvane: options in any order, then "[ [/w] scriptname.tsc [scriptparameter ...] ]" with
// "-Embedding" and "/svc" skipped. Every word after the script name (or after --run-script FILE) is a script
// parameter, whatever it looks like.
#include <string>
#include <vector>

namespace tolvane {

struct TCommandLine {
  std::string mainDir;                           // --main-dir DIR
  bool logStderr = false;                        // --log-stderr
  bool version = false;                          // --version
  bool help = false;                             // --help, or "-?" as the script name
  bool checkConfig = false;                      // --check-config
  bool printConfig = false;                      // --print-config
  std::string runScript;                         // --run-script FILE: run one script without the daemon
  std::vector<std::string> runScriptParameters;  // the words after FILE
  bool serviceMode = false;                      // "/svc"
  bool wait = false;                             // "/w"
  std::string script;                            // empty when none is named
  std::string parameters;                        // the script parameters joined by CR
};

// Parses argv[1..]; false (with *error) for an unknown option, any other word starting with "-" before the
// script name, or a missing option value.
bool ParseCommandLine(const std::vector<std::string>& args, TCommandLine* out, std::string* error);

// The usage text of "-?" and --help.
std::string UsageText();

}  // namespace tolvane
