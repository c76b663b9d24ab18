#pragma once
// The dial-up operations the script functions "ras..." and "listrasentries" need. The owner of an engine
// installs the implementation that reaches the system's dial-up layer; without one, every operation answers
// as a system without dial-up does ("RAS not installed": nothing connected, no entries, -1 for dialling and
// hanging up).
// Thread safety: an implementation must be callable from the script's thread.
#include <cstdint>
#include <string>
#include <vector>

namespace tolvane {

class TTscDialUp {
 public:
  virtual ~TTscDialUp() = default;
  // Name of the active connection, "" when none.
  virtual std::string ActiveConnection() { return {}; }
  virtual bool IsConnected() { return false; }
  // Dials the phone-book entry and waits for the result: 0 or the dial-up error code, -1 when dial-up is
  // not available. *handle is the connection (0 after a failure).
  virtual int32_t Dial(const std::string& entry, const std::string& user, const std::string& password,
                       int32_t* handle) {
    (void)entry, (void)user, (void)password;
    *handle = 0;
    return -1;
  }
  // Local IP address of the active connection, "" when none.
  virtual std::string LocalIp() { return {}; }
  // Hangs up the connection (0: the active one): the result code, 0 when there is nothing to hang up, -1 when
  // dial-up is not available.
  virtual int32_t HangUp(int32_t handle) {
    (void)handle;
    return -1;
  }
  // The names of the phone-book entries.
  virtual std::vector<std::string> Entries() { return {}; }
};

// The answers of a system without dial-up.
TTscDialUp& NoDialUp();

}  // namespace tolvane
