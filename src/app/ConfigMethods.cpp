/*
 * Answers the control methods that list and change servers, subscriptions, mailboxes, relays,
 * accounts and settings. Small helpers check a request's parameters and throw a TControlError that
 * names the bad field. Changes to list and ini files run as a lambda inside TConfigMethods::Write,
 * which gathers them in a TConfigEdit, commits them together and reloads the lists. Logins go to
 * the password store and new accounts to Accounts, beside that edit. Listings hand out file
 * stamps, and a client that sends them back has its write refused if a file changed in between.
 */
#include "app/ConfigMethods.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <tuple>
#include <memory>
#include <nlohmann/json.hpp>

#include "accounts/Accounts.h"
#include "accounts/PasswordFile.h"
#include "app/ControlServer.h"
#include "config/CfgTolvane.h"
#include "config/ConfigWriter.h"
#include "core/Globals.h"
#include "core/IniFile.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/TextLines.h"
#include "core/Utils.h"
#include "platform/FileOps.h"
#include "platform/FileSystem.h"
#include "store/ArticleBase.h"
#include "transfer/BaseThread.h"
#include "transfer/ClientSocketNNTP.h"

namespace tolvane {

using nlohmann::json;

namespace {

// Rows ConfigGroupList returns when the request has no usable "limit".
constexpr size_t kDefaultGroupLimit = 1000;

// The message starts with the field's name so a client can show it beside the right input. Being
// noreturn, it lets callers use a pointer or value right after the check that guards it.
[[noreturn]] void Refuse(const std::string& field, const std::string& why) {
  throw TControlError(kRpcInvalidParams, field + ": " + why);
}

// ---- Parameters ----

const json* Param(const json& p, size_t index, const char* name) {
  // Parameters may come by position (array) or by name (object); index and name must therefore
  // describe the same parameter. The pointer leads into p and is valid as long as p is.
  if (p.is_array()) return index < p.size() ? &p[index] : nullptr;
  if (p.is_object() && p.contains(name)) return &p[name];
  return nullptr;
}

// Integers are taken as text, so a name or value sent as 42 arrives as "42"; booleans and
// fractions are refused. "Required" covers a missing or null parameter, not an empty text: callers
// that need content test for it themselves.
std::string Text(const json& p, size_t index, const char* name, bool required = true) {
  const json* v = Param(p, index, name);
  if (v == nullptr || v->is_null()) {
    if (required) Refuse(name, "missing");
    return "";
  }
  if (v->is_number_integer()) return std::to_string(v->get<long long>());
  if (!v->is_string()) Refuse(name, "must be a text");
  return v->get<std::string>();
}

// Missing or null options become an empty object, so callers can ask for members without another
// check. The result is a copy, which ConfigMailboxAdd uses to add a member.
json Options(const json& p, size_t index) {
  const json* v = Param(p, index, "options");
  if (v == nullptr || v->is_null()) return json::object();
  if (!v->is_object()) Refuse("options", "must be an object");
  return *v;
}

// Separates "not given" (nullopt, also for null) from an empty text, because an absent option
// leaves a setting alone. Booleans become "1" or "0", the form the ini files hold: {"readOnly":
// true} gives "1".
std::optional<std::string> OptionText(const json& o, const char* name) {
  if (!o.contains(name) || o[name].is_null()) return std::nullopt;
  if (o[name].is_number_integer()) return std::to_string(o[name].get<long long>());
  if (o[name].is_boolean()) return std::string(o[name].get<bool>() ? "1" : "0");
  if (!o[name].is_string()) Refuse(name, "must be a text");
  return o[name].get<std::string>();
}

// The cast matters where char is signed: UTF-8 bytes from 128 up would otherwise be negative,
// count as below 32 and be refused.
bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; });
}

// A value written into a list or settings file: no line break, no control character.
std::string PlainValue(const char* field, const std::string& v) {
  if (HasControl(v)) Refuse(field, "control characters are not allowed");
  return v;
}

// Reads through OptionText, so 5 and "5" are equal. Both bounds are included, and a number outside
// them is refused rather than clipped.
int NumberOption(const json& o, const char* name, int min, int max, int def) {
  const auto t = OptionText(o, name);
  if (!t) return def;
  int32_t v = 0;
  if (!TryStrToInt(*t, &v)) Refuse(name, "\"" + *t + "\" is not a number");
  if (v < min || v > max) Refuse(name, std::to_string(v) + " is outside " + std::to_string(min) + ".." +
                                           std::to_string(max));
  return v;
}

// ---- Servers: "HOST[:PORT]" as typed, "HOST,PORT" in the list files ----

struct TServer {
  std::string host;  // with a POP3 "/suffix"
  std::string port;  // digits, or the protocol's name
  std::string Entry() const { return host + "," + port; }
};

