#include "app/ControlClient.h"

#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "automation/RpcText.h"
#include "core/Directories.h"
#include "core/Encodings.h"
#include "core/Globals.h"
#include "core/IniFile.h"
#include "platform/FileSystem.h"
#include "platform/UnixSocket.h"

namespace tolvane {

using nlohmann::json;

namespace {

const char* const kUsage =
    "usage: tolvanectl [--main-dir DIR] message CMD [PARAM]\n"
    "       tolvanectl [--main-dir DIR] call METHOD [ARG ...]\n"
    "       tolvanectl [--main-dir DIR] script [/w] NAME [PARAM ...]   (/w: returns when the script has ended)\n"
    "       tolvanectl [--main-dir DIR] stop-scripts\n"
    "       tolvanectl [--main-dir DIR] account list\n"
    "       tolvanectl [--main-dir DIR] account add NAME [MODEL]\n"
    "       tolvanectl [--main-dir DIR] account passwd NAME              (the password: one line from stdin)\n"
    "       tolvanectl [--main-dir DIR] account passwd NAME --clear      (no password: any password logs in)\n"
    "       tolvanectl [--main-dir DIR] account passwd NAME PASSWORD     (visible to other local users)\n"
    "       tolvanectl [--main-dir DIR] account set NAME RIGHT VALUE\n"
    "       tolvanectl [--main-dir DIR] account delete NAME\n"
    "       tolvanectl [--main-dir DIR] filter-check SECTION [FILE|- [ACCOUNT]]   (without FILE or with -: stdin)\n";

// "account ..." as a method and its parameters (all texts, so that names and passwords of digits stay texts);
// false for a malformed command line.
bool AccountCommand(const std::vector<std::string>& a, std::string* method, json* params) {
  if (a.empty()) return false;
  const std::string& verb = a[0];
  const size_t n = a.size() - 1;
  if (verb == "list" && n == 0) {
    *method = "AccountList";
  } else if (verb == "add" && (n == 1 || n == 2)) {
    *method = "AccountAdd";
  } else if (verb == "passwd" && (n == 1 || n == 2)) {
    *method = "AccountSetPassword";
  } else if (verb == "set" && n == 3) {
    *method = "AccountSetRight";
  } else if (verb == "delete" && n == 1) {
    *method = "AccountDelete";
  } else {
    return false;
  }
  for (size_t k = 1; k < a.size(); ++k) params->push_back(BytesToSocketText(a[k]));
  if (verb == "passwd" && n == 1) {
    std::string line;
    int c;
    while ((c = std::getchar()) != EOF && c != '\n') line += static_cast<char>(c);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    params->push_back(BytesToSocketText(line));
  }
  return true;
}

// "filter-check SECTION [FILE|- [ACCOUNT]]" as MailFilterTest with the mail in Base64 (mails are 8-bit, the
// control socket speaks UTF-8); false for a malformed command line or an unreadable file.
bool FilterCheckCommand(const std::vector<std::string>& a, json* params) {
  if (a.empty() || a.size() > 3) return false;
  std::string mail;
  if (a.size() >= 2 && a[1] != "-") {
    if (!platform::ReadFileText(a[1], &mail)) {
      std::fprintf(stderr, "tolvanectl: cannot read %s\n", a[1].c_str());
      return false;
    }
  } else {
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) mail.append(buf, n);
  }
  *params = json::array({BytesToSocketText(a[0]), EncodeB64(mail), BytesToSocketText(a.size() == 3 ? a[2] : ""), 1});
  return true;
}

// The filter check's answer as lines for the operator.
void PrintFilterCheck(const json& r) {
  auto list = [&](const char* key) {
    std::string s;
    if (r.contains(key) && r[key].is_array())
      for (const json& v : r[key]) s += (s.empty() ? "" : ", ") + v.get<std::string>();
    return s;
  };
  auto flag = [&](const char* key) { return r.value(key, false) ? "yes" : "no"; };
  std::printf("Accounts: %s\nGroups: %s\nNotify: %s\nKill: %s\nIgnore: %s\nTOP first: %s\nReasons:\n%s",
              list("accounts").c_str(), list("groups").c_str(), list("notify").c_str(), flag("kill"), flag("ignore"),
              flag("needsTop"), r.value("reasons", std::string()).c_str());
}

// "script [/w] NAME [PARAM ...]" as StartScript(NAME, the parameters joined by CR, wait), as tolvane's own command
// line joins them; false for a malformed command line.
bool ScriptCommand(const std::vector<std::string>& a, json* params, bool* wait) {
  size_t k = 0;
  // Exactly "/w": a script path may begin with "/w" too.
  *wait = k < a.size() && (a[k] == "/w" || a[k] == "/W");
  if (*wait) ++k;
  if (k >= a.size() || a[k].empty()) return false;
  std::string parameters;
  for (size_t n = k + 1; n < a.size(); ++n) parameters += (n > k + 1 ? "\r" : "") + a[n];
  *params = json::array({BytesToSocketText(a[k]), BytesToSocketText(parameters), *wait});
  return true;
}

// An argument goes as a number only when the number's decimal text is exactly the argument ("42", "-7"), so
// texts such as the password "0123", "+42" or " 7" arrive unchanged.
json Argument(const std::string& a) {
  if (!a.empty() && a.size() < 12) {
    long long v = 0;
    const auto [end, ec] = std::from_chars(a.data(), a.data() + a.size(), v, 10);
    if (ec == std::errc() && end == a.data() + a.size() && v >= INT32_MIN && v <= INT32_MAX &&
        std::to_string(v) == a)
      return json(v);
  }
  return json(BytesToSocketText(a));
}

}  // namespace

