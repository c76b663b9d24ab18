#pragma once
// The wire side of a connection to a remote news server: a TClientSocketBase that reads the NNTP reply code
// and logs in with AUTHINFO USER/PASS and MODE READER. A reply that never came reads as
// "999 (timeout or connection lost)", so every caller can test a lost reply as code 999. A server that asks
// for a login (480) on a connection that has none logs "no login stored for SERVER" and the connection fails,
// so that server's work stops instead of sending further commands without one.
//
// Thread safety: one object belongs to one worker thread.
#include <cstdint>
#include <string>

#include "transfer/ClientSocketBase.h"

namespace tolvane {

class TClientSocketNNTP : public TClientSocketBase {
 public:
  static constexpr int32_t kNoReply = 999;

  TClientSocketNNTP() : TClientSocketBase("TClientSocketNNTP") {}

  // The first three characters of LastReply as a decimal number (0 when they are not one).
  int32_t ResultCode() const { return resultCode_; }
  bool ResultOk() const override { return resultCode_ < 400; }
  void SendCmd(const std::string& command, int flags = 0, bool hide = false) override;
  // The reply of a pipelined command, with the same reading of a lost reply as SendCmd.
  void ReadPipelinedReply(const std::string& command);
  // Moves the state from Connected to LoggingIn and, when the server accepts, to Ready.
  bool Login(const std::string& user, const std::string& password) override;

 protected:
  // RFC 4642: "STARTTLS", answered by 382.
  bool RequestStartTls() override {
    SendCmd("STARTTLS");
    return resultCode_ == 382;
  }

 private:
  void TakeResultCode();

  int32_t resultCode_ = 0;
  bool hasLogin_ = false;
};

}  // namespace tolvane
