#pragma once
// The local SMTP server: mail clients hand in their outgoing mail (RFC 821 subset with EHLO and AUTH LOGIN).
//
// TSrvSMTP is the listener; every accepted connection gets a TSrvSMTPCli in a thread of its own. Who may send is
// decided by the IP access check (write bit of the SMTP service), by a recent POP3 login from the same address
// ("local.authreq.smtp", SMTP-after-POP3) and by AUTH LOGIN ("local.authreq.esmtp"). Commands are looked up in
// one table (Commands()).
//
// A mail (HandleData) is split by recipient: each local recipient gets a copy in its mailbox (with
// "Return-Path:" and "X-Tolvane-Info:" in front), unknown or invalid local recipients turn into a failure notice
// for the administrator, and all remote recipients share one mail outbox file whose first lines are the envelope:
//   "!MAIL FROM: " + sender CR LF, then "!RCPT TO: " + recipient CR LF per remote recipient, then the mail.
// "250 OK" is sent only after the copies it reports are on disk (SaveMessageFile syncs and renames each file);
// when some copies failed, the administrator gets a notice naming the recipients that were not served.
//
// Thread safety: TSrvSMTP as TSrvBase; a TSrvSMTPCli runs only in its own thread. SmtpConnectionCount (core)
// counts the live connections.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "servers/SrvBase.h"

namespace tolvane {

// The names of this machine that the "Received:" line shows; looked up once when the server starts.
struct TSmtpLocalNames {
  std::string fqdn;
  std::string address;  // dotted
};

class TSrvSMTPCli : public TSrvBaseCli {
 public:
  TSrvSMTPCli(std::unique_ptr<platform::TTcpConnection> socket, TSmtpLocalNames localNames);
  ~TSrvSMTPCli() override;

  struct TCommand {
    std::string_view name;  // upper case
    void (TSrvSMTPCli::*handler)(const std::string& line, const std::string& arg);
  };
  static const std::vector<TCommand>& Commands();

  // The failure notice for the administrator that wraps `mail`: the notice head, the lines "|| [Tolvane]",
  // "|| " + `reason`, "|| Undelivered mail follows:", an empty line, then the mail.
  static std::string FailureNotice(std::string_view reason, std::string_view mail);

 protected:
  void SendGreeting() override;
  void HandleCommand(const std::string& line) override;
  std::string HandleData(const std::string& data) override;

 private:
  void CmdQuit(const std::string& line, const std::string& arg);
  void CmdHelo(const std::string& line, const std::string& arg);
  void CmdEhlo(const std::string& line, const std::string& arg);
  void CmdAuth(const std::string& line, const std::string& arg);
  void CmdNoop(const std::string& line, const std::string& arg);
  void CmdRset(const std::string& line, const std::string& arg);
  void CmdMail(const std::string& line, const std::string& arg);
  void CmdRcpt(const std::string& line, const std::string& arg);
  void CmdData(const std::string& line, const std::string& arg);
  void CmdHelp(const std::string& line, const std::string& arg);

  // `reply` ("250 OK") with the enhanced status code (RFC 2034) after its code when the client greeted with EHLO.
  std::string Coded(std::string_view reply, std::string_view enhanced) const;
  void Reply(std::string_view reply, std::string_view enhanced);
  // Whether mail for a remote recipient is taken from this client.
  bool MayRelay();
  // Whether AUTH is offered: with TLS active, or on a plain connection while "local.smtp.plainauth" is on or
  // no certificate is set.
  bool AuthOffered() const;
  // HELO and EHLO: the name from the 5th character; false (501 sent) when it is empty.
  bool Greet(const std::string& line, bool extended);
  // The AUTH LOGIN dialogue; `initial` is the Base64 user name sent with the command ("" for none).
  void AuthLogin(const std::string& initial);
  // The AUTH PLAIN dialogue (RFC 4616), built while the server has a certificate (listed without one, PLAIN is
  // refused as before); `initial` is the Base64 response sent with the command ("" for none).
  void AuthPlain(const std::string& initial);
  // The mechanisms of the EHLO reply: "local.smtp.sasl", plus PLAIN while the server has a certificate.
  std::string SaslMechanisms() const;
  // Ends AUTH with the account found for `user` (-1: none): "235" when it may send mail, else "535".
  void FinishAuth(const std::string& user, int32_t account);
  // STARTTLS (RFC 3207), offered only while the server has a certificate; afterwards the client greets anew.
  void CmdStarttls(const std::string& arg);
  // The text handed in with the "Received:" and "X-Posting-Agent:" lines in front (steps up to local delivery).
  std::string PrepareText(const std::string& data);
  // Saves one copy into a local mailbox; false when it could not be stored.
  bool DeliverLocal(int32_t id, const std::string& text);
  std::string ReceivedLines();

  bool extended_ = false;
  bool authorized_ = false;
  bool greetingAuthorized_ = false;  // authorized_ as the greeting left it; STARTTLS returns to it
  int32_t account_ = -1;
  std::string authUser_;
  std::string heloName_;
  std::string sender_;
  std::vector<std::string> recipients_;
  const TSmtpLocalNames localNames_;
  std::string clientName_;  // the client's name by a reverse lookup, made at the first mail
};

class TSrvSMTP : public TSrvBase {
 public:
  explicit TSrvSMTP(int port);
  ~TSrvSMTP() override;

 protected:
  std::unique_ptr<TSrvBaseCli> OnGetThread(std::unique_ptr<platform::TTcpConnection> socket) override;

 private:
  const TSmtpLocalNames localNames_;
};

}  // namespace tolvane
