#include "accounts/LoginControl.h"

#include <string>

#include "accounts/PasswordFile.h"
#include "core/Log.h"

namespace tolvane {

using nlohmann::json;

namespace {

TPasswordFile& Require() {
  if (PasswordFile == nullptr) throw TControlError(kRpcInternalError, "password store not loaded");
  return *PasswordFile;
}

[[noreturn]] void Refuse(const std::string& text) { throw TControlError(kRpcLoginRefused, text); }

// A TAB would end the field inside the stored value; line ends would break the file's lines.
bool HasSeparator(const std::string& s) { return s.find_first_of("\t\r\n") != std::string::npos; }

std::string ServerParam(const json& p) {
  const std::string server = RpcTextParam(p, 0, "server");
  if (server.empty()) Refuse("No server named");
  if (HasSeparator(server)) Refuse("A server name cannot hold a TAB or a line end");
  return server;
}

void Store(const std::string& server, const std::string& user, const std::string& password) {
  if (!Require().StoreEntry(true, server, password, user)) Refuse("The password store could not be written");
}

}  // namespace

TControlMethods LoginControlMethods() {
  TControlMethods methods;
  methods.emplace_back("LoginSet", [](const json& p) {
    const std::string server = ServerParam(p);
    const std::string user = RpcTextParam(p, 1, "user"), password = RpcTextParam(p, 2, "password");
    if (user.empty()) Refuse("No user name given");
    if (HasSeparator(user)) Refuse("A user name cannot hold a TAB or a line end");
    if (password.find_first_of("\r\n") != std::string::npos) Refuse("A password cannot hold a line end");
    Store(server, user, password);
    Log(kLogInfo, "Login stored for " + server + " (user " + user + ")");
    return json(true);
  });
  methods.emplace_back("LoginClear", [](const json& p) {
    const std::string server = ServerParam(p);
    Store(server, "", "");
    Log(kLogInfo, "Login cleared for " + server);
    return json(true);
  });
  methods.emplace_back("LoginList", [](const json&) {
    json list = json::array();
    for (const auto& [server, user] : Require().StoredLogins()) list.push_back({{"server", server}, {"user", user}});
    return list;
  });
  return methods;
}

}  // namespace tolvane
