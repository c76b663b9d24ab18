#pragma once
// TRasDialer: opening and closing a dial-up line before and after a transfer. It dials a named entry of the
// provider's phone book with the credentials from the password store, waits until the line is up, reports the
// address it got, and on hang-up writes a line of connection statistics (duration, mails, articles, bytes,
// rates) to the log and to "RasDial.log" in LogsDir.
//
// The dial-up service itself is a TRasProvider. Without one (no provider configured, or its program missing)
// every operation reports "RAS not installed": Dial and HangUp give -1, Entries false, IsConnected false.
// Error codes: 0 success, -1 not installed or no credentials, -2 an exception, otherwise the provider's code.
//
// Ownership: owns its provider. One object in the process (RasDialer), created by LoadSettings and released at
// shut-down. Thread safety: every method may be called from any thread; Dial and HangUp are serialised with
// each other (a dial blocks the calling thread until the line is up or has failed), the queries are not.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/DateTime.h"
#include "transfer/BaseThread.h"

namespace tolvane {

inline constexpr int32_t kRasConnected = 8192;  // connection state "connected"

struct TRasConnection {
  int64_t handle = 0;
  std::string entry;
  int32_t state = 0;
};

// The dial-up service of the operating system or a replacement. Handles are the provider's, never 0.
class TRasProvider {
 public:
  virtual ~TRasProvider() = default;
  // 0 with *handle set, or an error code (*handle may be set anyway; it is then hung up).
  virtual int32_t Dial(const std::string& entry, const std::string& user, const std::string& password,
                       int64_t* handle) = 0;
  // 0 with the connection's state and error (0 for none), or the code of the failing query.
  virtual int32_t ConnectStatus(int64_t handle, int32_t* state, int32_t* error) = 0;
  virtual int32_t HangUp(int64_t handle) = 0;
  // The active dial-up connections of the system, in the system's order.
  virtual std::vector<TRasConnection> Connections() = 0;
  virtual std::vector<std::string> Entries() = 0;
  // The provider's text for a code, "" when it has none.
  virtual std::string ErrorText(int32_t code) = 0;
  // The IPv4 address the connection got, dotted decimal; "" when unknown.
  virtual std::string ConnectionIP(int64_t handle) = 0;
};

class TRasDialer {
 public:
  // `provider` null: dial-up is not installed.
  explicit TRasDialer(std::unique_ptr<TRasProvider> provider);
  ~TRasDialer();
  TRasDialer(const TRasDialer&) = delete;
  TRasDialer& operator=(const TRasDialer&) = delete;

  bool Installed() const { return provider_ != nullptr; }
  // An empty user or password is taken from the password store entry of `entry`.
  int32_t Dial(const std::string& entry, const std::string& user, const std::string& password);
  // Closes this object's connection, or else the system's active one.
  int32_t HangUp();
  bool IsDialed() const;
  // The handle and entry name of the system's first dial-up connection when it is connected; 0 and "" else.
  int64_t ActiveConnection(std::string* entry) const;
  bool IsConnected() const;
  // False when not installed; else true with the phone-book entries (at most 32).
  bool Entries(std::vector<std::string>* names) const;
  std::string ErrorText(int32_t code) const;
  std::string ConnectionIP(int64_t handle) const;
  int32_t LastError() const;
  std::string IPAddressText() const;

  // The statistics text for a connection of `seconds` (at least 0.01 is used): " Secs=... RAS=entry".
  static std::string StatisticsText(double seconds, int32_t mails, int32_t articles, int32_t bytes,
                                    const std::string& entry);

 private:
  int32_t HangUpLocked();
  void WriteStatistics();  // REQUIRES: dialLock_ held and a connection held
  void SetLastError(int32_t code);

  const std::unique_ptr<TRasProvider> provider_;
  std::recursive_mutex dialLock_;  // serialises Dial and HangUp
  mutable std::mutex fieldsLock_;  // guards the fields below; a leaf
  int32_t lastError_ = 0;          // guarded by fieldsLock_
  int64_t connection_ = 0;         // guarded by fieldsLock_
  TDateTime connectedAt_ = 0;      // guarded by fieldsLock_
  int32_t bytesAtConnect_ = 0;     // guarded by fieldsLock_
  int32_t articlesAtConnect_ = 0;  // guarded by fieldsLock_
  int32_t mailsAtConnect_ = 0;     // guarded by fieldsLock_
  std::string entryName_;          // guarded by fieldsLock_
  std::string ipText_;             // guarded by fieldsLock_
  uint32_t ip_ = 0;                // guarded by fieldsLock_
};

// Dials in a worker thread of its own, so that the caller (the main loop) goes on serving while the line comes
// up, and hands Dial's result to `done` (called once, on that thread). The thread frees itself.
class TThreadRasDial : public TBaseThread {
 public:
  TThreadRasDial(TRasDialer& dialer, std::string entry, std::string user, std::string password,
                 std::function<void(int32_t result)> done);

 protected:
  void Execute() override;

 private:
  TRasDialer& dialer_;
  const std::string entry_, user_, password_;
  std::function<void(int32_t)> done_;
};

// The provider named by "ras.provider" in section "Setup" ("nmcli" when the program is found); null for none.
std::unique_ptr<TRasProvider> CreateConfiguredRasProvider();

// The "$" slot rule of the control methods and scripts: a user name beginning with "$" with an empty password
// stands for the login stored under that slot. False, after the warning
// "Missing username/password for "$n"!", when the slot holds none; the user and password are then untouched.
bool ResolveLoginSlot(std::string* user, std::string* password);

// The process-wide dial-up handler: created by LoadSettings, released at shut-down.
extern TRasDialer* RasDialer;

}  // namespace tolvane
