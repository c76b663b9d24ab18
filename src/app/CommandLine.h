#pragma once
// The command line of tolvane: long options first, then "[ [/w] scriptname.tsc [scriptparameter ...] ]" with the
// leading "-Embedding" and "/svc" arguments skipped.
#include <string>
#include <vector>

namespace tolvane {

struct TCommandLine {
  std::string mainDir;       // --main-dir DIR
  bool logStderr = false;    // --log-stderr
  bool version = false;      // --version
  bool help = false;         // --help
  bool serviceMode = false;  // "/svc"
  bool wait = false;         // "/w"
  std::string script;        // empty when none is named
  std::string parameters;    // the script parameters joined by CR
};

// Parses argv[1..]; false (with *error) for an unknown option or a missing option value.
bool ParseCommandLine(const std::vector<std::string>& args, TCommandLine* out, std::string* error);

// The usage text of "-?" and --help.
std::string UsageText();

}  // namespace tolvane
