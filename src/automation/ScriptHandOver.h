#pragma once
// Handing a script from a second tolvane to the running instance of the same installation, and starting the
// scripts named on the command line.
//
// The hand-over text (the CopyData block with dwData 1): the script name; then, only when parameters were given,
// a line feed and the parameter text (parameters separated by CR); then a form feed, the wait flag "0" or "1",
// another form feed, and the sender's single-instance name. The receiver acts only on a block whose name is its
// own, so installations in different directories ignore each other's hand-overs.
//
// Thread safety: BuildHandOverText and ParseHandOverText are pure. THandOver is main thread only.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tolvane {

// Called once with the start's result: without wait right after the start, with wait when the script has
// ended (at once when it could not be started). May be called from any thread.
using TScriptDone = std::function<void(int result)>;
// StartScript(name, parameters, wait): the script runner's entry; the wiring fills it in.
using TStartScript =
    std::function<void(const std::string& name, const std::string& parameters, bool wait, TScriptDone done)>;

std::string BuildHandOverText(const std::string& script, const std::string& parameters, bool wait,
                              const std::string& instanceName);

struct THandOverRequest {
  std::string script;
  std::string parameters;
  bool wait = false;
};

// The receiver's checks: split at the first form feed (ignored when there is none or it comes first); of the
// rest (at most 255 characters) the first character is the wait flag, and the text after its last form feed,
// trimmed, must be `ownInstanceName`. The part before the form feed splits at its first line feed into the
// script name and the parameters (at most 255 characters). False (outputs untouched) when the block is ignored.
[[nodiscard]] bool ParseHandOverText(std::string_view text, std::string_view ownInstanceName, THandOverRequest* out);

// The CopyData and ControlRunScript methods of the control socket. CopyData: (dwData, text) -> the start's result, or
// null for a block that is ignored. `reply` may be called later (with wait, after the script ended).
class THandOver {
 public:
  THandOver(std::string ownInstanceName, TStartScript startScript)
      : ownName_(std::move(ownInstanceName)), startScript_(std::move(startScript)) {}
  void CopyData(const nlohmann::json& params, std::function<void(nlohmann::json)> reply);
  // The ControlRunScript method: (Skript, Parameter, Wait) -> 0, with Wait answered when the script has ended.
  // With `answerResult` the answer is the start's result instead: -1 when the script was not found or not
  // started.
  void RunScript(const nlohmann::json& params, std::function<void(nlohmann::json)> reply, bool answerResult = false);

 private:
  std::string ownName_;
  TStartScript startScript_;
};

}  // namespace tolvane
