#include "app/NewsMethods.h"

#include "app/ControlServer.h"
#include "core/ControlMethods.h"
#include "transfer/NewsJobs.h"
#include "transfer/ThreadNewsJobs.h"

namespace tolvane {

using nlohmann::json;

namespace {

TNewsJobs& Jobs() {
  // Tested at each call, not at registration, so the methods can be registered before the list is
  // created. HandleLine turns the exception into an error reply.
  if (NewsJobs == nullptr) throw TControlError(kRpcInternalError, "the news-job list does not exist");
  return *NewsJobs;
}

}  // namespace

void RegisterNewsControlMethods(TControlServer& control) {
  control.Register("NewsJobsClear", [](const json&) { return json(Jobs().JobsClear()); });
  control.Register("NewsJobsPullDef",
                   [](const json& p) { return json(Jobs().JobsPullDef(RpcOptionalTextParam(p, 0, "ServerList"))); });
  control.Register("NewsJobsPostDef",
                   [](const json& p) { return json(Jobs().JobsPostDef(RpcOptionalTextParam(p, 0, "ServerList"))); });
  control.Register("NewsJobsPull", [](const json& p) {
    return json(Jobs().JobsPull(RpcTextParam(p, 0, "Servername"), RpcOptionalTextParam(p, 1, "reGrpSelect")));
  });
  control.Register("NewsJobsPost", [](const json& p) {
    return json(Jobs().JobsPost(RpcTextParam(p, 0, "Servername"), RpcOptionalTextParam(p, 1, "reGrpSelect"),
                                RpcOptionalTextParam(p, 2, "reMsgSelect")));
  });
  control.Register("NewsJobsStart",
                   [](const json& p) { return json(Jobs().JobsStart(RpcOptionalTextParam(p, 0, "ServerList"))); });
  control.Register("ControlRunNewsPull",
                   [](const json& p) { return json(RunNewsPull(RpcOptionalTextParam(p, 0, "ServerList"))); });
  control.Register("ControlRunNewsPost",
                   [](const json& p) { return json(RunNewsPost(RpcOptionalTextParam(p, 0, "ServerList"))); });
}

}  // namespace tolvane
