// POP3 fetch benchmark: fetches every mail of a remote POP3 mailbox into the empty admin mailbox of a fresh
// data directory, with the mails left on the server (so that every run fetches the same mails), once for each
// "pop3.pipeline" value given, and prints mails per second. Each stored mail is durable before the fetch ends.
// Usage: bench_pop3_fetch HOST:PORT USER PASSWORD [PIPELINE ...]   (default pipelines: 1 8)
// bench/pop3_fetch_vs_fetchmail.sh runs it beside fetchmail against the same private Dovecot.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/ProcessObjects.h"
#include "core/Directories.h"
#include "core/Globals.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "history/MailHistoryRecords.h"
#include "mail/ClientPOP3.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"

using namespace tolvane;

namespace {

using Clock = std::chrono::steady_clock;

size_t MailFiles(const std::string& dir) {
  size_t n = 0;
  for (const std::string& name : platform::ListDirectory(dir))
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".msg") == 0) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_pop3_fetch HOST:PORT USER PASSWORD [PIPELINE ...]\n");
    return 2;
  }
  const std::string hostPort = argv[1];
  const std::string host = hostPort.substr(0, hostPort.find(':'));
  const std::string port = hostPort.find(':') == std::string::npos ? "pop3" : hostPort.substr(hostPort.find(':') + 1);
  std::vector<int> pipelines;
  for (int i = 4; i < argc; ++i) pipelines.push_back(std::atoi(argv[i]));
  if (pipelines.empty()) pipelines = {1, 8};

  const char* tmp = std::getenv("TMPDIR");
  const std::string base = platform::IncludeTrailingSlash(
      std::string(tmp && *tmp ? tmp : "/tmp") + "/tolvane-bench-pop3-" + std::to_string(platform::ThreadId()));
  std::filesystem::remove_all(base);
  std::string error;
  if (!platform::ForceDirectories(base) || !InitDirectories(base, &error)) {
    std::fprintf(stderr, "cannot set up %s %s\n", base.c_str(), error.c_str());
    return 1;
  }
  LogViewMask = 0;
  LogThreadMask = 0;
  LogFileMask = kLogError | kLogWarning;
  CreateProcessObjects();
  const std::string box = MailsDir + "admin/";
  int status = 0;
  for (int pipeline : pipelines) {
    std::filesystem::remove_all(box);
    platform::ForceDirectories(box);
    Settings.pop3Pipeline = pipeline;
    // Every run fetches the same mails: the unique ids of the last one are forgotten.
    if (MailHistory != nullptr) {
      MailHistory->ClearAll();
      MailHistory->SaveFile();
    }
    // The removal of the previous run's files is written out before the clock starts.
    (void)platform::SyncFileSystem(box);
    const auto start = Clock::now();
    {
      TClientPOP3 client(host, "", "admin", argv[3], argv[2], port);
      if (!client.Connect()) {
        std::fprintf(stderr, "login to %s failed\n", hostPort.c_str());
        status = 1;
        break;
      }
      client.FetchMail(true, "admin", "*");
      client.Disconnect();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const size_t n = MailFiles(box);
    std::printf("pop3.pipeline=%-3d %6zu mails in %7.3f s  %9.0f mails/s\n", pipeline, n, seconds, n / seconds);
  }
  ReleaseProcessObjects();
  std::filesystem::remove_all(base);
  return status;
}
