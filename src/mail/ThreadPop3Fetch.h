#pragma once
// TThreadPop3Fetch: a task thread that fetches one POP3 mailbox: it resolves the configured server's local
// account and filter section, the login (from the password store for "$" names), the leave-on-server rule,
// then connects, fetches and disconnects through TClientPOP3.
//
// Leave-on-server: the server's "LeaveOnServer" ("1"/"0") when it sets one, else "mail.leaveonserver"; the
// thread's own choice "1" or "0" overrides both (anything else keeps them).
//
// Thread safety: created on any thread; frees itself when its work ends (TBaseThread).
#include <string>

#include "transfer/TaskThread.h"

namespace tolvane {

class TThreadPop3Fetch : public TTaskThread {
 public:
  TThreadPop3Fetch(std::string server, std::string port, std::string user, std::string password,
                   std::string localAccount, std::string filterSection, std::string leaveOnServer);

  // The display name: "{fetchmail " + server + "}", with "," + user for a short "$" user without password.
  static std::string DisplayNameFor(const std::string& server, const std::string& user, const std::string& password);

 protected:
  void Execute() override;

 private:
  void Fetch();

  std::string server_, port_, user_, password_, localAccount_, filterSection_, leaveOnServer_;
};

// The login for a remote mail server: `user` and `password` as given; an empty user, or one beginning with "$",
// without a password is taken from the password store (under that user, else under `server`), and a stored
// "$" user is resolved once more. False, logged at Error, when there is no usable login: an entry that does
// not decode or a question cancelled ("Missing username/password for "NAME"!"), or no user and password at
// all when `needed` ("no login stored for SERVER"): a POP3 mailbox always needs one, an SMTP relay when its
// "AUTH" is on. The caller then leaves that server alone instead of talking to it without a login.
bool ResolveMailLogin(const std::string& server, bool needed, std::string* user, std::string* password);

// Starts a fetch thread (ControlRunFetchMail, tolfetchmail): `destUser` is an account, optionally followed by
// "," and a mail filter section (at most 255 characters). Clears StopRequest first. False when no thread
// could be started.
bool StartPop3Fetch(const std::string& server, const std::string& port, const std::string& user,
                    const std::string& password, const std::string& destUser, const std::string& leaveOnServer = "?");

}  // namespace tolvane
