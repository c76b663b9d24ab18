#include "app/TaskMethods.h"

#include <memory>
#include <optional>

#include "accounts/PasswordFile.h"
#include "app/ControlServer.h"
#include "core/Globals.h"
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
  control.RegisterDeferred("ControlWaitIdle", [](const json& p) {
    auto wait = std::make_shared<TIdleWait>(RpcIntParam(p, 0, "WaitTimeout"));
    return TControlServer::TPending([wait]() -> std::optional<json> {
      if (std::optional<bool> idle = wait->Poll()) return json(*idle);
      return std::nullopt;
    });
  });
  control.Register("ControlRunPurge",
                    [](const json& p) { return json(RunPurgeWhenIdle(RpcIntParam(p, 0, "PurgeOptions"))); });
  control.Register("ControlRunPurgeGroup",
                    [](const json& p) { return json(RunPurgeGroupWhenIdle(RpcTextParam(p, 0, "GrpName"))); });
  control.Register("ControlRunRebuildHistory", [](const json&) { return json(RunHistoryRebuildWhenIdle()); });
  control.Register("ControlRunRebuildGlobalLists", [](const json&) { return json(RunGlobalListsRebuildWhenIdle()); });

  // Dial-up.
  // The dial runs in a worker of its own: the main loop serves other calls until the line is up or failed.
  control.RegisterDeferred("RasDial", [](const json& p) {
    std::string entry = RpcTextParam(p, 0, "ConnectionID"), user = RpcTextParam(p, 1, "Username"),
                password = RpcTextParam(p, 2, "Password");
    auto answer = [](bool ok) { return TControlServer::TPending([ok] { return std::optional<json>(ok); }); };
    if (!ResolveLoginSlot(&user, &password)) return answer(false);
    if (RasDialer == nullptr) return answer(false);
    // A dropped call (its connection closed) waits for the dial before the worker is freed.
    std::shared_ptr<TThreadRasDial> dial(new TThreadRasDial(*RasDialer, entry, user, password), [](TThreadRasDial* t) {
      (void)t->WaitFor();
      delete t;
    });
    if (!dial->Start()) return answer(false);
    return TControlServer::TPending([dial]() -> std::optional<json> {
      if (!dial->Finished()) return std::nullopt;
      return json(dial->Result() == 0);
    });
  });
  control.Register("RasHangup", [](const json&) {
    if (RasDialer != nullptr) (void)RasDialer->HangUp();
    return json();
  });
  control.Register("RasLastError", [](const json&) { return json(RasDialer != nullptr ? RasDialer->LastError() : -1); });
  control.Register("RasIsConnected", [](const json&) { return json(RasDialer != nullptr && RasDialer->IsConnected()); });
  control.Register("ControlSetLogin", [](const json& p) {
    const std::string identifier = RpcTextParam(p, 0, "Identifier");
    std::string user = RpcTextParam(p, 1, "Username"), password = RpcTextParam(p, 2, "Password");
    if (ResolveLoginSlot(&user, &password) && PasswordFile != nullptr)
      PasswordFile->StoreEntry(false, identifier, password, user);
    return json();
  });
}

}  // namespace tolvane
