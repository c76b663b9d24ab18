#pragma once
// TNmcliRasProvider: dial-up through NetworkManager's command-line client. The phone book is the connection
// profiles of the dial-up kinds (PPPoE, ADSL, mobile broadband, Bluetooth, VPN, WireGuard); dialing brings a
// profile up ("nmcli connection up id NAME"), hanging up brings it down. The password goes to nmcli on its
// standard input as a "passwd-file" for the profile's kind, never on its command line; the user name is the
// profile's own. Only connections of the dial-up kinds count as dial-up lines, so the machine's own LAN or
// wireless connection is never taken for one (nor hung up).
//
// Error codes are those of the dial-up layer: 623 no such entry, 638 time-out, 651 the connection failed,
// 711 NetworkManager not running, 600 + exit status for any other failure of nmcli.
// Thread safety: every method may be called from any thread.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "transfer/RasDialer.h"

namespace tolvane {

class TNmcliRasProvider : public TRasProvider {
 public:
  explicit TNmcliRasProvider(std::string program);

  int32_t Dial(const std::string& entry, const std::string& user, const std::string& password,
               int64_t* handle) override;
  int32_t ConnectStatus(int64_t handle, int32_t* state, int32_t* error) override;
  int32_t HangUp(int64_t handle) override;
  std::vector<TRasConnection> Connections() override;
  std::vector<std::string> Entries() override;
  std::string ErrorText(int32_t code) override;
  std::string ConnectionIP(int64_t handle) override;

  // One line of nmcli's terse output split at ":" ("\:" and "\\" are an escaped colon and backslash).
  static std::vector<std::string> SplitTerse(const std::string& line);
  // The dial-layer code of an nmcli exit status (0 stays 0).
  static int32_t CodeOfExitStatus(int status);

 private:
  struct TRun {
    int32_t code;  // dial-layer code, 0 on success
    std::string out;
  };
  TRun Run(const std::vector<std::string>& args, const std::string& input, int timeoutMs);
  int64_t HandleOf(const std::string& entry);  // a stable handle per entry name
  std::string EntryOf(int64_t handle);
  // Name, kind and state of every profile (active ones only when `active`).
  std::vector<std::vector<std::string>> Profiles(bool active, int32_t* code);

  const std::string program_;
  std::mutex mutex_;
  std::map<std::string, int64_t> handles_;  // guarded by mutex_
  int64_t nextHandle_ = 1;                  // guarded by mutex_
  std::string lastMessage_;                 // guarded by mutex_: nmcli's last error message
};

}  // namespace tolvane
