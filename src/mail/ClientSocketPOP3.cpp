/*
 * Logs in to a remote POP3 server and turns the last reply into one of three result codes.
 * Commands go out through SendCmd, which calls SetResultCode after the base class has handled the
 * exchange, so Login can test resultCode_ straight after each command. Login requires the state
 * kConnected and moves it through kLoggingIn to kReady or kFailed. A command without a reply ends
 * Login at once with false.
 */
#include "mail/ClientSocketPOP3.h"

#include <exception>

#include "core/Encodings.h"
#include "core/IniFile.h"
#include "core/Log.h"
#include "core/PCRE.h"
#include "core/Utils.h"
#include "history/MD5.h"
#include "platform/FileSystem.h"

namespace tolvane {

TClientSocketPOP3::TClientSocketPOP3(std::string settingsDir)
    : TClientSocketBase("TClientSocketPOP3"), settingsDir_(std::move(settingsDir)) {}

void TClientSocketPOP3::SetResultCode() {
  // MarkNoReply clears the reply and relies on this branch to arrive at 999.
  if (LastReply().empty()) {
    SetLastReply("-ERR (timeout or connection lost)");
    resultCode_ = kResultNoReply;
  } else {
    resultCode_ = LastReply()[0] == '+' ? kResultOk : kResultError;
  }
}

void TClientSocketPOP3::SendCmd(const std::string& command, int flags, bool hide) {
  TClientSocketBase::SendCmd(command, flags, hide);
  SetResultCode();
}

void TClientSocketPOP3::ReadPop3Reply(const std::string& command) {
  ReadReply(command, 0);
  SetResultCode();
}

std::string TClientSocketPOP3::ApopTimestamp(const std::string& greeting) {
  try {
    TPCRE re;
    // Both parts match as little as possible: "+OK ready <12.3@host> hi" gives "<12.3@host>". The
    // angle brackets stay, since they belong to the hashed text.
    if (re.Match("(<.*?\\@.*?>)", greeting)) return re.CaptureText(1);
  } catch (const EPCRE& e) {
    Log(kLogError, std::string("TClientSocketPOP3.ApopTimestamp: ") + e.what());
  }
  return "";
}

bool TClientSocketPOP3::Login(const std::string& user, const std::string& password) {
  Log(kLogDebug, ClassName() + ".Login");
  if (ConnectionState() != kConnected) return false;
  SetConnectionState(kLoggingIn);
  // Without a user or a password no command is sent, and the connection counts as ready.
  if (user.empty() || password.empty()) {
    SetConnectionState(kReady);
    return true;
  }
  std::string secret = password;
  // "Auth" of section "POP3": "user" (USER/PASS, the default), "apop", or "plain" (AUTH PLAIN of RFC 5034).
  std::string auth;
  if (!settingsDir_.empty() && platform::FileExists(settingsDir_ + "Server.ini"))
    auth = LowerCase(TrimWhSpace(TIniFile(settingsDir_ + "Server.ini").ReadString("POP3", "Auth", "")));
  // A prefix already in the password wins over the setting.
  if (auth == "apop" && secret.compare(0, 5, "PASS:") != 0 && secret.compare(0, 5, "APOP:") != 0)
    secret = "APOP:" + secret;
  if (auth == "plain") {
    if (secret.compare(0, 5, "PASS:") == 0 || secret.compare(0, 5, "APOP:") == 0) secret.erase(0, 5);
    SendCmd("AUTH PLAIN " + EncodeB64(std::string(1, '\0') + user + std::string(1, '\0') + secret), 0, true);
    if (resultCode_ == kResultNoReply) return false;
    SetConnectionState(ResultOk() ? kReady : kFailed);
    return ResultOk();
  }
  if (secret.compare(0, 5, "PASS:") == 0) {
    secret.erase(0, 5);
  } else if (secret.compare(0, 5, "APOP:") == 0) {
    secret.erase(0, 5);
    const std::string stamp = ApopTimestamp(Greeting());
    if (!stamp.empty()) {
      Log(kLogDebug, "APOP-timestamp=\"" + stamp + "\"");
      // The digest covers the timestamp followed directly by the password, the same order as
      // CmdApop uses on the server side.
      SendCmd("APOP " + user + " " + Md5Hex(stamp + secret), 0, true);
      if (resultCode_ == kResultNoReply) return false;
      if (ResultOk()) SetConnectionState(kReady);
    }
  }
  // Still kLoggingIn when APOP was not asked for, the greeting had no timestamp, or the server
  // refused the digest.
  if (ConnectionState() == kLoggingIn) {
    SendCmd("USER " + user, 0, true);
    if (resultCode_ == kResultNoReply) return false;
    if (!ResultOk()) {
      SetConnectionState(kFailed);
      return false;
    }
    SendCmd("PASS " + secret, 0, true);
    if (resultCode_ == kResultNoReply) return false;
    if (!ResultOk()) {
      SetConnectionState(kFailed);
      return false;
    }
    SetConnectionState(kReady);
  }
  return ConnectionState() == kReady;
}

}  // namespace tolvane
