#include "store/ArticleBase.h"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <set>

#include "config/CfgTolvane.h"
#include "core/DateTime.h"
#include "core/Globals.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/TextLines.h"
#include "core/Utils.h"
#include "history/NewsHistoryRecords.h"
#include "platform/FileSystem.h"
#include "platform/Spawn.h"
#include "store/Article.h"
#include "store/ArticleFile.h"
#include "store/MessageIdClaim.h"
#include "store/Notices.h"

namespace tolvane {

TArticleBase* ArticleBase = nullptr;

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Adds `name` at its sorted place (case-insensitive byte order, the order of the target list) unless an equal
// name (ignoring case) is there already.
void AddSorted(std::vector<std::string>& list, const std::string& name) {
  auto it = std::lower_bound(list.begin(), list.end(), name,
                             [](const std::string& a, const std::string& b) { return LowerCase(a) < LowerCase(b); });
  if (it != list.end() && SameText(*it, name)) return;
  list.insert(it, name);
}

// The configured group's own spelling of `name`, or "" when the group list does not hold it.
std::string ConfiguredGroup(std::string_view name) {
  if (CfgTolvane == nullptr || name.empty()) return {};
  const int i = CfgTolvane->GroupIndex(name);
  if (i < 0) return {};
  std::string configured = CfgTolvane->GroupName(i);
  // A reload between the two calls could have moved the index: accept only the same name.
  return SameText(configured, name) ? configured : std::string();
}

// The name a group's files are kept under: the configured spelling when the group list holds the name in any
// letter case (so "LOCAL.TEST" and "local.test" are one store), else the name as given.
std::string StoredGroupName(const std::string& name) {
  std::string configured = ConfiguredGroup(name);
  return configured.empty() ? name : configured;
}

// Index of the first header line of `article` beginning with `name` (with colon), or -1.
int32_t HeaderIndex(const TArticle& article, std::string_view name) {
  int32_t index = -1;
  std::string value;
  article.GetHeaderLine(name, index, value);
  return index;
}

}  // namespace

TArticleBase::~TArticleBase() {
  Guard guard(listLock_);
  // The read times kept in memory go to the groups' files now (a closed group is opened for it).
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i]->pendingRead == 0) continue;
    const bool wasOpen = entries_[i]->file != nullptr;
    const int32_t h = wasOpen ? static_cast<int32_t>(i) : OpenEntry(entries_[i]->name);
    if (h < 0) continue;
    WritePendingReadLocked(*entries_[static_cast<size_t>(h)]);
    if (!wasOpen) Close(h);
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    while (entries_[i]->useCount > 0) Close(static_cast<int32_t>(i));
    if (entries_[i]->file) Close(static_cast<int32_t>(i));
  }
  entries_.clear();
}

// ---- Opening and closing ----

int32_t TArticleBase::FindLocked(std::string_view group) const {
  const auto it = entryIndex_.find(std::string(group));
  return it == entryIndex_.end() ? -1 : it->second;
}

int32_t TArticleBase::Open(const std::string& group) {
  const int32_t handle = OpenEntry(group);
  EnterRecoveredInHistory();
  return handle;
}

void TArticleBase::EnterRecoveredInHistory() {
  std::vector<TRecovered> entries;
  {
    const std::lock_guard<std::mutex> guard(recoveredLock_);
    if (recovered_.empty() || NewsHistory == nullptr) return;
    entries.swap(recovered_);
  }
  // Records an open took from the data file alone (written, but their history entries lost in a crash): the
  // history knows them again, so a repost is refused instead of being stored twice. Known ones change nothing.
  TNewsHistoryRecords::TPending pending;
  for (const TRecovered& r : entries)
    (void)NewsHistory->AddEntry(r.record.mid, r.groupHash, r.record.stamp, r.record.number, &pending);
  (void)NewsHistory->Commit(pending);
}

int32_t TArticleBase::OpenEntry(const std::string& given) {
  const std::string group = StoredGroupName(given);
  // untrusted: group names come from article headers, clients and scripts.
  if (!platform::IsSafePathComponent(group)) {
    Log(kLogWarning, "ArtBase.Open: refused unsafe group name \"" + PrintableForLog(group.substr(0, 200)) + "\"");
    return -1;
  }
  Guard guard(listLock_);
  int32_t index = FindLocked(group);
  try {
    if (index < 0) {
      entries_.push_back(std::make_unique<TOpenArtFile>());
      entries_.back()->name = group;
      index = static_cast<int32_t>(entries_.size() - 1);
      entryIndex_.emplace(group, index);
    }
    TOpenArtFile& e = *entries_[static_cast<size_t>(index)];
    if (e.file) {
      ++e.useCount;
    } else {
      auto file = std::make_shared<TArticleFile>(group);
      if (file->Open(TArticleFile::kOpenReadWriteExclusive)) {
        e.openMin = file->LocalMin();
        e.openMax = file->LocalMax();
        std::vector<TRecoveredRecord> recovered = file->TakeRecovered();
        if (!recovered.empty()) {
          const uint32_t hash = TNewsHistoryRecords::GroupHash(group);
          const std::lock_guard<std::mutex> recoveredGuard(recoveredLock_);
          for (TRecoveredRecord& r : recovered) recovered_.push_back({hash, std::move(r)});
        }
        e.file = std::move(file);
        e.useCount = 1;
      } else {
        index = -1;
      }
    }
  } catch (const std::exception& ex) {
    Log(kLogError, "ArtBase.Open(" + group + "): " + ex.what());
    index = -1;
  }
  Log(kLogDebug, "ArtBase.Open(" + group + ") -> " + std::to_string(index));
  return index;
}

