#pragma once
// The dashboard: an HTTP server inside the process (cpp-httplib) on 127.0.0.1 and ::1 at "ui.port", and on
// "ui.bind" only with TLS from the local certificate. It serves the login page, and after a login of an
// administrator the status, log, command, question and kill-log pages with their live updates (server-sent
// events). Pages are plain HTML forms, readable and usable without JavaScript; the script only keeps them
// current. Every change is a POST that carries the session's CSRF token and an Origin of this server, and is
// logged with the account's name.
//
// The server's threads never wait for the main thread except to run an operator command through the hooks,
// and the main thread never waits for them: it hands the status over with Publish.
//
// Thread safety: Start, Stop and Publish from the main thread; everything else runs in the server's threads.
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace tolvane {

struct TUiLocalServer {
  std::string name;  // "NNTP", "POP3", "SMTP"
  int port = 0;
  bool active = false;
  int connections = 0;
};

// What the main thread shows at each timer tick.
struct TUiStatus {
  std::string statusLine;
  int tasks = 0, jobs = 0, newsOut = 0, mailOut = 0;
  long long newsIn = 0, newsLoaded = 0, newsHistory = 0, newsKilled = 0, mailsIn = 0, bytes = 0;
  TUiLocalServer servers[3];
};

struct TUiCommandResult {
  bool ok = false;
  std::string text;  // shown on the page
};

// The answer of a control method: its result, or the refusal's text (which names the field).
struct TUiCallResult {
  bool ok = false;
  nlohmann::json result;
  std::string error;
};

struct TUiHooks {
  // Runs an operator command in the main thread: "server" (arg "nntp"/"pop3"/"smtp", arg2 "1" start, "0" stop),
  // "reset" (arg the control message parameter), "transfer" (arg "" all servers or the Online-Menu entry 1-9),
  // "stop", "purge", "rebuildlists", "rebuildhistory" (arg2 "1" when the operator confirmed), "script" (arg the
  // file name, arg2 the parameters), "stopscripts", "close". `user` is the account name for the log.
  std::function<TUiCommandResult(const std::string& command, const std::string& arg, const std::string& arg2,
                                 const std::string& user)>
      command;
  // Runs a control method of the control socket by name in the main thread (the configuration pages use
  // the same methods as tolvanectl config), with its parameters by name; texts are the system's bytes.
  std::function<TUiCallResult(const std::string& method, const nlohmann::json& params)> call;
};

class TUiServer {
 public:
  explicit TUiServer(TUiHooks hooks);
  ~TUiServer();
  TUiServer(const TUiServer&) = delete;
  TUiServer& operator=(const TUiServer&) = delete;

  // Starts listening as the settings say and installs the dashboard's prompter; a port of 0 starts nothing.
  // Failures are logged; the process goes on without the dashboard.
  void Start();
  // Ends every connection and thread; questions waiting for a page get their headless answers.
  void Stop();
  void Publish(const TUiStatus& status);

  class TImpl;

 private:
  std::unique_ptr<TImpl> impl_;
};

}  // namespace tolvane
