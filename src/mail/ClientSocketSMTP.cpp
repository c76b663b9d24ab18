/*
 * Runs the client side of an SMTP session on top of the base socket. Commands go out through
 * SendCmd, SendDataAndCmd or the base's pipelined sending, and SetResultCode turns the start of
 * the reply into the number on which the next step depends. Login greets the server, keeps the
 * accepted EHLO reply in ehloReply_ and authenticates if the server's configuration asks for it.
 * Pipelining reads that kept reply, so it can answer true only after an EHLO accepted by Login.
 */
#include "mail/ClientSocketSMTP.h"

#include <vector>

#include "config/CfgTolvane.h"
#include "core/Encodings.h"
#include "core/IniFile.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "platform/NetNames.h"

namespace tolvane {

namespace {

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The lines of a gathered reply (CR LF between them), in the order they are held.
std::vector<std::string_view> ReplyLinesOf(std::string_view reply) {
  // The views point into `reply`, so its text must outlive the result. An empty reply gives one
  // empty line, not an empty list.
  std::vector<std::string_view> out;
  for (size_t pos = 0;;) {
    const size_t end = reply.find("\r\n", pos);
    out.push_back(reply.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) break;
    pos = end + 2;
  }
  return out;
}

}  // namespace

TClientSocketSMTP::TClientSocketSMTP() : TClientSocketBase("TClientSocketSMTP") {}

void TClientSocketSMTP::SetResultCode() {
  if (LastReply().empty()) {
    SetLastReply("999 (timeout or connection lost)");
    resultCode_ = kResultNoReply;
    return;
  }
  // CopyStr counts from 1, so this takes the first three characters: "250-SIZE" gives 250, while
  // "25" or "2x0" gives 0.
  const std::string_view code = CopyStr(LastReply(), 1, 3);
  bool digits = code.size() == 3;
  for (char c : code) digits = digits && c >= '0' && c <= '9';
  resultCode_ = digits ? SafeStrToInt(code) : 0;
}

void TClientSocketSMTP::SendCmd(const std::string& command, int flags, bool hide) {
  TClientSocketBase::SendCmd(command, flags | kFlagContinued, hide);
  SetResultCode();
}

void TClientSocketSMTP::SendDataAndCmd(const std::string& data, const std::string& command) {
  if (CanSend()) {
    Log(kLogDetail, ClassName() + " > " + command);
    // `data` has to end with CR LF, or `command` would continue its last line instead of standing
    // on its own. Only the command is logged here, not the mail text.
    SendData(data + command + "\r\n");
  }
  ReadReply(command, kFlagContinued);
  SetResultCode();
}

void TClientSocketSMTP::ReadSmtpReply(const std::string& command) {
  ReadReply(command, kFlagContinued);
  SetResultCode();
}

bool TClientSocketSMTP::Pipelining() const {
  // The keyword starts at the fifth character, behind "250-" or "250 ". After a HELO login the
  // kept reply is empty and the answer is false.
  for (std::string_view line : ReplyLinesOf(ehloReply_))
    if (UpperCase(TrimWhSpace(CopyStr(line, 5, std::string_view::npos))) == "PIPELINING") return true;
  return false;
}

void TClientSocketSMTP::SendCmdListEx(const std::string& command, int flags, const TProgress& progress) {
  TClientSocketBase::SendCmdListEx(command, flags | kFlagContinued, progress);
}

std::string TClientSocketSMTP::OfferedAuth(std::string_view ehloReply, bool* found) {
  *found = false;
  for (std::string_view line : ReplyLinesOf(ehloReply)) {
    const std::string text = UpperCase(CopyStr(line, 5, std::string_view::npos));
    // A bare "AUTH" does not count, and the length test also keeps text[4] in range. "250-AUTH
    // LOGIN PLAIN" becomes "AUTH LOGIN PLAIN", from which the sixth character onward gives "LOGIN
    // PLAIN". The first matching line wins.
    if (text.size() > 5 && text.compare(0, 4, "AUTH") == 0 && (text[4] == ' ' || text[4] == '=')) {
      *found = true;
      return TrimWhSpace(CopyStr(text, 6, std::string_view::npos));
    }
  }
  return "";
}

bool TClientSocketSMTP::Login(const std::string& user, const std::string& password) {
  Log(kLogDebug, ClassName() + ".Login");
  if (ConnectionState() != kConnected) return false;
  SetConnectionState(kLoggingIn);
  // Offers from an earlier greeting must not survive, since Pipelining would still believe them if
  // this EHLO is refused.
  ehloReply_.clear();
  std::string host = LocalFQDN();
  if (host.empty()) host = "localhost";

  bool auth = false;
  std::string sasl = "LOGIN";
  if (!user.empty() && !password.empty() && CfgTolvane != nullptr) {
    const int index = CfgTolvane->SmtpIndex(Server());
    // A server without a configuration entry gives a negative index; auth then stays false and the
    // login ends without AUTH, even with a user and password at hand.
    if (index >= 0) {
      auth = CfgTolvane->SmtpNeedsAuth(index);
      sasl = TIniFile(CfgTolvane->SmtpPath(index) + "Server.ini").ReadString("SMTP", "SASL", "LOGIN");
    }
  }

  // EHLO tells what the server offers (AUTH, PIPELINING); a server that refuses it gets HELO, and no AUTH.
  SendCmd("EHLO " + host);
  if (resultCode_ == kResultNoReply) return false;
  if (resultCode_ == 250) {
    // Copied because the next command replaces LastReply.
    ehloReply_ = LastReply();
  } else {
    auth = false;
    SendCmd("HELO " + host);
    if (resultCode_ == kResultNoReply) return false;
    if (resultCode_ != 250) return false;
  }
  if (!auth) {
    SetConnectionState(kReady);
    return true;
  }

  bool found = false;
  const std::string offered = OfferedAuth(ehloReply_, &found);
  if (!found) {
    Log(kLogError, "SMTP " + Server() + ": Missing AUTH in EHLO-reply!");
    Log(kLogError, "SMTP " + Server() + ": " + PrintableForLog(ehloReply_));
    SetConnectionState(kFailed);
    return false;
  }
  if (!Authenticate(sasl, offered, password, user)) {
    SetConnectionState(kFailed);
    return false;
  }
  SetConnectionState(kReady);
  return true;
}

bool TClientSocketSMTP::RequestStartTls() {
  std::string host = LocalFQDN();
  if (host.empty()) host = "localhost";
  // This reply is not stored in ehloReply_; Login fills that from its own EHLO.
  SendCmd("EHLO " + host);
  if (resultCode_ != 250) return false;
  SendCmd("STARTTLS");
  return resultCode_ == 220;
}

bool TClientSocketSMTP::AuthStep(const std::string& command, bool hide, int32_t wanted, int step) {
  SendCmd(command, 0, hide);
  if (resultCode_ == kResultNoReply) return false;
  if (resultCode_ == wanted) return true;
  Log(kLogError,
      Server() + ": AUTH LOGIN/" + std::to_string(step) + " failed with " + Quoted(PrintableForLog(LastReply())));
  return false;
}

bool TClientSocketSMTP::Authenticate(const std::string& sasl, const std::string& offered, const std::string& password,
                                     const std::string& user) {
  std::string wanted = UpperCase(sasl);
  if (TrimWhSpace(wanted).empty()) wanted = "LOGIN";
  // The blanks at both ends let the search below match whole names only, also for the first and
  // last mechanism.
  const std::string offers = " " + UpperCase(offered) + " ";
  std::string chosen;
  // The order in the setting decides, not the server's: "plain login" against an offer of "LOGIN
  // PLAIN" picks PLAIN. An unknown name is logged and passed over, so a later valid one can still
  // be chosen.
  for (size_t pos = 0; pos < wanted.size() && chosen.empty();) {
    const size_t begin = wanted.find_first_not_of(" \t", pos);
    if (begin == std::string::npos) break;
    size_t end = wanted.find_first_of(" \t", begin);
    if (end == std::string::npos) end = wanted.size();
    const std::string name = wanted.substr(begin, end - begin);
    pos = end;
    if (name != "LOGIN" && name != "PLAIN") {
      Log(kLogWarning, Server() + ": Invalid SASL-setting " + Quoted(sasl));
      continue;
    }
    if (offers.find(" " + name + " ") != std::string::npos) chosen = name;
  }
  if (chosen.empty()) {
    Log(kLogError, Server() + ": No valid SASL mechanism for AUTH found!");
    Log(kLogError, Server() + ": " + Quoted(PrintableForLog(offered)) + " Tolvane: " + Quoted("LOGIN PLAIN") +
                       " User: " + Quoted(sasl));
    return false;
  }
  // The NUL separators are built as one-character strings because the literal "\0" would convert
  // to an empty string.
  if (chosen == "PLAIN")  // RFC 4616 with the initial response: no authorization identity, user, password
    return AuthStep("AUTH PLAIN " + EncodeB64(std::string(1, '\0') + user + std::string(1, '\0') + password), true, 235,
                    1);
  // Each && stops the exchange at the first step without the wanted code, so the password goes out
  // only after the user name was answered by 334.
  return AuthStep("AUTH LOGIN", false, 334, 1) && AuthStep(EncodeB64(user), true, 334, 2) &&
         AuthStep(EncodeB64(password), true, 235, 3);
}

}  // namespace tolvane
