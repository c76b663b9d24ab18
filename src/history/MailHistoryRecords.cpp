/*
 * Keeps a sorted table of 20-byte records, each the MD5 digest of a key followed by the time it
 * was added. Searches compare the 16 digest bytes alone, so the time never affects a match. All
 * records sit in chunk 0, and changes stay in memory until SaveFile, which the purge and the
 * destructor call.
 */
#include "history/MailHistoryRecords.h"

#include <cmath>
#include <cstring>
#include <exception>

#include "core/ByteOrder.h"
#include "core/DateTime.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "history/MD5.h"
#include "platform/FileSystem.h"

namespace tolvane {

TMailHistoryRecords* MailHistory = nullptr;

namespace {

constexpr int32_t kDigestLength = 16;

// Makes a relative directory absolute at construction, so a later change of the current directory
// cannot redirect a save: "mail" under /srv gives /srv/mail/MHistory.
std::string MailHistoryBase(const std::string& directory) {
  std::string dir = directory.empty() ? platform::CurrentDirectory() : directory;
  if (!dir.empty() && dir[0] != '/') dir = platform::IncludeTrailingSlash(platform::CurrentDirectory()) + dir;
  return platform::IncludeTrailingSlash(dir) + "MHistory";
}

int32_t NowStamp() { return DateTimeToUnixTime(NowLocal()); }

}  // namespace

TMailHistoryRecords::TMailHistoryRecords(const std::string& directory)
    : TChunkedRecords(MailHistoryBase(directory), true, kRecordSize, 0, ".dat") {
  LoadFile();
}

TMailHistoryRecords::~TMailHistoryRecords() {
  // An exception leaving a destructor would end the process, so a failed save is only logged.
  try {
    SaveFile();
  } catch (const std::exception& e) {
    Log(kLogError, std::string("MailHistory.Save: ") + e.what());
  }
}

bool TMailHistoryRecords::ContainsUIDL(std::string_view key) const {
  const TMD5Digest digest = Md5Digest(key);
  return ContainsKey(digest.data(), kDigestLength);
}

bool TMailHistoryRecords::RemoveUIDL(std::string_view key) {
  const TMD5Digest digest = Md5Digest(key);
  return RemoveKey(digest.data(), kDigestLength);
}

std::string TMailHistoryRecords::DigestHex(std::string_view key) { return DigestToHex(Md5Digest(key)); }

bool TMailHistoryRecords::ContainsDigestHex(std::string_view hex) const {
  if (hex.size() != 2 * kDigestLength) return false;
  uint8_t digest[kDigestLength];
  for (int32_t i = 0; i < kDigestLength; ++i) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = hex[static_cast<size_t>(2 * i + k)];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      // High digit first: "a7" gives 10 * 16 + 7 = 167. Upper-case digits have been refused above.
      v = v * 16 + d;
    }
    digest[i] = static_cast<uint8_t>(v);
  }
  return ContainsKey(digest, kDigestLength);
}

bool TMailHistoryRecords::AddUIDL(std::string_view key, int32_t time) {
  const TMD5Digest digest = Md5Digest(key);
  uint8_t record[kRecordSize];
  std::memcpy(record, digest.data(), kDigestLength);
  PutLE32(record + kDigestLength, static_cast<uint32_t>(time == 0 ? NowStamp() : time));
  // Held from the test to the add, or two threads could both miss the key and add it twice. The
  // lock is recursive, so ContainsKey and AddRecord can take it again.
  TChunkGuard guard(*this, 0);
  if (ContainsKey(record, kDigestLength)) return false;
  AddRecord(record);
  return true;
}

int32_t TMailHistoryRecords::TimeOf(std::string_view key) const {
  const TMD5Digest digest = Md5Digest(key);
  // Without the lock another thread's change could shift the records between FindKey and
  // GetRecord.
  TChunkGuard guard(*this, 0);
  const int32_t i = FindKey(digest.data(), kDigestLength, false);
  if (i < 0) return -1;
  uint8_t record[kRecordSize];
  GetRecord(0, i, record);
  return static_cast<int32_t>(GetLE32(record + kDigestLength));
}

int32_t TMailHistoryRecords::PurgeMailHistory() {
  SaveFile();
  const int32_t keepDays = Settings.purgeMHistoryKeepDays.load();
  int32_t purged = 0;
  if (keepDays > 0) {
    const TDateTime now = NowLocal();
    TChunkGuard guard(*this, 0);
    // One pass that moves the kept entries to the front (keeping their order), then drops the tail.
    const int32_t count = RecordCount(0);
    int32_t kept = 0;
    uint8_t record[kRecordSize];
    for (int32_t i = 0; i < count; ++i) {
      GetRecord(0, i, record);
      const int32_t added = static_cast<int32_t>(GetLE32(record + kDigestLength));
      // Whole days only: with 10 days to keep, an entry 10.9 days old truncates to 10 and stays;
      // it goes at 11.
      const double age = std::trunc(now - (kDateTime1970 + added / 86400.0));
      if (age > keepDays) {
        ++purged;
        continue;
      }
      // kept never exceeds i, so no unread record is overwritten. With entries 1 and 3 of five
      // expired, slots 0 to 2 end up holding entries 0, 2 and 4.
      if (kept != i) PutRecord(0, kept, record);
      ++kept;
    }
    for (int32_t i = count - 1; i >= kept; --i) DeleteRecord(0, i);
  }
  SaveFile();
  Log(kLogInfo, FillText(GetText("Log", "Info.PurgeMailHistory.Result", "Purge Mail-History (%sd): %s entries purged."),
                         {std::to_string(keepDays), std::to_string(purged)}));
  return purged;
}

}  // namespace tolvane
