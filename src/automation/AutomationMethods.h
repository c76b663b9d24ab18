#pragma once
// The methods of the automation interface as control-socket calls: directories and version, the group list,
// reading articles through group handles, the score file's queries, the news history by Message-ID,
// importing and deleting articles, the log, the local accounts' passwords, the status query and the control message.
//
// Each method takes positional parameters (or an object of named ones) and returns its result as a JSON value;
// a method with out-parameters besides its result returns an object with "Result" and one member per
// out-parameter; a method without a result returns null. A call that cannot be done (wrong parameters, a
// subsystem that is not loaded) throws TControlError; every other failure inside a method is logged and gives the
// neutral result the method documents, as the operations below it do.
//
// Group handles: NewsGrpOpen hands out article-base handles. This object remembers which handles it opened and
// for which control client, so a caller cannot close (or read through) a handle that some other part of the
// system or another client holds. A client's handles still open are closed when its connection closes
// (CloseGroupsOf), so a client that goes without closing them does not keep its groups open (a purge skips open
// groups); the rest are closed by CloseOpenGroups (at shut-down, before the article base is released).
//
// Thread safety: main thread only (every control call runs there, one at a time). The object must outlive the
// handlers it returns.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "automation/RpcParams.h"

namespace tolvane {

// What the methods need from the application core above them; the wiring fills these in.
struct TAutomationHooks {
  // Sends a control message (command, parameter) at once and returns its result.
  std::function<int(int msg, int param)> sendMessage;
  // Queues a control message for the main loop's next turn (the caller gets its answer first).
  std::function<void(int msg, int param)> postMessage;
  // The status query (type, kind) -> value.
  std::function<int(int type, int kind)> getStatus;
  // The control client whose call is running (0, or no hook: calls without a connection).
  std::function<uint64_t()> currentClient;
};

struct TAutomationMethod {
  std::string name;
  size_t minParams, maxParams;  // for positional parameters
  std::function<nlohmann::json(const nlohmann::json& params)> handler;
};

// Checks the number of positional parameters against the method's bounds (throws TControlError), then calls it.
nlohmann::json CallAutomationMethod(const TAutomationMethod& method, const nlohmann::json& params);

class TAutomationMethods {
 public:
  explicit TAutomationMethods(TAutomationHooks hooks);
  ~TAutomationMethods() = default;
  TAutomationMethods(const TAutomationMethods&) = delete;
  TAutomationMethods& operator=(const TAutomationMethods&) = delete;

  // The methods, in the interface's order.
  std::vector<TAutomationMethod> Methods();
  // The same for the control server, each checking its number of parameters first.
  TControlMethods ControlMethods();

  // Closes every group handle still open through NewsGrpOpen.
  void CloseOpenGroups();
  // Closes the group handles that `client` opened and did not close.
  void CloseGroupsOf(uint64_t client);

  // "Tolvane Vr. " + the file version + ", " + the program file's full name.
  static std::string Info();

 private:
  // The handle parameter when the calling client opened it here and has not closed it yet; -1 (an invalid handle)
  // otherwise.
  int32_t OwnHandle(const nlohmann::json& params, size_t index) const;
  uint64_t CurrentClient() const { return hooks_.currentClient ? hooks_.currentClient() : 0; }
  nlohmann::json LocateMID(const nlohmann::json& params, bool variants);

  TAutomationHooks hooks_;
  // (client, handle) -> how often NewsGrpOpen gave it out to that client and it was not closed.
  std::map<std::pair<uint64_t, int32_t>, int> openHandles_;
};

// The log level of ControlAddLog's Typ: 1 Debug, 2 Detail, 4 System, 5 Warning, 6 Error, 7 Status, else Info.
uint16_t AddLogLevel(int typ);

}  // namespace tolvane
