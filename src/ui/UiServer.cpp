/*
 * Serves the dashboard over HTTP on the loopback addresses and, when configured with a
 * certificate, over TLS on one more address. A request first passes the Host check, then a session
 * lookup, and for a change also the origin and token checks, before it reaches the hooks, the
 * prompter or the kill log. Live pages hold a stream that sleeps until the shared version number
 * moves, then renders the fragments again and sends those that differ from what it sent before.
 * Published status, prompter changes and newly opened streams all move that number. Start must
 * have bound a listener before the prompter is installed, and Stop undoes this in reverse,
 * releasing waiting questions and streams before it joins the threads.
 */
#include "ui/UiServer.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "UiAssets.h"
#include "accounts/Accounts.h"
#include "config/CfgTolvane.h"
#include "core/Globals.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "filters/KillLog.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "ui/KillLogView.h"
#include "ui/UiPages.h"
#include "ui/UiPrompter.h"
#include "ui/UiSessions.h"

namespace tolvane {

namespace {

// One mebibyte; a larger request body is refused with 413, which the error handler turns into
// text.
constexpr size_t kMaxBody = 1024 * 1024;
constexpr int kMaxStreams = 16;   // live pages at once; each holds one server thread
// Must stay above kMaxStreams: even if all 16 streams sit on one listener, 8 of its threads remain
// for pages and forms.
constexpr int kWorkers = 24;      // threads per listening address
// An idle kept-alive connection occupies a worker, so it is given up quickly.
constexpr int kKeepAliveSeconds = 2;
constexpr int kReadSeconds = 5;   // a client that sends nothing for this long is dropped
constexpr int64_t kReconnectGraceMs = 5000;

// Allows scripts and styles only from this server's own files, so inline script or style in a page
// would not run; new page code belongs in the assets.
const char* const kPageSecurity =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

// Walks the "name=value" parts between semicolons and returns the first match: for "a=1;
// tolvane-8080=xyz" and the name "tolvane-8080" it gives "xyz". A missing cookie and an empty one
// both give an empty string.
std::string CookieValue(const httplib::Request& req, const std::string& name) {
  const std::string header = req.get_header_value("Cookie");
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(pos, end - pos);
    const size_t start = part.find_first_not_of(' ');
    if (start != std::string::npos) part.erase(0, start);
    // The "=" must follow the name directly, so "tolvane-80" does not match a cookie named
    // "tolvane-8080".
    if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 && part[name.size()] == '=')
      return part.substr(name.size() + 1);
    pos = end + 1;
  }
  return {};
}

// All values of a repeated parameter in order, at most the first 1000, which bounds the work a
// single request can cause.
std::vector<std::string> Values(const httplib::Request& req, const std::string& key) {
  std::vector<std::string> out;
  for (size_t i = 0, n = std::min<size_t>(req.get_param_value_count(key), 1000); i < n; ++i)
    out.push_back(req.get_param_value(key, i));
  return out;
}

bool WantsJson(const httplib::Request& req) {
  return req.get_header_value("Accept").find("application/json") != std::string::npos;
}

}  // namespace

// Holds everything the server threads share. The atomics are read without a lock; status, version
// and flash texts need mutex_, and changed_ is signalled after the version moves.
class TUiServer::TImpl {
 public:
  // The prompter gets callbacks instead of values, so each question sees the current page state
  // and the current prompt seconds.
  explicit TImpl(TUiHooks hooks)
      : hooks_(std::move(hooks)),
        sessions_([] { return platform::MonotonicMs(); }),
        prompter_([this] { return PageOpen(); }, [] { return static_cast<int>(Settings.uiPromptSeconds); }) {
    // A new or finished question moves the version like a status change, so open pages redraw
    // their questions.
    prompter_.OnChange([this] { Bump(); });
  }

  void Start();
  void Stop();
  void Publish(const TUiStatus& status) {
    {
      // The lock is released before the notify, so a woken stream does not run straight into a
      // held mutex.
      std::lock_guard<std::mutex> guard(mutex_);
      status_ = status;
      ++version_;
    }
    changed_.notify_all();
  }

 private:
  // The server lives on the heap because its thread keeps a raw pointer to it while this struct is
  // moved into the vector.
  struct TListener {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    bool tls = false;
  };

