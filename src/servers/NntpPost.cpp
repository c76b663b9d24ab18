#include "servers/NntpPost.h"

#include <cstdio>
#include <exception>
#include <vector>

#include "core/DateTime.h"
#include "core/Globals.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "platform/Process.h"
#include "store/Article.h"

namespace tolvane {

namespace {

// Domain of the Message-IDs given to local postings while "FQDN" is not set.
constexpr const char* kLocalPostingDomain = "local-posting.tolvane.invalid";

const char* const kReplyUnknown = "441 posting failed (unknown reason, see logfile)";

bool IsContinuation(const std::string& line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// Removes the header line at `index` with its continuation lines.
void DeleteField(TArticle& art, int32_t index) {
  art.Delete(index);
  while (index < art.GetHdrEnd() && IsContinuation(art.Line(index))) art.Delete(index);
}

std::string HeaderValue(const TArticle& art, std::string_view name, int32_t* index = nullptr) {
  int32_t i = -1;
  std::string value;
  art.GetHeaderLine(name, i, value);
  if (index != nullptr) *index = i;
  return value;
}

bool HasField(const TArticle& art, std::string_view name) {
  int32_t index = -1;
  HeaderValue(art, name, &index);
  return index >= 0;
}

// A field that is present without a value counts as missing; it is removed before its replacement is added.
void DropEmptyField(TArticle& art, std::string_view name) {
  int32_t index = -1;
  if (HeaderValue(art, name, &index).empty() && index >= 0) DeleteField(art, index);
}

// The items of a "Newsgroups:" value up to the first empty one, trimmed of blanks and tabs.
std::vector<std::string> GroupItems(const std::string& value) {
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    const size_t comma = value.find(',', start);
    std::string item = TrimWhSpace(std::string_view(value).substr(start, comma == std::string::npos ? std::string::npos
                                                                                                  : comma - start));
    if (item.empty()) break;
    items.push_back(std::move(item));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

// "FQDN secs tid address (account tidhex yyyy.mm.dd hh:nn:ss)"
std::string TraceValue(const std::string& fqdn, const TNntpPostContext& ctx) {
  const int64_t now = platform::UnixNow();
  const TDateTimeParts p = DecodeDateTime(UnixTimeToDateTime(static_cast<uint32_t>(now)));
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d.%02d.%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute,
                p.second);
  return (fqdn.empty() ? std::string("localhost") : fqdn) + " " + std::to_string(now) + " " +
         std::to_string(platform::ThreadId()) + " " + ctx.remoteAddress + " (" + std::to_string(ctx.account) + " " +
         platform::ThreadIdHex() + " " + stamp + ")";
}

// Keeps the posting's groups open in the article base until the posting is done, so the checks and the
// store share one opening (a group's last close saves its index).
class THeldGroups {
 public:
  explicit THeldGroups(TNntpPostStore& store) : store_(store) {}
  THeldGroups(const THeldGroups&) = delete;
  THeldGroups& operator=(const THeldGroups&) = delete;
  ~THeldGroups() {
    for (int32_t h : handles_) store_.Close(h);
  }
  void Hold(const std::string& group) {
    const int32_t h = store_.Open(group);
    if (h >= 0) handles_.push_back(h);
  }

 private:
  TNntpPostStore& store_;
  std::vector<int32_t> handles_;
};

std::string CancelNoticeBody(const std::string& mid, const TArticle& cancelled, const TArticle& cancel) {
  std::string body = "Note: Message " + mid + " was cancelled.\r\n\r\nHeaders of cancelled-message:\r\n\r\n";
  const int32_t hdrEnd = cancelled.GetHdrEnd();
  for (int32_t i = 0; i < hdrEnd; ++i) body += "> " + cancelled.Line(i) + "\r\n";
  body += "\r\nCancel-message:\r\n\r\n";
  for (int32_t i = 0; i < cancel.Count(); ++i) body += ": " + cancel.Line(i) + "\r\n";
  return body;
}

}  // namespace

std::string ExportSender(const std::string& from) {
  if (from.empty()) return "???@???";
  if (from.find('@') == std::string::npos) return from;
  size_t start = 0;
  while (start < from.size()) {
    size_t end = from.find(' ', start);
    if (end == std::string::npos) end = from.size();
    const std::string word = from.substr(start, end - start);
    if (word.find('@') != std::string::npos) return word;
    start = end + 1;
  }
  return from;
}

std::string TNntpPost::Post(const std::string& text, TNntpPostContext& ctx) {
  try {
    return PostOrThrow(text, ctx);
  } catch (const std::exception& e) {
    Log(kLogError, std::string("TSrvNNTPCli.HandleData.Exception: ") + e.what());
  } catch (...) {
    Log(kLogError, "TSrvNNTPCli.HandleData.Exception: unknown exception");
  }
  return kReplyUnknown;
}

// untrusted: the posting text and every header value in it come from the client; group names reach the article
// base only as the configured spelling of a configured group.
std::string TNntpPost::PostOrThrow(const std::string& text, TNntpPostContext& ctx) {
  // Limits and the empty posting.
  if (ctx.textLimitHit) return "441 posting failed (textsize-limit exceeded)";
  if (ctx.lineLimitHit) return "441 posting failed (linelength-limit exceeded)";
  if (text.empty()) return "441 posting failed (missing ... all)";

  // Header and body must be separated.
  TArticle art(text);
  if (!art.HasHdrEnd()) return "441 posting failed (missing header/body-separator)";

  const std::string fqdn = Settings.fqdn.Get();
  const int generateMid = Settings.generateMID;

  // Our posting agent.
  if (Settings.newsAddXTolvane && !HasField(art, "X-Posting-Agent:")) art.Insert(0, "X-Posting-Agent: " + ProgramId);

  // The trace header; an existing one is kept as "X-Old-" + name.
  std::string trace = Settings.newsAddXhTrace.Get();
  if (!trace.empty() && trace.back() == ':') trace.pop_back();
  if (!trace.empty()) {
    int32_t index = -1;
    const std::string old = HeaderValue(art, trace + ":", &index);
    if (index >= 0) {
      DeleteField(art, index);
      art.Insert(index, "X-Old-" + trace + ":" + old);
    }
    art.Insert(0, trace + ": " + TraceValue(fqdn, ctx));
  }

  // The headers the checks need; a posted "Xref:" is dropped.
  {
    int32_t index = -1;
    HeaderValue(art, "Xref:", &index);
    if (index >= 0) DeleteField(art, index);
  }
  const std::string newsgroups = HeaderValue(art, "Newsgroups:");
  const std::string followupTo = HeaderValue(art, "Followup-To:");
  std::string mid = HeaderValue(art, "Message-ID:");
  const std::string lines = HeaderValue(art, "Lines:");
  const std::string date = HeaderValue(art, "Date:");
  const std::string control = HeaderValue(art, "Control:");
  const std::string from = HeaderValue(art, "From:");
  const std::string subject = HeaderValue(art, "Subject:");
  int32_t pathIndex = -1;
  const std::string path = HeaderValue(art, "Path:", &pathIndex);
  const int32_t bodyLines = art.Count() - art.GetHdrEnd() - 1;

  // Sender, subject, groups and date.
  if (from.empty() || subject.empty() || newsgroups.empty()) return "441 posting failed (missing From|Subject|Newsgroups)";
  {
    const size_t at = from.find('@');
    if (at == std::string::npos || from.find('.', at + 1) == std::string::npos)
      return "441 posting failed (invalid From)";
  }
  if (!date.empty() && !(RfcDateToDateTimeGMT(date, 0.0) > kDateTime1980)) return "441 posting failed (invalid Date)";

  // The Message-ID, then the history.
  if (mid.empty()) DropEmptyField(art, "Message-ID:");
  if (mid.empty() && ctx.recommendedMid != nullptr && !ctx.recommendedMid->empty()) {
    mid = *ctx.recommendedMid;
    ctx.recommendedMid->clear();
    art.Insert(0, "Message-ID: " + mid);
  } else if (mid.empty() && generateMid != 0) {
    mid = GenerateMID(fqdn);
    art.Insert(0, "Message-ID: " + mid);
  }
  if (!mid.empty() && store_.HistoryContains(mid)) return "441 posting failed (Message-ID already in history)";

  // Every group item; the last failure gives the reply.
  const std::vector<std::string> items = GroupItems(newsgroups);
  std::string failure;
  int known = 0, unknown = 0;
  bool upload = false, local = false;
  std::vector<std::string> localGroups;  // configured names, without duplicates, in posting order
  THeldGroups held(store_);
  for (const std::string& item : items) {
    const std::string group = store_.ConfiguredGroup(item);
    if (group.empty()) {
      if (!IsDottedName(item)) {
        failure = "441 posting failed (invalid newsgroup \"" + item + "\")";
      } else if (Settings.localNntpPostToUnknown) {
        ++unknown;
        Log(kLogWarning, "(Cross-) Posting to unknown group: " + item);
      } else {
        failure = "441 posting failed (unknown newsgroup " + item + ")";
      }
      continue;
    }
    ++known;
    if (store_.HasPostServer(group)) {
      upload = true;
    } else {
      local = true;
      bool seen = false;
      for (const std::string& g : localGroups) seen = seen || g == group;
      if (!seen) {
        localGroups.push_back(group);
        held.Hold(group);
      }
    }
    if (!ctx.permission || ctx.permission(group) != 2)
      failure = "440 posting failed (no permission to post to " + item + ")";
    if (store_.GroupType(group) == "n") failure = "440 posting failed (no postings allowed in " + item + ")";
  }

  // Crossposting limits.
  const bool oneFollowup = !followupTo.empty() && followupTo.find(',') == std::string::npos;
  if (items.empty()) failure = "441 posting failed (no newsgroups)";
  if (failure.empty() && known == 0) failure = "441 posting failed (no known groups)";
  if (failure.empty() && unknown > 2 && !oneFollowup)
    failure = "441 posting failed (crossposted to more than 2 unknown groups)";
  if (failure.empty() && known + unknown > 5) {
    if (oneFollowup)
      Log(kLogWarning, "Was this mega-crossposting REALLY necessary?! :-(");
    else
      failure = "441 posting failed (crossposted to more than 5 groups)";
  }
  if (!failure.empty()) return failure;

  // A "Path:" that already holds our own name means the posting has been here before: refused before
  // anything is written, so an outbox copy never goes out under a failure reply.
  if (local && pathIndex >= 0 && !fqdn.empty()) {
    size_t start = 0;
    for (;;) {
      const size_t bang = path.find('!', start);
      if (SameText(path.substr(start, bang == std::string::npos ? std::string::npos : bang - start), fqdn))
        return "441 posting failed (invalid \"Path:\")";
      if (bang == std::string::npos) break;
      start = bang + 1;
    }
  }

  std::string reply;

  // A posting that goes upstream and is stored here gets its Message-ID now, so that the outbox copy and the
  // local copy carry the same one (the copy that comes back by a pull is then known).
  if (upload && local && mid.empty()) {
    DropEmptyField(art, "Message-ID:");
    mid = GenerateMID(fqdn.empty() ? std::string(kLocalPostingDomain) : fqdn);
    art.Insert(0, "Message-ID: " + mid);
  }

  // Upload.
  if (upload) {
    if (store_.SaveToOutbox(art.Text(), generateMid)) {
      OutboxRecountInc();
      reply = mid.empty() ? "240 article posted ok" : "240 article posted ok " + mid;
    } else {
      reply = "441 posting failed (couldn't save in News.Out)";
    }
  }
  if (!local) return reply.empty() ? "441 posting failed" : reply;

  // Local headers.
  if (lines.empty()) {
    DropEmptyField(art, "Lines:");
    art.Insert(0, "Lines: " + std::to_string(bodyLines));
  }
  if (date.empty()) {
    DropEmptyField(art, "Date:");
    art.Insert(0, "Date: " + DateTimeGMTToRfcDate(LocalRfcTimezone(), NowGMT()));
  }
  if (mid.empty()) {
    DropEmptyField(art, "Message-ID:");
    mid = GenerateMID(fqdn.empty() ? std::string(kLocalPostingDomain) : fqdn);
    art.Insert(0, "Message-ID: " + mid);
  }
  {
    int32_t index = -1;
    HeaderValue(art, "Path:", &index);
    if (index < 0) {
      art.Insert(0, fqdn.empty() ? std::string("Path: not-for-mail") : "Path: " + fqdn + "!not-for-mail");
    } else if (!fqdn.empty()) {
      DeleteField(art, index);
      art.Insert(index, "Path: " + fqdn + "!" + path);
    }
  }

  // A local cancel deletes the cancelled article instead of being stored.
  if (reply.empty() && StartsWithNoCase(control, "cancel")) {
    const std::string cancelMid = TrimWhSpace(control.size() > 7 ? std::string_view(control).substr(7) : "");
    const std::string stored = cancelMid.empty() ? std::string() : store_.ReadArticleByMID(cancelMid);
    if (stored.empty()) return "441 local-cancel failed (MID not found)";
    const TArticle cancelled(stored);
    const std::string storedFrom = ExportSender(HeaderValue(cancelled, "From:"));
    const std::string cancelFrom = ExportSender(from);
    if (storedFrom != cancelFrom) {
      Log(kLogDebug, "From-mismatch on cancel: Article-From: [" + storedFrom + "] Cancel-From: [" + cancelFrom + "]");
      return "441 local-cancel failed (From-mismatch)";
    }
    if (!store_.DeleteArticleByMID(cancelMid)) return "441 local-cancel failed (DelByMid)";
    store_.SaveCancelNotice("[Tolvane] Cancel", CancelNoticeBody(cancelMid, cancelled, art));
    return "240 local article cancelled";
  }

  // Local store under a number in each local group, with "Xref:" and history entries.
  struct TTarget {
    std::string group;
    int32_t handle;
    int32_t number;
  };
  std::vector<TTarget> targets;
  std::string xref = "Xref: " + Settings.xrefHost.Get();
  for (const std::string& group : localGroups) {
    const int32_t handle = store_.Open(group);
    if (handle < 0) continue;
    const int32_t number = store_.ReserveNumber(handle);
    if (number < 0) {
      store_.Close(handle);
      continue;
    }
    targets.push_back({group, handle, number});
    xref += " " + group + ":" + std::to_string(number);
  }
  if (!targets.empty()) {
    art.Insert(0, xref);
    const std::string stored = art.Text();
    // Every copy is written, then synced, then entered in the history (whose journal is synced in its turn):
    // a reply of success goes out only when the posting survives a crash, both in its groups and by its
    // Message-ID.
    bool firstOk = false;
    std::vector<const TTarget*> written;
    for (const TTarget& t : targets) {
      bool ok = false;
      try {
        ok = store_.WriteArticle(t.handle, t.number, stored);
      } catch (const std::exception& e) {
        Log(kLogError, std::string("TSrvNNTPCli.HandleData.Exception: ") + e.what());
        ok = false;
      }
      if (&t == &targets.front()) firstOk = ok;
      if (ok) written.push_back(&t);
    }
    bool durable = true;
    for (const TTarget* t : written) durable = store_.SyncGroup(t->handle) && durable;
    for (const TTarget* t : written) durable = durable && store_.HistoryAdd(mid, t->group, t->number);
    if (reply.empty()) reply = firstOk && durable ? "240 article posted local" : "441 local-posting failed (couldn't save)";
    for (const TTarget& t : targets) store_.Close(t.handle);
  }

  return reply.empty() ? "441 posting failed" : reply;
}

}  // namespace tolvane
