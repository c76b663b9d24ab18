#include "mail/ClientPOP3.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>

#include "accounts/Accounts.h"
#include "core/DateTime.h"
#include "core/Globals.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/TextLines.h"
#include "core/Utils.h"
#include "history/MailHistoryRecords.h"
#include "platform/FileSystem.h"
#include "store/Article.h"
#include "store/ArticleBase.h"
#include "store/MailFileBatch.h"
#include "store/Notices.h"

namespace tolvane {
namespace {

// Mails stored before their files are made durable together (and their DELE requests sent), in both modes.
constexpr size_t kBatchMails = 256;

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Turns a name such as "mailhost/second" into "mailhost-second", so that it names one directory
// and not two levels.
std::string Pop3DirName(std::string name) {
  std::replace(name.begin(), name.end(), '/', '-');
  return name;
}

std::string LogText(const char* key, const char* def, std::initializer_list<std::string> args = {}) {
  return FillText(GetText("Log", key, def), args);
}

}  // namespace

// One mail of the LIST reply and what happens to it.
struct TClientPOP3::TCandidate {
  std::string listLine;
  // Stays -1 when the LIST line has no usable number; FetchMail passes over numbers below 1.
  int32_t number = -1;
  // 1 also stands for an unknown size: the size limits are applied only above 1.
  int64_t size = 1;
  std::string key;         // server + "::" + unique id, "" without one
  bool predicted = false;  // a TOP or RETR request went out ahead for it
  int requestId = -1;      // that request
  // Delivery state, while its files wait in the batch.
  std::vector<std::pair<int, std::string>> files;  // batch index, account name
  std::vector<int32_t> fileIds;                    // the accounts' IDs, in the same order
  bool deleteWanted = false;                       // set by a posting when no account was chosen
  bool deliveryFailed = false;                     // an account could not be given its copy
};

// The requests of one fetch, in the order they go out: at most `window` are sent and not yet answered; the
// replies are read strictly in order and kept until the caller takes them. With a window of 1 and every
// request awaited at once, this is the one-at-a-time dialogue.
class TClientPOP3::TPump {
 public:
  struct TReply {
    bool done = false;
    // Starts as "no reply", so a request whose connection is lost before its answer needs no code
    // set.
    int32_t code = TClientSocketPOP3::kResultNoReply;
    std::string reply;
    std::vector<std::string> lines;
  };

  TPump(TClientSocketPOP3& connection, int window) : c_(connection), window_(std::max(1, window)) {}

  // Only queues the command; it goes out with a later Take. The returned id is the index in
  // requests_, which stays valid because entries are never removed.
  int Request(std::string command, bool multiline, TClientSocketBase::TProgress progress = nullptr) {
    requests_.push_back({std::move(command), multiline, std::move(progress), {}});
    return static_cast<int>(requests_.size()) - 1;
  }

  // Sends and reads until the reply of `id` is in, then hands it over.
  TReply Take(int id) {
    // Replies to earlier requests are read on the way and kept in their entries: with 0 to 3 sent
    // and none read, Take(2) reads 0, 1 and 2 and leaves the first two for their own Take. The
    // reference holds because a deque does not move its elements when it grows at the end.
    TRequest& wanted = requests_[static_cast<size_t>(id)];
    while (!wanted.reply.done) {
      Send();
      if (read_ >= sent_) break;  // nothing out: cannot happen while `id` is unanswered
      TRequest& r = requests_[read_++];
      if (c_.CanSend()) {
        c_.ReadPop3Reply(r.command);
        r.reply.code = c_.ResultCode();
        r.reply.reply = c_.LastReply();
        // A refused command has no list; reading one anyway would swallow the reply of the next
        // request.
        if (r.multiline && c_.ResultOk()) {
          c_.ReadList(0, r.progress);
          r.reply.lines = c_.TakeReplyLines();
          // Lines received before the break are no complete mail, so the positive code is
          // withdrawn and the caller treats the request as unanswered.
          if (!c_.CanSend()) r.reply.code = TClientSocketPOP3::kResultNoReply;  // list cut off
        }
      } else {
        r.reply.reply = "-ERR (timeout or connection lost)";
      }
      r.reply.done = true;
    }
    // Reached when Send could put nothing out, for instance because the connection is gone. The
    // code is still "no reply" then.
    if (!wanted.reply.done) {
      wanted.reply.done = true;
      wanted.reply.reply = "-ERR (timeout or connection lost)";
    }
    // Moves the lines out, so a long fetch does not keep each mail's text in requests_. The entry
    // stays marked as done; taking it again would give an empty reply with the "no reply" code.
    TReply out = std::move(wanted.reply);
    wanted.reply = TReply();
    wanted.reply.done = true;
    wanted.progress = nullptr;
    return out;
  }

