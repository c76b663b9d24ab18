// TClientNNTP: the pull of one group (GetNewArticles) and the articles queued by Message-ID (GetListOfMIDs),
// both with their ARTICLE requests pipelined.
#include <algorithm>
#include <deque>
#include <functional>
#include <unordered_set>

#include "core/Globals.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "filters/FiltersNews.h"
#include "filters/KillLog.h"
#include "filters/XOverRec.h"
#include "history/NewsHistoryRecords.h"
#include "platform/FileSystem.h"
#include "store/Article.h"
#include "store/ArticleBase.h"
#include "store/Notices.h"
#include "transfer/ClientNNTP.h"

namespace tolvane {

namespace {

constexpr int32_t kScoreHistory = -10000;
constexpr size_t kMaxNumberCandidates = 100000;

// A reply to ARTICLE that carries the article (RFC 3977: 220; any 2xx is read the same way).
bool IsArticleReply(int32_t code) { return code >= 200 && code < 300; }

// The reply of a pipelined ARTICLE and, after a success, the article.
void ReadArticleReply(TClientSocketNNTP& conn, const std::string& command) {
  conn.ReadPipelinedReply(command);
  if (conn.CanSend() && IsArticleReply(conn.ResultCode())) conn.ReadList(0, nullptr);
}

// Runs items 0..count-1 in order with up to `window` ARTICLE requests in flight ahead of the item being worked.
//   proceed(i)  before item i: false ends the run (stop request, lost connection)
//   decide(i)   fixes what item i needs; false when that depends on an earlier item not worked yet (the item
//               and those after it are decided later)
//   request(i)  the ARTICLE command of a decided item, or nullptr when it needs none
//   work(i)     applies item i; for an item with a request its reply (and the article after a success) has
//               just been read into the connection; false ends the run
// Requests are written in batches, one write each; replies still in flight at the end are read and dropped,
// so the connection stays in step for the next command. Only a 2xx reply is followed by the article; work must
// not close the connection (the run still reads through it): it ends the run, and the caller disconnects after.
void RunPipelined(TClientSocketNNTP& conn, size_t count, size_t window, const std::function<bool(size_t)>& proceed,
                  const std::function<bool(size_t)>& decide, const std::function<const std::string*(size_t)>& request,
                  const std::function<bool(size_t)>& work) {
  std::deque<std::string> inFlight;
  size_t decided = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!proceed(i)) break;
    std::vector<std::string> batch;
    while (decided < count && inFlight.size() + batch.size() < window && decide(decided)) {
      if (const std::string* command = request(decided)) batch.push_back(*command);
      ++decided;
    }
    if (decided <= i) break;  // cannot happen: nothing before item i is in flight any more
    conn.SendCmds(batch);
    for (std::string& command : batch) inFlight.push_back(std::move(command));
    if (request(i) != nullptr) {
      ReadArticleReply(conn, inFlight.front());
      inFlight.pop_front();
    }
    if (!work(i)) break;
  }
  while (!inFlight.empty() && conn.SocketConnected() && conn.CanSend()) {
    ReadArticleReply(conn, inFlight.front());
    inFlight.pop_front();
  }
}

// Field `index` of a TAB-separated line ("" when missing).
std::string_view TabField(std::string_view line, int index) {
  for (int i = 0; i < index; ++i) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return {};
    line.remove_prefix(tab + 1);
  }
  return line.substr(0, line.find('\t'));
}

// An article that is too short to be one (a stub some servers send instead of a refusal).
bool IsStubArticle(const std::vector<std::string>& lines) {
  if (lines.size() < 5) return true;
  size_t total = 0;
  for (const std::string& l : lines) {
    total += l.size() + 2;
    if (total >= 32) return false;
  }
  return true;
}

}  // namespace

