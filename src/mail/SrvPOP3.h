#pragma once
// The local POP3 server: mail clients read and delete the mails of their account's mailbox (RFC 1939 subset
// with APOP).
//
// TSrvPOP3 is the listener; every accepted connection gets a TSrvPOP3Cli in a thread of its own. A connection
// is admitted by the IP access check (read bit of the POP3 service) and greeted with its APOP timestamp. A login
// (USER/PASS, APOP, or AUTH PLAIN over TLS) takes the account's mailbox lock, so one connection per account reads
// a mailbox; the message numbers are fixed at login (1, 2, ... in arrival order, the ascending file numbers) and
// stay with their mail for the whole connection, and so do the sizes read at login (STAT and LIST answer from
// them). UIDL answers from the mailbox's unique-id index (store/Mailbox.h), so neither reads whole files. DELE only
// marks; QUIT deletes the marked files. The lock is released at QUIT and whenever the connection ends, and a new
// USER/PASS/APOP on a logged-in connection first logs the old login out. Commands are looked up in one table
// (Commands()) that also says which need a login.
//
// Replies go out through the frame's reply queue: a whole RETR (status, text, ".") is one write for an
// ordinary mail and 64 KB writes for a large one.
//
// Thread safety: TSrvPOP3 as TSrvBase; a TSrvPOP3Cli runs only in its own thread. Pop3ConnectionCount (core)
// counts the live connections.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "servers/SrvBase.h"
#include "store/Mailbox.h"

namespace tolvane {

// A command line cut at its first blank or tab: the command upper-cased, the argument (at most 512 characters)
// trimmed of blanks and tabs. A line without blank or tab is all command.
struct TPop3CommandLine {
  std::string command;
  std::string arg;
};
TPop3CommandLine SplitPop3Command(std::string_view line);
// untrusted: a message number from a client. Decimal; 0 when it is not a number (0 never names a message).
int32_t Pop3Number(std::string_view text);
// The lines of a mail text as a POP3 answer sends them: split at CR LF, a lone CR or a lone LF (up to a zero
// byte), each dot-stuffed and ended with CR LF. With `bodyLines` >= 0 (TOP): the header lines, one empty line,
// then at most `bodyLines` lines after the first empty line. Appended to *out.
void AppendPop3Lines(std::string_view text, int32_t bodyLines, std::string* out);

class TSrvPOP3Cli : public TSrvBaseCli {
 public:
  explicit TSrvPOP3Cli(std::unique_ptr<platform::TTcpConnection> socket);
  ~TSrvPOP3Cli() override;

  struct TCommand {
    std::string_view name;  // upper case
    bool needsLogin;
    void (TSrvPOP3Cli::*handler)(const std::string& arg);
  };
  static const std::vector<TCommand>& Commands();

 protected:
  void SendGreeting() override;
  void HandleCommand(const std::string& line) override;
  std::string HandleData(const std::string& data) override;

 private:
  struct TMessage {
    std::string path;      // the mail file
    int64_t size = 0;      // its size at login
    bool deleted = false;  // marked by DELE
  };

  void CmdUser(const std::string& arg);
  void CmdPass(const std::string& arg);
  void CmdApop(const std::string& arg);
  void CmdQuit(const std::string& arg);
  void CmdStat(const std::string& arg);
  void CmdList(const std::string& arg);
  void CmdRetr(const std::string& arg);
  void CmdTop(const std::string& arg);
  void CmdUidl(const std::string& arg);
  void CmdDele(const std::string& arg);
  void CmdRset(const std::string& arg);
  void CmdNoop(const std::string& arg);
  void CmdHelp(const std::string& arg);
  // Offered only while the local servers have a certificate (otherwise unknown commands, as before).
  void CmdCapa();
  void CmdStls();
  // AUTH PLAIN (RFC 5034, RFC 4616), offered while TLS is active.
  void CmdAuth(const std::string& arg);

  // The login step of PASS and APOP with the stored user name; returns the reply line.
  std::string LoginUser(const std::string& password);
  // Releases the mailbox lock of a logged-in account and forgets the messages.
  void Logout();
  // The message with this number that is not marked deleted, or null.
  TMessage* Find(int32_t number);
  // Loads the file of a message; false (logged) when it cannot be read.
  bool Load(const TMessage& m, std::string* text);
  // The unique id of message `index` (0-based); false (logged) when its file cannot be read.
  bool Uidl(size_t index, std::string* uidl);
  // The reply of a refused login: counted by the frame's login damping.
  std::string Refused(std::string reply);
  void LogLoadError(const TMessage& m);
  // RETR and TOP: the file's size, its lines (`bodyLines` as AppendPop3Lines), ".".
  void SendMessage(const std::string& numberText, int32_t bodyLines);

  std::string apopTimestamp_;
  int32_t account_ = -1;
  std::string userName_;
  std::vector<TMessage> messages_;  // index = message number - 1
  std::string mailboxDir_;          // of the logged-in account
  std::string extension_;           // of its mail files, as read at login
  TMailboxListing listed_;          // the files as listed at login; their unique ids from the first UIDL on
};

class TSrvPOP3 : public TSrvBase {
 public:
  explicit TSrvPOP3(int port);
  ~TSrvPOP3() override;

 protected:
  std::unique_ptr<TSrvBaseCli> OnGetThread(std::unique_ptr<platform::TTcpConnection> socket) override;
};

}  // namespace tolvane
