#include "store/ArticleFile.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <vector>

#include "core/ByteOrder.h"
#include "core/DateTime.h"
#include "core/Globals.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "platform/FileSystem.h"
#include "store/Article.h"

namespace tolvane {
namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

constexpr int32_t kEntrySize = 8;

std::string LogText(std::string_view key, std::string_view def, std::initializer_list<std::string> args) {
  return FillText(GetText("Log", key, def), args);
}

std::string LE32Text(uint32_t v) {
  uint8_t b[4];
  PutLE32(b, v);
  return std::string(reinterpret_cast<const char*>(b), 4);
}

void EntryBytes(int32_t number, int32_t offset, uint8_t* out) {
  PutLE32(out, static_cast<uint32_t>(number));
  PutLE32(out + 4, static_cast<uint32_t>(offset));
}

}  // namespace

TArticleFile::TArticleFile(std::string groupName) : groupName_(std::move(groupName)) {
  // untrusted: the group name becomes a directory name.
  valid_ = platform::IsSafePathComponent(groupName_);
  if (!valid_) {
    Log(kLogError, "cArtFile: refused group name \"" + groupName_ + "\"");
    return;
  }
  const std::string dir = GroupsDir + groupName_ + "/";
  pathBase_ = dir + "data";
  platform::ForceDirectories(dir);
  EnsureFileExists(pathBase_ + ".dat");
  EnsureFileExists(pathBase_ + ".idx");
  ini_ = std::make_unique<TIniFile>(pathBase_ + ".ini");
  if (!ini_->ValueExists("Info", "Created")) (void)ini_->WriteString("Info", "Created", DateTimeToStamp(NowGMT()));
}

TArticleFile::~TArticleFile() {
  try {
    Close();
  } catch (const std::exception& e) {
    Log(kLogError, std::string("cArtFile.Destroy: ") + e.what());
  }
}

bool TArticleFile::IsOpen() const {
  Guard guard(lock_);
  return data_ != nullptr && data_->IsOpen();
}

bool TArticleFile::Open(uint16_t mode) {
  Guard guard(lock_);
  Close();
  if (!valid_) return false;
  openMode_ = mode;
  bool ok = true;
  try {
    const uint16_t access = mode & 0x0003;
    const uint16_t share = mode & 0x00F0;
    const auto how = access == 0   ? platform::TDataFile::TAccess::kRead
                     : access == 1 ? platform::TDataFile::TAccess::kWrite
                                   : platform::TDataFile::TAccess::kReadWrite;
    // Exclusive, deny-write and deny-read opens all keep other openers out.
    const bool exclusive = share == 0x10 || share == 0x20 || share == 0x30;
    data_ = std::make_unique<platform::TDataFile>();
    if (!data_->Open(pathBase_ + ".dat", how, exclusive)) {
      Log(kLogDebug, pathBase_ + ".dat: " + data_->LastError());
      data_.reset();
      ok = false;
    } else {
      dataSize_ = data_->Size();
      if (dataSize_ < 0) dataSize_ = 0;
      // What an earlier user wrote may still be only in the cache: the first flush syncs in any case.
      dataUnsynced_ = true;
    }
    index_ = std::make_unique<TIndexedRecords>(pathBase_ + ".idx", true, kEntrySize);
    if (!index_->Load()) Log(kLogError, "cArtFile.Open: cannot read " + index_->FileName());
    index_->Sort();
    index_->SetModified(false);
    LoadRangesLocked();
    if (ok) {
      if (index_->Count() == 0 && dataSize_ > 0) {
        RebuildIndex();
      } else if (dataSize_ > 0) {
        RecoverTail();
      }
    }
  } catch (const std::exception& e) {
    Log(kLogError, std::string("cArtFile.Open: ") + e.what());
    ok = false;
  }
  return ok;
}

void TArticleFile::Close() {
  Guard guard(lock_);
  Flush();
  index_.reset();
  data_.reset();
  dataSize_ = 0;
  dataUnsynced_ = false;
  rangesCached_ = false;
  rangesDirty_ = false;
}

