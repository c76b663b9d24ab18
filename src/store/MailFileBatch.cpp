/*
 * Turns mail texts into files and tells the caller, file by file, which ones are in place. Add
 * collects written temporary files in files_; Commit and CommitAsync swap that list out and pass
 * it to CommitFiles, which works on it alone. There each entry's ok flag carries a failure from
 * one stage to the next, so a file that failed a sync is neither entered in the history nor
 * renamed. Recover later reads the digest Add put into a temporary name to decide what becomes of
 * a leftover.
 */
#include "store/MailFileBatch.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include "config/CfgTolvane.h"
#include "core/Globals.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "history/MailHistoryRecords.h"
#include "platform/FileSystem.h"
#include "store/ArticleBase.h"

namespace tolvane {
namespace {

constexpr size_t kSyncThreads = 16;

}  // namespace

TMailFileBatch::~TMailFileBatch() {
  // Both commits swap files_ out first, so only files never handed to a commit are still listed
  // here.
  for (const TFile& f : files_) (void)platform::RemoveFile(f.temp);
}

int TMailFileBatch::Add(const std::string& directory, std::string_view text, const std::string& key) {
  std::string name;
  {
    std::lock_guard<std::recursive_mutex> guard(MailboxLock);
    // Without a configuration the name stays empty, and the test below then returns -1 before
    // anything is written.
    if (CfgTolvane != nullptr) name = CfgTolvane->NewMessageFileName(platform::IncludeTrailingSlash(directory), "mail");
  }
  const std::string temp = name + (key.empty() ? "" : "." + TMailHistoryRecords::DigestHex(key)) + ".tmp";
  if (name.empty() || !platform::WriteFileNoSync(temp, text)) {
    if (!name.empty()) (void)platform::RemoveFile(temp);
    Log(kLogWarning, FillText(GetText("Log", "Warning.SaveMailfile.Exception", "Couldn't save mailfile: %s"),
                              {"cannot write " + (name.empty() ? directory : name)}));
    return -1;
  }
  files_.push_back({std::move(name), key, temp, true});
  // files_ only grows until a commit takes it, so this position is also the file's index in the
  // commit's result.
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
  // The lambda owns the list and does not capture this, so new files can be added while it runs.
  return std::async(std::launch::async, [files = std::move(files)]() mutable { return CommitFiles(files); });
}

std::vector<bool> TMailFileBatch::CommitFiles(std::vector<TFile>& files) {
  // The syncs of the temporary files, side by side.
  std::atomic<size_t> next{0};
  auto worker = [&] {
    // The atomic increment hands each index to one worker only, so no two threads write the same
    // ok flag.
    for (size_t i; (i = next++) < files.size();) files[i].ok = platform::SyncFile(files[i].temp);
  };
  std::vector<std::thread> threads;
  const size_t count = std::min(kSyncThreads, files.size());
  // Counting starts at 1 because the calling thread works too: 5 files start 4 threads, 40 files
  // start 15, and an empty batch none.
  for (size_t t = 1; t < count; ++t) threads.emplace_back(worker);
  worker();
  for (std::thread& t : threads) t.join();

  // Keyed files: their temporary names are made durable, then the history with their keys (the commit point).
  std::set<std::string> keyedDirs;
  for (const TFile& f : files)
    if (f.ok && !f.key.empty()) keyedDirs.insert(platform::ExtractFilePath(f.name));
  for (const std::string& d : keyedDirs)
    if (!platform::SyncDirectory(d))
      for (TFile& f : files)
        if (!f.key.empty() && platform::ExtractFilePath(f.name) == d) f.ok = false;
  bool keysAdded = false;
  if (MailHistory != nullptr) {
    // AddUIDL stands left of the ||, so it runs for every file; the other way round, the first key
    // added would skip the rest.
    for (const TFile& f : files)
      if (f.ok && !f.key.empty()) keysAdded = MailHistory->AddUIDL(f.key) || keysAdded;
    if (keysAdded) {
      try {
        MailHistory->SaveFile();
      } catch (const std::exception& e) {
        Log(kLogError, std::string("Mail history not saved: ") + e.what());
      }
    }
  }

  std::set<std::string> dirs;
  std::vector<bool> result;
  for (TFile& f : files) {
    if (f.ok) f.ok = platform::RenameFile(f.temp, f.name);
    if (!f.ok) {
      (void)platform::RemoveFile(f.temp);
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
  // A key stands for a stored mail only: the keys of files that are not in place go again.
  bool keysRemoved = false;
  // keysAdded is set only where MailHistory was not null, so the pointer needs no second test
  // here.
  if (keysAdded)
    for (size_t i = 0; i < files.size(); ++i)
      if (!result[i] && !files[i].key.empty()) keysRemoved = MailHistory->RemoveUIDL(files[i].key) || keysRemoved;
  if (keysRemoved) {
    try {
      MailHistory->SaveFile();
    } catch (const std::exception& e) {
      Log(kLogError, std::string("Mail history not saved: ") + e.what());
    }
  }
  // Runs last, when no later step can turn a result to false any more.
  for (size_t i = 0; i < files.size(); ++i)
    if (result[i]) TArticleBase::StartMailAction(0, files[i].name);
  return result;
}

int TMailFileBatch::Recover(const std::string& directory) {
  const std::string dir = platform::IncludeTrailingSlash(directory);
  constexpr size_t kHexDigits = 32;
  int placed = 0;
  for (const std::string& name : platform::ListDirectory(dir)) {
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".tmp") != 0) continue;
    const std::string stem = name.substr(0, name.size() - 4);
    // "a.msg." + 32 digits + ".tmp" splits into the digest and "a.msg"; a keyless "a.msg.tmp"
    // yields "msg", 3 characters instead of 32, and is removed.
    const size_t dot = stem.rfind('.');
    const std::string hex = dot == std::string::npos ? "" : stem.substr(dot + 1);
    const std::string final = dot == std::string::npos ? "" : stem.substr(0, dot);
    // A final name that already exists is not overwritten; the temporary file is removed instead.
    const bool committed = hex.size() == kHexDigits && !final.empty() && MailHistory != nullptr &&
                           MailHistory->ContainsDigestHex(hex) && !platform::FileExists(dir + final);
    if (committed && platform::RenameFile(dir + name, dir + final)) {
      ++placed;
      Log(kLogInfo, "Mail file " + dir + final + " put in place after a crash");
    } else {
      (void)platform::RemoveFile(dir + name);
    }
  }
  if (placed > 0) (void)platform::SyncDirectory(dir);
  return placed;
}

}  // namespace tolvane
