/*
 * Runs nmcli for each query or command and turns its exit status and terse output into the codes,
 * handles and connection records of the dial-up layer. All of these runs go through Run, which
 * maps the status and keeps the last failure's message for ErrorText. Profile lists go through
 * Profiles, which drops the kinds that are not dial-up. A handle is a number tied to an entry
 * name, so ConnectStatus, HangUp and ConnectionIP first turn it back into the name. The mutex
 * covers only the handle map and the last message and is not held while nmcli runs, so a slow dial
 * does not block other callers.
 */
#include "transfer/RasNmcli.h"

#include <set>

#include "core/Log.h"
#include "core/TextLines.h"
#include "core/Utils.h"
#include "platform/ProgramOutput.h"

namespace tolvane {

namespace {

constexpr int kQueryTimeoutMs = 30000;
constexpr int kUpTimeoutMs = 120000;  // nmcli itself gives up after 90 s
constexpr int32_t kNoSuchEntry = 623, kTimeout = 638, kFailed = 651, kNotRunning = 711;
constexpr int32_t kDisconnected = 628;  // the connection went away while dialing

// Compared whole and case-sensitively with nmcli's TYPE field; a profile of a kind not listed here
// shows up neither in Entries nor in Connections.
const std::set<std::string>& DialupKinds() {
  static const std::set<std::string> kinds = {"pppoe", "adsl", "gsm", "cdma", "bluetooth", "vpn", "wireguard"};
  return kinds;
}

// The secret a profile of the kind asks for, as a "passwd-file" setting name; "" when none is known.
std::string SecretSetting(const std::string& kind) {
  if (kind == "pppoe" || kind == "adsl" || kind == "gsm" || kind == "cdma") return kind + ".password";
  if (kind == "vpn") return "vpn.secrets.password";
  // Bluetooth and WireGuard profiles end here, so Dial brings them up without a passwd-file even
  // when it was given a password.
  return {};
}

// The length cut and control bytes out, so a message from nmcli stays one short log line.
std::string Printable(const std::string& text) { return PrintableForLog(Trim(std::string_view(text).substr(0, 200))); }

}  // namespace

TNmcliRasProvider::TNmcliRasProvider(std::string program) : program_(std::move(program)) {}

// The line "a\:b:vpn" gives "a:b" and "vpn". The result has at least one field, an empty one for
// an empty line, and a backslash that ends the line is kept as it is.
std::vector<std::string> TNmcliRasProvider::SplitTerse(const std::string& line) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      fields.back() += line[++i];
    } else if (line[i] == ':') {
      fields.emplace_back();
    } else {
      fields.back() += line[i];
    }
  }
  return fields;
}

int32_t TNmcliRasProvider::CodeOfExitStatus(int status) {
  switch (status) {
    case 0:
      return 0;
    case -2:
    case 3:
      return kTimeout;
    case 4:
      return kFailed;
    case 8:
      return kNotRunning;
    case 10:
      return kNoSuchEntry;
    default:
      // Keeps other failures between 600 and 699: status 1 gives 601, and a negative status other
      // than -2 gives 699.
      return 600 + (status < 0 ? 99 : status % 100);
  }
}

TNmcliRasProvider::TRun TNmcliRasProvider::Run(const std::vector<std::string>& args, const std::string& input,
                                               int timeoutMs) {
  platform::TProgramOutput r = platform::RunProgramWithInput(program_, args, input, timeoutMs);
  TRun run{CodeOfExitStatus(r.status), std::move(r.out)};
  if (run.code != 0) {
    std::lock_guard<std::mutex> guard(mutex_);
    // untrusted: nmcli's messages may quote names of connections set up by others.
    lastMessage_ = Printable(!r.err.empty() ? r.err : r.error);
  }
  return run;
}

int64_t TNmcliRasProvider::HandleOf(const std::string& entry) {
  std::lock_guard<std::mutex> guard(mutex_);
  // emplace leaves a known name alone, so an entry keeps its handle as long as the provider lives.
  // Numbers start at 1 and advance only on an insertion, which keeps 0 free for "no handle".
  auto [it, added] = handles_.emplace(entry, nextHandle_);
  if (added) ++nextHandle_;
  return it->second;
}

std::string TNmcliRasProvider::EntryOf(int64_t handle) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const auto& [name, h] : handles_)
    if (h == handle) return name;
  return {};
}

std::vector<std::vector<std::string>> TNmcliRasProvider::Profiles(bool active, int32_t* code) {
  std::vector<std::string> args = {"-t", "-f", active ? "NAME,TYPE,STATE" : "NAME,TYPE", "connection", "show"};
  if (active) args.push_back("--active");
  TRun run = Run(args, "", kQueryTimeoutMs);
  // An empty list can mean a failed query or no matching profile; only the code tells the two
  // apart.
  if (code != nullptr) *code = run.code;
  std::vector<std::vector<std::string>> out;
  if (run.code != 0) return out;
  for (const std::string& line : SplitLfLinesNonEmpty(run.out)) {
    std::vector<std::string> f = SplitTerse(line);
    // Dropping empty names also matters to ConnectStatus: the "" it gets for an unknown handle can
    // then match no profile.
    if (f.size() < 2 || f[0].empty() || DialupKinds().count(f[1]) == 0) continue;
    out.push_back(std::move(f));
  }
  return out;
}