void TArticleFile::Flush() {
  Guard guard(lock_);
  // The data first, so that a saved index never points at records that are not on the disk yet.
  if (data_ && data_->IsOpen() && dataUnsynced_) {
    if (data_->Sync()) {
      dataUnsynced_ = false;
    } else {
      Log(kLogError, "cArtFile.Flush: " + pathBase_ + ".dat: " + data_->LastError());
    }
  }
  // The index and "data.ini" share the directory: one directory sync makes both renames durable, and the
  // replacement of "data.ini" does one itself.
  bool renameUnsynced = false;
  if (index_ && index_->Modified()) {
    if (index_->Save(false)) {
      renameUnsynced = true;
    } else {
      Log(kLogError, "cArtFile.Flush: cannot write " + index_->FileName());
    }
  }
  if (SaveRangesLocked()) renameUnsynced = false;
  if (renameUnsynced && !platform::SyncDirectory(platform::ExtractFilePath(pathBase_))) {
    Log(kLogError, "cArtFile.Flush: cannot sync the directory of " + index_->FileName());
  }
}

bool TArticleFile::LoadRangesLocked() {
  if (!ini_) return false;
  localMin_ = ini_->ReadInteger("Ranges", "Local.Min", 1);
  localMax_ = ini_->ReadInteger("Ranges", "Local.Max", 0);
  rangesCached_ = true;
  rangesDirty_ = false;
  return true;
}

bool TArticleFile::SaveRangesLocked() {
  if (!rangesCached_ || !rangesDirty_ || !ini_) return false;
  bool ok = true;
  bool replaced = false;
  for (const auto& [key, value] : {std::pair<const char*, int32_t>{"Local.Min", localMin_}, {"Local.Max", localMax_}}) {
    // A value the file already holds is not written (the file is not replaced for it).
    const std::string text = std::to_string(value);
    if (ini_->ReadString("Ranges", key, "-") == text) continue;
    if (ini_->WriteString("Ranges", key, text)) {
      replaced = true;
    } else {
      ok = false;
    }
  }
  if (ok) {
    rangesDirty_ = false;
  } else {
    Log(kLogError, "cArtFile.Flush: cannot write " + ini_->FileName());
  }
  return replaced;
}

int32_t TArticleFile::ArticleCount() const {
  Guard guard(lock_);
  return index_ ? index_->Count() : 0;
}

int32_t TArticleFile::IndexOf(int32_t number) const {
  Guard guard(lock_);
  if (!index_) return -1;
  uint8_t key[kEntrySize];
  EntryBytes(number, 0, key);
  return index_->FindIndex(4, key);
}

int32_t TArticleFile::NumberAt(int32_t index) const {
  Guard guard(lock_);
  if (!index_ || index < 0 || index >= index_->Count()) return -1;
  return static_cast<int32_t>(GetLE32(index_->RecordAt(index)));
}

int32_t TArticleFile::OffsetAt(int32_t index) const {
  Guard guard(lock_);
  if (!index_ || index < 0 || index >= index_->Count()) return -1;
  return static_cast<int32_t>(GetLE32(index_->RecordAt(index) + 4));
}

TArticleFile::TRecordHead TArticleFile::ReadHead(int64_t offset) {
  TRecordHead head;
  if (!data_ || offset < 0 || offset + 4 > dataSize_) return head;
  uint8_t b[4];
  if (data_->ReadAt(offset, b, 4) != 4) return head;
  head.ok = true;
  head.word = GetLE32(b);
  head.length = head.word & kMaxArticleLength;
  head.deleted = (head.word & kDeletedFlag) != 0;
  return head;
}

int32_t TArticleFile::ReadSize(int32_t number) {
  Guard guard(lock_);
  try {
    const int32_t i = IndexOf(number);
    if (i < 0) return 0;
    const TRecordHead head = ReadHead(OffsetAt(i));
    if (!head.ok || head.deleted) return 0;
    return static_cast<int32_t>(head.length);
  } catch (const std::exception& e) {
    Log(kLogError, std::string("cArtFile.ReadSize: ") + e.what());
    return 0;
  }
}

