#include "platform/Spawn.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/SpawnSetup.h"

namespace tolvane::platform {
namespace {

// Repeats waitpid after an interrupting signal; another failure gives -1. Each child must be
// waited for once only, as its pid is free for reuse afterwards.
int WaitFor(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The child started, or -1 with *error set.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args, std::string* error) {
  if (program.empty()) {
    if (error != nullptr) *error = "empty program name";
    return -1;
  }
  pid_t pid = -1;
  const int rc = SpawnChild(program, args, {}, "", &pid);
  if (rc != 0) {
    if (error != nullptr) *error = program + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

}  // namespace

std::vector<std::string> SplitCommandWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // inWord is kept apart from word's length so that "" yields an empty word. The text -t "b c" ""
  // gives three words: -t, b c and an empty one. A quote left open runs to the end of the text.
  bool inWord = false, quoted = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
      if (inWord) words.push_back(std::move(word));
      // A moved-from string has no specified content, so it is cleared before the next word.
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

std::vector<std::string> ActionArguments(std::string_view parameters, const std::string& fileName) {
  std::vector<std::string> args = SplitCommandWords(parameters);
  for (std::string& a : args) {
    // Replacing after the split keeps blanks in the name from dividing it: -n %1 with "my
    // song.mid" gives two arguments, -n and my song.mid.
    const size_t pos = a.find("%1");
    if (pos != std::string::npos) {
      a.replace(pos, 2, fileName);
      break;
    }
  }
  return args;
}

bool StartProgram(const std::string& program, const std::vector<std::string>& args, std::string* error) {
  const pid_t pid = Spawn(program, args, error);
  if (pid < 0) return false;
  try {
    // The thread's only task is to collect the child, so its exit status is dropped.
    std::thread([pid] { (void)WaitFor(pid); }).detach();
  } catch (const std::exception&) {
    (void)WaitFor(pid);  // no thread to spare: wait here rather than leave a zombie
  }
  return true;
}

int RunProgramAndWait(const std::string& program, const std::vector<std::string>& args, std::string* error) {
  const pid_t pid = Spawn(program, args, error);
  if (pid < 0) return -1;
  const int status = WaitFor(pid);
  // Spawn has already filled *error when the start failed; this covers a child that started but
  // could not be collected.
  if (status < 0 && error != nullptr) *error = program + ": wait failed";
  return status;
}

}  // namespace tolvane::platform
