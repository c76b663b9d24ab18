/*
 * Gives the fuzz targets their surroundings: a main directory with the process objects, a local
 * server that stays open, and a scripted remote server that replays the input. What is set up once
 * is torn down by exit handlers, which run in reverse order of registration, so SetUpMainDir has
 * to come before ServeForTheRun and before the first use of the shared upstream.
 */
#include "FuzzSupport.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "accounts/IPAccessCheck.h"
#include "app/ProcessObjects.h"
#include "core/Globals.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/TextLines.h"
#include "platform/FileSystem.h"
#include "servers/SrvBase.h"
#include "support/LoopbackClient.h"
#include "support/ScriptedServer.h"
#include "support/TestMainDir.h"

namespace tolvane::fuzz {

namespace {
// Null until SetUpMainDir has run, so MainDirPath must not be called earlier.
test::TTestMainDir* gMainDir = nullptr;
}  // namespace

std::vector<std::string> InputLines(std::string_view data) {
  std::vector<std::string> lines = SplitLfLines(data);
  for (std::string& l : lines) l += "\r\n";
  return lines;
}

void SetUpMainDir(const std::string& ini, const std::vector<std::string>& groups) {
  gMainDir = new test::TTestMainDir(ini);  // kept for the whole run
  std::string list;
  for (const std::string& g : groups) list += g + "\r\n";
  if (!groups.empty()) (void)platform::WriteFileAtomic(MainDir + "Groups.hst", list);
  LogFileMask = 0;
  LogViewMask = 0;
  Settings.localTimeoutQuitDelay = 0;
  Settings.remoteTimeoutConnect = 5;
  Settings.remoteTimeoutCommand = 5;
  CreateProcessObjects();
  std::atexit([] {
    // The process objects go first, while their directory still exists.
    ReleaseProcessObjects();
    delete gMainDir;
  });
}

int ServeForTheRun(std::unique_ptr<TSrvBase> server) {
  static std::unique_ptr<TSrvBase> kept;
  CreateIPAccessCheck();  // from the default rules: the machine itself may do everything
  kept = std::move(server);
  kept->Open();
  std::atexit([] { kept.reset(); });  // its connections end before the process objects go
  return kept->Port();
}

const std::string& MainDirPath() { return gMainDir->path(); }

void ClearFilesEvery(const std::string& dir, int every) {
  static std::map<std::string, int> calls;
  // Counted per directory: with every at 100, calls 100 and 200 clear it. Zero is not allowed, as
  // it would divide by zero.
  if (++calls[dir] % every != 0) return;
  for (const std::string& name : platform::ListDirectory(dir)) (void)platform::RemoveFile(dir + name);
}

void RunServerSession(int port, std::string_view data) {
  test::TLoopbackClient c(port);
  if (!c.connected()) return;
  (void)c.Send(data);
  // Tells the server that no more input follows, so it need not wait for another command.
  c.ShutdownWrite();
  (void)c.WaitClosed(10000);
}

struct TUpstream::TImpl {
  std::mutex mutex;
  std::string next;
  // Declared last and so destroyed first, before the mutex and the text that its connections use.
  std::unique_ptr<test::TScriptedServer> server;
};

TUpstream::TUpstream() : impl_(std::make_unique<TImpl>()) {
  TImpl* impl = impl_.get();
  impl->server = std::make_unique<test::TScriptedServer>(
      [impl](test::TScriptedPeer& p) {
        std::string data;
        {
          std::lock_guard<std::mutex> guard(impl->mutex);
          // Copied under the lock and sent after it is released, so a slow client does not hold up
          // Play. The text stays, so later connections get it again until Play replaces it.
          data = impl->next;
        }
        (void)p.Send(data);
        p.ShutdownWrite();
        (void)p.WaitClosed(10000);
      },
      1 << 30);
}

TUpstream::~TUpstream() = default;

std::string TUpstream::PortText() const { return impl_->server->portText(); }

TUpstream& TUpstream::Shared() {
  static std::unique_ptr<TUpstream> upstream;
  if (!upstream) {
    upstream = std::make_unique<TUpstream>();
    std::atexit([] { upstream.reset(); });
  }
  return *upstream;
}

void TUpstream::Play(std::string_view data) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->next.assign(data);
}

}  // namespace tolvane::fuzz

// The default set-up of a target; a target's own definition replaces this weak one.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int*, char***) {
  tolvane::fuzz::SetUpMainDir();
  return 0;
}
