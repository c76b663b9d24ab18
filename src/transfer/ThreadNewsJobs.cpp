/*
 * Works off the queued news jobs of a server in worker threads, each with an NNTP connection of
 * its own, and provides the functions that queue jobs and start those threads. A worker takes jobs
 * by server name until none is left, a stop is wanted or the connection is lost. Jobs must be
 * queued before the workers start, because a worker that finds none ends at once. RunNewsPull
 * queues and starts directly, while RunNewsPost leaves both to a simulation thread.
 */
#include "transfer/ThreadNewsJobs.h"

#include "config/CfgTolvane.h"
#include "core/Globals.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "history/NewsHistoryRecords.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "store/ArticleBase.h"
#include "transfer/ClientNNTP.h"
#include "transfer/NewsJobs.h"

namespace tolvane {

namespace {

// Tested after connecting and after each job; either state ends the worker's loop.
bool Lost(const TClientNNTP& client) { return client.State() == 0 || client.State() == 99; }

}  // namespace

// "News.A;news.b" becomes ";news.a;news.b;", so the first and last names also stand between
// semicolons. An empty list stays empty instead of becoming ";;".
std::string FramedServerFilter(const std::string& serverList) {
  return serverList.empty() ? std::string() : ";" + LowerCase(serverList) + ";";
}

// ---- TThreadNewsJobs ----------------------------------------------------------------------------------------

TThreadNewsJobs::TThreadNewsJobs(int serverIndex)
    : TTaskThread("{newsjobs " + CfgTolvane->ServerName(serverIndex) + "}"),
      serverIndex_(serverIndex),
      server_(CfgTolvane->ServerName(serverIndex)) {}

TThreadNewsJobs::~TThreadNewsJobs() = default;

// The connection is opened only after a first job was taken, so a worker without work never
// contacts the server. Once ServerThreadEnter has succeeded, the loop is left by break and not by
// return, so that control still reaches ServerThreadLeave below.
void TThreadNewsJobs::Execute() {
  // As many threads as allowed run already (or the server is gone): the thread ends at once.
  if (!CfgTolvane->ServerThreadEnter(CfgTolvane->ServerIndex(server_))) return;
  LogStart();
  try {
    while (!StopWanted()) {
      int32_t kind = 0;
      std::string parameter;
      // From here on the job is this thread's alone; if the connection is lost while it runs, this
      // loop does not queue it again.
      if (!NewsJobs->List().TakeNext(server_, &kind, &parameter)) break;
      if (!client_) {
        Log(kLogInfo, GetText("Log", "Info.Connecting", "Connecting ..."));
        // The server's place in the list may have moved with a reload since the thread was made.
        const int index = CfgTolvane->ServerIndex(server_);
        if (index < 0) break;
        std::string user, password;
        if (!CfgTolvane->ServerUserPassword(index, &user, &password)) {
          // A login that cannot be had (the question was cancelled, the entry cannot be decoded): nothing is
          // sent to the server, and its other jobs go too, so no other thread asks again.
          Log(kLogError, FillText(GetText("Log", "Error.NNTP.MissingUsernamePW", "Missing username/password for %s!"),
                                  {"\"" + server_ + "\""}));
          while (NewsJobs->List().TakeNext(server_, &kind, &parameter)) {
          }
          break;
        }
        client_ = std::make_unique<TClientNNTP>(server_, CfgTolvane->ServerPort(index), user, password);
        client_->Connect();
        if (Lost(*client_)) break;  // the job taken is dropped; the others stay queued
      }
      RunJob(kind, parameter);
      if (Lost(*client_)) break;
    }
  } catch (const std::exception& e) {
    Log(kLogError, std::string("Execute.Exception: ") + e.what());
  }
  // The client exists even when Connect failed, so Disconnect is called in that case too. Its
  // exceptions are swallowed because the server's thread count must still be given back
  // afterwards.
  if (client_) {
    Log(kLogInfo, GetText("Log", "Info.Disconnecting", "Disconnecting ..."));
    try {
      client_->Disconnect();
      client_.reset();
    } catch (...) {
    }
  } else {
    Log(kLogInfo,
        FillText(GetText("Log", "Info.NewsjobsAbandonedNoJobs", "News-jobs for %s abandoned (no jobs)"), {server_}));
  }
  CfgTolvane->ServerThreadLeave(CfgTolvane->ServerIndex(server_));
  // A try block of its own, so that a failed save is logged and LogEnd is still reached.
  try {
    if (NewsHistory != nullptr) NewsHistory->SaveFile();
  } catch (const std::exception& e) {
    Log(kLogError, std::string("History.SaveFile: ") + e.what());
  }
  LogEnd();
}

// Needs client_ to be set, which Execute sees to before the call.
void TThreadNewsJobs::RunJob(int32_t kind, const std::string& parameter) {
  switch (kind) {
    case kJobServerInfos:
      Log(kLogInfo, GetText("Log", "Infos.GetServerInfos", "get server-infos"));
      client_->GetServerInfos();
      break;
    case kJobPost:
      Log(kLogInfo, FillText(GetText("Log", "Info.PostArticle", "post %s"), {parameter}));
      PostOutboxFile(*client_, parameter);
      break;
    case kJobGetMids:
      Log(kLogInfo, GetText("Log", "Info.GetListOfMIDs", "get list of MIDs"));
      client_->GetListOfMIDs();
      break;
    case kJobPull: {
      Log(kLogInfo, FillText(GetText("Log", "Info.PullGroup", "pull %s"), {parameter}));
      // A group in use elsewhere (another thread, a news reader) is tried later, twice; the third time it
      // is pulled anyway.
      if (ArticleBase->UseCount(parameter) > 0) {
        // The count belongs to the thread and not to a group: if A, B and C are found in use one
        // after another, A and B are put back and C is pulled, after which the count starts again.
        if (deferrals_ < 2) {
          ++deferrals_;
          TBaseThread::Log(kLogDebug, FillText(GetText("Log", "Debug.GroupInUseTryingLater",
                                                       "Group %s already in use, trying later."),
                                               {parameter}));
          // The pause comes before the requeue, so this thread does not take the same job straight
          // back. A stop cuts the pause short, but the job still returns to the list.
          SleepUnlessStopped(500);
          NewsJobs->List().RequeueLater(server_, kind, parameter);
          return;
        }
        deferrals_ = 0;
      }
      const int32_t h = ArticleBase->Open(parameter);
      // A group that cannot be opened loses its job without a message from here; the connection
      // stays usable for the next one.
      if (h < 0) return;
      client_->GetNewArticles(parameter, h);
      ArticleBase->Close(h);
      break;
    }
    default:
      Log(kLogWarning, GetText("Log", "Warning.UnKnownJobtype", "Unknown job-type") + ": " + std::to_string(kind));
      break;
  }
}

// ---- TThreadNewsPostSimulate --------------------------------------------------------------------------------

TThreadNewsPostSimulate::TThreadNewsPostSimulate(const std::string& filter)
    : TTaskThread("{NewsPost-simulation}"), filter_(FramedServerFilter(filter)) {}

void TThreadNewsPostSimulate::Execute() {
  LogStart();
  // Has to come before the loop, which starts a worker only for servers that already have a post
  // job in the list.
  NewsJobs->JobsPostDef(filter_);
  auto servers = CfgTolvane->ServerList();
  for (int i = 0; i < servers->Count() && !StopWanted(); ++i) {
    const std::string name = CfgTolvane->ServerName(i);
    if (!TNewsJobs::FilterAccepts(filter_, name, CfgTolvane->ServerPort(i))) continue;
    if (NewsJobs->List().IndexOf(name, kJobPost) < 0) continue;
    (void)(new TThreadNewsJobs(i))->Start();
  }
  LogEnd();
}

// ---- Starts -------------------------------------------------------------------------------------------------

int StartNewsTransfer(const std::string& filter) {
  if (CfgTolvane == nullptr || NewsJobs == nullptr || CfgTolvane->ServerCount() == 0) return 0;
  Log(kLogSystem, GetText("Log", "System.NewsJobThreads.Starting", "Starting \"newsjob\"-threads ..."));
  // Both kinds of job are queued before JobsStart, so the threads it starts can find them.
  NewsJobs->JobsPostDef(filter);
  NewsJobs->JobsPullDef(filter);
  return NewsJobs->JobsStart(filter);
}

int RunNewsPull(const std::string& serverList) {
  // Clears an earlier stop, which would otherwise end both loops below before their first pass.
  StopRequest = false;
  if (CfgTolvane == nullptr || NewsJobs == nullptr) return 0;
  const std::string filter = FramedServerFilter(serverList);
  bool started = false;
  auto servers = CfgTolvane->ServerList();
  for (int i = 0; i < servers->Count() && !StopRequest; ++i) {
    if (!TNewsJobs::FilterAccepts(filter, CfgTolvane->ServerName(i), CfgTolvane->ServerPort(i))) continue;
    NewsJobs->JobsPull(CfgTolvane->ServerName(i), "");
    // All threads of a server draw on the same list, so they share its jobs, and those that find
    // nothing left simply end.
    const int threads = CfgTolvane->ServerAllowedThreads(i, true);
    for (int t = 0; t < threads && !StopRequest; ++t) {
      if ((new TThreadNewsJobs(i))->Start()) started = true;
    }
  }
  // 1 means that at least one thread was started, not that anything has been pulled.
  return started ? 1 : 0;
}

int RunNewsPost(const std::string& serverList) {
  StopRequest = false;
  if (CfgTolvane == nullptr || NewsJobs == nullptr || CfgTolvane->ServerCount() == 0) return 0;
  const std::string ext = ReadSettingText("news.ext.out");
  // Without a waiting file in the outbox no thread is created at all.
  if (!FileMatchExists(NewsOutDir + "*." + ext)) return 0;
  // The list is passed unframed because the constructor frames it; framing it twice would turn "a"
  // into ";;a;;".
  if (!(new TThreadNewsPostSimulate(serverList))->Start()) return 0;
  // Gives the new thread a second to get going; its end is not awaited, so 1 says only that it was
  // started.
  platform::SleepMs(1000);
  return 1;
}

}  // namespace tolvane
