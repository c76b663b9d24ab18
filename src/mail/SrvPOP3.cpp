/*
 * Serves mailboxes to POP3 clients, with one TSrvPOP3Cli for each connection that the listener
 * TSrvPOP3 hands over. HandleCommand splits a line, answers a few commands directly and finds the
 * rest in a table that also says which need a login. PASS, APOP and AUTH all end in LoginUser,
 * which locks the mailbox and takes a snapshot of its messages. The later commands work on that
 * snapshot by message number; DELE only marks, and QUIT removes the marked files before Logout
 * gives the lock back.
 */
#include "mail/SrvPOP3.h"

#include <algorithm>
#include <exception>

#include "accounts/Accounts.h"
#include "accounts/IPAccessCheck.h"
#include "core/Encodings.h"
#include "core/Globals.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/TextLines.h"
#include "core/Utils.h"
#include "core/VersionInfo.h"
#include "history/MD5.h"
#include "platform/FileSystem.h"
#include "store/Mailbox.h"

namespace tolvane {

namespace {

constexpr size_t kMaxArgument = 512;
constexpr size_t kMaxSecondWord = 255;

// Kept by hand and not derived from Commands(), so a change to the command table has to be
// repeated here.
constexpr std::string_view kHelpLines[] = {
    "    dele Number", "    help", "    list [Number]",    "    pass Password", "    quit",          "    retr Number",
    "    rset",        "    stat", "    top Number Lines", "    uidl [Number]", "    user Username",
};

// The line as it may be logged: the password of PASS and the digest of APOP are hidden, and control bytes go
// through the log's printable filter.
std::string LoggedLine(const std::string& line, const TPop3CommandLine& cmd) {
  // cmd.command is already in upper case, so "pass secret" is hidden as well.
  if (cmd.command == "PASS") return "PASS [...]";
  if (cmd.command == "AUTH" && PosWhSpace(cmd.arg) != 0)
    return "AUTH " + PrintableForLog(cmd.arg.substr(0, PosWhSpace(cmd.arg) - 1)) + " [...]";
  if (cmd.command == "APOP") {
    // PosWhSpace counts from 1 and gives 0 for none: in "alice 0123" it is 6, and the first 5
    // characters are the name.
    const size_t ws = PosWhSpace(cmd.arg);
    return "APOP " + PrintableForLog(ws == 0 ? cmd.arg : cmd.arg.substr(0, ws - 1)) + " [...]";
  }
  return PrintableForLog(line);
}

// untrusted: the digest of APOP. Compared in a time that does not depend on where the texts differ.
bool SameDigest(std::string_view expected, std::string_view given) {
  // Leaving early here tells a client only that the length is wrong, not how much of the digest
  // matches.
  if (expected.size() != given.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered with OR, so one differing byte leaves diff non-zero and the loop
  // still runs to the end.
  for (size_t i = 0; i < expected.size(); ++i) diff |= static_cast<unsigned char>(expected[i] ^ given[i]);
  return diff == 0;
}

}  // namespace

TPop3CommandLine SplitPop3Command(std::string_view line) {
  TPop3CommandLine out;
  const size_t ws = PosWhSpace(line);
  if (ws == 0) {
    out.command = UpperCase(line);
    return out;
  }
  // For "retr 5" ws is 5: the first four characters become "RETR", and the argument starts at
  // index 5, just behind the blank.
  out.command = UpperCase(line.substr(0, ws - 1));
  // The argument is cut to kMaxArgument before it is trimmed. Blanks inside it stay, so a password
  // may contain them.
  out.arg = TrimWhSpace(line.substr(ws, kMaxArgument));
  return out;
}

int32_t Pop3Number(std::string_view text) { return SafeStrToInt(TrimWhSpace(text)); }

// Writes a mail in the form POP3 sends it: CR LF after each line and leading dots doubled. A
// negative `bodyLines` means the whole mail; otherwise the header, the empty line and that many
// body lines go out. With bodyLines 1 and the body "x", "y", x is sent while bodySent is 0, and y
// finds it at 1 and stops the walk.
void AppendPop3Lines(std::string_view text, int32_t bodyLines, std::string* out) {
  // An estimate with room for added CRs and dots; the string still grows if it is too small.
  out->reserve(out->size() + text.size() + text.size() / 32 + 8);
  bool inHeader = true;
  int32_t bodySent = 0;
  ForEachAnyEndLineToNul(text, [&](std::string_view line) {
    if (inHeader && line.empty()) {
      inHeader = false;
    } else if (!inHeader && bodyLines >= 0 && bodySent++ >= bodyLines) {
      return false;
    }
    // A line holding only "." ends the reply, so a mail line that begins with a dot gets a second
    // one, which the client removes.
    if (!line.empty() && line.front() == '.') out->push_back('.');
    out->append(line).append("\r\n");
    return true;
  });
  if (inHeader && bodyLines >= 0) out->append("\r\n");  // TOP of a mail that is all header
}

// ---------------------------------------------------------------------------------------------------------------
// Connection

const std::vector<TSrvPOP3Cli::TCommand>& TSrvPOP3Cli::Commands() {
  // Names must be in upper case to match what SplitPop3Command returns. CAPA, STLS and AUTH are
  // missing because HandleCommand takes them before it searches this table.
  static const std::vector<TCommand> kPop3Commands = {
      {"APOP", false, &TSrvPOP3Cli::CmdApop}, {"HELP", false, &TSrvPOP3Cli::CmdHelp},
      {"PASS", false, &TSrvPOP3Cli::CmdPass}, {"QUIT", false, &TSrvPOP3Cli::CmdQuit},
      {"USER", false, &TSrvPOP3Cli::CmdUser}, {"DELE", true, &TSrvPOP3Cli::CmdDele},
      {"LIST", true, &TSrvPOP3Cli::CmdList},  {"RETR", true, &TSrvPOP3Cli::CmdRetr},
      {"RSET", true, &TSrvPOP3Cli::CmdRset},  {"STAT", true, &TSrvPOP3Cli::CmdStat},
      {"TOP", true, &TSrvPOP3Cli::CmdTop},    {"UIDL", true, &TSrvPOP3Cli::CmdUidl},
      {"NOOP", true, &TSrvPOP3Cli::CmdNoop},
  };
  return kPop3Commands;
}

TSrvPOP3Cli::TSrvPOP3Cli(std::unique_ptr<platform::TTcpConnection> socket)
    : TSrvBaseCli("TSrvPOP3Cli", std::move(socket)) {
  SetLimits(Settings.localLimitLineLenPop3, Settings.localLimitTextSizePop3);
  // Made once per connection: the greeting shows it and CmdApop hashes the same text, so it must
  // not change in between.
  apopTimestamp_ = GenerateMID(Settings.fqdn.Get());
  ++Pop3ConnectionCount;
}

TSrvPOP3Cli::~TSrvPOP3Cli() {
  // An exception that left the destructor would end the program, and the connection count below
  // would not be lowered.
  try {
    Logout();  // marked messages stay: only QUIT deletes
  } catch (const std::exception& e) {
    Log(kLogError, LogPrefix(".Destroy") + e.what());
  }
  --Pop3ConnectionCount;
}

void TSrvPOP3Cli::SendGreeting() {
  CheckClientAccess(kServicePop3);
  // Without the read right the client gets one refusal and the session ends before any command is
  // handled.
  if ((access_ & kAccessRead) == 0) {
    Log(kLogWarning, GetText("Log", "Warning.ConnectionRefused", "Connection refused") + ": " + ClientText());
    if (Connected()) SendResult("-ERR Permission denied - closing connection.");
    CloseSocket();
    Terminate();
    return;
  }
  // The APOP timestamp has to be part of the greeting, as the client computes its digest from it.
  SendResult("+OK Tolvane-POP3, " + GetVersionInfoString("ProductName", "Tolvane") + " " + GetExeVersionText() + " " +
             apopTimestamp_);
}

void TSrvPOP3Cli::HandleCommand(const std::string& line) {
  const TPop3CommandLine cmd = SplitPop3Command(line);
  // Built before anything is executed, so the error logging in the handler below also uses the
  // text with the secrets hidden.
  const std::string logged = LoggedLine(line, cmd);
  try {
    LogCommand(logged);
    if (line.empty()) return;
    if (RefuseOverLimit("-ERR")) return;
    if (cmd.command == "CAPA") {
      CmdCapa();
      return;
    }
    // Without a TLS context STLS falls through to the table, is not found there and gets "Command
    // not implemented".
    if (cmd.command == "STLS" && TlsContext()) {
      CmdStls();
      return;
    }
    // AUTH is accepted over TLS only, in step with CmdCapa, which offers SASL PLAIN only then.
    // Otherwise it is answered like an unknown command.
    if (cmd.command == "AUTH" && TlsActive()) {
      CmdAuth(cmd.arg);
      return;
    }
    for (const TCommand& c : Commands()) {
      if (c.name != cmd.command) continue;
      // account_ is -1 until LoginUser holds the mailbox lock, so the handlers marked true can
      // rely on a filled snapshot.
      if (c.needsLogin && account_ == -1) {
        SendResult("-ERR Authentication required");
        return;
      }
      (this->*c.handler)(cmd.arg);
      return;
    }
    Log(kLogInfo, GetText("Log", "Info.UnsupportedPOP3Command", "Unsupported POP3-command") + ": " + logged);
    SendResult("-ERR Command not implemented.");
  } catch (const std::exception& e) {
    Log(kLogError, LogPrefix(".HandleCommand.Exception") + e.what());
    Log(kLogError, LogPrefix(".HandleCommand.ErrorCommand") + logged);
  }
}

std::string TSrvPOP3Cli::HandleData(const std::string& /*data*/) {
  Log(kLogDebug, "Data ignored.");
  // The data itself is not looked at; the answer only tells a line or text limit from other
  // causes.
  return LineLimitHit() || TextLimitHit() ? "-ERR Limit exceeded" : "-ERR (unknown reason, see logfile)";
}

// ---------------------------------------------------------------------------------------------------------------
// Login

void TSrvPOP3Cli::Logout() {
  // The lock is released only if this session holds it, so a repeated call does nothing more.
  // userName_ is left alone on purpose of order: LoginUser calls Logout first and then still needs
  // the name.
  if (account_ != -1) Accounts->LockMailbox(account_, false);
  account_ = -1;
  messages_.clear();
  listed_ = {};
  mailboxDir_.clear();
}

std::string TSrvPOP3Cli::Refused(std::string reply) {
  // Runs before the caller sends the reply. Failed credentials go through here, while a missing or
  // locked mailbox is answered directly.
  DampLoginFailure();
  return reply;
}

// Common end of PASS, APOP and AUTH: checks userName_ with the password, then the mailbox, then
// takes its lock and reads the list. Returns the reply line for the caller to send. It starts with
// Logout, so a second login first gives up the mailbox held so far.
std::string TSrvPOP3Cli::LoginUser(const std::string& password) {
  std::string reply = "-ERR System-error, check logfile. [0]";
  try {
    Logout();
    reply = "-ERR [AUTH] Authentication rejected";
    if (userName_.empty()) return Refused(reply);
    const int32_t id = Accounts->LoginID(userName_, password, FromLoopback());
    if (id == -1) {
      // The name is forgotten, so another PASS is rejected until USER gives one again.
      userName_.clear();
      return Refused("-ERR [AUTH] No permission");
    }
    // For accounts with "MailSend" set, the client's address is recorded along with the login. A
    // failure in this is logged and does not stop the login.
    if (Accounts->GetValue(id, "MailSend") == "1") {
      try {
        Accounts->LogAuthLogin(Socket().RemoteAddress());
      } catch (const std::exception& e) {
        Log(kLogError, std::string("Pop3.LogAuthLogin-Exception: ") + e.what());
      }
    }
    if (!Accounts->HasMailbox(id)) {
      userName_.clear();
      return "-ERR No mailbox";
    }
    // Taken before the directory is read, so a session that does not get the lock never builds a
    // list.
    if (!Accounts->LockMailbox(id, true)) {
      userName_.clear();
      return "-ERR [IN-USE] unable to lock mailbox";
    }
    account_ = id;  // from here on the lock is released by Logout, whatever happens
    try {
      mailboxDir_ = Accounts->MailboxPath(id);
      extension_ = MailReadExtension();
      {
        // Held only while the directory is listed; afterwards the session works on its own copy.
        std::lock_guard<std::recursive_mutex> guard(MailboxLock);
        listed_ = ListMailboxIndexed(mailboxDir_, extension_);
      }
      messages_.reserve(listed_.entries.size());
      // messages_ and listed_.entries share the same order and index, which Uidl relies on.
      // Nothing is erased from messages_ before Logout, so message numbers stay fixed for the
      // session.
      for (const TMailFileEntry& f : listed_.entries) messages_.push_back({f.path, f.identity.size, false});
    } catch (const std::exception& e) {
      Log(kLogError, std::string("Pop3.LoginUser.ReadMailbox-Exception: ") + e.what());
      Logout();
      return reply;
    }
    return "+OK mailbox locked, " + std::to_string(messages_.size()) + " messages";
  } catch (const std::exception& e) {
    Log(kLogError, std::string("Pop3.LoginUser-Exception: ") + e.what());
    Logout();
    return "-ERR System-error, check logfile.";
  }
}

void TSrvPOP3Cli::CmdUser(const std::string& arg) {
  // A new USER ends an earlier login: the lock is released and deletion marks are lost. The answer
  // is the same whether or not the account exists.
  Logout();
  userName_ = arg;
  SendResult("+OK More authentication information required");
}

void TSrvPOP3Cli::CmdPass(const std::string& arg) {
  try {
    SendResult(LoginUser(arg));
  } catch (const std::exception& e) {
    Log(kLogError, std::string("Pop3.Cmd_PASS-Exception: ") + e.what());
  }
}

void TSrvPOP3Cli::CmdApop(const std::string& arg) {
  Logout();
  const size_t ws = PosWhSpace(arg);
  if (ws == 0) {
    SendResult("-ERR Invalid params");
    return;
  }
  userName_ = arg.substr(0, ws - 1);
  const std::string digest = TrimWhSpace(std::string_view(arg).substr(ws, kMaxSecondWord));
  const int32_t id = Accounts->UserIDOf(userName_);
  // An unknown user gets the same text and the same damping as a wrong digest, so the reply does
  // not show which names exist.
  if (id == -1) {
    SendResult(Refused("-ERR [AUTH] Authentication failed."));
    return;
  }
  // The digest covers the timestamp followed by the password, so the server needs the password
  // itself to compute it.
  const std::string password = Accounts->GetValue(id, "!Password");
  if (!SameDigest(Md5Hex(apopTimestamp_ + password), digest)) {
    SendResult(Refused("-ERR [AUTH] Authentication failed."));
    return;
  }
  // LoginUser checks the stored password once more, which takes APOP through the same permission,
  // mailbox and lock steps as PASS.
  SendResult(LoginUser(password));
}

void TSrvPOP3Cli::CmdQuit(const std::string& /*arg*/) {
  bool removed = false;
  std::string dir;
  // Before a login the list is empty, so QUIT then deletes nothing.
  for (const TMessage& m : messages_) {
    if (!m.deleted) continue;
    // RemoveFile must stand on the left of ||: the other way round, the first success would keep
    // the remaining files from being removed.
    removed = platform::RemoveFile(m.path) || removed;  // errors ignored
    dir = platform::ExtractFilePath(m.path);
  }
  // The deletions reach the disk before the goodbye, so a mail the client was told is gone stays gone.
  if (removed) platform::SyncDirectory(dir);
  // Comes after the removal, so that the mailbox stays locked until its files are gone.
  Logout();
  if (Connected()) SendResult("+OK closing connection - goodbye!");
  // The goodbye is flushed and given a short pause before the close, so that the client can still
  // receive it.
  Flush();
  PauseMs(quitDelayMs_);
  try {
    CloseSocket();
  } catch (const std::exception& e) {
    Log(kLogDebug, std::string("Exception on Socket.Close: ") + e.what());
  }
  Terminate();
}

// ---------------------------------------------------------------------------------------------------------------
// Transaction

TSrvPOP3Cli::TMessage* TSrvPOP3Cli::Find(int32_t number) {
  // Numbers start at 1; the lower bound is tested first because a negative number would become a
  // huge size_t in the cast. A message marked deleted is reported as missing, so it cannot be read
  // or marked again.
  if (number < 1 || static_cast<size_t>(number) > messages_.size()) return nullptr;
  TMessage& m = messages_[static_cast<size_t>(number) - 1];
  return m.deleted ? nullptr : &m;
}

bool TSrvPOP3Cli::Load(const TMessage& m, std::string* text) {
  if (platform::ReadFileText(m.path, text)) return true;  // false for a directory as well
  LogLoadError(m);
  return false;
}

void TSrvPOP3Cli::LogLoadError(const TMessage& m) {
  Log(kLogError, FillText(GetText("Log", "Error.CouldntLoadMail", "Couldn't load mail: %s"), {m.path}));
  Log(kLogError, "Error: cannot read " + m.path);
}

bool TSrvPOP3Cli::Uidl(size_t index, std::string* uidl) {
  // Called with the session's own listing, whose uidls share the index of messages_. A short list
  // or an empty entry counts as a failure to read that mail, so `index` must be valid in messages_
  // for the log line.
  MailboxUidls(mailboxDir_, extension_, &listed_);
  if (index < listed_.uidls.size() && !listed_.uidls[index].empty()) {
    *uidl = listed_.uidls[index];
    return true;
  }
  LogLoadError(messages_[index]);
  return false;
}

void TSrvPOP3Cli::CmdStat(const std::string& /*arg*/) {
  // Sizes are those found at login, and 64 bits keep the sum from overflowing on large mailboxes.
  int64_t count = 0, size = 0;
  for (const TMessage& m : messages_) {
    if (m.deleted) continue;
    ++count;
    size += m.size;
  }
  SendResult("+OK " + std::to_string(count) + " " + std::to_string(size));
}

void TSrvPOP3Cli::CmdList(const std::string& arg) {
  if (!arg.empty()) {
    const int32_t n = Pop3Number(arg);
    const TMessage* m = Find(n);
    SendResult(m ? "+OK " + std::to_string(n) + " " + std::to_string(m->size) : "-ERR no such message");
    return;
  }
  size_t count = 0;
  // Counted ahead, because the first line of the reply names the number of messages before the
  // list follows.
  for (const TMessage& m : messages_) count += m.deleted ? 0 : 1;
  SendResult("+OK " + std::to_string(count) + " messages");
  std::string lines;
  for (size_t i = 0; i < messages_.size(); ++i) {
    if (messages_[i].deleted) continue;
    // The number is the place in the snapshot, so deletions leave gaps: with message 2 of 3
    // marked, the lines are 1 and 3.
    lines += std::to_string(i + 1) + " " + std::to_string(messages_[i].size) + "\r\n";
  }
  SendQuotedBlock(lines);
  SendResult(".");
}

void TSrvPOP3Cli::SendMessage(const std::string& numberText, int32_t bodyLines) {
  const TMessage* m = Find(Pop3Number(numberText));
  std::string text;
  // The file is read only now, so a mail that has become unreadable since the login gets the same
  // answer as a wrong number.
  if (m == nullptr || !Load(*m, &text)) {
    SendResult("-ERR no such message");
    return;
  }
  // Counts the text as stored, before dots are doubled and line ends changed; for TOP too it is
  // the size of the whole mail.
  SendResult("+OK " + std::to_string(text.size()) + " octets");
  std::string lines;
  AppendPop3Lines(text, bodyLines, &lines);
  SendQuotedBlock(lines);
  SendResult(".");
}

void TSrvPOP3Cli::CmdRetr(const std::string& arg) { SendMessage(arg, -1); }

void TSrvPOP3Cli::CmdTop(const std::string& arg) {
  // In "5 10" the blank is at index 1, giving message "5" and 10 lines. A request without a line
  // count is refused.
  const size_t blank = arg.find(' ');
  if (blank == std::string::npos) {
    SendResult("-ERR invalid format for TOP");
    return;
  }
  const int32_t lines = Pop3Number(std::string_view(arg).substr(blank + 1, kMaxSecondWord));
  // A negative count is raised to 0, because AppendPop3Lines would take it as a request for the
  // whole mail.
  SendMessage(arg.substr(0, blank), lines < 0 ? 0 : lines);
}

void TSrvPOP3Cli::CmdUidl(const std::string& arg) {
  std::string uidl;
  if (!arg.empty()) {
    const int32_t n = Pop3Number(arg);
    const TMessage* m = Find(n);
    if (m == nullptr || !Uidl(static_cast<size_t>(n) - 1, &uidl)) {
      SendResult("-ERR no such message");
      return;
    }
    SendResult("+OK " + std::to_string(n) + " " + uidl);
    return;
  }
  SendResult("+OK");
  std::string lines;
  for (size_t i = 0; i < messages_.size(); ++i) {
    // "+OK" is already out at this point, so a mail without an identifier is left out of the list
    // and logged by Uidl.
    if (messages_[i].deleted || !Uidl(i, &uidl)) continue;
    lines += std::to_string(i + 1) + " " + uidl + "\r\n";
  }
  SendQuotedBlock(lines);
  SendResult(".");
}

void TSrvPOP3Cli::CmdDele(const std::string& arg) {
  const int32_t n = Pop3Number(arg);
  TMessage* m = Find(n);
  if (m == nullptr) {
    SendResult("-ERR no such message");
    return;
  }
  // Only a mark: the file stays until QUIT, and RSET or a lost connection keeps it.
  m->deleted = true;
  SendResult("+OK message " + std::to_string(n) + " deleted");
}

void TSrvPOP3Cli::CmdRset(const std::string& /*arg*/) {
  for (TMessage& m : messages_) m.deleted = false;
  // With all marks cleared, the size of the list is the number of available messages again.
  SendResult("+OK mailbox has " + std::to_string(messages_.size()) + " messages");
}

void TSrvPOP3Cli::CmdCapa() {
  SendResult("+OK Capability list follows");
  SendQuoted("TOP");
  SendQuoted("UIDL");
  SendQuoted("USER");
  SendQuoted("PIPELINING");
  SendQuoted("RESP-CODES");
  if (TlsActive()) SendQuoted("SASL PLAIN");
  // The same conditions under which CmdStls accepts the command.
  if (TlsContext() && !TlsActive() && account_ == -1) SendQuoted("STLS");
  SendResult(".");
}

void TSrvPOP3Cli::CmdAuth(const std::string& arg) {
  const size_t blank = arg.find(' ');
  // Without a blank the position is npos and substr returns the whole argument, so a plain "AUTH
  // PLAIN" passes here.
  if (!SameText(arg.substr(0, blank), "PLAIN")) {
    SendResult("-ERR Unrecognized authentication type");
    return;
  }
  if (account_ != -1) {
    SendResult("-ERR Command not permitted after login");
    return;
  }
  // untrusted: authorization identity NUL user name NUL password, Base64; "=" is an empty initial response.
  std::string response = blank == std::string::npos ? std::string() : TrimWhSpace(arg.substr(blank + 1));
  if (response.empty()) {
    // "+ " asks for the response on a line of its own. That line does not pass through
    // HandleCommand, so it is logged below as a placeholder.
    response = TrimWhSpace(SendAndReceive("+ "));
    if (!Connected()) return;
    LogCommand("[...]");
  }
  if (response == "*") {
    SendResult("-ERR Authentication cancelled");
    return;
  }
  const std::string decoded = response == "=" ? std::string() : DecodeB64(response);
  // For NUL "bob" NUL "pw" first is 0 and second is 4: the identity is empty, the name is the 3
  // characters from index 1, and the password starts at index 5. With fewer than two NULs the
  // login is refused.
  const size_t first = decoded.find('\0');
  const size_t second = first == std::string::npos ? std::string::npos : decoded.find('\0', first + 1);
  if (second == std::string::npos) {
    SendResult(Refused("-ERR [AUTH] Authentication failed."));
    return;
  }
  const std::string authzid = decoded.substr(0, first);
  userName_ = decoded.substr(first + 1, second - first - 1);
  if (!authzid.empty() && authzid != userName_) {  // acting for someone else is not supported
    userName_.clear();
    SendResult(Refused("-ERR [AUTH] Authentication failed."));
    return;
  }
  SendResult(LoginUser(decoded.substr(second + 1)));
}

// RFC 2595: in the AUTHORIZATION state only; a user name given before is forgotten.
void TSrvPOP3Cli::CmdStls() {
  if (TlsActive()) {
    SendResult("-ERR Command not permitted when TLS active");
    return;
  }
  if (account_ != -1) {
    SendResult("-ERR Command not permitted after login");
    return;
  }
  // Has to go out in the clear before the handshake, as the client waits for it to begin TLS.
  SendResult("+OK Begin TLS negotiation");
  if (StartTls()) userName_.clear();
}

void TSrvPOP3Cli::CmdNoop(const std::string& /*arg*/) { SendResult("+OK localhost"); }

void TSrvPOP3Cli::CmdHelp(const std::string& /*arg*/) {
  SendResult("+OK Implemented commands follow:");
  for (std::string_view line : kHelpLines) SendQuoted(line);
  SendResult(".");
}

// ---------------------------------------------------------------------------------------------------------------
// Listener

TSrvPOP3::TSrvPOP3(int port) : TSrvBase("TSrvPOP3", port) {
  // The limit is passed by address and not by value, so the base can read the setting as it
  // currently stands.
  SetConnectionLimit(&Settings.localLimitConnectionsPop3, "-ERR Service temporarily unavailable");
}

// Closed here and not left to the base destructor, where a virtual call would no longer reach this
// class's OnGetThread.
TSrvPOP3::~TSrvPOP3() { Close(); }

std::unique_ptr<TSrvBaseCli> TSrvPOP3::OnGetThread(std::unique_ptr<platform::TTcpConnection> socket) {
  return std::make_unique<TSrvPOP3Cli>(std::move(socket));
}

}  // namespace tolvane