int32_t TNmcliRasProvider::Dial(const std::string& entry, const std::string&, const std::string& password,
                                int64_t* handle) {
  // Asking for the type first makes an unknown entry fail before anything is brought up, and the
  // answer selects the setting name for the password.
  TRun kind = Run({"-t", "-g", "connection.type", "connection", "show", "id", entry}, "", kQueryTimeoutMs);
  if (kind.code != 0) return kind.code;
  const std::vector<std::string> kindLines = SplitLfLinesNonEmpty(kind.out);
  const std::string setting = SecretSetting(kindLines.empty() ? std::string() : Trim(kindLines[0]));
  std::vector<std::string> args = {"connection", "up", "id", entry};
  std::string input;
  // A line break in the password would split the one-line passwd-file, so such a password is not
  // passed on at all.
  if (!password.empty() && !setting.empty() && password.find_first_of("\r\n") == std::string::npos) {
    // The secret goes through a pipe: a command line is readable by every user of the machine.
    args.insert(args.end(), {"passwd-file", "/dev/stdin"});
    // For a gsm profile and the password "abc" the line reads "gsm.password:abc".
    input = setting + ":" + password + "\n";
  }
  // A failed activation leaves nothing up (NetworkManager undoes it): no handle then, so nothing is taken
  // down that may have been up before.
  const int32_t code = Run(args, input, kUpTimeoutMs).code;
  if (code == 0) *handle = HandleOf(entry);
  return code;
}

int32_t TNmcliRasProvider::ConnectStatus(int64_t handle, int32_t* state, int32_t* error) {
  *state = 0;
  *error = 0;
  const std::string entry = EntryOf(handle);
  int32_t code = 0;
  for (const auto& f : Profiles(true, &code)) {
    if (f[0] != entry) continue;
    const std::string s = f.size() > 2 ? f[2] : "";
    if (s == "activated") {
      *state = kRasConnected;
    } else if (s == "activating") {
      *state = 1;
    } else {
      *error = kDisconnected;
    }
    return 0;
  }
  // Absence from the list means a lost line only if the query worked; otherwise its code is
  // returned and *error stays 0.
  if (code == 0) *error = kDisconnected;
  return code;
}

int32_t TNmcliRasProvider::HangUp(int64_t handle) {
  const std::string entry = EntryOf(handle);
  if (entry.empty()) return kNoSuchEntry;
  return Run({"connection", "down", "id", entry}, "", kQueryTimeoutMs).code;
}

std::vector<TRasConnection> TNmcliRasProvider::Connections() {
  std::vector<TRasConnection> out;
  for (const auto& f : Profiles(true, nullptr)) {
    const std::string s = f.size() > 2 ? f[2] : "";
    // HandleOf also numbers connections this object did not dial, so they can be queried and hung
    // up like its own.
    out.push_back({HandleOf(f[0]), f[0], s == "activated" ? kRasConnected : (s == "activating" ? 1 : 0)});
  }
  return out;
}

std::vector<std::string> TNmcliRasProvider::Entries() {
  std::vector<std::string> out;
  for (const auto& f : Profiles(false, nullptr)) out.push_back(f[0]);
  return out;
}

std::string TNmcliRasProvider::ErrorText(int32_t code) {
  std::string text;
  switch (code) {
    case kNoSuchEntry:
      text = "The phone-book entry for this connection was not found.";
      break;
    case kTimeout:
      text = "The request has timed out.";
      break;
    case kFailed:
      text = "The connection could not be established.";
      break;
    case kNotRunning:
      text = "NetworkManager is not running.";
      break;
    case kDisconnected:
      text = "The connection was terminated.";
      break;
    default:
      break;
  }
  // Needed before the message is added, since lastMessage_ outlives the failure that set it and
  // would otherwise become the text for success.
  if (code == 0) return {};
  std::lock_guard<std::mutex> guard(mutex_);
  // With the message "x", code 638 gives "The request has timed out. (x)" and a code without a
  // text of its own, such as 601, gives "(x)".
  if (!lastMessage_.empty()) text += (text.empty() ? "" : " ") + ("(" + lastMessage_ + ")");
  return text;
}

std::string TNmcliRasProvider::ConnectionIP(int64_t handle) {
  const std::string entry = EntryOf(handle);
  if (entry.empty()) return {};
  TRun run = Run({"-t", "-g", "IP4.ADDRESS", "connection", "show", "id", entry}, "", kQueryTimeoutMs);
  if (run.code != 0) return {};
  for (const std::string& line : SplitLfLinesNonEmpty(run.out)) {
    std::string first = line.substr(0, line.find(" | "));
    first = first.substr(0, first.find('/'));
    first = Trim(first);
    if (!first.empty()) return first;
  }
  return {};
}

}  // namespace tolvane
