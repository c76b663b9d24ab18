#include "platform/Terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace tolvane::platform {

bool StdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

bool ReadSecretLine(const std::string& prompt, std::string* secret) {
  secret->clear();
  const bool terminal = StdinIsTerminal();
  termios saved{};
  bool echoOff = false;
  if (terminal) {
    // Echo off before the prompt shows, so nothing typed after the prompt is echoed or discarded.
    if (::tcgetattr(STDIN_FILENO, &saved) == 0) {
      termios quiet = saved;
      quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
      quiet.c_lflag |= ECHONL;
      echoOff = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
  }
  bool any = false;
  for (int c; (c = std::getchar()) != EOF;) {
    any = true;
    if (c == '\n') break;
    *secret += static_cast<char>(c);
  }
  if (echoOff) (void)::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  if (!secret->empty() && secret->back() == '\r') secret->pop_back();
  return any;
}

}  // namespace tolvane::platform