// Splits typed text into host and port and checks both. "pop.example.org:995/work" and
// "pop.example.org/work:995" both give host "pop.example.org/work" and port "995". Without a port
// the protocol name in defaultPort is kept. Since the last ":" always starts a port, an IPv6
// address cannot be given.
TServer ParseServer(const std::string& text, const char* defaultPort, bool allowSuffix) {
  std::string s = text, suffix, port = defaultPort;
  // The port: digits after the last ":" (before or after a POP3 suffix).
  if (const size_t colon = s.rfind(':'); colon != std::string::npos) {
    port = s.substr(colon + 1);
    s.erase(colon);
    if (const size_t slash = port.find('/'); allowSuffix && slash != std::string::npos) {
      // The suffix stood behind the port ("995/work"): it is moved back to the host, so the code
      // below finds it in one place for both spellings.
      s += port.substr(slash);
      port.erase(slash);
    }
    int32_t n = 0;
    if (!TryStrToInt(port, &n) || n < 1 || n > 65535) Refuse("server", "port " + port + " is outside 1..65535");
    // Written back from the number, so the list file gets plain digits however the port was typed.
    port = std::to_string(n);
  }
  if (allowSuffix) {
    const size_t slash = s.find('/');
    if (slash != std::string::npos) {
      suffix = s.substr(slash);
      s.erase(slash);
      // The search starts at 1 to pass over the suffix's own "/". A comma would end the host field
      // of the list line, and a second "/" is refused as well.
      if (suffix.size() < 2 || HasControl(suffix) || suffix.find_first_of("/,\\ ", 1) != std::string::npos)
        Refuse("server", "the suffix after \"/\" must be a plain word");
    }
  }
  // 253 characters is the longest host name DNS allows. A bare ":119" ends here too, with an empty
  // host.
  if (s.empty() || s.size() > 253) Refuse("server", "a host name is needed");
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'))
      Refuse("server", "\"" + PrintableForLog(s) + "\" is not a host name or IPv4 address");
  // The host also becomes the name of the server's directory, so names such as ".." must not get
  // through even though their characters are allowed.
  if (!platform::IsSafePathComponent(s) || s.front() == '-') Refuse("server", "\"" + s + "\" is not a safe name");
  return {s + suffix, port};
}

// "HOST" of a list line "HOST,PORT".
std::string HostOf(std::string_view line) { return std::string(TrimView(line.substr(0, line.find(',')))); }

// Compares hosts without case and ignores the port: with "news.example.org,119" listed,
// "NEWS.example.org:563" counts as present. Directory and login are kept per host, so two entries
// for one host would share them.
bool ListHas(TConfigEdit& edit, const std::string& file, const std::string& host) {
  const auto& lines = edit.Lines(file);
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return SameText(HostOf(l), host); });
}

// "pop.example.org/work" gets the directory "pop.example.org-work/" below ServerDir. The
// configuration check makes the same replacement and has to stay in step.
std::string ServerDirOf(const std::string& host) {
  std::string d = host;
  std::replace(d.begin(), d.end(), '/', '-');
  return ServerDir + d + "/";
}

// Without the option the stored mode stays. The mode is written in lower case, whatever case was
// sent.
void ApplyTls(TConfigEdit& edit, const std::string& ini, const json& o) {
  if (const auto tls = OptionText(o, "tls")) {
    const std::string mode = LowerCase(*tls);
    if (mode != "none" && mode != "implicit" && mode != "starttls")
      Refuse("tls", "\"" + PrintableForLog(*tls) + "\" is not none, implicit or starttls");
    edit.IniSet(ini, "Setup", "TLS", mode);
  }
}

// The login of a server goes to the password store: "?" (user or password) asks when it is needed.
void StoreLogin(const std::string& host, const json& o) {
  // Without a user nothing is stored, even if a password was sent. The edits call this as their
  // last step, so a refusal in an earlier step leaves the password store untouched.
  const auto user = OptionText(o, "user");
  if (!user) return;
  const std::string password = OptionText(o, "password").value_or("?");
  if (user->empty() || HasControl(*user) || user->find('\t') != std::string::npos)
    Refuse("user", "must be a non-empty name without control characters");
  if (HasControl(password)) Refuse("password", "control characters are not allowed");
  if (PasswordFile == nullptr || !PasswordFile->StoreEntry(true, host, password, *user))
    throw TControlError(kRpcInternalError, "the password store could not be written");
  Log(kLogInfo, "Login stored for " + host);
}

// Gives the user name for listings and never the password. Null stands for no store, no entry or
// an entry with an empty user, which is what the remove methods write.
json UserOf(const std::string& host) {
  if (PasswordFile == nullptr) return nullptr;
  for (const auto& [server, user] : PasswordFile->StoredLogins())
    if (SameText(server, host) && !user.empty()) return user;
  return nullptr;
}

// The stamps of the files a page shows, for its next write.
json Stamps(const std::vector<std::string>& names) {
  // The keys are names relative to MainDir, the form in which ExpectStamps takes them back.
  json out = json::object();
  for (const std::string& n : names) out[n] = ConfigFileStamp(MainDir + n);
  return out;
}

