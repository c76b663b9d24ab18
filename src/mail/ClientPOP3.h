#pragma once
// TClientPOP3: fetches the mails of one remote POP3 mailbox for the length of one connection and delivers them
// locally. For each mail on the server, in this order: skip it when the mail history knows it; skip or delete
// it by the global size limits; run the mail filters on its header (fetched first with "TOP" when a filter can
// kill or ignore); load it; add our headers; post it to the chosen local groups and store it in the chosen
// mailboxes; delete it on the server unless mail is left there. Mails that are ignored, killed or too large are
// reported (once per mail when the server gives unique ids).
//
// Unique ids: UIDL is asked for whenever there are mails; a mail whose id the mail history knows is not loaded
// again (and is deleted when mail is not left on the server). A batch of stored mails is committed together
// with their ids (TMailFileBatch), before the batch's DELE requests go out, so no crash stores a mail twice.
//
// Speed: the stored mails are made durable in batches, each batch before its DELE requests are sent; when the
// server announces PIPELINING (CAPA) and "pop3.pipeline" is above 1, the TOP and RETR requests also go out
// ahead in a window of that size, and each batch is committed while the next one is loaded. The mails stored, the notices and the history are those of the one-at-a-time
// dialogue; a mail is deleted only once its stored copies are durable.
//
// Thread safety: created, used and destroyed by one mail thread. Shared state (history, accounts, mailboxes,
// article base, counters) goes through those objects' own locks.
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "filters/FiltersMail.h"
#include "mail/ClientSocketPOP3.h"
#include "store/MailFileBatch.h"

namespace tolvane {

class TClientPOP3 {
 public:
  // `server` as configured: the part before a "/" is the host; the whole name names the server's directory
  // (ServerDir + name with "/" made "-"), which is created when missing. Loads "MailFilt.hst".
  TClientPOP3(std::string server, std::string filterSection, std::string localAccount, std::string password,
              std::string user, std::string port);
  ~TClientPOP3();
  TClientPOP3(const TClientPOP3&) = delete;
  TClientPOP3& operator=(const TClientPOP3&) = delete;

  // Connects and logs in (a failed login is logged); writes the greeting to the server's "greeting.txt".
  // True when logged in.
  bool Connect();
  void Disconnect();
  // The connection state (0 without a connection).
  int32_t State() const;
  // Fetches the mailbox. Empty account and section fall back to the object's, then to "admin" and "*".
  void FetchMail(bool leaveOnServer, std::string account, std::string section);
  // Files the notice of `kind` (1 killed, 2 ignored by filters; 10, 11, 12 size limits; other: test) for each
  // recipient.
  void MailNotice(int kind, const std::vector<std::string>& recipients, int64_t size, const std::string& message,
                  const std::string& reasons);

  TClientSocketPOP3* Connection() { return connection_.get(); }
  const std::string& Host() const { return host_; }
  const std::string& ServerDirectory() const { return serverDir_; }

 private:
  class TPump;
  struct TCandidate;

  std::string Prefix() const;
  std::string TopCommand(const TCandidate& mail) const;
  // The progress of a RETR: Status lines with the percentage of the mail's size received.
  TClientSocketBase::TProgress Progress(const TCandidate& mail, size_t count);
  // The reply of the mail's TOP or RETR: the one sent ahead when there is one, else a new request.
  // The steps of one mail; false when the loop must end.
  bool FetchOne(TPump& pump, TCandidate& mail, size_t count, bool leaveOnServer, const std::string& account);
  // Loads the whole mail into *text; false when the loop must end (*reply is the RETR reply).
  bool LoadWhole(TPump& pump, TCandidate& mail, size_t count, const std::string& noReplyText, std::string* text,
                 std::string* reply);
  // Adds our headers and stores the mail in the groups and (through the batch) the mailboxes.
  void Deliver(TCandidate& mail, const std::string& text, int32_t score, TMailFilterResult& result);
  // Makes the waiting mail files durable (pipelined: on a thread of its own while the fetch goes on), then
  // deletes their mails on the server; false when the loop must end.
  bool CommitBatch(TPump& pump, bool leaveOnServer);
  void StartCommit();
  // Takes the result of the running commit (waiting for it, or only when it is done) and sends the DELEs.
  bool FinishCommit(TPump& pump, bool leaveOnServer, bool wait);
  bool SendDele(TPump& pump, TCandidate& mail);
  // Makes the mail history durable (a failure is logged: the stored mails stay stored).
  void SaveHistory();
  // False when no reply came (the connection is closed); a refusal is logged and sets deleFailed_.
  bool CheckDele(TPump& pump, int id, const TCandidate& mail);
  // Checks the DELE replies already read; false when one failed.
  bool CheckAnsweredDeles(TPump& pump);
  // LIST or UIDL with its list; a list that does not end counts as no reply.
  void SendListCmd(const std::string& command);
  // Closes the connection but keeps the object until the fetch ends.
  void DropConnection();

  const std::string configuredName_;
  const std::string host_;
  const std::string port_;
  const std::string user_;
  const std::string password_;
  const std::string localAccount_;
  const std::string filterSection_;
  const std::string serverDir_;
  std::unique_ptr<TClientSocketPOP3> connection_;
  TFiltersMail filters_;
  // During FetchMail only:
  TMailFileBatch* batch_ = nullptr;
  bool pipelined_ = false;
  std::vector<TCandidate*> pendingDeliveries_;                  // mails whose files wait in the batch
  std::vector<TCandidate*> committing_;                         // mails of the commit running
  std::future<std::vector<bool>> commitResult_;                 // its result
  std::deque<std::pair<int, const TCandidate*>> pendingDeles_;  // DELE requests not yet checked
  bool deleFailed_ = false;                                     // a DELE was refused: no further mails
};

}  // namespace tolvane
