#include "history/NewsHistoryRecords.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <memory>

#include "config/CfgTolvane.h"
#include "core/ByteOrder.h"
#include "core/DateTime.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "history/MD5.h"
#include "platform/FileSystem.h"

namespace tolvane {

TNewsHistoryRecords* NewsHistory = nullptr;
TStoredArticleWalk NewsHistoryArticleWalk = nullptr;

namespace {

constexpr int32_t kDigestLength = 16;
constexpr int32_t kCopyKeyLength = 24;  // digest + group hash + article number


std::string HistoryBase(const std::string& directory) {
  std::string dir = directory.empty() ? platform::CurrentDirectory() : directory;
  if (!dir.empty() && dir[0] != '/') dir = platform::IncludeTrailingSlash(platform::CurrentDirectory()) + dir;
  return platform::IncludeTrailingSlash(dir) + "Hist";
}


}  // namespace

TNewsHistoryRecords::TNewsHistoryRecords(const std::string& directory, int32_t chunkBits)
    : TChunkedRecords(HistoryBase(directory), true, kRecordSize, chunkBits, ".dat") {
  LoadFile();
}

TNewsHistoryRecords::~TNewsHistoryRecords() {
  try {
    SaveFile();
  } catch (const std::exception& e) {
    Log(kLogError, std::string("History.Save: ") + e.what());
  }
}

void TNewsHistoryRecords::LoadFile() {
  bool missing = false;
  for (int32_t i = 0; i < ChunkCount() && !missing; ++i) missing = !platform::FileExists(ChunkFileName(i));
  if (!missing) {
    TChunkedRecords::LoadFile();
    return;
  }
  Log(kLogWarning, "Rebuilding history-file!");
  std::string notice = GetText("Messages", "History_rebuild_wait", "History will be rebuild.^MPlease wait!");
  for (size_t p; (p = notice.find_first_of("\r\n")) != std::string::npos;) {
    const size_t end = notice.find_first_not_of("\r\n", p);
    notice.replace(p, (end == std::string::npos ? notice.size() : end) - p, " ");
  }
  for (size_t p; (p = notice.find("^M")) != std::string::npos;) notice.replace(p, 2, " ");
  Log(kLogInfo, notice);
  Rebuild();
}

uint32_t TNewsHistoryRecords::GroupHash(std::string_view group) { return StrCrc32(LowerCase(group)); }

int32_t TNewsHistoryRecords::StampNow() { return DateTimeToUnixTime(NowLocal()); }

void TNewsHistoryRecords::EncodeEntry(const TEntry& entry, uint8_t out[kRecordSize]) {
  std::memcpy(out, entry.digest, kDigestLength);
  PutLE32(out + 16, entry.groupHash);
  PutLE32(out + 20, static_cast<uint32_t>(entry.articleNumber));
  PutLE32(out + 24, static_cast<uint32_t>(entry.stamp));
}

TNewsHistoryRecords::TEntry TNewsHistoryRecords::DecodeEntry(const uint8_t record[kRecordSize]) {
  TEntry e;
  std::memcpy(e.digest, record, kDigestLength);
  e.groupHash = GetLE32(record + 16);
  e.articleNumber = static_cast<int32_t>(GetLE32(record + 20));
  e.stamp = static_cast<int32_t>(GetLE32(record + 24));
  return e;
}

bool TNewsHistoryRecords::ContainsMID(std::string_view mid) const {
  const TMD5Digest digest = Md5Digest(mid);
  return ContainsKey(digest.data(), kDigestLength);
}

int32_t TNewsHistoryRecords::AddEntry(std::string_view mid, uint32_t groupHash, int32_t stamp,
                                      int32_t articleNumber) {
  TEntry e;
  const TMD5Digest digest = Md5Digest(mid);
  std::memcpy(e.digest, digest.data(), kDigestLength);
  e.groupHash = groupHash;
  e.articleNumber = articleNumber;
  e.stamp = stamp == 0 ? StampNow() : stamp;
  uint8_t record[kRecordSize];
  EncodeEntry(e, record);
  // The test and the insert under one chunk lock, so two callers cannot add the same copy twice.
  TChunkGuard guard(*this, ChunkOf(record));
  if (ContainsKey(record, kCopyKeyLength)) return 0;
  AddRecord(record);
  return 1;
}

int32_t TNewsHistoryRecords::AddEntryIfNew(std::string_view mid, uint32_t groupHash, int32_t stamp,
                                           int32_t articleNumber) {
  // The chunk of the digest stays locked from the test to the insert (the locks are re-entrant), so the
  // test-then-add cannot be split by another thread even without ArticleSaveLock.
  const TMD5Digest digest = Md5Digest(mid);
  TChunkGuard guard(*this, ChunkOf(digest.data()));
  if (ContainsKey(digest.data(), kDigestLength)) return 0;
  return AddEntry(mid, groupHash, stamp, articleNumber);
}

void TNewsHistoryRecords::RemoveEntry(std::string_view mid, uint32_t groupHash, int32_t articleNumber) {
  uint8_t key[kCopyKeyLength];
  const TMD5Digest digest = Md5Digest(mid);
  std::memcpy(key, digest.data(), kDigestLength);
  PutLE32(key + 16, groupHash);
  PutLE32(key + 20, static_cast<uint32_t>(articleNumber));
  (void)RemoveKey(key, kCopyKeyLength);
}

bool TNewsHistoryRecords::LocateMID(std::string_view mid, std::string& group, int32_t& articleNumber) const {
  const TMD5Digest digest = Md5Digest(mid);
  uint8_t record[kRecordSize];
  {
    const int32_t chunk = ChunkOf(digest.data());
    TChunkGuard guard(*this, chunk);
    const int32_t i = FindKey(digest.data(), kDigestLength, false);
    if (i < 0) return false;
    GetRecord(chunk, i, record);
  }
  const TEntry e = DecodeEntry(record);
  articleNumber = e.articleNumber;
  if (CfgTolvane == nullptr) return false;
  const auto groups = CfgTolvane->GroupList();
  for (int g = 0; g < groups->Count(); ++g) {
    std::string name = groups->Field(g, 0);
    if (GroupHash(name) == e.groupHash) {
      group = std::move(name);
      return true;
    }
  }
  return false;
}

void TNewsHistoryRecords::Purge() {
  SaveFile();
  const int32_t keepDays = Settings.purgeHistoryKeepDays.load();
  int32_t purged = 0;
  if (keepDays > 0) {
    const TDateTime now = NowLocal();
    for (int32_t chunk = 0; chunk < ChunkCount(); ++chunk) {
      TChunkGuard guard(*this, chunk);
      // One pass that moves the kept entries to the front, then drops the tail: linear however many go.
      const int32_t count = RecordCount(chunk);
      int32_t kept = 0;
      uint8_t record[kRecordSize];
      for (int32_t i = 0; i < count; ++i) {
        GetRecord(chunk, i, record);
        const TEntry e = DecodeEntry(record);
        const double age = std::trunc(now - (kDateTime1970 + e.stamp / 86400.0));
        if (age > keepDays) {
          ++purged;
          continue;
        }
        if (kept != i) PutRecord(chunk, kept, record);
        ++kept;
      }
      for (int32_t i = count - 1; i >= kept; --i) DeleteRecord(chunk, i);
    }
  }
  SaveFile();
  Log(kLogInfo, FillText(GetText("Log", "Info.PurgeHistory.Result", "Purge History (%sd): %s entries purged."),
                     {std::to_string(keepDays), std::to_string(purged)}));
}

void TNewsHistoryRecords::Rebuild() {
  try {
    Log(kLogSystem, "Rebuild history ...");
    ClearAll();
    if (NewsHistoryArticleWalk != nullptr)
      NewsHistoryArticleWalk([this](const std::string& group, int32_t number, const std::string& mid, int32_t stamp) {
        AddEntry(mid, GroupHash(group), stamp, number);
      });
    Log(kLogInfo, GetText("Log", "Info.RebuildHistory.Sort", "Sort history ... "));
    SortAll();
    Log(kLogInfo, GetText("Log", "Info.RebuildHistory.Save", "Save rebuilt history ... "));
    SaveFile();
    Log(kLogSystem, FillText(GetText("Log", "Info.RebuildHistory.Result", "History rebuilt (%s articles)."),
                         {std::to_string(TotalCount())}));
  } catch (const std::exception& e) {
    Log(kLogError, std::string("Error in History.Rebuild: ") + e.what());
  }
}

}  // namespace tolvane