// Registers the state the client last saw. Without "stamps" the write is unconditional; otherwise
// a difference ends as TConfigConflict in Write.
void ExpectStamps(TConfigEdit& edit, const json& o) {
  if (!o.contains("stamps")) return;
  if (!o["stamps"].is_object()) Refuse("stamps", "must be an object of file names and stamps");
  for (const auto& [name, stamp] : o["stamps"].items()) {
    // The names come from the request and are appended to MainDir, so an absolute path or ".." is
    // refused to keep the lookup below that directory.
    if (name.empty() || name[0] == '/' || name.find("..") != std::string::npos || HasControl(name))
      Refuse("stamps", "\"" + name + "\" is not a file of the configuration");
    if (!stamp.is_string()) Refuse("stamps", "must be texts");
    edit.Expect(MainDir + name, stamp.get<std::string>());
  }
}

// A group name: a safe path component of printable characters, no blanks, commas or wildmat characters.
std::string GroupName(const std::string& g) {
  // A comma would break the "group,server" lines of Pulls.hst, and wildmat characters would make
  // the name a pattern.
  if (g.empty() || g.size() > 255 || !platform::IsSafePathComponent(g) || HasControl(g) ||
      g.find_first_of(" \t,*?[]\\!") != std::string::npos)
    Refuse("groups", "\"" + PrintableForLog(g) + "\" is not a newsgroup name");
  return g;
}

// Checks the whole list before the caller starts its edit, so one bad name refuses the request
// with nothing written. An empty list is refused too.
std::vector<std::string> GroupsParam(const json& p, size_t index) {
  const json* v = Param(p, index, "groups");
  if (v == nullptr || !v->is_array() || v->empty()) Refuse("groups", "a list of group names is needed");
  std::vector<std::string> out;
  for (const json& g : *v) {
    if (!g.is_string()) Refuse("groups", "must be texts");
    out.push_back(GroupName(g.get<std::string>()));
  }
  return out;
}

// A wildmat as the NNTP LIST commands take it: printable, brackets closed.
std::string Wildmat(const std::string& w) {
  if (HasControl(w)) Refuse("wildmat", "control characters are not allowed");
  // Brackets do not nest: a "[" inside an open one changes nothing and the next "]" closes it. A
  // backslash skips the character after it, so "a\[b" passes while "a[b" is refused.
  bool open = false;
  for (size_t k = 0; k < w.size(); ++k) {
    if (w[k] == '\\') {
      ++k;
    } else if (w[k] == '[') {
      open = true;
    } else if (w[k] == ']') {
      open = false;
    }
  }
  if (open) Refuse("wildmat", "\"" + w + "\" has a \"[\" without its \"]\"");
  // An empty pattern means every group.
  return w.empty() ? "*" : w;
}

// The last matching item decides. With "comp.*,!comp.os.*", comp.lang.c matches the first item and
// is accepted; comp.os.linux matches both, and the negated one turns the result to false. A name
// that matches no item is rejected. Case is ignored.
bool WildmatAccepts(const std::string& name, const std::string& wildmat) {
  bool result = false;
  // The "<=" lets an empty last item be looked at; after it pos is size + 1 and the loop ends.
  for (size_t pos = 0; pos <= wildmat.size();) {
    size_t comma = wildmat.find(',', pos);
    if (comma == std::string::npos) comma = wildmat.size();
    std::string item = wildmat.substr(pos, comma - pos);
    const bool negated = !item.empty() && item[0] == '!';
    if (negated) item.erase(0, 1);
    if (WildMatch(LowerCase(name), LowerCase(item))) result = !negated;
    pos = comma + 1;
  }
  return result;
}

// ---- The frame of every write ----

class TConfigMethods {
 public:
  explicit TConfigMethods(std::function<bool()> heldByOther) : heldByOther_(std::move(heldByOther)) {}

  // Runs one edit: refuses while another client holds a change, holds one itself meanwhile, commits, then
  // reloads what the edit touched.
  template <typename F>
  json Write(F edit) {
    // Tested before the own change is opened, and an empty function means there is no other holder
    // to ask about.
    if (heldByOther_ && heldByOther_())
      throw TControlError(kRpcInvalidRequest, "another program is changing the configuration; try again later");
    TConfigChange change;
    TConfigEdit e;
    // The edit gathers its changes in e. When it refuses by throwing, Commit is not reached and
    // the files stay as they were.
    json result = edit(e);
    try {
      // A conflict is the client's to solve by reading again, so it is reported as invalid
      // parameters; other failures to write are internal errors.
      e.Commit();
    } catch (const TConfigConflict& c) {
      throw TControlError(kRpcInvalidParams, std::string("file: ") + c.what());
    } catch (const std::exception& x) {
      throw TControlError(kRpcInternalError, x.what());
    }
    bool lists = false;
    for (const std::string& path : e.Changed()) {
      Log(kLogInfo, "Configuration written: " + path);
      // Tolvane.ini does not count, since it holds settings and not lists; the methods that change
      // it call LoadSettings afterwards. Any other path, a Server.ini included, brings a full
      // reload.
      lists = lists || path != MainDir + "Tolvane.ini";
    }
    if (lists && CfgTolvane != nullptr) CfgTolvane->LoadAll();
    return result;
  }

