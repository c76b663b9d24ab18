#pragma once
// The news transfer tasks:
//   TThreadNewsJobs ("{newsjobs " + server + "}"): one connection to one news server, working that server's
//     jobs from the job list until none is left (several may run for one server, up to its "Threads").
//   TThreadNewsPostSimulate ("{NewsPost-simulation}"): the posting-only start: queues the outbox for the
//     filter and starts one news-jobs thread for each accepted server that has a posting queued.
// Both are task threads (counted in ActiveTaskCount) that free themselves at their end.
//
// Also the news part of the operator command "start transfers" and of the control methods that start news
// transfers.
//
// Thread safety: create and Start on any thread; the work runs on the thread itself. The process-wide
// CfgTolvane, ArticleBase, NewsHistory and NewsJobs must outlive the threads (shut-down waits for them).
#include <cstdint>
#include <memory>
#include <string>

#include "transfer/TaskThread.h"

namespace tolvane {

class TClientNNTP;

class TThreadNewsJobs : public TTaskThread {
 public:
  explicit TThreadNewsJobs(int serverIndex);
  ~TThreadNewsJobs() override;

 protected:
  void Execute() override;

 private:
  // Runs one job; the group-in-use rule may requeue a pull instead.
  void RunJob(int32_t kind, const std::string& parameter);

  const int serverIndex_;
  const std::string server_;
  std::unique_ptr<TClientNNTP> client_;
  int deferrals_ = 0;  // the group-in-use rule's counter
};

class TThreadNewsPostSimulate : public TTaskThread {
 public:
  // `filter`: the server filter as given (lower-cased and framed with ";" here).
  explicit TThreadNewsPostSimulate(const std::string& filter);

 protected:
  void Execute() override;

 private:
  const std::string filter_;
};

// The server filter of the operator commands and control methods: lower case, framed with ";"; "" stays "".
std::string FramedServerFilter(const std::string& serverList);

// The news part of "start transfers": "Starting "newsjob"-threads ..." when a news server is configured, then
// JobsPostDef, JobsPullDef and JobsStart with the filter. Returns the number of threads started.
int StartNewsTransfer(const std::string& filter);
// ControlRunNewsPull: clears StopRequest; for each accepted server JobsPull and as many threads as its allowed
// threads limited by jobs, ending early on StopRequest. 1 when a thread was started, else 0.
int RunNewsPull(const std::string& serverList);
// ControlRunNewsPost: clears StopRequest; with a news server and at least one outbox file ("*." +
// "news.ext.out"), starts the posting-only task, waits 1000 ms and returns 1; otherwise 0.
int RunNewsPost(const std::string& serverList);

}  // namespace tolvane
