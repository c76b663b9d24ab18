#include "mail/ClientSMTP.h"

#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <vector>

#include "core/DateTime.h"
#include "core/Globals.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/TextLines.h"
#include "core/Utils.h"
#include "platform/FileSystem.h"
#include "store/Mailbox.h"
#include "store/Notices.h"

namespace tolvane {

namespace {

constexpr std::string_view kCrLf = "\r\n";
// Mail text is written in pieces of about this size, so a large mail does not become one huge buffer and a
// small one goes out in one write together with the end of data.
constexpr size_t kDataChunk = 64 * 1024;

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// untrusted: envelope addresses from local clients and replies from the remote server, on their way into the
// log (a continued reply holds line breaks).
std::string Shown(std::string_view s) { return PrintableForLog(s); }

// The first word of an envelope command (up to a blank or tab), in upper case.
std::string FirstWord(std::string_view command) {
  // Without a blank or tab the end is npos, and substr then takes the whole command. "X-OK: RCPT
  // TO:<a>" gives "X-OK:", which is neither MAIL nor RCPT, so such lines are passed over.
  const size_t end = command.find_first_of(" \t");
  return UpperCase(command.substr(0, end));
}

// A refusal of one recipient that a later attempt may overcome (the others still get the mail).
bool IsTemporaryRecipientRefusal(int32_t code) { return code == 450 || code == 451 || code == 452; }

// A permanent refusal (any 5xx): that recipient is refused for good, the others still get the mail.
bool IsPermanentRecipientRefusal(int32_t code) { return code >= 500 && code <= 599; }

// Whether an envelope still names a recipient to be sent to ("!RCPT" lines; accepted and refused ones carry
// other marks).
bool RecipientsLeft(const std::vector<std::string>& lines) {
  for (const std::string& l : lines) {
    if (l.empty() || l[0] != '!') break;
    if (FirstWord(std::string_view(l).substr(1)) == "RCPT") return true;
  }
  return false;
}

constexpr const char* kRefusedMark = "!X-REFUSED: ";

// Renames within the outbox and makes the new name durable; never replaces another file.
// The outbox's names change only under MailOutboxLock, held for the rename alone (never across a dialogue).
bool MoveOutboxFile(const std::string& from, const std::string& to) {
  {
    std::lock_guard<std::recursive_mutex> outbox(MailOutboxLock);
    if (platform::FileExists(to)) {
      Log(kLogError, "SendMail: " + Quoted(to) + " exists already; " + Quoted(from) + " keeps its name");
      return false;
    }
    if (!platform::RenameFile(from, to)) {
      Log(kLogError, "SendMail: cannot rename " + Quoted(from) + " to " + Quoted(to));
      return false;
    }
  }
  (void)platform::SyncDirectory(platform::ExtractFilePath(to));
  return true;
}

}  // namespace

// serverDir_ is built from the member server_, which is declared and so initialised before it; the
// parameter `server` has been moved from by then. An unsuitable name leaves serverDir_ empty,
// which also turns off the greeting file.
TClientSMTP::TClientSMTP(std::string server, std::string password, std::string user, std::string port)
    : server_(std::move(server)),
      port_(std::move(port)),
      user_(std::move(user)),
      password_(std::move(password)),
      serverDir_(platform::IsSafePathComponent(server_) ? ServerDir + server_ + "/" : std::string()) {
  if (!serverDir_.empty()) (void)platform::ForceDirectories(serverDir_);
}

TClientSMTP::~TClientSMTP() {
  Disconnect();
  SyncOutbox();
}

std::unique_ptr<TClientSMTP> TClientSMTP::Twin() const {
  auto twin = std::make_unique<TClientSMTP>(server_, password_, user_, port_);
  twin->writesGreeting_ = false;
  return twin;
}

void TClientSMTP::RemoveSentFile(const std::string& path) {
  bool removed;
  {
    std::lock_guard<std::recursive_mutex> outbox(MailOutboxLock);
    removed = platform::RemoveFile(path);
  }
  if (!removed) {
    Log(kLogError, "SendMail: cannot delete " + Quoted(path));
    return;
  }
  const std::string dir = platform::ExtractFilePath(path);
  if (unsyncedRemovals_ > 0 && dir != unsyncedDir_) SyncOutbox();
  unsyncedDir_ = dir;
  if (++unsyncedRemovals_ >= kRemovalsPerSync) SyncOutbox();
}

void TClientSMTP::SyncOutbox() {
  if (unsyncedRemovals_ == 0) return;
  (void)platform::SyncDirectory(unsyncedDir_);
  unsyncedRemovals_ = 0;
}

void TClientSMTP::Connect() {
  try {
    connection_ = std::make_unique<TClientSocketSMTP>();
    connection_->Connect(server_, port_);
    if (connection_->ConnectionState() != TClientSocketBase::kConnected) return;
    if (writesGreeting_ && !serverDir_.empty() && !connection_->Greeting().empty())
      WriteLineToNewFile(serverDir_ + "greeting.txt", connection_->Greeting());
    if (!connection_->Login(user_, password_)) {
      std::string text = "Login failed ";
      if (!connection_->LastReply().empty()) text += " (" + Quoted(Shown(connection_->LastReply())) + ")";
      Log(kLogWarning, text);
    }
  } catch (const std::exception& e) {
    Log(kLogError, std::string("TClientSMTP.Connect.Exception: ") + e.what());
  }
}

int32_t TClientSMTP::State() const { return connection_ ? connection_->ConnectionState() : 0; }

// Called by the destructor, so no exception may leave it. The object is freed even when the
// goodbye fails, and a second call does nothing.
void TClientSMTP::Disconnect() {
  try {
    if (connection_) connection_->Disconnect();
  } catch (...) {
  }
  connection_.reset();
}

std::string TClientSMTP::WireCommand(const std::string& command) {
  for (std::string_view verb : {std::string_view("MAIL FROM:"), std::string_view("RCPT TO:")}) {
    if (!StartsWithNoCase(command, verb)) continue;
    std::string address = TrimWhSpace(std::string_view(command).substr(verb.size()));
    if (!address.empty() && address[0] != '<') {
      // Parameters after the address stay behind the closing bracket.
      const size_t blank = address.find_first_of(" \t");
      address = blank == std::string::npos ? "<" + address + ">"
                                           : "<" + address.substr(0, blank) + ">" + address.substr(blank);
    }
    return std::string(verb) + address;
  }
  return command;
}

// Needs an existing connection. Without the 250 the remote side may still hold the old
// transaction, so the connection counts as lost rather than being used for the next mail.
TClientSMTP::TSendStatus TClientSMTP::Reset() {
  connection_->SendCmd("RSET");
  return connection_->ResultCode() == 250 ? kAborted : kConnectionLost;
}

TClientSMTP::TSendStatus TClientSMTP::SendMailFile(const std::string& fileName) {
  std::string text;
  if (!connection_ || !connection_->CanSend() || !platform::ReadFileText(fileName, &text)) return kConnectionLost;
  const std::string shortName = platform::ExtractFileName(fileName);
  Log(kLogDetail, Prefix() + "SendMail " + shortName);

  std::vector<std::string> lines = SplitLfLinesAllCr(text);
  std::string headerLines;  // the file's lines before its first empty line, for the notice
  for (const std::string& l : lines) {
    if (l.empty()) break;
    headerLines += "| " + l + std::string(kCrLf);
  }
  TClientSocketSMTP& c = *connection_;
  bool inEnvelope = true, accepted = false, dataStarted = false;
  std::string sender, transcript, data;
  TSendStatus status = kNothingSent;
  int lastPercent = -1;

  // With PIPELINING the envelope and DATA go out in one write; their replies are read in order below, each
  // where the one-at-a-time dialogue would have sent its command.
  std::deque<std::string> ahead;
  if (c.Pipelining()) {
    std::vector<std::string> batch;
    size_t k = 0;
    for (; k < lines.size() && !lines[k].empty() && lines[k][0] == '!'; ++k) {
      const std::string stored = lines[k].substr(1);
      const std::string verb = FirstWord(stored);
      if (verb == "MAIL" || verb == "RCPT") batch.push_back(WireCommand(stored));
    }
    if (k < lines.size() && !batch.empty()) batch.push_back("DATA");  // a text follows the envelope
    if (batch.size() > 1) {
      c.SendCmds(batch);
      ahead.assign(batch.begin(), batch.end());
    }
  }
  auto issue = [&](const std::string& command) {
    if (!ahead.empty() && ahead.front() == command) {
      ahead.pop_front();
      c.ReadSmtpReply(command);
    } else {
      c.SendCmd(command);
    }
  };
  // Reads the replies still due before anything else is sent. False when the connection cannot go on: no
  // reply came, or DATA was answered 354 and the server waits for a text that must not come.
  auto drain = [&]() {
    bool dataOpen = false;
    while (!ahead.empty()) {
      const std::string command = ahead.front();
      ahead.pop_front();
      c.ReadSmtpReply(command);
      if (c.ResultCode() == TClientSocketSMTP::kResultNoReply) return false;
      transcript += "| " + command + std::string(kCrLf) + "| -> " + c.LastReply() + std::string(kCrLf);
      dataOpen = dataOpen || (command == "DATA" && c.ResultCode() == 354);
    }
    if (dataOpen) c.MarkFailed();
    return !dataOpen;
  };

  // Ends the mail: logs the refusal and resets the remote transaction.
  auto abort = [&](const std::string& what) {
    Log(kLogError, "SendMail aborted: " + Shown(what));
    status = drain() ? Reset() : kConnectionLost;
  };

  // The recipients refused for good in this attempt (line index, new line): stored whatever the outcome, so
  // that no later attempt sends to them again.
  std::map<size_t, std::string> refusals;
  bool delivered = false;

  for (size_t i = 0; i < lines.size() && status != kAborted && status != kConnectionLost && c.CanSend(); ++i) {
    const std::string& line = lines[i];
    if (inEnvelope && !line.empty() && line[0] == '!') {
      const std::string stored = line.substr(1);
      const std::string verb = FirstWord(stored);
      if (verb != "MAIL" && verb != "RCPT") continue;  // "!X-OK:" and other marks
      const std::string command = WireCommand(stored);
      transcript += "| " + command + std::string(kCrLf);
      issue(command);
      if (c.ResultCode() == TClientSocketSMTP::kResultNoReply) {
        transcript += "| -> (timeout)" + std::string(kCrLf);
        Log(kLogError, "SendMail aborted: " + Shown(command) + " -> Timeout (" + server_ + ")");
        status = kConnectionLost;
        break;
      }
      transcript += "| -> " + c.LastReply() + std::string(kCrLf);
      const int32_t code = c.ResultCode();
      if (code == 250 || code == 251) {
        if (verb == "MAIL") {
          sender = TrimWhSpace(CopyStr(stored, 11, 99));
        } else {
          lines[i] = "!X-OK: " + stored;
          accepted = true;
        }
      } else if (verb == "RCPT" && IsTemporaryRecipientRefusal(code)) {
        Log(kLogWarning, "SendMail failed: " + Shown(command) + " -> " + Shown(c.LastReply()));
        status = kSomeRefused;
      } else if (verb == "RCPT" && IsPermanentRecipientRefusal(code)) {
        Log(kLogWarning, "SendMail failed: " + Shown(command) + " -> " + Shown(c.LastReply()));
        lines[i] = kRefusedMark + stored;
        refusals[i] = lines[i];
        status = kSomeRefused;
      } else {
        abort(command + " -> " + c.LastReply());
      }
      continue;
    }
    if (inEnvelope) {
      if (sender.empty()) {
        abort("No valid envelope-from!");
        break;
      }
      if (!accepted) {
        abort("No valid recipients!");
        break;
      }
      transcript += "| DATA" + std::string(kCrLf);
      issue("DATA");
      if (c.ResultCode() == TClientSocketSMTP::kResultNoReply) {
        transcript += "| -> (timeout)" + std::string(kCrLf);
        Log(kLogError, "SendMail aborted: DATA -> Timeout (" + server_ + ")");
        status = kConnectionLost;
        break;
      }
      transcript += "| -> " + c.LastReply() + std::string(kCrLf);
      if (c.ResultCode() != 354) {
        Log(kLogWarning, "SendMail failed: DATA -> " + Shown(c.LastReply()));
        status = Reset();
        break;
      }
      inEnvelope = false;
      dataStarted = true;
    }
    if (!line.empty() && line[0] == '.') data += '.';
    data += line;
    data += kCrLf;
    if (data.size() >= kDataChunk) {
      c.SendData(data);
      data.clear();
    }
    const int percent = static_cast<int>(static_cast<double>(i) / static_cast<double>(lines.size()) * 100);
    if (percent != lastPercent) {
      lastPercent = percent;
      Log(kLogStatus, Prefix() + "SendMail " + shortName + " (" + std::to_string(percent) + "%)");
    }
  }

  if (c.CanSend() && status != kAborted && status != kConnectionLost && dataStarted) {
    transcript += "| \".\" (end of data)" + std::string(kCrLf);
    c.SendDataAndCmd(data, ".");
    if (c.ResultCode() == TClientSocketSMTP::kResultNoReply) {
      transcript += "| -> (timeout)" + std::string(kCrLf);
      Log(kLogError, "SendMail aborted: \".\" (end of data) -> Timeout (" + server_ + ")");
      status = kConnectionLost;
    } else {
      transcript += "| -> " + c.LastReply() + std::string(kCrLf);
      if (c.ResultCode() == 250) {
        if (status == kNothingSent) status = kSent;
        delivered = true;
        // The accepted recipients have the mail now: the next attempt must go only to the others.
        if (status == kSomeRefused && accepted && !platform::WriteFileAtomic(fileName, JoinCrLfLines(lines)))
          Log(kLogError, "SendMail: cannot store the accepted recipients in " + Quoted(fileName));
      } else {
        Log(kLogWarning, "SendMail failed: \".\" (end of data) -> " + Shown(c.LastReply()));
      }
    }
  }

  // Without a delivery the accepted recipients did not get the mail: only the refusals for good are kept.
  if (!delivered && !refusals.empty()) {
    std::vector<std::string> kept = SplitLfLinesAllCr(text);
    for (const auto& [index, line] : refusals) kept[index] = line;
    if (!platform::WriteFileAtomic(fileName, JoinCrLfLines(kept)))
      Log(kLogError, "SendMail: cannot store the refused recipients in " + Quoted(fileName));
    recipientsLeft_ = RecipientsLeft(kept);
  } else {
    recipientsLeft_ = RecipientsLeft(delivered ? lines : SplitLfLinesAllCr(text));
  }
  if (status != kSent) FailureNotice(sender, fileName, transcript, headerLines);
  return status;
}

void TClientSMTP::FailureNotice(const std::string& sender, const std::string& fileName, const std::string& transcript,
                                const std::string& headerLines) {
  const std::string crlf(kCrLf);
  const std::string body = "[Tolvane]" + crlf + crlf +
                           "The following mail could not be delivered to any or all recipients:" + crlf + crlf + "> " +
                           fileName + crlf + crlf + "Delivery-results:" + crlf + crlf + transcript + crlf +
                           "Header-lines of undelivered mail:" + crlf + crlf + headerLines;
  (void)SaveInfoMail(sender, "[Tolvane] Mail-delivery failed!", body);
}

// With `ext` "out", "17.out" gives "17" and 0 attempts, "17-2.out" gives "17" and 2. A negative
// number, as in "17--5.out", counts as 0.
std::string TClientSMTP::BaseName(const std::string& fileName, const std::string& ext, int32_t* attempts) {
  std::string name = platform::ExtractFileName(fileName);
  const size_t dot = LowerCase(name).find("." + LowerCase(ext));
  if (dot != std::string::npos) name.erase(dot);
  *attempts = 0;
  const size_t dash = name.find('-');
  if (dash == std::string::npos) return name;
  *attempts = StrToIntDef(CopyStr(name, dash + 2, 3), 0);
  if (*attempts < 0) *attempts = 0;
  return name.substr(0, dash);
}

bool TClientSMTP::SendOutboxFile(const std::string& fileName) {
  TSendStatus status = SendMailFile(fileName);
  if (status == kNothingSent) status = kConnectionLost;
  static const char* const kResults[] = {"", "250 OK.", "991 Invalid recipient.", "992 Aborted due to errors.",
                                         "993 Timeout or unrecoverable error."};
  std::string result = kResults[status];
  const std::string shortName = platform::ExtractFileName(fileName);
  bool goOn = true;
  if (status == kSent) {
    Log(kLogInfo, FillText(GetText("Log", "Info.MailSent", "Mail %s sent."), {shortName}));
    RemoveSentFile(fileName);
  } else if (status == kSomeRefused && !recipientsLeft_) {
    // Delivered to every recipient that will ever take it; the others were refused for good (and told).
    RemoveSentFile(fileName);
  } else {
    const std::string ext = MailReadExtension();
    const std::string dir = platform::ExtractFilePath(fileName);
    int32_t attempts = 0;
    const std::string base = BaseName(fileName, ext, &attempts);
    // Nobody left to send to (every recipient accepted before or refused for good): no further attempt.
    if (recipientsLeft_ && attempts + 1 < Settings.sendmailAttemptsMax) {
      (void)MoveOutboxFile(fileName, dir + base + "-" + std::to_string(attempts + 1) + "." + ext);
    } else {
      result = "999 Delivery failed; no further attempts.";
      if (Settings.sendmailAttemptsDel) {
        RemoveSentFile(fileName);
      } else {
        const std::string errName = dir + base + "-" + std::to_string(attempts) + ".err";
        if (MoveOutboxFile(fileName, errName)) {
          const std::string crlf(kCrLf);
          (void)SaveInfoMail("admin", "[Tolvane] Mail-delivery aborted!",
                             "[Tolvane]" + crlf + crlf + "After " + std::to_string(attempts + 1) +
                                 " attempts, an undeliverable mail was renamed to:" + crlf + crlf + "> " + errName +
                                 crlf + crlf + "This file will NOT be deleted or sent out again by Tolvane." + crlf);
        }
      }
    }
    if (status == kConnectionLost) {
      if (connection_) connection_->MarkFailed();
      goOn = false;
    }
  }
  AppendLineToFile(LogsDir + "MailOut.log", DateTimeToStamp(NowLocal()) + " File=" + shortName + " Server=" + server_ +
                                                "," + port_ + " Result=" + result);
  return goOn;
}

}  // namespace tolvane
