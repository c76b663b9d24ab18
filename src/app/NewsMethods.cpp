/*
 * Binds the news-transfer methods of the control socket to the news-job list and to the pull and
 * post runs. Each handler takes its texts from the request by position or by name, makes one call
 * and wraps the result as JSON.
 */
#include "app/NewsMethods.h"

#include "app/ControlServer.h"
#include "core/ControlMethods.h"
#include "transfer/NewsJobs.h"
#include "transfer/ThreadNewsJobs.h"

namespace tolvane {

using nlohmann::json;

namespace {

// An optional text parameter ("" when it is not given).
std::string OptionalText(const json& p, size_t index, const char* name) {
  // Example: for ["srv"] index 1 is not given, as 1 > 1 is false, and the result is "". A value
  // that is present goes through RpcTextParam.
  const bool given = p.is_array() ? p.size() > index : p.is_object() && p.contains(name);
  return given ? RpcTextParam(p, index, name) : std::string();
}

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
                   [](const json& p) { return json(Jobs().JobsPullDef(OptionalText(p, 0, "ServerList"))); });
  control.Register("NewsJobsPostDef",
                   [](const json& p) { return json(Jobs().JobsPostDef(OptionalText(p, 0, "ServerList"))); });
  control.Register("NewsJobsPull", [](const json& p) {
    // The server name has no "" default here, unlike the group pattern.
    return json(Jobs().JobsPull(RpcTextParam(p, 0, "Servername"), OptionalText(p, 1, "reGrpSelect")));
  });
  control.Register("NewsJobsPost", [](const json& p) {
    return json(Jobs().JobsPost(RpcTextParam(p, 0, "Servername"), OptionalText(p, 1, "reGrpSelect"),
                                OptionalText(p, 2, "reMsgSelect")));
  });
  control.Register("NewsJobsStart",
                   [](const json& p) { return json(Jobs().JobsStart(OptionalText(p, 0, "ServerList"))); });
  // This method and the next call free functions and do not pass through Jobs(), so its
  // missing-list error is not raised here.
  control.Register("ControlRunNewsPull",
                   [](const json& p) { return json(RunNewsPull(OptionalText(p, 0, "ServerList"))); });
  control.Register("ControlRunNewsPost",
                   [](const json& p) { return json(RunNewsPost(OptionalText(p, 0, "ServerList"))); });
}

}  // namespace tolvane
