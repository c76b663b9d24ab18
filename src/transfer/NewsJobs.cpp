/*
 * Fills the per-server job queue from the pull list and the outbox, starts the threads that work
 * on it, and carries out the posting of one outbox file. JobsPull and ScanOutbox add jobs under
 * the list lock; TakeNext later removes them, sorting only when something was added or changed.
 * PostOutboxFile needs a path whose job has been taken: it marks the path in posting_, talks to
 * the server, and files a copy in an internal group. A path that is queued or marked is passed
 * over by the outbox scans.
 */
#include "transfer/NewsJobs.h"

#include <algorithm>

#include "config/CfgTolvane.h"
#include "core/DateTime.h"
#include "core/Globals.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/PCRE.h"
#include "core/Utils.h"
#include "history/NewsHistoryRecords.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "store/Article.h"
#include "store/ArticleBase.h"
#include "store/Notices.h"
#include "transfer/ClientNNTP.h"
#include "transfer/ThreadNewsJobs.h"

namespace tolvane {

TNewsJobs* NewsJobs = nullptr;

namespace {

// The domain of Message-IDs made for archive copies of postings that had none.
constexpr const char kPostingArchiveDomain[] = "posting-archive.tolvane.invalid";

// Whether one header line (joined with a following continuation line) matches the pattern.
bool HeaderLineMatches(TPCRE& re, const TArticle& article) {
  const int32_t end = article.GetHdrEnd();
  for (int32_t i = 0; i < end; ++i) {
    std::string line = article.Line(i);
    const std::string* next = i + 1 < end ? &article.Line(i + 1) : nullptr;
    // The continuation loses its first white-space character and nothing replaces it: "Subject: a"
    // followed by a tab and "b" is tested as "Subject: ab". At most one line is joined, and the
    // extra step of i keeps it from being tested again by itself.
    if (next != nullptr && !next->empty() && ((*next)[0] == '\t' || (*next)[0] == ' ')) {
      line += next->substr(1);
      ++i;
    }
    if (re.Exec(line, 0)) return true;
  }
  return false;
}

bool ServerAcceptedByIndex(std::string_view filter, int index) {
  return TNewsJobs::FilterAccepts(filter, CfgTolvane->ServerName(index), CfgTolvane->ServerPort(index));
}

}  // namespace

// ---- TNewsJobList -------------------------------------------------------------------------------------------

int TNewsJobList::Count() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return static_cast<int>(jobs_.size());
}

void TNewsJobList::Clear() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  jobs_.clear();
  needsSort_ = false;
}

int TNewsJobList::IndexOf(std::string_view server, int32_t kind, std::string_view parameter) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (size_t i = 0; i < jobs_.size(); ++i) {
    if (jobs_[i].kind == kind && jobs_[i].parameter == parameter && SameText(jobs_[i].server, server))
      return static_cast<int>(i);
  }
  return -1;
}

int TNewsJobList::IndexOf(std::string_view server, int32_t kind) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (size_t i = 0; i < jobs_.size(); ++i) {
    if (jobs_[i].kind == kind && SameText(jobs_[i].server, server)) return static_cast<int>(i);
  }
  return -1;
}

int TNewsJobList::IndexOf(int32_t kind, std::string_view parameter) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (size_t i = 0; i < jobs_.size(); ++i) {
    if (jobs_[i].kind == kind && jobs_[i].parameter == parameter) return static_cast<int>(i);
  }
  return -1;
}

void TNewsJobList::AddOrUpdate(const std::string& server, int32_t kind, int32_t priority,
                               const std::string& parameter) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // IndexOf takes lock_ a second time on this thread, which works only because the mutex is
  // recursive.
  const int i = IndexOf(server, kind, parameter);
  if (i >= 0) {
    jobs_[static_cast<size_t>(i)].priority = priority;
  } else {
    jobs_.push_back({server, kind, parameter, priority});
  }
  needsSort_ = true;
}

void TNewsJobList::SortLocked() {
  if (!needsSort_) return;
  // The sort must be stable: jobs of equal priority, such as several postings, then leave the
  // queue in the order in which they were added.
  std::stable_sort(jobs_.begin(), jobs_.end(),
                   [](const TNewsJob& a, const TNewsJob& b) { return a.priority > b.priority; });
  needsSort_ = false;
}

