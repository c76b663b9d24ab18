#include "app/ProcessObjects.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "accounts/AccountControl.h"
#include "accounts/Accounts.h"
#include "accounts/IPAccessCheck.h"
#include "accounts/LoginControl.h"
#include "accounts/PasswordFile.h"
#include "app/ControlServer.h"
#include "app/NewsMethods.h"
#include "config/CfgTolvane.h"
#include "core/DateTime.h"
#include "core/Globals.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "filters/MailFilterControl.h"
#include "history/MailHistoryRecords.h"
#include "history/NewsHistoryRecords.h"
#include "mail/MailControl.h"
#include "maintenance/MaintenanceTasks.h"
#include "platform/FileSystem.h"
#include "store/ArticleBase.h"
#include "store/MailFileBatch.h"
#include "store/Notices.h"
#include "transfer/NewsJobs.h"
#include "transfer/RasDialer.h"

namespace tolvane {

// Each subsystem's single object is created, reloaded and released here, in the orders the process keeps.
// An object whose subsystem does not exist yet is simply absent.

void CreateEarlyProcessObjects() { CreateIPAccessCheck(); }

void CreateProcessObjects() {
  // Remote configuration (first), with the internal groups in its group list.
  if (CfgTolvane == nullptr) CfgTolvane = new TCfgTolvane(InternalGroupNames());
  // Article base (second).
  if (ArticleBase == nullptr) ArticleBase = new TArticleBase();
  // News history (third): loads its chunk files, or rebuilds them from the store when one is missing.
  if (NewsHistory == nullptr) {
    NewsHistory = new TNewsHistoryRecords(GroupsDir, Settings.historyChunkBits.load());
    // The groups its load opened may have recovered records whose entries a crash lost.
    ArticleBase->EnterRecoveredInHistory();
  }
  // Mail history (fourth).
  if (MailHistory == nullptr) MailHistory = new TMailHistoryRecords(MailsDir);
  // Password file (fifth).
  if (PasswordFile == nullptr)
    PasswordFile = new TPasswordFile(MainDir + "Password.!!!", TPasswordKeyMaterial::FromSettings(SettingsFile()));
  // Accounts (sixth). The key phrase of the scrambled values is read once: it must never change while
  // accounts files exist.
  if (!Accounts) {
    Accounts = new TAccounts(MainDir + "Accounts.!!!",
                             SettingsFile().ReadString("Setup", "accounts.keyphrase", kDefaultAccountsKeyPhrase));
    Accounts->WarnIfAdministratorOpen(IPAccessAdmitsNonLoopback());
    // Mail files a crash left half committed: in place when the mail history knows them, else removed.
    TAccounts::TIdList ids;
    {
      std::lock_guard<std::recursive_mutex> guard(AccountsLock);
      Accounts->SnapshotOfIDs(&ids);
    }
    for (const auto& [section, id] : ids)
      if (Accounts->HasMailbox(id)) (void)TMailFileBatch::Recover(Accounts->MailboxPath(id));
  }
}

void ReloadProcessObjects() {
  if (CfgTolvane != nullptr) CfgTolvane->LoadAll();
  if (NewsJobs != nullptr) NewsJobs->DropJobsOfRemovedServers();
}

void CreateLateProcessObjects() {
  // News-job list; it tells the remote configuration how many threads a server's jobs want.
  if (NewsJobs == nullptr) NewsJobs = new TNewsJobs();
  // Dial-up handler (after the news-job list).
  if (RasDialer == nullptr) RasDialer = new TRasDialer(CreateConfiguredRasProvider());
}

void LogProcessObjectCounts(TSettingsPart part, std::string* statistics) {
  const bool news = part == TSettingsPart::All || part == TSettingsPart::News;
  const bool mail = part == TSettingsPart::All || part == TSettingsPart::Mail;
  auto count = [](const char* key, const char* label, int n) {
    Log(kLogInfo, GetText("Log", key, label) + "=" + std::to_string(n));
  };
  if (CfgTolvane != nullptr) {
    if (news) {
      count("Info.Newsserver.Count", "NewsServer.Count", CfgTolvane->ServerCount());
      count("Info.Groups.Count", "Groups.Count", CfgTolvane->GroupCount());
      count("Info.Pulls.Count", "Pulls.Count", CfgTolvane->PullCount());
    }
    if (mail) {
      count("Info.Pop3server.Count", "Pop3Server.Count", CfgTolvane->Pop3Count());
      count("Info.Smtpserver.Count", "SmtpServer.Count", CfgTolvane->SmtpCount());
    }
  }
  // Articles and history entries (after the server and group counts).
  // The daily statistics notice is collected in the same walk over the groups.
  std::vector<TGroupStatistics> groupStatistics;
  if (news && ArticleBase != nullptr && CfgTolvane != nullptr) {
    int64_t articles = 0;
    const auto groups = CfgTolvane->GroupList();
    for (int i = 0; i < groups->Count(); ++i) {
      const std::string name = groups->Field(i, 0);
      const int32_t h = ArticleBase->Open(name);
      if (h < 0) {
        Log(kLogError, "Could not open " + name + "!");
        continue;
      }
      const int32_t articleCount = std::max(0, ArticleBase->ArticleCount(h));
      // The group's pull priority: busy groups before quiet ones, new or empty groups first of all.
      if (NewsJobs != nullptr)
        NewsJobs->SetGroupPriority(name, ArticleBase->LocalMax(h) > 1 ? articleCount : kPriorityNewGroup);
      articles += articleCount;
      if (statistics != nullptr) {
        TGroupStatistics g;
        g.name = name;
        g.articleCount = articleCount;
        g.lastClientRead = std::max(0.0, ArticleBase->LastClientRead(h));
        for (int p = 0; p < CfgTolvane->PullCount(); ++p)
          if (LowerCase(CfgTolvane->PullGroup(p)) == LowerCase(name)) g.servers.push_back(CfgTolvane->PullServer(p));
        groupStatistics.push_back(std::move(g));
      }
      ArticleBase->Close(h);
    }
    Log(kLogInfo, GetText("Log", "Info.Articles.Count", "Articles.Count") + "=" + std::to_string(articles));
  }
  if (news && NewsHistory != nullptr)
    Log(kLogInfo,
        GetText("Log", "Info.History.Count", "History.Count") + "=" + std::to_string(NewsHistory->TotalCount()));
  if (mail && MailHistory != nullptr)
    Log(kLogInfo, GetText("Log", "Info.MailHistory.Count", "MailHistory.Count") + "=" +
                      std::to_string(MailHistory->TotalCount()));
  if (statistics != nullptr && news) {
    const int64_t historyEntries = NewsHistory != nullptr ? NewsHistory->TotalCount() : 0;
    const int64_t mailHistoryEntries = MailHistory != nullptr ? MailHistory->TotalCount() : 0;
    *statistics = BuildStatisticsText(groupStatistics, historyEntries, mailHistoryEntries, NowLocal());
  }
}

void StoreStatisticsNotice(const std::string& statistics) {
  SaveInfoNotice(TInternalGroupKind::Statistics, "[Tolvane] Infos", statistics);
}

namespace {
// Clears the process-wide pointer first, so nobody reaches the object while it is being destroyed.
template <class T>
void ReleaseObject(T*& global) {
  T* object = global;
  global = nullptr;
  delete object;
}
}  // namespace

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
  // News history first, with a final save.
  release([] {
    if (NewsHistory == nullptr) return;
    std::unique_ptr<TNewsHistoryRecords> history(NewsHistory);
    NewsHistory = nullptr;
    history->SaveFile();
  });
  // Mail history second, with a final save.
  release([] {
    if (MailHistory == nullptr) return;
    std::unique_ptr<TMailHistoryRecords> history(MailHistory);
    MailHistory = nullptr;
    history->SaveFile();
  });
  // Accounts (third).
  release([] { ReleaseObject(Accounts); });
  // Article base (after the histories and the accounts): closes every group still open.
  release([] { ReleaseObject(ArticleBase); });
  // Password file (fifth).
  release([] { ReleaseObject(PasswordFile); });
  // News-job list.
  release([] { ReleaseObject(NewsJobs); });
  // Dial-up handler (after the news-job list).
  release([] { ReleaseObject(RasDialer); });
  // Remote configuration (last).
  release([] { ReleaseObject(CfgTolvane); });
}

