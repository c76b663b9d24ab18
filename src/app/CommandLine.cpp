/*
 * Turns the words after the program name into one TCommandLine and supplies the help text.
 * ParseCommandLine walks the words once from left to right; OptionValue recognises the options
 * that carry a value and may move the shared index onto that value. Parsing ends at the first word
 * that names a script, because what follows belongs to the script.
 */
#include "app/CommandLine.h"

#include "core/Language.h"
#include "core/Utils.h"

namespace tolvane {

namespace {

// The value of an option given as "--name VALUE" or "--name=VALUE"; false when it is not this option.
bool OptionValue(const std::vector<std::string>& args, size_t* i, const std::string& name, std::string* value,
                 std::string* error) {
  const std::string& a = args[*i];
  if (a == name) {
    if (*i + 1 >= args.size() || args[*i + 1].empty()) {
      *error = "option " + name + " needs a value";
      // True means "this is the option", not "it is valid". The caller has to look at *error next;
      // returning false here would send the word on to the other branches and end in "unknown
      // option".
      return true;
    }
    *value = args[++*i];
  } else if (a.rfind(name + "=", 0) == 0) {
    *value = a.substr(name.size() + 1);
    if (value->empty()) *error = "option " + name + " needs a value";
  } else {
    return false;
  }
  return true;
}

// Joins the words from index `from` on: a, b, c with from = 1 gives b, CR, c. A `from` at or past
// the end gives an empty text, which the "--" branch relies on when it passes i + 2.
std::string JoinParameters(const std::vector<std::string>& args, size_t from) {
  std::string text;
  for (size_t i = from; i < args.size(); ++i) text += (i > from ? "\r" : "") + args[i];
  return text;
}

}  // namespace

// Works on a local structure and assigns *out at the end, so after a failure the caller's
// structure is as it was. *error is cleared first because the loop reads it to learn whether
// OptionValue failed.
bool ParseCommandLine(const std::vector<std::string>& args, TCommandLine* out, std::string* error) {
  TCommandLine cl;
  error->clear();
  bool embeddingSeen = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (OptionValue(args, &i, "--main-dir", &cl.mainDir, error)) {
      if (!error->empty()) return false;
    } else if (OptionValue(args, &i, "--run-script", &cl.runScript, error)) {
      if (!error->empty()) return false;
      // OptionValue has left i on the last word it used, so i + 1 is the first parameter for both
      // "--run-script FILE" and "--run-script=FILE". With nothing after it the range is empty.
      cl.runScriptParameters.assign(args.begin() + static_cast<std::ptrdiff_t>(i + 1), args.end());
      break;
    } else if (a == "--log-stderr") {
      cl.logStderr = true;
    } else if (a == "--version") {
      cl.version = true;
    } else if (a == "--help" || a == "-?") {
      cl.help = true;
    } else if (a == "--check-config") {
      cl.checkConfig = true;
    } else if (a == "--print-config") {
      cl.printConfig = true;
    } else if (a.rfind("-Embedding", 0) == 0 && !embeddingSeen) {
      // Accepted once; a second such word falls through to the unknown option branch.
      embeddingSeen = true;  // how the automation host starts the program
    } else if (StartsWithNoCase(a, "/svc")) {
      cl.serviceMode = true;
    } else if (StartsWithNoCase(a, "/w")) {
      cl.wait = true;
    } else if (a == "--") {
      // A "--" at the end is accepted and names no script. Otherwise the next word is the script
      // even when it begins with "-".
      if (i + 1 < args.size()) {
        cl.script = args[i + 1];
        cl.parameters = JoinParameters(args, i + 2);
      }
      break;
    } else if (!a.empty() && a[0] == '-') {
      *error = "unknown option " + a;
      return false;
    } else {
      cl.script = a;
      cl.parameters = JoinParameters(args, i + 1);
      break;
    }
  }
  *out = std::move(cl);
  return true;
}

std::string UsageText() {
  return GetText("Messages", "Titel.CommandLinePars", "Tolvane's commandline-parameters:") + "\n" +
         "tolvane [ [/w] scriptname.tsc [scriptparameter ...] ]\n\n  /w  =  wait for end\n\n"
         "Options (in any order, before the script name):\n"
         "  --main-dir DIR     data directory (default $TOLVANE_HOME, else $XDG_DATA_HOME/tolvane)\n"
         "  --log-stderr       echo log lines to standard error\n"
         "  --check-config     check every configuration file, print each mistake; exit 1 when there is one\n"
         "  --print-config     print the settings of Tolvane.ini that differ from their defaults\n"
         "  --run-script FILE [PARAM ...]   run one script without the daemon\n"
         "  --version          print the version and exit\n"
         "  --help             print this text and exit\n"
         "See tolvane(1) and tolvane.ini(5).\n";
}

}  // namespace tolvane
