/*
 * Fetches one remote POP3 mailbox for one local account. The constructor fills missing arguments
 * from the server's configuration entry, Execute verifies the local account, and only then does
 * Fetch resolve the login and run the client. ResolveMailLogin also serves the threads that send
 * mail, so its rules affect more than fetching. StartPop3Fetch splits the combined account
 * argument and starts the thread.
 */
#include "mail/ThreadPop3Fetch.h"

#include <exception>
#include <mutex>

#include "accounts/Accounts.h"
#include "accounts/PasswordFile.h"
#include "config/CfgTolvane.h"
#include "core/Globals.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "mail/ClientPOP3.h"

namespace tolvane {

std::string TThreadPop3Fetch::DisplayNameFor(const std::string& server, const std::string& user,
                                             const std::string& password) {
  // The limit of 3 includes the "$": "$1" and "$12" are shown, as in "{fetchmail mail.a,$12}",
  // while "$123" or an ordinary user name is left out.
  const bool shortSlot = !user.empty() && user[0] == '$' && password.empty() && user.size() <= 3;
  return "{fetchmail " + server + (shortSlot ? "," + user : "") + "}";
}

TThreadPop3Fetch::TThreadPop3Fetch(std::string server, std::string port, std::string user, std::string password,
                                   std::string localAccount, std::string filterSection, std::string leaveOnServer)
    : TTaskThread(DisplayNameFor(server, user, password)),
      server_(std::move(server)),
      port_(std::move(port)),
      user_(std::move(user)),
      password_(std::move(password)),
      localAccount_(std::move(localAccount)),
      filterSection_(std::move(filterSection)),
      leaveOnServer_(std::move(leaveOnServer)) {
  if (CfgTolvane != nullptr) {
    const int index = CfgTolvane->Pop3Index(server_ + "," + port_);
    if (index >= 0) {
      // Arguments win over the configuration; only an empty one is filled in.
      if (localAccount_.empty()) localAccount_ = CfgTolvane->Pop3LocalUser(index);
      if (filterSection_.empty()) filterSection_ = CfgTolvane->Pop3FilterSection(index);
    }
  }
}

void TThreadPop3Fetch::Execute() {
  LogStart();
  try {
    if (server_.empty()) {
      Log(kLogError, GetText("Log", "Error.MissingServername", "Missing servername!"));
    } else if (Accounts == nullptr) {
      Log(kLogError, "Accounts not loaded");
    } else {
      // The last fallback, after the argument and the configuration entry: the user name of
      // account 1.
      if (localAccount_.empty()) localAccount_ = Accounts->GetValue(1, "Username");
      // Account and mailbox are checked before any connection is made, so no mail is fetched
      // without a mailbox to put it in.
      const int32_t id = Accounts->UserIDOf(localAccount_);
      if (id == -1) {
        Log(kLogError, FillText(GetText("Log", "Error.POP3.UnknownUsername", "Unknown username %s!"),
                                {"\"" + localAccount_ + "\""}));
      } else if (!Accounts->HasMailbox(id)) {
        Log(kLogError, FillText(GetText("Log", "Error.POP3.UserWithoutMailbox", "User %s does not have a mailbox!"),
                                {"\"" + localAccount_ + "\""}));
      } else {
        Fetch();
      }
    }
  } catch (const std::exception& e) {
    Log(kLogError, std::string("TThreadPop3Fetch.Exception: ") + e.what());
  }
  LogEnd();
}

void TThreadPop3Fetch::Fetch() {
  // The default must be set before the lookup below, whose key contains the port, as in
  // "mail.a,pop3".
  if (port_.empty()) port_ = "pop3";
  if (!ResolveMailLogin(server_, true, &user_, &password_)) return;
  // Later assignments override earlier ones: with the setting true and the server's entry false,
  // "?" ends as false and "1" as true.
  bool leave = Settings.mailLeaveOnServer;
  if (CfgTolvane != nullptr) {
    const int index = CfgTolvane->Pop3Index(server_ + "," + port_);
    if (index >= 0) leave = CfgTolvane->Pop3LeaveOnServer(index);
  }
  if (leaveOnServer_ == "1") leave = true;
  if (leaveOnServer_ == "0") leave = false;

  Log(kLogInfo, GetText("Log", "Info.Connecting", "Connecting ..."));
  TClientPOP3 client(server_, filterSection_, localAccount_, password_, user_, port_);
  client.Connect();
  if (!StopWanted() && client.State() == TClientSocketBase::kReady) {
    client.FetchMail(leave, localAccount_, filterSection_);
  }
  Log(kLogInfo, GetText("Log", "Info.DisConnecting", "Disconnecting ..."));
  client.Disconnect();
}

bool ResolveMailLogin(const std::string& server, bool needed, std::string* user, std::string* password) {
  // An empty user is looked up by server name; if that yields "$1" without a password, the second
  // round looks up "$1". The limit of two rounds ends the search even when "$" entries refer to
  // each other. A given password, or a user without "$", skips the loop.
  for (int round = 0; round < 2 && (user->empty() || (*user)[0] == '$') && password->empty(); ++round) {
    // This is a copy because the lookup writes to *user, while the error message still needs the
    // name that was asked for.
    const std::string lookup = user->empty() ? server : *user;
    bool ok = false;
    if (PasswordFile != nullptr) {
      std::lock_guard<std::recursive_mutex> guard(PasswordLock);
      ok = PasswordFile->GetUsernamePassword(lookup, user, password);
    }
    if (!ok) {
      Log(kLogError, FillText(GetText("Log", "Error.POP3.MissingUsernamePW", "Missing username/password for %s!"),
                              {"\"" + lookup + "\""}));
      return false;
    }
    if (user->empty()) break;  // nothing stored: no "$" to follow
  }
  // Half a login is not enough when one is needed: a plain user without a password skips the loop
  // above and fails here.
  if (needed && (user->empty() || password->empty())) {
    Log(kLogError, "no login stored for " + server);
    return false;
  }
  return true;
}

bool StartPop3Fetch(const std::string& server, const std::string& port, const std::string& user,
                    const std::string& password, const std::string& destUser, const std::string& leaveOnServer) {
  // Cleared before Start, otherwise a stop left from earlier would still be set when the thread
  // begins.
  StopRequest = false;
  // "sales,lists" gives account "sales" and section "lists". Without a comma the whole text is the
  // account; any further comma stays in the section, which is cut after 255 characters.
  const size_t comma = destUser.find(',');
  const std::string account = destUser.substr(0, comma);
  const std::string section = comma == std::string::npos ? "" : destUser.substr(comma + 1, 255);
  auto* thread = new TThreadPop3Fetch(server, port, user, password, account, section, leaveOnServer);
  return thread->Start();
}

}  // namespace tolvane
