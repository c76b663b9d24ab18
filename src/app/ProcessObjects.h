#pragma once
// The process-wide single objects of the subsystems (remote configuration, article base, news history, mail
// history, password file, accounts, news-job list, dial-up handler): each subsystem declares its global pointer
// in its own header; this file's implementation creates, reloads and releases whatever of them exists, in the
// specified orders.
// Main thread only.
#include <string>

#include "core/Settings.h"

namespace tolvane {

class TControlServer;

// The one place where the lower layers get what only the wiring has (the list of these hooks stands beside the
// layer order in CMakeLists.txt): the settings loader's ProcessObjectHooks (create, reload, count the process
// objects), the server logins of the remote configuration (from the password file), and the article walk and
// the stored-copy check of the news history (from the article base). Every program calls it first thing.
void WireProcessObjects();

// Process initialisation: objects that exist before the settings are read (the IP access list).
void CreateEarlyProcessObjects();

// First LoadSettings: remote configuration, article base, news history, mail history, password file, accounts.
void CreateProcessObjects();
// Later LoadSettings calls: the remote configuration reloads itself.
void ReloadProcessObjects();
// Every LoadSettings: the news-job list and the dial-up handler, when they do not exist yet.
void CreateLateProcessObjects();
// The counts LoadSettings logs for the part; the News part also opens every configured group once and adds to
// `statistics` (the daily statistics notice text) when it is not null.
void LogProcessObjectCounts(TSettingsPart part, std::string* statistics);
// Files the daily statistics notice with the collected text.
void StoreStatisticsNotice(const std::string& statistics);
// Shut-down: news history, mail history, accounts, article base, password file, news-job list, dial-up handler,
// remote configuration. Failures are logged as "ConfigShutdown: " warnings and the release goes on.
void ReleaseProcessObjects();

// Start-up work after the local servers started (the rebuild of missing global group lists).
void StartBackgroundStartupWork();
// Number of active news jobs, for the status texts.
int ActiveNewsJobs();
// Control-socket methods of the subsystems (account commands, automation methods ...).
void RegisterSubsystemControlMethods(TControlServer& control);

}  // namespace tolvane