bool TNewsJobList::TakeNext(std::string_view server, int32_t* kind, std::string* parameter) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  SortLocked();
  // The list is sorted by now, so the first match has the server's highest priority. The outputs
  // are filled before erase invalidates the iterator, and they stay untouched when false is
  // returned. Removing an element keeps the order, so needsSort_ need not be set.
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
    if (!SameText(it->server, server)) continue;
    *kind = it->kind;
    *parameter = it->parameter;
    jobs_.erase(it);
    return true;
  }
  return false;
}

void TNewsJobList::RequeueLater(const std::string& server, int32_t kind, const std::string& parameter) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  SortLocked();
  // The new priority is one below that of the server's third job, or of its last one when it has
  // fewer. With priorities 50, 40, 30 and 20 the job gets 29 and so lands between 30 and 20; with
  // 50 and 40 it gets 39, and with no jobs -1. INT32_MIN is kept as it is, because subtracting
  // from it would overflow.
  int32_t priority = -1;
  int seen = 0;
  for (const TNewsJob& j : jobs_) {
    if (!SameText(j.server, server)) continue;
    priority = j.priority == INT32_MIN ? j.priority : j.priority - 1;
    if (++seen == 3) break;
  }
  AddOrUpdate(server, kind, priority, parameter);
}

int TNewsJobList::ThreadsWanted(std::string_view server) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  int jobs = 0, pulls = 0;
  for (const TNewsJob& j : jobs_) {
    if (!SameText(j.server, server)) continue;
    ++jobs;
    if (j.kind == kJobPull) ++pulls;
  }
  if (jobs == 0) return 0;
  // Jobs of other kinds do not add threads once there is a pull: two pulls and three postings want
  // 2 threads, six pulls want 4.
  return pulls == 0 ? 1 : std::min(pulls, 4);
}

int TNewsJobList::JobCount(std::string_view server) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return static_cast<int>(
      std::count_if(jobs_.begin(), jobs_.end(), [&](const TNewsJob& j) { return SameText(j.server, server); }));
}

std::vector<TNewsJob> TNewsJobList::Snapshot() const {
  std::vector<TNewsJob> jobs;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    jobs = jobs_;
  }
  // Only the copy is sorted, after the lock is released, so workers are not held up and the stored
  // list and needsSort_ stay as they were.
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const TNewsJob& a, const TNewsJob& b) { return a.priority > b.priority; });
  return jobs;
}

// ---- TNewsJobs ----------------------------------------------------------------------------------------------

bool TNewsJobs::FilterAccepts(std::string_view filter, std::string_view name, std::string_view port) {
  if (filter.empty()) return true;
  // The separators added at both ends make an entry match only as a whole. The filter "news.b,119"
  // becomes ";news.b,119;", in which the server "b" with port 119, looked up as ";b,119;", is not
  // found.
  const std::string haystack = ";" + LowerCase(filter) + ";";
  return haystack.find(";" + LowerCase(name) + "," + LowerCase(port) + ";") != std::string::npos;
}

int32_t TNewsJobs::GroupPriority(std::string_view group) const {
  // JobsPull comes here with the job-list lock held, so code that holds priorityMutex_ must not
  // ask for the list lock, or two threads could block each other.
  std::lock_guard<std::mutex> guard(priorityMutex_);
  auto it = priorities_.find(LowerCase(group));
  return it == priorities_.end() ? 0 : it->second;
}

void TNewsJobs::SetGroupPriority(const std::string& group, int32_t priority) {
  std::lock_guard<std::mutex> guard(priorityMutex_);
  priorities_[LowerCase(group)] = priority;
}

void TNewsJobs::DropJobsOfRemovedServers() {
  if (CfgTolvane == nullptr) return;
  list_.DropJobsUnless([](const std::string& server) { return CfgTolvane->ServerIndex(server) >= 0; });
}

int TNewsJobs::JobsClear() {
  list_.Clear();
  return 0;
}