std::string TArticleFile::ReadArticle(int32_t number, int32_t& limit) {
  Guard guard(lock_);
  const int32_t wanted = limit;
  limit = 0;
  try {
    const int32_t i = IndexOf(number);
    if (i < 0 || !data_) return {};
    const int64_t offset = OffsetAt(i);
    const TRecordHead head = ReadHead(offset);
    if (!head.ok) {
      Log(kLogError, "cArtFile.ReadArticle: " + pathBase_ + ".dat: no record for article " + std::to_string(number));
      return {};
    }
    // A deleted record still in the index (an index saved before a crash) is not served.
    if (head.deleted) return {};
    if (offset + 4 + head.length > dataSize_) {
      Log(kLogError, "cArtFile.ReadArticle: " + pathBase_ + ".dat: record of article " + std::to_string(number) +
                         " runs past the end of the file");
      return {};
    }
    const uint32_t n = (wanted < 1 || static_cast<uint32_t>(wanted) >= head.length)
                           ? head.length : static_cast<uint32_t>(wanted);
    std::string text(n, '\0');
    if (n > 0 && data_->ReadAt(offset + 4, text.data(), n) != static_cast<int64_t>(n)) {
      Log(kLogError, "cArtFile.ReadArticle: " + pathBase_ + ".dat: " + data_->LastError());
      return {};
    }
    const size_t zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
    limit = static_cast<int32_t>(head.length);
    return text;
  } catch (const std::exception& e) {
    Log(kLogError, std::string("cArtFile.ReadArticle: ") + e.what());
    return {};
  }
}

int32_t TArticleFile::ReserveNumber() {
  Guard guard(lock_);
  const int32_t next = LocalMax() + 1;
  SetLocalMax(next);
  return next;
}

int32_t TArticleFile::WriteArticle(int32_t number, std::string_view text) {
  Guard guard(lock_);
  try {
    if (!data_ || !index_) {
      Log(kLogError, "cArtFile.WriteArticle: " + pathBase_ + ".dat is not open");
      return 0;
    }
    if (number < 1) number = ReserveNumber();
    int32_t lo = LocalMin(), hi = LocalMax();
    if (lo == 0) lo = number;
    if (hi == 0) hi = number;
    if (number < lo) lo = number;
    if (number > hi) hi = number;
    if (lo != LocalMin()) SetLocalMin(lo);
    if (hi != LocalMax()) SetLocalMax(hi);

    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(text.size(), kMaxArticleLength));
    try {
      const int32_t i = IndexOf(number);
      int64_t offset = dataSize_;
      int64_t oldOffset = -1;  // a record to mark deleted once the new one is written
      if (i >= 0) {
        const int64_t at = OffsetAt(i);
        const TRecordHead head = ReadHead(at);
        if (head.ok && at + 4 + head.length <= dataSize_) {
          if (head.length == n) {
            offset = at;  // same length: overwrite in place
          } else {
            oldOffset = at;
          }
        }
      }
      if (offset == dataSize_ && dataSize_ + 4 + n > INT32_MAX) {
        Log(kLogError, "cArtFile.WriteRec: " + pathBase_ + ".dat is full");
        return 0;
      }
      dataUnsynced_ = true;
      if (!data_->WriteAt(offset, LE32Text(n), text.substr(0, n))) {
        Log(kLogError, "cArtFile.WriteRec: " + pathBase_ + ".dat: " + data_->LastError());
        return 0;
      }
      if (offset == dataSize_) dataSize_ += 4 + n;
      if (oldOffset >= 0) {
        const TRecordHead old = ReadHead(oldOffset);
        if (!data_->WriteAt(oldOffset, LE32Text(old.word | kDeletedFlag))) {
          Log(kLogError, "cArtFile.WriteRec: " + pathBase_ + ".dat: " + data_->LastError());
        }
      }
      uint8_t entry[kEntrySize];
      EntryBytes(number, static_cast<int32_t>(offset), entry);
      if (i >= 0) {
        if (offset != OffsetAt(i)) index_->Put(i, entry);  // an overwrite in place leaves the index as it is
      } else {
        index_->Add(entry);
      }
    } catch (const std::exception& e) {
      Log(kLogError, std::string("cArtFile.WriteRec: ") + e.what());
      return 0;
    }
    return number;
  } catch (const std::exception& e) {
    Log(kLogError, std::string("cArtFile.WriteArticle: ") + e.what());
    return 0;
  }
}