  // Public because ConfigAccountAdd, which does not go through Write, has to ask it as well.
  std::function<bool()> heldByOther_;
};

std::string Main(const char* name) { return MainDir + name; }

// One object per list line; `kind` ("news", "pop3", otherwise a relay) chooses the extra members.
// The shared pointer keeps the list alive during the loop even if a reload replaces it. Where
// Server.ini lacks a key, the default given here is shown, so these defaults should agree with
// those of the writing methods.
json ServerListing(const std::shared_ptr<const TConfigList>& list, const char* kind) {
  json out = json::array();
  if (!list) return out;
  for (int i = 0; i < list->Count(); ++i) {
    const std::string line = list->Line(i);
    // A line without a comma has no port, shown as an empty text.
    const std::string host = HostOf(line), port = line.find(',') == std::string::npos ? "" : line.substr(line.find(',') + 1);
    TIniFile ini(ServerDirOf(host) + "Server.ini");
    json s = {{"server", line},
              {"host", host},
              {"port", port},
              {"tls", LowerCase(ini.ReadString("Setup", "TLS", "none"))},
              {"user", UserOf(host)}};
    if (std::string(kind) == "news") {
      s["readOnly"] = ini.ReadInteger("Setup", "ReadOnly", 0) == 1;
      s["threads"] = ini.ReadInteger("Pull", "Threads", 1);
      s["timeoutConnect"] = ini.ReadInteger("Setup", "RemoteTimeoutConnect", 0);
      s["timeoutCommand"] = ini.ReadInteger("Setup", "RemoteTimeoutCommand", 0);
      // Counts the pull entries that name this host, so a group pulled from two servers counts for
      // each of them.
      int groups = 0;
      if (CfgTolvane != nullptr)
        for (int k = 0; k < CfgTolvane->PullCount(); ++k) groups += SameText(CfgTolvane->PullServer(k), host) ? 1 : 0;
      s["groups"] = groups;
    } else if (std::string(kind) == "pop3") {
      s["localUser"] = ini.ReadString("POP3", "LocalUser", "admin");
      s["filterSection"] = ini.ReadString("POP3", "FilterSection", "*");
      s["leaveOnServer"] = ini.ReadString("POP3", "LeaveOnServer", "?");
    } else {
      s["auth"] = ini.ReadString("SMTP", "AUTH", "0") == "1";
    }
    out.push_back(s);
  }
  return out;
}

// The connection test of a news server: the greeting, whether TLS is up, and the answer to the login stored
// for it (none stored: no login tried). Runs in its own thread; the answer comes when it is done.
class TThreadServerTest : public TBaseThread {
 public:
  TThreadServerTest(TServer server, TControlServer::TReply reply)
      : TBaseThread("{test " + server.host + "}"), server_(std::move(server)), reply_(std::move(reply)) {}

 protected:
  // Answers exactly once on either path. "ok" is true when the connection stands and a stored
  // login, if there is one, was accepted. After a refused login the greeting and TLS state are
  // still reported, so the client can tell the two failures apart.
  void Execute() override {
    TClientSocketNNTP client;
    json r = {{"server", server_.Entry()}, {"ok", false}, {"greeting", ""}, {"tls", false}, {"login", nullptr}};
    if (!client.Connect(server_.host, server_.port)) {
      r["error"] = client.LastReply().empty() ? "no connection (see the log)" : client.LastReply();
      return reply_(r);
    }
    r["greeting"] = client.Greeting();
    r["tls"] = client.TlsActive();
    std::string user, password;
    // Looked up by host in this thread, where an index below 0 means the server is no longer
    // listed; the test then goes on without a login.
    const int index = CfgTolvane != nullptr ? CfgTolvane->ServerIndex(server_.host) : -1;
    bool ok = true;
    if (index >= 0 && CfgTolvane->ServerUserPassword(index, &user, &password) && !user.empty()) {
      ok = client.Login(user, password);
      r["login"] = client.LastReply();
    }
    r["ok"] = ok;
    client.Disconnect();
    reply_(r);
  }

 private:
  const TServer server_;
  const TControlServer::TReply reply_;
};

