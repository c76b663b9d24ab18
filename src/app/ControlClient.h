#pragma once
// tolvanectl: the command-line client of the control socket. Its subcommands ("message", "call", "script",
// "account", ...) are rows of one table in ControlClient.cpp (name, usage lines, handler); the usage printed for a
// malformed command line is made from that table.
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