void TArticleBase::Close(int32_t handle) {
  Guard guard(listLock_);
  if (handle < 0 || static_cast<size_t>(handle) >= entries_.size()) return;
  TOpenArtFile& e = *entries_[static_cast<size_t>(handle)];
  if (e.useCount > 0) --e.useCount;
  if (e.useCount > 0 || !e.file) return;
  Log(kLogDebug, "ArtBase.Close(" + std::to_string(handle) + ")");
  try {
    std::shared_ptr<TArticleFile> file = std::move(e.file);
    e.file.reset();
    Guard fileGuard(file->Lock());
    ListInfoOf(*file, &e.list);
    e.listed = true;
    // A save or purge rewrote the group's ranges: the read time kept in memory goes along.
    if (e.pendingRead != 0 && (e.list.low != e.openMin || e.list.high != e.openMax)) {
      file->SetLastClientRead(e.pendingRead);
      e.pendingRead = 0;
    }
    file->Close();
  } catch (...) {
    Log(kLogWarning, "ArtBase.Close(" + std::to_string(handle) + ") failed!");
  }
}

int32_t TArticleBase::UseCount(std::string_view group) const {
  const std::string name = StoredGroupName(std::string(group));
  Guard guard(listLock_);
  const int32_t i = FindLocked(name);
  if (i < 0) return 0;
  const TOpenArtFile& e = *entries_[static_cast<size_t>(i)];
  return e.useCount + e.selectedCount;
}

int32_t TArticleBase::OpenGroupCount() const {
  Guard guard(listLock_);
  return static_cast<int32_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return e->file != nullptr; }));
}

std::shared_ptr<TArticleFile> TArticleBase::FileOf(int32_t handle) const {
  Guard guard(listLock_);
  if (handle < 0 || static_cast<size_t>(handle) >= entries_.size()) return nullptr;
  return entries_[static_cast<size_t>(handle)]->file;
}

// ---- Per-handle operations ----

void TArticleBase::ListInfoOf(TArticleFile& f, TGroupListInfo* info) {
  info->low = f.LocalMin();
  info->high = f.LocalMax();
  info->created = f.Created();
  info->type = f.SetupValue("type", "y");
  info->description = f.Description();
}

namespace {
// Runs `fn` on the handle's open article file under the file's own lock; `neutral` for an invalid handle or
// when the call fails.
template <typename R, typename F>
R WithFile(const std::shared_ptr<TArticleFile>& file, R neutral, const char* what, F fn) {
  if (!file) return neutral;
  try {
    Guard guard(file->Lock());
    return fn(*file);
  } catch (const std::exception& e) {
    Log(kLogError, std::string("ArtBase.") + what + ": " + e.what());
    return neutral;
  }
}
}  // namespace

void TArticleBase::WritePendingReadLocked(TOpenArtFile& e) {
  if (e.pendingRead == 0 || !e.file) return;
  const double value = e.pendingRead;
  e.pendingRead = 0;
  WithFile(e.file, 0, "SetLastClientRead", [&](TArticleFile& f) {
    f.SetLastClientRead(value);
    return 0;
  });
}

void TArticleBase::NoteClientRead(const std::string& group, double value) {
  Guard guard(listLock_);
  if (const int32_t i = FindLocked(group); i >= 0) entries_[static_cast<size_t>(i)]->pendingRead = value;
}

void TArticleBase::NoteSelected(const std::string& group, bool selected) {
  Guard guard(listLock_);
  const int32_t i = FindLocked(group);
  if (i < 0) return;
  int32_t& count = entries_[static_cast<size_t>(i)]->selectedCount;
  count = selected ? count + 1 : std::max(0, count - 1);
}

bool TArticleBase::GroupListInfo(const std::string& group, TGroupListInfo* info) {
  Guard guard(listLock_);
  const int32_t i = FindLocked(group);
  if (i < 0) return false;
  const TOpenArtFile& e = *entries_[static_cast<size_t>(i)];
  if (!e.file) {
    if (!e.listed) return false;
    *info = e.list;
    return true;
  }
  return WithFile(e.file, false, "GroupListInfo", [&](TArticleFile& f) {
    ListInfoOf(f, info);
    return true;
  });
}

