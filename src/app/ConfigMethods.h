#pragma once
// The configuration methods of the control socket (tolvanectl config, the dashboard's configuration pages, the
// Python module): one method per operation on news servers, group subscriptions, POP3 mailboxes, SMTP relays,
// accounts and the settings of "Tolvane.ini" (docs/CONFIG-API.md lists them with their parameters).
//
// Every write goes through TConfigEdit (config/ConfigWriter.h): atomic, keeping comments, order and unknown
// keys, refused when a file changed on disk since it was read or since the stamp the caller hands back. Each
// write holds a configuration change for its duration and then reloads only the part it touched (the remote
// configuration lists, or the settings part of a key). Bad input is refused with kRpcInvalidParams and a
// message that begins with the field ("server: port 70000 is outside 1..65535"); nothing is written then.
// Passwords go only to the password store, never into an answer or the log.
// Main thread only.
#include <functional>

namespace tolvane {

class TControlServer;

// `heldByOther` answers whether another control client holds a configuration change (ConfigChangeBegin): the
// writing methods are refused meanwhile.
void RegisterConfigMethods(TControlServer& control, std::function<bool()> heldByOther);

}  // namespace tolvane