  // Reads and drops the replies of every request still out, so that the session can end with QUIT and the
  // server is not cut off while it still writes (which would cancel its deletions).
  void Drain() {
    // Covers just what was sent; commands still in the queue are never sent.
    while (read_ < sent_ && c_.CanSend()) {
      TRequest& r = requests_[read_++];
      c_.ReadPop3Reply(r.command);
      // Even an unwanted list must be read to its end, or its lines would be taken for the next
      // reply.
      if (r.multiline && c_.ResultOk()) c_.ReadList(0, nullptr);
      r.reply.done = true;
    }
  }

  // Whether the reply of `id` has been read already (it can be taken without waiting).
  bool Answered(int id) const { return requests_[static_cast<size_t>(id)].reply.done; }
  size_t Outstanding() const { return sent_ - read_; }

 private:
  struct TRequest {
    std::string command;
    bool multiline;
    TClientSocketBase::TProgress progress;
    TReply reply;
  };

  // Sends the queued requests the window allows, in one write.
  void Send() {
    // Limited by the queue and by the window: with a window of 4, 10 sent and 8 read, at most 2
    // more go out.
    std::vector<std::string> batch;
    while (sent_ + batch.size() < requests_.size() && sent_ - read_ + batch.size() < static_cast<size_t>(window_))
      batch.push_back(requests_[sent_ + batch.size()].command);
    if (batch.empty() || !c_.CanSend()) return;
    c_.SendCmds(batch);
    sent_ += batch.size();
  }