void RegisterNewsServerMethods(TControlServer& control, const std::shared_ptr<TConfigMethods>& m) {
  // Deferred because connecting may take long: the handler returns at once and the thread calls
  // `reply`. Refusals are caught here and answered as {"ok": false, "error"}, the shape a failed
  // connection has as well.
  control.RegisterDeferred("ConfigNewsServerTest", [](const json& p, TControlServer::TReply reply) {
    TServer s;
    try {
      s = ParseServer(Text(p, 0, "server"), "nntp", false);
      if (CfgTolvane == nullptr || CfgTolvane->ServerIndex(s.host) < 0) Refuse("server", s.host + " is not configured");
    } catch (const TControlError& e) {
      return reply(json{{"ok", false}, {"error", e.what()}});
    }
    // The port as configured when none is given.
    if (Text(p, 0, "server").find(':') == std::string::npos)
      s.port = CfgTolvane->ServerPort(CfgTolvane->ServerIndex(s.host));
    // The thread got its own copy of `reply`, so this one can still answer when the thread does
    // not start.
    if (!(new TThreadServerTest(s, reply))->Start()) reply(json{{"ok", false}, {"error", "no thread"}});
  });
  control.Register("ConfigNewsServerList", [](const json&) {
    return json{{"servers", ServerListing(CfgTolvane ? CfgTolvane->ServerList() : nullptr, "news")},
                {"stamps", Stamps({"Server.hst", "Pulls.hst", "Groups.hst"})}};
  });
  // Shared by Add and Edit: each option that is present is written and an absent one keeps its
  // value, so an edit may send just what changed.
  auto apply = [](TConfigEdit& e, const TServer& s, const json& o) {
    const std::string ini = ServerDirOf(s.host) + "Server.ini";
    ApplyTls(e, ini, o);
    // A JSON false arrives as "0" through OptionText; the text "false" is accepted as well, and
    // any other value turns the setting on.
    if (const auto ro = OptionText(o, "readOnly")) e.IniSet(ini, "Setup", "ReadOnly", *ro == "0" || *ro == "false" ? "0" : "1");
    if (OptionText(o, "threads")) e.IniSet(ini, "Pull", "Threads", std::to_string(NumberOption(o, "threads", 0, 4, 1)));
    for (const char* key : {"timeoutConnect", "timeoutCommand"})
      if (OptionText(o, key)) {
        const int v = NumberOption(o, key, 0, 3600, 0);
        const char* iniKey = std::string(key) == "timeoutConnect" ? "RemoteTimeoutConnect" : "RemoteTimeoutCommand";
        // Zero removes the key instead of storing 0, and the listing shows a missing key as 0
        // again.
        if (v == 0)
          (void)e.IniRemove(ini, "Setup", iniKey);
        else
          e.IniSet(ini, "Setup", iniKey, std::to_string(v));
      }
  };
  control.Register("ConfigNewsServerAdd", [m, apply](const json& p) {
    const TServer s = ParseServer(Text(p, 0, "server"), "nntp", false);
    const json o = Options(p, 1);
    return m->Write([&](TConfigEdit& e) {
      ExpectStamps(e, o);
      // Tested inside the edit, on the lines that will be written, rather than on the loaded
      // configuration.
      if (ListHas(e, Main("Server.hst"), s.host)) Refuse("server", s.host + " is already configured");
      e.ListAdd(Main("Server.hst"), s.Entry());
      apply(e, s, o);
      StoreLogin(s.host, o);
      return json{{"server", s.Entry()}};
    });
  });
  // Server.hst is searched but not changed: the options go to the server's Server.ini and the
  // login to the password store.
  control.Register("ConfigNewsServerEdit", [m, apply](const json& p) {
    const TServer s = ParseServer(Text(p, 0, "server"), "nntp", false);
    const json o = Options(p, 1);
    return m->Write([&](TConfigEdit& e) {
      ExpectStamps(e, o);
      if (!ListHas(e, Main("Server.hst"), s.host)) Refuse("server", s.host + " is not configured");
      apply(e, s, o);
      StoreLogin(s.host, o);
      return json{{"server", s.host}};
    });
  });
  control.Register("ConfigNewsServerRemove", [m](const json& p) {
    const TServer s = ParseServer(Text(p, 0, "server"), "nntp", false);
    const json o = Options(p, 1);
    // Running jobs still use the server's directory and login, so removal is refused until its
    // thread count is 0. A host unknown to the loaded list passes here and is refused inside the
    // edit.
    if (CfgTolvane != nullptr) {
      const int index = CfgTolvane->ServerIndex(s.host);
      if (index >= 0 && CfgTolvane->ServerThreadCount(index) > 0)
        Refuse("server", s.host + " has jobs running; remove it when they have ended");
    }
    json result = m->Write([&](TConfigEdit& e) {
      ExpectStamps(e, o);
      if (!ListHas(e, Main("Server.hst"), s.host)) Refuse("server", s.host + " is not configured");
      e.ListRemove(Main("Server.hst"), [&](const std::string& l) { return SameText(HostOf(l), s.host); });
      // The server's subscriptions go in the same commit; left behind, they would be Pulls.hst
      // lines for an unknown server, which the configuration check reports.
      e.ListRemove(Main("Pulls.hst"), [&](const std::string& l) {
        const size_t comma = l.find(',');
        return comma != std::string::npos && SameText(TrimView(std::string_view(l).substr(comma + 1)), s.host);
      });
      return json{{"server", s.host}};
    });
    (void)platform::RemoveTreeCode(ServerDir + s.host);
    // Directory and login are dropped after Write has succeeded, so a refused or failed write
    // loses neither. The empty user makes UserOf report no login.
    if (PasswordFile != nullptr) (void)PasswordFile->StoreEntry(true, s.host, "", "");
    return result;
  });
}