  void Bump() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++version_;
    }
    changed_.notify_all();
  }

  // A live page is open, or was until a moment ago (one that follows a link or a form reconnects at once).
  bool PageOpen() const {
    // A stream that ended at 100000 ms still counts as an open page until 104999 ms, so following
    // a link does not send a question to the headless answer.
    return streams_.load() > 0 || platform::MonotonicMs() - lastStreamEndMs_.load() < kReconnectGraceMs;
  }
  void Routes(httplib::Server& s, bool tls);
  bool Listen(const std::string& host, int port, bool tls);

  // Request checks. Each answers the refusal itself and returns false.
  bool HostAllowed(const httplib::Request& req, httplib::Response& res, bool tls);
  std::optional<TUiSession> SessionOf(const httplib::Request& req);
  bool OriginAllowed(const httplib::Request& req, bool tls);
  // A change: Origin, session and CSRF token checked; the session when all pass.
  std::optional<TUiSession> ChangeAllowed(const httplib::Request& req, httplib::Response& res, bool tls);

  void SendPage(httplib::Response& res, const std::string& html, int status = 200);
  void Redirect(httplib::Response& res, const std::string& to);
  // The outcome of a change: JSON for API clients, else back to the page with the text shown there.
  void Outcome(const httplib::Request& req, httplib::Response& res, const TUiSession& s, bool ok,
               const std::string& text, const std::string& back);

  // The page's data; a page (not the API) also takes the text left by the last change.
  TPageContext Context(const TUiSession& s, const std::string& page, bool takeFlash = true);
  std::map<std::string, std::string> Fragments(const TPageContext& ctx, const httplib::Request& req);

  void LoginPage(const httplib::Request& req, httplib::Response& res);
  void Login(const httplib::Request& req, httplib::Response& res, bool tls);
  void Events(const httplib::Request& req, httplib::Response& res, const TUiSession& s);

  // Gives an empty string when no configuration is loaded or the name is unknown.
  std::string ServerDirOf(const std::string& name) const {
    if (!CfgTolvane) return {};
    const int i = CfgTolvane->ServerIndex(name);
    return i < 0 ? std::string() : CfgTolvane->ServerPath(i);
  }
  // Without the hook the caller gets an ordinary failed result, so pages and forms need no
  // separate case for it.
  TUiCallResult Call(const std::string& method, const nlohmann::json& params) {
    if (!hooks_.call) return TUiCallResult{false, nullptr, "Tolvane is closing."};
    return hooks_.call(method, params);
  }
  void ConfigRoutes(httplib::Server& s, bool tls);
  // Browsers do not separate cookies by port, so the port in the name keeps two instances on one
  // host from overwriting each other's login.
  std::string CookieName() const { return "tolvane-" + std::to_string(port_); }
  void Changed(const TUiSession& s, const std::string& what) {
    Log(kLogSystem, "Dashboard (" + s.user + "): " + what);
  }

  TUiHooks hooks_;
  TUiSessions sessions_;
  TUiPrompter prompter_;
  // What was installed before Start, put back by Stop; not owned here.
  TPrompter* previousPrompter_ = nullptr;
  bool prompterInstalled_ = false;
  std::vector<TListener> listeners_;
  int port_ = 0;
  // Empty unless the TLS listener is running; HostAllowed relies on this.
  std::string bindHost_;
  std::atomic<int> streams_{0};
  // Starts one grace period in the past, so that before the first stream no page counts as open.
  std::atomic<int64_t> lastStreamEndMs_{-kReconnectGraceMs};
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;
  std::condition_variable changed_;
  TUiStatus status_;                          // guarded by mutex_
  uint64_t version_ = 0;                      // guarded by mutex_
  std::map<std::string, TFlash> flashes_;     // by session id; guarded by mutex_
};

// Builds, configures and binds one listener, then starts its thread. On failure nothing is added
// to listeners_, and the caller decides whether it can go on without it.
bool TUiServer::TImpl::Listen(const std::string& host, int port, bool tls) {
  TListener l;
  l.tls = tls;
  if (tls) {
    const std::string cert = Settings.localTlsCert.Get(), key = Settings.localTlsKey.Get();
    auto s = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    // A certificate or key that cannot be loaded shows only here; the constructor does not report
    // it.
    if (!s->is_valid()) {
      Log(kLogWarning, "Dashboard: the certificate \"" + cert + "\" or key \"" + key + "\" cannot be used");
      return false;
    }
    l.server = std::move(s);
  } else {
    l.server = std::make_unique<httplib::Server>();
  }
  httplib::Server& s = *l.server;
  // The library takes ownership of the pool and deletes it when listening ends.
  s.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  s.set_keep_alive_timeout(kKeepAliveSeconds);
  s.set_keep_alive_max_count(100);
  s.set_read_timeout(kReadSeconds, 0);
  s.set_write_timeout(kReadSeconds, 0);
  s.set_payload_max_length(kMaxBody);
  s.set_tcp_nodelay(true);
  // Handlers must be registered before the thread starts, since requests can arrive as soon as it
  // listens.
  Routes(s, tls);
  const int family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  s.set_address_family(family);
  if (!s.bind_to_port(host, port)) {
    // Many machines have no IPv6 loopback, so that failure is only a debug line; any other is a
    // warning.
    Log(family == AF_INET6 && host == "::1" ? kLogDebug : kLogWarning,
        "Dashboard: cannot listen on " + host + " port " + std::to_string(port));
    return false;
  }
  httplib::Server* raw = l.server.get();
  // Binding was done above on the calling thread, so a port in use is reported by the return value
  // and not lost in this thread.
  l.thread = std::thread([raw] { raw->listen_after_bind(); });
  listeners_.push_back(std::move(l));
  return true;
}

// Opens the listeners and, if at least one is up, makes the dashboard the active prompter. The
// port is read once here; the cookie name and the Host check use this stored copy.
void TUiServer::TImpl::Start() {
  port_ = Settings.uiPort;
  if (port_ <= 0 || port_ > 65535) {
    // Port 0 turns the dashboard off without a message; a negative value or one above 65535 does
    // so with a warning.
    if (port_ != 0) Log(kLogWarning, "Dashboard: \"ui.port\" " + std::to_string(port_) + " is not a port; it is off");
    return;
  }
  // The two loopback families are tried independently, so either may fail. Plain HTTP is used on
  // these only.
  const bool v4 = Listen("127.0.0.1", port_, false);
  const bool v6 = Listen("::1", port_, false);
  bindHost_ = Settings.uiBind.Get();
  // The loopback names are served already, so naming one in "ui.bind" adds no listener and needs
  // no certificate.
  if (!bindHost_.empty() && bindHost_ != "127.0.0.1" && bindHost_ != "::1" && bindHost_ != "localhost") {
    if (Settings.localTlsCert.Get().empty() || Settings.localTlsKey.Get().empty()) {
      Log(kLogWarning, "Dashboard: \"ui.bind\" " + bindHost_ +
                           " refused: beyond the loopback addresses it is served only with TLS "
                           "(\"local.tls.cert\" and \"local.tls.key\")");
      // Cleared so that neither the Host check nor the log line below treats the address as
      // served.
      bindHost_.clear();
    } else if (!Listen(bindHost_, port_, true)) {
      bindHost_.clear();
    }
  } else {
    bindHost_.clear();
  }
  // With no listener no page could ever answer, so the previous prompter stays in place.
  if (listeners_.empty()) return;
  previousPrompter_ = SetPrompter(&prompter_);
  prompterInstalled_ = true;
  Log(kLogSystem, std::string("Dashboard on http://127.0.0.1:") + std::to_string(port_) + "/" +
                      (v4 || v6 ? "" : " (loopback not available)") +
                      (bindHost_.empty() ? "" : " and https://" + bindHost_ + ":" + std::to_string(port_) + "/"));
}