int TNewsJobs::JobsPull(const std::string& server, const std::string& groupPattern) {
  // Holding the lock for the whole run keeps workers from taking the first jobs before the rest
  // are queued. The calls to AddOrUpdate below lock it again.
  std::lock_guard<std::recursive_mutex> guard(list_.Lock());
  TPCRE re(false, kPcreCaseless);
  // Compiled before the first job is added, so a bad pattern leaves the queue unchanged.
  if (!groupPattern.empty()) re.Compile(groupPattern);  // raises EPCRE for a bad pattern
  // Queued even when no pull matches, and not part of the returned count. The empty parameter
  // makes repeated calls update one job per server.
  list_.AddOrUpdate(server, kJobServerInfos, kPriorityServerInfos, "");
  const int index = CfgTolvane->ServerIndex(server);
  if (index >= 0 && platform::FileExists(CfgTolvane->ServerPath(index) + "getmids.txt"))
    list_.AddOrUpdate(server, kJobGetMids, kPriorityGetMids, "");
  int count = 0;
  auto pulls = CfgTolvane->PullList();
  for (int i = 0; i < pulls->Count(); ++i) {
    if (!SameText(pulls->Field(i, 1), server)) continue;
    const std::string group = pulls->Field(i, 0);
    if (!groupPattern.empty() && !re.Exec(group, 0)) continue;
    // A group that is already queued only gets its current priority, yet it is counted again, so
    // the result can exceed the number of jobs added.
    list_.AddOrUpdate(server, kJobPull, GroupPriority(group), group);
    ++count;
  }
  return count;
}

int TNewsJobs::JobsPullDef(const std::string& filter) {
  std::lock_guard<std::recursive_mutex> guard(list_.Lock());
  int count = 0;
  auto servers = CfgTolvane->ServerList();
  for (int i = 0; i < servers->Count(); ++i) {
    if (ServerAcceptedByIndex(filter, i)) count += JobsPull(CfgTolvane->ServerName(i), "");
  }
  return count;
}

template <class F>
int TNewsJobs::ScanOutbox(F choose) {
  std::lock_guard<std::recursive_mutex> outbox(NewsOutboxLock);
  std::lock_guard<std::recursive_mutex> guard(list_.Lock());
  std::vector<std::string> names = platform::ListDirectory(NewsOutDir);
  // Postings share one priority and the queue sort is stable, so sorting here makes each server
  // receive its files in name order.
  std::sort(names.begin(), names.end());
  int count = 0;
  for (const std::string& name : names) {
    if (!FileMaskMatch(name, "*.msg")) continue;
    const std::string path = NewsOutDir + name;
    // The server is left out of this lookup on purpose: a file queued for one server must not be
    // queued for another as well, or the article would be posted twice.
    if (list_.IndexOf(kJobPost, path) >= 0 || posting_.count(path) != 0) continue;
    std::string text;
    if (!platform::ReadFileText(path, &text) || text.empty()) continue;  // vanished or unreadable: skipped
    Log(kLogInfo, "Check article " + path);
    const TArticle article(text);
    const std::string server = choose(article);
    // An article without a server stays in the outbox and is looked at again by the next scan.
    if (server.empty()) continue;
    Log(kLogInfo, path + " accepted; will post to: " + server);
    list_.AddOrUpdate(server, kJobServerInfos, kPriorityServerInfos, "");
    list_.AddOrUpdate(server, kJobPost, kPriorityPost, path);
    ++count;
  }
  return count;
}

int TNewsJobs::JobsPost(const std::string& server, const std::string& groupPattern, const std::string& headerPattern) {
  TPCRE groupRe(false, kPcreCaseless), headerRe(false, kPcreCaseless);
  if (!groupPattern.empty()) groupRe.Compile(groupPattern);  // EPCRE before any lock is taken
  if (!headerPattern.empty()) headerRe.Compile(headerPattern);
  return ScanOutbox([&](const TArticle& article) -> std::string {
    const std::string newsgroups = article.GetHeader("Newsgroups:");
    // The group pattern is tested against the whole Newsgroups value, not against each group.
    // After that, one group that may be posted through the server is enough, and the header
    // pattern can only narrow the choice.
    if (!groupPattern.empty() && !groupRe.Exec(newsgroups, 0)) return "";
    bool chosen = false;
    for (const std::string& g : NewsgroupTargets(newsgroups)) {
      if (CfgTolvane->MayPostVia(server, g)) {
        chosen = true;
        break;
      }
    }
    if (chosen && !headerPattern.empty() && !HeaderLineMatches(headerRe, article)) chosen = false;
    return chosen ? server : "";
  });
}