void TArticleFile::DeleteArticle(int32_t number) {
  Guard guard(lock_);
  try {
    const int32_t i = IndexOf(number);
    if (i < 0) return;
    const int64_t at = OffsetAt(i);
    const TRecordHead head = ReadHead(at);
    if (head.ok) dataUnsynced_ = true;
    if (head.ok && !data_->WriteAt(at, LE32Text(head.word | kDeletedFlag))) {
      Log(kLogError, "cArtFile.DeleteArticle: " + pathBase_ + ".dat: " + data_->LastError());
    }
    index_->Delete(i);
  } catch (const std::exception& e) {
    Log(kLogError, std::string("cArtFile.DeleteArticle: ") + e.what());
  }
}

int32_t TArticleFile::XrefNumber(std::string_view text) const {
  // Only the header matters; the text is cut at its first empty line.
  size_t end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) end = text.find("\n\n");
  const TArticle article(end == std::string_view::npos ? text : text.substr(0, end + 2));
  const std::string xref = LowerCase(article.GetHeader("Xref:"));
  const std::string want = LowerCase(groupName_) + ":";
  size_t pos = 0;
  while ((pos = xref.find(want, pos)) != std::string::npos) {
    // The group must be a whole word of the value ("x.a.b:" does not name "a.b").
    if (pos > 0 && xref[pos - 1] != ' ' && xref[pos - 1] != '\t') {
      ++pos;
      continue;
    }
    const char* first = xref.data() + pos + want.size();
    const char* last = xref.data() + xref.size();
    const char* stop = std::find_if(first, last, [](char c) { return c == ' ' || c == '\t'; });
    int32_t number = 0;
    auto [ptr, ec] = std::from_chars(first, stop, number);
    if (ec != std::errc() || ptr != stop || number < 1) return 0;
    return number;
  }
  return 0;
}

int32_t TArticleFile::ScanRecords(int64_t from, bool rebuild, int32_t& min, int32_t& max) {
  int32_t added = 0;
  int64_t offset = from;
  while (offset < dataSize_) {
    const TRecordHead head = ReadHead(offset);
    if (!head.ok || offset + 4 + head.length > dataSize_) {
      // A torn last record (its length word or text runs past the end): cut it off.
      Log(kLogWarning, LogText("Warning.TornRecordCut", "Torn record at the end of %s cut off (%s bytes).",
                               {pathBase_ + ".dat", std::to_string(dataSize_ - offset)}));
      dataUnsynced_ = true;
      if (data_->Truncate(offset)) {
        dataSize_ = offset;
      } else {
        Log(kLogError, "cArtFile: " + pathBase_ + ".dat: " + data_->LastError());
      }
      break;
    }
    const int64_t next = offset + 4 + head.length;
    if (!head.deleted && head.length > 0) {
      std::string text(head.length, '\0');
      if (data_->ReadAt(offset + 4, text.data(), head.length) != static_cast<int64_t>(head.length)) break;
      if (static_cast<unsigned char>(text[0]) >= 32) {
        int32_t number = XrefNumber(text);
        int32_t at = number > 0 ? IndexOf(number) : -1;
        if (rebuild) {
          if (number < min || number > max || at >= 0) number = 0;
        } else if (at >= 0) {
          // A later record of an indexed number is its rewrite: the entry moves to it.
          uint8_t entry[kEntrySize];
          EntryBytes(number, static_cast<int32_t>(offset), entry);
          index_->Put(at, entry);
          ++added;
          offset = next;
          continue;
        }
        if (number < 1) number = max + 1;
        if (min == 0 || number < min) min = number;
        if (max == 0 || number > max) max = number;
        uint8_t entry[kEntrySize];
        EntryBytes(number, static_cast<int32_t>(offset), entry);
        index_->Add(entry);
        ++added;
      }
    }
    offset = next;
  }
  return added;
}