void RegisterGroupMethods(TControlServer& control, const std::shared_ptr<TConfigMethods>& m) {
  // Reads the group list saved in the server's directory and does not contact the server.
  // Descriptions are joined by lower-case name; without the description file they are just empty.
  control.Register("ConfigGroupList", [](const json& p) {
    const TServer s = ParseServer(Text(p, 0, "server"), "nntp", false);
    const std::string wildmat = Wildmat(Text(p, 1, "wildmat", false));
    const json* lim = Param(p, 2, "limit");
    // A negative number or a text falls back to the default. A limit of 0 gives no rows but still
    // the total.
    const size_t limit = lim != nullptr && lim->is_number_unsigned() ? lim->get<size_t>() : kDefaultGroupLimit;
    if (CfgTolvane == nullptr || CfgTolvane->ServerIndex(s.host) < 0) Refuse("server", s.host + " is not configured");
    const std::string dir = ServerDirOf(s.host);
    std::string text;
    std::map<std::string, std::string> descs;
    if (platform::ReadFileText(dir + "grpdescs.txt", &text))
      for (const std::string& line : SplitLfLines(text)) {
        const size_t sep = line.find_first_of(" \t");
        // The first description of a name wins, as emplace does not replace an entry.
        if (sep != std::string::npos && line.rfind("# ", 0) != 0)
          descs.emplace(LowerCase(line.substr(0, sep)), TrimWhSpace(line.substr(sep + 1)));
      }
    json groups = json::array();
    size_t total = 0;
    // The variable still holds the descriptions; without this they could be taken for group names
    // if groups.txt cannot be read.
    text.clear();
    (void)platform::ReadFileText(dir + "groups.txt", &text);
    for (const std::string& line : SplitLfLines(text)) {
      if (line.empty() || line.rfind("# ", 0) == 0) continue;
      const std::string name = line.substr(0, line.find_first_of(" \t"));
      if (!WildmatAccepts(name, wildmat)) continue;
      // Counting goes on past the limit: 1500 matches with a limit of 1000 give 1000 rows and
      // "total" 1500, which tells the client to narrow the pattern.
      if (++total > limit) continue;
      const auto d = descs.find(LowerCase(name));
      groups.push_back({{"name", name},
                        {"description", d == descs.end() ? "" : d->second},
                        {"subscribed", CfgTolvane->PullExists(s.host, name)}});
    }
    return json{{"groups", groups}, {"total", total}};
  });
  control.Register("ConfigSubscribe", [m](const json& p) {
    const TServer s = ParseServer(Text(p, 0, "server"), "nntp", false);
    const std::vector<std::string> groups = GroupsParam(p, 1);
    const json o = Options(p, 2);
    json added = json::array();
    json result = m->Write([&](TConfigEdit& e) {
      ExpectStamps(e, o);
      if (!ListHas(e, Main("Server.hst"), s.host)) Refuse("server", s.host + " is not configured");
      for (const std::string& g : groups) {
        e.ListAdd(Main("Groups.hst"), g);
        // "added" names the groups for which ListAdd reports a new line, so subscribing again to a
        // known pair is no error.
        if (e.ListAdd(Main("Pulls.hst"), g + "," + s.host)) added.push_back(g);
      }
      return json{{"added", added}};
    });
    // The group's files, so readers see it at once.
    if (ArticleBase != nullptr)
      for (const std::string& g : groups)
        if (const int32_t h = ArticleBase->Open(g); h >= 0) ArticleBase->Close(h);
    return result;
  });
  // Removes Pulls.hst lines and leaves Groups.hst alone, so the group itself stays configured.
  // Without a server the group is dropped from every server; "removed" names the groups that had a
  // matching line.
  control.Register("ConfigUnsubscribe", [m](const json& p) {
    const std::vector<std::string> groups = GroupsParam(p, 0);
    const std::string server = Text(p, 1, "server", false);
    const std::string host = server.empty() ? "" : ParseServer(server, "nntp", false).host;
    const json o = Options(p, 2);
    return m->Write([&](TConfigEdit& e) {
      ExpectStamps(e, o);
      json removed = json::array();
      for (const std::string& g : groups) {
        const int n = e.ListRemove(Main("Pulls.hst"), [&](const std::string& l) {
          const size_t comma = l.find(',');
          if (comma == std::string::npos || !SameText(TrimView(std::string_view(l).substr(0, comma)), g)) return false;
          return host.empty() || SameText(TrimView(std::string_view(l).substr(comma + 1)), host);
        });
        if (n > 0) removed.push_back(g);
      }
      return json{{"removed", removed}};
    });
  });
}

