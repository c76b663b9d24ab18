// JSON-RPC requests on the control socket: each line of the input answered by the control server, with
// methods that read their parameters in every form (text, number, truth value, optional, by position and by
// name). Every answer is one line of valid JSON; a request with an id gets an answer with that id.
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "FuzzSupport.h"
#include "app/ControlServer.h"
#include "automation/RpcParams.h"
#include "automation/RpcText.h"

using namespace tolvane;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  static TControlServer* server = [] {
    auto* s = new TControlServer();
    s->Register("Echo", [](const json& p) { return json(RpcTextParam(p, 0, "Text")); });
    s->Register("Sum", [](const json& p) {
      return json(static_cast<int64_t>(RpcIntParam(p, 0, "A")) + RpcIntParam(p, 1, "B"));
    });
    s->Register("Flag", [](const json& p) { return json(RpcBoolParam(p, 0, "On")); });
    s->Register("Maybe", [](const json& p) {
      return json::array({RpcOptionalTextParam(p, 0, "Text"), RpcHasParam(p, 1, "More")});
    });
    s->SetParamCount("Sum", 2, 2);
    return s;
  }();
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (std::string line : fuzz::InputLines(in)) {
    line.resize(line.size() - 2);
    const std::string answer = server->HandleLine(line);
    if (answer.empty()) continue;
    if (answer.find('\n') != std::string::npos || !json::accept(answer)) std::abort();
  }
  (void)SocketTextToBytes(BytesToSocketText(in));
  (void)JsonNestsDeeperThan(in, 64);
  return 0;
}
