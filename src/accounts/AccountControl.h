#pragma once
// The operator's account commands on the control socket, working on the process-wide accounts:
//   AccountList                          -> [{id, Username, Fullname, Password ("none"|"set"|"locked"), rights...}]
//   AccountAdd(name [, model])           -> the new ID (model: an account's name or ID whose rights are copied)
//   AccountSetPassword(account, text)    -> true ("" means: any password is accepted)
//   AccountSetRight(account, key, value) -> true (key: NewsRead, NewsPost, Mailbox, MailSend, MailAddr, Fullname,
//                                                 Admin)
//   AccountDelete(account)               -> true
// An account is named by its user name or its decimal ID. Refusals come back as JSON-RPC errors with code
// kRpcAccountRefused and the refusal text. Passwords are never logged or returned.
// Thread safety: main thread (the control socket's thread).
#include "core/ControlMethods.h"

namespace tolvane {

inline constexpr int kRpcAccountRefused = -32001;

// The account commands as a table of names and handlers, for the wiring to register.
TControlMethods AccountControlMethods();
// Registers the account commands with `control` (anything that takes a method table, the control server).
template <class TMethodRegistry>
void RegisterAccountControlMethods(TMethodRegistry& control) {
  control.Register(AccountControlMethods());
}

// Whether the IP access rules (the process-wide check) let any address outside 127.x.x.x use a local server.
bool IPAccessAdmitsNonLoopback();

}  // namespace tolvane
