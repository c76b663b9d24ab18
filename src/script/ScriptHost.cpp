#include "script/ScriptHost.h"

#include <algorithm>

#include "accounts/PasswordFile.h"
#include "config/CfgTolvane.h"
#include "core/Globals.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "core/VersionInfo.h"
#include "filters/FiltersNews.h"
#include "history/NewsHistoryRecords.h"
#include "mail/ThreadPop3AndSmtp.h"
#include "mail/ThreadPop3Fetch.h"
#include "mail/ThreadSmtpSend.h"
#include "maintenance/MaintenanceTasks.h"
#include "platform/FileSystem.h"
#include "store/Article.h"
#include "store/ArticleBase.h"
#include "transfer/NewsJobs.h"
#include "transfer/RasDialer.h"
#include "transfer/ThreadNewsJobs.h"

namespace tolvane {

namespace {
TTscScalar I(int32_t v) { return TTscScalar::Int(v); }
TTscScalar S(std::string v) { return TTscScalar::Str(std::move(v)); }

// A server list lower-cased and framed with ";", as the transfer threads take it.
std::string FramedList(const std::string& list) { return ";" + LowerCase(list) + ";"; }

// 0 when the hook exists and started its work, else -1.
template <typename F, typename... A>
int32_t Started(const F& hook, A&&... args) {
  // An empty hook gives -1 without being called, and a hook that returns false gives the same -1,
  // so the caller cannot tell the two apart.
  return hook && hook(std::forward<A>(args)...) ? 0 : -1;
}
}  // namespace

namespace {

// The script view of the system's dial-up layer (RasDialer); without it, the answers of a system without
// dial-up.
class TRasDialerDialUp : public TTscDialUp {
 public:
  std::string ActiveConnection() override {
    std::string entry;
    // The return value is dropped because only the entry name is wanted; without the layer it
    // stays empty.
    if (RasDialer != nullptr) (void)RasDialer->ActiveConnection(&entry);
    return entry;
  }
  bool IsConnected() override { return RasDialer != nullptr && RasDialer->IsConnected(); }
  int32_t Dial(const std::string& entry, const std::string& user, const std::string& password,
               int32_t* handle) override {
    *handle = 0;
    // The handle was zeroed first, so the caller finds a defined value on this path too.
    if (RasDialer == nullptr || !RasDialer->Installed()) return -1;
    const int32_t result = RasDialer->Dial(entry, user, password);
    std::string active;
    // The handle is looked up only after a successful dial and narrowed to the 32 bits a script
    // integer has.
    if (result == 0) *handle = static_cast<int32_t>(RasDialer->ActiveConnection(&active));
    return result;
  }
  std::string LocalIp() override {
    if (RasDialer == nullptr) return {};
    std::string entry;
    const int64_t handle = RasDialer->ActiveConnection(&entry);
    // Handle 0 means no connection is up, so no address is asked for.
    return handle != 0 ? RasDialer->ConnectionIP(handle) : std::string();
  }
  // The handle argument is ignored, as the layer's HangUp takes none.
  int32_t HangUp(int32_t) override { return RasDialer != nullptr && RasDialer->Installed() ? RasDialer->HangUp() : -1; }
  std::vector<std::string> Entries() override {
    std::vector<std::string> names;
    if (RasDialer != nullptr) (void)RasDialer->Entries(&names);
    return names;
  }
};

// Builds the hooks that lead to the real program. The lambdas read the global objects when called,
// not here, so the set may be built before those objects exist.
TScriptHostHooks DefaultHooks() {
  // Static because the hooks hold a plain pointer to it, which must stay valid in every copy of
  // the set.
  static TRasDialerDialUp ras;
  TScriptHostHooks h;
  h.dialUp = &ras;
  // The hook takes options first, the task takes the group first; the order is swapped here.
  h.startPurge = [](int32_t options, const std::string& group) { return StartPurgeTask(group, options); };
  h.startRebuildGlobalLists = [] { return StartGlobalListsRebuildTask(); };
  h.startRebuildHistory = [] { return StartHistoryRebuildTask(); };
  h.startFetchMail = [](const std::string& server, const std::string& port, const std::string& user,
                        const std::string& password, const std::string& destUser, const std::string& filterSection,
                        const std::string& leaveOnServer) {
    // Local user and filter section travel as one text: "admin" and "*" become "admin,*".
    return StartPop3Fetch(server, port, user, password, destUser + "," + filterSection, leaveOnServer);
  };
  // The authentication flag is not used here; user and password are passed on as they come.
  h.startSendMail = [](const std::string& server, const std::string& port, const std::string& user,
                       const std::string& password, const std::string& fromSelection,
                       bool) { return StartSmtpSend(server, port, user, password, fromSelection); };
  // Only a result of exactly 1 counts as started.
  h.startMailExchange = [](const std::string& serverList) { return RunMail(serverList) == 1; };
  h.jobsClear = [] {
    if (NewsJobs != nullptr) NewsJobs->JobsClear();
  };
  // Without a job list these hooks answer 0, while a hook that is missing altogether makes the
  // script function answer -1.
  h.jobsPullDef = [](const std::string& list) { return NewsJobs != nullptr ? NewsJobs->JobsPullDef(list) : 0; };
  h.jobsPostDef = [](const std::string& list) { return NewsJobs != nullptr ? NewsJobs->JobsPostDef(list) : 0; };
  h.jobsStart = [](const std::string& list) { return NewsJobs != nullptr ? NewsJobs->JobsStart(list) : 0; };
  h.jobsPull = [](const std::string& server, const std::string& groups) {
    return NewsJobs != nullptr ? NewsJobs->JobsPull(server, groups) : 0;
  };
  h.jobsPost = [](const std::string& server, const std::string& groups, const std::string& messages) {
    return NewsJobs != nullptr ? NewsJobs->JobsPost(server, groups, messages) : 0;
  };
  h.startNewsJobsThread = [](const std::string& server) {
    // An unknown server, or no configuration, gives -1, and then no thread object is created.
    const int index = CfgTolvane != nullptr ? CfgTolvane->ServerIndex(server) : -1;
    return index >= 0 && (new TThreadNewsJobs(index))->Start();
  };
  h.startNewsPost = [](const std::string& serverList) { return (new TThreadNewsPostSimulate(serverList))->Start(); };
  h.scoreList = [](const std::string& group) { return NewsScoreListFor(group); };
  h.scoreTest = [](const std::string& group, const std::string& article, std::string* matchLog) {
    return NewsScoreTest(group, article, matchLog);
  };
  return h;
}

}  // namespace

// The result is always usable: with no dial-up object in the hooks, NoDialUp stands in.
TTscDialUp& ScriptDialUp() {
  TTscDialUp* d = ScriptHostHooks().dialUp;
  return d != nullptr ? *d : NoDialUp();
}

// Built on first use and returned by reference, so a hook replaced through it takes effect for
// later calls in the whole process.
TScriptHostHooks& ScriptHostHooks() {
  static TScriptHostHooks hooks = DefaultHooks();
  return hooks;
}

// Assigns into the existing set, so references to it stay valid and then see the defaults.
void ResetScriptHostHooks() { ScriptHostHooks() = DefaultHooks(); }

TScriptHost::TScriptHost(TTscEngine& engine) : engine_(engine) {
  // The callback captures `this`, so the host must live as long as the engine may call it.
  engine_.OnFunction = [this](TTscScriptLine& l, TTscScalar& r) { Handle(l, r); };
}

// The first group that returns true ends the search. A name that no group claims leaves `r` as it
// was. The prefix is compared case-sensitively.
void TScriptHost::Handle(TTscScriptLine& l, TTscScalar& r) {
  if (l.Name().compare(0, 3, "tol") != 0) return;
  (void)(Paths(l, r) || Tasks(l, r) || Groups(l, r) || Transfers(l, r));
}

bool TScriptHost::Paths(TTscScriptLine& l, TTscScalar& r) {
  struct TPath {
    const char* name;
    const std::string* dir;
  };
  // Holds pointers to the global folder names, so a call returns their current value, including a
  // ModulesDir set later.
  const TPath paths[] = {{"tolpath", &MainDir},      {"toltscpath", &ScriptsDir},     {"toltsmpath", &ModulesDir},
                         {"tollogspath", &LogsDir},  {"tolserverpath", &ServerDir},   {"tolgroupspath", &GroupsDir},
                         {"tolmailpath", &MailsDir}, {"tolnewsoutpath", &NewsOutDir}, {"tolmailsoutpath", &MailOutDir}};
  if (l.Check("tolversion", 0, 0)) {
    r = S(GetExeVersion());
    return true;
  }
  for (const TPath& p : paths) {
    if (l.Name() != p.name) continue;
    // The name has matched, so the function is claimed even when Check refuses the argument count;
    // `r` is then left alone.
    if (l.Check(p.name, 0, 0)) r = S(*p.dir);
    return true;
  }
  return false;
}

// Functions about the running program. As in the other groups, arguments are read first and
// ErrorCode is tested before anything happens; a bad argument returns true, since the name was
// recognised, with `r` unset.
bool TScriptHost::Tasks(TTscScriptLine& l, TTscScalar& r) {
  if (l.Check("tolmessage", 1, 2)) {
    const int32_t msg = l.Int(0), param = l.Int(1, 0);
    if (l.ErrorCode() != 0) return true;
    const auto& hook = ScriptHostHooks().controlMessage;
    // -1 when no hook is installed; DefaultHooks does not set this one or getStatus.
    r = I(hook ? hook(msg, param) : -1);
  } else if (l.Check("tolgetstatus", 1, 2)) {
    const int32_t type = l.Int(0), kind = l.Int(1, 0);
    if (l.ErrorCode() != 0) return true;
    const auto& hook = ScriptHostHooks().getStatus;
    r = I(hook ? hook(type, kind) : -1);
  } else if (l.Check("tolflush", 0, 0)) {
    // Saves the history if there is one; the answer is 0 in either case.
    if (NewsHistory != nullptr) NewsHistory->SaveFile();
    r = I(0);
  } else if (l.Check("tolthreadcount", 0, 0)) {
    r = I(ActiveTaskCount());
  } else if (l.Check("tolisidle", 0, 0)) {
    r = I(ActiveTaskCount() <= 0 ? 1 : 0);
  } else if (l.Check("tolwaitidle", 0, 1)) {
    // Waits until no task is active. The answer is 0 when idle, 1 after the time-out and 2 when
    // the script is stopped; a negative time-out, the default, sets no limit.
    int64_t timeout = l.Int(0, -1);
    if (l.ErrorCode() != 0) return true;
    int32_t result = 0;
    while (ActiveTaskCount() >= 1) {
      // Waits in slices of at most 500 ms so that the task count is looked at again: 1200 ms runs
      // as 500, 500 and 200, and the last slice leaves 0, which ends the loop with 1.
      const int32_t chunk = timeout >= 0 && timeout < 500 ? static_cast<int32_t>(timeout) : 500;
      if (engine_.WaitForStop(chunk)) {
        result = 2;
        break;
      }
      // Ends the wait without changing the result, so the script gets 0 here as well.
      if (StopRequest) break;
      if (timeout < 0) continue;
      if (timeout - chunk < 1) {
        result = 1;
        break;
      }
      timeout -= chunk;
    }
    r = I(result);
  } else if (l.Check("tolsetlogin", 3, 3)) {
    const std::string identifier = l.Str(0);
    std::string user = l.Str(1), password = l.Str(2);
    if (l.ErrorCode() != 0) return true;
    // Gets pointers because it may replace both values; user and password are therefore copies,
    // and what is used below is what it left in them.
    if (!ResolveLoginSlot(&user, &password)) {
      r = I(-1);
      return true;
    }
    // StoreEntry takes the password before the user, the reverse of the script's argument order.
    if (PasswordFile != nullptr) PasswordFile->StoreEntry(false, identifier, password, user);
    r = I(0);
  } else {
    return false;
  }
  return true;
}

bool TScriptHost::Groups(TTscScriptLine& l, TTscScalar& r) {
  // The engine keeps the handles this script has open, as decimal text, one entry per successful
  // open.
  std::vector<std::string>& opened = engine_.OpenedGroups();
  if (l.Check("tolgroupcount", 0, 0)) {
    r = I(CfgTolvane != nullptr ? CfgTolvane->GroupCount() : 0);
  } else if (l.Check("tolgroupname", 1, 1)) {
    const int32_t i = l.Int(0);
    r = S(CfgTolvane != nullptr ? CfgTolvane->GroupName(i) : std::string());
  } else if (l.Check("tolgroupindex", 1, 1)) {
    const std::string name = l.Str(0);
    r = I(CfgTolvane != nullptr ? CfgTolvane->GroupIndex(name) : -1);
  } else if (l.Check("tolgroupopen", 1, 1)) {
    const std::string name = l.Str(0);
    if (l.ErrorCode() != 0) return true;
    int32_t h = -1;
    // Only a configured group is opened, and under the name the configuration gives for its index
    // rather than the script's spelling.
    if (CfgTolvane != nullptr && ArticleBase != nullptr && CfgTolvane->GroupIndex(name) >= 0) {
      h = ArticleBase->Open(CfgTolvane->GroupName(CfgTolvane->GroupIndex(name)));
      if (h >= 0) opened.push_back(std::to_string(h));
    }
    r = I(h);
  } else if (l.Check("tolgroupclose", 1, 1)) {
    const int32_t h = l.Int(0);
    if (l.ErrorCode() != 0) return true;
    // Only a handle this script opened and has not closed yet is closed in the article base: closing another
    // one (twice, or one it never opened) would take the group away from the threads that have it open.
    const auto it = h >= 0 ? std::find(opened.begin(), opened.end(), std::to_string(h)) : opened.end();
    if (it != opened.end()) {
      // Removes a single entry, so a handle listed twice needs two closes. A handle that is not
      // listed is ignored, and the answer is 0 all the same.
      opened.erase(it);
      if (ArticleBase != nullptr) ArticleBase->Close(h);
    }
    r = I(0);
  } else if (l.Check("tolartcount", 1, 1) || l.Check("tolartnomin", 1, 1) || l.Check("tolartnomax", 1, 1)) {
    const int32_t h = l.Int(0);
    // Unlike most functions here, these three set 0 on a bad argument, the same answer as without
    // an article base.
    if (l.ErrorCode() != 0 || ArticleBase == nullptr) {
      r = I(0);
      return true;
    }
    // The three share their argument handling; the name picks the figure.
    if (l.Name() == "tolartcount")
      r = I(ArticleBase->ArticleCount(h));
    else if (l.Name() == "tolartnomin")
      r = I(ArticleBase->LocalMin(h));
    else
      r = I(ArticleBase->LocalMax(h));
  } else if (l.Check("tolarttext", 2, 2) || l.Check("tolarttextexport", 2, 2)) {
    const int32_t h = l.Int(0), number = l.Int(1);
    if (l.ErrorCode() != 0) return true;
    std::string text = ArticleBase != nullptr ? ArticleBase->ReadArticle(h, number) : std::string();
    // Only the export variant converts the article, and an empty text, as when there is no article
    // base, skips the conversion.
    if (!text.empty() && l.Name() == "tolarttextexport") {
      TArticle a(text);
      a.ConvertToExportFormat();
      text = a.Text();
    }
    r = S(std::move(text));
  } else if (l.Check("tolartimport", 1, 4)) {
    const std::string text = l.Str(0), groups = l.Str(1);
    const bool ignoreHistory = l.Int(2, 0) != 0, noArchive = l.Int(3, 0) != 0;
    if (l.ErrorCode() != 0) return true;
    // Success is 1 and failure 0 here, whereas the delete and locate functions below answer 0 for
    // success and -1 for failure.
    r = I(ArticleBase != nullptr && ArticleBase->ImportArticle(text, groups, ignoreHistory, noArchive) ? 1 : 0);
  } else if (l.Check("tolartdeletemid", 1, 1)) {
    const std::string mid = l.Str(0);
    if (l.ErrorCode() != 0) return true;
    r = I(ArticleBase != nullptr && ArticleBase->DeleteArticleByMID(mid) ? 0 : -1);
  } else if (l.Check("tolartlocatemid", 1, 3)) {
    const std::string mid = l.Str(0);
    if (l.ErrorCode() != 0) return true;
    std::string group;
    int32_t number = 0;
    // When the id is not found the script's variables keep their values, because this returns
    // before they are written.
    if (NewsHistory == nullptr || !NewsHistory->LocateMID(mid, group, number)) {
      r = I(-1);
      return true;
    }
    // The results go back through the second and third arguments only where the script passed a
    // variable; an argument of another kind is skipped.
    if (IsTscVariable(l.Raw(1))) l.SetVar(1, S(group));
    if (IsTscVariable(l.Raw(2))) l.SetVar(2, I(number));
    r = I(0);
  } else {
    return false;
  }
  return true;
}

// Does not look for running tasks itself; the script function tests for them before calling. The
// group and options matter to the purge alone.
int32_t HostStartMaintenance(THostMaintenance kind, int32_t options, const std::string& group) {
  const TScriptHostHooks& h = ScriptHostHooks();
  switch (kind) {
    case THostMaintenance::kPurge:
      return Started(h.startPurge, options, group);
    case THostMaintenance::kRebuildGlobalLists:
      return Started(h.startRebuildGlobalLists);
    // Takes the history rebuild and any other value.
    default:
      return Started(h.startRebuildHistory);
  }
}

int32_t HostNewsPull(const std::string& serverList) {
  const TScriptHostHooks& h = ScriptHostHooks();
  if (!h.jobsPull || !h.startNewsJobsThread) return -1;
  int32_t result = 0;
  if (CfgTolvane == nullptr) return result;
  (void)CfgTolvane->WarnUnmatchedServerFilter(serverList);
  const std::string framed = FramedList(serverList);
  for (int i = 0; i < CfgTolvane->ServerCount(); ++i) {
    const std::string server = CfgTolvane->ServerName(i);
    if (!serverList.empty() &&
        framed.find(";" + LowerCase(server) + "," + CfgTolvane->ServerPort(i) + ";") == std::string::npos)
      continue;
    (void)h.jobsPull(server, "");
    const int threads = CfgTolvane->ServerAllowedThreads(i, true);
    for (int t = 0; t < threads && result == 0; ++t) {
      if (StopRequest) {
        result = -1;
        break;
      }
      (void)h.startNewsJobsThread(server);
    }
  }
  return result;
}

int32_t HostNewsPost(const std::string& serverList) {
  const TScriptHostHooks& h = ScriptHostHooks();
  const std::string ext = ReadSettingText("news.ext.out");
  bool waiting = false;
  for (const std::string& f : platform::ListDirectory(NewsOutDir))
    waiting = waiting || (FileMaskMatch(f, "*." + ext) && !platform::DirectoryExists(NewsOutDir + f));
  if (CfgTolvane != nullptr && CfgTolvane->ServerCount() > 0 && waiting && h.startNewsPost)
    (void)h.startNewsPost(serverList);
  return 0;
}

// The local user and filter section are taken by value because empty ones are filled in here: from
// the configured POP3 server if it is known, else "admin" and "*". An empty server name gives -1.
int32_t HostFetchMail(const std::string& server, const std::string& port, const std::string& user,
                      const std::string& password, std::string destUser, std::string filterSection,
                      const std::string& leaveOnServer) {
  if (server.empty()) return -1;
  const int index = CfgTolvane != nullptr ? CfgTolvane->Pop3Index(server) : -1;
  // An index of 0 or more implies that the configuration exists, so it is used without another
  // null test.
  if (destUser.empty()) destUser = index >= 0 ? CfgTolvane->Pop3LocalUser(index) : "admin";
  if (filterSection.empty()) filterSection = index >= 0 ? CfgTolvane->Pop3FilterSection(index) : "*";
  return Started(ScriptHostHooks().startFetchMail, server, port, user, password, destUser, filterSection,
                 leaveOnServer);
}

int32_t HostSendMail(const std::string& server, const std::string& port, const std::string& user,
                     const std::string& password, const std::string& fromSelection, bool authenticate) {
  if (server.empty()) return -1;
  // Nothing is filled in from the configuration; the hook gets the values as given, and the flag
  // tells it which script function was used.
  return Started(ScriptHostHooks().startSendMail, server, port, user, password, fromSelection, authenticate);
}

int32_t HostMailExchange(const std::string& serverList) {
  // With neither a POP3 nor an SMTP server configured there is nothing to exchange, and the answer
  // is -1.
  const bool configured = CfgTolvane != nullptr && (CfgTolvane->Pop3Count() > 0 || CfgTolvane->SmtpCount() > 0);
  return configured ? Started(ScriptHostHooks().startMailExchange, serverList) : -1;
}

// Functions that start maintenance, news, mail and dial-up work, mostly by handing checked
// arguments to the Host... functions or to a hook. For most of them the answer reports only that
// work was started, not how it ended.
bool TScriptHost::Transfers(TTscScriptLine& l, TTscScalar& r) {
  const TScriptHostHooks& h = ScriptHostHooks();
  const std::string& n = l.Name();
  if (l.Check("tolpurge", 0, 2) || l.Check("tolrebuildgloballists", 0, 0) || l.Check("tolrebuildhistory", 0, 0)) {
    const int32_t options = l.Int(0, 15);
    const std::string group = l.Str(1);
    if (l.ErrorCode() != 0) return true;
    const THostMaintenance kind = n == "tolpurge"                ? THostMaintenance::kPurge
                                  : n == "tolrebuildgloballists" ? THostMaintenance::kRebuildGlobalLists
                                                                 : THostMaintenance::kRebuildHistory;
    // Maintenance is refused with -1 while any task is active.
    r = I(ActiveTaskCount() > 0 ? -1 : HostStartMaintenance(kind, options, group));
  } else if (l.Check("tolnewspull", 0, 1)) {
    const std::string list = l.Str(0);
    if (l.ErrorCode() != 0) return true;
    r = I(HostNewsPull(list));
  } else if (l.Check("tolnewspost", 0, 1)) {
    const std::string list = l.Str(0);
    if (l.ErrorCode() != 0) return true;
    r = I(HostNewsPost(list));
  } else if (l.Check("tolnewsjobsclear", 0, 0)) {
    if (h.jobsClear) h.jobsClear();
    r = I(h.jobsClear ? 0 : -1);
  } else if (l.Check("tolnewsjobspulldef", 0, 1) || l.Check("tolnewsjobspostdef", 0, 1) ||
             l.Check("tolnewsjobsstart", 0, 1)) {
    const std::string list = l.Str(0);
    if (l.ErrorCode() != 0) return true;
    // A reference to the chosen hook, so the function object is not copied; it may be empty, which
    // is tested before the call.
    const auto& hook = n == "tolnewsjobspulldef"   ? h.jobsPullDef
                       : n == "tolnewsjobspostdef" ? h.jobsPostDef
                                                   : h.jobsStart;
    r = I(hook ? hook(list) : -1);
  } else if (l.Check("tolnewsjobspull", 1, 2)) {
    const std::string server = l.Str(0), groups = l.Str(1);
    if (l.ErrorCode() != 0) return true;
    r = I(h.jobsPull ? h.jobsPull(server, groups) : -1);
  } else if (l.Check("tolnewsjobspost", 1, 3)) {
    const std::string server = l.Str(0), groups = l.Str(1), messages = l.Str(2);
    if (l.ErrorCode() != 0) return true;
    r = I(h.jobsPost ? h.jobsPost(server, groups, messages) : -1);
  } else if (l.Check("tolfetchmail", 1, 7)) {
    // Only the server is required. An empty local user or filter is filled in by HostFetchMail,
    // while "?" for the last argument is passed on as it is.
    const std::string server = l.Str(0), port = l.Str(1), user = l.Str(2), pass = l.Str(3), destUser = l.Str(4),
                      filter = l.Str(5), leave = l.Str(6, "?");
    if (l.ErrorCode() != 0) return true;
    r = I(HostFetchMail(server, port, user, pass, destUser, filter, leave));
  } else if (l.Check("tolsendmail", 1, 3) || l.Check("tolsendmailauth", 1, 5)) {
    const bool auth = n == "tolsendmailauth";
    const std::string server = l.Str(0), port = l.Str(1);
    const std::string user = auth ? l.Str(2) : std::string(), pass = auth ? l.Str(3) : std::string();
    // The sender selection follows the login when there is one: it is argument 2 for tolsendmail
    // and argument 4 for tolsendmailauth, counted from 0.
    const std::string from = l.Str(auth ? 4 : 2);
    if (l.ErrorCode() != 0) return true;
    r = I(HostSendMail(server, port, user, pass, from, auth));
  } else if (l.Check("tolmailexchange", 0, 1)) {
    const std::string list = l.Str(0);
    if (l.ErrorCode() != 0) return true;
    r = I(HostMailExchange(list));
  } else if (l.Check("tolscorelist", 1, 1)) {
    const std::string group = l.Str(0);
    if (l.ErrorCode() != 0) return true;
    r = S(h.scoreList ? h.scoreList(group) : std::string());
  } else if (l.Check("tolscoretest", 2, 3)) {
    const std::string group = l.Str(0), article = l.Str(1);
    if (l.ErrorCode() != 0) return true;
    std::string matchLog;
    r = I(h.scoreTest ? h.scoreTest(group, article, &matchLog) : -1);
    // The hook fills the log during the call above, so it is copied out afterwards. Without a hook
    // the variable receives an empty text.
    if (IsTscVariable(l.Raw(2))) l.SetVar(2, S(matchLog));
  } else if (l.Check("tolrasdial", 1, 3)) {
    const std::string entry = l.Str(0);
    std::string user = l.Str(1), password = l.Str(2);
    if (l.ErrorCode() != 0) return true;
    // Runs before dialling because it may replace the user and password; if it fails, nothing is
    // dialled.
    if (!ResolveLoginSlot(&user, &password)) {
      r = I(-1);
      return true;
    }
    int32_t handle = 0;
    // The script gets only the result code; the handle is dropped, and tolrashangup passes 0 in
    // its place.
    r = I(ScriptDialUp().Dial(entry, user, password, &handle));
  } else if (l.Check("tolrashangup", 0, 0)) {
    r = I(ScriptDialUp().HangUp(0));
  } else {
    return false;
  }
  return true;
}

}  // namespace tolvane
