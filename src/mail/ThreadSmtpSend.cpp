/*
 * Lists the mail outbox, optionally narrows the list by envelope sender, and sends the files
 * through one SMTP server over one or more parallel connections. TThreadSmtpSend::Execute runs
 * these steps in order: list, select, resolve the login, connect, send. ListMailOutbox and
 * SendOutboxFiles are free functions because the combined mail thread uses them with its own
 * client. The parallel connections share an atomic index into the file list, and the calling
 * thread takes part in the sending itself.
 */
#include "mail/ThreadSmtpSend.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "accounts/PasswordFile.h"
#include "config/CfgTolvane.h"
#include "core/Globals.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/PCRE.h"
#include "core/Settings.h"
#include "core/TextLines.h"
#include "core/Utils.h"
#include "mail/ClientSMTP.h"
#include "mail/ThreadPop3Fetch.h"
#include "platform/FileSystem.h"
#include "store/Mailbox.h"

namespace tolvane {

namespace {

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The number a file name begins with (-1 without one), so "10.msg" follows "9.msg".
int64_t LeadingNumber(const std::string& name) {
  // At most 18 digits are read, which keeps the value within int64_t. "12a.msg" gives 12; names
  // whose first 18 digits agree get the same number and are then ordered as text.
  int64_t n = 0;
  size_t i = 0;
  for (; i < name.size() && i < 18 && name[i] >= '0' && name[i] <= '9'; ++i) n = n * 10 + (name[i] - '0');
  return i == 0 ? -1 : n;
}

// The envelope sender of an outbox file: the rest of its first line beginning with "!mail from:" (any case),
// trimmed. False when the file has no such line; *error is set when the file cannot be read.
bool EnvelopeSender(const std::string& path, std::string* sender, std::string* error) {
  std::string text;
  if (!platform::ReadFileText(path, &text, error)) return false;
  // The callback returns false to stop at the first matching line, and the negation turns that
  // early stop into success. The 11 cut off below is the length of "!mail from:".
  return !ForEachLfLine(text, [sender](std::string_view line) {
    if (!StartsWithNoCase(line, "!mail from:")) return true;
    *sender = TrimWhSpace(line.substr(11));
    return false;
  });
}

}  // namespace

std::vector<std::string> ListMailOutbox() {
  const std::string mask = "*." + MailReadExtension();
  std::vector<std::string> names;
  for (std::string& name : platform::ListDirectory(MailOutDir)) {
    // Names that begin with a dot are left out even when their extension matches.
    if (name.empty() || name[0] == '.' || !FileMaskMatch(name, mask)) continue;
    if (!platform::FileExists(MailOutDir + name)) continue;  // a directory
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const int64_t na = LeadingNumber(a), nb = LeadingNumber(b);
    // Equal numbers fall back to text order, which keeps the order definite. Names without a
    // number count as -1 and come first: "a.msg", "9.msg", "10.msg".
    return na != nb ? na < nb : a < b;
  });
  // The directory is added only after sorting, because LeadingNumber needs the bare file name.
  for (std::string& name : names) name = MailOutDir + name;
  return names;
}

void SendOutboxFiles(TBaseThread& thread, TClientSMTP& client, const std::vector<std::string>& files,
                     const char* textKey) {
  // Each increment hands out a different index, so two connections cannot take the same file.
  // Files are started in list order, but with several connections they may finish in another
  // order.
  std::atomic<size_t> next{0};
  // One connection's loop: a file is taken only by a connection that is ready, so each is sent once.
  auto work = [&](TClientSMTP& c) {
    while (!StopRequest && !thread.Terminated() && c.State() == TClientSocketBase::kReady) {
      const size_t i = next++;
      if (i >= files.size()) break;
      thread.Log(kLogInfo, GetText("Log", textKey, "Send mail ") + Quoted(files[i]));
      const bool goOn = c.SendOutboxFile(files[i]);
      // Counted before the result is examined, so a send that ends the connection is included.
      OutboxRecountInc();
      if (!goOn) break;
    }
  };
  // The calling connection is part of this number: 3 files with a setting of 5 give 3, meaning two
  // extra threads. A setting of 0 or less is raised to 1, which means no extra thread.
  const size_t connections =
      std::min<size_t>(files.size(), static_cast<size_t>(std::max(1, Settings.sendmailConnections.load())));
  std::vector<std::thread> more;
  // Further connections are opened only when the first one became ready, so a server that could
  // not be reached is not tried again by each thread.
  if (client.State() == TClientSocketBase::kReady) {
    for (size_t k = 1; k < connections; ++k) {
      more.emplace_back([&] {
        // An exception that left a std::thread function would terminate the whole process, so it
        // is caught and logged inside the thread.
        try {
          const std::unique_ptr<TClientSMTP> twin = client.Twin();
          twin->Connect();
          work(*twin);
          twin->Disconnect();
        } catch (const std::exception& e) {
          thread.Log(kLogError, std::string("SendOutboxFiles.Exception: ") + e.what());
        }
      });
    }
  }
  std::exception_ptr failure;  // the other connections are waited for whatever happens on this one
  try {
    work(client);
  } catch (...) {
    failure = std::current_exception();
  }
  // The threads use local variables by reference, and destroying a thread that was not joined
  // terminates the process. Both require the join before this function returns or rethrows.
  for (std::thread& t : more) t.join();
  // Runs once all connections have finished and before a held exception is passed on, so a failed
  // run gets here too.
  client.SyncOutbox();
  if (failure) std::rethrow_exception(failure);
}

