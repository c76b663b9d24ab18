/*
 * Binds the mail method names of the control socket to functions that read their JSON parameters
 * by position and name and pass them to the fetch, send or mail thread starters.
 */
#include "mail/MailControl.h"

#include "mail/ThreadPop3AndSmtp.h"
#include "mail/ThreadPop3Fetch.h"
#include "mail/ThreadSmtpSend.h"

namespace tolvane {

using nlohmann::json;

TControlMethods MailControlMethods() {
  return {
      {"ControlRunFetchMail",
       [](const json& p) {
         (void)StartPop3Fetch(RpcTextParam(p, 0, "Server"), RpcTextParam(p, 1, "Port"), RpcTextParam(p, 2, "User"),
                              RpcTextParam(p, 3, "Pass"), RpcTextParam(p, 4, "DestUser"));
         // The result of StartPop3Fetch is dropped, so the 1 confirms the call and says nothing
         // about the mail fetched.
         return json(1);
       }},
      {"ControlRunSendMail",
       [](const json& p) {
         (void)StartSmtpSend(RpcTextParam(p, 0, "Server"), RpcOptionalTextParam(p, 1, "Port"), "", "",
                             RpcOptionalTextParam(p, 2, "FromSelection"));
         return json(1);
       }},
      {"ControlRunSendMailAuth",
       [](const json& p) {
         (void)StartSmtpSend(RpcTextParam(p, 0, "Server"), RpcOptionalTextParam(p, 1, "Port"),
                             RpcOptionalTextParam(p, 2, "User"), RpcOptionalTextParam(p, 3, "Pass"),
                             RpcOptionalTextParam(p, 4, "FromSelection"));
         // As above, the answer does not depend on what StartSmtpSend returned.
         return json(1);
       }},
      {"ControlRunMail", [](const json& p) { return json(RunMail(RpcOptionalTextParam(p, 0, "ServerList"))); }},
  };
}

}  // namespace tolvane
