#include "core/ProcessObjects.h"

#include <exception>

#include "accounts/AccountControl.h"
#include "accounts/Accounts.h"
#include "core/Language.h"
#include "core/Globals.h"
#include "core/Log.h"

namespace tolvane {

// Each subsystem's single object is created, reloaded and released here, in the orders the process keeps.
// An object whose subsystem does not exist yet is simply absent.

void CreateEarlyProcessObjects() {}

void CreateProcessObjects() {
  // Accounts (sixth). The key phrase of the scrambled values is read once: it must never change while
  // accounts files exist.
  if (!Accounts) {
    Accounts = new TAccounts(MainDir + "Accounts.!!!",
                             SettingsFile().ReadString("Setup", "accounts.keyphrase", kDefaultAccountsKeyPhrase));
    Accounts->WarnIfAdministratorOpen(IPAccessAdmitsNonLoopback());
  }
}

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
  // Accounts (third).
  release([] {
    TAccounts* accounts = Accounts;
    Accounts = nullptr;
    delete accounts;
  });
}

void StartBackgroundStartupWork() {}

int ActiveNewsJobs() { return 0; }

void RegisterSubsystemControlMethods(TControlServer& control) { RegisterAccountControlMethods(control); }

}  // namespace tolvane