// May run twice, by an explicit call and again from the destructor: the second time the prompter
// is no longer installed and the listener list is empty.
void TUiServer::TImpl::Stop() {
  if (prompterInstalled_) {
    // The old prompter returns first, so new questions go there before this one is closed.
    SetPrompter(previousPrompter_);
    prompterInstalled_ = false;
  }
  // Releases the threads that are blocked in a question; they get the headless answer.
  prompter_.Close();
  // A stream tests this flag each time it wakes and then ends, which frees the worker thread that
  // the join below waits for.
  stopping_ = true;
  changed_.notify_all();
  // All listeners are told to stop before the first join, so they wind down together instead of
  // one after another.
  for (TListener& l : listeners_) l.server->stop();
  for (TListener& l : listeners_)
    if (l.thread.joinable()) l.thread.join();
  listeners_.clear();
}

bool TUiServer::TImpl::HostAllowed(const httplib::Request& req, httplib::Response& res, bool tls) {
  // A name other than this server's (DNS rebinding: a foreign page that resolves its own name to 127.0.0.1)
  // never reaches a handler.
  const std::string host = req.get_header_value("Host"), p = ":" + std::to_string(port_);
  bool ok;
  // The TLS listener accepts only the configured address, with a bracketed form for IPv6; the
  // plain one accepts the three loopback spellings. The port is part of the comparison, as in
  // "localhost:8080".
  if (tls)
    ok = !bindHost_.empty() && (host == bindHost_ + p || host == "[" + bindHost_ + "]" + p);
  else
    ok = host == "127.0.0.1" + p || host == "localhost" + p || host == "[::1]" + p;
  if (!ok) {
    res.status = 421;
    res.set_content("Misdirected request\n", "text/plain");
  }
  return ok;
}

// Compares the scheme and host the browser says the request came from with those of this listener.
// A request with neither Origin nor Referer is refused.
bool TUiServer::TImpl::OriginAllowed(const httplib::Request& req, bool tls) {
  std::string origin = req.get_header_value("Origin");
  if (origin.empty()) {
    // Browsers send Origin with every form POST; the Referer is the older sign of the same.
    const std::string referer = req.get_header_value("Referer");
    const size_t slash = referer.find('/', referer.find("//") == std::string::npos ? 0 : referer.find("//") + 2);
    origin = slash == std::string::npos ? referer : referer.substr(0, slash);
  }
  const std::string host = req.get_header_value("Host");
  // The Host header can serve as the reference because the pre-routing handler has already
  // compared it with this server's own names.
  return !origin.empty() && !host.empty() && origin == std::string(tls ? "https://" : "http://") + host;
}

// Used for reading and for changes alike; no cookie and an unknown or ended session both give
// nullopt.
std::optional<TUiSession> TUiServer::TImpl::SessionOf(const httplib::Request& req) {
  const std::string id = CookieValue(req, CookieName());
  if (id.empty()) return std::nullopt;
  return sessions_.Find(id);
}

std::optional<TUiSession> TUiServer::TImpl::ChangeAllowed(const httplib::Request& req, httplib::Response& res,
                                                          bool tls) {
  // The origin is tested first, so a form sent from another site is refused whether or not a
  // session exists.
  if (!OriginAllowed(req, tls)) {
    Log(kLogWarning, "Dashboard: a change from a foreign origin \"" + req.get_header_value("Origin") +
                         "\" was refused (" + req.path + ")");
    res.status = 403;
    res.set_content("Forbidden: foreign origin\n", "text/plain");
    return std::nullopt;
  }
  std::optional<TUiSession> s = SessionOf(req);
  if (!s) {
    res.status = 401;
    res.set_content("Not logged in\n", "text/plain");
    return std::nullopt;
  }
  // Forms carry the token as a field, scripts may send it as a header; the header is looked at
  // only when the field is empty.
  std::string token = req.get_param_value("csrf");
  if (token.empty()) token = req.get_header_value("X-CSRF-Token");
  if (!SameSecret(token, s->csrf)) {
    Log(kLogWarning, "Dashboard: a change without a valid CSRF token was refused (" + req.path + ")");
    res.status = 403;
    res.set_content("Forbidden: missing or wrong CSRF token\n", "text/plain");
    return std::nullopt;
  }
  return s;
}

void TUiServer::TImpl::SendPage(httplib::Response& res, const std::string& html, int status) {
  res.status = status;
  res.set_header("Content-Security-Policy", kPageSecurity);
  // The pages carry the session's token and private data, so the browser must not keep a copy to
  // show after logout.
  res.set_header("Cache-Control", "no-store");
  res.set_content(html, "text/html; charset=utf-8");
}

void TUiServer::TImpl::Redirect(httplib::Response& res, const std::string& to) {
  // 303 makes the browser fetch the target with GET, so reloading the page does not submit the
  // form again.
  res.status = 303;
  res.set_header("Location", to);
}

// The text has to survive the redirect, so it is stored under the session id and taken by the next
// page that session loads.
void TUiServer::TImpl::Outcome(const httplib::Request& req, httplib::Response& res, const TUiSession& s, bool ok,
                               const std::string& text, const std::string& back) {
  if (WantsJson(req)) {
    // A refused or failed change is 409 for API clients, which can tell it from the 401 and 403 of
    // the checks before it.
    res.status = ok ? 200 : 409;
    res.set_content(nlohmann::json{{"ok", ok}, {"text", text}}.dump(), "application/json");
    return;
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // A newer text replaces one that has not been shown yet.
    flashes_[s.id] = TFlash{ok, text};
  }
  Redirect(res, back);
}

