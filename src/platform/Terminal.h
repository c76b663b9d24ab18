#pragma once
// Reading a secret (a password) for a command-line program: on a terminal the prompt goes to standard error
// and the line is read with the terminal's echo off (restored afterwards, also when the read fails); without
// a terminal (a pipe, a file) one line of standard input is read as it is. The line end (LF, CR LF) is not
// part of the secret.
// Thread safety: for the main thread of a command-line program.
#include <string>

namespace tolvane::platform {

// True when standard input is a terminal.
bool StdinIsTerminal();
// False at the end of input before any character (nothing piped in, or the terminal closed).
bool ReadSecretLine(const std::string& prompt, std::string* secret);

}  // namespace tolvane::platform