void TArticleFile::RebuildIndex() {
  Guard guard(lock_);
  try {
    if (!index_ || !data_) return;
    Log(kLogDebug, LogText("Debug.AutoReIndex", "Auto-reindex of %s started due to missing index-file.",
                           {groupName_}));
    index_->Clear();
    int32_t min = std::max(LocalMin(), 1);
    int32_t max = LocalMax();
    if (max < min) max = min - 1;
    const int32_t added = ScanRecords(0, true, min, max);
    if (!index_->Save()) Log(kLogError, "cArtFile.RebuildIndex: cannot write " + index_->FileName());
    SetLocalMin(min);
    SetLocalMax(max);
    SaveRangesLocked();
    Log(kLogDebug, LogText("Debug.AutoReIndex.done", "Auto-reindex of %s done; %s articles recovered.",
                           {groupName_, std::to_string(added)}));
  } catch (const std::exception& e) {
    Log(kLogError, std::string("cArtFile.RebuildIndex: ") + e.what());
  }
}

void TArticleFile::RecoverTail() {
  // The end of the indexed data: the end of the record with the highest offset.
  int64_t end = 0;
  int32_t highest = 0;
  int64_t lastOffset = -1;
  {
    // One pass over the entries in place: this runs at every open, over every entry.
    std::lock_guard<std::recursive_mutex> indexGuard(index_->Lock());
    const int32_t count = index_->Count();
    const uint8_t* entry = count > 0 ? index_->RecordAt(0) : nullptr;
    for (int32_t i = 0; i < count; ++i, entry += kEntrySize) {
      highest = std::max(highest, static_cast<int32_t>(GetLE32(entry)));
      lastOffset = std::max<int64_t>(lastOffset, static_cast<int32_t>(GetLE32(entry + 4)));
    }
  }
  if (lastOffset >= 0) {
    const TRecordHead head = ReadHead(lastOffset);
    end = head.ok ? lastOffset + 4 + head.length : dataSize_;
  }
  int32_t min = LocalMin();
  int32_t max = std::max(LocalMax(), highest);
  if (end < dataSize_) {
    const int32_t added = ScanRecords(end, false, min, max);
    if (added > 0) {
      Log(kLogWarning, LogText("Warning.ArticlesRecovered", "%s articles after the end of the index of %s recovered.",
                               {std::to_string(added), groupName_}));
    }
  }
  if (min != LocalMin()) SetLocalMin(min);
  if (max != LocalMax()) SetLocalMax(max);
}

