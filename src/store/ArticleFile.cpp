#include "store/ArticleFile.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <charconv>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <utility>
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

std::atomic<uint64_t> gRecordChanges{0};  // StoredRecordChanges
// The state of each data file at its last close in this process, by path (guarded by gClosedFilesLock).
std::mutex gClosedFilesLock;
std::map<std::string, platform::TFileIdentity>& ClosedFiles() {
  static std::map<std::string, platform::TFileIdentity> files;
  return files;
}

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

uint64_t StoredRecordChanges() { return gRecordChanges.load(std::memory_order_acquire); }

void TArticleFile::NoteRecordChange() { gRecordChanges.fetch_add(1, std::memory_order_acq_rel); }

void TArticleFile::RememberDataFileLocked() {
  platform::TFileIdentity id;
  if (!platform::FileIdentityOf(pathBase_ + ".dat", &id)) return;
  std::lock_guard<std::mutex> guard(gClosedFilesLock);
  ClosedFiles()[pathBase_] = id;
}

void TArticleFile::CheckDataFileLocked() {
  platform::TFileIdentity id;
  const bool found = platform::FileIdentityOf(pathBase_ + ".dat", &id);
  std::lock_guard<std::mutex> guard(gClosedFilesLock);
  const auto it = ClosedFiles().find(pathBase_);
  // Never closed in this process: nothing was derived from it here yet.
  if (it == ClosedFiles().end()) return;
  if (!found || !(it->second == id)) NoteRecordChange();
  ClosedFiles().erase(it);
}

