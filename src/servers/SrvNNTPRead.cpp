// The reading commands of the local NNTP server: articles, the article pointer, groups, lists and the
// overview and header commands.
#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <set>

#include "core/DateTime.h"
#include "core/InternalGroups.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/TextLines.h"
#include "core/Utils.h"
#include "servers/GetMids.h"
#include "servers/OverviewCache.h"
#include "servers/SrvNNTP.h"
#include "store/Article.h"

namespace tolvane {

namespace {

// Bytes of an article read for the header commands; the whole article is read when its header is longer.
constexpr int32_t kHeadPartSize = 4096;
// Bytes of an article read at once for an overview line: the usual article whole, so "Lines:" can be counted
// without a second read.
constexpr int32_t kOverviewReadSize = 65536;
// Bytes of article text read in one batch for the overview (the group is locked while a batch is read).
constexpr size_t kOverviewBatchBytes = 1 << 20;
// Reply bytes gathered before they are sent.
constexpr size_t kOverviewBlockBytes = 256 * 1024;

// Appends a header value as one overview field: every TAB, CR and LF becomes a blank.
void AppendOverviewField(std::string& line, std::string_view value) {
  const size_t at = line.size();
  line.append(value);
  for (size_t i = at; i < line.size(); ++i)
    if (line[i] == '\t' || line[i] == '\r' || line[i] == '\n') line[i] = ' ';
}

constexpr std::string_view kOverviewFormat[] = {
    "Subject:", "From:", "Date:", "Message-ID:", "References:", "Bytes:", "Lines:", "Xref:full"};

std::string GroupLine(const std::string& name, int32_t high, int32_t low, const std::string& type) {
  return name + " " + std::to_string(high) + " " + std::to_string(low) + " " + type;
}

// The wildmat list after the first blank of a LIST argument; "*" when there is none.
std::string ListPattern(const std::string& args) {
  const size_t blank = PosWhSpace(args);
  const std::string p = blank == 0 ? std::string() : TrimWhSpace(std::string_view(args).substr(blank));
  return p.empty() ? "*" : p;
}

// RFC 3977 metadata items of HDR and LIST HEADERS.
constexpr std::string_view kMetaBytes = ":bytes";
constexpr std::string_view kMetaLines = ":lines";

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// ARTICLE, HEAD, BODY, STAT

bool TSrvNNTPCli::CmdArticle(const std::string& args) {
  SendArticle(TPart::Article, args);
  return true;
}
bool TSrvNNTPCli::CmdHead(const std::string& args) {
  SendArticle(TPart::Head, args);
  return true;
}
bool TSrvNNTPCli::CmdBody(const std::string& args) {
  SendArticle(TPart::Body, args);
  return true;
}
bool TSrvNNTPCli::CmdStat(const std::string& args) {
  SendArticle(TPart::Stat, args);
  return true;
}

void TSrvNNTPCli::SendArticle(TPart part, const std::string& args) {
  if (!args.empty() && args[0] == '<') {
    ArticleByMID(part, args);
    return;
  }
  if (!OpenCurrentGroup()) {
    SendResult("412 no newsgroup has been selected");
    return;
  }
  if (currentArticle_ == 0) {
    SendResult("420 no current article has been selected");
    return;
  }
  const int32_t number = args.empty() ? currentArticle_ : ParseArticleNumber(args);
  std::string text;
  if (number >= store_->Low(currentGroup_) && number <= store_->High(currentGroup_)) {
    int32_t limit = 0;
    text = store_->Read(currentGroup_, number, &limit);
  }
  if (text.empty()) {
    SendResult("423 no such article number in this group");
    return;
  }
  currentArticle_ = number;
  std::string_view head;
  const TArticle a(FindHeaderPart(text, &head) ? head : std::string_view(text));
  int32_t index = -1;
  std::string mid;
  a.GetHeaderLine("Message-ID:", index, mid);
  if (index < 0) {
    SendResult("423 no such article-number in this group (no MID)");
    return;
  }
  SendArticleText(part, number, mid, text);
}

void TSrvNNTPCli::ArticleByMID(TPart part, const std::string& mid) {
  std::string group;
  int32_t number = 0;
  if (store_->LocateMID(mid, &group, &number)) {
    Log(kLogDebug, PrintableForLog(mid) + " -> " + group + " #" + std::to_string(number));
    if (!InGroupList(group)) {
      if (!AskForLogin()) SendResult("430 no such article found (group)");
      return;
    }
    std::string text;
    const int32_t h = store_->Open(group);
    if (h >= 0) {
      if (number >= store_->Low(h) && number <= store_->High(h)) {
        int32_t limit = 0;
        text = store_->Read(h, number, &limit);
      }
      store_->Close(h);
    }
    if (!text.empty()) {
      SendArticleText(part, number, mid, text);
      return;
    }
  }
  MissingMID(mid);
}

void TSrvNNTPCli::MissingMID(const std::string& mid) {
  const bool known = store_->ContainsMID(mid);
  if (Settings.localNntpSearchUnknownMIDs && IsQueueableMID(mid)) {
    QueueGetMid(store_->NewsServerDirs(), mid, known);
    SendResult("430 " +
               GetText("Log", "Info.MIDtoGetMids", "Missing article will be searched on all servers on next pull"));
    return;
  }
  SendResult(known ? "430 no such article found (group)" : "430 no such article found (history)");
}

void TSrvNNTPCli::SendArticleText(TPart part, int32_t number, const std::string& mid, const std::string& text) {
  static constexpr std::string_view kCodes[] = {"220 ", "221 ", "222 ", "223 "};
  static constexpr std::string_view kWords[] = {" article", " head", " body", " stat"};
  const auto p = static_cast<size_t>(part);
  SendResult(std::string(kCodes[p]) + std::to_string(number) + " " + mid + std::string(kWords[p]));
  if (part == TPart::Stat) return;
  bool inHead = true;
  ForEachAnyEndLineToNul(text, [&](std::string_view line) {
    if (inHead && line.empty()) {
      inHead = false;
      if (part == TPart::Head) return false;
      if (part == TPart::Body) return true;  // the empty line itself belongs to neither part
    }
    if (part == TPart::Article || inHead == (part == TPart::Head)) SendQuoted(line);
    return true;
  });
  SendResult(".");
}

// ---------------------------------------------------------------------------------------------------------------
// GROUP, LAST, NEXT, LISTGROUP

bool TSrvNNTPCli::SelectGroup(const std::string& name) {
  if (!InGroupList(name)) {
    if (!IsConfiguredGroup(name) || !AskForLogin()) SendResult("411 no such news group");
    return false;
  }
  LeaveGroup();
  const int32_t h = store_->Open(name);
  if (h < 0) {
    SendResult("411 no such news group");
    return false;
  }
  currentGroup_ = h;
  currentGroupName_ = name;
  currentArticle_ = store_->Low(h);
  return true;
}

bool TSrvNNTPCli::CmdGroup(const std::string& args) {
  // A group the store keeps the numbers of is answered from them; it is opened when a command needs it.
  TNntpStore::TGroupInfo info;
  if (InGroupList(args) && store_->ListInfo(args, &info)) {
    LeaveGroup();
    currentGroupName_ = args;
    groupPending_ = true;
    store_->NoteSelected(args, true);
    currentArticle_ = info.low;
    store_->NoteClientRead(args, NowLocal());
    const int64_t count = std::max<int64_t>(0, static_cast<int64_t>(info.high) - info.low + 1);
    SendResult("211 " + std::to_string(count) + " " + std::to_string(info.low) + " " + std::to_string(info.high) +
               " " + args);
    return true;
  }
  if (!SelectGroup(args)) return true;
  const int32_t h = currentGroup_;
  const int32_t low = store_->Low(h), high = store_->High(h);
  store_->SetLastClientRead(h, NowLocal());
  const int64_t count = std::max<int64_t>(0, static_cast<int64_t>(high) - low + 1);
  SendResult("211 " + std::to_string(count) + " " + std::to_string(low) + " " + std::to_string(high) + " " + args);
  return true;
}

bool TSrvNNTPCli::CmdLast(const std::string& /*args*/) { return MovePointer(-1); }
bool TSrvNNTPCli::CmdNext(const std::string& /*args*/) { return MovePointer(1); }

bool TSrvNNTPCli::MovePointer(int step) {
  if (!OpenCurrentGroup()) {
    SendResult("412 no newsgroup selected");
    return true;
  }
  if (currentArticle_ == 0) {
    SendResult("420 no current article has been selected");
    return true;
  }
  // The pointer may stand outside low..high (a purge raised low): the walk goes on from it, over the numbers
  // that can hold an article.
  const int64_t low = std::max(store_->Low(currentGroup_), 1), high = store_->High(currentGroup_);
  const int64_t next = static_cast<int64_t>(currentArticle_) + step;
  for (int64_t n = step > 0 ? std::max(next, low) : std::min(next, high); n >= low && n <= high; n += step) {
    const auto number = static_cast<int32_t>(n);
    if (store_->IndexOf(currentGroup_, number) < 0) continue;
    int32_t size = 0;
    std::string text;
    TArticle a;
    if (!ReadHeader(number, &a, &text, &size)) continue;
    int32_t index = -1;
    std::string mid;
    a.GetHeaderLine("Message-ID:", index, mid);
    if (index < 0) continue;
    currentArticle_ = number;
    SendResult("223 " + std::to_string(number) + " " + mid + " article selected");
    return true;
  }
  SendResult(step > 0 ? "422 no next article in this group" : "422 no previous article in this group");
  return true;
}

// LISTGROUP [group [range]] (RFC 3977): "211 count low high group" and the numbers stored in the range.
bool TSrvNNTPCli::CmdListGroup(const std::string& args) {
  const size_t blank = PosWhSpace(args);
  const std::string name = blank == 0 ? args : args.substr(0, blank - 1);
  const std::string rangeText = blank == 0 ? std::string() : TrimWhSpace(std::string_view(args).substr(blank));
  if (!rangeText.empty() && !IsNntpRangeSyntax(rangeText)) {
    SendResult("501 Syntax error");
    return true;
  }
  if (!name.empty() && !SelectGroup(name)) return true;
  if (!OpenCurrentGroup()) {
    SendResult("412 not currently in newsgroup");
    return true;
  }
  const int32_t low = store_->Low(currentGroup_), high = store_->High(currentGroup_);
  const int64_t count = std::max<int64_t>(0, static_cast<int64_t>(high) - low + 1);
  const TNntpRange range = ParseNntpRange(rangeText.empty() ? "-" : rangeText, low, high);
  SendResult("211 " + std::to_string(count) + " " + std::to_string(low) + " " + std::to_string(high) + " " +
             currentGroupName_);
  std::string block;
  for (int64_t n = range.from; n <= range.to; ++n) {
    if (store_->IndexOf(currentGroup_, static_cast<int32_t>(n)) < 0) continue;
    block.append(std::to_string(n)).append("\r\n");
    if (block.size() >= kOverviewBlockBytes) {
      SendQuotedBlock(block);
      block.clear();
    }
  }
  if (!block.empty()) SendQuotedBlock(block);
  SendResult(".");
  return true;
}

// ---------------------------------------------------------------------------------------------------------------
// LIST, NEWGROUPS

template <typename F>
void TSrvNNTPCli::SendGroupLines(const TWildmatList* filter, F&& line) {
  std::string block;
  TNntpStore::TGroupInfo info;
  for (const auto& [name, permission] : groups_) {
    if (filter != nullptr && !filter->Matches(name)) continue;
    if (!store_->ListInfo(name, &info)) {
      const int32_t h = store_->Open(name);
      if (h < 0) continue;
      try {
        info.low = store_->Low(h);
        info.high = store_->High(h);
        info.created = store_->Created(h);
        info.type = store_->GroupSetting(h, "type", "y");
        info.description = store_->Description(h);
      } catch (...) {
        store_->Close(h);
        throw;
      }
      store_->Close(h);
    }
    const std::string text = line(name, info);
    if (text.empty()) continue;
    if (text[0] == '.') block.push_back('.');
    block.append(text).append("\r\n");
    if (block.size() >= kOverviewBlockBytes) {
      SendQuotedBlock(block);
      block.clear();
    }
  }
  if (!block.empty()) SendQuotedBlock(block);
  SendResult(".");
}

bool TSrvNNTPCli::CmdList(const std::string& args) {
  const std::string arg = UpperCase(args);
  const std::vector<std::string> internal = InternalGroupNames();
  // The lists that take a wildmat: a list with an empty item is a syntax error.
  auto withWildmat = [&](const char* reply, auto&& line) {
    const TWildmatList filter(ListPattern(args));
    if (!filter.Ok()) {
      SendResult("501 Syntax error in wildmat");
      return;
    }
    SendResult(reply);
    SendGroupLines(&filter, line);
  };
  auto activeLine = [&](const std::string& name, const TNntpStore::TGroupInfo& g) {
    return GroupLine(name, g.high, g.low, ListType(g, name, internal));
  };
  const std::string keyword = arg.substr(0, PosWhSpace(arg) == 0 ? arg.size() : PosWhSpace(arg) - 1);
  if (arg.empty()) {
    SendResult("215 list of newsgroups follows");
    SendGroupLines(nullptr, activeLine);
  } else if (arg == "OVERVIEW.FMT") {
    SendResult("215 information follows");
    for (std::string_view f : kOverviewFormat) SendQuoted(f);
    SendResult(".");
  } else if (arg == "EXTENSIONS") {
    SendResult("202-Extensions supported:");
    SendQuoted(" AUTHINFO");
    SendQuoted(" LISTGROUP");
    SendResult(".");
  } else if (keyword == "HEADERS") {
    // Every header may be asked for (":"), and the two metadata items.
    SendResult("215 Field list follows");
    SendQuotedBlock(":\r\n" + std::string(kMetaBytes) + "\r\n" + std::string(kMetaLines) + "\r\n");
    SendResult(".");
  } else if (arg == "ACTIVE.TIMES") {
    SendResult("215 list of newsgroups follows");
    SendGroupLines(nullptr, [&](const std::string& name, const TNntpStore::TGroupInfo& g) {
      int32_t seconds = 0;
      try {
        seconds = DateTimeToUnixTime(g.created);
      } catch (const std::exception&) {
        seconds = 0;
      }
      return name + " " + std::to_string(seconds) + " local";
    });
  } else if (arg.rfind("ACTIVE", 0) == 0) {
    withWildmat("215 list of newsgroups follows", activeLine);
  } else if (arg.rfind("NEWSGROUPS", 0) == 0) {
    withWildmat("215 information follows",
                [&](const std::string& name, const TNntpStore::TGroupInfo& g) {
                  return name + "\t" + (g.description.empty() ? store_->ServerDescription(name) : g.description);
                });
  } else {
    return false;
  }
  return true;
}

bool TSrvNNTPCli::CmdNewGroups(const std::string& args) {
  std::string stamp;
  double since = 0;
  if (!ParseNewgroupsTime(args, &stamp, &since)) {
    SendResult("431 Unexpected date-format (" + args + ")");
    return true;
  }
  if (!ReloadGroupList()) {
    SendResult("503 System-error, check logfile. [ng]");
    return true;
  }
  SendResult("231 list of new newsgroups follows");
  const std::vector<std::string> internal = InternalGroupNames();
  SendGroupLines(nullptr, [&](const std::string& name, const TNntpStore::TGroupInfo& g) {
    if (g.created < since) return std::string();
    return GroupLine(name, g.high, g.low, ListType(g, name, internal));
  });
  return true;
}

// ---------------------------------------------------------------------------------------------------------------
// XOVER, XHDR, XPAT

bool TSrvNNTPCli::ReadHeader(int32_t number, TArticle* head, std::string* text, int32_t* size) {
  int32_t limit = kHeadPartSize;
  *text = store_->Read(currentGroup_, number, &limit);
  *size = limit;
  if (text->empty()) return false;
  std::string_view part;
  if (!FindHeaderPart(*text, &part) && static_cast<int32_t>(text->size()) < limit) {
    limit = 0;  // the header is longer than the part read: the whole article
    *text = store_->Read(currentGroup_, number, &limit);
    *size = limit;
    if (text->empty()) return false;
  }
  head->SetText(FindHeaderPart(*text, &part) ? part : std::string_view(*text));
  return true;
}

bool TSrvNNTPCli::OverviewRange(const std::string& rangeText, TNntpRange* range) {
  if (!OpenCurrentGroup()) {
    SendResult("412 No news group current selected");
    return false;
  }
  if (rangeText.empty() && currentArticle_ == 0) {
    SendResult("420 No article(s) selected");
    return false;
  }
  const std::string text = rangeText.empty() ? std::to_string(currentArticle_) : rangeText;
  *range = ParseNntpRange(text, store_->Low(currentGroup_), store_->High(currentGroup_));
  return true;
}

namespace {

constexpr std::string_view kXoverFields[] = {
    "Subject:", "From:", "Date:", "Message-ID:", "References:", "Lines:", "Xref:"};
enum { kSubject, kFrom, kDate, kMid, kReferences, kLines, kXref, kXoverFieldCount };

// Index entries looked up at once for the overview, and reply bytes gathered from the kept lines at once.
constexpr size_t kOverviewEntryRun = 4096;

}  // namespace

void TSrvNNTPCli::OverviewLines(int32_t handle, int32_t from, int32_t to,
                                std::vector<TOverviewCache::TMade>* made) {
  std::string values[kXoverFieldCount];
  bool found[kXoverFieldCount];
  std::string batch, whole;
  std::vector<TArticleSpan> spans;
  // The articles come in batches read in large blocks, outside of which the group is not locked. Each line
  // is the same as from reading the head part (kHeadPartSize) first: "Lines:" is counted when the head does
  // not fit in that part or has no "Lines:".
  for (int64_t n = from; n <= to;) {
    n = store_->ReadBatch(handle, static_cast<int32_t>(n), to, kOverviewReadSize, kOverviewBatchBytes, &batch, &spans);
    for (const TArticleSpan& span : spans) {
      std::string_view text = std::string_view(batch).substr(span.at, span.size);
      const int32_t size = span.stored;
      std::string_view head;
      const bool headFits = FindHeaderPart(text.substr(0, kHeadPartSize), &head);
      if (headFits) HeaderFields(head, kXoverFields, values, found);
      const bool countLines = !headFits || !found[kLines];
      if (countLines) {
        if (static_cast<int32_t>(text.size()) < size && size > kOverviewReadSize) {
          int32_t limit = 0;
          whole = store_->Read(handle, span.number, &limit);
          text = whole;
        }
        // A head that fitted in the part is the head of the whole text too: its fields are known already.
        if (!headFits) HeaderFields(FindHeaderPart(text, &head) ? head : text, kXoverFields, values, found);
      }
      std::string line = std::to_string(span.number);
      for (int f : {kSubject, kFrom, kDate, kMid, kReferences}) AppendOverviewField(line.append("\t"), values[f]);
      line.append("\t").append(std::to_string(size)).append("\t");
      if (countLines) {
        line.append(std::to_string(BodyLineCount(text)));
      } else {
        AppendOverviewField(line, values[kLines]);
      }
      AppendOverviewField(line.append("\tXref: "), values[kXref]);
      // A line begins with its number, so it never needs a dot in front.
      line.append("\r\n");
      made->push_back({span.number, span.offset, std::move(line)});
    }
  }
}

bool TSrvNNTPCli::CmdXover(const std::string& args) {
  TNntpRange range;
  if (!OverviewRange(args, &range)) return true;
  SendResult("224 Overview information follows");
  SendOverview(range);
  return true;
}

bool TSrvNNTPCli::StrictRange(const std::string& rangeText, TNntpRange* range) {
  if (!rangeText.empty() && !IsNntpRangeSyntax(rangeText)) {
    SendResult("501 Syntax error");
    return false;
  }
  if (!OpenCurrentGroup()) {
    SendResult("412 No newsgroup selected");
    return false;
  }
  if (rangeText.empty() && currentArticle_ == 0) {
    SendResult("420 Current article number is invalid");
    return false;
  }
  *range = ParseNntpRange(rangeText.empty() ? std::to_string(currentArticle_) : rangeText,
                          store_->Low(currentGroup_), store_->High(currentGroup_));
  // The first stored number of the range: none is the RFC's 423 (420 for the current article).
  int64_t n = range->from;
  while (n <= range->to && store_->IndexOf(currentGroup_, static_cast<int32_t>(n)) < 0) ++n;
  if (n > range->to) {
    SendResult(rangeText.empty() ? "420 Current article number is invalid" : "423 No articles in that range");
    return false;
  }
  range->from = static_cast<int32_t>(n);
  return true;
}

bool TSrvNNTPCli::WithArticleByMID(const std::string& mid, const std::function<void(int32_t, int32_t)>& fn) {
  std::string group;
  int32_t number = 0;
  if (store_->LocateMID(mid, &group, &number) && InGroupList(group)) {
    const int32_t h = store_->Open(group);
    if (h >= 0 && number >= store_->Low(h) && number <= store_->High(h) && store_->IndexOf(h, number) >= 0) {
      try {
        fn(h, number);
      } catch (...) {
        store_->Close(h);
        throw;
      }
      store_->Close(h);
      return true;
    }
    if (h >= 0) store_->Close(h);
  }
  SendResult("430 No article with that message-id");
  return false;
}

bool TSrvNNTPCli::CmdOver(const std::string& args) {
  if (!args.empty() && args[0] == '<') {
    std::vector<TOverviewCache::TMade> made;
    if (!WithArticleByMID(args, [&](int32_t h, int32_t number) { OverviewLines(h, number, number, &made); }))
      return true;
    if (made.empty()) {
      SendResult("430 No article with that message-id");
      return true;
    }
    // By Message-ID the number field is 0.
    const std::string& line = made.front().line;
    SendResult("224 Overview information follows");
    SendQuotedBlock("0" + line.substr(line.find('\t')));
    SendResult(".");
    return true;
  }
  TNntpRange range;
  if (!StrictRange(args, &range)) return true;
  SendResult("224 Overview information follows");
  SendOverview(range);
  return true;
}

void TSrvNNTPCli::SendOverview(const TNntpRange& range) {
  std::vector<TOverviewCache::TMade> made;
  std::vector<TIndexEntry> entries;
  std::string key, block;
  uint64_t changes = 0;
  TOverviewCache& cache = ProcessOverviewCache();
  // The range in runs of index entries: what the cache holds goes out from there in large blocks, each run of
  // articles it does not hold is made from the articles (and kept). Numbers only ever go up, so the lines
  // keep their order whichever way each comes.
  for (int64_t n = range.from; n <= range.to;) {
    const auto from = static_cast<int32_t>(n);
    const auto to = static_cast<int32_t>(std::min<int64_t>(range.to, n + kOverviewEntryRun - 1));
    n = static_cast<int64_t>(to) + 1;
    if (!store_->IndexEntries(currentGroup_, from, to, &entries, &key, &changes)) {
      made.clear();
      OverviewLines(currentGroup_, from, to, &made);
      for (const TOverviewCache::TMade& m : made) SendQuotedBlock(m.line);
      continue;
    }
    for (size_t i = 0; i < entries.size();) {
      block.clear();
      const std::span<const TIndexEntry> rest(entries.data() + i, entries.size() - i);
      const size_t served = cache.Serve(key, changes, rest, &block, kOverviewBlockBytes);
      if (served > 0) {
        SendQuotedBlock(block);
        i += served;
        continue;
      }
      // Not held: this article and the following ones up to the next held one (the cache is asked again
      // after at most a batch's worth).
      made.clear();
      const int32_t missFrom = entries[i].number;
      const size_t last = std::min(entries.size(), i + 512) - 1;
      OverviewLines(currentGroup_, missFrom, entries[last].number, &made);
      for (const TOverviewCache::TMade& m : made) SendQuotedBlock(m.line);
      cache.Keep(key, changes, made);
      i = last + 1;
    }
  }
  SendResult(".");
}

void TSrvNNTPCli::ForEachHeaderValue(int32_t handle, const TNntpRange& range, const std::string& name,
                                     const std::function<void(int32_t, const std::string&)>& fn) {
  const bool bytes = SameText(name, kMetaBytes), lines = SameText(name, kMetaLines);
  const std::string_view names[] = {name};
  std::string value, batch, whole;
  bool found = false;
  std::vector<TArticleSpan> spans;
  // The head parts (kHeadPartSize) come in batches read in large blocks; an article whose header is longer
  // (or whose lines are counted) is read whole.
  for (int64_t n = range.from; n <= range.to;) {
    n = store_->ReadBatch(handle, static_cast<int32_t>(n), static_cast<int32_t>(range.to), kHeadPartSize,
                          kOverviewBatchBytes, &batch, &spans);
    for (const TArticleSpan& span : spans) {
      if (bytes) {
        fn(span.number, std::to_string(span.stored));
        continue;
      }
      std::string_view text = std::string_view(batch).substr(span.at, span.size);
      std::string_view head;
      if ((lines || !FindHeaderPart(text, &head)) && static_cast<int32_t>(text.size()) < span.stored) {
        int32_t limit = 0;  // the header is longer than the part read: the whole article
        whole = store_->Read(handle, span.number, &limit);
        if (whole.empty()) continue;
        text = whole;
      }
      if (lines) {
        fn(span.number, std::to_string(BodyLineCount(text)));
        continue;
      }
      HeaderFields(FindHeaderPart(text, &head) ? head : text, names, &value, &found);
      fn(span.number, value);
    }
  }
}

bool TSrvNNTPCli::CmdXhdr(const std::string& args) {
  const size_t blank = PosWhSpace(args);
  const std::string header = blank == 0 ? args : args.substr(0, blank - 1);
  const std::string rangeText = blank == 0 ? std::string() : TrimWhSpace(std::string_view(args).substr(blank));
  if (!rangeText.empty() && rangeText[0] == '<') {
    Log(kLogInfo, "Unsupported NNTP-server-command: " + loggedLine_);
    SendResult("500 XHDR with Message-ID not implemented.");
    return true;
  }
  TNntpRange range;
  if (!OverviewRange(rangeText, &range)) return true;
  SendResult("221 Header follow");
  const std::string name = header + ":";
  ForEachHeaderValue(currentGroup_, range, name, [this](int32_t number, const std::string& value) {
    SendQuoted(std::to_string(number) + " " + (value.empty() ? "(none)" : value));
  });
  SendResult(".");
  return true;
}

bool TSrvNNTPCli::CmdXpat(const std::string& args) {
  TParser items;
  items.Parse(args, ' ');
  if (items.Count() < 2) {
    SendResult("501 Unknown/unsupported xpat-syntax");
    return true;
  }
  if (!OpenCurrentGroup()) {
    SendResult("412 No news group current selected");
    return true;
  }
  TNntpRange range;
  if (!ParseXpatRange(items[1], store_->Low(currentGroup_), store_->High(currentGroup_), &range)) {
    SendResult("501 Unknown/unsupported xpat-syntax");
    return true;
  }
  SendResult("221 Header follows");
  const std::string name = items[0] + ":";
  ForEachHeaderValue(currentGroup_, range, name, [this, &items](int32_t number, const std::string& value) {
    if (value.empty()) return;
    bool match = items.Count() == 2;
    for (int i = 2; i < items.Count() && !match; ++i) match = WildMatch(value, items[i]);
    if (match) SendQuoted(std::to_string(number) + " " + value);
  });
  SendResult(".");
  return true;
}

// HDR field [range|Message-ID] (RFC 3977): "225 Headers follow", then number + " " + value (empty when the
// article has no such header; the number is 0 by Message-ID).
bool TSrvNNTPCli::CmdHdr(const std::string& args) {
  const size_t blank = PosWhSpace(args);
  const std::string header = blank == 0 ? args : args.substr(0, blank - 1);
  const std::string rangeText = blank == 0 ? std::string() : TrimWhSpace(std::string_view(args).substr(blank));
  if (header.empty()) {
    SendResult("501 Syntax error");
    return true;
  }
  const std::string name = header[0] == ':' ? header : header + ":";
  std::string block;
  auto add = [&block](const std::string& number, const std::string& value) {
    block.append(number).append(" ").append(value).append("\r\n");
  };
  if (!rangeText.empty() && rangeText[0] == '<') {
    if (!WithArticleByMID(rangeText, [&](int32_t h, int32_t number) {
          ForEachHeaderValue(h, {number, number}, name, [&](int32_t, const std::string& value) { add("0", value); });
        }))
      return true;
    if (block.empty()) {
      SendResult("430 No article with that message-id");
      return true;
    }
    SendResult("225 Headers follow");
    SendQuotedBlock(block);
    SendResult(".");
    return true;
  }
  TNntpRange range;
  if (!StrictRange(rangeText, &range)) return true;
  SendResult("225 Headers follow");
  ForEachHeaderValue(currentGroup_, range, name, [&](int32_t number, const std::string& value) {
    add(std::to_string(number), value);
    if (block.size() >= kOverviewBlockBytes) {
      SendQuotedBlock(block);
      block.clear();
    }
  });
  if (!block.empty()) SendQuotedBlock(block);
  SendResult(".");
  return true;
}

namespace {

// When an article arrived, as GMT: the "Received=" item of its "X-Tolvane-Info:" (local time), else its
// "Date:"; 0 when neither can be read.
double ArrivalGMT(std::string_view info, std::string_view date) {
  const size_t at = info.find("Received=");
  if (at != std::string_view::npos) {
    const std::string_view stamp = info.substr(at + 9, 14);
    const double local = StampToDateTime(stamp);
    if (stamp.size() == 14 && local != 0) return local + MinutesToDays(TimeZoneBiasAt(local));
  }
  return date.empty() ? 0 : RfcDateToDateTimeGMT(date, 0);
}

}  // namespace

// NEWNEWS wildmat date time [GMT] (RFC 3977): the Message-IDs of the articles of the readable groups the
// wildmat lets in that arrived at or after the time, each once.
bool TSrvNNTPCli::CmdNewNews(const std::string& args) {
  const size_t blank = PosWhSpace(args);
  const std::string pattern = blank == 0 ? args : args.substr(0, blank - 1);
  const std::string when = blank == 0 ? std::string() : TrimWhSpace(std::string_view(args).substr(blank));
  const TWildmatList filter(pattern);
  std::string stamp;
  double since = 0;
  if (pattern.empty() || !filter.Ok() || !ParseNewgroupsTime(when, &stamp, &since)) {
    SendResult("501 Syntax error");
    return true;
  }
  SendResult("230 list of new articles by message-id follows");
  static constexpr std::string_view kNames[] = {"X-Tolvane-Info:", "Date:", "Message-ID:"};
  std::string values[3], batch, block;
  bool found[3];
  std::vector<TArticleSpan> spans;
  std::set<std::string> sent;
  for (const auto& [name, permission] : groups_) {
    if (!filter.Matches(name)) continue;
    const int32_t h = store_->Open(name);
    if (h < 0) continue;
    try {
      const int32_t high = store_->High(h);
      for (int64_t n = std::max(store_->Low(h), 1); n <= high;) {
        n = store_->ReadBatch(h, static_cast<int32_t>(n), high, kHeadPartSize, kOverviewBatchBytes, &batch, &spans);
        for (const TArticleSpan& span : spans) {
          std::string_view head;
          const std::string_view text = std::string_view(batch).substr(span.at, span.size);
          HeaderFields(FindHeaderPart(text, &head) ? head : text, kNames, values, found);
          if (values[2].empty() || ArrivalGMT(values[0], values[1]) < since) continue;
          if (sent.insert(values[2]).second) block.append(values[2]).append("\r\n");
        }
        if (block.size() >= kOverviewBlockBytes) {
          SendQuotedBlock(block);
          block.clear();
        }
      }
    } catch (...) {
      store_->Close(h);
      throw;
    }
    store_->Close(h);
  }
  if (!block.empty()) SendQuotedBlock(block);
  SendResult(".");
  return true;
}

}  // namespace tolvane