int32_t TArticleBase::ArticleCount(int32_t h) {
  return WithFile(FileOf(h), -1, "Count", [](TArticleFile& f) { return f.ArticleCount(); });
}
std::string TArticleBase::GroupName(int32_t h) const {
  Guard guard(listLock_);
  if (h < 0 || static_cast<size_t>(h) >= entries_.size()) return {};
  return entries_[static_cast<size_t>(h)]->name;
}
int32_t TArticleBase::LocalMin(int32_t h) {
  return WithFile(FileOf(h), -1, "LocalMin", [](TArticleFile& f) { return f.LocalMin(); });
}
int32_t TArticleBase::LocalMax(int32_t h) {
  return WithFile(FileOf(h), -1, "LocalMax", [](TArticleFile& f) { return f.LocalMax(); });
}
std::string TArticleBase::ReadArticle(int32_t h, int32_t number) {
  return WithFile(FileOf(h), std::string(), "ReadArticle", [&](TArticleFile& f) { return f.ReadArticle(number); });
}
std::string TArticleBase::ReadArticlePart(int32_t h, int32_t number, int32_t& limit) {
  return WithFile(FileOf(h), std::string(), "ReadArticle",
                  [&](TArticleFile& f) { return f.ReadArticle(number, limit); });
}
int64_t TArticleBase::ReadBatch(int32_t h, int32_t from, int32_t to, int32_t limit, size_t maxBytes, std::string* text,
                                std::vector<TArticleSpan>* spans) {
  text->clear();
  spans->clear();
  return WithFile(FileOf(h), static_cast<int64_t>(to) + 1, "ReadBatch",
                  [&](TArticleFile& f) { return f.ReadBatch(from, to, limit, maxBytes, text, spans); });
}
bool TArticleBase::IndexEntries(int32_t h, int32_t from, int32_t to, std::vector<TIndexEntry>* out, std::string* key) {
  out->clear();
  return WithFile(FileOf(h), false, "IndexEntries", [&](TArticleFile& f) {
    f.IndexEntries(from, to, out);
    *key = f.PathBase();
    return f.IsOpen();
  });
}
int32_t TArticleBase::ReserveNumber(int32_t h) {
  return WithFile(FileOf(h), -1, "ReserveNumber", [](TArticleFile& f) { return f.ReserveNumber(); });
}
int32_t TArticleBase::WriteArticle(int32_t h, int32_t number, std::string_view text) {
  return WithFile(FileOf(h), -1, "WriteArticle", [&](TArticleFile& f) { return f.WriteArticle(number, text); });
}
void TArticleBase::DeleteArticle(int32_t h, int32_t number) {
  WithFile(FileOf(h), 0, "DeleteArticle", [&](TArticleFile& f) {
    f.DeleteArticle(number);
    return 0;
  });
}
int32_t TArticleBase::IndexOf(int32_t h, int32_t number) {
  return WithFile(FileOf(h), -1, "IndexOf", [&](TArticleFile& f) { return f.IndexOf(number); });
}
double TArticleBase::Created(int32_t h) {
  return WithFile(FileOf(h), -1.0, "Created", [](TArticleFile& f) { return f.Created(); });
}
int32_t TArticleBase::ServerMin(int32_t h, std::string_view server) {
  return WithFile(FileOf(h), -1, "ServerMin", [&](TArticleFile& f) { return f.ServerMin(server); });
}
int32_t TArticleBase::ServerMax(int32_t h, std::string_view server) {
  return WithFile(FileOf(h), -1, "ServerMax", [&](TArticleFile& f) { return f.ServerMax(server); });
}
void TArticleBase::SetServerMin(int32_t h, std::string_view server, int32_t value) {
  WithFile(FileOf(h), 0, "SetServerMin", [&](TArticleFile& f) {
    f.SetServerMin(server, value);
    return 0;
  });
}
void TArticleBase::SetServerMax(int32_t h, std::string_view server, int32_t value) {
  WithFile(FileOf(h), 0, "SetServerMax", [&](TArticleFile& f) {
    f.SetServerMax(server, value);
    return 0;
  });
}
void TArticleBase::SetFirstPullDone(int32_t h, std::string_view server) {
  WithFile(FileOf(h), 0, "SetFirstPullDone", [&](TArticleFile& f) {
    f.SetServerFirstPullDone(server);
    return 0;
  });
}
int32_t TArticleBase::PullLimit(int32_t h, std::string_view server) {
  return WithFile(FileOf(h), -1, "PullLimit", [&](TArticleFile& f) { return f.PullLimit(server); });
}
double TArticleBase::LastClientRead(int32_t h) {
  {
    Guard guard(listLock_);
    if (h >= 0 && static_cast<size_t>(h) < entries_.size() && entries_[static_cast<size_t>(h)]->file &&
        entries_[static_cast<size_t>(h)]->pendingRead != 0)
      return entries_[static_cast<size_t>(h)]->pendingRead;
  }
  return WithFile(FileOf(h), -1.0, "LastClientRead", [](TArticleFile& f) { return f.LastClientRead(); });
}
void TArticleBase::SetLastClientRead(int32_t h, double value) {
  // Kept in memory (a hint, not data a reply promised): no rewrite of "data.ini" for it.
  Guard guard(listLock_);
  if (h >= 0 && static_cast<size_t>(h) < entries_.size() && entries_[static_cast<size_t>(h)]->file)
    entries_[static_cast<size_t>(h)]->pendingRead = value;
}
std::string TArticleBase::GroupSetting(int32_t h, std::string_view key, std::string_view def) {
  return WithFile(FileOf(h), std::string(), "GroupSetting", [&](TArticleFile& f) { return f.SetupValue(key, def); });
}
std::string TArticleBase::Description(int32_t h) {
  return WithFile(FileOf(h), std::string(), "Description", [](TArticleFile& f) { return f.Description(); });
}
void TArticleBase::SetDescription(int32_t h, std::string_view text) {
  WithFile(FileOf(h), 0, "SetDescription", [&](TArticleFile& f) {
    f.SetDescription(text);
    return 0;
  });
}
void TArticleBase::Purge(int32_t h) {
  WithFile(FileOf(h), 0, "Purge", [](TArticleFile& f) {
    f.Purge();
    // The compaction leaves the files closed; the group's other users still hold it, so it is opened again
    // (with the compacted index) under the same lock.
    if (!f.IsOpen() && !f.Open(TArticleFile::kOpenReadWriteExclusive))
      Log(kLogError, "ArtBase.Purge: cannot reopen " + f.GroupName());
    return 0;
  });
}

