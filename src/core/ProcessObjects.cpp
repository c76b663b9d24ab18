#include "core/ProcessObjects.h"

#include <exception>

#include "core/Language.h"
#include "core/Log.h"

namespace tolvane {

// Each subsystem's single object is created, reloaded and released here, in the orders the process keeps.
// An object whose subsystem does not exist yet is simply absent.

void CreateEarlyProcessObjects() {}

void CreateProcessObjects() {}

void ReloadProcessObjects() {}

void CreateLateProcessObjects() {}

void LogProcessObjectCounts(TSettingsPart /*part*/, std::string* /*statistics*/) {}

void StoreStatisticsNotice(const std::string& /*statistics*/) {}

void ReleaseProcessObjects() {
  auto release = [](auto&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      Log(kLogWarning, "ConfigShutdown: " + std::string(e.what()));
    } catch (...) {
      Log(kLogWarning, "ConfigShutdown: unknown exception");
    }
  };
  (void)release;
}

void StartBackgroundStartupWork() {}

int ActiveNewsJobs() { return 0; }

void RegisterSubsystemControlMethods(TControlServer& /*control*/) {}

}  // namespace tolvane
