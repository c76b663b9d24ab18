/*
 * Reads the arguments in one left-to-right pass: long options, then the optional leading arguments
 * in a fixed order, then the script name. One index runs through these stages, so anything after
 * the script name, even "--help", becomes a script parameter.
 */
#include "app/CommandLine.h"

#include "core/Language.h"
#include "core/Utils.h"

namespace tolvane {

// Fills a local TCommandLine and moves it to *out at the end, so a failed parse leaves *out
// untouched.
bool ParseCommandLine(const std::vector<std::string>& args, TCommandLine* out, std::string* error) {
  TCommandLine cl;
  size_t i = 0;
  for (; i < args.size() && args[i].rfind("--", 0) == 0; ++i) {
    const std::string& a = args[i];
    if (a == "--main-dir" || a.rfind("--main-dir=", 0) == 0) {
      if (a == "--main-dir") {
        if (i + 1 >= args.size()) {
          *error = "option --main-dir needs a directory";
          return false;
        }
        cl.mainDir = args[++i];
      } else {
        // 11 is the length of "--main-dir=".
        cl.mainDir = a.substr(11);
      }
      // Catches "--main-dir=" as well as a separate empty argument.
      if (cl.mainDir.empty()) {
        *error = "option --main-dir needs a directory";
        return false;
      }
    } else if (a == "--log-stderr") {
      cl.logStderr = true;
    } else if (a == "--version") {
      cl.version = true;
    } else if (a == "--help") {
      cl.help = true;
    } else if (a == "--") {
      // Steps past "--" itself; what follows is no longer read as an option.
      ++i;
      break;
    } else {
      *error = "unknown option " + a;
      return false;
    }
  }
  if (i < args.size() && args[i].rfind("-Embedding", 0) == 0) ++i;
  if (i < args.size() && StartsWithNoCase(args[i], "/svc")) {
    cl.serviceMode = true;
    ++i;
  }
  if (i < args.size() && StartsWithNoCase(args[i], "/w")) {
    cl.wait = true;
    ++i;
  }
  if (i < args.size()) {
    cl.script = args[i++];
    // The flag, not an empty check, places the separators, so an empty first parameter keeps its
    // position: "" and "b" give "\rb".
    for (bool first = true; i < args.size(); ++i, first = false) {
      if (!first) cl.parameters += '\r';
      cl.parameters += args[i];
    }
  }
  *out = std::move(cl);
  return true;
}

std::string UsageText() {
  return GetText("Messages", "Titel.CommandLinePars", "Tolvane's commandline-parameters:") + "\n" +
         "tolvane [ [/w] scriptname.tsc [scriptparameter ...] ]\n\n  /w  =  wait for end\n\n"
         "Options (before the script name):\n"
         "  --main-dir DIR   data directory (default $TOLVANE_HOME, else $XDG_DATA_HOME/tolvane)\n"
         "  --log-stderr     echo log lines to standard error\n"
         "  --version        print the version and exit\n"
         "  --help           print this text and exit\n";
}

}  // namespace tolvane
