#pragma once
// The control-socket methods that show the running system without the dashboard:
//   ControlStatusReport: the local servers (port, running, connections), the running threads with their display
//     names, status lines and progress per item (a pull's groups: articles done of wanted), the outbox counts,
//     the counters and the last warnings and errors;
//   ControlOutboxList: the files waiting in the news outbox (with their groups) and in the mail outbox (with the
//     recipients still to be delivered, the attempts made so far, and whether the mail was given up).
// Main thread only.
#include <functional>

namespace tolvane {

class TControlServer;
enum class TLocalServerKind;

// `serverActive` answers whether the local server of a kind runs (the application owns the servers).
void RegisterStatusMethods(TControlServer& control, std::function<bool(TLocalServerKind)> serverActive);

}  // namespace tolvane
