#pragma once
// TThreadPop3AndSmtp: the mail part of a full transfer. It fetches every configured POP3 server that the server
// filter accepts, one after the other, then sends the mail outbox through one SMTP server: "preferred.smtpserver"
// when it is configured (and accepted by the filter), else the first configured (accepted) one. The sending
// step holds SmtpSendLock from the outbox listing to the disconnect, and MailOutboxLock only while the outbox
// is listed and while a file is renamed, so a stalling relay never stalls the local SMTP server.
// While it works on a server its display name is "{pop3 from SERVER}" or "{smtp to SERVER}".
//
// Server filter: "" accepts every server; otherwise ";" + name + "," + port + ";" must occur in it, ignoring case.
//
// Thread safety: created on any thread; frees itself when its work ends (TBaseThread).
#include <string>

#include "transfer/TaskThread.h"

namespace tolvane {

class TThreadPop3AndSmtp : public TTaskThread {
 public:
  // `serverList`: the filter as given ("" for all servers); it is lower-cased and framed with ";" here.
  explicit TThreadPop3AndSmtp(const std::string& serverList);

  static std::string DisplayNameFor(const std::string& framedFilter);

 protected:
  void Execute() override;

 private:
  void FetchAll();
  void SendOutbox();
  // The index of the SMTP server to send through, -1 for none (logged).
  int ChooseSmtpServer() const;

  const std::string displayText_;
  const std::string filter_;
};

// ControlRunMail: clears StopRequest; with a POP3 or SMTP server configured starts the mail thread for the
// server list and returns 1, otherwise 0.
int RunMail(const std::string& serverList);
// The mail part of the operator's "start transfers": with a POP3 or SMTP server configured, logs
// "Starting "mail"-thread ...", starts the mail thread for the list and waits one second. True when started.
bool StartMailTransfer(const std::string& serverList);

}  // namespace tolvane
