/*
 * Registers the control method "ControlBackup" and does its work on a separate thread, which packs
 * the tree under MainDir into one tar archive. The method checks the request and starts the
 * thread; the thread sends the reply once the archive is finished or has failed. The walk goes
 * through the directories recursively and collects the history files in a list, which is copied
 * after everything else. The history hold and ArticleSaveLock are kept from before the walk until
 * the archive is finished.
 */
#include "app/BackupMethod.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/ControlServer.h"
#include "config/CfgTolvane.h"
#include "core/Globals.h"
#include "core/Log.h"
#include "history/MailHistoryRecords.h"
#include "history/NewsHistoryRecords.h"
#include "platform/FileSystem.h"
#include "platform/TarArchive.h"
#include "store/ArticleBase.h"
#include "transfer/BaseThread.h"

namespace tolvane {

using nlohmann::json;

namespace {

class TThreadBackup : public TBaseThread {
 public:
  TThreadBackup(std::string file, TControlServer::TReply reply)
      : TBaseThread("{backup}"), file_(std::move(file)), reply_(std::move(reply)) {}

 protected:
  void Execute() override {
    LogStart();
    std::string error;
    int64_t bytes = 0;
    // An exception becomes error text like any other failure, so the caller still gets a reply and
    // LogEnd is reached.
    try {
      bytes = Backup(&error);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (error.empty()) {
      Log(kLogInfo, "Backup written to " + file_ + " (" + std::to_string(bytes) + " bytes)");
      reply_(json{{"file", file_}, {"bytes", bytes}});
    } else {
      Log(kLogError, "Backup to " + file_ + " failed: " + error);
      reply_(json{{"error", error}});
    }
    LogEnd();
  }

 private:
  int64_t Backup(std::string* error) {
    // The history's files stay put from here on; then no article is stored until the copy is complete.
    std::unique_lock<std::mutex> historyFiles;
    if (NewsHistory != nullptr) historyFiles = NewsHistory->HoldFiles();
    std::lock_guard<std::recursive_mutex> saves(ArticleSaveLock);
    // Must come before the walk, so that the archive gets the file as saved here.
    if (MailHistory != nullptr) MailHistory->SaveFile();
    platform::TTarWriter tar;
    if (!tar.Open(file_)) {
      *error = tar.Error();
      return 0;
    }
    std::vector<std::pair<std::string, std::string>> history;  // member name, path: copied last
    bool ok = Walk(tar, MainDir, "", &history);
    for (const auto& [name, path] : history) ok = ok && tar.AddFile(name, path);
    // When the tar writer reports no error of its own, the failure came from HoldFlushed refusing
    // a group.
    if (!ok || !tar.Finish()) {
      *error = tar.Error().empty() ? "a group could not be flushed" : tar.Error();
      return 0;
    }
    return tar.Bytes();
  }

  // Left out: what belongs to this run only, temporaries, and the archive itself.
  bool Skipped(const std::string& path, const std::string& name) const {
    // Names are matched at every depth. The path tests matter when the archive is written
    // somewhere below MainDir.
    return name == "tolvane.sock" || name == ".tolvane.lock" || path == file_ || path == file_ + ".tmp" ||
           (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0);
  }

  bool Walk(platform::TTarWriter& tar, const std::string& dir, const std::string& prefix,
            std::vector<std::pair<std::string, std::string>>* history) {
    std::vector<std::string> names = platform::ListDirectory(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string path = dir + name, member = prefix + name;
      if (Skipped(path, name)) continue;
      if (!platform::DirectoryExists(path)) {
        // Directory paths carry a trailing slash here, so this matches only if GroupsDir is
        // spelled the same way.
        if (dir == GroupsDir && name.rfind("Hist", 0) == 0)
          history->push_back({member, path});
        else if (!tar.AddFile(member, path))
          return false;
        continue;
      }
      auto copy = [&] { return tar.AddDirectory(member, path) && Walk(tar, path + "/", member + "/", history); };
      // A configured group is flushed and held while its files are copied.
      if (dir == GroupsDir && CfgTolvane != nullptr && ArticleBase != nullptr && CfgTolvane->GroupIndex(name) >= 0) {
        // A negative handle falls through to the plain copy below.
        const int32_t handle = ArticleBase->Open(name);
        if (handle >= 0) {
          bool copied = false;
          const bool held = ArticleBase->HoldFlushed(handle, [&] { copied = copy(); });
          // Closed before the results are checked, so a failed copy does not leave the group open.
          ArticleBase->Close(handle);
          if (!held || !copied) return false;
          continue;
        }
      }
      if (!copy()) return false;
    }
    return true;
  }

  const std::string file_;
  const TControlServer::TReply reply_;
};

}  // namespace

void RegisterBackupMethod(TControlServer& control) {
  control.RegisterDeferred("ControlBackup", [](const json& p, TControlServer::TReply reply) {
    const std::string file = RpcTextParam(p, 0, "file");
    // The empty test comes first because file[0] and back() need a character. "/var/b.tar" passes;
    // "b.tar" and "/var/" are refused.
    if (file.empty() || file[0] != '/' || file.back() == '/')
      return reply(json{{"error", "file: the archive needs an absolute file name"}});
    if (MaintenanceCount > 0) return reply(json{{"error", "a purge or rebuild runs; try again when it has ended"}});
    if (!(new TThreadBackup(file, reply))->Start()) reply(json{{"error", "the backup thread could not start"}});
  });
  control.SetParamCount("ControlBackup", 1, 1);
}

}  // namespace tolvane
