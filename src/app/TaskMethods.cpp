/*
 * Binds control-socket method names to the idle check, the maintenance runs and the dialer, mostly
 * through short lambdas that read their parameters and wrap the outcome as JSON. Calls that finish
 * at once return their answer. The two deferred ones hand their reply callback to a thread object
 * and return, so the answer comes from that callback, or from the handler itself when no thread is
 * needed or none starts. The dialer is a global pointer that may be null, and the dial-up handlers
 * test it before use.
 */
#include "app/TaskMethods.h"

#include <exception>
#include <string>

#include "accounts/PasswordFile.h"
#include "app/ControlServer.h"
#include "core/Globals.h"
#include "core/Log.h"
#include "maintenance/MaintenanceTasks.h"
#include "transfer/IdleWait.h"
#include "transfer/RasDialer.h"
#include "transfer/TaskThread.h"

namespace tolvane {

using nlohmann::json;

void RegisterTaskControlMethods(TControlServer& control) {
  // Task control. The idle wait is answered later, so the main loop serves other calls meanwhile.
  control.Register("ControlIsIdle", [](const json&) { return json(SystemIsIdle()); });
  control.Register("ControlThreadCount", [](const json&) { return json(ActiveTaskCount()); });
  control.RegisterDeferred("ControlWaitIdle", [](const json& p, TControlServer::TReply reply) {
    const int timeout = RpcIntParam(p, 0, "WaitTimeout");
    // An already idle system is answered here, without a thread.
    if (SystemIsIdle()) return reply(json(true));
    // If the thread does not start, the caller still gets an answer: the idle state at this
    // moment.
    if (!(new TThreadWaitIdle(timeout, [reply](bool idle) { reply(json(idle)); }))->Start())
      reply(json(SystemIsIdle()));
  });
  control.Register("ControlRunPurge",
                   [](const json& p) { return json(RunPurgeWhenIdle(RpcIntParam(p, 0, "PurgeOptions"))); });
  control.Register("ControlRunPurgeGroup",
                   [](const json& p) { return json(RunPurgeGroupWhenIdle(RpcTextParam(p, 0, "GrpName"))); });
  control.Register("ControlRunRebuildHistory", [](const json&) { return json(RunHistoryRebuildWhenIdle()); });
  control.Register("ControlRunRebuildGlobalLists", [](const json&) { return json(RunGlobalListsRebuildWhenIdle()); });

  // Dial-up. The dial runs in a worker of its own: the main loop serves other calls until the line is up or
  // has failed.
  control.RegisterDeferred("RasDial", [](const json& p, TControlServer::TReply reply) {
    std::string entry = RpcTextParam(p, 0, "ConnectionID"), user = RpcTextParam(p, 1, "Username"),
                password = RpcTextParam(p, 2, "Password");
    // Both strings go in by address, so this call must come before they are passed to the dial.
    if (!ResolveLoginSlot(&user, &password) || RasDialer == nullptr) return reply(json(false));
    // Result code 0 becomes true and any other code false.
    auto* dial = new TThreadRasDial(*RasDialer, entry, user, password, [reply](int32_t r) { reply(json(r == 0)); });
    if (!dial->Start()) reply(json(false));
  });
  control.Register("RasHangup", [](const json&) {
    // A failed hang-up is only logged, and the caller gets null either way.
    try {
      if (RasDialer != nullptr) (void)RasDialer->HangUp();
    } catch (const std::exception& e) {
      Log(kLogDebug, std::string("OLE-RasHangup failed: ") + e.what());
    }
    return json();
  });
  control.Register("RasLastError",
                   [](const json&) { return json(RasDialer != nullptr ? RasDialer->LastError() : -1); });
  control.Register("RasIsConnected",
                   [](const json&) { return json(RasDialer != nullptr && RasDialer->IsConnected()); });
  control.Register("ControlSetLogin", [](const json& p) {
    const std::string identifier = RpcTextParam(p, 0, "Identifier");
    std::string user = RpcTextParam(p, 1, "Username"), password = RpcTextParam(p, 2, "Password");
    // StoreEntry takes the password before the user, the reverse of the order in which they are
    // read above.
    if (ResolveLoginSlot(&user, &password) && PasswordFile != nullptr)
      PasswordFile->StoreEntry(false, identifier, password, user);
    return json();
  });
}

}  // namespace tolvane