TPageContext TUiServer::TImpl::Context(const TUiSession& s, const std::string& page, bool takeFlash) {
  TPageContext c;
  c.page = page;
  c.user = s.user;
  c.csrf = s.csrf;
  // Taken before mutex_ is locked, so the prompter's lock and this one are never held together
  // here.
  c.questions = prompter_.Pending();
  std::lock_guard<std::mutex> guard(mutex_);
  c.status = status_;
  auto it = flashes_.find(s.id);
  // Shown once: taking the text also removes it. Streams and the API pass false, or they would use
  // it up before a page displays it.
  if (takeFlash && it != flashes_.end()) {
    c.flash = it->second;
    flashes_.erase(it);
  }
  return c;
}

// The questions go to every live page; only the status and log pages have further live parts.
std::map<std::string, std::string> TUiServer::TImpl::Fragments(const TPageContext& ctx, const httplib::Request& req) {
  std::map<std::string, std::string> f;
  f["questions"] = RenderQuestions(ctx);
  if (ctx.page == "status") {
    RenderStatusFragments(ctx, &f);
  } else if (ctx.page == "log") {
    // The stream's request carries the same "lv" parameters as the page, so the live log keeps its
    // filter.
    RenderLogFragments(ctx, LevelFilter(Values(req, "lv")), &f);
  }
  return f;
}

void TUiServer::TImpl::LoginPage(const httplib::Request& req, httplib::Response& res) {
  // Someone already logged in goes straight to the status page.
  if (SessionOf(req)) return Redirect(res, "/");
  SendPage(res, RenderLoginPage(""));
}

// No session exists yet and so no CSRF token; the origin check alone guards this form. A login
// then has to pass the waiting time, the password check, the empty-password check and the
// administrator check.
void TUiServer::TImpl::Login(const httplib::Request& req, httplib::Response& res, bool tls) {
  if (!OriginAllowed(req, tls)) {
    res.status = 403;
    res.set_content("Forbidden: foreign origin\n", "text/plain");
    return;
  }
  const std::string address = req.remote_addr;
  if (sessions_.DampedFor(address) > 0) {
    // Counted without looking at the password, so even the right one is refused until the wait is
    // over.
    sessions_.LoginFailed(address);  // hammering on prolongs the wait
    const int64_t wait = sessions_.DampedFor(address);
    // Milliseconds rounded up to whole seconds: 1500 gives (1500 + 999) / 1000 = 2, so the client
    // is not told to return too early.
    res.set_header("Retry-After", std::to_string((wait + 999) / 1000));
    return SendPage(res, RenderLoginPage("Too many failed logins: try again in " + std::to_string((wait + 999) / 1000) +
                                         " s."), 429);
  }
  const std::string user = req.get_param_value("user"), password = req.get_param_value("password");
  int32_t id = -1;
  bool open = false;
  // Empty names and overlong input are not looked up; id stays -1 and they count as a failed
  // login.
  if (Accounts != nullptr && !user.empty() && user.size() <= 256 && password.size() <= 1024) {
    id = Accounts->LoginID(user, password);
    // An account that takes any password would let every local program in.
    if (id != -1 && Accounts->GetValue(id, "!Password").empty()) open = true;
  }
  // Account 1 is an administrator whatever its fields say; any other needs "Admin" set to "1", and
  // id 0 never qualifies.
  const bool admin = id == 1 || (id > 0 && Accounts->GetValue(id, "Admin") == "1");
  if (id == -1 || open || !admin) {
    sessions_.LoginFailed(address);
    // The name is whatever the client typed, so it passes through PrintableForLog before it
    // reaches the log. The password is not logged.
    Log(kLogWarning, "Dashboard: login as \"" + PrintableForLog(user) + "\" from " + address + " refused" +
                         (open ? " (the account has no password)" : id == -1 ? "" : " (not an administrator)"));
    // An unknown user and a wrong password get the same text; the other two reasons appear only
    // after the login itself was accepted.
    const char* why = open    ? "This account has no password. Set one first, e.g. with "
                                "\"tolvanectl call AccountSetPassword NAME PASSWORD\"."
                      : admin || id == -1 ? "Wrong user name or password."
                                          : "Only an administrator may use the dashboard.";
    // 401 when the login failed, 403 when it was accepted but the account may not use the
    // dashboard.
    return SendPage(res, RenderLoginPage(why), id == -1 ? 401 : 403);
  }
  sessions_.LoginSucceeded(address);
  // The name is read from the account, not from the form, so logs and pages show it as stored.
  const TUiSession s = sessions_.Create(id, Accounts->GetValue(id, "Username"), Settings.uiSessionMinutes);
  Log(kLogSystem, "Dashboard: " + s.user + " logged in from " + address);
  // HttpOnly keeps the id from page scripts, and SameSite=Strict keeps it off requests started by
  // other sites. Max-Age is in seconds: 30 minutes give 1800, and a setting below 1 counts as one
  // minute.
  std::string cookie = CookieName() + "=" + s.id + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                       std::to_string(std::max<int>(1, Settings.uiSessionMinutes) * 60);
  // Only on the TLS listener, since a browser may not send a Secure cookie back over plain HTTP.
  if (tls) cookie += "; Secure";
  res.set_header("Set-Cookie", cookie);
  Redirect(res, "/");
}

