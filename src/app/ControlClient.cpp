#include "app/ControlClient.h"

#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "automation/RpcText.h"
#include "core/ControlMethods.h"
#include "core/Directories.h"
#include "core/Encodings.h"
#include "core/Globals.h"
#include "core/IniFile.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "platform/Spawn.h"
#include "platform/Terminal.h"
#include "platform/UnixSocket.h"

namespace tolvane {

using nlohmann::json;

namespace {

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
    // On a terminal: without echo, and twice, so a typing mistake is not stored.
    std::string line, again;
    const std::string prompt = "New password for " + a[1] + ": ";
    if (platform::ReadSecretLine(prompt, &line) && platform::StdinIsTerminal() &&
        (!platform::ReadSecretLine("Again: ", &again) || again != line)) {
      std::fputs("tolvanectl: the two passwords differ; nothing was changed\n", stderr);
      *method = "";
      return true;
    }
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
    if (ec == std::errc() && end == a.data() + a.size() && v >= INT32_MIN && v <= INT32_MAX && std::to_string(v) == a)
      return json(v);
  }
  return json(BytesToSocketText(a));
}

}  // namespace

bool ControlCall(const std::string& socketPath, const std::string& request, std::string* answer, std::string* error,
                 int timeoutMs) {
  int fd = platform::ConnectUnix(socketPath, error);
  if (fd < 0) {
    *error = "Tolvane is not running on " + MainDir + " (no control socket)";
    return false;
  }
  bool ok = platform::WriteAllFd(fd, request + "\n", 5000) && platform::ReadLineFd(fd, answer, timeoutMs, 64 << 20);
  platform::CloseFd(fd);
  if (!ok) *error = "no answer from " + socketPath;
  return ok;
}

