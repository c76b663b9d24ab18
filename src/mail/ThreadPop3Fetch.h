#pragma once
// TThreadPop3Fetch: a task thread that fetches one POP3 mailbox: it resolves the configured server's local
// account and filter section, the login (from the password store for "$" names), the leave-on-server rule,
// then connects, fetches and disconnects through TClientPOP3.
//
// Leave-on-server: "mail.leaveonserver"; when that is off, the server's "LeaveOnServer" ("1"/"0") decides;
// the thread's own choice "1" or "0" overrides both (anything else keeps them).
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

// Starts a fetch thread (ControlRunFetchMail, tolfetchmail): `destUser` is an account, optionally followed by
// "," and a mail filter section (at most 255 characters). Clears StopRequest first. False when no thread
// could be started.
bool StartPop3Fetch(const std::string& server, const std::string& port, const std::string& user,
                    const std::string& password, const std::string& destUser, const std::string& leaveOnServer = "?");

}  // namespace tolvane