// Keeps one response open and writes server-sent events to it. The handler returns at once; the
// library then calls the provider repeatedly on the same worker thread until it returns false, and
// the last lambda releases the slot.
void TUiServer::TImpl::Events(const httplib::Request& req, httplib::Response& res, const TUiSession& session) {
  // Incremented before the test, so two requests arriving together cannot both take the last slot.
  // The refused one gives its count back without marking the end of a stream.
  if (++streams_ > kMaxStreams) {
    --streams_;
    res.status = 503;
    res.set_header("Retry-After", "10");
    res.set_content("Too many open pages\n", "text/plain");
    return;
  }
  // State of one stream, shared with the provider because it outlives this handler. It needs its
  // own copy of the request for the filter parameters.
  struct TStream {
    std::string sessionId, page;
    httplib::Request req;
    // Starts at 0 while the Bump below makes the version at least 1, so the first wait returns at
    // once and sends all fragments.
    uint64_t seen = 0;
    std::map<std::string, std::string> sent;
  };
  auto st = std::make_shared<TStream>();
  st->sessionId = session.id;
  st->page = req.get_param_value("page");
  st->req = req;
  res.set_header("Cache-Control", "no-store");
  // Asks a buffering reverse proxy to pass each event on as it is written.
  res.set_header("X-Accel-Buffering", "no");
  // A new page can answer questions: the waiting ones are shown on it at once.
  Bump();
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, st](size_t, httplib::DataSink& sink) {
        bool woken = false;
        {
          std::unique_lock<std::mutex> lock(mutex_);
          // Wakes on a new version or on stopping, else after 15 seconds to check the session and
          // the connection. The lock ends with this block because Context takes the same mutex
          // again.
          woken = changed_.wait_for(lock, std::chrono::seconds(15),
                                    [&] { return stopping_ || version_ != st->seen; });
          if (stopping_) return false;
          // Noted before rendering, so a change made while the fragments are built causes another
          // round instead of being missed.
          st->seen = version_;
        }
        // Looked up again each round, so a stream does not outlive a logout or an expired session
        // by more than about one wait.
        std::optional<TUiSession> s = sessions_.Find(st->sessionId);
        if (!s) {
          // A named event tells the page that its session is over; returning false then closes the
          // stream.
          const std::string bye = "event: logout\ndata: {}\n\n";
          sink.write(bye.data(), bye.size());
          return false;
        }
        const TPageContext ctx = Context(*s, st->page, false);
        nlohmann::json changed = nlohmann::json::object();
        for (auto& [id, html] : Fragments(ctx, st->req)) {
          // Only fragments whose HTML differs from the last one sent are included, so many version
          // changes send nothing.
          auto it = st->sent.find(id);
          if (it != st->sent.end() && it->second == html) continue;
          changed[id] = html;
          st->sent[id] = std::move(html);
        }
        // Nothing new: a comment after a quiet while only, so that a closed page is noticed.
        if (changed.empty() && woken) return true;
        // A line starting with a colon is a comment in this format and is ignored by the browser.
        // The JSON has its line breaks escaped and fits on one data line; replacing invalid UTF-8
        // keeps a stray log byte from throwing.
        const std::string event = changed.empty() ? std::string(": idle\n\n")
                                                  : "data: " + changed.dump(-1, ' ', false,
                                                                            nlohmann::json::error_handler_t::replace) +
                                                        "\n\n";
        // A failed write means the page is gone; passing false on ends the stream and frees its
        // slot.
        return sink.write(event.data(), event.size());
      },
      [this](bool) {
        // The time is stored before the count drops. The other way round, PageOpen could briefly
        // see no stream together with an old time.
        lastStreamEndMs_ = platform::MonotonicMs();
        --streams_;
      });
}

