#pragma once
// TClientSocketPOP3: the connection to a remote POP3 server. Adds the POP3 result code of the last reply
// (0 for "+...", 500 for any other reply, 999 when none came: LastReply is then
// "-ERR (timeout or connection lost)") and the login: USER/PASS, or APOP with the greeting's timestamp when
// the password begins with "APOP:" ("PASS:" forces the plain login; both prefixes are removed).
// Thread safety: as TClientSocketBase (one worker thread).
#include <cstdint>
#include <string>

#include "transfer/ClientSocketBase.h"

namespace tolvane {

class TClientSocketPOP3 : public TClientSocketBase {
 public:
  static constexpr int32_t kResultOk = 0;
  static constexpr int32_t kResultError = 500;
  static constexpr int32_t kResultNoReply = 999;

  // `settingsDir`: the server's directory, whose "Server.ini" may replace the time-outs ("" for none).
  explicit TClientSocketPOP3(std::string settingsDir = "");

  bool ResultOk() const override { return resultCode_ == kResultOk; }
  void SendCmd(const std::string& command, int flags = 0, bool hide = false) override;
  // The reply of a pipelined command, with the result code set as SendCmd sets it.
  void ReadPop3Reply(const std::string& command);
  bool Login(const std::string& user, const std::string& password) override;

  int32_t ResultCode() const { return resultCode_; }
  // Takes the last command as unanswered (a list that never ended): result code 999.
  void MarkNoReply() {
    SetLastReply("");
    SetResultCode();
  }
  // The "<...@...>" timestamp of a greeting, "" when it has none.
  static std::string ApopTimestamp(const std::string& greeting);

 protected:
  std::string ServerSettingsDir() const override { return settingsDir_; }
  // RFC 2595: "STLS", answered by "+OK".
  bool RequestStartTls() override {
    SendCmd("STLS");
    return resultCode_ == kResultOk;
  }

 private:
  void SetResultCode();

  const std::string settingsDir_;
  int32_t resultCode_ = kResultNoReply;
};

}  // namespace tolvane
