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
#include "store/MessageIdClaim.h"

namespace tolvane {

namespace {

// Domain of the Message-IDs given to local postings while "FQDN" is not set.
constexpr const char* kLocalPostingDomain = "local-posting.tolvane.invalid";

const char* const kReplyUnknown = "441 posting failed (unknown reason, see logfile)";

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
  if (HeaderValue(art, name, &index).empty() && index >= 0) art.DeleteHeaderAt(index);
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

// ---- The posting's state and its steps, in the order PostOrThrow takes them ----

// One posting while it is checked and routed.
struct TPosting {
  TPosting(const std::string& text, TNntpPostStore& store) : art(text), held(store) {}

  TArticle art;
  const std::string fqdn = Settings.fqdn.Get();
  const int generateMid = Settings.generateMID;
  // Header values as posted; `mid` becomes the Message-ID the posting gets.
  std::string newsgroups, followupTo, mid, lines, date, control, from, subject, path;
  int32_t pathIndex = -1;  // of "Path:", -1 when there is none
  int32_t bodyLines = 0;
  // The routing of the group items.
  int items = 0, known = 0, unknown = 0;
  bool upload = false, local = false;
  std::vector<std::string> localGroups;  // configured names, without duplicates, in posting order
  THeldGroups held;                      // the local groups, open until the posting is done
  std::string reply;                     // the reply so far (of the upload, then of the local store)
};

// The limits of the data block and the empty posting.
std::string CheckLimits(const std::string& text, const TNntpPostContext& ctx) {
  if (ctx.textLimitHit) return "441 posting failed (textsize-limit exceeded)";
  if (ctx.lineLimitHit) return "441 posting failed (linelength-limit exceeded)";
  if (text.empty()) return "441 posting failed (missing ... all)";
  return {};
}

// Our posting agent.
void AddPostingAgent(TPosting& p) {
  if (Settings.newsAddXTolvane && !HasField(p.art, "X-Posting-Agent:"))
    p.art.Insert(0, "X-Posting-Agent: " + ProgramId);
}

// The trace header; an existing one is kept as "X-Old-" + name.
void AddTraceHeader(TPosting& p, const TNntpPostContext& ctx) {
  std::string trace = Settings.newsAddXhTrace.Get();
  if (!trace.empty() && trace.back() == ':') trace.pop_back();
  if (trace.empty()) return;
  int32_t index = -1;
  const std::string old = HeaderValue(p.art, trace + ":", &index);
  if (index >= 0) {
    p.art.DeleteHeaderAt(index);
    p.art.Insert(index, "X-Old-" + trace + ":" + old);
  }
  p.art.Insert(0, trace + ": " + TraceValue(p.fqdn, ctx));
}

// The headers the checks need; a posted "Xref:" is dropped.
void ReadHeaders(TPosting& p) {
  int32_t xrefIndex = -1;
  HeaderValue(p.art, "Xref:", &xrefIndex);
  if (xrefIndex >= 0) p.art.DeleteHeaderAt(xrefIndex);
  p.newsgroups = HeaderValue(p.art, "Newsgroups:");
  p.followupTo = HeaderValue(p.art, "Followup-To:");
  p.mid = HeaderValue(p.art, "Message-ID:");
  p.lines = HeaderValue(p.art, "Lines:");
  p.date = HeaderValue(p.art, "Date:");
  p.control = HeaderValue(p.art, "Control:");
  p.from = HeaderValue(p.art, "From:");
  p.subject = HeaderValue(p.art, "Subject:");
  p.path = HeaderValue(p.art, "Path:", &p.pathIndex);
  p.bodyLines = p.art.Count() - p.art.GetHdrEnd() - 1;
}

// Sender, subject, groups and date.
std::string CheckSenderSubjectGroupsAndDate(const TPosting& p) {
  if (p.from.empty() || p.subject.empty() || p.newsgroups.empty())
    return "441 posting failed (missing From|Subject|Newsgroups)";
  const size_t at = p.from.find('@');
  if (at == std::string::npos || p.from.find('.', at + 1) == std::string::npos)
    return "441 posting failed (invalid From)";
  if (!p.date.empty() && !(RfcDateToDateTimeGMT(p.date, 0.0) > kDateTime1980))
    return "441 posting failed (invalid Date)";
  return {};
}

// A posting without a Message-ID gets the connection's recommended one, else a new one with "generate.MID".
void AssignMessageID(TPosting& p, TNntpPostContext& ctx) {
  if (!p.mid.empty()) return;
  DropEmptyField(p.art, "Message-ID:");
  if (ctx.recommendedMid != nullptr && !ctx.recommendedMid->empty()) {
    p.mid = *ctx.recommendedMid;
    ctx.recommendedMid->clear();
    p.art.Insert(0, "Message-ID: " + p.mid);
  } else if (p.generateMid != 0) {
    p.mid = GenerateMID(p.fqdn);
    p.art.Insert(0, "Message-ID: " + p.mid);
  }
}

// Every group item: upstream or local, known or unknown, allowed or not. The last failure gives the reply.
std::string RouteGroups(TPosting& p, const TNntpPostContext& ctx, TNntpPostStore& store) {
  std::string failure;
  const std::vector<std::string> items = NewsgroupTargets(p.newsgroups);
  p.items = static_cast<int>(items.size());
  for (const std::string& item : items) {
    const std::string group = store.ConfiguredGroup(item);
    if (group.empty()) {
      if (!IsDottedName(item)) {
        failure = "441 posting failed (invalid newsgroup \"" + item + "\")";
      } else if (Settings.localNntpPostToUnknown) {
        ++p.unknown;
        Log(kLogWarning, "(Cross-) Posting to unknown group: " + PrintableForLog(item));
      } else {
        failure = "441 posting failed (unknown newsgroup " + item + ")";
      }
      continue;
    }
    ++p.known;
    if (store.HasPostServer(group)) {
      p.upload = true;
    } else {
      p.local = true;
      bool seen = false;
      for (const std::string& g : p.localGroups) seen = seen || g == group;
      if (!seen) {
        p.localGroups.push_back(group);
        p.held.Hold(group);
        if (ctx.holdGroup) ctx.holdGroup(group);
      }
    }
    if (!ctx.permission || ctx.permission(group) != 2)
      failure = "440 posting failed (no permission to post to " + item + ")";
    if (store.GroupType(group) == "n") failure = "440 posting failed (no postings allowed in " + item + ")";
  }
  return failure;
}

// The crossposting limits, after the failure of the group items.
std::string CheckCrossposting(const TPosting& p, std::string failure) {
  const bool oneFollowup = !p.followupTo.empty() && p.followupTo.find(',') == std::string::npos;
  if (p.items == 0) failure = "441 posting failed (no newsgroups)";
  if (failure.empty() && p.known == 0) failure = "441 posting failed (no known groups)";
  if (failure.empty() && p.unknown > 2 && !oneFollowup)
    failure = "441 posting failed (crossposted to more than 2 unknown groups)";
  if (failure.empty() && p.known + p.unknown > 5) {
    if (oneFollowup)
      Log(kLogWarning, "Was this mega-crossposting REALLY necessary?! :-(");
    else
      failure = "441 posting failed (crossposted to more than 5 groups)";
  }
  return failure;
}

// A "Path:" that already holds our own name means the posting has been here before: refused before
// anything is written, so an outbox copy never goes out under a failure reply.
std::string CheckPathLoop(const TPosting& p) {
  if (!p.local || p.pathIndex < 0 || p.fqdn.empty()) return {};
  size_t start = 0;
  for (;;) {
    const size_t bang = p.path.find('!', start);
    if (SameText(p.path.substr(start, bang == std::string::npos ? std::string::npos : bang - start), p.fqdn))
      return "441 posting failed (invalid \"Path:\")";
    if (bang == std::string::npos) return {};
    start = bang + 1;
  }
}

// A posting that goes upstream and is stored here gets its Message-ID before the upload, so that the outbox
// copy and the local copy carry the same one (the copy that comes back by a pull is then known).
void AssignSharedMessageID(TPosting& p) {
  if (!p.upload || !p.local || !p.mid.empty()) return;
  DropEmptyField(p.art, "Message-ID:");
  p.mid = GenerateMID(p.fqdn.empty() ? std::string(kLocalPostingDomain) : p.fqdn);
  p.art.Insert(0, "Message-ID: " + p.mid);
}

// The copy for the posting servers, into the news outbox.
std::string UploadToOutbox(const TPosting& p, TNntpPostStore& store) {
  if (!store.SaveToOutbox(p.art.Text(), p.generateMid)) return "441 posting failed (couldn't save in News.Out)";
  OutboxRecountInc();
  return p.mid.empty() ? "240 article posted ok" : "240 article posted ok " + p.mid;
}

// The headers a locally stored posting must have: Lines, Date, Message-ID and our name in "Path:".
void AddLocalHeaders(TPosting& p) {
  if (p.lines.empty()) {
    DropEmptyField(p.art, "Lines:");
    p.art.Insert(0, "Lines: " + std::to_string(p.bodyLines));
  }
  if (p.date.empty()) {
    DropEmptyField(p.art, "Date:");
    p.art.Insert(0, "Date: " + DateTimeGMTToRfcDate(LocalRfcTimezone(), NowGMT()));
  }
  if (p.mid.empty()) {
    DropEmptyField(p.art, "Message-ID:");
    p.mid = GenerateMID(p.fqdn.empty() ? std::string(kLocalPostingDomain) : p.fqdn);
    p.art.Insert(0, "Message-ID: " + p.mid);
  }
  int32_t index = -1;
  HeaderValue(p.art, "Path:", &index);
  if (index < 0) {
    p.art.Insert(0, p.fqdn.empty() ? std::string("Path: not-for-mail") : "Path: " + p.fqdn + "!not-for-mail");
  } else if (!p.fqdn.empty()) {
    p.art.DeleteHeaderAt(index);
    p.art.Insert(index, "Path: " + p.fqdn + "!" + p.path);
  }
}

// The group names of an "Xref:" value ("host group:number ...").
std::vector<std::string> XrefGroups(std::string_view xref) {
  std::vector<std::string> groups;
  TParser items;
  items.Parse(xref, ' ');
  for (size_t i = 1; i < items.Items().size(); ++i) {
    const std::string& item = items[i];
    const size_t colon = item.rfind(':');
    if (colon != std::string::npos && colon > 0) groups.push_back(item.substr(0, colon));
  }
  return groups;
}

// untrusted: the cancel names any Message-ID. Only an article all of whose groups (the one the history names
// and those of its "Xref:") the connection may read and post to may be cancelled by it.
bool MayCancel(const std::string& mid, const TArticle& cancelled, const TNntpPostContext& ctx, TNntpPostStore& store) {
  if (!ctx.permission) return false;
  std::vector<std::string> groups = XrefGroups(HeaderValue(cancelled, "Xref:"));
  groups.push_back(store.HistoryGroupOfMID(mid));
  for (const std::string& group : groups)
    if (group.empty() || ctx.permission(group) != 2) return false;
  return true;
}

// A local cancel deletes the cancelled article instead of being stored.
std::string CancelLocally(const TPosting& p, const TNntpPostContext& ctx, TNntpPostStore& store) {
  const char* const kNotFound = "441 local-cancel failed (MID not found)";
  const std::string cancelMid = TrimWhSpace(p.control.size() > 7 ? std::string_view(p.control).substr(7) : "");
  const std::string stored = cancelMid.empty() ? std::string() : store.ReadArticleByMID(cancelMid);
  if (stored.empty()) return kNotFound;
  const TArticle cancelled(stored);
  if (!MayCancel(cancelMid, cancelled, ctx, store)) return kNotFound;
  const std::string storedFrom = ExportSender(HeaderValue(cancelled, "From:"));
  const std::string cancelFrom = ExportSender(p.from);
  if (storedFrom != cancelFrom) {
    Log(kLogDebug, "From-mismatch on cancel: Article-From: [" + PrintableForLog(storedFrom) + "] Cancel-From: [" +
                       PrintableForLog(cancelFrom) + "]");
    return "441 local-cancel failed (From-mismatch)";
  }
  if (!store.DeleteArticleByMID(cancelMid)) return "441 local-cancel failed (DelByMid)";
  store.SaveCancelNotice("[Tolvane] Cancel", CancelNoticeBody(cancelMid, cancelled, p.art));
  return "240 local article cancelled";
}

// The local store under a number in each local group, with "Xref:" and history entries; the first group's
// outcome is the reply unless the upload gave one.
void StoreLocally(TPosting& p, TNntpPostStore& store) {
  struct TTarget {
    std::string group;
    int32_t handle;
    int32_t number;
  };
  std::vector<TTarget> targets;
  std::string xref = "Xref: " + Settings.xrefHost.Get();
  for (const std::string& group : p.localGroups) {
    const int32_t handle = store.Open(group);
    if (handle < 0) continue;
    const int32_t number = store.ReserveNumber(handle);
    if (number < 0) {
      store.Close(handle);
      continue;
    }
    targets.push_back({group, handle, number});
    xref += " " + group + ":" + std::to_string(number);
  }
  if (targets.empty()) return;
  p.art.Insert(0, xref);
  const std::string stored = p.art.Text();
  // Every copy is written, then made durable with its history entry: a reply of success goes out only when
  // the posting survives a crash, in its groups and by its Message-ID.
  bool firstOk = false;
  std::vector<TNntpPostStore::TCopy> written;
  for (const TTarget& t : targets) {
    bool ok = false;
    try {
      ok = store.WriteArticle(t.handle, t.number, stored);
    } catch (const std::exception& e) {
      Log(kLogError, std::string("TSrvNNTPCli.HandleData.Exception: ") + e.what());
      ok = false;
    }
    if (&t == &targets.front()) firstOk = ok;
    if (ok) written.push_back({t.group, t.handle, t.number});
  }
  const bool durable = written.empty() || store.CommitCopies(p.mid, written);
  if (p.reply.empty())
    p.reply = firstOk && durable ? "240 article posted local" : "441 local-posting failed (couldn't save)";
  for (const TTarget& t : targets) store.Close(t.handle);
}

}  // namespace

bool TNntpPostStore::CommitCopies(const std::string& mid, const std::vector<TCopy>& copies) {
  bool durable = true;
  for (const TCopy& c : copies) durable = SyncGroup(c.handle) && durable;
  for (const TCopy& c : copies) durable = durable && HistoryAdd(mid, c.group, c.number);
  return durable;
}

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
  if (std::string failure = CheckLimits(text, ctx); !failure.empty()) return failure;
  TPosting p(text, store_);
  if (!p.art.HasHdrEnd()) return "441 posting failed (missing header/body-separator)";
  AddPostingAgent(p);
  AddTraceHeader(p, ctx);
  ReadHeaders(p);
  if (std::string failure = CheckSenderSubjectGroupsAndDate(p); !failure.empty()) return failure;
  if (!p.mid.empty() && !IsValidMessageID(p.mid)) return "441 posting failed (invalid Message-ID)";
  AssignMessageID(p, ctx);
  // Held until the history entry is made (a save of the same Message-ID elsewhere waits for it); a posting of
  // a Message-ID another thread is storing right now is a duplicate.
  const TMessageIdClaim claim(p.mid, false);
  if (!p.mid.empty() && (!claim.Held() || store_.HistoryContains(p.mid)))
    return "441 posting failed (Message-ID already in history)";
  if (std::string failure = CheckCrossposting(p, RouteGroups(p, ctx, store_)); !failure.empty()) return failure;
  if (std::string failure = CheckPathLoop(p); !failure.empty()) return failure;
  AssignSharedMessageID(p);
  if (p.upload) p.reply = UploadToOutbox(p, store_);
  if (!p.local) return p.reply.empty() ? "441 posting failed" : p.reply;
  AddLocalHeaders(p);
  if (p.reply.empty() && StartsWithNoCase(p.control, "cancel")) return CancelLocally(p, ctx, store_);
  StoreLocally(p, store_);
  return p.reply.empty() ? "441 posting failed" : p.reply;
}

}  // namespace tolvane