namespace {

bool ServerLoginFromPasswordFile(const std::string& identifier, std::string* user, std::string* password) {
  if (PasswordFile == nullptr) return true;  // no password store: no entry, so no login
  std::lock_guard<std::recursive_mutex> guard(PasswordLock);
  return PasswordFile->GetUsernamePassword(identifier, user, password);
}

}  // namespace

void WireProcessObjects() {
  ProcessObjectHooks = {CreateProcessObjects, ReloadProcessObjects, CreateLateProcessObjects, LogProcessObjectCounts,
                        StoreStatisticsNotice};
  ServerLoginLookup = ServerLoginFromPasswordFile;
  NewsHistoryArticleWalk = WalkStoredArticles;
  NewsHistoryCopyCheck = CheckStoredCopies;
}

void StartBackgroundStartupWork() {
  // A missing list of all groups is rebuilt in the background.
  if (!platform::FileExists(ServerDir + "alldescs.txt")) (void)StartGlobalListsRebuildTask();
}

int ActiveNewsJobs() { return NewsJobs != nullptr ? NewsJobs->List().Count() : 0; }

void RegisterSubsystemControlMethods(TControlServer& control) {
  control.Register(AccountControlMethods());
  control.Register(LoginControlMethods());
  RegisterNewsControlMethods(control);
  control.Register(MailFilterControlMethods());
  control.Register(MailControlMethods());
}

}  // namespace tolvane
