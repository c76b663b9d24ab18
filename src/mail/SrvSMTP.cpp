#include "mail/SrvSMTP.h"

#include <exception>

#include "accounts/Accounts.h"
#include "accounts/IPAccessCheck.h"
#include "core/DateTime.h"
#include "core/Encodings.h"
#include "core/Globals.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/TextLines.h"
#include "core/Utils.h"
#include "core/VersionInfo.h"
#include "mail/SrvPOP3.h"
#include "platform/NetNames.h"
#include "store/ArticleBase.h"
#include "store/Notices.h"

namespace tolvane {

namespace {

// The most characters taken from a command line as HELO name, sender or recipient; what lies
// beyond is cut off without an error reply.
constexpr size_t kMaxValue = 255;
// The local part of the sender address of the failure notices (in the notice domain).
constexpr const char kLocalSmtpLocalPart[] = "local-smtp";
// A mail text shorter than this is refused.
constexpr size_t kMinMailSize = 43;

// Sent one by one by CmdHelp. The hyphen after the code announces a further line and the blank in
// the last entry ends the reply, so a new entry belongs before the last one.
constexpr std::string_view kHelpLines[] = {"214-Implemented commands follow:",
                                           "214-data",
                                           "214-helo",
                                           "214-ehlo",
                                           "214-mail",
                                           "214-noop",
                                           "214-quit",
                                           "214-rcpt",
                                           "214 rset"};

std::string RfcNow() { return DateTimeGMTToRfcDate(LocalRfcTimezone(), NowGMT()); }

// The line as it may be logged: the Base64 user name sent along with AUTH is hidden, and control bytes go
// through the log's printable filter.
std::string LoggedLine(const std::string& line, const TPop3CommandLine& cmd) {
  if (cmd.command == "AUTH" && PosWhSpace(cmd.arg) != 0)
    return "AUTH " + PrintableForLog(cmd.arg.substr(0, PosWhSpace(cmd.arg) - 1)) + " [...]";
  return PrintableForLog(line);
}

// Puts `line` (with CR LF) before the first line of `text` that does not begin with "!".
void InsertBeforeFirstPlainLine(std::string* text, const std::string& line) {
  // Steps over whole lines: with "!a\r\nFrom: x" the LF is at 3, so the new line goes in at 4. If
  // all lines begin with "!", or the text is empty, it is appended at the end.
  size_t pos = 0;
  while (pos < text->size() && (*text)[pos] == '!') {
    const size_t lf = text->find('\n', pos);
    pos = lf == std::string::npos ? text->size() : lf + 1;
  }
  text->insert(pos, line + "\r\n");
}

// untrusted: a MAIL or RCPT line. A lone CR or LF in it would become a line of its own in the stored envelope
// and headers ("Return-Path:", "!RCPT TO:"), so such a line is refused as a bad parameter.
bool HasLineBreak(std::string_view line) { return line.find_first_of("\r\n") != std::string_view::npos; }

// untrusted: the text after "MAIL FROM:" or "RCPT TO:": the path ("<...>" up to its first ">", or the first
// word) and the parameters after it (RFC 5321 4.1.2), split at blanks. False when the path is missing.
bool SplitPathAndParameters(std::string_view text, std::string* path, std::vector<std::string>* params) {
  text = TrimView(text);
  size_t end = 0;
  if (!text.empty() && text.front() == '<') {
    end = text.find('>');
    if (end == std::string_view::npos) return false;
    ++end;
  } else {
    end = std::min(text.find_first_of(" \t"), text.size());
  }
  if (end == 0) return false;
  *path = std::string(text.substr(0, end));
  params->clear();
  for (size_t at = end; at < text.size();) {
    const size_t next = std::min(text.find_first_of(" \t", at), text.size());
    if (next > at) params->emplace_back(text.substr(at, next - at));
    at = next + 1;
  }
  return true;
}

// untrusted: the decimal value of SIZE= (RFC 1870); false when it is not a number.
bool ParseSize(std::string_view digits, int64_t* out) {
  if (digits.empty() || digits.size() > 18) return false;
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

bool HasHeader(std::string_view text, std::string_view name) {
  bool found = false;
  ForEachLfLine(text, [&](std::string_view line) {
    found = !line.empty() && StartsWithNoCase(line, name);
    return !line.empty() && !found;
  });
  return found;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Connection

const std::vector<TSrvSMTPCli::TCommand>& TSrvSMTPCli::Commands() {
  // STARTTLS is not in the table because HandleCommand takes it beforehand, and just while there
  // is a TLS context. Without one the lookup fails and the client gets the same 502 as for an
  // unknown command.
  static const std::vector<TCommand> kSmtpCommands = {
      {"QUIT", &TSrvSMTPCli::CmdQuit}, {"HELO", &TSrvSMTPCli::CmdHelo}, {"EHLO", &TSrvSMTPCli::CmdEhlo},
      {"AUTH", &TSrvSMTPCli::CmdAuth}, {"NOOP", &TSrvSMTPCli::CmdNoop}, {"RSET", &TSrvSMTPCli::CmdRset},
      {"MAIL", &TSrvSMTPCli::CmdMail}, {"RCPT", &TSrvSMTPCli::CmdRcpt}, {"DATA", &TSrvSMTPCli::CmdData},
      {"HELP", &TSrvSMTPCli::CmdHelp},
  };
  return kSmtpCommands;
}

TSrvSMTPCli::TSrvSMTPCli(std::unique_ptr<platform::TTcpConnection> socket, TSmtpLocalNames localNames)
    : TSrvBaseCli("TSrvSMTPCli", std::move(socket)), localNames_(std::move(localNames)) {
  SetLimits(Settings.localLimitLineLenSmtp, Settings.localLimitTextSizeSmtp);
  // Either setting makes the connection start without permission; SendGreeting or FinishAuth can
  // grant it later.
  authorized_ = !Settings.localAuthReqSmtp && !Settings.localAuthReqEsmtp;
  ++SmtpConnectionCount;
}

// Balances the increment at the end of the constructor.
TSrvSMTPCli::~TSrvSMTPCli() { --SmtpConnectionCount; }

std::string TSrvSMTPCli::Coded(std::string_view reply, std::string_view enhanced) const {
  // RFC 2034: an EHLO client gets the enhanced status code after the reply code; a HELO client the plain reply.
  if (!extended_ || enhanced.empty() || reply.size() < 4) return std::string(reply);
  return std::string(reply.substr(0, 4)) + std::string(enhanced) + " " + std::string(reply.substr(4));
}

void TSrvSMTPCli::Reply(std::string_view reply, std::string_view enhanced) { SendResult(Coded(reply, enhanced)); }

bool TSrvSMTPCli::MayRelay() {
  // Mail for other hosts is taken from this machine, from the networks of "local.smtp.relay.networks", after
  // AUTH, or from an address that logged in by POP3 (SMTP-after-POP3).
  const std::string& address = Socket().RemoteAddress();
  return account_ != -1 || AddressInNetworks(address, Settings.localSmtpRelayNetworks.Get()) ||
         IsLoopbackAddress(address) || Accounts->IsAuthLoginValid(address);
}

bool TSrvSMTPCli::AuthOffered() const { return TlsActive() || Settings.localSmtpPlainAuth || !TlsContext(); }

void TSrvSMTPCli::SendGreeting() {
  CheckClientAccess(kServiceSmtp);
  std::string refusal = "500 Permission denied - closing connection.";
  bool refused = false;
  // With SMTP-after-POP3 required, an address without a valid login is turned away here and never
  // gets as far as AUTH. If just "local.authreq.esmtp" is set, this block is skipped: the client
  // is greeted without permission and MAIL answers 500 until AUTH succeeds.
  if (!authorized_ && Settings.localAuthReqSmtp) {
    if (Accounts->IsAuthLoginValid(Socket().RemoteAddress())) {
      authorized_ = true;
    } else {
      refusal = "500 Permission denied (not authorized by POP3)";
      refused = true;
    }
  }
  // Has to be taken after the POP3 check above and before any AUTH, since CmdStarttls goes back to
  // exactly this state.
  greetingAuthorized_ = authorized_;
  if (!refused && (access_ & kAccessWrite) != 0) {
    SendResult("220 Tolvane-SMTP, " + GetVersionInfoString("ProductName", "Tolvane") + " " + GetExeVersionText());
    return;
  }
  Log(kLogWarning, GetText("Log", "Warning.ConnectionRefused", "Connection refused") + ": " + ClientText());
  if (Connected()) SendResult(refusal);
  CloseSocket();
  Terminate();
}

void TSrvSMTPCli::HandleCommand(const std::string& line) {
  const TPop3CommandLine cmd = SplitPop3Command(line);
  const std::string logged = LoggedLine(line, cmd);
  try {
    LogCommand(logged);
    if (line.empty()) return;
    if (RefuseOverLimit("552")) return;
    if (cmd.command == "STARTTLS" && TlsContext()) {
      CmdStarttls(cmd.arg);
      return;
    }
    for (const TCommand& c : Commands()) {
      if (c.name != cmd.command) continue;
      (this->*c.handler)(line, cmd.arg);
      return;
    }
    Log(kLogInfo, GetText("Log", "Info.UnsupportedSMTPCommand", "Unsupported SMTP-command") + ": " + logged);
    Reply("502 Command not implemented.", "5.5.1");
  } catch (const std::exception& e) {
    Log(kLogError, LogPrefix(".HandleCommand.Exception") + e.what());
    Log(kLogError, LogPrefix(".HandleCommand.ErrorCommand") + logged);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Commands

void TSrvSMTPCli::CmdQuit(const std::string& /*line*/, const std::string& /*arg*/) {
  if (Connected()) Reply("221 closing connection - goodbye!", "2.0.0");
  Flush();
  PauseMs(quitDelayMs_);
  try {
    CloseSocket();
  } catch (const std::exception& e) {
    Log(kLogDebug, std::string("Exception on .Close: ") + e.what());
  }
  Terminate();
}

bool TSrvSMTPCli::Greet(const std::string& line, bool extended) {
  extended_ = extended;
  // Position 5 is the blank after the four-letter verb, which the trim removes: "EHLO pc1" gives "
  // pc1" and then "pc1". The mode is set and the envelope dropped even if the name turns out to be
  // missing.
  heloName_ = TrimWhSpace(CopyStr(line, 5, kMaxValue));
  sender_.clear();
  recipients_.clear();
  if (heloName_.empty()) {
    SendResult("501 Syntax error (missing domain name)");
    return false;
  }
  return true;
}

void TSrvSMTPCli::CmdHelo(const std::string& line, const std::string& /*arg*/) {
  if (Greet(line, false)) SendResult("250 helo " + heloName_);
}

void TSrvSMTPCli::CmdEhlo(const std::string& line, const std::string& /*arg*/) {
  if (!Greet(line, true)) return;
  // SIZE: the text-size limit (RFC 1870; 0 names no fixed limit). AUTH only where a password may be sent.
  const int32_t limit = Settings.localLimitTextSizeSmtp;
  std::string reply = "250-localhost\r\n250-SIZE " + std::to_string(limit > 0 ? limit : 0) +
                      "\r\n250-8BITMIME\r\n250-PIPELINING\r\n250-ENHANCEDSTATUSCODES\r\n";
  if (TlsContext() && !TlsActive()) reply += "250-STARTTLS\r\n";
  if (AuthOffered()) reply += "250-AUTH " + SaslMechanisms() + "\r\n";
  SendResult(reply + "250 HELP");
}

std::string TSrvSMTPCli::SaslMechanisms() const {
  std::string list = Settings.localSmtpSasl.Get();
  // Blanks around both sides make this a whole-word search: " LOGIN XPLAIN " does not contain "
  // PLAIN ", so PLAIN is still added. CmdAuth checks against the same list, so what EHLO shows and
  // what AUTH accepts stay in step.
  if (TlsContext() && (" " + UpperCase(list) + " ").find(" PLAIN ") == std::string::npos) list += " PLAIN";
  return list;
}

void TSrvSMTPCli::CmdStarttls(const std::string& arg) {
  if (!arg.empty()) {
    SendResult("501 Syntax error (no parameters allowed)");
    return;
  }
  if (TlsActive()) {
    SendResult("503 Bad sequence of commands (TLS already active)");
    return;
  }
  // This reply still goes out in clear text; the client starts its handshake after reading it, so
  // it must precede StartTls.
  SendResult("220 Ready to start TLS");
  if (!StartTls()) return;
  // Nothing the client said before encryption may count afterwards: greeting, envelope and login
  // are dropped. The permission returns to the greeting's result instead of false, because that
  // rests on the settings and the address and not on what the client sent.
  extended_ = false;
  heloName_.clear();
  sender_.clear();
  recipients_.clear();
  authUser_.clear();
  account_ = -1;
  authorized_ = greetingAuthorized_;
}

void TSrvSMTPCli::CmdAuth(const std::string& /*line*/, const std::string& arg) {
  if (!extended_) {
    SendResult("503 Bad sequence of commands (AUTH)");
    return;
  }
  if (account_ != -1) {
    Reply("503 Bad sequence of commands (already authenticated)", "5.5.1");
    return;
  }
  if (!AuthOffered()) {  // RFC 4954: no password over a plain connection while TLS is there to be had
    Reply("538 Encryption required for requested authentication mechanism", "5.7.11");
    return;
  }
  const size_t blank = arg.find(' ');
  const std::string mechanism = UpperCase(arg.substr(0, blank));
  if (mechanism.empty() || (" " + SaslMechanisms() + " ").find(" " + mechanism + " ") == std::string::npos) {
    Reply("504 Unrecognized authentication type", "5.5.4");
    return;
  }
  const std::string initial =
      blank == std::string::npos ? std::string() : TrimWhSpace(std::string_view(arg).substr(blank + 1));
  if (mechanism == "PLAIN" && TlsContext()) {
    AuthPlain(initial);
    return;
  }
  if (mechanism != "LOGIN") {
    Reply("535 Authentication failed.", "5.7.8");
    return;
  }
  // RFC 4954: the user name may come along with the command (an "initial response").
  AuthLogin(initial);
}

void TSrvSMTPCli::AuthPlain(const std::string& initial) {
  std::string response = initial;  // untrusted
  if (response.empty()) {
    response = SendAndReceive("334 ");
    if (response.empty()) {
      if (Connected()) Reply("535 Authentication failed.", "5.7.8");
      return;
    }
    LogCommand("[...]");
  }
  response = TrimWhSpace(response);
  if (response == "*") {
    Reply("501 Authentication cancelled", "5.0.0");
    return;
  }
  // authorization identity NUL user name NUL password; acting for someone else is not supported.
  const std::string decoded = DecodeB64(response);
  const size_t first = decoded.find('\0');
  const size_t second = first == std::string::npos ? std::string::npos : decoded.find('\0', first + 1);
  if (second == std::string::npos) {
    Reply("501 Syntax error in the PLAIN response", "5.5.2");
    return;
  }
  const std::string authzid = decoded.substr(0, first), user = decoded.substr(first + 1, second - first - 1);
  const std::string password = decoded.substr(second + 1);
  const int32_t id = !authzid.empty() && authzid != user ? -1 : Accounts->LoginID(user, password, FromLoopback());
  FinishAuth(user, id);
}

void TSrvSMTPCli::FinishAuth(const std::string& user, int32_t account) {
  authUser_ = user;
  account_ = account;
  if (account_ != -1 && Accounts->GetValue(account_, "MailSend") == "1") {
    authorized_ = true;
    Reply("235 Authentication successful.", "2.7.0");
    return;
  }
  authUser_.clear();
  account_ = -1;
  DampLoginFailure();
  Reply("535 Authentication failed.", "5.7.8");
}

void TSrvSMTPCli::AuthLogin(const std::string& initial) {
  // RFC 4954: an answer "*" cancels the exchange.
  const auto cancelled = [this](const std::string& answer) {
    if (TrimWhSpace(answer) != "*") return false;
    Reply("501 Authentication cancelled", "5.0.0");
    return true;
  };
  std::string user = TrimWhSpace(DecodeB64(initial));
  if (initial.empty()) {
    const std::string answer = SendAndReceive("334 " + EncodeB64("Username:"));  // untrusted
    if (answer.empty()) {
      if (Connected()) Reply("535 Authentication failed.", "5.7.8");
      return;
    }
    LogCommand("[...]");
    if (cancelled(answer)) return;
    user = TrimWhSpace(DecodeB64(answer));
  }
  const std::string answer = SendAndReceive("334 " + EncodeB64("Password:"));  // untrusted
  if (answer.empty()) {
    if (Connected()) Reply("535 Authentication failed.", "5.7.8");
    return;
  }
  LogCommand("[...]");
  if (cancelled(answer)) return;
  const std::string password = DecodeB64(answer);
  FinishAuth(user, Accounts->LoginID(user, password, FromLoopback()));
}

void TSrvSMTPCli::CmdNoop(const std::string& /*line*/, const std::string& /*arg*/) { Reply("250 OK", "2.0.0"); }

void TSrvSMTPCli::CmdRset(const std::string& /*line*/, const std::string& /*arg*/) {
  sender_.clear();
  recipients_.clear();
  Reply("250 OK", "2.0.0");
}

void TSrvSMTPCli::CmdMail(const std::string& line, const std::string& /*arg*/) {
  if (!authorized_) {
    Reply("530 Authentication required", "5.7.0");
    return;
  }
  std::string path;
  std::vector<std::string> params;
  if (UpperCase(CopyStr(line, 1, 10)) != "MAIL FROM:" || HasLineBreak(line) ||
      !SplitPathAndParameters(CopyStr(line, 11, kMaxValue), &path, &params)) {
    Reply("504 Command parameter not implemented", "5.5.4");
    return;
  }
  // The parameters of the extensions announced (RFC 1870, RFC 6152, RFC 4954); none reaches the envelope.
  for (const std::string& p : params) {
    const size_t eq = p.find('=');
    const std::string key = UpperCase(p.substr(0, eq)), value = eq == std::string::npos ? "" : p.substr(eq + 1);
    if (key == "SIZE") {
      int64_t size = 0;
      if (!ParseSize(value, &size)) {
        Reply("501 Syntax error in parameters (SIZE)", "5.5.4");
        return;
      }
      const int32_t limit = Settings.localLimitTextSizeSmtp;
      if (limit > 0 && size > limit) {
        Reply("552 Message size exceeds fixed maximum message size", "5.3.4");
        return;
      }
    } else if (key == "BODY") {
      if (!SameText(value, "7BIT") && !SameText(value, "8BITMIME")) {
        Reply("501 Syntax error in parameters (BODY)", "5.5.4");
        return;
      }
    } else if (key != "AUTH") {
      Reply("555 MAIL FROM parameters not recognized or not implemented", "5.5.4");
      return;
    }
  }
  sender_ = path;  // untrusted: taken as given
  recipients_.clear();
  Reply("250 OK", "2.1.0");
}

void TSrvSMTPCli::CmdRcpt(const std::string& line, const std::string& /*arg*/) {
  if (sender_.empty()) {
    Reply("503 Bad sequence of commands (missing FROM)", "5.5.1");
    return;
  }
  std::string path;
  std::vector<std::string> params;
  if (UpperCase(CopyStr(line, 1, 8)) != "RCPT TO:" || HasLineBreak(line) ||
      !SplitPathAndParameters(CopyStr(line, 9, kMaxValue), &path, &params)) {
    Reply("504 Command parameter not implemented", "5.5.4");
    return;
  }
  if (!params.empty()) {
    Reply("555 RCPT TO parameters not recognized or not implemented", "5.5.4");
    return;
  }
  const std::string address = StripAddress(path);
  int32_t id = -1;
  int kind = 0;
  if (!Accounts->IsLocalMailAddress(address, &id, &kind)) {
    if (!MayRelay()) {
      Reply("550 Relaying denied", "5.7.1");
      return;
    }
  } else if (kind == 2) {
    Reply("550 Unknown local recipient: " + PrintableForLog(address), "5.1.1");
    return;
  }
  // A recipient named twice gets its copy once.
  for (const std::string& r : recipients_) {
    if (SameText(StripAddress(r), address)) {
      Reply("250 OK", "2.1.5");
      return;
    }
  }
  const int32_t limit = Settings.localLimitRecipientsSmtp;
  if (limit > 0 && recipients_.size() >= static_cast<size_t>(limit)) {
    Reply("452 Too many recipients", "4.5.3");  // RFC 5321 4.5.3.1.10
    return;
  }
  recipients_.push_back(path);  // untrusted: taken as given
  Reply("250 OK", "2.1.5");
}

void TSrvSMTPCli::CmdData(const std::string& /*line*/, const std::string& /*arg*/) {
  if (recipients_.empty()) {
    Reply("503 Bad sequence of commands (missing RCPT)", "5.5.1");
    return;
  }
  EnterDataMode();
  SendResult("354 Start mail input; end with <CRLF>.<CRLF>");
}

void TSrvSMTPCli::CmdHelp(const std::string& /*line*/, const std::string& /*arg*/) {
  for (std::string_view line : kHelpLines) SendResult(line);
}

// ---------------------------------------------------------------------------------------------------------------
// Delivery

std::string TSrvSMTPCli::FailureNotice(std::string_view reason, std::string_view mail) {
  std::string text;
  // Room for the mail plus an estimate for the head; a long reason merely makes the string grow.
  text.reserve(mail.size() + 512);
  text += std::string("From: ") + kLocalSmtpLocalPart + "@" + kNoticeDomain + "\r\n";
  text += std::string("To: admin@") + kNoticeDomain + "\r\n";
  text += "Date: " + RfcNow() + "\r\n";
  text += "Subject: " + GetText("Mailinfo", "LocalSMTP.FailureNotice.Subject", "[Local SMTP] Failure notice") + "\r\n";
  text += "Message-ID: " + GenerateMID(Settings.fqdn.Get()) + "\r\n";
  // The leading CR LF is the empty line that ends the notice's headers.
  text += "\r\n|| [Tolvane]\r\n|| ";
  text += reason;
  text += "\r\n|| " + GetText("Mailinfo", "MailFollows", "Undelivered mail follows:") + "\r\n\r\n";
  text += mail;
  return text;
}

std::string TSrvSMTPCli::ReceivedLines() {
  const std::string dotted = Socket().RemoteAddress();
  // One header folded over two lines: the tab marks the second as a continuation. PrepareText
  // fills clientName_ before it calls this.
  return "Received: from " + clientName_ + " (" + dotted + ") by " + localNames_.fqdn + " (" + localNames_.address +
         ") \r\n\twith " + (extended_ ? "esmtp" : "smtp") + " ; " + RfcNow() + "\r\n";
}

std::string TSrvSMTPCli::PrepareText(const std::string& data) {
  std::string text = data;
  // Removal comes before the check below, so a mail whose Message-ID was removed here can get a
  // new one.
  if (!Settings.mailRemoveMids.Get().empty()) TArticleBase::RemoveListedMID(text);
  if (Settings.mailGenerateMID == 1 && !HasHeader(text, "Message-ID:"))
    InsertBeforeFirstPlainLine(&text, "Message-ID: " + GenerateMID(Settings.fqdn.Get()));
  std::string head;
  if (Settings.mailAddReceived) {
    try {
      // Kept for the connection, so later mails skip the reverse lookup. If the lookup throws, the
      // mail goes on without its "Received:" line.
      if (clientName_.empty()) clientName_ = AddressToName(Socket().RemoteIPv4());
      head = ReceivedLines();
    } catch (const std::exception& e) {
      Log(kLogDebug, LogPrefix(".HandleData") + "Received: " + e.what());
      head.clear();
    }
  }
  if (Settings.mailAddXTolvane) head += "X-Posting-Agent: " + ProgramId + "\r\n";
  return head + text;
}

bool TSrvSMTPCli::DeliverLocal(int32_t id, const std::string& text) {
  // The token is generated per call, so copies of one mail for several recipients have different
  // UIDLs.
  std::string copy = "Return-Path: " + sender_ + "\r\nX-Tolvane-Info: UIDL=" + GenerateUniqueToken() +
                     " Received=" + DateTimeToStamp(NowLocal()) + "\r\n";
  copy += text;
  if (!Accounts->HasMailbox(id)) return false;
  const std::string box = Accounts->MailboxPath(id);
  return !box.empty() && ArticleBase->SaveMessageFile(box, std::move(copy), Settings.mailGenerateMID == 1, 1);
}

std::string TSrvSMTPCli::HandleData(const std::string& data) {
  std::string reply = "554 Transaction failed (unknown reason, see logfile)";
  try {
    if (!Connected()) return reply;
    if (TextLimitHit() || LineLimitHit()) {
      reply = TextLimitHit() ? "554 Transaction failed (textsize-limit exceeded)"
                             : "554 Transaction failed (linelength-limit exceeded)";
    } else if (data.size() < kMinMailSize || sender_.empty() || recipients_.empty()) {
      reply = "554 Transaction failed (invalid MAIL/RCPT or DATA)";
    } else {
      const std::string text = PrepareText(data);
      bool stored = false;
      std::vector<std::string> failed, remote;
      for (const std::string& recipient : recipients_) {
        const std::string address = StripAddress(recipient);
        int32_t id = -1;
        int kind = 0;
        if (!Accounts->IsLocalMailAddress(address, &id, &kind)) {
          remote.push_back(recipient);
          continue;
        }
        bool ok;
        if (kind == 0) {
          ok = DeliverLocal(id, text);
        } else {
          const std::string why =
              kind == 1
                  ? GetText("Mailinfo", "LocalSMTP.FailureNotice.InvalidRecipient", "Invalid recipient")
                  : GetText("Mailinfo", "LocalSMTP.FailureNotice.UnknownLocalRecipient", "Unknown local recipient");
          ok = DeliverLocal(1, FailureNotice(why + ": " + address, text));
        }
        if (ok) {
          reply = "250 OK";
          stored = true;
        } else {
          reply = "554 Transaction failed (couldn't save local)";
          failed.push_back(recipient);
        }
      }
      if (!remote.empty()) {
        std::string outbox = "!MAIL FROM: " + sender_ + "\r\n";
        for (const std::string& r : remote) outbox += "!RCPT TO: " + r + "\r\n";
        outbox += text;
        if (ArticleBase->SaveMessageFile(MailOutDir, std::move(outbox), Settings.mailGenerateMID == 1, 1)) {
          reply = "250 OK";
          stored = true;
        } else {
          reply = "554 Transaction failed (couldn't save in mail.out)";
          failed.insert(failed.end(), remote.begin(), remote.end());
        }
        OutboxRecountInc();
      }
      if (stored) {
        reply = "250 OK";
        // Some copies are stored, so a retry would duplicate them: the administrator learns who got nothing.
        if (!failed.empty()) {
          std::string names;
          for (const std::string& r : failed) names += (names.empty() ? "" : ", ") + r;
          const std::string why =
              GetText("Mailinfo", "LocalSMTP.FailureNotice.CouldntStore", "Couldn't store mail for") + ": " + names;
          Log(kLogError, LogPrefix(".HandleData") + why);
          if (!DeliverLocal(1, FailureNotice(why, text)))
            Log(kLogError, LogPrefix(".HandleData") + "the failure notice could not be stored either");
        }
      }
    }
  } catch (const std::exception& e) {
    Log(kLogError, LogPrefix(".HandleData.Exception: ") + e.what());
  }
  sender_.clear();
  recipients_.clear();
  const bool tooBig = reply.find("(textsize-limit exceeded)") != std::string::npos;
  return Coded(reply, reply.rfind("250", 0) == 0 ? "2.0.0" : tooBig ? "5.3.4" : "5.3.0");
}

// ---------------------------------------------------------------------------------------------------------------
// Listener

namespace {
// Called while the listener is constructed; the connections get copies, so their threads don't
// repeat the lookup.
TSmtpLocalNames LookUpLocalNames() { return {LocalFQDN(), platform::AddressToDotted(LocalIPAddress())}; }
}  // namespace

TSrvSMTP::TSrvSMTP(int port) : TSrvBase("TSrvSMTP", port), localNames_(LookUpLocalNames()) {
  SetConnectionLimit(&Settings.localLimitConnectionsSmtp, "421 Service temporarily unavailable");
}

// Closes while this class's part of the object still exists; later, a virtual call would no longer
// reach OnGetThread here, and localNames_ would be gone.
TSrvSMTP::~TSrvSMTP() { Close(); }

std::unique_ptr<TSrvBaseCli> TSrvSMTP::OnGetThread(std::unique_ptr<platform::TTcpConnection> socket) {
  return std::make_unique<TSrvSMTPCli>(std::move(socket), localNames_);
}

}  // namespace tolvane
