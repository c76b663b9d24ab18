#pragma once
// The mail transfer methods on the control socket:
//   ControlRunFetchMail(Server, Port, User, Pass, DestUser) -> 1
//     starts a fetch of one POP3 mailbox; DestUser is the local account, optionally followed by "," and the
//     mail filter section; empty values come from the server's configuration.
//   ControlRunSendMail(Server, Port, FromSelection) -> 1
//   ControlRunSendMailAuth(Server, Port, User, Pass, FromSelection) -> 1
//     start sending the mail outbox files whose envelope sender matches FromSelection (a regular expression;
//     "" or ".*" for all) through the server; the first without a login of its own.
//   ControlRunMail(ServerList) -> 1 when the mail thread (every POP3 server, then the outbox) was started,
//     0 when neither a POP3 nor an SMTP server is configured.
// Thread safety: main thread (the control socket's thread).
#include "core/ControlMethods.h"

namespace tolvane {

TControlMethods MailControlMethods();

}  // namespace tolvane