void RegisterMailMethods(TControlServer& control, const std::shared_ptr<TConfigMethods>& m) {
  control.Register("ConfigMailboxList", [](const json&) {
    return json{{"mailboxes", ServerListing(CfgTolvane ? CfgTolvane->Pop3List() : nullptr, "pop3")},
                {"stamps", Stamps({"SrvPOP3.hst"})}};
  });
  // The suffix is allowed here so that one host can hold several mailboxes: "pop.example.org/work"
  // and "pop.example.org/home" are separate entries with their own directories and logins.
  control.Register("ConfigMailboxAdd", [m](const json& p) {
    const TServer s = ParseServer(Text(p, 0, "server"), "pop3", true);
    const std::string user = PlainValue("user", Text(p, 1, "user"));
    const std::string localUser = PlainValue("localUser", Text(p, 2, "localUser"));
    json o = Options(p, 3);
    if (user.empty()) Refuse("user", "the mailbox's user name is needed");
    // Fetched mail is assigned to this local account, so it must exist before the mailbox is
    // added.
    if (Accounts == nullptr || Accounts->UserIDOf(localUser) <= 0) Refuse("localUser", "no account \"" + localUser + "\"");
    return m->Write([&](TConfigEdit& e) {
      ExpectStamps(e, o);
      if (ListHas(e, Main("SrvPOP3.hst"), s.host)) Refuse("server", s.host + " is already configured");
      e.ListAdd(Main("SrvPOP3.hst"), s.Entry());
      const std::string ini = ServerDirOf(s.host) + "Server.ini";
      e.IniSet(ini, "POP3", "LocalUser", localUser);
      e.IniSet(ini, "POP3", "FilterSection", PlainValue("filterSection", OptionText(o, "filterSection").value_or("*")));
      const std::string leave = OptionText(o, "leave").value_or("?");
      // A refusal this late is harmless to the files, because the lines above have changed just
      // the pending edit.
      if (leave != "1" && leave != "0" && leave != "?") Refuse("leave", "must be 1, 0 or ?");
      e.IniSet(ini, "POP3", "LeaveOnServer", leave);
      ApplyTls(e, ini, o);
      // The user is a parameter of its own here, while StoreLogin reads it from the options; this
      // overrides a "user" sent there.
      o["user"] = user;
      StoreLogin(s.host, o);
      return json{{"server", s.Entry()}};
    });
  });
  control.Register("ConfigRelayList", [](const json&) {
    return json{{"relays", ServerListing(CfgTolvane ? CfgTolvane->SmtpList() : nullptr, "smtp")},
                {"preferred", Settings.preferredSmtpServer.Get()},
                {"stamps", Stamps({"SrvSMTP.hst", "Tolvane.ini"})}};
  });
  control.Register("ConfigRelayAdd", [m](const json& p) {
    const TServer s = ParseServer(Text(p, 0, "server"), "smtp", false);
    const json o = Options(p, 1);
    bool preferred = false;
    json result = m->Write([&](TConfigEdit& e) {
      ExpectStamps(e, o);
      if (ListHas(e, Main("SrvSMTP.hst"), s.host)) Refuse("server", s.host + " is already configured");
      e.ListAdd(Main("SrvSMTP.hst"), s.Entry());
      const std::string ini = ServerDirOf(s.host) + "Server.ini";
      ApplyTls(e, ini, o);
      // A relay given with a user is set to authenticate; without one the key is not written and
      // the listing shows false.
      if (OptionText(o, "user")) e.IniSet(ini, "SMTP", "AUTH", "1");
      if (const auto sasl = OptionText(o, "sasl")) e.IniSet(ini, "SMTP", "SASL", PlainValue("sasl", *sasl));
      // Takes 1, "1" or true, since OptionText turns a true into "1".
      if (OptionText(o, "preferred").value_or("0") == "1") {
        e.IniSet(Main("Tolvane.ini"), "Setup", "preferred.smtpserver", s.host);
        preferred = true;
      }
      StoreLogin(s.host, o);
      return json{{"server", s.Entry()}};
    });
    // Write does not reload Tolvane.ini, so the mail settings are read again here, after the
    // commit, to make the new preferred relay take effect.
    if (preferred) LoadSettings(TSettingsPart::Mail);
    return result;
  });
  // Both remove methods share one body; list file, default port and the permission for a suffix
  // are what differs.
  for (const auto& [method, file, port] : {std::tuple{"ConfigMailboxRemove", "SrvPOP3.hst", "pop3"},
                                           std::tuple{"ConfigRelayRemove", "SrvSMTP.hst", "smtp"}}) {
    // Copied into plain variables because a lambda cannot capture structured bindings before
    // C++20.
    const std::string list = file;
    const bool pop3 = std::string(port) == "pop3";
    const std::string defaultPort = port;
    control.Register(method, [m, list, pop3, defaultPort](const json& p) {
      const TServer s = ParseServer(Text(p, 0, "server"), defaultPort.c_str(), pop3);
      const json o = Options(p, 1);
      json result = m->Write([&](TConfigEdit& e) {
        ExpectStamps(e, o);
        if (!ListHas(e, Main(list.c_str()), s.host)) Refuse("server", s.host + " is not configured");
        e.ListRemove(Main(list.c_str()), [&](const std::string& l) { return SameText(HostOf(l), s.host); });
        return json{{"server", s.host}};
      });
      (void)platform::RemoveTreeCode(ServerDirOf(s.host));
      // As with news servers, the login is cleared once the list has been written.
      if (PasswordFile != nullptr) (void)PasswordFile->StoreEntry(true, s.host, "", "");
      return result;
    });
  }
}

