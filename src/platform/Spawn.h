#pragma once
// Starting external programs without a shell. The program is looked up in PATH when its name has no "/";
// the arguments reach it exactly as given, so no text (a file name, a parameter from the settings) is ever
// interpreted by a shell. The child gets the default signal dispositions and an empty signal mask, and no
// descriptor of this process except standard input, output and error.
// Thread safety: all functions may be called from any thread.
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::platform {

// Splits a parameter text into words as a shell would, without expanding anything: blanks and tabs separate
// words, double quotes group (and are removed), and a pair of adjacent quotes gives an empty word.
std::vector<std::string> SplitCommandWords(std::string_view text);

// The argument vector for an "Actions" program: `parameters` split into words, then the first "%1" (in the
// first word holding one) replaced by `fileName`, which thereby stays one argument whatever it contains.
std::vector<std::string> ActionArguments(std::string_view parameters, const std::string& fileName);

// Starts `program` with `args` (argv[1...]) and does not wait for it; the child is reaped by a detached
// thread. False, with the reason in *error, when the program cannot be started.
bool StartProgram(const std::string& program, const std::vector<std::string>& args, std::string* error);

// Starts `program` with `args` and waits for it to end. Returns its exit status (128 + signal number when a
// signal ended it), or -1 with the reason in *error when it could not be started.
int RunProgramAndWait(const std::string& program, const std::vector<std::string>& args, std::string* error);

}  // namespace tolvane::platform