int TNewsJobs::JobsPostDef(const std::string& filter) {
  return ScanOutbox([&](const TArticle& article) -> std::string {
    auto servers = CfgTolvane->ServerList();
    for (const std::string& g : NewsgroupTargets(article.GetHeader("Newsgroups:"))) {
      // The first group that yields a server decides for the whole article. A post server set for
      // a group is binding: when it is unknown or outside the filter, no other server is tried for
      // that group and the next group gets its turn. Only a group without one goes to the first
      // accepted server that may post to it.
      std::string server = CfgTolvane->PostServer(g);
      if (!server.empty()) {
        const int i = CfgTolvane->ServerIndex(server);
        if (i < 0 || !ServerAcceptedByIndex(filter, i)) server.clear();
      } else {
        for (int i = 0; i < servers->Count(); ++i) {
          const std::string name = CfgTolvane->ServerName(i);
          if (ServerAcceptedByIndex(filter, i) && CfgTolvane->MayPostVia(name, g)) {
            server = name;
            break;
          }
        }
      }
      if (!server.empty()) return server;
    }
    return "";
  });
}

TNewsJobs::TNewsJobs() {
  if (CfgTolvane != nullptr)
    CfgTolvane->SetQueuedJobsCounter([this](const std::string& server) { return list_.ThreadsWanted(server); });
}

bool TNewsJobs::BeginPosting(const std::string& fileName) {
  // Testing for the name and adding it happen under one lock, so of two threads with the same file
  // exactly one gets true.
  std::lock_guard<std::recursive_mutex> guard(list_.Lock());
  return posting_.insert(fileName).second;
}

void TNewsJobs::EndPosting(const std::string& fileName) {
  std::lock_guard<std::recursive_mutex> guard(list_.Lock());
  posting_.erase(fileName);
}

TNewsJobs::~TNewsJobs() {
  // The stored callback captures this and would otherwise be called on a destroyed object.
  if (CfgTolvane != nullptr) CfgTolvane->SetQueuedJobsCounter(nullptr);
}

int TNewsJobs::JobsStart(const std::string& filter) {
  int started = 0;
  auto servers = CfgTolvane->ServerList();
  for (int i = 0; i < servers->Count(); ++i) {
    if (!ServerAcceptedByIndex(filter, i)) continue;
    const int threads = CfgTolvane->ServerAllowedThreads(i, true);
    for (int t = 0; t < threads; ++t) {
      if ((new TThreadNewsJobs(i))->Start()) ++started;
      // The pause follows each start, so the caller is blocked meanwhile: three threads take at
      // least 300 ms.
      platform::SleepMs(100);
    }
  }
  return started;
}

// ---- Posting one outbox file --------------------------------------------------------------------------------

namespace {

// Files the archive copy of a posted (or refused) article in the internal group of the kind.
void ArchivePosting(TArticle article, TInternalGroupKind kind, const std::string& server, const std::string& reply) {
  const std::string group = InternalGroupName(kind);
  int32_t index = -1;
  std::string newsgroups;
  article.GetHeaderLine("Newsgroups:", index, newsgroups);
  // The original header stays readable under a new name, "Newsgroups: a.b" becoming
  // "X-Post-Newsgroups: a.b", while the header inserted next names the internal group alone. An
  // insert at 0 shifts the lines, so each index is looked up afresh before it is used.
  if (index >= 0) article.Line(index) = "X-Post-" + article.Line(index);
  article.Insert(0, "Newsgroups: " + group);
  std::string mid;
  article.GetHeaderLine("Message-ID:", index, mid);
  if (index >= 0) {
    article.Line(index) = "X-Post-" + article.Line(index);
  } else {
    mid = GenerateMID(kPostingArchiveDomain);
  }
  // The copy gets an ID of its own, distinct from the article's: "<1@x>" becomes "<archive.1@x>".
  // The first character is kept in front, and at most 255 further ones are taken over.
  const std::string archiveId = mid.empty() ? mid : mid.substr(0, 1) + "archive." + mid.substr(1, 255);
  article.Insert(0, "Message-ID: " + archiveId);
  std::string date;
  article.GetHeaderLine("Date:", index, date);
  if (index < 0) article.Insert(0, "Date: " + DateTimeGMTToRfcDate(LocalRfcTimezone(), NowGMT()));
  int32_t body = article.GetHdrEnd();
  // A posting with no body has no separator line either; one is added so that the notes below land
  // in the body and not in the header.
  if (body >= article.Count()) {
    article.Add("");
    body = article.Count() - 1;
  }
  // Three inserts at the same place come out in reverse: the archive note, the result, an empty
  // line, then the original text.
  article.Insert(body + 1, "");
  article.Insert(body + 1, "Result: " + reply);
  article.Insert(body + 1, "[Tolvane: archive-copy of posted article (" + newsgroups + ")]");
  // Counted after the notes went in, so a body of 10 lines gives 13.
  const int32_t bodyLines = article.Count() - (article.GetHdrEnd() + 1);
  std::string lines;
  article.GetHeaderLine("Lines:", index, lines);
  if (index >= 0) {
    article.Line(index) = "Lines: " + std::to_string(bodyLines);
  } else {
    article.Insert(0, "Lines: " + std::to_string(bodyLines));
  }
  // Spaces in the reply become underscores, which keeps the result one word: "240 Article
  // received" is written as "240_Article_received".
  article.Insert(0, "X-Tolvane-Info: Posted=" + DateTimeToStamp(NowLocal()) + " Server=" + server +
                        " Result=" + ReplaceChar(reply, ' ', '_'));
  const int32_t h = ArticleBase->Open(group);
  if (h < 0) {
    Log(kLogError, FillText(GetText("Log", "Error.CoundntOpenGroupToArchivePostedArticle",
                                    "Could not open %s to archive posted article"),
                            {group}));
    // Only the archive copy is lost here; the outcome of the posting itself stands.
    return;
  }
  const int32_t number = ArticleBase->WriteArticle(h, ArticleBase->ReserveNumber(h), article.Text());
  (void)ArticleBase->SyncData(h);
  ArticleBase->Close(h);
  if (number > 0 && NewsHistory != nullptr)
    (void)NewsHistory->AddEntry(archiveId, TNewsHistoryRecords::GroupHash(group), 0, number);
}

}  // namespace

