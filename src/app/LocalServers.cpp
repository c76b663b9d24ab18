#include "app/LocalServers.h"

#include <stdexcept>

#include "core/Globals.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "mail/SrvPOP3.h"
#include "mail/SrvSMTP.h"
#include "servers/LocalTls.h"
#include "servers/SrvNNTP.h"

namespace tolvane {

namespace {

// A local server with its implicit-TLS twin (NNTPS, POP3S, SMTPS): both run and stop together; the state is
// the plain server's.
class TLocalServerPair : public TLocalServer {
 public:
  TLocalServerPair(std::unique_ptr<TSrvBase> plain, std::unique_ptr<TSrvBase> tls)
      : plain_(std::move(plain)), tls_(std::move(tls)) {}
  bool Active() const override { return plain_->Active(); }

 private:
  std::unique_ptr<TSrvBase> plain_;
  // Declared last, so it is destroyed before the plain server.
  std::unique_ptr<TSrvBase> tls_;
};

// Only constructs the server; the port is not opened until Open is called.
std::unique_ptr<TSrvBase> NewServer(TLocalServerKind kind, int port) {
  if (kind == TLocalServerKind::Nntp)
    return std::make_unique<TSrvNNTP>(port, ProcessNntpStore(), ProcessNntpPostStore());
  if (kind == TLocalServerKind::Pop3) return std::make_unique<TSrvPOP3>(port);
  if (kind == TLocalServerKind::Smtp) return std::make_unique<TSrvSMTP>(port);
  throw std::runtime_error(std::string("the local ") + LocalServerName(kind) + "-server is not available");
}

std::string Where(int port, const char* key) {
  return std::string(Settings.localIpv6 ? "every IPv6 and IPv4 address" : "every IPv4 address") + ", port " +
         std::to_string(port) + " (" + key + ")";
}

}  // namespace

std::unique_ptr<TLocalServer> CreateLocalServer(TLocalServerKind kind, int port) {
  const int k = static_cast<int>(kind);
  const char* keys[] = {"local.port.nntp", "local.port.pop3", "local.port.smtp"};
  const char* tlsKeys[] = {"local.port.nntps", "local.port.pop3s", "local.port.smtps"};
  std::unique_ptr<TSrvBase> plain = NewServer(kind, port);
  try {
    plain->Open();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(e.what()) + " on " + Where(port, keys[k]));
  }
  Log(kLogSystem,
      std::string("Local ") + LocalServerName(kind) + "-server listening on " + Where(plain->Port(), keys[k]));
  const int tlsPorts[] = {Settings.localPortNntps, Settings.localPortPop3s, Settings.localPortSmtps};
  const int tlsPort = tlsPorts[k];
  if (tlsPort == 0 || !LocalTlsContext()) return plain;
  std::unique_ptr<TSrvBase> tls = NewServer(kind, tlsPort);
  tls->SetImplicitTls(true);
  try {
    tls->Open();
  } catch (const std::exception& e) {
    // The plain server still serves; STARTTLS stays offered there.
    Log(kLogError, std::string("Start of the local ") + LocalServerName(kind) + "-server with TLS on port " +
                       std::to_string(tlsPort) + " failed: " + e.what() + " on " + Where(tlsPort, tlsKeys[k]));
    return plain;
  }
  Log(kLogSystem, std::string("Local ") + LocalServerName(kind) + "-server with TLS on port " +
                      std::to_string(tls->Port()) + ", listening on " + Where(tls->Port(), tlsKeys[k]));
  return std::make_unique<TLocalServerPair>(std::move(plain), std::move(tls));
}

// A value outside the enum gives 0.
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

// Returns string literals, so the pointer stays valid and must not be freed.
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
