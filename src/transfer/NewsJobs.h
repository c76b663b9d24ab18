#pragma once
// News jobs: all news transfer is a queue of jobs per remote news server, worked by the news-jobs threads of
// that server (ThreadNewsJobs.h). A job refreshes the server's informational files, posts one outbox file,
// fetches the articles of "getmids.txt" or pulls one group; on each server the informational files come
// first, then the postings, then the Message-ID list, then the groups, highest pull priority first.
//
// Group pull priority: set when the News settings are loaded: the group's number of articles when its highest
// local number is above 1, 99999 for a new or empty group (busy groups before quiet ones, new ones first).
//
// Server filter: entries "name,port" separated by ";"; empty accepts every server; otherwise a server is
// accepted when ";" + name + "," + port + ";" (lower case) occurs in ";" + filter + ";" (lower case).
//
// Jobs live only in memory; the outbox files and "getmids.txt" they work on are the lasting part.
//
// Thread safety: every method may be called from any thread. The job list has its own lock; the TNewsJobs
// operations hold it for their whole run. Lock order: NewsOutboxLock -> job-list lock -> CounterLock.
// Patterns that do not compile raise EPCRE to the caller (the locks are released by then).
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

enum TNewsJobKind : int32_t { kJobServerInfos = 1, kJobPost = 2, kJobGetMids = 3, kJobPull = 4 };
inline constexpr int32_t kPriorityServerInfos = 2147483646;
inline constexpr int32_t kPriorityPost = 2147483645;
inline constexpr int32_t kPriorityGetMids = 2147483644;
inline constexpr int32_t kPriorityNewGroup = 99999;

struct TNewsJob {
  std::string server;
  int32_t kind = 0;
  std::string parameter;  // group name (pull) or outbox file path (post)
  int32_t priority = 0;
};

class TNewsJobList {
 public:
  TNewsJobList() = default;
  TNewsJobList(const TNewsJobList&) = delete;
  TNewsJobList& operator=(const TNewsJobList&) = delete;

  int Count() const;
  void Clear();
  // Server without regard to case, kind equal, parameter exactly; -1 when absent.
  int IndexOf(std::string_view server, int32_t kind, std::string_view parameter) const;
  int IndexOf(std::string_view server, int32_t kind) const;
  int IndexOf(int32_t kind, std::string_view parameter) const;
  // Replaces the priority of the same job, or appends a new one.
  void AddOrUpdate(const std::string& server, int32_t kind, int32_t priority, const std::string& parameter);
  // Removes the first job of the server in priority order (highest first); false when it has none.
  bool TakeNext(std::string_view server, int32_t* kind, std::string* parameter);
  // Queues the job again behind about three more jobs of its server.
  void RequeueLater(const std::string& server, int32_t kind, const std::string& parameter);
  // 0 without jobs; 1 with jobs but no pull; else the number of pulls, at most 4.
  int ThreadsWanted(std::string_view server) const;
  int JobCount(std::string_view server) const;
  // Drops every job whose server `keep` rejects.
  template <class F>
  void DropJobsUnless(F keep) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::erase_if(jobs_, [&](const TNewsJob& j) { return !keep(j.server); });
  }
  std::vector<TNewsJob> Snapshot() const;  // in priority order (tests and status)

  std::recursive_mutex& Lock() const { return lock_; }

 private:
  void SortLocked();

  mutable std::recursive_mutex lock_;
  std::vector<TNewsJob> jobs_;  // guarded by lock_
  bool needsSort_ = false;      // guarded by lock_
};

class TNewsJobs {
 public:
  // Tells the process-wide CfgTolvane (when there is one) how many threads each server's jobs want
  // (ThreadsWanted), so that no more news-jobs threads are started than have work; the destructor takes it back.
  TNewsJobs();
  ~TNewsJobs();
  TNewsJobs(const TNewsJobs&) = delete;
  TNewsJobs& operator=(const TNewsJobs&) = delete;

  TNewsJobList& List() { return list_; }

  int32_t GroupPriority(std::string_view group) const;  // 0 for a group without one
  void SetGroupPriority(const std::string& group, int32_t priority);

  int JobsClear();
  // Server infos, the Message-ID list when "getmids.txt" exists, and a pull for each of the server's pulls
  // whose group matches `groupPattern` (empty: all). Returns the number of pulls queued.
  int JobsPull(const std::string& server, const std::string& groupPattern);
  int JobsPullDef(const std::string& filter);
  // Postings of the news outbox for the given server; see the .cpp. Returns the number queued.
  int JobsPost(const std::string& server, const std::string& groupPattern, const std::string& headerPattern);
  int JobsPostDef(const std::string& filter);
  // Starts the news-jobs threads of every accepted server; returns the number started.
  int JobsStart(const std::string& filter);
  int ThreadsWanted(std::string_view server) const { return list_.ThreadsWanted(server); }
  // An outbox file is being posted (its job taken): outbox scans skip it. False when it already is.
  bool BeginPosting(const std::string& fileName);
  void EndPosting(const std::string& fileName);
  // After a reload of the server list: the jobs of servers no longer configured are dropped.
  void DropJobsOfRemovedServers();

  // The server filter test.
  static bool FilterAccepts(std::string_view filter, std::string_view name, std::string_view port);

 private:
  // The outbox scan shared by JobsPost and JobsPostDef: `choose` gives the server for an article ("" none).
  template <class F>
  int ScanOutbox(F choose);

  TNewsJobList list_;
  std::set<std::string> posting_;  // guarded by list_.Lock(): outbox files being posted
  mutable std::mutex priorityMutex_;
  std::map<std::string, int32_t> priorities_;  // guarded by priorityMutex_: lower-case group -> priority
};

// Posts one outbox file through the client and files its archive copy (the post job's work).
class TClientNNTP;
void PostOutboxFile(TClientNNTP& client, const std::string& fileName);

// The process-wide news-job manager: created when the settings are loaded, released at shut-down.
extern TNewsJobs* NewsJobs;

}  // namespace tolvane