void TClientNNTP::GetNewArticles(const std::string& group, int32_t handle) {
  if (!Usable()) return;
  const std::string prefix = "[" + server_ + ", " + group + "] ";
  Log(kLogDetail, prefix + "GetNewArticles");

  // 2.-5. The group's range on the server.
  conn_->SendCmd("GROUP " + group);
  if (StopRequest || !Usable()) return;
  if (conn_->LastReply().empty() || conn_->ResultCode() == TClientSocketNNTP::kNoReply) {
    Log(kLogWarning,
        FillText(GetText("Log", "Warning.PullCanceled.NoReplyForGroup", "Pull canceled, no reply for GROUP (%s)"),
                 {server_}));
    Disconnect();
    return;
  }
  const std::string reply = conn_->LastReply();
  if (conn_->ResultCode() >= 400) {
    Log(kLogWarning, FillText(GetText("Log", "Warning.Pull.Failed", "Pull failed: %s"), {group}));
    Log(kLogWarning, "[" + server_ + "] \"" + conn_->LastCommand() + "\" -> \"" + PrintableForLog(reply) + "\"");
    (void)SaveInfoNotice(TInternalGroupKind::PullErrors, prefix + "Pull error!", "GROUP-reply was: \r\n" + reply);
    return;
  }
  TParser fields;
  fields.Parse(reply, ' ');
  const int64_t first = fields.ItemInt(2, 0);
  const int64_t last = fields.ItemInt(3, 0);
  // untrusted: numbers outside what a mark can hold make the reply as invalid as missing fields.
  if (fields.Count() < 4 || first < 0 || last < 0 || first > INT32_MAX || last > INT32_MAX) {
    Log(kLogWarning, "Pull canceled: " + group);
    Log(kLogWarning, "Invalid GROUP-reply assumed: \"" + PrintableForLog(reply) + "\"");
    (void)SaveInfoNotice(TInternalGroupKind::PullErrors, prefix + "Pull error!",
                         "Invalid GROUP-reply assumed: \r\n" + reply);
    Disconnect();
    return;
  }

  // 6.-10. The marks and the range wanted.
  const int64_t lowMark = ArticleBase->ServerMin(handle, server_);
  const int64_t highMark = ArticleBase->ServerMax(handle, server_);
  const int64_t limit = ArticleBase->PullLimit(handle, server_);
  Log(kLogDebug, prefix + "Old .Min/.Max: " + std::to_string(lowMark) + "-" + std::to_string(highMark) +
                     "  Limit: " + std::to_string(limit));
  Log(kLogDebug, prefix + "Srv .Min/.Max: " + std::to_string(first) + "-" + std::to_string(last));
  int64_t start = std::max(lowMark + 1, first);
  if (start > last + 100) {
    Log(kLogDebug, prefix + "Renumber triggered: " + "Old(" + std::to_string(lowMark) + "-" + std::to_string(highMark) +
                       ") Limit(" + std::to_string(limit) + ") New(" + std::to_string(first) + "-" +
                       std::to_string(last) + ")");
    start = first;
  }
  int64_t end = last;
  if (limit != 0 && std::abs(limit) < last - start) {
    if (limit > 0) {
      start = last - limit + 1;
      end = last;
    } else {
      end = start - limit - 1;
    }
  }
  start = std::max(start, first);
  end = std::min(end, last);
  ArticleBase->SetServerMin(handle, server_, static_cast<int32_t>(start - 1));
  ArticleBase->SetServerMax(handle, server_, static_cast<int32_t>(last));
  if (end < start || end == 0) {
    (void)ArticleBase->Flush(handle);
    return;
  }

  // 11.-12. The candidates: the overview lines, or the numbers when XOVER is refused.
  Log(kLogInfo,
      prefix + FillText(GetText("Log", "Info.OverviewhasWeWant", "Server has %s-%s. We want %s-%s."),
                        {std::to_string(first), std::to_string(last), std::to_string(start), std::to_string(end)}));
  conn_->SendCmdList("XOVER " + std::to_string(start) + "-" + std::to_string(end), 0);
  if (StopRequest || !Usable()) return;
  if (conn_->LastReply().empty() || conn_->ResultCode() == TClientSocketNNTP::kNoReply) {
    Log(kLogWarning, "Pull canceled, no reply for XOVER (" + server_ + ")");
    Disconnect();
    return;
  }
  const bool overview = conn_->ResultCode() < 400;
  // untrusted: the overview lines and the articles come from the upstream; a line without a usable number
  // is skipped, a missing Message-ID counts as known, and everything logged passes the log filter.
  std::vector<std::string> candidates;
  if (overview) {
    candidates = conn_->TakeReplyLines();
  } else {
    Log(kLogInfo, GetText("Log", "Info.XOverResult", "XOVER-result") + ": " + PrintableForLog(conn_->LastReply()));
    Log(kLogInfo, GetText("Log", "Info.XOverFailedLoadbyNr", "XOVER-failed -> ignore scorefile, load by number"));
    // A range of any size may be claimed: at most kMaxNumberCandidates are taken now, the rest next time.
    for (int64_t n = start; n <= end && candidates.size() < kMaxNumberCandidates; ++n)
      candidates.push_back(std::to_string(n));
  }

  // 13.-15. Score, history, fetch.
  scores_->SelectSections(group);
  const size_t count = candidates.size();
  if (count > 0) {
    Log(kLogInfo, prefix + FillText(GetText("Log", "Info.LoadingArticles", "Loading up to %s articles ..."),
                                    {std::to_string(count)}));
    end = -1;
  } else {
    Log(kLogInfo, prefix + GetText("Log", "Info.NoArticlesToLoad", "No articles to load."));
  }

  struct TDecision {
    int32_t number = 0;  // 0: the line has no usable number and is skipped
    int32_t score = 0;
    std::string mid;      // the Message-ID when the article is requested
    std::string command;  // "ARTICLE n", or "" when it is not requested
  };
  std::vector<TDecision> decisions(count);
  std::unordered_set<std::string> midsInFlight;  // Message-IDs requested and not yet worked
  const std::string countText = std::to_string(count);
  const std::string loadingText = GetText("Log", "Info.LoadingArticle", "Loading article %s of max. %s...");
  const int32_t scoreLogLimit = Settings.scoreLogLimit;
  bool stored = false;
  TSaveBatch batch;  // the group's articles and history entries are synced once, before the low mark moves
  bool disconnect = false;  // the reply stream cannot be trusted: the connection goes after the pipeline
  TXOverRec record;
  size_t worked = 0;  // candidates done, for the task's progress ("fetched of wanted")

  auto proceed = [&](size_t i) {
    Log(kLogStatus, prefix + FillText(loadingText, {std::to_string(i + 1), countText}));
    return !StopRequest && Usable();
  };
  auto decide = [&](size_t i) {
    TDecision& d = decisions[i];
    const std::string& line = candidates[i];
    int32_t number = 0;
    if (!TryStrToInt(TabField(line, 0), &number) || number <= 0) return true;  // skipped, no request
    if (overview) {
      const std::string mid(TabField(line, 4));
      if (mid.empty() || (NewsHistory != nullptr && NewsHistory->ContainsMID(mid))) {
        d.number = number;
        d.score = kScoreHistory;
        return true;
      }
      // The same Message-ID twice in a row of requests: the later one waits until the earlier is stored.
      if (midsInFlight.count(mid) != 0) return false;
      record.SetFromOverview(line, overviewMap_);
      d.score = scores_->Score(record);
      d.mid = mid;
    }
    d.number = number;
    if (d.score >= 0) {
      d.command = "ARTICLE " + std::to_string(number);
      if (!d.mid.empty()) midsInFlight.insert(d.mid);
    }
    return true;
  };
  auto request = [&](size_t i) { return decisions[i].command.empty() ? nullptr : &decisions[i].command; };
  auto work = [&](size_t i) {
    const TDecision& d = decisions[i];
    const std::string& line = candidates[i];
    CounterAdd(TCounter::NewsIn, 1);
    if (d.number == 0) return true;
    if (overview && d.score == kScoreHistory) {
      CounterAdd(TCounter::NewsHistoryHits, 1);
      Log(kLogDebug, "Skipped (History): " + PrintableForLog(line));
    } else if (d.score < 0) {
      CounterAdd(TCounter::NewsKilled, 1);
      if (d.score < scoreLogLimit) {
        Log(kLogDebug, "Skipped (score=" + std::to_string(d.score) + "): " + PrintableForLog(line));
      } else {
        (void)AppendKillLog(server_, group, d.score, line);
      }
    } else {
      midsInFlight.erase(d.mid);
      if (StopRequest || !Usable()) return false;
      if (conn_->LastReply().empty() || conn_->ResultCode() == TClientSocketNNTP::kNoReply) {
        Log(kLogWarning, prefix + "Pull cancelled, no reply for ARTICLE");
        disconnect = true;
        return false;
      }
      int32_t code = conn_->ResultCode();
      if (code < 400 && !IsArticleReply(code)) {
        // No article follows a reply like this, and what comes next cannot be trusted to be in step.
        Log(kLogWarning, prefix + "Pull cancelled, unexpected reply for ARTICLE: \"" +
                             PrintableForLog(conn_->LastReply().substr(0, 200)) + "\"");
        disconnect = true;
        return false;
      }
      if (code < 400 && IsStubArticle(conn_->ReplyLines())) code = 423;
      if (code >= 400) {
        CounterAdd(TCounter::NewsHistoryHits, 1);
        if (code != 423 && code != 430) return false;  // asked for again next time
      } else {
        TArticle article;
        article.Lines() = conn_->TakeReplyLines();
        TArticleBase::TSaveOutcome outcome;
        if (ArticleBase->SaveArticle(article, group, handle, "", false, std::to_string(d.score), &batch, &outcome)) {
          CounterAdd(TCounter::NewsLoaded, 1);
          stored = true;
        } else if (outcome == TArticleBase::TSaveOutcome::kKnown) {
          CounterAdd(TCounter::NewsHistoryHits, 1);
        } else {
          // Not a duplicate: the store could not take it (a full disk, an I/O error). The marks stay before it,
          // so the next pull fetches it.
          Log(kLogWarning, prefix + "Pull stopped: article " + std::to_string(d.number) +
                               " could not be saved; it is fetched again next time");
          return false;
        }
      }
    }
    end = d.number;
    TaskProgressSet(group, static_cast<int64_t>(++worked), static_cast<int64_t>(count));
    return true;
  };
  TaskProgressSet(group, 0, static_cast<int64_t>(count));
  RunPipelined(*conn_, count, static_cast<size_t>(PipelineWindow()), proceed, decide, request, work);
  if (disconnect) Disconnect();

  // 16. The marks; the articles stored reach the disk before the low mark passes them. The group's marks are
  // written once for the pull, with its index, whoever else holds the group open.
  if (stored) ArticleBase->SetFirstPullDone(handle, server_);
  if (end > 0 && (!stored || SyncGroup(batch))) ArticleBase->SetServerMin(handle, server_, static_cast<int32_t>(end));
  (void)ArticleBase->Flush(handle);
}