// The dialogue with the server runs without NewsOutboxLock (a stalling server must not hold up the local
// postings that write new outbox files): the file is marked as being posted, so no outbox scan queues it
// again meanwhile, and the lock is taken only to read it and to take it out of the outbox.
void PostOutboxFile(TClientNNTP& client, const std::string& fileName) {
  std::string text;
  {
    std::lock_guard<std::recursive_mutex> outbox(NewsOutboxLock);
    if (!platform::FileExists(fileName) || !platform::ReadFileText(fileName, &text)) return;
    // A scan can queue the file again between the taking of its job and this mark. The second job
    // then ends here, or at the test above once the file is gone.
    if (NewsJobs != nullptr && !NewsJobs->BeginPosting(fileName)) return;  // another thread posts it
  }
  // Removes the mark on each way out, exceptions included. It is declared only after BeginPosting
  // has succeeded; otherwise a thread that was turned away would clear the mark of the thread
  // still posting.
  struct TEndPosting {
    const std::string& name;
    ~TEndPosting() {
      if (NewsJobs != nullptr) NewsJobs->EndPosting(name);
    }
  } endPosting{fileName};
  std::string rawReply;
  const bool ok = client.PostArticle(fileName, text, &rawReply);
  // untrusted: the server's reply goes into the log and into header lines of the archive copy.
  const std::string reply = PrintableForLog(rawReply);
  // Without any answer of the server (connection lost) the posting stays in the outbox for the next run,
  // instead of being given up as refused.
  if (!ok && (rawReply.empty() || rawReply.compare(0, 3, "999") == 0)) return;
  const std::string shortName = platform::ExtractFileName(fileName);
  if (ok) {
    Log(kLogInfo, FillText(GetText("Log", "Info.Posting.ok", "Posting OK: %s (%s)"), {reply, shortName}));
  } else {
    (void)platform::WriteFileAtomic(NewsErrDir + shortName, text);
    Log(kLogWarning, FillText(GetText("Log", "Warning.Posting.failed", "Posting failed: %s (%s)"), {reply, shortName}));
  }
  {
    // The mark is still set at this point, so a scan that gets the lock before the removal skips
    // the file.
    std::lock_guard<std::recursive_mutex> outbox(NewsOutboxLock);
    (void)platform::RemoveFile(fileName);
  }
  ArchivePosting(TArticle(text), ok ? TInternalGroupKind::PostOk : TInternalGroupKind::PostErrors, client.ServerName(),
                 reply);
  OutboxRecountInc();
}

}  // namespace tolvane
