/*
 * Both ways of reading a reply end in TakeResultCode, which turns the reply text into the number
 * that Login and ResultOk test. Login starts only from the Connected state and ends in Ready, or
 * in Failed when the server refuses the user name or password.
 */
#include "transfer/ClientSocketNNTP.h"

#include "core/Log.h"
#include "core/Utils.h"

namespace tolvane {

void TClientSocketNNTP::TakeResultCode() {
  if (LastReply().empty()) SetLastReply("999 (timeout or connection lost)");
  int32_t code = 0;
  resultCode_ = TryStrToInt(std::string_view(LastReply()).substr(0, 3), &code) ? code : 0;
  // Outside Ready a 480 changes no state: when Login sends MODE READER without credentials, it
  // judges that code itself.
  if (resultCode_ == 480 && !hasLogin_ && ConnectionState() == kReady) {
    Log(kLogError, "no login stored for " + Server());
    SetConnectionState(kFailed);
  }
}

void TClientSocketNNTP::SendCmd(const std::string& command, int flags, bool hide) {
  TClientSocketBase::SendCmd(command, flags, hide);
  TakeResultCode();
}

void TClientSocketNNTP::ReadPipelinedReply(const std::string& command) {
  ReadReply(command, 0);
  TakeResultCode();
}

bool TClientSocketNNTP::Login(const std::string& user, const std::string& password) {
  Log(kLogDebug, "NntpClient.Login");
  if (ConnectionState() != kConnected) return false;
  SetConnectionState(kLoggingIn);
  auto lost = [this] { return ConnectionState() == kIdle || ConnectionState() == kFailed; };
  hasLogin_ = !user.empty() && !password.empty();
  if (hasLogin_) {
    SendCmd("AUTHINFO USER " + user, 0, true);
    if (lost()) return false;
    if (resultCode_ >= 400) {
      SetConnectionState(kFailed);
      return false;
    }
    SendCmd("AUTHINFO PASS " + password, 0, true);
    if (lost()) return false;
    if (resultCode_ >= 400) {
      SetConnectionState(kFailed);
      return false;
    }
    // Ready is set before MODE READER, whose reply code is not tested here; only a lost connection
    // still fails the login.
    SetConnectionState(kReady);
    SendCmd("MODE READER");
    return !lost();
  }
  SendCmd("MODE READER");
  if (lost()) return false;
  if (resultCode_ < 400) {
    SetConnectionState(kReady);
    return true;
  }
  return false;
}

}  // namespace tolvane