bool TArticleBase::HoldFlushed(int32_t h, const std::function<void()>& use) {
  return WithFile(FileOf(h), false, "HoldFlushed", [&](TArticleFile& f) {
    if (!f.Flush()) return false;
    use();
    return true;
  });
}

bool TArticleBase::SyncData(int32_t h) {
  const std::shared_ptr<TArticleFile> file = FileOf(h);
  if (!file) return false;
  try {
    return file->SyncData();  // takes the group's lock itself, for the sync only
  } catch (const std::exception& e) {
    Log(kLogError, std::string("ArtBase.SyncData: ") + e.what());
    return false;
  }
}

std::vector<int32_t> TArticleBase::DeletedNumbers(int32_t h) {
  const std::shared_ptr<TArticleFile> file = FileOf(h);
  if (!file) return {};
  try {
    return file->DeletedNumbers();
  } catch (const std::exception& e) {
    Log(kLogError, std::string("ArtBase.DeletedNumbers: ") + e.what());
    return {};
  }
}

bool TArticleBase::Flush(int32_t h) {
  return WithFile(FileOf(h), false, "Flush", [](TArticleFile& f) { return f.Flush(); });
}

void TArticleBase::StartWriteback(int32_t h) {
  const std::shared_ptr<TArticleFile> file = FileOf(h);
  if (!file) return;
  try {
    file->StartWriteback();
  } catch (const std::exception& e) {
    Log(kLogError, std::string("ArtBase.StartWriteback: ") + e.what());
  }
}

// ---- By Message-ID ----

std::string TArticleBase::ReadArticleByMID(std::string_view mid) {
  if (NewsHistory == nullptr) return {};
  std::string group;
  int32_t number = 0;
  if (!NewsHistory->LocateMID(mid, group, number)) return {};
  const int32_t h = Open(group);
  if (h < 0) return {};
  std::string text = ReadArticle(h, number);
  Close(h);
  return text;
}

bool TArticleBase::DeleteArticleByMID(std::string_view mid) {
  if (NewsHistory == nullptr) return false;
  std::string group;
  int32_t number = 0;
  if (!NewsHistory->LocateMID(mid, group, number)) return false;
  // A group that cannot be opened (its data file locked) deletes nothing: the entry stays and the caller hears so.
  int32_t h = Open(group);
  if (h < 0) return false;
  if (!NewsHistory->RemoveEntry(mid, TNewsHistoryRecords::GroupHash(group), number)) {
    Close(h);
    return false;  // the removal could not be recorded: nothing is deleted
  }
  std::string text = ReadArticle(h, number);
  if (!text.empty()) DeleteArticle(h, number);
  Close(h);
  // untrusted: the "Xref:" of a stored article; every item "group:number" names another copy.
  const std::string xref = TArticle(text).GetHeader("Xref:");
  const size_t hostEnd = xref.find_first_of(" \t");
  if (hostEnd == std::string::npos) return true;
  size_t pos = hostEnd;
  while (pos < xref.size()) {
    const size_t start = xref.find_first_not_of(" \t", pos);
    if (start == std::string::npos) break;
    size_t end = xref.find_first_of(" \t", start);
    if (end == std::string::npos) end = xref.size();
    const std::string item = xref.substr(start, end - start);
    pos = end;
    const size_t colon = item.rfind(':');
    if (colon == std::string::npos || colon == 0) continue;
    const std::string other = item.substr(0, colon);
    const int32_t n = StrToIntDef(std::string_view(item).substr(colon + 1), 0);
    if (other == group || n <= 0) continue;
    h = Open(other);
    if (h < 0) continue;
    DeleteArticle(h, n);
    Close(h);
  }
  return true;
}