bool TArticleFile::Compact(int32_t keepDays, int32_t& min, int32_t& max, const TDropTest& test) {
  Guard guard(lock_);
  try {
    Log(kLogDebug, LogText("Debug.Compact", "Compact: %s", {pathBase_}));
    Close();
    if (!Open(kOpenReadWriteExclusive)) {
      Log(kLogWarning, LogText("Warning.CompactCancelled", "Compact canceled; %s is in use.", {pathBase_}));
      Close();
      return false;
    }
    const int64_t size = dataSize_;
    min = max + 1;
    max = 0;
    // Visit the records in the order of their offsets, so a record is always read before its space is written:
    // the write position never passes the record being visited.
    struct TVisit {
      int32_t position, number, offset;
    };
    std::vector<TVisit> visits;
    const int32_t count = index_->Count();
    visits.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) visits.push_back({i, NumberAt(i), OffsetAt(i)});
    std::stable_sort(visits.begin(), visits.end(),
                     [](const TVisit& a, const TVisit& b) { return a.offset < b.offset; });
    std::vector<TVisit> kept;
    kept.reserve(visits.size());
    int64_t w = 0;
    int64_t visitedEnd = 0;  // end of the last record visited
    std::string text;
    bool stuck = false;  // a move failed: every later record stays where it is
    for (const TVisit& v : visits) {
      if (stuck) {
        kept.push_back(v);
        continue;
      }
      const std::string number = std::to_string(v.number);
      TRecordHead head;
      if (v.offset < 0 || v.offset > size - 4 || v.offset < visitedEnd) {
        // Outside the file, or inside a record already visited (which would be overwritten).
        Log(kLogWarning, LogText("Warning.DamagedIndPointerDeleted", "Damaged index-pointer deleted (ArtNo=%s)",
                                 {number}));
        head.ok = false;
        head.deleted = true;
      } else {
        head = ReadHead(v.offset);
      }
      const int64_t n = head.length;
      if (v.offset + n + 3 > size - 1) {
        Log(kLogWarning, LogText("Warning.DamagedDataPointerDeleted", "Damaged data-pointer deleted (ArtNo=%s)",
                                 {number}));
        continue;
      }
      if (head.deleted || !head.ok) continue;
      visitedEnd = v.offset + 4 + n;
      if (n == 0) continue;
      text.assign(static_cast<size_t>(n), '\0');
      if (data_->ReadAt(v.offset + 4, text.data(), n) != n) {
        Log(kLogError, "cArtFile.Compact: " + pathBase_ + ".dat: " + data_->LastError());
        continue;
      }
      if (static_cast<unsigned char>(text[0]) < 32) continue;
      if (test && test(text, keepDays)) continue;
      if (min == 0 || v.number < min) min = v.number;
      if (v.number > max) max = v.number;
      if (v.offset != w) dataUnsynced_ = true;
      if (v.offset != w && !data_->WriteAt(w, LE32Text(static_cast<uint32_t>(n)), text)) {
        // Keep this and every later record where it is; the file is not cut.
        Log(kLogError, "cArtFile.Compact: " + pathBase_ + ".dat: " + data_->LastError());
        stuck = true;
        kept.push_back(v);
        continue;
      }
      kept.push_back({v.position, v.number, static_cast<int32_t>(w)});
      w += 4 + n;
    }
    if (min == 0) min = 1;
    std::sort(kept.begin(), kept.end(), [](const TVisit& a, const TVisit& b) { return a.position < b.position; });
    index_->Clear();
    for (const TVisit& k : kept) {
      uint8_t entry[kEntrySize];
      EntryBytes(k.number, k.offset, entry);
      index_->Insert(index_->Count(), entry);
    }
    if (!stuck) {
      dataUnsynced_ = true;
      if (data_->Truncate(w)) {
        dataSize_ = w;
      } else {
        Log(kLogError, "cArtFile.Compact: " + pathBase_ + ".dat: " + data_->LastError());
      }
    }
    // The moved records reach the disk before the index that points at them.
    if (dataUnsynced_ && data_->Sync()) dataUnsynced_ = false;
    if (!index_->Save()) Log(kLogError, "cArtFile.Compact: cannot write " + index_->FileName());
    Close();
    return true;
  } catch (const std::exception& e) {
    Log(kLogError, std::string("cArtFile.Compact: ") + e.what());
    Close();
    return false;
  }
}

bool TArticleFile::DropByKeepTime(const std::string& text, int32_t keepDays) {
  if (keepDays <= 0) return false;
  // Both tests read the header only, so the body is not split into lines.
  const size_t end = text.find("\r\n\r\n");
  const TArticle article(end == std::string::npos ? std::string_view(text) : std::string_view(text).substr(0, end + 2));
  bool drop = article.GetHashMID().empty();
  if (!drop) {
    const double age = NowLocal() - article.GetReceivedDT();
    drop = static_cast<int64_t>(age) > keepDays;
  }
  if (drop) ++purgeCount_;
  return drop;
}

void TArticleFile::Purge() {
  Guard guard(lock_);
  try {
    purgeCount_ = 0;
    const int32_t keepDays = KeepDays();
    if (keepDays > 0) {
      int32_t min = LocalMin();
      int32_t max = LocalMax();
      const int32_t storedMax = max;
      if (Compact(keepDays, min, max,
                  [this](const std::string& text, int32_t days) { return DropByKeepTime(text, days); })) {
        SetLocalMin(min);
        if (max > storedMax) SetLocalMax(max);
      }
    }
    Log(kLogInfo, LogText("Info.PurgeResult", "Purge %s (%sd): %s articles purged.",
                          {groupName_, std::to_string(keepDays), std::to_string(purgeCount_)}));
  } catch (const std::exception& e) {
    Log(kLogError, std::string("cArtFile.Purge: ") + e.what());
  }
}

