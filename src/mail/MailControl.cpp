/*
 * Maps the mail methods of the control socket to the functions that start the transfers. Each
 * handler reads its parameters, passes them on and returns a JSON number. Three of them return a
 * fixed 1, and ControlRunMail returns the result of RunMail.
 */
#include "mail/MailControl.h"

#include "mail/ThreadPop3AndSmtp.h"
#include "mail/ThreadPop3Fetch.h"
#include "mail/ThreadSmtpSend.h"

namespace tolvane {

using nlohmann::json;

namespace {

// An optional text parameter ("" when it is not given).
std::string OptionalText(const json& p, size_t index, const char* name) {
  // Parameters may come as an array, found by the index counted from 0, or as an object, found by
  // name. Anything else counts as not given.
  const bool given = p.is_array() ? p.size() > index : p.is_object() && p.contains(name);
  return given ? RpcTextParam(p, index, name) : std::string();
}

}  // namespace

TControlMethods MailControlMethods() {
  return {
      {"ControlRunFetchMail",
       [](const json& p) {
         (void)StartPop3Fetch(RpcTextParam(p, 0, "Server"), RpcTextParam(p, 1, "Port"), RpcTextParam(p, 2, "User"),
                              RpcTextParam(p, 3, "Pass"), RpcTextParam(p, 4, "DestUser"));
         // The result of the start call is dropped, so 1 does not tell whether the fetch began.
         return json(1);
       }},
      {"ControlRunSendMail",
       [](const json& p) {
         (void)StartSmtpSend(RpcTextParam(p, 0, "Server"), OptionalText(p, 1, "Port"), "", "",
                             OptionalText(p, 2, "FromSelection"));
         return json(1);
       }},
      {"ControlRunSendMailAuth",
       [](const json& p) {
         (void)StartSmtpSend(RpcTextParam(p, 0, "Server"), OptionalText(p, 1, "Port"), OptionalText(p, 2, "User"),
                             OptionalText(p, 3, "Pass"), OptionalText(p, 4, "FromSelection"));
         return json(1);
       }},
      {"ControlRunMail", [](const json& p) { return json(RunMail(OptionalText(p, 0, "ServerList"))); }},
  };
}

}  // namespace tolvane