// ---- Groups ----

int32_t TArticleBase::DeleteGroup(const std::string& given) {
  const std::string group = StoredGroupName(given);
  // The table stays locked, so nobody opens the group while its files go.
  Guard guard(listLock_);
  try {
    if (UseCount(group) > 0) {
      Log(kLogWarning,
          FillText(GetText("Log", "Warning.DelGroup.InUse", "Group \"%s\" is in use and can't be deleted!"), {group}));
      return 255;
    }
    if (!platform::IsSafePathComponent(group)) throw std::invalid_argument("unsafe group name");
    const std::string dir = GroupsDir + group + "/";
    if (const int32_t i = FindLocked(group); i >= 0) {
      entries_[static_cast<size_t>(i)]->listed = false;
      entries_[static_cast<size_t>(i)]->pendingRead = 0;
    }
    for (const char* name : {"data.dat", "data.idx", "data.ini"}) (void)platform::RemoveFile(dir + name);
    if (!platform::RemoveDirectory(dir)) {
      Log(kLogWarning,
          FillText(GetText("Log", "Warning.DelGroup.DirUndeleteble", "Couldn't remove directory \"%s\"!"), {dir}));
      return 254;
    }
    return 0;
  } catch (const std::exception& e) {
    Log(kLogWarning, FillText(GetText("Log", "Warning.DelGroup.Exception", "Exception deleting group %s: %s"),
                              {group.substr(0, 200), e.what()}));
    return 247;
  }
}

// ---- Saving ----