// ---- settings of "data.ini" ----

int32_t TArticleFile::LocalMin() {
  Guard guard(lock_);
  if (rangesCached_) return localMin_;
  return ini_ ? ini_->ReadInteger("Ranges", "Local.Min", 1) : 1;
}

void TArticleFile::SetLocalMin(int32_t value) {
  Guard guard(lock_);
  if (rangesCached_) {
    rangesDirty_ = rangesDirty_ || localMin_ != value;
    localMin_ = value;
  } else if (ini_) {
    (void)ini_->WriteInteger("Ranges", "Local.Min", value);
  }
}

int32_t TArticleFile::LocalMax() {
  Guard guard(lock_);
  if (rangesCached_) return localMax_;
  return ini_ ? ini_->ReadInteger("Ranges", "Local.Max", 0) : 0;
}

void TArticleFile::SetLocalMax(int32_t value) {
  Guard guard(lock_);
  if (rangesCached_) {
    rangesDirty_ = rangesDirty_ || localMax_ != value;
    localMax_ = value;
  } else if (ini_) {
    (void)ini_->WriteInteger("Ranges", "Local.Max", value);
  }
}

int32_t TArticleFile::ServerMin(std::string_view server) {
  return ini_ ? ini_->ReadInteger("Ranges", std::string(server) + ".Min", 0) : 0;
}

void TArticleFile::SetServerMin(std::string_view server, int32_t value) {
  if (ini_) (void)ini_->WriteInteger("Ranges", std::string(server) + ".Min", value);
}

int32_t TArticleFile::ServerMax(std::string_view server) {
  return ini_ ? ini_->ReadInteger("Ranges", std::string(server) + ".Max", 0) : 0;
}

void TArticleFile::SetServerMax(std::string_view server, int32_t value) {
  if (ini_) (void)ini_->WriteInteger("Ranges", std::string(server) + ".Max", value);
}

void TArticleFile::SetServerFirstPullDone(std::string_view server) {
  if (ini_) (void)ini_->WriteInteger("Ranges", std::string(server) + ".FirstPullDone", 1);
}

int32_t TArticleFile::PullLimit(std::string_view server) {
  if (ini_ && ini_->ValueExists("Ranges", std::string(server) + ".FirstPullDone")) {
    return ini_->ReadInteger("Setup", "pull.limit", Settings.pullLimit);
  }
  return Settings.pullLimitFirst;
}

int32_t TArticleFile::KeepDays() {
  return ini_ ? ini_->ReadInteger("Setup", "purge.articles.keepdays", Settings.purgeArticlesKeepDays)
              : Settings.purgeArticlesKeepDays.load();
}

TDateTime TArticleFile::Created() {
  const TDateTime created = ini_ ? StampToDateTime(ini_->ReadString("Info", "Created", "")) : 0;
  return created != 0 ? created : NowGMT();
}

TDateTime TArticleFile::LastClientRead() {
  return ini_ ? StampToDateTime(ini_->ReadString("Info", "LastClientRead", "")) : 0;
}

void TArticleFile::SetLastClientRead(TDateTime value) {
  if (ini_) (void)ini_->WriteString("Info", "LastClientRead", DateTimeToStamp(value));
}

std::string TArticleFile::Description() { return ini_ ? ini_->ReadString("Info", "Description", "") : ""; }

void TArticleFile::SetDescription(std::string_view text) {
  if (ini_) (void)ini_->WriteString("Info", "Description", text);
}

std::string TArticleFile::SetupValue(std::string_view key, std::string_view def) {
  return ini_ ? ini_->ReadString("Setup", key, def) : std::string(def);
}

int32_t TArticleFile::PurgeCount() const {
  Guard guard(lock_);
  return purgeCount_;
}

}  // namespace tolvane

