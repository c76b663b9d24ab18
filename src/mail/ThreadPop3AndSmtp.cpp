/*
 * Runs one complete mail pass in a task thread: it collects mail from the configured POP3 servers,
 * then hands the waiting outbox files to a single SMTP server. The framed filter built in the
 * constructor steers both halves, FetchAll by testing each entry and SendOutbox through
 * ChooseSmtpServer. Logins come from ResolveMailLogin and the sending loop from SendOutboxFiles,
 * which the single-server threads use too. RunMail and StartMailTransfer are the entry points and
 * start no thread when neither kind of server is configured.
 */
#include "mail/ThreadPop3AndSmtp.h"

#include <exception>
#include <mutex>

#include "config/CfgTolvane.h"
#include "core/Globals.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "mail/ClientPOP3.h"
#include "mail/ClientSMTP.h"
#include "mail/ThreadPop3Fetch.h"
#include "mail/ThreadSmtpSend.h"
#include "platform/Process.h"
#include "transfer/NewsJobs.h"
#include "transfer/ThreadNewsJobs.h"

namespace tolvane {

namespace {

// One kind of server is enough, since either half of the pass can run without the other. A null
// configuration counts as nothing configured.
bool MailServerConfigured() {
  return CfgTolvane != nullptr && (CfgTolvane->Pop3Count() > 0 || CfgTolvane->SmtpCount() > 0);
}

}  // namespace

// Walks the ";" separated entries and keeps the part before the comma:
// ";mail.a,pop3;relay.b,smtp;" becomes "{pop3/smtp mail.a, relay.b}". The empty entry before the
// leading ";" is skipped, and a filter without names shows as "*".
std::string TThreadPop3AndSmtp::DisplayNameFor(const std::string& framedFilter) {
  std::string names;
  for (size_t pos = 0; pos < framedFilter.size();) {
    size_t end = framedFilter.find(';', pos);
    if (end == std::string::npos) end = framedFilter.size();
    const std::string entry = framedFilter.substr(pos, end - pos);
    const std::string name = entry.substr(0, entry.find(','));
    if (!name.empty()) names += (names.empty() ? "" : ", ") + name;
    pos = end + 1;
  }
  return "{pop3/smtp " + (names.empty() ? std::string("*") : names) + "}";
}

// The base class is constructed before the members, so its name has to be computed from serverList
// again; displayText_ and filter_ do not exist yet at that point.
TThreadPop3AndSmtp::TThreadPop3AndSmtp(const std::string& serverList)
    : TTaskThread(DisplayNameFor(FramedServerFilter(serverList))),
      displayText_(DisplayNameFor(FramedServerFilter(serverList))),
      filter_(FramedServerFilter(serverList)) {}

void TThreadPop3AndSmtp::Execute() {
  LogStart();
  try {
    if (CfgTolvane != nullptr) {
      FetchAll();
      SendOutbox();
    }
  } catch (const std::exception& e) {
    // An exception can arrive while the name of a single server is still displayed, so the general
    // name is put back here.
    SetDisplayName(displayText_);
    Log(kLogError, std::string("TThreadPop3AndSmtp.Exception: ") + e.what());
  }
  LogEnd();
}

void TThreadPop3AndSmtp::FetchAll() {
  auto servers = CfgTolvane->Pop3List();  // one snapshot for the whole walk
  for (int i = 0; i < servers->Count() && !StopWanted(); ++i) {
    const std::string name = CfgTolvane->Pop3Name(i);
    const std::string port = CfgTolvane->Pop3Port(i);
    if (name.empty() || !TNewsJobs::FilterAccepts(filter_, name, port)) continue;
    SetDisplayName("{pop3 from " + name + "}");
    // The try block lies inside the loop, so an exception from one server is logged and the next
    // server, and later the outbox, still get their turn.
    try {
      const bool leave = CfgTolvane->Pop3LeaveOnServer(i);
      std::string user, password;
      if (!ResolveMailLogin(name, true, &user, &password)) {
        // The continue bypasses the reset at the end of the loop body, hence the reset here.
        SetDisplayName(displayText_);
        continue;
      }
      const std::string account = CfgTolvane->Pop3LocalUser(i), section = CfgTolvane->Pop3FilterSection(i);
      Log(kLogInfo, GetText("Log", "Info.Connecting", "Connecting ..."));
      TClientPOP3 client(name, section, account, password, user, port);
      client.Connect();
      // A stop may have been requested while connecting, and a failed connection shows in State();
      // in both cases only Disconnect follows.
      if (!StopWanted() && client.State() == TClientSocketBase::kReady) {
        client.FetchMail(leave, account, section);
        Log(kLogInfo, GetText("Log", "Info.DisConnecting", "Disconnecting ..."));
      }
      client.Disconnect();
    } catch (const std::exception& e) {
      Log(kLogError, std::string("TThreadPop3AndSmtp.Pop3.Exception: ") + e.what());
    }
    SetDisplayName(displayText_);
  }
}

int TThreadPop3AndSmtp::ChooseSmtpServer() const {
  if (CfgTolvane->SmtpCount() == 0) {
    Log(kLogInfo, GetText("Log", "Info.NoSMTPServerDefined", "No SMTP-server defined."));
    return -1;
  }
  // The check for a negative index comes first because -1 stands for "no preferred server" and
  // must not reach the lookups by index.
  auto accepted = [this](int index) {
    return index >= 0 && TNewsJobs::FilterAccepts(filter_, CfgTolvane->SmtpName(index), CfgTolvane->SmtpPort(index));
  };
  const std::string preferred = Settings.preferredSmtpServer.Get();
  const int index = preferred.empty() ? -1 : CfgTolvane->SmtpIndex(preferred);
  // A preferred server that the filter rejects does not end the search. With servers a (0) and b
  // (1), a preferred and only b in the filter, accepted(0) fails and the loop returns 1.
  if (accepted(index)) return index;
  auto servers = CfgTolvane->SmtpList();
  for (int i = 0; i < servers->Count(); ++i) {
    if (accepted(i)) return i;
  }
  Log(kLogWarning, GetText("Log", "Warning.MailNotSend.NoSMTPServSel", "Mails not sent: No SMTP-server selected."));
  return -1;
}

void TThreadPop3AndSmtp::SendOutbox() {
  // SmtpSendLock is taken before MailOutboxLock, the same order as in TThreadSmtpSend::Execute;
  // reversing it in one place could deadlock the two threads.
  std::lock_guard<std::recursive_mutex> sending(SmtpSendLock);
  // The outbox is locked only while it is listed: the local SMTP server names new files meanwhile.
  std::vector<std::string> files;
  {
    std::lock_guard<std::recursive_mutex> outbox(MailOutboxLock);
    files = ListMailOutbox();
  }
  if (files.empty()) {
    Log(kLogDebug, GetText("Log", "Debug.SMTP.NoMailsToSend", "No mails to send."));
    return;
  }
  LogStart();
  const int index = ChooseSmtpServer();
  if (index < 0) return;
  const std::string name = CfgTolvane->SmtpName(index);
  SetDisplayName("{smtp to " + name + "}");
  try {
    std::string user, password;
    // Only a server that needs AUTH makes a missing login end the sending. For other servers a
    // failed lookup is ignored and the connection is tried with whatever was found.
    if (CfgTolvane->SmtpNeedsAuth(index)) {
      if (!ResolveMailLogin(name, true, &user, &password)) {
        SetDisplayName(displayText_);
        return;
      }
    } else {
      (void)CfgTolvane->SmtpUserPassword(index, &user, &password);
    }
    Log(kLogInfo, GetText("Log", "Info.Connecting", "Connecting ..."));
    TClientSMTP client(name, password, user, CfgTolvane->SmtpPort(index));
    client.Connect();
    // The connection state needs no test here, because SendOutboxFiles sends nothing over a
    // connection that is not ready.
    SendOutboxFiles(*this, client, files, "Info.SMTP.Sending");
    Log(kLogInfo, GetText("Log", "Info.DisConnecting", "Disconnecting ..."));
    client.Disconnect();
  } catch (const std::exception& e) {
    Log(kLogError, std::string("TThreadPop3AndSmtp.Smtp.Exception: ") + e.what());
  }
  // Reached after an exception as well, since some files may have been sent before it.
  OutboxRecountInc();
  SetDisplayName(displayText_);
}

int RunMail(const std::string& serverList) {
  StopRequest = false;
  if (CfgTolvane != nullptr) (void)CfgTolvane->WarnUnmatchedServerFilter(serverList);
  if (!MailServerConfigured()) return 0;
  return (new TThreadPop3AndSmtp(serverList))->Start() ? 1 : 0;
}

// Unlike RunMail, this leaves StopRequest as it is, so a stop that is still set also ends the send
// loop of the new thread.
bool StartMailTransfer(const std::string& serverList) {
  if (!MailServerConfigured()) return false;
  Log(kLogSystem, GetText("Log", "System.MailThread.Starting", "Starting \"mail\"-thread ..."));
  if (!(new TThreadPop3AndSmtp(serverList))->Start()) return false;
  platform::SleepMs(1000);
  return true;
}

}  // namespace tolvane
