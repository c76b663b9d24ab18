#pragma once
// tolvanectl: the command-line client of the control socket.
//   tolvanectl [--main-dir DIR] message CMD [PARAM]   sends a control message and prints its result
//   tolvanectl [--main-dir DIR] call METHOD [ARG ...]  calls a method and prints its result as JSON
//   tolvanectl [--main-dir DIR] account list|add|passwd|set|delete ...  the account methods (texts only)
//   tolvanectl [--main-dir DIR] script [/w] NAME [PARAM ...]   starts a script (the parameters joined by CR)
//   tolvanectl [--main-dir DIR] stop-scripts                   signals the running scripts to stop
#include <string>
#include <vector>

namespace tolvane {

int RunTolvaneCtl(int argc, char** argv);

// Sends one request line to the socket and returns the answer line; false (with *error) when not answered.
// Waits up to `timeoutMs` for the answer; kWaitForEverMs waits as long as it takes.
inline constexpr int kWaitForEverMs = 0x7FFFFFFF;
bool ControlCall(const std::string& socketPath, const std::string& request, std::string* answer, std::string* error,
                 int timeoutMs = 120000);

}  // namespace tolvane
