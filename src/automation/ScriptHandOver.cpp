/*
 * Builds and parses the hand-over text and serves the two script-starting control methods.
 * CopyData parses a received block and passes it on only if it is meant for this instance;
 * RunScript takes the same three values as separate parameters. Both end in startScript_, whose
 * completion callback sends the reply.
 */
#include "automation/ScriptHandOver.h"

#include <exception>

#include "automation/RpcParams.h"
#include "core/Globals.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "platform/FileSystem.h"

namespace tolvane {

using nlohmann::json;

namespace {
constexpr size_t kMaxHandOverTail = 255;
constexpr size_t kMaxParameters = 255;
}  // namespace

std::string BuildHandOverText(const std::string& script, const std::string& parameters, bool wait,
                              const std::string& instanceName) {
  // The script name and parameters must hold no form feed, because the parser splits at the first
  // one.
  std::string text = script;
  if (!parameters.empty()) text += '\n' + parameters;
  text += '\f';
  text += wait ? '1' : '0';
  text += '\f';
  return text + instanceName;
}

bool ParseHandOverText(std::string_view text, std::string_view ownInstanceName, THandOverRequest* out) {
  const size_t ff = text.find('\f');
  if (ff == std::string_view::npos || ff == 0) return false;
  // The cut comes before the name is taken, so flag, form feed and name share the 255 characters.
  const std::string_view rest = text.substr(ff + 1, kMaxHandOverTail);
  const bool wait = !rest.empty() && rest[0] == '1';
  const size_t lastFf = rest.rfind('\f');
  // For "1", form feed, "Main" the name is "Main"; without a second form feed the whole rest, flag
  // included, is compared.
  const std::string_view name = lastFf == std::string_view::npos ? rest : rest.substr(lastFf + 1);
  if (Trim(name) != ownInstanceName) return false;
  const std::string_view head = text.substr(0, ff);
  const size_t lf = head.find('\n');
  // Without a line feed, lf is npos and the whole head is the script name.
  out->script = std::string(head.substr(0, lf));
  out->parameters = lf == std::string_view::npos ? std::string() : std::string(head.substr(lf + 1, kMaxParameters));
  out->wait = wait;
  return true;
}

void THandOver::CopyData(const json& params, std::function<void(json)> reply) {
  // Read outside the try block, so wrong parameters throw to the caller instead of being answered
  // with null.
  const int dwData = RpcIntParam(params, 0, "dwData");
  const std::string text = RpcTextParam(params, 1, "text");
  try {
    Log(kLogDebug, "WMCopyDataX(" + std::to_string(dwData) + ", " + PrintableForLog(text) + ")");
    if (dwData != 1) {
      Log(kLogError, "WMCopyData ( " + std::to_string(dwData) + " ) : unknown message ID received");
      reply(json());
      return;
    }
    THandOverRequest request;
    if (!ParseHandOverText(text, ownName_, &request)) {
      reply(json());
      return;
    }
    startScript_(request.script, request.parameters, request.wait, [reply](int result) { reply(json(result)); });
  } catch (const std::exception& e) {
    Log(kLogError, "Msg.WMCopyData.Exception: " + std::string(e.what()));
    reply(json());
  }
}

void THandOver::RunScript(const json& params, std::function<void(json)> reply, bool answerResult) {
  const char* method = answerResult ? "StartScript" : "ControlRunScript";
  if (params.is_array() && params.size() != 3)
    throw TControlError(kRpcInvalidParams,
                        std::string(method) + " takes 3 parameter(s), got " + std::to_string(params.size()));
  const std::string name = RpcTextParam(params, 0, "Skript"), parameters = RpcTextParam(params, 1, "Parameter");
  const bool wait = RpcBoolParam(params, 2, "Wait");
  // Without answerResult a start result of -1 is also answered as 0.
  startScript_(name, parameters, wait, [reply, answerResult](int result) { reply(json(answerResult ? result : 0)); });
}

}  // namespace tolvane