// SaveArticle:
//  1. no "Message-ID:" (or an empty one): a new one is put in as the first line;
//  2. no "Path:": "Path: not-for-mail" as the first line;
//  3. the first "X-Tolvane-Info:" goes; ours ("Score=" + score + " Received=" + now) becomes the first line;
//  4. the first "X-Old-Xref:" goes; a non-empty "Xref:" becomes "X-Old-Xref:";
//  5. targets, sorted case-insensitively without duplicates: the current group and every item of the
//     newsgroups text that the group list holds (in the list's spelling); else the unknown-articles group;
//  6. each target is opened (or is the caller's current handle) and gets a reserved number;
//  7. "Xref: " + host + " group:number ..." as the second line;
//  8./9. under ArticleSaveLock (unless the history is ignored) the history takes the Message-ID for the first
//     target and the article is written there; the lock then goes and the other targets follow, each with
//     its history entry. A known Message-ID stores nothing; a failed first write takes the entry back;
//  10. the groups opened here are closed.
bool TArticleBase::SaveArticle(TArticle& article, const std::string& currentGroup, int32_t currentHandle,
                               std::string_view newsgroups, bool ignoreHistory, std::string_view scoreText,
                               TSaveBatch* batch, TSaveOutcome* outcome) {
  TSaveOutcome ignored;
  TSaveOutcome& said = outcome != nullptr ? *outcome : ignored;
  said = TSaveOutcome::kFailed;
  struct TXrefArtNo {
    std::string group;
    int32_t handle;
    int32_t number;
    bool current;  // the caller's group, which stays open
  };
  std::vector<TXrefArtNo> targets;
  bool result = false;
  try {
    // 1.
    int32_t midIndex = -1;
    std::string mid;
    article.GetHeaderLine("Message-ID:", midIndex, mid);
    if (mid.empty()) {
      if (midIndex >= 0) article.DeleteHeaderAt(midIndex);
      mid = GenerateMID(Settings.fqdn.Get());
      article.Insert(0, "Message-ID: " + mid);
    }
    // Until its history entry is made no other thread checks or stores the same Message-ID.
    std::optional<TMessageIdClaim> claim;
    if (!ignoreHistory) claim.emplace(mid);
    // 2.
    if (HeaderIndex(article, "Path:") < 0) article.Insert(0, "Path: not-for-mail");
    // 3.
    if (const int32_t i = HeaderIndex(article, kOurXHeader); i >= 0) article.DeleteHeaderAt(i);
    article.Insert(
        0, std::string(kOurXHeader) + " Score=" + std::string(scoreText) + " Received=" + DateTimeToStamp(NowLocal()));
    // 4.
    if (const int32_t i = HeaderIndex(article, "X-Old-Xref:"); i >= 0) article.DeleteHeaderAt(i);
    {
      int32_t i = -1;
      std::string value;
      article.GetHeaderLine("Xref:", i, value);
      if (i >= 0 && !value.empty()) article.Line(i) = "X-Old-" + article.Line(i);
    }
    // 5.
    std::vector<std::string> names;
    if (const std::string cur = ConfiguredGroup(currentGroup); !cur.empty()) AddSorted(names, cur);
    const std::string list = newsgroups.empty() ? article.GetHeader("Newsgroups:") : std::string(newsgroups);
    for (const std::string& item : AllNewsgroups(list))
      if (const std::string name = ConfiguredGroup(item); !name.empty()) AddSorted(names, name);
    if (names.empty()) names.push_back(InternalGroupName(TInternalGroupKind::UnknownGroup));
    // 6.
    std::string xref;
    for (const std::string& name : names) {
      // The caller's group in whatever spelling it named it (a pull names it as "Pulls.hst" does).
      const bool isCurrent = currentHandle >= 0 && SameText(name, currentGroup);
      const int32_t h = isCurrent ? currentHandle : Open(name);
      if (h < 0) continue;
      const int32_t number = ReserveNumber(h);
      if (number < 1) {
        if (!isCurrent) Close(h);
        continue;
      }
      targets.push_back({name, h, number, isCurrent});
      xref += " " + name + ":" + std::to_string(number);
    }
    // 7.
    article.Insert(std::min<int32_t>(1, article.Count()), "Xref: " + Settings.xrefHost.Get() + xref);
    const std::string text = article.Text();
    // 8. Without a batch, no history save may put the entries into the chunk files before the data is synced
    // (a batch's pull can be redone).
    std::optional<TNewsHistoryRecords::TSaveHold> hold;
    if (batch == nullptr && NewsHistory != nullptr) hold.emplace(*NewsHistory);
    std::unique_lock<std::recursive_mutex> saveLock(ArticleSaveLock, std::defer_lock);
    if (!ignoreHistory) saveLock.lock();
    // 9. The history entries are journaled at once but synced after the writes, outside ArticleSaveLock.
    TNewsHistoryRecords::TPending ownPending;
    TNewsHistoryRecords::TPending& pending = batch != nullptr ? batch->pending : ownPending;
    std::vector<int32_t> written;
    for (const TXrefArtNo& t : targets) {
      try {
        const uint32_t hash = TNewsHistoryRecords::GroupHash(t.group);
        bool entryAdded = false;
        if (saveLock.owns_lock() && NewsHistory != nullptr) {
          const int32_t added = NewsHistory->AddEntryIfNew(mid, hash, 0, t.number, &pending);
          if (added == 0) said = TSaveOutcome::kKnown;
          if (added <= 0) break;  // known: stored nowhere (or the history cannot record it)
          entryAdded = true;
        }
        if (WriteArticle(t.handle, t.number, text) <= 0) {
          // Take the entry back, so that the article can still arrive later.
          if (entryAdded) (void)NewsHistory->RemoveEntry(mid, hash, t.number);
          break;
        }
        result = true;
        written.push_back(t.handle);
        if (saveLock.owns_lock()) {
          saveLock.unlock();  // the history check is done; the other targets need no serialising
        } else if (NewsHistory != nullptr) {
          (void)NewsHistory->AddEntry(mid, hash, 0, t.number, &pending);
        }
      } catch (const std::exception& e) {
        Log(kLogError, std::string("SaveArticle.Exception: ") + e.what());
        break;
      }
    }
    if (saveLock.owns_lock()) saveLock.unlock();
    if (batch == nullptr) {
      if (!written.empty() && !CommitWrites(written, pending)) result = false;
    } else {
      // The caller's group and the entries wait for CommitSaveBatch; other groups are synced now.
      std::vector<int32_t> others;
      for (const int32_t h : written) {
        if (h != currentHandle) {
          others.push_back(h);
        } else if (std::find(batch->handles.begin(), batch->handles.end(), h) == batch->handles.end()) {
          batch->handles.push_back(h);
        }
      }
      TNewsHistoryRecords::TPending none;
      if (!others.empty() && !CommitWrites(others, none)) result = false;
    }
    if (result) said = TSaveOutcome::kStored;
  } catch (const std::exception& e) {
    Log(kLogError, std::string("SaveArticle.Exception: ") + e.what());
  }
  // 10.
  for (const TXrefArtNo& t : targets)
    if (!t.current) Close(t.handle);
  return result;
}

bool TArticleBase::CommitSaveBatch(TSaveBatch& batch) {
  const bool ok = CommitWrites(batch.handles, batch.pending);
  batch.handles.clear();
  return ok;
}

bool TArticleBase::CommitWrites(const std::vector<int32_t>& handles, TNewsHistoryRecords::TPending& pending) {
  // The groups' data and the journal go to the disk together: the write-out of all of them is started, the
  // journal is synced in its own thread while this one syncs the groups.
  for (const int32_t h : handles) StartWriteback(h);
  const bool entries = NewsHistory != nullptr && !pending.added.empty();
  if (entries) {
    NewsHistory->StartWriteback();
    NewsHistory->SyncAhead();
  }
  bool synced = true;
  for (const int32_t h : handles) synced = SyncData(h) && synced;
  if (!entries) return synced;
  // A Message-ID is only known for good once its article is on the disk: a crash before the data sync ends
  // leaves journaled entries whose records the journal replay does not find, and drops them.
  if (!synced) {
    NewsHistory->TakeBack(pending);
    return false;
  }
  return NewsHistory->Commit(pending);
}

