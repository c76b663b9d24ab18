#include "servers/NewsOutbox.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "config/CfgTolvane.h"
#include "core/Globals.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "platform/Spawn.h"
#include "store/Article.h"

namespace tolvane {

namespace {

void StartOutboxAction(const std::string& fileName) {
  TIniFile& ini = SettingsFile();
  const std::string exec = ini.ReadString("Actions", "news.out.exec", "");
  if (exec.empty()) return;
  const std::string pars = ini.ReadString("Actions", "news.out.pars", "");
  std::string error;
  // The file name becomes one argument of its own; no shell sees it.
  if (!platform::StartProgram(exec, platform::ActionArguments(pars, fileName), &error))
    Log(kLogWarning, "news.out.exec: " + exec + ": " + error);
}

}  // namespace

bool SaveNewsToOutbox(std::string directory, std::string text, int generateMid, std::string* fileName) {
  try {
    directory = platform::IncludeTrailingSlash(std::move(directory));
    if (generateMid == 1) {
      const std::string fqdn = Settings.fqdn.Get();
      if (fqdn.find('.', 1) != std::string::npos) {
        TArticle art(text);
        int32_t index = -1;
        std::string value;
        art.GetHeaderLine("Message-ID:", index, value);
        if (index < 0) text = "Message-ID: " + GenerateMID(fqdn) + "\r\n" + text;
      }
    }
    if (CfgTolvane == nullptr) throw std::runtime_error("no remote configuration");
    // The text goes to the disk under a name of its own that no reader lists; NewsOutboxLock is held only
    // while the number is taken and the file renamed to it, so a writer never waits for another's disk.
    static std::atomic<uint64_t> temporaries{0};
    const std::string temporary = directory + ".new-" + std::to_string(platform::ThreadId()) + "-" +
                                  std::to_string(temporaries.fetch_add(1)) + ".tmp";
    if (!platform::WriteFileNoSync(temporary, text) || !platform::SyncFile(temporary)) {
      (void)platform::RemoveFile(temporary);
      throw std::runtime_error("cannot write " + temporary);
    }
    std::string name;
    {
      std::lock_guard<std::recursive_mutex> guard(NewsOutboxLock);
      name = CfgTolvane->NewMessageFileName(directory, "news");
      if (!platform::RenameFile(temporary, name)) {
        (void)platform::RemoveFile(temporary);
        throw std::runtime_error("cannot write " + name);
      }
    }
    if (!platform::SyncDirectory(directory)) throw std::runtime_error("cannot sync " + directory);
    if (fileName != nullptr) *fileName = name;
    StartOutboxAction(name);
    return true;
  } catch (const std::exception& e) {
    std::string msg = GetText("Log", "Warning.SaveNewsfile.Exception", "Couldn't save newsfile: %s");
    const size_t at = msg.find("%s");
    if (at != std::string::npos) msg.replace(at, 2, e.what());
    Log(kLogWarning, msg);
    return false;
  }
}

}  // namespace tolvane