TThreadSmtpSend::TThreadSmtpSend(std::string server, std::string port, std::string user, std::string password,
                                 std::string senderPattern)
    : TTaskThread("{sendmail " + server + "}"),
      server_(std::move(server)),
      port_(std::move(port)),
      user_(std::move(user)),
      password_(std::move(password)),
      senderPattern_(std::move(senderPattern)) {}

void TThreadSmtpSend::SelectBySender() {
  // These two patterns accept everything, so files without a sender line stay in the list as well;
  // any other pattern drops them.
  if (senderPattern_.empty() || senderPattern_ == ".*") return;
  TPCRE re(false, kPcreCaseless);
  try {
    re.Compile(senderPattern_);
  } catch (const EPCRE& e) {
    Log(kLogError, std::string("TThreadSmtpSend: ") + e.what());
    // With an unusable pattern the list is emptied, so nothing is sent rather than everything.
    files_.clear();
    return;
  }
  std::vector<std::string> kept;
  for (const std::string& file : files_) {
    std::string sender, error;
    if (!EnvelopeSender(file, &sender, &error)) {
      // An empty error text means the file was readable but had no sender line; it is passed over
      // without a log entry. Either way the file only leaves this run's list and stays in the
      // outbox.
      if (!error.empty()) {
        Log(kLogError, FillText(GetText("Log", "Error.SMTP.Checking", "Error checking %s!"), {Quoted(file)}));
        Log(kLogError, GetText("Log", "Error", "Error") + "=" + error);
      }
      continue;
    }
    const bool match = re.Exec(sender, 0);
    Log(kLogDebug, FillText(GetText("Log", match ? "Debug.SMTP.FromMatch.OK" : "Debug.SMTP.FromMatch.failed",
                                    match ? "From-Match(%s,%s) OK" : "From-Match(%s,%s) failed"),
                            {senderPattern_, PrintableForLog(sender)}));
    if (match) kept.push_back(file);
  }
  files_ = std::move(kept);
}

void TThreadSmtpSend::Execute() {
  LogStart();
  try {
    if (server_.empty()) {
      Log(kLogError, GetText("Log", "Error.MissingServername", "Missing servername!"));
      // The early return bypasses the LogEnd at the end, so it is called here; the same holds for
      // the failed login below.
      LogEnd();
      return;
    }
    if (port_.empty()) port_ = "smtp";
    // Taken before the listing and held until after the disconnect. A thread that had to wait here
    // therefore lists what the previous run left over, not files already sent.
    std::lock_guard<std::recursive_mutex> sending(SmtpSendLock);
    {
      std::lock_guard<std::recursive_mutex> outbox(MailOutboxLock);
      files_ = ListMailOutbox();
    }
    SelectBySender();
    if (files_.empty()) {
      Log(kLogInfo, GetText("Log", "Info.NoMailsToSend", "No mails to send."));
    } else {
      const int index = CfgTolvane != nullptr ? CfgTolvane->SmtpIndex(server_) : -1;
      // With AUTH on, a missing login ends the run before connecting. Otherwise a login is
      // optional: it is looked up only when no password was given, and a failed lookup just leaves
      // a debug line.
      if (index >= 0 && CfgTolvane->SmtpNeedsAuth(index)) {
        if (!ResolveMailLogin(server_, true, &user_, &password_)) {
          LogEnd();
          return;
        }
      } else if ((user_.empty() || user_[0] == '$') && password_.empty()) {
        const std::string lookup = user_.empty() ? server_ : user_;
        // Local variables receive the result, so a failed lookup leaves user_ and password_ as
        // they were given.
        std::string user, password;
        if (PasswordFile != nullptr && PasswordFile->GetUsernamePassword(lookup, &user, &password)) {
          user_ = user;
          password_ = password;
        } else {
          Log(kLogDebug, FillText(GetText("Log", "Debug.SMTP.MissingUsernamePW", "Missing username/password for %s!"),
                                  {Quoted(lookup)}));
        }
      }
      Log(kLogInfo, GetText("Log", "Info.Connecting", "Connecting ..."));
      TClientSMTP client(server_, password_, user_, port_);
      client.Connect();
      SendOutboxFiles(*this, client, files_, "Info.SMTP.MailSending");
      Log(kLogInfo, GetText("Log", "Info.DisConnecting", "Disconnecting ..."));
      client.Disconnect();
      OutboxRecountInc();
    }
  } catch (const std::exception& e) {
    Log(kLogError, std::string("TThreadSmtpSend.Exception: ") + e.what());
  }
  LogEnd();
}

bool StartSmtpSend(const std::string& server, const std::string& port, const std::string& user,
                   const std::string& password, const std::string& senderPattern) {
  // The send loop ends at once while StopRequest is set, so it has to be cleared before the thread
  // starts.
  StopRequest = false;
  return (new TThreadSmtpSend(server, port, user, password, senderPattern))->Start();
}

}  // namespace tolvane
