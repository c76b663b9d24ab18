#include "app/LocalServers.h"

#include <stdexcept>

#include "core/Globals.h"
#include "mail/SrvPOP3.h"
#include "mail/SrvSMTP.h"
#include "servers/SrvNNTP.h"

namespace tolvane {

std::unique_ptr<TLocalServer> CreateLocalServer(TLocalServerKind kind, int port) {
  if (kind == TLocalServerKind::Nntp) {
    auto server = std::make_unique<TSrvNNTP>(port, ProcessNntpStore(), ProcessNntpPostStore());
    server->Open();
    return server;
  }
  if (kind == TLocalServerKind::Pop3) {
    auto server = std::make_unique<TSrvPOP3>(port);
    server->Open();
    return server;
  }
  if (kind == TLocalServerKind::Smtp) {
    auto server = std::make_unique<TSrvSMTP>(port);
    server->Open();
    return server;
  }
  throw std::runtime_error(std::string("the local ") + LocalServerName(kind) + "-server is not available");
}

int LocalServerConnections(TLocalServerKind kind) {
  switch (kind) {
    case TLocalServerKind::Nntp:
      return NntpConnectionCount;
    case TLocalServerKind::Pop3:
      return Pop3ConnectionCount;
    case TLocalServerKind::Smtp:
      return SmtpConnectionCount;
  }
  return 0;
}

const char* LocalServerName(TLocalServerKind kind) {
  switch (kind) {
    case TLocalServerKind::Nntp:
      return "NNTP";
    case TLocalServerKind::Pop3:
      return "POP3";
    case TLocalServerKind::Smtp:
      return "SMTP";
  }
  return "?";
}

}  // namespace tolvane
