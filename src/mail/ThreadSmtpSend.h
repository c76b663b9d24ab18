#pragma once
// TThreadSmtpSend: a task thread that sends the mail outbox through one SMTP server. It holds SmtpSendLock for
// its whole run (one sending at a time), lists the outbox under MailOutboxLock, keeps the files whose envelope
// sender matches the sender pattern (a regular expression, case-insensitive; "" or ".*" keeps every file
// without reading it), then connects, sends the files in the order of their numbers and disconnects.
//
// Thread safety: created on any thread; frees itself when its work ends (TBaseThread).
#include <string>
#include <vector>

#include "transfer/TaskThread.h"

namespace tolvane {

class TClientSMTP;

class TThreadSmtpSend : public TTaskThread {
 public:
  TThreadSmtpSend(std::string server, std::string port, std::string user, std::string password,
                  std::string senderPattern);

 protected:
  void Execute() override;

 private:
  // Drops the files whose envelope sender does not match the pattern.
  void SelectBySender();

  std::string server_, port_, user_, password_, senderPattern_;
  std::vector<std::string> files_;  // the outbox files to send, full paths
};

// The outbox files ("*." + "mail.ext.out" in MailOutDir), full paths, in the order of their numbers.
// REQUIRES: the caller holds MailOutboxLock.
std::vector<std::string> ListMailOutbox();

// Sends the files over the client's connection and up to "sendmail.connections" - 1 more connections to the
// same server (each file over one of them, once), while no stop is wanted; each file is announced by the
// thread's Info line "Send mail "file"" and counts OutboxRecount. A connection ends at the first send that
// leaves it unusable; the others go on.
void SendOutboxFiles(TBaseThread& thread, TClientSMTP& client, const std::vector<std::string>& files,
                     const char* textKey);

// ControlRunSendMail, ControlRunSendMailAuth, tolsendmail: clears StopRequest and starts a send thread; false
// when no thread could be started.
bool StartSmtpSend(const std::string& server, const std::string& port, const std::string& user,
                   const std::string& password, const std::string& senderPattern);

}  // namespace tolvane