bool TArticleFile::Open(uint16_t mode) {
  Guard guard(lock_);
  Close();
  if (!valid_) return false;
  openMode_ = mode;
  bool ok = true;
  try {
    CheckDataFileLocked();
    if (!RecoverCompaction()) {
      // The data file and the index on the disk do not belong together yet: serve neither.
      Log(kLogError, "cArtFile.Open: " + pathBase_ + ": cannot complete an interrupted compaction");
      return false;
    }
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
    indexSavedAt_ = std::chrono::steady_clock::now();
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
  if (data_) RememberDataFileLocked();
  index_.reset();
  data_.reset();
  dataSize_ = 0;
  dataUnsynced_ = false;
  rangesCached_ = false;
  rangesDirty_ = false;
  serverRanges_.clear();
}

bool TArticleFile::Flush() {
  Guard guard(lock_);
  // The data first, so that a saved index never points at records that are not on the disk yet: when the
  // data cannot be synced, the index and the ranges are not saved either (the next open recovers the
  // records from the data file, or finds the old index that is still true).
  if (data_ && data_->IsOpen() && dataUnsynced_) {
    if (!data_->Sync()) {
      Log(kLogError, "cArtFile.Flush: " + pathBase_ + ".dat: " + data_->LastError());
      flushOk_ = false;
      return false;
    }
    dataUnsynced_ = false;
  }
  // The index and "data.ini" share the directory: one directory sync makes both renames durable, and the
  // replacement of "data.ini" does one itself.
  bool ok = true;
  bool renameUnsynced = false;
  if (index_ && index_->Modified()) {
    if (index_->Save(false)) {
      renameUnsynced = true;
    } else {
      Log(kLogError, "cArtFile.Flush: cannot write " + index_->FileName());
      ok = false;
    }
  }
  if (SaveRangesLocked()) renameUnsynced = false;
  if (rangesDirty_) ok = false;
  if (renameUnsynced && !platform::SyncDirectory(platform::ExtractFilePath(pathBase_))) {
    Log(kLogError, "cArtFile.Flush: cannot sync the directory of " + index_->FileName());
    ok = false;
  }
  flushOk_ = ok;
  if (ok) indexSavedAt_ = std::chrono::steady_clock::now();
  return ok;
}

bool TArticleFile::SyncData() {
  const uint64_t ticket = dataCommit_.Issue();
  return dataCommit_.Wait(ticket, [this] {
    // Under the group's lock, so no write and no close runs during the sync; the writes that came in while
    // the previous sync ran are covered by this one.
    Guard guard(lock_);
    if (!data_ || !data_->IsOpen()) return flushOk_;  // closed meanwhile: the close synced (or said it failed)
    if (dataUnsynced_) {
      if (!data_->DataSync()) {
        Log(kLogError, "cArtFile.SyncData: " + pathBase_ + ".dat: " + data_->LastError());
        return false;
      }
      dataUnsynced_ = false;
    }
    // A group its users keep open (posting connections) has its index saved now and then as well, so what
    // an open after a crash must take from the data file alone stays small.
    if (index_ && index_->Modified() && std::chrono::steady_clock::now() - indexSavedAt_ >= kIndexSaveInterval)
      (void)Flush();
    return true;
  });
}

void TArticleFile::StartWriteback() {
  Guard guard(lock_);
  if (data_ && data_->IsOpen() && dataUnsynced_) data_->StartWriteback();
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
  // Every range that changed, in one replacement of the file; values the file already holds are left out
  // (the file is not replaced for them).
  const std::string minText = std::to_string(localMin_), maxText = std::to_string(localMax_);
  std::vector<std::pair<std::string_view, std::string_view>> values;
  if (ini_->ReadString("Ranges", "Local.Min", "-") != minText) values.emplace_back("Local.Min", minText);
  if (ini_->ReadString("Ranges", "Local.Max", "-") != maxText) values.emplace_back("Local.Max", maxText);
  for (const auto& [lower, entry] : serverRanges_)
    if (ini_->ReadString("Ranges", entry.first, "-") != entry.second) values.emplace_back(entry.first, entry.second);
  if (values.empty()) {
    rangesDirty_ = false;
    serverRanges_.clear();
    return false;
  }
  if (!ini_->WriteStrings("Ranges", values)) {
    Log(kLogError, "cArtFile.Flush: cannot write " + ini_->FileName());
    return false;
  }
  rangesDirty_ = false;
  serverRanges_.clear();
  return true;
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

int32_t TArticleFile::FirstIndexFrom(int32_t number) const {
  uint8_t key[kEntrySize];
  EntryBytes(number, 0, key);
  int32_t i = index_->FindInsertPos(kEntrySize, key);
  while (i > 0 && NumberAt(i - 1) >= number) --i;  // the first of equal numbers
  return i;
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
    // The length word and the text in one read into a buffer the thread keeps: the record's size is guessed
    // from the next entry's offset (records are usually stored in number order) or the end of the file; a
    // wrong guess costs a second read for the rest.
    constexpr int64_t kMaxGuess = 1 << 20;
    int64_t guess = dataSize_ - offset;
    if (i + 1 < index_->Count()) {
      const int64_t next = OffsetAt(i + 1);
      if (next > offset + 4) guess = next - offset;
    }
    guess = std::clamp<int64_t>(guess, 4, kMaxGuess);
    if (wanted > 0) guess = std::min<int64_t>(guess, 4 + static_cast<int64_t>(wanted));
    const int64_t first = offset >= 0 ? std::min<int64_t>(dataSize_ - offset, guess) : 0;
    thread_local std::string buffer;
    if (static_cast<int64_t>(buffer.size()) < first) buffer.resize(static_cast<size_t>(first));
    const int64_t got = first >= 4 ? data_->ReadAt(offset, buffer.data(), first) : -1;
    TRecordHead head;
    if (got >= 4) {
      head.ok = true;
      head.word = GetLE32(reinterpret_cast<const uint8_t*>(buffer.data()));
      head.length = head.word & kMaxArticleLength;
      head.deleted = (head.word & kDeletedFlag) != 0;
    }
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
    const uint32_t n =
        (wanted < 1 || static_cast<uint32_t>(wanted) >= head.length) ? head.length : static_cast<uint32_t>(wanted);
    const int64_t have = std::min<int64_t>(got - 4, n);
    std::string text(buffer.data() + 4, static_cast<size_t>(have));
    if (buffer.size() > 65536) std::string().swap(buffer);  // a thread keeps no large buffer for long
    text.resize(n);
    if (have < n && data_->ReadAt(offset + 4 + have, text.data() + have, n - have) != static_cast<int64_t>(n - have)) {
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

int64_t TArticleFile::ReadBatch(int32_t from, int32_t to, int32_t limit, size_t maxBytes, std::string* text,
                                std::vector<TArticleSpan>* spans) {
  Guard guard(lock_);
  text->clear();
  spans->clear();
  if (!index_ || !data_ || to < from) return static_cast<int64_t>(to) + 1;
  // Data is read ahead in blocks that start small and double with each read up to kBlockSize, so a short batch
  // (a reader's small group) holds little memory; the block is freed when the batch is done.
  constexpr int64_t kBlockSize = 256 * 1024;
  constexpr int64_t kFirstBlockSize = 16 * 1024;
  std::string block;  // data read ahead: [blockAt, blockAt + blockSize)
  int64_t blockAt = -1, blockSize = 0, readAhead = kFirstBlockSize;
  int32_t i = FirstIndexFrom(from);
  const int32_t count = index_->Count();
  int64_t previous = static_cast<int64_t>(from) - 1;
  for (; i < count; ++i) {
    const int32_t number = NumberAt(i);
    if (number > to) break;
    if (number <= previous) continue;  // a number indexed twice (a damaged index) is served once
    if (text->size() >= maxBytes) return previous + 1;
    previous = number;
    const int64_t offset = OffsetAt(i);
    // The record from the block, read anew at this record when the block does not hold all of it.
    bool served = false;
    for (int attempt = 0; attempt < 2 && !served; ++attempt) {
      if (blockAt < 0 || offset < blockAt || offset + 4 > blockAt + blockSize) {
        if (offset < 0 || offset + 4 > dataSize_) break;
        blockSize = std::min<int64_t>(readAhead, dataSize_ - offset);
        readAhead = std::min<int64_t>(kBlockSize, readAhead * 2);
        if (static_cast<int64_t>(block.size()) < blockSize) block.resize(static_cast<size_t>(blockSize));
        if (data_->ReadAt(offset, block.data(), blockSize) != blockSize) {
          blockAt = -1;
          break;
        }
        blockAt = offset;
      }
      const char* at = block.data() + (offset - blockAt);
      const uint32_t word = GetLE32(reinterpret_cast<const uint8_t*>(at));
      const uint32_t length = word & kMaxArticleLength;
      if ((word & kDeletedFlag) != 0 || offset + 4 + length > dataSize_) break;  // as ReadArticle has it
      const uint32_t n = (limit < 1 || static_cast<uint32_t>(limit) >= length) ? length : static_cast<uint32_t>(limit);
      if (offset + 4 + n > blockAt + blockSize) {
        blockAt = -1;  // read a block that begins with this record and holds all of it
        if (4 + static_cast<int64_t>(n) > kBlockSize) break;
        readAhead = std::max<int64_t>(readAhead, 4 + static_cast<int64_t>(n));
        continue;
      }
      std::string_view t(at + 4, n);
      if (const void* zero = std::memchr(t.data(), '\0', t.size()); zero != nullptr)
        t = t.substr(0, static_cast<size_t>(static_cast<const char*>(zero) - t.data()));
      if (!t.empty()) {
        spans->push_back({number, static_cast<uint32_t>(text->size()), static_cast<uint32_t>(t.size()),
                          static_cast<int32_t>(length), offset});
        text->append(t);
      }
      served = true;
    }
    if (served) continue;
    // Anything unusual (a long article, a damaged or deleted record) goes the way of a single read, with
    // its messages.
    int32_t stored = limit;
    const std::string single = ReadArticle(number, stored);
    if (!single.empty()) {
      spans->push_back(
          {number, static_cast<uint32_t>(text->size()), static_cast<uint32_t>(single.size()), stored, offset});
      text->append(single);
    }
  }
  return static_cast<int64_t>(to) + 1;
}

void TArticleFile::IndexEntries(int32_t from, int32_t to, std::vector<TIndexEntry>* out) const {
  Guard guard(lock_);
  out->clear();
  if (!index_ || !data_ || to < from) return;
  int32_t i = FirstIndexFrom(from);
  const int32_t count = index_->Count();
  int64_t previous = static_cast<int64_t>(from) - 1;
  for (; i < count; ++i) {
    const uint8_t* entry = index_->RecordAt(i);
    const auto number = static_cast<int32_t>(GetLE32(entry));
    if (number > to) break;
    if (number <= previous) continue;
    previous = number;
    out->push_back({number, static_cast<int32_t>(GetLE32(entry + 4))});
  }
}

std::vector<int32_t> TArticleFile::DeletedNumbers() {
  Guard guard(lock_);
  std::vector<int32_t> out;
  if (!data_) return out;
  constexpr uint32_t kHeaderPart = 16384;  // enough for the "Xref:" line we put near the top
  std::string text;
  for (int64_t offset = 0; offset < dataSize_;) {
    const TRecordHead head = ReadHead(offset);
    if (!head.ok || offset + 4 + head.length > dataSize_) break;
    if (head.deleted && head.length > 0) {
      text.assign(std::min(head.length, kHeaderPart), '\0');
      const int64_t got = data_->ReadAt(offset + 4, text.data(), static_cast<int64_t>(text.size()));
      if (got > 0) {
        text.resize(static_cast<size_t>(got));
        if (const int32_t number = RecordHeader(text).number; number > 0) out.push_back(number);
      }
    }
    offset += 4 + head.length;
  }
  return out;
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
            NoteRecordChange();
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

TArticleFile::TRecordHeader TArticleFile::RecordHeader(std::string_view text) const {
  TRecordHeader result;
  // Only the header matters; the text is cut at its first empty line.
  size_t end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) end = text.find("\n\n");
  const TArticle article(end == std::string_view::npos ? text : text.substr(0, end + 2));
  result.mid = TrimWhSpace(article.GetHeader("Message-ID:"));
  try {
    result.stamp = DateTimeToUnixTime(article.GetReceivedDT());
  } catch (const std::exception&) {
    result.stamp = 0;  // now
  }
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
    if (ec == std::errc() && ptr == stop && number >= 1) result.number = number;
    break;
  }
  return result;
}

std::vector<TRecoveredRecord> TArticleFile::TakeRecovered() {
  Guard guard(lock_);
  return std::exchange(recovered_, {});
}

int32_t TArticleFile::WalkRecords(int64_t from, const std::function<void(int64_t offset, const std::string&)>& visit) {
  int32_t visited = 0;
  int64_t offset = from;
  std::string text;
  while (offset < dataSize_) {
    const TRecordHead head = ReadHead(offset);
    if (!head.ok || offset + 4 + head.length > dataSize_) {
      // A torn last record (its length word or text runs past the end): cut it off.
      Log(kLogWarning, LogText("Warning.TornRecordCut", "Torn record at the end of %s cut off (%s bytes).",
                               {pathBase_ + ".dat", std::to_string(dataSize_ - offset)}));
      dataUnsynced_ = true;
      NoteRecordChange();
      if (data_->Truncate(offset)) {
        dataSize_ = offset;
      } else {
        Log(kLogError, "cArtFile: " + pathBase_ + ".dat: " + data_->LastError());
      }
      break;
    }
    const int64_t next = offset + 4 + head.length;
    if (!head.deleted && head.length > 0) {
      text.assign(head.length, '\0');
      if (data_->ReadAt(offset + 4, text.data(), head.length) != static_cast<int64_t>(head.length)) break;
      if (static_cast<unsigned char>(text[0]) >= 32) {
        visit(offset, text);
        ++visited;
      }
    }
    offset = next;
  }
  return visited;
}

void TArticleFile::AddEntryLocked(int32_t number, int64_t offset, int32_t& min, int32_t& max) {
  if (min == 0 || number < min) min = number;
  if (max == 0 || number > max) max = number;
  uint8_t entry[kEntrySize];
  EntryBytes(number, static_cast<int32_t>(offset), entry);
  index_->Add(entry);
}

void TArticleFile::PlaceRecordLocked(int32_t number, int64_t offset, int32_t& min, int32_t& max) {
  const int32_t at = IndexOf(number);
  if (at < 0) {
    AddEntryLocked(number, offset, min, max);
    return;
  }
  // A later record of a number already indexed is its rewrite: the entry moves to it.
  uint8_t entry[kEntrySize];
  EntryBytes(number, static_cast<int32_t>(offset), entry);
  index_->Put(at, entry);
}

int32_t TArticleFile::ScanRecords(int64_t from, int32_t& min, int32_t& max) {
  // Every record keeps the number of its own "Xref:" header, whatever order concurrent writers put the records
  // in; only the records without one get new numbers, above all others, in data-file order.
  const int32_t before = index_->Count();
  struct TUnnumbered {
    int64_t offset;
    size_t recovered;  // its place in recovered_, or SIZE_MAX without a Message-ID
  };
  std::vector<TUnnumbered> unnumbered;
  WalkRecords(from, [&](int64_t offset, const std::string& text) {
    const TRecordHeader header = RecordHeader(text);
    const size_t at = header.mid.empty() ? SIZE_MAX : recovered_.size();
    if (!header.mid.empty()) recovered_.push_back({header.mid, header.number, header.stamp});
    if (header.number < 1) {
      unnumbered.push_back({offset, at});
      return;
    }
    PlaceRecordLocked(header.number, offset, min, max);
  });
  for (const TUnnumbered& u : unnumbered) {
    const int32_t number = max + 1;
    AddEntryLocked(number, u.offset, min, max);
    if (u.recovered != SIZE_MAX) recovered_[u.recovered].number = number;
  }
  return index_->Count() - before;
}

void TArticleFile::RebuildIndex() {
  Guard guard(lock_);
  try {
    if (!index_ || !data_) return;
    Log(kLogDebug, LogText("Debug.AutoReIndex", "Auto-reindex of %s started due to missing index-file.", {groupName_}));
    index_->Clear();
    int32_t min = std::max(LocalMin(), 1);
    int32_t max = LocalMax();
    if (max < min) max = min - 1;
    const int32_t added = ScanRecords(0, min, max);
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
    const int32_t added = ScanRecords(end, min, max);
    if (added > 0) {
      Log(kLogWarning, LogText("Warning.ArticlesRecovered", "%s articles after the end of the index of %s recovered.",
                               {std::to_string(added), groupName_}));
    }
  }
  if (min != LocalMin()) SetLocalMin(min);
  if (max != LocalMax()) SetLocalMax(max);
}

// Compaction never changes "data.dat" or "data.idx" in place. The kept records go into "data.dat.new" and
// their entries into "data.idx.new", both synced; renaming "data.dat.new" over "data.dat" is the commit, and
// renaming "data.idx.new" over "data.idx" completes it. Open finishes or undoes an interrupted run from the
// files it finds (RecoverCompaction): "data.dat.new" still there means the commit did not happen (both new
// files go), "data.idx.new" alone means it did (the index is renamed into place).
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
    // As the specified walk has it: min starts above the old maximum (so a group purged empty continues its
    // numbering there), max at 0.
    int32_t newMin = max + 1, newMax = 0;
    std::string entries;
    if (!WriteCompacted(keepDays, test, newMin, newMax, entries) || !CommitCompaction(entries)) {
      // Nothing was committed: the group stays as it was. The new index goes first: left alone it would mean
      // "committed" to the next open.
      const std::string idxNew = pathBase_ + ".idx.new";
      if (!platform::FileExists(idxNew) || platform::RemoveFile(idxNew))
        (void)platform::RemoveFile(pathBase_ + ".dat.new");
      Close();
      return false;
    }
    min = newMin == 0 ? 1 : newMin;
    max = newMax;
    return true;
  } catch (const std::exception& e) {
    Log(kLogError, std::string("cArtFile.Compact: ") + e.what());
    Close();
    return false;
  }
}

bool TArticleFile::WriteCompacted(int32_t keepDays, const TDropTest& test, int32_t& min, int32_t& max,
                                  std::string& entries) {
  const int64_t size = dataSize_;
  // The records in the order of their offsets, so the new file keeps the old order.
  struct TVisit {
    int32_t position, number, offset;
  };
  std::vector<TVisit> visits;
  const int32_t count = index_->Count();
  visits.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) visits.push_back({i, NumberAt(i), OffsetAt(i)});
  std::stable_sort(visits.begin(), visits.end(), [](const TVisit& a, const TVisit& b) { return a.offset < b.offset; });

  platform::TDataFile out;
  const std::string outName = pathBase_ + ".dat.new";
  if (!out.Open(outName, platform::TDataFile::TAccess::kReadWrite, false, true) || !out.Truncate(0)) {
    Log(kLogError, "cArtFile.Compact: " + outName + ": " + out.LastError());
    return false;
  }
  std::vector<TVisit> kept;
  kept.reserve(visits.size());
  std::string block;  // records waiting to be written, in blocks of about 1 MB
  int64_t blockAt = 0, w = 0, visitedEnd = 0;
  std::string text;
  for (const TVisit& v : visits) {
    const std::string number = std::to_string(v.number);
    TRecordHead head;
    if (v.offset < 0 || v.offset > size - 4 || v.offset < visitedEnd) {
      // Outside the file, or inside a record already visited.
      Log(kLogWarning,
          LogText("Warning.DamagedIndPointerDeleted", "Damaged index-pointer deleted (ArtNo=%s)", {number}));
      head.deleted = true;
    } else {
      head = ReadHead(v.offset);
    }
    const int64_t n = head.length;
    if (v.offset + n + 3 > size - 1) {
      Log(kLogWarning,
          LogText("Warning.DamagedDataPointerDeleted", "Damaged data-pointer deleted (ArtNo=%s)", {number}));
      continue;
    }
    if (head.deleted || !head.ok) continue;
    visitedEnd = v.offset + 4 + n;
    if (n == 0) continue;
    text.assign(static_cast<size_t>(n), '\0');
    if (data_->ReadAt(v.offset + 4, text.data(), n) != n) {
      Log(kLogError, "cArtFile.Compact: " + pathBase_ + ".dat: " + data_->LastError());
      return false;  // a record that cannot be read is not dropped for that
    }
    if (static_cast<unsigned char>(text[0]) < 32) continue;
    if (test && test(text, keepDays)) continue;
    if (min == 0 || v.number < min) min = v.number;
    if (v.number > max) max = v.number;
    block += LE32Text(static_cast<uint32_t>(n));
    block += text;
    kept.push_back({v.position, v.number, static_cast<int32_t>(w)});
    w += 4 + n;
    if (block.size() >= (1u << 20)) {
      if (!out.WriteAt(blockAt, block)) break;
      blockAt += static_cast<int64_t>(block.size());
      block.clear();
    }
  }
  if (!block.empty() && out.WriteAt(blockAt, block)) blockAt += static_cast<int64_t>(block.size());
  if (blockAt != w || !out.Sync()) {
    Log(kLogError, "cArtFile.Compact: " + outName + ": " + out.LastError());
    return false;
  }
  // The new index, in the old index order (ascending article number).
  std::sort(kept.begin(), kept.end(), [](const TVisit& a, const TVisit& b) { return a.position < b.position; });
  entries.assign(kept.size() * kEntrySize, '\0');
  for (size_t k = 0; k < kept.size(); ++k)
    EntryBytes(kept[k].number, kept[k].offset, reinterpret_cast<uint8_t*>(entries.data()) + k * kEntrySize);
  return true;
}

