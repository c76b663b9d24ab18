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

constexpr size_t kMaxValue = 255;
// The local part of the sender address of the failure notices (in the notice domain).
constexpr const char kLocalSmtpLocalPart[] = "local-smtp";
// A mail text shorter than this is refused.
constexpr size_t kMinMailSize = 43;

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
  authorized_ = !Settings.localAuthReqSmtp && !Settings.localAuthReqEsmtp;
  ++SmtpConnectionCount;
}

TSrvSMTPCli::~TSrvSMTPCli() { --SmtpConnectionCount; }

void TSrvSMTPCli::SendGreeting() {
  CheckClientAccess(kServiceSmtp);
  std::string refusal = "500 Permission denied - closing connection.";
  bool refused = false;
  if (!authorized_ && Settings.localAuthReqSmtp) {
    if (Accounts->IsAuthLoginValid(Socket().RemoteAddress())) {
      authorized_ = true;
    } else {
      refusal = "500 Permission denied (not authorized by POP3)";
      refused = true;
    }
  }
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
    SendResult("502 Command not implemented.");
  } catch (const std::exception& e) {
    Log(kLogError, LogPrefix(".HandleCommand.Exception") + e.what());
    Log(kLogError, LogPrefix(".HandleCommand.ErrorCommand") + logged);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Commands

void TSrvSMTPCli::CmdQuit(const std::string& /*line*/, const std::string& /*arg*/) {
  if (Connected()) SendResult("221 closing connection - goodbye!");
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
  const std::string starttls = TlsContext() && !TlsActive() ? "250-STARTTLS\r\n" : "";
  SendResult("250-localhost\r\n" + starttls + "250-AUTH " + SaslMechanisms() + "\r\n250 HELP");
}

std::string TSrvSMTPCli::SaslMechanisms() const {
  std::string list = Settings.localSmtpSasl.Get();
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
  SendResult("220 Ready to start TLS");
  if (!StartTls()) return;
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
  const size_t blank = arg.find(' ');
  const std::string mechanism = UpperCase(arg.substr(0, blank));
  if (mechanism.empty() || (" " + SaslMechanisms() + " ").find(" " + mechanism + " ") == std::string::npos) {
    SendResult("504 Unrecognized authentication type");
    return;
  }
  const std::string initial =
      blank == std::string::npos ? std::string() : TrimWhSpace(std::string_view(arg).substr(blank + 1));
  if (mechanism == "PLAIN" && TlsContext()) {
    AuthPlain(initial);
    return;
  }
  if (mechanism != "LOGIN") {
    SendResult("535 Authentication failed.");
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
      if (Connected()) SendResult("535 Authentication failed.");
      return;
    }
    LogCommand("[...]");
  }
  response = TrimWhSpace(response);
  if (response == "*") {
    SendResult("501 Authentication cancelled");
    return;
  }
  // authorization identity NUL user name NUL password; acting for someone else is not supported.
  const std::string decoded = DecodeB64(response);
  const size_t first = decoded.find('\0');
  const size_t second = first == std::string::npos ? std::string::npos : decoded.find('\0', first + 1);
  if (second == std::string::npos) {
    SendResult("501 Syntax error in the PLAIN response");
    return;
  }
  const std::string authzid = decoded.substr(0, first), user = decoded.substr(first + 1, second - first - 1);
  const std::string password = decoded.substr(second + 1);
  const int32_t id = !authzid.empty() && authzid != user ? -1 : Accounts->LoginID(user, password);
  FinishAuth(user, id);
}

void TSrvSMTPCli::FinishAuth(const std::string& user, int32_t account) {
  authUser_ = user;
  account_ = account;
  if (account_ != -1 && Accounts->GetValue(account_, "MailSend") == "1") {
    authorized_ = true;
    SendResult("235 Authentication successful.");
    return;
  }
  authUser_.clear();
  account_ = -1;
  SendResult("535 Authentication failed.");
}

void TSrvSMTPCli::AuthLogin(const std::string& initial) {
  // RFC 4954: an answer "*" cancels the exchange.
  const auto cancelled = [this](const std::string& answer) {
    if (TrimWhSpace(answer) != "*") return false;
    SendResult("501 Authentication cancelled");
    return true;
  };
  std::string user = TrimWhSpace(DecodeB64(initial));
  if (initial.empty()) {
    const std::string answer = SendAndReceive("334 " + EncodeB64("Username:"));  // untrusted
    if (answer.empty()) {
      if (Connected()) SendResult("535 Authentication failed.");
      return;
    }
    LogCommand("[...]");
    if (cancelled(answer)) return;
    user = TrimWhSpace(DecodeB64(answer));
  }
  const std::string answer = SendAndReceive("334 " + EncodeB64("Password:"));  // untrusted
  if (answer.empty()) {
    if (Connected()) SendResult("535 Authentication failed.");
    return;
  }
  LogCommand("[...]");
  if (cancelled(answer)) return;
  const std::string password = DecodeB64(answer);
  FinishAuth(user, Accounts->LoginID(user, password));
}

