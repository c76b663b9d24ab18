#pragma once
// The mail transfer methods on the control socket:
//   ControlRunFetchMail(Server, Port, User, Pass, DestUser) -> 1
//     starts a fetch of one POP3 mailbox; DestUser is the local account, optionally followed by "," and the
//     mail filter section; empty values come from the server's configuration.
// Thread safety: main thread (the control socket's thread).
#include "core/ControlMethods.h"

namespace tolvane {

TControlMethods MailControlMethods();

}  // namespace tolvane
