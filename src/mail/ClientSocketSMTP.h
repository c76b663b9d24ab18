#pragma once
// TClientSocketSMTP: the connection to a remote SMTP server. Every reply may be continued ("250-..." lines
// before the final one); LastReply then holds the final line first. ResultCode is the number in the first
// three characters of the last reply (0 when they are not a number); when no reply came, LastReply is
// "999 (timeout or connection lost)" and the code 999.
//
// Login: EHLO (HELO when EHLO is refused), and, when a user and a password are given and the server's
// "Server.ini" (section "SMTP") has "AUTH"=1, AUTH LOGIN with a mechanism named by its "SASL" key (default
// "LOGIN") that the server offers. The user name and the password never reach the log.
//
// Pipelining (RFC 2920): when the EHLO reply offers PIPELINING, the SMTP client sends a mail's envelope and
// DATA in one write (SendCmds) and reads the replies one by one with ReadSmtpReply.
//
// Thread safety: as TClientSocketBase (one worker thread).
#include <cstdint>
#include <string>
#include <string_view>

#include "transfer/ClientSocketBase.h"

namespace tolvane {

class TClientSocketSMTP : public TClientSocketBase {
 public:
  static constexpr int32_t kResultNoReply = 999;

  TClientSocketSMTP();

  // The SMTP client reads no lists.
  bool ResultOk() const override { return false; }
  // The base operation with continued replies allowed, then the result code.
  void SendCmd(const std::string& command, int flags = 0, bool hide = false) override;
  void SendCmdListEx(const std::string& command, int flags, const TProgress& progress) override;
  bool Login(const std::string& user, const std::string& password) override;

  // Writes `data` and then `command` + CR LF in one write and reads the command's reply as SendCmd does (the
  // mail text with its end of data).
  void SendDataAndCmd(const std::string& data, const std::string& command);
  // The connection is not to be used any more (a send that cannot go on).
  void MarkFailed() { SetConnectionState(kFailed); }

  // Reads the reply of a command sent ahead with SendCmds, as SendCmd does after sending.
  void ReadSmtpReply(const std::string& command);
  // Whether the EHLO reply offers PIPELINING.
  bool Pipelining() const;

  int32_t ResultCode() const { return resultCode_; }
  // The reply to EHLO ("" when none was kept).
  const std::string& EhloReply() const { return ehloReply_; }

  // The mechanisms an EHLO reply offers for AUTH ("LOGIN PLAIN"), "" when none; *found tells whether an AUTH
  // line was there. The reply holds its final line first.
  static std::string OfferedAuth(std::string_view ehloReply, bool* found);

 protected:
  bool GreetingContinues(std::string_view line) const override { return line.size() >= 4 && line[3] == '-'; }
  // RFC 3207: EHLO, then "STARTTLS" answered by 220; the login greets again over TLS.
  bool RequestStartTls() override;

 private:
  void SetResultCode();
  bool Authenticate(const std::string& sasl, const std::string& offered, const std::string& password,
                    const std::string& user);
  // One AUTH LOGIN step: the command, 334 or 235 wanted; an Error "AUTH LOGIN/<step> failed" otherwise.
  bool AuthStep(const std::string& command, bool hide, int32_t wanted, int step);

  int32_t resultCode_ = kResultNoReply;
  std::string ehloReply_;
};

}  // namespace tolvane
