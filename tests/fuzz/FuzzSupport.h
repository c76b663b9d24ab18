#pragma once
// What the fuzz targets share: one MainDir for the whole run, a session with a local server over loopback,
// and a scripted remote server that answers with the input. Not thread-safe: a fuzz target runs its inputs
// one after the other.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {
class TSrvBase;
}

namespace tolvane::fuzz {

// The input cut into lines at LF (each given back with CR LF), for the targets that take a line at a time.
std::vector<std::string> InputLines(std::string_view data);

// Every target gets SetUpMainDir() before its first input unless it defines LLVMFuzzerInitialize itself.

// Makes a temporary MainDir for the run ("Tolvane.ini" from `ini`, "Groups.hst" from `groups`) and creates
// the process objects on it, as the program does at start. Nothing is logged (the log would only grow).
void SetUpMainDir(const std::string& ini = "", const std::vector<std::string>& groups = {});
const std::string& MainDirPath();

// Every `every` calls, removes the files of the directory (stored mails, queued files), so that a run of a
// million inputs does not fill the disk with what the inputs stored.
void ClearFilesEvery(const std::string& dir, int every);

// One client session with the local server at `port`: sends `data` as it comes, ends the sending side and
// reads everything the server answers until it closes the connection (bounded in time).
void RunServerSession(int port, std::string_view data);

// Opens the local server (IP access from the default rules) and keeps it open for the whole run (closed at
// exit, before the process objects go); its port.
int ServeForTheRun(std::unique_ptr<TSrvBase> server);

// A remote server for the client targets: every connection is answered with the whole input at once (the
// greeting and every reply, in order), then the sending side is closed and the client's commands are read
// until it closes.
class TUpstream {
 public:
  TUpstream();
  ~TUpstream();
  std::string PortText() const;
  // The bytes the next connection gets.
  void Play(std::string_view data);
  // The one upstream of the run (made at first use, stopped at exit).
  static TUpstream& Shared();

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

}  // namespace tolvane::fuzz