bool TClientNNTP::SyncGroup(TSaveBatch& batch) {
  if (ArticleBase->CommitSaveBatch(batch)) return true;
  Log(kLogError, "[" + server_ + "] cannot sync the pulled articles; the low mark stays");
  return false;
}

void TClientNNTP::GetListOfMIDs() {
  if (serverDir_.empty() || !Usable()) return;
  const std::string fileName = serverDir_ + "getmids.txt";
  std::vector<std::string> lines;
  {
    std::lock_guard<std::recursive_mutex> guard(GetMidsLock);
    std::string text;
    if (!platform::FileExists(fileName) || !platform::ReadFileText(fileName, &text)) return;
    TArticle split(text);  // CR LF, LF and CR line ends alike
    lines = std::move(split.Lines());
    (void)platform::RemoveFile(fileName);
  }

  // Worked from the last line to the first.
  const size_t count = lines.size();
  struct TDecision {
    std::string mid;
    bool forced = false;
    std::string command;  // "" when the line is dropped without a request
  };
  std::vector<TDecision> decisions(count);
  std::vector<bool> done(count, false);  // by file line: worked (stored or dropped)
  std::unordered_set<std::string> midsInFlight;
  bool disconnect = false;
  auto line = [&](size_t i) -> const std::string& { return lines[count - 1 - i]; };
  auto proceed = [&](size_t) { return !StopRequest && Usable(); };
  auto decide = [&](size_t i) {
    TDecision& d = decisions[i];
    std::string_view id = TrimView(line(i));
    d.forced = !id.empty() && id.front() == '!';
    if (d.forced) id.remove_prefix(1);
    d.mid = std::string(id);
    // An empty line is dropped: asking for it would only earn a syntax error that blocks the queue.
    if (d.mid.empty()) return true;
    if (!d.forced && NewsHistory != nullptr && NewsHistory->ContainsMID(d.mid)) return true;
    if (!d.forced && midsInFlight.count(d.mid) != 0) return false;
    d.command = "ARTICLE " + d.mid;
    midsInFlight.insert(d.mid);
    return true;
  };
  auto request = [&](size_t i) { return decisions[i].command.empty() ? nullptr : &decisions[i].command; };
  auto work = [&](size_t i) {
    const TDecision& d = decisions[i];
    const size_t fileIndex = count - 1 - i;
    if (d.command.empty()) {
      if (!d.mid.empty())
        Log(kLogDebug, "[" + server_ + "] GetByMID " + PrintableForLog(d.mid) + ": already in history");
      done[fileIndex] = true;
      return true;
    }
    midsInFlight.erase(d.mid);
    if (!Usable()) return false;
    Log(kLogDebug, "[" + server_ + "] GetByMID " + PrintableForLog(d.mid) + ": " + PrintableForLog(conn_->LastReply()));
    const int32_t code = conn_->ResultCode();
    if (code >= 500) return false;  // kept for the next time
    if (code < 400 && !IsArticleReply(code)) {
      disconnect = true;  // kept; what follows such a reply cannot be trusted to be in step
      return false;
    }
    done[fileIndex] = true;
    if (code < 400) {
      CounterAdd(TCounter::NewsIn, 1);
      TArticle article;
      article.Lines() = conn_->TakeReplyLines();
      TArticleBase::TSaveOutcome outcome;
      const bool ok = ArticleBase->SaveArticle(article, "", -1, "", d.forced, "(none-getbymid)", nullptr, &outcome);
      if (!ok && outcome == TArticleBase::TSaveOutcome::kFailed) {
        // The line stays in "getmids.txt" for the next time.
        done[fileIndex] = false;
        Log(kLogWarning, "[" + server_ + "] GetByMID " + PrintableForLog(d.mid) +
                             ": could not be saved; it is asked for again next time");
        return false;
      }
      CounterAdd(ok ? TCounter::NewsLoaded : TCounter::NewsHistoryHits, 1);
    }
    return true;
  };
  RunPipelined(*conn_, count, static_cast<size_t>(PipelineWindow()), proceed, decide, request, work);
  if (disconnect) Disconnect();

  std::vector<std::string> kept;
  for (size_t i = 0; i < count; ++i) {
    if (!done[i]) kept.push_back(lines[i]);
  }
  if (kept.empty()) return;
  std::lock_guard<std::recursive_mutex> guard(GetMidsLock);
  AppendListToFile(kept, fileName);
}

}  // namespace tolvane
