#pragma once
// The operator's commands for the stored remote logins (the password store, "Password.!!!"), on the control
// socket:
//   LoginSet(server, user, password) -> true   stored in the file at once; the next transfer uses it
//   LoginClear(server)                -> true   the server needs no login from now on
//   LoginList                         -> [{server, user}]   stored logins, never a password
// "server" is any identifier of the store: a remote server's configured name, a dial-up connection, "$1"...
// A user name or password of "?" is asked for when needed, as in the file. Refusals (an empty name, a TAB or
// line end in a name, the file not written) come back as JSON-RPC errors with code kRpcLoginRefused.
// Passwords are never logged or returned.
// Thread safety: main thread (the control socket's thread); the store locks itself.
#include "core/ControlMethods.h"

namespace tolvane {

inline constexpr int kRpcLoginRefused = -32002;

TControlMethods LoginControlMethods();

}  // namespace tolvane
