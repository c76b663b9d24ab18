#pragma once
// The start of the three local servers (NNTP, POP3, SMTP): the application starts and stops them as operator
// commands and asks them for their state; each server kind plugs its class in here.
#include <memory>
#include <string>

#include "servers/LocalServer.h"

namespace tolvane {

enum class TLocalServerKind { Nntp = 0, Pop3 = 1, Smtp = 2 };

// Creates the server of the kind on `port` and activates it. Throws std::exception with the reason when it cannot
// start (for example when the port is in use or the kind is not built in).
std::unique_ptr<TLocalServer> CreateLocalServer(TLocalServerKind kind, int port);

// Number of client connections of the kind (status query type 2).
int LocalServerConnections(TLocalServerKind kind);

// "NNTP", "POP3", "SMTP"
const char* LocalServerName(TLocalServerKind kind);

}  // namespace tolvane