void RegisterAccountAndSettingMethods(TControlServer& control, const std::shared_ptr<TConfigMethods>& m) {
  // Accounts stores the new account itself, so there is no TConfigEdit and no stamp check, and the
  // test for another client's change is repeated here.
  control.Register("ConfigAccountAdd", [m](const json& p) {
    const std::string name = Text(p, 0, "name"), modelName = Text(p, 1, "model", false);
    if (Accounts == nullptr) throw TControlError(kRpcInternalError, "accounts not loaded");
    if (name.empty() || HasControl(name) || !platform::IsSafePathComponent(name))
      Refuse("name", "\"" + PrintableForLog(name) + "\" is not a safe account name");
    // 0 stands for "no model"; an account that was named must resolve to an id above 0.
    int32_t model = 0;
    if (!modelName.empty() && (model = Accounts->UserIDOf(modelName)) <= 0)
      Refuse("model", "no account \"" + modelName + "\"");
    if (m->heldByOther_ && m->heldByOther_())
      throw TControlError(kRpcInvalidRequest, "another program is changing the configuration; try again later");
    std::string refusal;
    const int32_t id = Accounts->AddAccount(name, model, &refusal);
    if (id < 0) Refuse("name", refusal);
    return json{{"name", name}, {"id", id}};
  });
  // Finds the table row for a key and refuses unknown ones. The return type is spelled out because
  // a lambda would otherwise return a copy.
  auto row = [](const json& p) -> const TSettingKey& {
    const std::string key = Text(p, 0, "key");
    const TSettingKey* r = FindSettingKey(key);
    if (r == nullptr) Refuse("key", "\"" + PrintableForLog(key) + "\" is not a key of section Setup");
    return *r;
  };
  auto describe = [](const TSettingKey& r) {
    // Both arrays are indexed by the enum's numeric value, so a new or moved enumerator in
    // TSettingType or TSettingsPart needs the same change here.
    const char* types[] = {"integer", "boolean", "text", "mask"};
    const char* parts[] = {"all", "general", "news", "mail", "local"};
    TIniFile& ini = SettingsFile();
    // Lets a client tell a key that is written in the file with its default value from one that is
    // absent.
    const bool set = ini.ValueExists("Setup", r.key);
    json out = {{"key", r.key},
                {"part", parts[static_cast<int>(r.part)]},
                {"type", types[static_cast<int>(r.type)]},
                {"default", r.DefaultText()},
                {"meaning", r.meaning},
                {"set", set},
                {"value", set ? ini.ReadString("Setup", r.key, "") : r.DefaultText()}};
    if (r.type == TSettingType::Integer && r.Bounded()) {
      out["min"] = r.min;
      out["max"] = r.max;
    }
    return out;
  };
  // Called after Write. Rows with another use than Loaded are not read again here.
  auto reload = [](const TSettingKey& r) {
    if (r.use == TSettingUse::Loaded) LoadSettings(r.part);
  };
  control.Register("ConfigSettingList", [describe](const json&) {
    json list = json::array();
    for (const TSettingKey& r : SettingKeys()) list.push_back(describe(r));
    return json{{"settings", list}, {"stamps", Stamps({"Tolvane.ini"})}};
  });
  control.Register("ConfigSettingGet", [row, describe](const json& p) { return describe(row(p)); });
  control.Register("ConfigSettingSet", [m, row, reload](const json& p) {
    const TSettingKey& r = row(p);
    const std::string value = Text(p, 1, "value");
    // Checked before Write, so a bad value is refused without opening a change.
    const std::string problem = SettingValueProblem(r, value);
    if (!problem.empty()) Refuse(r.key, "\"" + PrintableForLog(value) + "\" is " + problem);
    const json o = Options(p, 2);
    json result = m->Write([&](TConfigEdit& e) {
      ExpectStamps(e, o);
      // Stored without surrounding blanks, and the answer shows the value as stored.
      e.IniSet(Main("Tolvane.ini"), "Setup", r.key, TrimWhSpace(value));
      return json{{"key", r.key}, {"value", TrimWhSpace(value)}};
    });
    reload(r);
    return result;
  });
  // Removes the key rather than writing the default, so the setting is listed as not set and
  // follows the default from then on.
  control.Register("ConfigSettingReset", [m, row, reload](const json& p) {
    const TSettingKey& r = row(p);
    const json o = Options(p, 1);
    json result = m->Write([&](TConfigEdit& e) {
      ExpectStamps(e, o);
      (void)e.IniRemove(Main("Tolvane.ini"), "Setup", r.key);
      return json{{"key", r.key}, {"value", r.DefaultText()}};
    });
    reload(r);
    return result;
  });
}

}  // namespace

// The registered lambdas hold copies of this shared pointer, which keeps the object alive as long
// as they exist. The global objects they use (CfgTolvane, Accounts, PasswordFile) are looked up at
// each call, so they may be created after registration.
void RegisterConfigMethods(TControlServer& control, std::function<bool()> heldByOther) {
  auto m = std::make_shared<TConfigMethods>(std::move(heldByOther));
  RegisterNewsServerMethods(control, m);
  RegisterGroupMethods(control, m);
  RegisterMailMethods(control, m);
  RegisterAccountAndSettingMethods(control, m);
}

}  // namespace tolvane