bool ControlCall(const std::string& socketPath, const std::string& request, std::string* answer, std::string* error,
                 int timeoutMs) {
  int fd = platform::ConnectUnix(socketPath, error);
  if (fd < 0) return false;
  bool ok = platform::WriteAllFd(fd, request + "\n", 5000) && platform::ReadLineFd(fd, answer, timeoutMs, 64 << 20);
  platform::CloseFd(fd);
  if (!ok) *error = "no answer from " + socketPath;
  return ok;
}

int RunTolvaneCtl(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string mainDirOption;
  size_t i = 0;
  if (i < args.size() && args[i] == "--main-dir") {
    if (i + 1 >= args.size()) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    mainDirOption = args[i + 1];
    i += 2;
  }
  const bool stopScripts = i + 1 == args.size() && args[i] == "stop-scripts";
  if ((i + 1 >= args.size() && !stopScripts) ||
      (args[i] != "message" && args[i] != "call" && args[i] != "account" && args[i] != "filter-check" &&
       args[i] != "script" && !stopScripts) ||
      (args[i] == "message" && args.size() - i > 3)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const bool isMessage = args[i] == "message";
  json params = json::array();
  std::string method;
  bool waitForEver = false;
  if (stopScripts) {
    method = "StopAllScripts";
  } else if (args[i] == "script") {
    method = "StartScript";
    if (!ScriptCommand(std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end()), &params,
                       &waitForEver)) {
      std::fputs(kUsage, stderr);
      return 2;
    }
  } else if (args[i] == "account") {
    if (!AccountCommand(std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end()),
                        &method, &params)) {
      std::fputs(kUsage, stderr);
      return 2;
    }
  } else if (args[i] == "filter-check") {
    method = "MailFilterTest";
    if (!FilterCheckCommand(std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end()),
                            &params)) {
      std::fputs(kUsage, stderr);
      return 2;
    }
  } else if (isMessage) {
    method = "ControlMessage";
    params.push_back(Argument(args[i + 1]));
    params.push_back(i + 2 < args.size() ? Argument(args[i + 2]) : json(0));
  } else {
    method = args[i + 1];
    for (size_t k = i + 2; k < args.size(); ++k) params.push_back(Argument(args[k]));
  }
  // "account passwd NAME --clear" removes the password. An empty one from standard input (nothing piped in, an
  // empty line) is a mistake, never the wish to remove it, which would let any password in.
  if (args[i] == "account" && method == "AccountSetPassword" && params.size() == 2) {
    if (args.size() - i == 4 && args[i + 3] == "--clear") params[1] = "";
    if (args.size() - i == 3 && params[1] == "") {
      std::fputs("tolvanectl: no password on standard input (to remove the password: account passwd NAME --clear)\n",
                 stderr);
      return 1;
    }
  }
  // The same directory resolution as tolvane's: "Main" in the settings file may move the main directory.
  std::string main = DefaultMainDir(mainDirOption);
  main = ResolveDirectory(TIniFile(main + "Tolvane.ini").ReadString("Directories", "Main", ""), main, main);
  MainDir = main;
  const json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
  std::string answer, error;
  // A script started with /w is answered when it has ended, however long it runs.
  if (!ControlCall(ControlSocketPath(), request.dump(), &answer, &error, waitForEver ? kWaitForEverMs : 120000)) {
    std::fprintf(stderr, "tolvanectl: %s\n", error.c_str());
    return 1;
  }
  json reply = json::parse(answer, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) {
    std::fprintf(stderr, "tolvanectl: malformed answer: %s\n", answer.c_str());
    return 1;
  }
  if (reply.contains("error")) {
    std::fprintf(stderr, "tolvanectl: error %s\n", reply["error"].dump().c_str());
    return 1;
  }
  const json& result = reply["result"];
  if (method == "StartScript" && result != json(0)) {
    std::fprintf(stderr, "tolvanectl: the script was not started (not found or not readable; see the log)\n");
    return 1;
  }
  if (method == "MailFilterTest" && result.is_object()) {
    PrintFilterCheck(result);
    return 0;
  }
  // A text result is printed as the bytes it stands for.
  const std::string shown = result.is_string() ? SocketTextToBytes(result.get<std::string>()) : result.dump(2);
  std::fwrite(shown.data(), 1, shown.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}

}  // namespace tolvane