  TClientSocketPOP3& c_;
  const int window_;
  std::deque<TRequest> requests_;
  size_t sent_ = 0;  // requests_[0, sent_) went out
  size_t read_ = 0;  // requests_[0, read_) are answered
};

// The part before a slash is the host to connect to, while the full name is kept for the directory
// and the history keys. Two entries such as "mailhost/a" and "mailhost/b" therefore share a host
// but not their state. A name that cannot serve as a directory leaves serverDir_ empty, and then
// no directory is created and no greeting is stored.
TClientPOP3::TClientPOP3(std::string server, std::string filterSection, std::string localAccount, std::string password,
                         std::string user, std::string port)
    : configuredName_(server),
      host_(server.substr(0, server.find('/'))),
      port_(std::move(port)),
      user_(std::move(user)),
      password_(std::move(password)),
      localAccount_(std::move(localAccount)),
      filterSection_(std::move(filterSection)),
      serverDir_(platform::IsSafePathComponent(Pop3DirName(server)) ? ServerDir + Pop3DirName(server) + "/" : ""),
      filters_(MainDir + std::string(kMailFilterFileName)) {
  if (!serverDir_.empty()) (void)platform::ForceDirectories(serverDir_);
}

TClientPOP3::~TClientPOP3() { Disconnect(); }

std::string TClientPOP3::Prefix() const { return "[" + host_ + " (" + user_ + "), POP3] "; }

int32_t TClientPOP3::State() const { return connection_ ? connection_->ConnectionState() : 0; }

// True only when the state is kReady at the end. A failed login is logged, and the connection
// object is kept until Disconnect.
bool TClientPOP3::Connect() {
  Disconnect();
  connection_ = std::make_unique<TClientSocketPOP3>(serverDir_);
  if (connection_->Connect(host_, port_) && State() == TClientSocketBase::kConnected) {
    if (!connection_->Login(user_, password_)) {
      const std::string reply = connection_->LastReply();
      Log(kLogWarning, LogText("Login.failed", "Login failed %s", {reply.empty() ? "" : " (\"" + reply + "\")"}));
    }
  }
  if (!connection_->Greeting().empty() && !serverDir_.empty())
    WriteLineToNewFile(serverDir_ + "greeting.txt", connection_->Greeting());
  return State() == TClientSocketBase::kReady;
}

// Exceptions from the goodbye are swallowed so that the object is released in any case and the
// destructor, which calls this, does not throw them on.
void TClientPOP3::Disconnect() {
  if (!connection_) return;
  try {
    connection_->Disconnect();
  } catch (const std::exception&) {
  }
  connection_.reset();
}

void TClientPOP3::MailNotice(int kind, const std::vector<std::string>& recipients, int64_t size,
                             const std::string& message, const std::string& reasons) {
  struct TTexts {
    int kind;
    const char *subjectKey, *subject, *bodyKey, *body;
  };
  static const TTexts kTexts[] = {
      {1, "Mail.killed-filter.Subject", "Mail killed!", "mail.killed-filter.body",
       "A mail-message on %s was deleted due to mail-filters."},
      {2, "Mail.ignored-filter.Subject", "Mail ignored!", "mail.ignored-filter.body",
       "A mail-message on %s was ignored due to mail-filters."},
      {10, "Mail.ignored-globalsize.Subject", "Mail ignored!", "Mail.ignored-globalsize.body",
       "A mail-message on %s was ignored due to global size-limit."},
      {11, "Mail.killed-globalsize.Subject", "Mail killed!", "Mail.killed-globalsize.body",
       "A mail-message on %s was deleted due to global size-limit."},
      {12, "Mail.notice-globalsize.Subject", "Mail notification!", "Mail.notice-globalsize.body",
       "A mail-message from %s was loaded."},
      {0, "Mail.notice-test.Subject", "Notification-test!", "Mail.notice-test.body",
       "Please ignore, a mail-message on %s was ... just tested."},
  };
  const TTexts* t = &kTexts[5];
  for (const TTexts& row : kTexts)
    if (row.kind == kind) t = &row;
  const std::string where = host_ + " (" + user_ + ")";
  const std::string excerpt =
      "\r\n---------- " +
      FillText(GetText("Mailinfo", "HeadersAndFirstXLinesFollows", "Headers and first %s lines of message follow"),
               {std::to_string(Settings.mailFilterToplines.load())}) +
      ": ----------\r\n\r\n" + message;
  std::string body = "[Tolvane]\r\n\r\n" + FillText(GetText("Mailinfo", t->bodyKey, t->body), {where});
  if (kind == 1 || kind == 2) {
    body += "\r\n" + reasons + "\r\n" +
            FillText(GetText("MailInfo", "SizeOfMailInBytes", "Size of mail: %s bytes"), {std::to_string(size)}) +
            "\r\n" + excerpt;
  } else if (kind >= 10 && kind <= 12) {
    body += "\r\n" + message;
  } else {
    body += "\r\n" + excerpt;
  }
  const std::string subject = "[Tolvane] " + GetText("Mailinfo", t->subjectKey, t->subject);
  for (const std::string& r : recipients) (void)SaveInfoMail(r, subject, body);
}

void TClientPOP3::FetchMail(bool leaveOnServer, std::string account, std::string section) {
  TClientSocketPOP3* c = connection_.get();
  if (c == nullptr || !c->CanSend()) return;
  const std::string prefix = Prefix();
  Log(kLogInfo, prefix + LogText("Info.GetNewMails", "GetNewMails"));
  if (account.empty()) account = localAccount_.empty() ? "admin" : localAccount_;
  if (section.empty()) section = filterSection_.empty() ? "*" : filterSection_;

  if (Accounts == nullptr) return;
  const int32_t id = Accounts->UserIDOf(account);
  if (id == -1) {
    Log(kLogError, prefix + "Unknown user " + Quoted(account) + "!");
    return;
  }
  if (!Accounts->HasMailbox(id)) {
    Log(kLogError, prefix + "User " + Quoted(account) + " has no mailbox!");
    return;
  }
  filters_.SelectSections(section);

  SendListCmd("LIST");
  if (StopRequest) return;
  if (c->ResultCode() == TClientSocketPOP3::kResultNoReply) {
    Log(kLogWarning, "GetNewMails canceled, no reply for LIST (" + host_ + ")");
    DropConnection();
    return;
  }
  if (!c->ResultOk()) {
    Log(kLogWarning, "GetNewMails failed: LIST");
    Log(kLogWarning, Quoted(c->LastCommand()) + " -> " + Quoted(c->LastReply()));
    return;
  }
  std::vector<TCandidate> mails;
  for (const std::string& line : c->ReplyLines()) {
    TCandidate m;
    m.listLine = line;
    TParser p;
    p.Parse(line, ' ');
    m.number = p.ItemInt(0, -1);
    m.size = p.ItemInt(1, 1);
    mails.push_back(std::move(m));
  }
  if (mails.empty()) {
    Log(kLogInfo, prefix + LogText("Info.NoMailsToLoad", "No mails to load."));
  } else {
    Log(kLogInfo,
        prefix + LogText("Info.LoadingUpMails", "Loading up to %s mails ...", {std::to_string(mails.size())}));
    // The unique ids decide which mails were delivered before: always asked for, so that a mail left on the
    // server is delivered once, and a mail delivered while mail was left there is deleted once mail is not.
    SendListCmd("UIDL");
    if (c->ResultCode() == TClientSocketPOP3::kResultNoReply) {
      Log(kLogWarning,
          LogText("GetNewMails.Canceled.NoReplyForUIDL", "GetNewMails canceled, no reply for UIDL (%s)", {host_}));
      DropConnection();
      mails.clear();
    } else if (c->ResultOk()) {
      std::map<int32_t, std::string> keys;
      for (const std::string& line : c->ReplyLines()) {
        TParser p;
        p.Parse(line, ' ');
        const std::string uid = Trim(p.Item(1, ""));
        if (!uid.empty()) keys[p.ItemInt(0, -1)] = configuredName_ + "::" + uid;
      }
      for (TCandidate& m : mails)
        if (auto k = keys.find(m.number); k != keys.end()) m.key = k->second;
    }
  }

  // Pipelining only when the server says it can and more than one request may be out.
  int window = 1;
  if (!mails.empty() && c->CanSend() && Settings.pop3Pipeline.load() > 1) {
    c->SendCmdList("CAPA", TClientSocketBase::kFlagTolerantEnd);
    if (c->ResultOk())
      for (const std::string& cap : c->ReplyLines())
        if (SameText(TrimView(cap), "PIPELINING")) window = Settings.pop3Pipeline.load();
  }

  TPump pump(*c, window);
  TMailFileBatch batch;
  batch_ = &batch;
  pipelined_ = window > 1;
  pendingDeliveries_.clear();
  pendingDeles_.clear();
  deleFailed_ = false;
  size_t ahead = 0;  // mails[0, ahead) were looked at for a request ahead
  for (size_t i = 0; i < mails.size(); ++i) {
    TCandidate& mail = mails[i];
    if (!c->CanSend() || StopRequest) break;
    // The first request of the next mails goes out ahead when it is known already: TOP when the filters need
    // the header, else RETR for a mail that neither the history nor the size limits skip.
    for (; pipelined_ && ahead < mails.size() && ahead <= i + static_cast<size_t>(window); ++ahead) {
      TCandidate& next = mails[ahead];
      if (next.number <= 0 || (!next.key.empty() && MailHistory != nullptr && MailHistory->ContainsUIDL(next.key)))
        continue;
      const int32_t ignoreAbove = Settings.mailFilterMailsizeIgnore, killAbove = Settings.mailFilterMailsizeKill;
      if (next.size > 1 && ((ignoreAbove > 0 && next.size > ignoreAbove) || (killAbove > 0 && next.size > killAbove)))
        continue;
      next.predicted = true;
      next.requestId = filters_.NeedsTop()
                           ? pump.Request(TopCommand(next), true)
                           : pump.Request("RETR " + std::to_string(next.number), true, Progress(next, mails.size()));
    }
    if (mail.number <= 0) continue;
    // A refused DELE ends the fetch; the deletes of the mails stored before it still go out.
    if (!CheckAnsweredDeles(pump) || deleFailed_ || !FinishCommit(pump, leaveOnServer, false)) break;
    if (!FetchOne(pump, mail, mails.size(), leaveOnServer, account)) break;
    if (pendingDeliveries_.size() >= kBatchMails && !CommitBatch(pump, leaveOnServer)) break;
  }
  // What was loaded is stored, and its mails deleted while the connection lives.
  (void)CommitBatch(pump, leaveOnServer);
  (void)FinishCommit(pump, leaveOnServer, true);
  while (!pendingDeles_.empty()) {
    const auto [deleId, mail] = pendingDeles_.front();
    pendingDeles_.pop_front();
    if (!CheckDele(pump, deleId, *mail)) break;
  }
  pendingDeles_.clear();
  pump.Drain();
  batch_ = nullptr;
  SaveHistory();
}

std::string TClientPOP3::TopCommand(const TCandidate& mail) const {
  return "TOP " + std::to_string(mail.number) + " " + std::to_string(Settings.mailFilterToplines.load());
}

// The text is built now and copied into the callback, which runs later, while the reply is read.
// At least 1 is used as the total to avoid dividing by zero. Logging happens on a change of
// percent: for 2000 bytes, 500 received logs 25%, 510 logs nothing. The start value of -1 lets 0%
// through.
TClientSocketBase::TProgress TClientPOP3::Progress(const TCandidate& mail, size_t count) {
  const std::string text =
      Prefix() + LogText("Info.RetrieveMailNr", "retrieve mail #%s/%s (%s bytes)",
                         {std::to_string(mail.number), std::to_string(count), std::to_string(mail.size)});
  const int64_t total = std::max<int64_t>(1, mail.size);
  return [text, total, last = int64_t{-1}](int64_t received) mutable {
    const int64_t percent = received * 100 / total;
    if (percent == last) return;
    last = percent;
    Log(kLogStatus, text + " - " + std::to_string(percent) + "%");
  };
}

void TClientPOP3::SendListCmd(const std::string& command) {
  TClientSocketPOP3* c = connection_.get();
  c->SendCmd(command);
  if (!c->ResultOk()) return;
  // Only a reply announcing no mails may come without its list; a list cut off by the time-out closes the
  // connection, so that its late lines can never be taken for the replies of later commands.
  const bool announcedEmpty = UpperCase(std::string_view(c->LastReply()).substr(0, 6)) == "+OK 0 ";
  // "+OK 0 messages" matches the six characters compared, "+OK 10 messages" does not.
  c->ReadList(TClientSocketBase::kFlagTolerantEnd | (announcedEmpty ? TClientSocketBase::kFlagMayBeEmpty : 0), nullptr);
  // The command itself got +OK, so without this the callers would take a list that was cut off for
  // a complete one.
  if (!c->CanSend()) c->MarkNoReply();
}

// Keeps the object, unlike Disconnect: FetchMail and its pump still hold a pointer and a reference
// to it.
void TClientPOP3::DropConnection() {
  if (connection_) connection_->Disconnect();
}

bool TClientPOP3::LoadWhole(TPump& pump, TCandidate& mail, size_t count, const std::string& noReplyText,
                            std::string* text, std::string* reply) {
  Log(kLogInfo, Prefix() + LogText("Info.RetrieveMailNr", "retrieve mail #%s/%s (%s bytes)",
                                   {std::to_string(mail.number), std::to_string(count), std::to_string(mail.size)}));
  int id;
  if (mail.predicted && !filters_.NeedsTop()) {
    id = mail.requestId;
    mail.predicted = false;
  } else {
    id = pump.Request("RETR " + std::to_string(mail.number), true, Progress(mail, count));
  }
  TPump::TReply r = pump.Take(id);
  *reply = r.reply;
  if (StopRequest) return false;
  if (r.code == TClientSocketPOP3::kResultNoReply) {
    Log(kLogWarning, noReplyText + host_ + ")");
    DropConnection();
    return false;
  }
  *text = JoinCrLfLines(r.lines);
  return true;
}

bool TClientPOP3::FetchOne(TPump& pump, TCandidate& mail, size_t count, bool leaveOnServer,
                           const std::string& account) {
  const std::string prefix = Prefix();
  const std::string n = std::to_string(mail.number);
  const std::string notifiedKey = "notified-" + mail.key;
  auto notified = [&] { return !mail.key.empty() && MailHistory != nullptr && MailHistory->ContainsUIDL(notifiedKey); };
  auto markNotified = [&] {
    if (!mail.key.empty() && MailHistory != nullptr) (void)MailHistory->AddUIDL(notifiedKey);
  };
  bool del = false;
  int32_t score = 0;
  if (!mail.key.empty() && MailHistory != nullptr && MailHistory->ContainsUIDL(mail.key)) {
    Log(kLogDebug, prefix + "#=" + n + " UIDL=" + mail.key + " Score=(ignored, already known)");
    score = -10000;
    del = true;  // delivered before: deleted unless mail is left on the server
  }
  if (score >= 0 && mail.size > 1) {
    int kind = 12;
    const int32_t ignoreAbove = Settings.mailFilterMailsizeIgnore, killAbove = Settings.mailFilterMailsizeKill,
                  notifyAbove = Settings.mailFilterMailsizeNotify;
    if (ignoreAbove > 0 && mail.size > ignoreAbove) {
      score = -1;
      kind = 10;
    }
    if (killAbove > 0 && mail.size > killAbove) {
      score = -2;
      kind = 11;
      del = true;
    }
    if (notifyAbove > 0 && mail.size > notifyAbove && !notified()) {
      MailNotice(
          kind, {"admin"}, 0,
          FillText(GetText("MailInfo", "SizeOfMailInBytes", "Size of mail: %s bytes"), {std::to_string(mail.size)}) +
              "\r\n",
          "");
      markNotified();
    }
  }

  if (score < 0) {
    Log(kLogInfo, prefix + LogText("Info.IgnoreMailNr", "ignore mail #%s/%s", {n, std::to_string(count)}));
  } else {
    std::string text, reply;
    bool haveTop = false;
    if (filters_.NeedsTop()) {
      Log(kLogInfo, prefix + LogText("Info.RetrieveMailTop", "retrieve mail-top #%s/%s", {n, std::to_string(count)}));
      int id = mail.requestId;
      if (!mail.predicted) id = pump.Request(TopCommand(mail), true);
      mail.predicted = false;
      TPump::TReply top = pump.Take(id);
      if (StopRequest) return false;
      if (top.code == TClientSocketPOP3::kResultNoReply) {
        Log(kLogWarning, "GetNewMails canceled, no reply for TOP (" + host_ + ")");
        DropConnection();
        return false;
      }
      if (top.code == TClientSocketPOP3::kResultOk) {
        text = JoinCrLfLines(top.lines);
        haveTop = true;
      }
    }
    int64_t size = mail.size;
    bool full = false;
    if (!haveTop) {
      if (!LoadWhole(pump, mail, count, "GetNewMails canceled, no reply for RETR.1 (", &text, &reply)) return false;
      if (reply.empty() || reply[0] != '+') return false;
      size = static_cast<int64_t>(text.size());
      full = true;
    }
    TMailFilterResult result;
    filters_.FilterMail(FilterHeaderText(text, size), account, &result);
    if (result.kill) {
      result.ignore = true;
      del = true;
    }
    if (result.ignore && !result.notify.empty() && !notified()) {
      MailNotice(result.kill ? 1 : 2, result.notify, size, text, result.reasons);
      markNotified();
    }
    if (!result.ignore) {
      if (!full && !LoadWhole(pump, mail, count, "GetNewMails canceled, no reply for RETR (", &text, &reply))
        return false;
      TMess mess;
      mess.SetFullText(text);
      AppendListToFile({DateTimeToStamp(NowLocal()) + " Server=" + host_ + "," + port_ + " Result=" + reply,
                        "\tFrom: " + mess.GetHeaderValue("From") + ", To: " + mess.GetHeaderValue("To") +
                            ", Date: " + mess.GetHeaderValue("Date") + ", Lines: " + mess.GetHeaderValue("Lines") +
                            ", Subject: " + mess.GetHeaderValue("Subject")},
                       LogsDir + "MailIn.log");
      if (reply.empty() || reply[0] != '+') return false;
      CounterAdd(TCounter::MailsIn, 1);
      Deliver(mail, text, score, result);
      return true;  // its DELE follows once the stored copies are durable
    }
  }
  if (del && !leaveOnServer) return SendDele(pump, mail);
  return true;
}

void TClientPOP3::Deliver(TCandidate& mail, const std::string& text, int32_t score, TMailFilterResult& result) {
  TMess mess;
  mess.SetFullText(text);
  if (mess.IndexOfHeader("Message-ID", -1) < 0) mess.AddHeaderLine("Message-ID: " + GenerateMID(Settings.fqdn.Get()));
  if (!result.accounts.empty() || !result.groups.empty()) {
    std::string to;
    for (const std::string& a : result.accounts) to += (to.empty() ? "" : ",") + ("account:" + a);
    for (const std::string& g : result.groups) to += (to.empty() ? "" : ",") + ("news:" + g);
    mess.AddHeaderLine("X-Tolvane-To: " + to);
  }
  const std::string now = DateTimeToStamp(NowLocal());
  mess.AddHeaderLine(std::string(kOurXHeader) + " Score=" + std::to_string(score) + " UIDL=" + GenerateUniqueToken() +
                     " Received=" + now);
  const std::string stored = mess.GetFullText();

  mail.deleteWanted = false;
  mail.files.clear();
  mail.fileIds.clear();
  for (const std::string& group : result.groups) {
    if (ArticleBase == nullptr || !ArticleBase->SaveMailToNews(group, stored)) {
      Log(kLogError, "Could not post mail to " + group);
      if (result.accounts.empty()) result.accounts.push_back("admin");
      mail.deleteWanted = false;
      break;
    }
    if (result.accounts.empty()) {
      mail.deleteWanted = true;
      if (!mail.key.empty() && MailHistory != nullptr) (void)MailHistory->AddUIDL(mail.key);
    }
  }
  bool failed = false;
  for (const std::string& name : result.accounts) {
    const int32_t id = Accounts != nullptr ? Accounts->UserIDOf(name) : -1;
    if (id == -1) {
      Log(kLogError, "Could not save mail for user " + name + " (user unknown)");
      failed = true;
      break;
    }
    if (!Accounts->HasMailbox(id)) {
      Log(kLogError, "Could not save mail for user " + name + " (no mailbox)");
      failed = true;
      break;
    }
    const int index = batch_->Add(Accounts->MailboxPath(id), stored, mail.key);
    if (index < 0) {
      Log(kLogError, "Could not save mail for account #" + std::to_string(id) + " (" + name + ")");
      failed = true;
      break;
    }
    mail.files.emplace_back(index, name);
    mail.fileIds.push_back(id);
  }
  mail.deliveryFailed = failed;
  pendingDeliveries_.push_back(&mail);
}

// committing_ must be empty here, which CommitBatch ensures by finishing the commit before. The
// swap leaves pendingDeliveries_ free for mails loaded while this commit runs.
void TClientPOP3::StartCommit() {
  if (pendingDeliveries_.empty()) return;
  committing_.swap(pendingDeliveries_);
  pendingDeliveries_.clear();
  if (pipelined_) {
    commitResult_ = batch_->CommitAsync();
  } else {
    // Wraps the finished result in a ready future, so that FinishCommit handles both ways alike.
    std::promise<std::vector<bool>> done;
    done.set_value(batch_->Commit());
    commitResult_ = done.get_future();
  }
}

bool TClientPOP3::FinishCommit(TPump& pump, bool leaveOnServer, bool wait) {
  if (committing_.empty()) return true;
  if (!wait && commitResult_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return true;
  const std::vector<bool> stored = commitResult_.get();
  std::vector<TCandidate*> done;
  done.swap(committing_);
  std::vector<TCandidate*> deletes;
  for (TCandidate* mail : done) {
    bool del = mail->deleteWanted;
    bool stopped = false;
    for (size_t k = 0; k < mail->files.size(); ++k) {
      const auto& [index, name] = mail->files[k];
      if (stored[static_cast<size_t>(index)]) {
        del = true;
        if (!mail->key.empty() && MailHistory != nullptr) (void)MailHistory->AddUIDL(mail->key);
      } else {
        Log(kLogError, "Could not save mail for account #" + std::to_string(mail->fileIds[k]) + " (" + name + ")");
        del = false;
        stopped = true;
        break;
      }
    }
    if (!stopped && mail->deliveryFailed) del = false;
    if (del && !leaveOnServer) deletes.push_back(mail);
  }
  // Every unique id is durable before a mail is deleted on the server (the stored mails' ids were saved by
  // the commit itself; this saves those of postings and notices).
  SaveHistory();
  bool go = true;
  for (TCandidate* mail : deletes)
    if (go) go = SendDele(pump, *mail);
  return go;
}

void TClientPOP3::SaveHistory() {
  if (MailHistory == nullptr) return;
  try {
    MailHistory->SaveFile();
  } catch (const std::exception& e) {
    Log(kLogError, Prefix() + "Mail history not saved: " + e.what());
  }
}

bool TClientPOP3::CommitBatch(TPump& pump, bool leaveOnServer) {
  // One commit runs at a time: the one before must be done before the next starts.
  if (!FinishCommit(pump, leaveOnServer, true)) return false;
  StartCommit();
  // With pipelining the new commit runs on while more mails are loaded; its result is picked up by
  // a later FinishCommit.
  return pipelined_ || FinishCommit(pump, leaveOnServer, true);
}

// With pipelining the command is merely queued and leaves with the next Take that sends; its reply
// is checked later through pendingDeles_. Otherwise the answer is awaited here.
bool TClientPOP3::SendDele(TPump& pump, TCandidate& mail) {
  TClientSocketPOP3* c = connection_.get();
  if (c == nullptr || !c->CanSend()) return false;
  const int id = pump.Request("DELE " + std::to_string(mail.number), false);
  if (!pipelined_) return CheckDele(pump, id, mail);
  pendingDeles_.emplace_back(id, &mail);
  return true;
}

bool TClientPOP3::CheckDele(TPump& pump, int id, const TCandidate& mail) {
  const TPump::TReply r = pump.Take(id);
  if (r.code == TClientSocketPOP3::kResultNoReply) {
    Log(kLogWarning, "GetNewMails canceled, no reply for DELE (" + host_ + ")");
    DropConnection();
    return false;
  }
  if (r.code != TClientSocketPOP3::kResultOk) {
    Log(kLogError, Prefix() + "Mail deletion failed (" + mail.listLine + ")");
    deleFailed_ = true;
  }
  return true;
}

// Replies arrive in the order of the requests, so when the front entry is unanswered, those behind
// it are too. Take on an answered request returns without reading, so this never blocks.
bool TClientPOP3::CheckAnsweredDeles(TPump& pump) {
  while (!pendingDeles_.empty() && pump.Answered(pendingDeles_.front().first)) {
    const auto [id, mail] = pendingDeles_.front();
    pendingDeles_.pop_front();
    if (!CheckDele(pump, id, *mail)) return false;
  }
  return true;
}

}  // namespace tolvane