bool TArticleFile::CommitCompaction(const std::string& entries) {
  const std::string dir = platform::ExtractFilePath(pathBase_);
  platform::TDataFile idx;
  const std::string idxName = pathBase_ + ".idx.new";
  if (!idx.Open(idxName, platform::TDataFile::TAccess::kReadWrite, false, true) || !idx.Truncate(0) ||
      !idx.WriteAt(0, entries) || !idx.Sync() || !platform::SyncDirectory(dir)) {
    Log(kLogError, "cArtFile.Compact: " + idxName + ": " + idx.LastError());
    return false;
  }
  idx.Close();
  // The commit. From here on the old files are gone, whatever fails: the in-memory state is dropped and the
  // next open completes the compaction from the files.
  NoteRecordChange();
  if (!platform::RenameFile(pathBase_ + ".dat.new", pathBase_ + ".dat")) {
    Log(kLogError, "cArtFile.Compact: cannot rename " + pathBase_ + ".dat.new");
    return false;
  }
  index_.reset();
  data_.reset();
  dataSize_ = 0;
  dataUnsynced_ = false;
  if (rangesCached_) (void)SaveRangesLocked();
  rangesCached_ = false;
  rangesDirty_ = false;
  if (!RecoverCompaction())
    Log(kLogError,
        "cArtFile.Compact: " + pathBase_ + ": the new index is not in place yet; the next open puts it there");
  return true;
}