bool TArticleBase::ImportArticle(std::string_view text, std::string_view newsgroups, bool ignoreHistory,
                                 bool noArchive) {
  if (text.find("\r\n\r\n") == std::string_view::npos || text.substr(0, 5) == "From ") return false;
  TArticle article(text);
  if (article.Count() <= 1) return false;
  std::string score = "(none-import)";
  if (noArchive) score += " NoArchive=1";
  return SaveArticle(article, "", -1, newsgroups, ignoreHistory, score);
}

bool TArticleBase::SaveMailToNews(std::string_view newsgroups, std::string_view mailText) {
  TArticle article(mailText);
  if (const int32_t i = HeaderIndex(article, "X-Newsgroups:"); i >= 0) article.DeleteHeaderAt(i);
  if (const int32_t i = HeaderIndex(article, "Newsgroups:"); i >= 0) article.Line(i) = "X-" + article.Line(i);
  article.Insert(0, "Newsgroups: " + std::string(newsgroups));
  if (HeaderIndex(article, "References:") < 0) {
    // The first "<...>" of "In-Reply-To:" that holds an "@".
    const std::string reply = article.GetHeader("In-Reply-To:");
    for (size_t open = reply.find('<'); open != std::string::npos; open = reply.find('<', open + 1)) {
      const size_t close = reply.find('>', open);
      if (close == std::string::npos) break;
      const std::string candidate = reply.substr(open, close - open + 1);
      if (candidate.find('@') != std::string::npos && candidate.find('<', 1) == std::string::npos) {
        article.Insert(0, "References: " + candidate);
        break;
      }
    }
  }
  if (HeaderIndex(article, "Followup-To:") < 0) article.Insert(0, "Followup-To: poster");
  return SaveArticle(article, "", -1, "", true, "(none-mail2news)");
}

// ---- Mail message files ----

bool TArticleBase::SaveMessageFile(std::string directory, std::string text, bool generateMID, int32_t kind) {
  try {
    directory = platform::IncludeTrailingSlash(directory);
    if (generateMID) {
      // The envelope of an outbox mail is its leading "!" lines; the header follows them.
      size_t insertAt = std::string::npos;
      bool hasMID = false;
      TLineSpan line;
      for (size_t pos = 0; NextAnyEndLine(text, pos, &line); pos = line.next) {
        const std::string_view s = std::string_view(text).substr(line.begin, line.end - line.begin);
        if (insertAt == std::string::npos) {
          if (!s.empty() && s[0] == '!') continue;
          insertAt = line.begin;
        }
        if (s.empty()) break;
        if (StartsWithNoCase(s, "Message-ID:")) {
          hasMID = true;
          break;
        }
      }
      if (insertAt == std::string::npos) insertAt = text.size();
      if (!hasMID) text.insert(insertAt, "Message-ID: " + GenerateMID(Settings.fqdn.Get()) + "\r\n");
    }
    std::string fileName;
    {
      Guard guard(directory == MailOutDir ? MailOutboxLock : MailboxLock);
      if (CfgTolvane == nullptr) throw std::runtime_error("no configuration for message file names");
      fileName = CfgTolvane->NewMessageFileName(directory, "mail");
    }
    // The name is this writer's alone from here on. The file is written under a name no reader lists, synced,
    // then renamed into place, outside the lock, so writers in parallel (SMTP sessions) sync side by side.
    if (!platform::WriteFileAtomicNoDirSync(fileName, text)) throw std::runtime_error("cannot write " + fileName);
    // The rename is durable once the directory is synced; one sync covers every rename made before it began.
    TGroupCommit& commit = DirectoryCommit(directory);
    if (!commit.Wait(commit.Issue(), [&directory] { return platform::SyncDirectory(directory); })) {
      // Not durable, so not stored: the file goes again rather than be acknowledged and lost in a crash.
      (void)platform::RemoveFile(fileName);
      throw std::runtime_error("cannot sync the directory " + directory);
    }
    StartMailAction(kind, fileName);
    return true;
  } catch (const std::exception& e) {
    Log(kLogWarning,
        FillText(GetText("Log", "Warning.SaveMailfile.Exception", "Couldn't save mailfile: %s"), {e.what()}));
    return false;
  }
}

TGroupCommit& TArticleBase::DirectoryCommit(const std::string& directory) {
  std::lock_guard<std::mutex> guard(dirCommitsLock_);
  std::unique_ptr<TGroupCommit>& commit = dirCommits_[directory];
  if (!commit) commit = std::make_unique<TGroupCommit>();
  return *commit;
}

void TArticleBase::StartMailAction(int32_t kind, const std::string& fileName) {
  static const char* const kKinds[] = {"in", "out", "internal"};
  if (kind < 0 || kind > 2) return;
  const std::string key = std::string("mail.") + kKinds[kind];
  const std::string exec = SettingsFile().ReadString("Actions", key + ".exec", "");
  if (exec.empty()) return;
  const std::string pars = SettingsFile().ReadString("Actions", key + ".pars", "");
  std::string error;
  if (!platform::StartProgram(exec, platform::ActionArguments(pars, fileName), &error))
    Log(kLogWarning, "Action " + key + ".exec: " + error);
}

