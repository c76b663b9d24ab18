/*
 * Stores mails in two phases: Add writes temporary files and collects their names, and a commit
 * takes over that list and publishes it. CommitFiles syncs file contents, renames, syncs
 * directories and only then starts the actions. Result positions follow the order of the Add
 * calls, counted from 0 again after each commit.
 */
#include "store/MailFileBatch.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "config/CfgTolvane.h"
#include "core/Globals.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "platform/FileSystem.h"
#include "store/ArticleBase.h"

namespace tolvane {
namespace {

constexpr size_t kSyncThreads = 16;

}  // namespace

TMailFileBatch::~TMailFileBatch() {
  for (const TFile& f : files_) (void)platform::RemoveFile(f.name + ".tmp");
}

int TMailFileBatch::Add(const std::string& directory, std::string_view text) {
  std::string name;
  {
    // The lock covers only the choice of the name; the write below runs without it.
    std::lock_guard<std::recursive_mutex> guard(MailboxLock);
    if (CfgTolvane != nullptr) name = CfgTolvane->NewMessageFileName(platform::IncludeTrailingSlash(directory), "mail");
  }
  if (name.empty() || !platform::WriteFileNoSync(name + ".tmp", text)) {
    // A failed write may leave a partial file, and the destructor would not find it because the
    // name never enters files_.
    if (!name.empty()) (void)platform::RemoveFile(name + ".tmp");
    Log(kLogWarning, FillText(GetText("Log", "Warning.SaveMailfile.Exception", "Couldn't save mailfile: %s"),
                              {"cannot write " + (name.empty() ? directory : name)}));
    return -1;
  }
  files_.push_back({std::move(name), true});
  return static_cast<int>(files_.size()) - 1;
}

std::vector<bool> TMailFileBatch::Commit() {
  std::vector<TFile> files;
  files.swap(files_);
  return CommitFiles(files);
}

std::future<std::vector<bool>> TMailFileBatch::CommitAsync() {
  std::vector<TFile> files;
  files.swap(files_);
  // The task owns the moved list and does not capture this, so it shares no state with later Add
  // calls.
  return std::async(std::launch::async, [files = std::move(files)]() mutable { return CommitFiles(files); });
}

std::vector<bool> TMailFileBatch::CommitFiles(std::vector<TFile>& files) {
  // The syncs of the temporary files, side by side.
  std::atomic<size_t> next{0};
  auto worker = [&] {
    // The atomic counter hands each index to one thread, so no two threads write the same ok.
    for (size_t i; (i = next++) < files.size();) files[i].ok = platform::SyncFile(files[i].name + ".tmp");
  };
  std::vector<std::thread> threads;
  const size_t count = std::min(kSyncThreads, files.size());
  // Starts at 1 because the calling thread works too: 40 files use 15 new threads plus the caller,
  // one file uses none.
  for (size_t t = 1; t < count; ++t) threads.emplace_back(worker);
  worker();
  for (std::thread& t : threads) t.join();

  std::set<std::string> dirs;
  std::vector<bool> result;
  for (TFile& f : files) {
    // Renaming only after a successful sync keeps an incomplete mail from appearing under its
    // final name.
    if (f.ok) f.ok = platform::RenameFile(f.name + ".tmp", f.name);
    if (!f.ok) {
      (void)platform::RemoveFile(f.name + ".tmp");
      Log(kLogWarning, FillText(GetText("Log", "Warning.SaveMailfile.Exception", "Couldn't save mailfile: %s"),
                                {"cannot write " + f.name}));
    } else {
      dirs.insert(platform::ExtractFilePath(f.name));
    }
    result.push_back(f.ok);
  }
  for (const std::string& d : dirs) {
    if (platform::SyncDirectory(d)) continue;
    // Without the directory sync the renames are not durable: report every file of that directory as failed,
    // so nobody deletes the original.
    for (size_t i = 0; i < files.size(); ++i)
      if (result[i] && platform::ExtractFilePath(files[i].name) == d) result[i] = false;
  }
  // Runs after the directory syncs, so files they turned to false start no action.
  for (size_t i = 0; i < files.size(); ++i)
    if (result[i]) TArticleBase::StartMailAction(0, files[i].name);
  return result;
}

}  // namespace tolvane