bool TArticleFile::RecoverCompaction() {
  const std::string dir = platform::ExtractFilePath(pathBase_);
  const std::string dataNew = pathBase_ + ".dat.new", idxNew = pathBase_ + ".idx.new";
  if (platform::FileExists(dataNew)) {
    // Interrupted before the commit: the old files hold the group. The new index goes first, so that it can
    // never be left alone (which would mean "committed").
    if (platform::FileExists(idxNew) && !platform::RemoveFile(idxNew)) return false;
    (void)platform::RemoveFile(dataNew);
    (void)platform::SyncDirectory(dir);
    return true;
  }
  if (!platform::FileExists(idxNew)) return true;
  // Interrupted after the commit: the data file is the compacted one and the new index belongs to it.
  NoteRecordChange();
  if (!platform::SyncDirectory(dir) || !platform::RenameFile(idxNew, pathBase_ + ".idx") ||
      !platform::SyncDirectory(dir))
    return false;
  Log(kLogWarning, "cArtFile: interrupted compaction of " + groupName_ + " completed");
  return true;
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

std::optional<std::string> TArticleFile::CachedRangeLocked(const std::string& key) const {
  if (rangesCached_) {
    const auto it = serverRanges_.find(LowerCase(key));
    if (it != serverRanges_.end()) return it->second.second;
  }
  if (ini_ && ini_->ValueExists("Ranges", key)) return ini_->ReadString("Ranges", key, "");
  return std::nullopt;
}

void TArticleFile::SetRangeLocked(const std::string& key, int32_t value) {
  if (!rangesCached_) {
    if (ini_) (void)ini_->WriteInteger("Ranges", key, value);
    return;
  }
  // Kept with the other ranges until the next Flush, which writes them all in one go after the data sync.
  serverRanges_[LowerCase(key)] = {key, std::to_string(value)};
  rangesDirty_ = true;
}

int32_t TArticleFile::ServerMin(std::string_view server) {
  Guard guard(lock_);
  int32_t value = 0;
  const auto text = CachedRangeLocked(std::string(server) + ".Min");
  return text && ParseIniInteger(*text, &value) ? value : 0;
}

void TArticleFile::SetServerMin(std::string_view server, int32_t value) {
  Guard guard(lock_);
  SetRangeLocked(std::string(server) + ".Min", value);
}

int32_t TArticleFile::ServerMax(std::string_view server) {
  Guard guard(lock_);
  int32_t value = 0;
  const auto text = CachedRangeLocked(std::string(server) + ".Max");
  return text && ParseIniInteger(*text, &value) ? value : 0;
}

void TArticleFile::SetServerMax(std::string_view server, int32_t value) {
  Guard guard(lock_);
  SetRangeLocked(std::string(server) + ".Max", value);
}

void TArticleFile::SetServerFirstPullDone(std::string_view server) {
  Guard guard(lock_);
  SetRangeLocked(std::string(server) + ".FirstPullDone", 1);
}

int32_t TArticleFile::PullLimit(std::string_view server) {
  Guard guard(lock_);
  if (CachedRangeLocked(std::string(server) + ".FirstPullDone")) {
    return ini_ ? ini_->ReadInteger("Setup", "pull.limit", Settings.pullLimit) : Settings.pullLimit.load();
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