void TSrvSMTPCli::CmdNoop(const std::string& /*line*/, const std::string& /*arg*/) { SendResult("250 OK"); }

void TSrvSMTPCli::CmdRset(const std::string& /*line*/, const std::string& /*arg*/) {
  sender_.clear();
  recipients_.clear();
  SendResult("250 OK");
}

void TSrvSMTPCli::CmdMail(const std::string& line, const std::string& /*arg*/) {
  if (!authorized_) {
    SendResult("500 Permission denied");
    return;
  }
  if (UpperCase(CopyStr(line, 1, 10)) != "MAIL FROM:" || HasLineBreak(line)) {
    SendResult("504 Command parameter not implemented");
    return;
  }
  sender_ = TrimWhSpace(CopyStr(line, 11, kMaxValue));  // untrusted: taken as given
  recipients_.clear();
  SendResult("250 OK");
}

void TSrvSMTPCli::CmdRcpt(const std::string& line, const std::string& /*arg*/) {
  if (sender_.empty()) {
    SendResult("503 Bad sequence of commands (missing FROM)");
    return;
  }
  if (UpperCase(CopyStr(line, 1, 8)) != "RCPT TO:" || HasLineBreak(line)) {
    SendResult("504 Command parameter not implemented");
    return;
  }
  recipients_.push_back(TrimWhSpace(CopyStr(line, 9, kMaxValue)));  // untrusted: taken as given
  SendResult("250 OK");
}

void TSrvSMTPCli::CmdData(const std::string& /*line*/, const std::string& /*arg*/) {
  if (recipients_.empty()) {
    SendResult("503 Bad sequence of commands (missing RCPT)");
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
  text.reserve(mail.size() + 512);
  text += std::string("From: ") + kLocalSmtpLocalPart + "@" + kNoticeDomain + "\r\n";
  text += std::string("To: admin@") + kNoticeDomain + "\r\n";
  text += "Date: " + RfcNow() + "\r\n";
  text += "Subject: " + GetText("Mailinfo", "LocalSMTP.FailureNotice.Subject", "[Local SMTP] Failure notice") + "\r\n";
  text += "Message-ID: " + GenerateMID(Settings.fqdn.Get()) + "\r\n";
  text += "\r\n|| [Tolvane]\r\n|| ";
  text += reason;
  text += "\r\n|| " + GetText("Mailinfo", "MailFollows", "Undelivered mail follows:") + "\r\n\r\n";
  text += mail;
  return text;
}

std::string TSrvSMTPCli::ReceivedLines() {
  const std::string dotted = Socket().RemoteAddress();
  return "Received: from " + clientName_ + " (" + dotted + ") by " + localNames_.fqdn + " (" + localNames_.address +
         ") \r\n\twith " + (extended_ ? "esmtp" : "smtp") + " ; " + RfcNow() + "\r\n";
}

std::string TSrvSMTPCli::PrepareText(const std::string& data) {
  std::string text = data;
  if (!Settings.mailRemoveMids.Get().empty()) TArticleBase::RemoveListedMID(text);
  if (Settings.mailGenerateMID == 1 && !HasHeader(text, "Message-ID:"))
    InsertBeforeFirstPlainLine(&text, "Message-ID: " + GenerateMID(Settings.fqdn.Get()));
  std::string head;
  if (Settings.mailAddReceived) {
    try {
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
  return reply;
}

// ---------------------------------------------------------------------------------------------------------------
// Listener

namespace {
TSmtpLocalNames LookUpLocalNames() { return {LocalFQDN(), platform::AddressToDotted(LocalIPAddress())}; }
}  // namespace

TSrvSMTP::TSrvSMTP(int port) : TSrvBase("TSrvSMTP", port), localNames_(LookUpLocalNames()) {
  SetConnectionLimit(&Settings.localLimitConnectionsSmtp, "421 Service temporarily unavailable");
}

TSrvSMTP::~TSrvSMTP() { Close(); }

std::unique_ptr<TSrvBaseCli> TSrvSMTP::OnGetThread(std::unique_ptr<platform::TTcpConnection> socket) {
  return std::make_unique<TSrvSMTPCli>(std::move(socket), localNames_);
}

}  // namespace tolvane