namespace {

// What one subcommand sends: a method, its parameters, and whether the answer may take without limit.
struct TCtlRequest {
  std::string method;
  json params = json::array();
  bool waitForEver = false;
};

// Sends the request to the running Tolvane; the result in *result, or 1 with the error printed.
int CallTolvane(const TCtlRequest& req, json* result) {
  const json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", req.method}, {"params", req.params}};
  std::string answer, error;
  if (!ControlCall(ControlSocketPath(), request.dump(), &answer, &error, req.waitForEver ? kWaitForEverMs : 120000)) {
    std::fprintf(stderr, "tolvanectl: %s\n", error.c_str());
    return 1;
  }
  json reply = json::parse(answer, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) {
    std::fprintf(stderr, "tolvanectl: malformed answer: %s\n", answer.c_str());
    return 1;
  }
  if (reply.contains("error")) {
    const json& e = reply["error"];
    // A refusal's message is for people (it names the field); other errors are shown whole.
    if (e.is_object() && e.contains("message") && e["message"].is_string() && e.value("code", 0) == kRpcInvalidParams)
      std::fprintf(stderr, "tolvanectl: %s\n", SocketTextToBytes(e["message"].get<std::string>()).c_str());
    else
      std::fprintf(stderr, "tolvanectl: error %s\n", e.dump().c_str());
    return 1;
  }
  *result = reply["result"];
  return 0;
}

// A result as the operator sees it: a text as the bytes it stands for, anything else as indented JSON.
void PrintResult(const json& result) {
  const std::string shown = result.is_string() ? SocketTextToBytes(result.get<std::string>()) : result.dump(2);
  std::fwrite(shown.data(), 1, shown.size(), stdout);
  std::fputc('\n', stdout);
}

// Calls the method and prints its result: the handler of most subcommands.
int CallAndPrint(const TCtlRequest& req) {
  json result;
  if (int rc = CallTolvane(req, &result)) return rc;
  PrintResult(result);
  return 0;
}

using TArgs = std::vector<std::string>;
constexpr int kUsageError = -1;  // a handler's answer to a malformed command line: the usage, exit 2

int MessageCommand(const TArgs& a) {
  if (a.empty() || a.size() > 2) return kUsageError;
  TCtlRequest req{"ControlMessage"};
  req.params.push_back(Argument(a[0]));
  req.params.push_back(a.size() > 1 ? Argument(a[1]) : json(0));
  return CallAndPrint(req);
}

int CallCommand(const TArgs& a) {
  if (a.empty()) return kUsageError;
  TCtlRequest req{a[0]};
  for (size_t k = 1; k < a.size(); ++k) req.params.push_back(Argument(a[k]));
  // Methods that may take as long as the work they wait for: Tolvane bounds them itself (ControlWaitIdle by
  // its time-out, 0 = none), so the client waits for their answer without a limit of its own.
  bool waits = false;
  if (a.size() > 3 && !ParseIniBool(a[3], &waits)) waits = false;
  req.waitForEver = a[0] == "ControlWaitIdle" || ((a[0] == "ControlRunScript" || a[0] == "StartScript") && waits);
  return CallAndPrint(req);
}

int ScriptCommandRun(const TArgs& a) {
  TCtlRequest req{"StartScript"};
  if (!ScriptCommand(a, &req.params, &req.waitForEver)) return kUsageError;
  json result;
  if (int rc = CallTolvane(req, &result)) return rc;
  if (result != json(0)) {
    std::fprintf(stderr, "tolvanectl: the script was not started (not found or not readable; see the log)\n");
    return 1;
  }
  PrintResult(result);
  return 0;
}

int StopScriptsCommand(const TArgs& a) {
  if (!a.empty()) return kUsageError;
  return CallAndPrint({"StopAllScripts"});
}

int AccountCommandRun(const TArgs& a) {
  TCtlRequest req;
  if (!AccountCommand(a, &req.method, &req.params)) return kUsageError;
  if (req.method.empty()) return 1;  // already told
  // "account passwd NAME --clear" removes the password. An empty one from standard input (nothing piped in, an
  // empty line) is a mistake, never the wish to remove it, which would let any password in.
  if (req.method == "AccountSetPassword" && req.params.size() == 2) {
    if (a.size() == 3 && a[2] == "--clear") req.params[1] = "";
    if (a.size() == 2 && req.params[1] == "") {
      std::fputs("tolvanectl: no password on standard input (to remove the password: account passwd NAME --clear)\n",
                 stderr);
      return 1;
    }
  }
  return CallAndPrint(req);
}

// "login set SERVER USER" (the password from a prompt without echo, or one line of standard input),
// "login clear SERVER", "login list" (servers and user names, never passwords).
int LoginCommandRun(const TArgs& a) {
  if (a.empty()) return kUsageError;
  const std::string& verb = a[0];
  TCtlRequest req;
  if (verb == "set" && a.size() == 3) {
    std::string password;
    if (!platform::ReadSecretLine("Password for " + a[2] + " on " + a[1] + ": ", &password) || password.empty()) {
      std::fputs("tolvanectl: no password given (\"?\" asks for it when it is needed)\n", stderr);
      return 1;
    }
    req = {"LoginSet", json::array({BytesToSocketText(a[1]), BytesToSocketText(a[2]), BytesToSocketText(password)})};
  } else if (verb == "clear" && a.size() == 2) {
    req = {"LoginClear", json::array({BytesToSocketText(a[1])})};
  } else if (verb == "list" && a.size() == 1) {
    req = {"LoginList"};
  } else {
    return kUsageError;
  }
  json result;
  if (int rc = CallTolvane(req, &result)) return rc;
  if (verb == "list" && result.is_array()) {
    for (const json& entry : result) {
      const std::string line =
          SocketTextToBytes(entry.value("server", "")) + " " + SocketTextToBytes(entry.value("user", "")) + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
    }
    return 0;
  }
  PrintResult(result);
  return 0;
}

int FilterCheckCommandRun(const TArgs& a) {
  TCtlRequest req{"MailFilterTest"};
  if (!FilterCheckCommand(a, &req.params)) return kUsageError;
  json result;
  if (int rc = CallTolvane(req, &result)) return rc;
  if (result.is_object())
    PrintFilterCheck(result);
  else
    PrintResult(result);
  return 0;
}

// Texts of the status answers, for the terminal.
std::string Text(const json& v) { return v.is_string() ? SocketTextToBytes(v.get<std::string>()) : v.dump(); }

int StatusCommand(const TArgs& a) {
  if (!a.empty()) return kUsageError;
  json r;
  if (int rc = CallTolvane({"ControlStatusReport"}, &r)) return rc;
  std::printf("Local servers:\n");
  for (const json& s : r["servers"])
    std::printf("  %-5s port %-6d %s, %d connection(s)\n", Text(s["name"]).c_str(), s["port"].get<int>(),
                s["active"].get<bool>() ? "running" : "stopped", s["connections"].get<int>());
  std::printf("Tasks running: %d\n", r["tasks"].get<int>());
  for (const json& t : r["threads"]) {
    const std::string name = Text(t["name"]);
    std::printf("  %s%s%s\n", name.c_str(), name.empty() ? "" : "  ", Text(t["status"]).c_str());
    for (const json& p : t["progress"])
      std::printf("      %s: %lld of %lld\n", Text(p["item"]).c_str(), p["done"].get<long long>(),
                  p["wanted"].get<long long>());
  }
  std::printf("Outbox: %d news, %d mail\n", r["outbox"]["news"].get<int>(), r["outbox"]["mail"].get<int>());
  const json& c = r["counters"];
  std::printf("Counters: news in %d, loaded %d, history hits %d, killed %d; mails in %d; bytes in %d, out %d\n",
              c["newsIn"].get<int>(), c["newsLoaded"].get<int>(), c["newsHistoryHits"].get<int>(),
              c["newsKilled"].get<int>(), c["mailsIn"].get<int>(), c["bytesIn"].get<int>(), c["bytesOut"].get<int>());
  if (!r["warnings"].empty()) {
    std::printf("Last warnings and errors:\n");
    for (const json& w : r["warnings"]) std::printf("  %s\n", Text(w["text"]).c_str());
  }
  return 0;
}

int OutboxCommand(const TArgs& a) {
  if (!a.empty()) return kUsageError;
  json r;
  if (int rc = CallTolvane({"ControlOutboxList"}, &r)) return rc;
  std::printf("News outbox: %zu file(s)\n", r["news"].size());
  for (const json& f : r["news"]) std::printf("  %s  groups: %s\n", Text(f["file"]).c_str(), Text(f["groups"]).c_str());
  std::printf("Mail outbox: %zu file(s)\n", r["mail"].size());
  for (const json& f : r["mail"]) {
    std::string to;
    for (const json& v : f["recipients"]) to += (to.empty() ? "" : ", ") + Text(v);
    std::printf("  %s  to: %s  attempts: %d%s\n", Text(f["file"]).c_str(), to.c_str(), f["attempts"].get<int>(),
                f["givenUp"].get<bool>() ? "  (given up)" : "");
  }
  return 0;
}

// "backup FILE": the running Tolvane writes the archive (it holds the store still meanwhile); a relative name
// is taken from the current directory. Waits as long as the archive takes.
int BackupCommand(const TArgs& a) {
  if (a.size() != 1 || a[0].empty()) return kUsageError;
  const std::string file = a[0][0] == '/' ? a[0] : platform::IncludeTrailingSlash(platform::CurrentDirectory()) + a[0];
  TCtlRequest req{"ControlBackup", json::array({BytesToSocketText(file)}), true};
  json r;
  if (int rc = CallTolvane(req, &r)) return rc;
  if (r.contains("error")) {
    std::fprintf(stderr, "tolvanectl: backup failed: %s\n", Text(r["error"]).c_str());
    return 1;
  }
  std::printf("%s: %lld bytes\n", Text(r["file"]).c_str(), r["bytes"].get<long long>());
  return 0;
}

// "config ...": the configuration methods as commands. Options "--tls MODE", "--user USER", "--model NAME"
// and "--leave" may stand anywhere after the verb; a password is never taken from the command line: it is
// prompted for without echo (or read as one line from standard input) when a user is given.
struct TConfigArgs {
  std::vector<std::string> words;
  json options = json::object();
};

bool ParseConfigArgs(const TArgs& a, size_t from, TConfigArgs* out) {
  for (size_t k = from; k < a.size(); ++k) {
    const std::string& w = a[k];
    if (w == "--leave") {
      out->options["leave"] = "1";
    } else if (w == "--tls" || w == "--user" || w == "--model") {
      if (k + 1 >= a.size()) return false;
      out->options[w.substr(2)] = BytesToSocketText(a[++k]);
    } else if (w.rfind("--", 0) == 0) {
      return false;
    } else {
      out->words.push_back(BytesToSocketText(w));
    }
  }
  return true;
}

// Asks for the password of `user` on `server` when a user is given; false (message printed) without one.
bool AskPassword(TConfigArgs* c, const std::string& server) {
  if (!c->options.contains("user")) return true;
  std::string password;
  const std::string user = SocketTextToBytes(c->options["user"].get<std::string>());
  if (!platform::ReadSecretLine("Password for " + user + " on " + server + ": ", &password) || password.empty()) {
    std::fputs("tolvanectl: no password given (\"?\" asks for it when it is needed)\n", stderr);
    return false;
  }
  c->options["password"] = BytesToSocketText(password);
  return true;
}

int ConfigCheck() {
  const std::string exe = platform::ExecutablePath();
  const std::string tolvane = (exe.empty() ? std::string() : platform::ExtractFilePath(exe)) + "tolvane";
  std::string error;
  const int rc = platform::RunProgramAndWait(platform::FileExists(tolvane) ? tolvane : "tolvane",
                                             {"--check-config", "--main-dir", MainDir}, &error);
  if (rc < 0) std::fprintf(stderr, "tolvanectl: %s\n", error.c_str());
  return rc < 0 ? 1 : rc;
}

int ConfigCommand(const TArgs& a) {
  if (a.empty()) return kUsageError;
  const std::string& what = a[0];
  const std::string verb = a.size() > 1 ? a[1] : "";
  TConfigArgs c;
  TCtlRequest req;
  auto words = [&](size_t from, size_t min, size_t max) {
    return ParseConfigArgs(a, from, &c) && c.words.size() >= min && c.words.size() <= max;
  };
  if (what == "check" && a.size() == 1) return ConfigCheck();
  if (what == "news-server" && verb == "add" && words(2, 1, 1)) {
    if (!AskPassword(&c, a[2])) return 1;
    req = {"ConfigNewsServerAdd", json::array({c.words[0], c.options})};
  } else if (what == "news-server" && verb == "test" && words(2, 1, 1) && c.options.empty()) {
    req = {"ConfigNewsServerTest", json::array({c.words[0]}), true};
  } else if (what == "news-server" && verb == "remove" && words(2, 1, 1) && c.options.empty()) {
    req = {"ConfigNewsServerRemove", json::array({c.words[0]})};
  } else if (what == "groups" && words(1, 1, 2) && c.options.empty()) {
    req = {"ConfigGroupList", json::array({c.words[0], c.words.size() > 1 ? c.words[1] : "*", 100000})};
  } else if (what == "subscribe" && words(1, 2, SIZE_MAX) && c.options.empty()) {
    req = {"ConfigSubscribe", json::array({c.words[0], json(std::vector<json>(c.words.begin() + 1, c.words.end()))})};
  } else if (what == "unsubscribe" && words(1, 1, SIZE_MAX) && c.options.empty()) {
    req = {"ConfigUnsubscribe", json::array({json(c.words)})};
  } else if (what == "mailbox" && verb == "add" && words(2, 3, 3)) {
    c.options["user"] = c.words[1];
    if (!AskPassword(&c, a[2])) return 1;
    c.options.erase("user");
    req = {"ConfigMailboxAdd", json::array({c.words[0], c.words[1], c.words[2], c.options})};
  } else if ((what == "mailbox" || what == "relay") && verb == "remove" && words(2, 1, 1) && c.options.empty()) {
    req = {what == "mailbox" ? "ConfigMailboxRemove" : "ConfigRelayRemove", json::array({c.words[0]})};
  } else if (what == "relay" && verb == "add" && words(2, 1, 1)) {
    if (!AskPassword(&c, a[2])) return 1;
    req = {"ConfigRelayAdd", json::array({c.words[0], c.options})};
  } else if (what == "account" && verb == "add" && words(2, 1, 1)) {
    req = {"ConfigAccountAdd", json::array({c.words[0], c.options.value("model", "")})};
  } else if (what == "get" && words(1, 1, 1) && c.options.empty()) {
    req = {"ConfigSettingGet", json::array({c.words[0]})};
  } else if (what == "set" && a.size() == 3) {
    req = {"ConfigSettingSet", json::array({BytesToSocketText(a[1]), BytesToSocketText(a[2])})};
  } else if (what == "reset" && words(1, 1, 1) && c.options.empty()) {
    req = {"ConfigSettingReset", json::array({c.words[0]})};
  } else {
    return kUsageError;
  }
  json r;
  if (int rc = CallTolvane(req, &r)) return rc;
  if (req.method == "ConfigGroupList") {
    for (const json& g : r["groups"])
      std::printf("%s %s\t%s\n", g["subscribed"].get<bool>() ? "*" : " ", Text(g["name"]).c_str(),
                  Text(g["description"]).c_str());
    return 0;
  }
  if (req.method == "ConfigSettingGet") {
    std::printf("%s=%s\n", Text(r["key"]).c_str(), Text(r["value"]).c_str());
    return 0;
  }
  PrintResult(r);
  return req.method == "ConfigNewsServerTest" && !r.value("ok", false) ? 1 : 0;
}

// The subcommands: the word after the options, the usage lines (each after "tolvanectl [--main-dir DIR] "), and
// the handler, which gets the words after the subcommand's name and returns the exit code or kUsageError.
struct TCtlCommand {
  const char* name;
  std::vector<const char*> usage;
  int (*run)(const TArgs& args);
};

const std::vector<TCtlCommand>& Commands() {
  static const std::vector<TCtlCommand> commands = {
      {"message", {"message CMD [PARAM]"}, MessageCommand},
      {"call", {"call METHOD [ARG ...]"}, CallCommand},
      {"script", {"script [/w] NAME [PARAM ...]   (/w: returns when the script has ended)"}, ScriptCommandRun},
      {"stop-scripts", {"stop-scripts"}, StopScriptsCommand},
      {"account",
       {"account list", "account add NAME [MODEL]",
        "account passwd NAME              (the password: one line from stdin)",
        "account passwd NAME --clear      (no password: any password logs in)",
        "account passwd NAME PASSWORD     (visible to other local users)", "account set NAME RIGHT VALUE",
        "account delete NAME"},
       AccountCommandRun},
      {"filter-check",
       {"filter-check SECTION [FILE|- [ACCOUNT]]   (without FILE or with -: stdin)"},
       FilterCheckCommandRun},
      {"status",
       {"status                 (local servers, tasks and their progress, outboxes, counters, warnings)"},
       StatusCommand},
      {"outbox", {"outbox                 (the queued news and mail)"}, OutboxCommand},
      {"config",
       {"config news-server add HOST[:PORT] [--tls none|implicit|starttls] [--user USER]",
        "config news-server remove HOST[:PORT]",
        "config news-server test HOST[:PORT]     (greeting, TLS, and the answer to the stored login)",
        "config groups HOST[:PORT] [WILDMAT]      (the server's groups; * marks the subscribed ones)",
        "config subscribe HOST[:PORT] GROUP...", "config unsubscribe GROUP...",
        "config mailbox add HOST[:PORT][/SUFFIX] USER LOCALUSER [--tls ...] [--leave]",
        "config mailbox remove HOST[:PORT][/SUFFIX]", "config relay add HOST[:PORT] [--tls ...] [--user USER]",
        "config relay remove HOST[:PORT]", "config account add NAME [--model NAME]",
        "config get KEY | config set KEY VALUE | config reset KEY",
        "config check                           (as tolvane --check-config)",
        "  (a password is prompted for without echo, or read from stdin, whenever a user is given)"},
       ConfigCommand},
      {"backup",
       {"backup FILE            (a tar archive of the data directory, taken while Tolvane runs)"},
       BackupCommand},
      {"login",
       {"login set SERVER USER            (the password: prompted without echo, or one line from stdin)",
        "login clear SERVER", "login list                       (servers and user names)"},
       LoginCommandRun},
  };
  return commands;
}

void PrintUsage() {
  bool first = true;
  for (const TCtlCommand& c : Commands())
    for (const char* line : c.usage) {
      std::fprintf(stderr, "%s tolvanectl [--main-dir DIR] %s\n", first ? "usage:" : "      ", line);
      first = false;
    }
}

}  // namespace

int RunTolvaneCtl(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string mainDirOption;
  size_t i = 0;
  if (i < args.size() && args[i] == "--main-dir") {
    if (i + 1 >= args.size()) {
      PrintUsage();
      return 2;
    }
    mainDirOption = args[i + 1];
    i += 2;
  }
  const TCtlCommand* command = nullptr;
  if (i < args.size())
    for (const TCtlCommand& c : Commands())
      if (args[i] == c.name) command = &c;
  if (command == nullptr) {
    PrintUsage();
    return 2;
  }
  // The same directory resolution as tolvane's: "Main" in the settings file may move the main directory.
  std::string main = DefaultMainDir(mainDirOption);
  main = ResolveDirectory(TIniFile(main + "Tolvane.ini").ReadString("Directories", "Main", ""), main, main);
  MainDir = main;
  const int rc = command->run(TArgs(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end()));
  if (rc == kUsageError) {
    PrintUsage();
    return 2;
  }
  return rc;
}

}  // namespace tolvane
