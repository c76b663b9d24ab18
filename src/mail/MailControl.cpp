#include "mail/MailControl.h"

#include "mail/ThreadPop3Fetch.h"

namespace tolvane {

using nlohmann::json;

TControlMethods MailControlMethods() {
  return {
      {"ControlRunFetchMail",
       [](const json& p) {
         (void)StartPop3Fetch(RpcTextParam(p, 0, "Server"), RpcTextParam(p, 1, "Port"), RpcTextParam(p, 2, "User"),
                              RpcTextParam(p, 3, "Pass"), RpcTextParam(p, 4, "DestUser"));
         return json(1);
       }},
  };
}

}  // namespace tolvane