void TArticleBase::RemoveListedMID(std::string& mailText) {
  const std::string listed = Settings.mailRemoveMids.Get();
  if (listed.empty()) return;
  TLineSpan line;
  for (size_t pos = 0; NextAnyEndLine(mailText, pos, &line); pos = line.next) {
    const std::string_view s = std::string_view(mailText).substr(line.begin, line.end - line.begin);
    if (s.empty()) return;  // end of the header
    if (!StartsWithNoCase(s, "Message-ID:")) continue;
    const std::string value = TrimWhSpace(s.substr(11));
    const size_t lt = value.find('<');
    const std::string afterLt = lt == std::string::npos ? value : value.substr(lt + 1);
    const size_t at = afterLt.find('@');
    if (at == std::string::npos) return;
    const size_t gt = afterLt.find('>', at + 1);
    const std::string domain = afterLt.substr(at + 1, gt == std::string::npos ? std::string::npos : gt - at - 1);
    for (size_t from = 0; from <= listed.size();) {
      size_t comma = listed.find(',', from);
      if (comma == std::string::npos) comma = listed.size();
      const std::string_view entry = std::string_view(listed).substr(from, comma - from);
      if (entry.empty()) break;
      if (entry == domain) {
        mailText.erase(line.begin, line.next - line.begin);
        Log(kLogInfo,
            FillText(GetText("Log", "Info.MID_removed", "Note: Message-ID %s removed."), {PrintableForLog(value)}));
        return;
      }
      from = comma + 1;
    }
    return;
  }
}

void WalkStoredArticles(const TStoredArticleVisitor& visit) {
  if (ArticleBase == nullptr || CfgTolvane == nullptr) return;
  const auto groups = CfgTolvane->GroupList();
  for (int g = 0; g < groups->Count(); ++g) {
    const std::string name = groups->Field(g, 0);
    const int32_t h = ArticleBase->Open(name);
    if (h < 0) {
      Log(kLogError, "Cannot open " + name);
      continue;
    }
    const int32_t low = ArticleBase->LocalMin(h);
    const int32_t high = ArticleBase->LocalMax(h);
    if (low > 0 && high > 0) {
      Log(kLogInfo, FillText(GetText("Log", "Info.RebuildHistory.GroupInfo", "Rebuild history: %s, %s articles"),
                             {name, std::to_string(ArticleBase->ArticleCount(h))}));
      for (int32_t n = low; n <= high && n > 0; ++n) {
        std::string text;
        try {
          text = ArticleBase->ReadArticle(h, n);
        } catch (const std::exception& e) {
          Log(kLogError, std::string("Error in History.R.RA: ") + e.what());
          Log(kLogError, "Error at: " + name + ":" + std::to_string(n));
          continue;
        }
        if (text.empty()) continue;
        try {
          const TArticle article(text);
          const std::string mid = TrimWhSpace(article.GetHeader("Message-ID:"));
          if (!mid.empty()) visit(name, n, mid, DateTimeToUnixTime(article.GetReceivedDT()));
        } catch (const std::exception& e) {
          Log(kLogError, std::string("Error in History.R.AMOR: ") + e.what());
        }
        if (n == INT32_MAX) break;
      }
    }
    ArticleBase->Close(h);
  }
}

std::vector<int8_t> CheckStoredCopies(const std::vector<TStoredCopy>& copies) {
  std::vector<int8_t> result(copies.size(), -1);
  if (ArticleBase == nullptr || CfgTolvane == nullptr) return result;
  std::map<uint32_t, std::vector<size_t>> byHash;
  for (size_t i = 0; i < copies.size(); ++i) byHash[copies[i].groupHash].push_back(i);
  const auto groups = CfgTolvane->GroupList();
  for (const auto& [hash, asked] : byHash) {
    // Every configured group with the hash (names that differ may share one): stored when any holds the
    // number, not stored only when all of them could be opened and none holds a record of it.
    std::vector<size_t> open = asked;
    bool known = false;  // a group of the hash was found, and every one found could be opened
    bool unknown = false;
    for (int g = 0; g < groups->Count() && !open.empty(); ++g) {
      const std::string name = groups->Field(g, 0);
      if (TNewsHistoryRecords::GroupHash(name) != hash) continue;
      known = true;
      const int32_t h = ArticleBase->Open(name);
      if (h < 0) {
        unknown = true;
        continue;
      }
      std::erase_if(open, [&](size_t i) {
        if (ArticleBase->IndexOf(h, copies[i].number) < 0) return false;
        result[i] = 1;
        return true;
      });
      if (!open.empty()) {
        const std::vector<int32_t> deleted = ArticleBase->DeletedNumbers(h);
        const std::set<int32_t> gone(deleted.begin(), deleted.end());
        std::erase_if(open, [&](size_t i) {
          if (gone.count(copies[i].number) == 0) return false;
          result[i] = 1;
          return true;
        });
      }
      ArticleBase->Close(h);
    }
    if (known && !unknown)
      for (size_t i : open) result[i] = 0;
  }
  return result;
}

}  // namespace tolvane