// Registers the handlers on one listener and runs once for each. The tls flag is captured, since
// the Host and origin checks depend on the listener that received the request.
void TUiServer::TImpl::Routes(httplib::Server& s, bool tls) {
  using httplib::Request;
  using httplib::Response;
  // Runs before every route, so the headers are on refusals too, and Handled stops a request with
  // a foreign Host here.
  s.set_pre_routing_handler([this, tls](const Request& req, Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "same-origin");
    res.set_header("X-Frame-Options", "DENY");
    return HostAllowed(req, res, tls) ? httplib::Server::HandlerResponse::Unhandled
                                      : httplib::Server::HandlerResponse::Handled;
  });
  s.set_exception_handler([](const Request& req, Response& res, std::exception_ptr ep) {
    // The exception's text goes to the log only; the client gets a general message.
    std::string what = "unknown";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    Log(kLogError, "Dashboard: " + req.path + ": " + what);
    res.status = 500;
    res.set_content("Internal error\n", "text/plain");
  });
  s.set_error_handler([](const Request&, Response& res) {
    // Handlers that already wrote their own refusal keep it; this fills in the library's bare
    // errors.
    if (!res.body.empty()) return;
    const char* text = res.status == 404   ? "Not found"
                       : res.status == 413 ? "Request too large"
                       : res.status == 400 ? "Bad request"
                                           : "Error";
    res.set_content(std::string(text) + "\n", "text/plain");
  });

  s.Get("/assets/ui.css", [](const Request&, Response& res) {
    // Needs no session, as the login page loads these files too. They are the same for everyone
    // and may be cached for an hour.
    res.set_header("Cache-Control", "max-age=3600");
    res.set_content(ui_assets::kCss, "text/css; charset=utf-8");
  });
  s.Get("/assets/ui.js", [](const Request&, Response& res) {
    res.set_header("Cache-Control", "max-age=3600");
    res.set_content(ui_assets::kJs, "text/javascript; charset=utf-8");
  });
  s.Get("/login", [this](const Request& req, Response& res) { LoginPage(req, res); });
  s.Post("/login", [this, tls](const Request& req, Response& res) { Login(req, res, tls); });

  // A page: the login page for a visitor without a session.
  auto page = [this](const std::string& name, std::function<std::string(TPageContext&, const Request&)> render) {
    // The returned handler captures copies of name and render, because it is called long after
    // this function has ended.
    return [this, name, render](const Request& req, Response& res) {
      std::optional<TUiSession> ses = SessionOf(req);
      if (!ses) return Redirect(res, "/login");
      // Takes the text left by the last change, so it appears on whichever page is loaded next.
      TPageContext ctx = Context(*ses, name);
      SendPage(res, render(ctx, req));
    };
  };
  s.Get("/", page("status", [](TPageContext& c, const Request&) { return RenderStatusPage(c); }));
  s.Get("/log", page("log", [](TPageContext& c, const Request& req) {
          // Whether "lv" was given is passed separately, because an empty choice yields the same
          // levels as all of them.
          return RenderLogPage(c, LevelFilter(Values(req, "lv")), req.has_param("lv"));
        }));
  s.Get("/commands", page("commands", [](TPageContext& c, const Request&) { return RenderCommandsPage(c); }));
  s.Get("/killlog", page("killlog", [](TPageContext& c, const Request& req) {
          TKillLogFilter filter;
          filter.group = req.get_param_value("group");
          filter.text = req.get_param_value("text");
          const std::string score = req.get_param_value("maxscore");
          int32_t maxScore = 0;
          // A score that is not a number sets no limit, yet its text goes back to the page so the
          // field keeps what was typed.
          if (TryStrToInt(score, &maxScore)) filter.maxScore = maxScore;
          filter.sort = req.get_param_value("sort");
          filter.descending = req.get_param_value("dir") == "desc";
          // The kill log is read again for every view, so the page shows the file as it is now.
          return RenderKillLogPage(c, FilterKillLog(ReadKillLog(KillLogPath()), filter), filter,
                                   score);
        }));

  s.Get("/settings", page("settings", [](TPageContext& c, const Request&) { return RenderSettingsPage(c); }));
  s.Get("/servers", page("servers", [this](TPageContext& c, const Request& req) {
          TServersView v;
          const TUiCallResult list = Call("ConfigNewsServerList", nlohmann::json::object());
          // A failed call leaves the list empty and the page is still shown.
          if (list.ok) v.servers = list.result.value("servers", nlohmann::json::array());
          v.server = req.get_param_value("server");
          v.search = req.get_param_value("q");
          if (!v.server.empty()) {
            // A plain text finds the groups that contain it; a wildmat is taken as it is.
            const bool pattern = v.search.find_first_of("*?[,!") != std::string::npos;
            // An empty search asks for "*", "linux" becomes "*linux*", and "comp.*" goes through
            // unchanged. At most 1000 groups are requested, while the total tells the page how
            // many match.
            const TUiCallResult g = Call("ConfigGroupList", {{"server", v.server},
                                                             {"wildmat", v.search.empty() ? "*"
                                                                         : pattern        ? v.search
                                                                                          : "*" + v.search + "*"},
                                                             {"limit", 1000}});
            if (g.ok) {
              v.groups = g.result.value("groups", nlohmann::json::array());
              v.total = g.result.value("total", 0);
            } else {
              v.groupsError = g.error;
            }
          }
          return RenderServersPage(c, v);
        }));
  s.Get("/mail", page("mail", [this](TPageContext& c, const Request&) {
          // The mailboxes are passed as a bare array, but the relays as the whole result, because
          // the page also needs "preferred" from it.
          const TUiCallResult boxes = Call("ConfigMailboxList", nlohmann::json::object());
          const TUiCallResult relays = Call("ConfigRelayList", nlohmann::json::object());
          return RenderMailPage(
              c, boxes.ok ? boxes.result.value("mailboxes", nlohmann::json::array()) : nlohmann::json::array(),
              relays.ok ? relays.result : nlohmann::json::object());
        }));
  s.Get("/api/status", [this](const Request& req, Response& res) {
    std::optional<TUiSession> ses = SessionOf(req);
    if (!ses) {
      res.status = 401;
      // API clients get a status code they can test instead of a redirect to an HTML login page.
      return res.set_content("{\"error\":\"not logged in\"}", "application/json");
    }
    // False leaves the pending text for a real page.
    TPageContext ctx = Context(*ses, "status", false);
    res.set_header("Cache-Control", "no-store");
    res.set_content(StatusJson(ctx).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
  });
  s.Get("/api/events", [this](const Request& req, Response& res) {
    std::optional<TUiSession> ses = SessionOf(req);
    if (!ses) {
      res.status = 401;
      // A refusal in plain text, as a redirect to the login page would be no use to an event
      // stream.
      return res.set_content("Not logged in\n", "text/plain");
    }
    Events(req, res, *ses);
  });

  s.Post("/logout", [this, tls](const Request& req, Response& res) {
    // Logging out is a change as well, so another site cannot trigger it.
    std::optional<TUiSession> ses = ChangeAllowed(req, res, tls);
    if (!ses) return;
    sessions_.Remove(ses->id);
    Log(kLogSystem, "Dashboard: " + ses->user + " logged out");
    // Max-Age=0 makes the browser drop the cookie; name and path must match those set at login.
    res.set_header("Set-Cookie", CookieName() + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    Redirect(res, "/login");
  });

  // Operator commands, each through the main thread.
  auto command = [this, tls](const std::string& back, std::function<bool(const Request&, std::string*, std::string*,
                                                                         std::string*)> parse) {
    return [this, tls, back, parse](const Request& req, Response& res) {
      std::optional<TUiSession> ses = ChangeAllowed(req, res, tls);
      if (!ses) return;
      std::string name, arg, arg2;
      // When parse returns false, nothing reaches the command hook.
      if (!parse(req, &name, &arg, &arg2)) return Outcome(req, res, *ses, false, "Unknown command.", back);
      // Stays as the result when there is no command hook.
      TUiCommandResult r{false, "Tolvane is closing."};
      if (hooks_.command) r = hooks_.command(name, arg, arg2, ses->user);
      Outcome(req, res, *ses, r.ok, r.text, back);
    };
  };
  s.Post("/server", command("/", [](const Request& req, std::string* n, std::string* a, std::string* a2) {
           *n = "server";
           *a = req.get_param_value("server");
           *a2 = req.get_param_value("run");
           // Only the three known servers and the values 0 and 1 are passed on.
           return (*a == "nntp" || *a == "pop3" || *a == "smtp") && (*a2 == "0" || *a2 == "1");
         }));
  s.Post("/reset", command("/log", [](const Request& req, std::string* n, std::string* a, std::string*) {
           *n = "reset";
           *a = req.get_param_value("what");
           return *a == "0" || *a == "1" || *a == "2" || *a == "3";
         }));
  s.Post("/command", command("/commands", [](const Request& req, std::string* n, std::string* a, std::string* a2) {
           // The complete list of names accepted from the form; a new command has to be added here
           // as well.
           static const char* const kNames[] = {"transfer", "stop",   "purge",       "rebuildlists",
                                                "rebuildhistory", "script", "stopscripts", "close"};
           *n = req.get_param_value("name");
           *a = req.get_param_value("arg");
           *a2 = req.get_param_value("arg2");
           // The confirmation replaces whatever "arg2" held, so only a ticked box gives "1".
           if (*n == "rebuildhistory") *a2 = req.get_param_value("confirm") == "1" ? "1" : "0";
           if (*n == "script") {
             // Only a script of the scripts directory, by its plain file name.
             const std::vector<std::string> scripts = ScriptFiles();
             // Compared with the listed names in full, so a path such as "../x.tsc" matches
             // nothing and is refused.
             if (std::find(scripts.begin(), scripts.end(), *a) == scripts.end()) return false;
           }
           return std::find_if(std::begin(kNames), std::end(kNames), [&](const char* k) { return *n == k; }) !=
                  std::end(kNames);
         }));

  s.Post("/question", [this, tls](const Request& req, Response& res) {
    std::optional<TUiSession> ses = ChangeAllowed(req, res, tls);
    if (!ses) return;
    int32_t number = 0;
    // A missing, malformed or negative id becomes 0, which no question has, so Answer reports it
    // as gone.
    const uint64_t id = TryStrToInt(req.get_param_value("id"), &number) && number > 0 ? number : 0;
    std::string reason;
    std::string caption;
    // Looked up before answering, because an accepted answer removes the question from the list.
    for (const TUiQuestion& q : prompter_.Pending())
      if (q.id == id) caption = q.caption;
    const std::string button = req.get_param_value("button");
    const TUiPrompter::TAnswer a = prompter_.Answer(id, button, req.get_param_value("value"), &reason);
    const std::string back = req.get_param_value("back");
    // The form names the page to return to, but only these known paths are followed; anything else
    // leads to the status page.
    const std::string to = back == "/log" || back == "/commands" || back == "/killlog" ? back : "/";
    if (a == TUiPrompter::TAnswer::Accepted) {
      // Logs the button but not the value, which may be a password.
      Changed(*ses, "answered \"" + caption + "\" with " + button);
      return Outcome(req, res, *ses, true, "Answered.", to);
    }
    // For an invalid value the question is still waiting, so the administrator can try again on
    // the page this returns to.
    Outcome(req, res, *ses, false, reason, to);
  });

  ConfigRoutes(s, tls);

  s.Post("/killlog/retrieve", [this, tls](const Request& req, Response& res) {
    std::optional<TUiSession> ses = ChangeAllowed(req, res, tls);
    if (!ses) return;
    std::vector<uint64_t> keys;
    for (const std::string& v : Values(req, "line")) {
      char* end = nullptr;
      // Lines are identified by hexadecimal keys: "1f" is 31. The end check drops a value such as
      // "1fz" instead of using its first digits.
      const unsigned long long k = std::strtoull(v.c_str(), &end, 16);
      if (!v.empty() && end != nullptr && *end == '\0') keys.push_back(k);
    }
    if (keys.empty()) return Outcome(req, res, *ses, false, "No line chosen.", "/killlog");
    const TKillLogRetrieval r =
        RetrieveKillLogLines(KillLogPath(), keys, [this](const std::string& n) { return ServerDirOf(n); });
    std::string text = std::to_string(r.queued) + " article(s) will be fetched by the next pull.";
    for (const std::string& why : r.refused) text += " " + why + ".";
    // With 5 keys, 3 queued and 1 refused, 4 is less than 5, so one line was no longer found.
    if (r.queued + r.refused.size() < keys.size()) text += " Lines no longer in the kill log were skipped.";
    Changed(*ses, "queued " + std::to_string(r.queued) + " killed article(s) for retrieval");
    // A partial success counts as success; the refusals are listed in the same text.
    Outcome(req, res, *ses, r.queued > 0, text, "/killlog");
  });
}

namespace {

// The words of a form field: group names typed one per line, or separated by spaces or commas.
std::vector<std::string> Words(const std::vector<std::string>& fields) {
  std::vector<std::string> out;
  for (const std::string& f : fields) {
    size_t pos = 0;
    // The limit covers all fields together, not each one.
    while (out.size() < 1000) {
      pos = f.find_first_not_of(" \t\r\n,", pos);
      if (pos == std::string::npos) break;
      // The last word has no separator behind it; min turns npos into the end of the field. "a.b,
      // c.d" gives "a.b" and "c.d".
      const size_t end = std::min(f.find_first_of(" \t\r\n,", pos), f.size());
      out.push_back(f.substr(pos, end - pos));
      pos = end;
    }
  }
  return out;
}

// Login options of a server form: the user and password only when given ("?" asks when needed).
void LoginOptions(const httplib::Request& req, nlohmann::json* o) {
  if (const std::string user = req.get_param_value("user"); !user.empty()) (*o)["user"] = user;
  if (const std::string password = req.get_param_value("password"); !password.empty()) (*o)["password"] = password;
}

bool IsSecret(const std::string& key) {
  // A text setting without a text pointer is treated as secret; an unknown key is not.
  const TSettingKey* k = FindSettingKey(key);
  return k != nullptr && k->type == TSettingType::Text && k->text == nullptr;
}

}  // namespace

// The configuration forms. Each runs the control method tolvanectl config uses; its refusal (which names the
// field) is shown on the page, and what was done is logged with the account's name.
void TUiServer::TImpl::ConfigRoutes(httplib::Server& s, bool tls) {
  using httplib::Request;
  using httplib::Response;
  using nlohmann::json;
  // One row per form: the path it posts to, the control method, the page to return to, the
  // parameters built from the request, and the sentence describing the result.
  struct TForm {
    const char* path;
    const char* method;
    std::function<std::string(const Request&)> back;
    std::function<json(const Request&)> params;
    std::function<std::string(const Request&, const json& result)> what;  // for the log and the page
  };
  // Returns to the server the form was about; its name comes from the form, so it is encoded for
  // the query.
  auto serverBack = [](const Request& req) { return "/servers?server=" + UrlEncode(req.get_param_value("server")); };
  auto fixed = [](const char* to) { return [to](const Request&) { return std::string(to); }; };
  const TForm forms[] = {
      {"/settings/set", "ConfigSettingSet", fixed("/settings"),
       [](const Request& req) {
         return json{{"key", req.get_param_value("key")}, {"value", req.get_param_value("value")}};
       },
       [](const Request&, const json& r) {
         const std::string key = r.value("key", "");
         // The value of a secret is left out, because this sentence goes to both the log and the
         // page.
         return "set " + key + (IsSecret(key) ? std::string() : " to \"" + r.value("value", "") + "\"");
       }},
      {"/settings/reset", "ConfigSettingReset", fixed("/settings"),
       [](const Request& req) {
         return json{{"key", req.get_param_value("key")}};
       },
       [](const Request&, const json& r) { return "reset " + r.value("key", "") + " to its default"; }},
      {"/servers/add", "ConfigNewsServerAdd", serverBack,
       [](const Request& req) {
         // An absent field means no TLS, so the method always receives an explicit choice.
         json o = {{"tls", req.get_param_value("tls").empty() ? "none" : req.get_param_value("tls")}};
         LoginOptions(req, &o);
         return json{{"server", req.get_param_value("server")}, {"options", o}};
       },
       [](const Request&, const json& r) { return "added news server " + r.value("server", ""); }},
      {"/servers/remove", "ConfigNewsServerRemove", fixed("/servers"),
       [](const Request& req) {
         return json{{"server", req.get_param_value("server")}};
       },
       [](const Request&, const json& r) { return "removed news server " + r.value("server", ""); }},
      {"/servers/subscribe", "ConfigSubscribe", serverBack,
       [](const Request& req) {
         // Group names come from two places: "group" from the chosen entries and "groups" from the
         // typed text.
         std::vector<std::string> groups = Words(Values(req, "group"));
         for (const std::string& g : Words(Values(req, "groups"))) groups.push_back(g);
         return json{{"server", req.get_param_value("server")}, {"groups", groups}};
       },
       [](const Request& req, const json& r) {
         // Counts what the method reports as added, which can be fewer than the form asked for.
         return "subscribed " + std::to_string(r.value("added", json::array()).size()) + " group(s) at " +
                req.get_param_value("server");
       }},
      {"/servers/unsubscribe", "ConfigUnsubscribe", serverBack,
       [](const Request& req) {
         return json{{"server", req.get_param_value("server")}, {"groups", Words(Values(req, "group"))}};
       },
       [](const Request& req, const json& r) {
         return "unsubscribed " + std::to_string(r.value("removed", json::array()).size()) + " group(s) at " +
                req.get_param_value("server");
       }},
      {"/mail/mailbox/add", "ConfigMailboxAdd", fixed("/mail"),
       [](const Request& req) {
         // An empty "leave" is passed as "?", so the method still receives a value for it.
         json o = {{"tls", req.get_param_value("tls").empty() ? "none" : req.get_param_value("tls")},
                   {"leave", req.get_param_value("leave").empty() ? "?" : req.get_param_value("leave")}};
         if (const std::string pw = req.get_param_value("password"); !pw.empty()) o["password"] = pw;
         return json{{"server", req.get_param_value("server")},
                     {"user", req.get_param_value("user")},
                     {"localUser", req.get_param_value("localUser")},
                     {"options", o}};
       },
       [](const Request&, const json& r) { return "added mailbox " + r.value("server", ""); }},
      {"/mail/relay/add", "ConfigRelayAdd", fixed("/mail"),
       [](const Request& req) {
         // Anything but "1", including an absent field, becomes "0".
         json o = {{"tls", req.get_param_value("tls").empty() ? "none" : req.get_param_value("tls")},
                   {"preferred", req.get_param_value("preferred") == "1" ? "1" : "0"}};
         LoginOptions(req, &o);
         return json{{"server", req.get_param_value("server")}, {"options", o}};
       },
       [](const Request&, const json& r) { return "added relay " + r.value("server", ""); }},
  };
  // The handler captures a copy of the row, since the array is gone when ConfigRoutes returns.
  for (const TForm& f : forms)
    s.Post(f.path, [this, tls, f](const Request& req, Response& res) {
      std::optional<TUiSession> ses = ChangeAllowed(req, res, tls);
      if (!ses) return;
      const TUiCallResult r = Call(f.method, f.params(req));
      // Refused calls return here, so only changes that were carried out are logged.
      if (!r.ok) return Outcome(req, res, *ses, false, r.error, f.back(req));
      std::string what = f.what(req, r.result);
      // The sentence can contain form text such as a server name, so it is made printable for the
      // log.
      Changed(*ses, PrintableForLog(what));
      // Each sentence begins with a fixed word, so index 0 exists. The cast matters because
      // toupper is undefined for negative char values.
      what[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(what[0])));
      Outcome(req, res, *ses, true, what + ".", f.back(req));
    });
}

TUiServer::TUiServer(TUiHooks hooks) : impl_(std::make_unique<TImpl>(std::move(hooks))) {}
// Joins the listener threads before the members they use are destroyed.
TUiServer::~TUiServer() { impl_->Stop(); }
void TUiServer::Start() { impl_->Start(); }
void TUiServer::Stop() { impl_->Stop(); }
void TUiServer::Publish(const TUiStatus& status) { impl_->Publish(status); }

}  // namespace tolvane
