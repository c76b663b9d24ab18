/*
 * Records which article copies are stored, as 28-byte entries in the chunk table of the base
 * class, backed by a journal between saves. An addition or removal is appended to the journal
 * under the chunk lock, applied in memory, and then synced with the lock released; if the sync
 * fails, the change in memory is undone. Loading reads the chunks, replays the journal over them
 * and drops entries whose article the store lacks, or rebuilds everything from the store. Saving
 * and storing exclude each other through two counters, holders_ and savers_, which share one mutex
 * and one condition variable.
 */
#include "history/NewsHistoryRecords.h"

#include <algorithm>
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
TStoredCopyCheck NewsHistoryCopyCheck = nullptr;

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
    : TChunkedRecords(HistoryBase(directory), true, kRecordSize, chunkBits, ".dat"),
      journal_(std::make_unique<TRecordJournal>(HistoryBase(directory) + ".jnl", kRecordSize)) {
  // LoadFile replays and opens journal_, so the journal object has to exist before this call.
  LoadFile();
}

TNewsHistoryRecords::~TNewsHistoryRecords() {
  try {
    SaveFile();
  } catch (const std::exception& e) {
    // The journal stays, so the next start replays what this save could not write.
    Log(kLogError, std::string("History.Save: ") + e.what());
  }
}

bool TNewsHistoryRecords::LoadChunks(std::string* why) {
  try {
    // The qualified name picks the base-class loader; a plain LoadFile would call the override,
    // which itself calls LoadChunks.
    TChunkedRecords::LoadFile();
  } catch (const std::exception& e) {
    *why = e.what();
    return false;
  }
  for (int32_t i = 0; i < ChunkCount(); ++i) {
    if (!ChunkInOrder(i)) {
      *why = ChunkFileName(i) + " is damaged (records out of order)";
      return false;
    }
  }
  return true;
}

std::vector<std::array<uint8_t, 28>> TNewsHistoryRecords::ReplayJournal() {
  std::vector<std::string> damage;
  std::vector<std::array<uint8_t, kRecordSize>> added;
  const int64_t replayed = journal_->Replay(
      [&](uint8_t op, const uint8_t* record) {
        // Replayed changes are applied with journaling off, as they come from the journal and
        // LoadFile opens it for new records after the replay.
        if (op == TRecordJournal::kAdd) {
          (void)AddRecordOnce(record, false, nullptr);
          std::array<uint8_t, kRecordSize> copy;
          std::memcpy(copy.data(), record, kRecordSize);
          // The copy is collected even when the add found it already in a chunk, so such an entry
          // is checked against the store as well.
          added.push_back(copy);
        } else {
          (void)RemoveRecord(record, false);
        }
      },
      &damage);
  for (const std::string& d : damage) Log(kLogWarning, "History journal: " + d);
  if (replayed > 0) Log(kLogInfo, "History journal: " + std::to_string(replayed) + " changes replayed.");
  // The entries the journal added that the table still holds (a later remove, or a second add of the same
  // copy, is counted once), each asked about once.
  std::sort(added.begin(), added.end());
  // The sort over all 28 bytes puts records with the same first 24 bytes side by side, which
  // std::unique needs. Two adds of one copy with different stamps therefore shrink to one question
  // to the store.
  added.erase(
      std::unique(added.begin(), added.end(),
                  [](const auto& a, const auto& b) { return std::memcmp(a.data(), b.data(), kCopyKeyLength) == 0; }),
      added.end());
  std::erase_if(added, [this](const auto& r) { return !ContainsKey(r.data(), kCopyKeyLength); });
  std::vector<std::array<uint8_t, kRecordSize>> unstored;
  if (added.empty() || NewsHistoryCopyCheck == nullptr) return unstored;
  std::vector<TStoredCopy> copies;
  copies.reserve(added.size());
  for (const auto& r : added) {
    const TEntry e = DecodeEntry(r.data());
    copies.push_back({e.groupHash, e.articleNumber});
  }
  const std::vector<int8_t> stored = NewsHistoryCopyCheck(copies);
  // Just a reply of 0 marks an entry for removal. Replies of 1, 0, -1 for three entries select the
  // second; the third stays because its state is unknown. Entries beyond the end of a short reply
  // stay too.
  for (size_t i = 0; i < added.size() && i < stored.size(); ++i)
    if (stored[i] == 0) unstored.push_back(added[i]);
  return unstored;
}

void TNewsHistoryRecords::DropUnstored(const std::vector<std::array<uint8_t, kRecordSize>>& unstored) {
  if (unstored.empty()) return;
  int32_t dropped = 0;
  // A removal that fails leaves its entry in place and is not counted, so the message can report 2
  // of 3.
  for (const auto& r : unstored) dropped += RemoveRecord(r.data(), true) ? 1 : 0;
  Log(kLogWarning, "History journal: " + std::to_string(dropped) + " of " + std::to_string(unstored.size()) +
                       " entries dropped whose article was not stored.");
}

// The order matters: the journal is replayed before it is opened, and the unstored entries are
// dropped after that because their removal is journaled. If a chunk file is missing or damaged,
// the replay is skipped and the table is refilled from the store.
void TNewsHistoryRecords::LoadFile() {
  bool missing = false;
  for (int32_t i = 0; i < ChunkCount() && !missing; ++i) missing = !platform::FileExists(ChunkFileName(i));
  std::string why;
  const bool loaded = !missing && LoadChunks(&why);
  std::vector<std::array<uint8_t, kRecordSize>> unstored;
  if (loaded) unstored = ReplayJournal();
  std::string error;
  // A failed open is logged and loading goes on, so the history can still be read.
  if (!journal_->Open(&error)) Log(kLogError, "History journal: " + error);
  if (loaded) {
    DropUnstored(unstored);
    return;
  }
  if (!missing) Log(kLogWarning, "History: " + why);
  Log(kLogWarning, "Rebuilding history-file!");
  std::string notice = GetText("Messages", "History_rebuild_wait", "History will be rebuild.^MPlease wait!");
  // Turns a run of line breaks into one space to keep the notice on one log line: a text with CR
  // LF CR LF between two words ends up with a single space there.
  for (size_t p; (p = notice.find_first_of("\r\n")) != std::string::npos;) {
    const size_t end = notice.find_first_not_of("\r\n", p);
    notice.replace(p, (end == std::string::npos ? notice.size() : end) - p, " ");
  }
  // Here ^M is two ordinary characters in the text, so the default notice becomes "History will be
  // rebuild. Please wait!".
  for (size_t p; (p = notice.find("^M")) != std::string::npos;) notice.replace(p, 2, " ");
  Log(kLogInfo, notice);
  Rebuild();
}

void TNewsHistoryRecords::SaveFile() {
  std::lock_guard<std::mutex> guard(saveLock_);
  // No entry goes into a chunk while its article may still be missing from the disk.
  {
    std::unique_lock<std::mutex> hold(holdLock_);
    // Counting this save before waiting stops new holds from starting. Otherwise overlapping holds
    // could keep holders_ above zero and the save waiting without end.
    ++savers_;
    holdChanged_.wait(hold, [this] { return holders_ == 0; });
  }
  // The destructor lowers savers_ on every way out, including an exception from the chunk write. A
  // count left behind would block later holds for good.
  struct TSaved {
    TNewsHistoryRecords& h;
    ~TSaved() {
      {
        std::lock_guard<std::mutex> hold(h.holdLock_);
        --h.savers_;
      }
      h.holdChanged_.notify_all();
    }
  } saved{*this};
  std::string error;
  // The journal is moved aside before the chunks are written, so changes made during the write are
  // not in the part that EndSave drops.
  const int32_t generation = journal_->BeginSave(&error);
  if (!error.empty()) Log(kLogError, "History journal: " + error);
  TChunkedRecords::SaveFile();
  // Reached when the chunk write did not throw; after a failure the set-aside journal is still
  // needed for replay.
  if (generation > 0) journal_->EndSave(generation);
}

TNewsHistoryRecords::TSaveHold::TSaveHold(TNewsHistoryRecords& history) : history_(history) {
  std::unique_lock<std::mutex> hold(history_.holdLock_);
  // A thread that already has a hold must not take another: a save waiting for the first hold
  // would block the second, and neither could go on.
  history_.holdChanged_.wait(hold, [this] { return history_.savers_ == 0; });
  ++history_.holders_;
}

TNewsHistoryRecords::TSaveHold::~TSaveHold() {
  {
    std::lock_guard<std::mutex> hold(history_.holdLock_);
    --history_.holders_;
  }
  // Saves and new holds wait on the same condition variable, so all waiters are woken; waking just
  // one could pick a thread whose condition is still false.
  history_.holdChanged_.notify_all();
}

uint32_t TNewsHistoryRecords::GroupHash(std::string_view group) { return StrCrc32(LowerCase(group)); }

int32_t TNewsHistoryRecords::StampNow() { return DateTimeToUnixTime(NowLocal()); }

void TNewsHistoryRecords::EncodeEntry(const TEntry& entry, uint8_t out[kRecordSize]) {
  std::memcpy(out, entry.digest, kDigestLength);
  PutLE32(out + 16, entry.groupHash);
  // Low byte first means that entries do not sort by numeric value: number 256 (00 01 00 00) comes
  // before number 1 (01 00 00 00) in byte order.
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

int32_t TNewsHistoryRecords::AddRecordOnce(const uint8_t record[kRecordSize], bool journal, TPending* pending) {
  uint64_t ticket = 0;
  {
    // The test, the journal record and the insert under one chunk lock: two callers cannot add the same copy
    // twice, and the journal holds the changes of a chunk in the order they were made.
    TChunkGuard guard(*this, ChunkOf(record));
    // The comparison leaves out the stamp, so the same copy arriving with another time is a
    // duplicate and the first stamp remains.
    if (ContainsKey(record, kCopyKeyLength)) return 0;
    if (journal) {
      std::string error;
      // Appending before the insert means that a failed append leaves the table unchanged.
      ticket = journal_->Append(TRecordJournal::kAdd, record, &error);
      if (ticket == 0) {
        Log(kLogError, "History.AddEntry: " + error);
        return -1;
      }
    }
    AddRecord(record);
  }
  // A zero ticket at this point means that no journal record was asked for, so there is nothing to
  // sync.
  if (ticket == 0) return 1;
  TPending own;
  TPending& p = pending != nullptr ? *pending : own;
  // One pending object can gather several adds, and Commit passes a single ticket, so the highest
  // is kept: after tickets 7 and 9 it holds 9.
  p.ticket = std::max(p.ticket, ticket);
  std::array<uint8_t, kRecordSize> copy;
  std::memcpy(copy.data(), record, kRecordSize);
  p.added.push_back(copy);
  // The entry is already visible to lookups here, but it counts as durable after the caller's
  // Commit succeeds.
  if (pending != nullptr) return 1;
  return Commit(own) ? 1 : -1;
}

bool TNewsHistoryRecords::Commit(TPending& pending) {
  const bool ok = journal_->Commit(pending.ticket);
  if (!ok) {
    Log(kLogError, "History.AddEntry: cannot sync " + journal_->Path() + "; " + std::to_string(pending.added.size()) +
                       " entries taken back");
    for (const auto& record : pending.added) (void)RemoveRecord(record.data(), false);
  }
  // The list is emptied on success and on failure, so a later TakeBack with the same object
  // removes nothing.
  pending = TPending();
  return ok;
}

void TNewsHistoryRecords::TakeBack(TPending& pending) {
  // These removals are journaled because the adds may already be in the journal, and a replay
  // would bring them back.
  for (const auto& record : pending.added) (void)RemoveRecord(record.data(), true);
  pending = TPending();
}

// Finds the entry by the first 24 bytes of key; the last four are not compared. An entry that does
// not exist counts as removed and gives true.
bool TNewsHistoryRecords::RemoveRecord(const uint8_t key[kRecordSize], bool journal) {
  uint8_t removed[kRecordSize];
  uint64_t ticket = 0;
  {
    const int32_t chunk = ChunkOf(key);
    TChunkGuard guard(*this, chunk);
    const int32_t i = FindKey(key, kCopyKeyLength, false);
    if (i < 0) return true;
    // The whole stored record is copied before deletion, because its stamp is not known from the
    // key and is needed to put the entry back if the sync fails.
    GetRecord(chunk, i, removed);
    if (journal) {
      std::string error;
      ticket = journal_->Append(TRecordJournal::kRemove, removed, &error);
      if (ticket == 0) {
        Log(kLogError, "History.RemoveEntry: " + error);
        return false;
      }
    }
    DeleteRecord(chunk, i);
  }
  // The sync runs after the chunk lock is released, so other threads can use the chunk during the
  // wait.
  if (journal_->Commit(ticket)) return true;
  Log(kLogError, "History.RemoveEntry: cannot sync " + journal_->Path() + "; the entry stays");
  AddRecord(removed);
  return false;
}

void TNewsHistoryRecords::MakeRecord(std::string_view mid, uint32_t groupHash, int32_t stamp, int32_t articleNumber,
                                     uint8_t out[kRecordSize]) {
  TEntry e;
  const TMD5Digest digest = Md5Digest(mid);
  std::memcpy(e.digest, digest.data(), kDigestLength);
  e.groupHash = groupHash;
  e.articleNumber = articleNumber;
  e.stamp = stamp == 0 ? StampNow() : stamp;
  EncodeEntry(e, out);
}

int32_t TNewsHistoryRecords::AddEntry(std::string_view mid, uint32_t groupHash, int32_t stamp, int32_t articleNumber,
                                      TPending* pending) {
  uint8_t record[kRecordSize];
  MakeRecord(mid, groupHash, stamp, articleNumber, record);
  return AddRecordOnce(record, true, pending);
}

int32_t TNewsHistoryRecords::AddEntryIfNew(std::string_view mid, uint32_t groupHash, int32_t stamp,
                                           int32_t articleNumber, TPending* pending) {
  // The chunk of the digest stays locked from the test to the insert (the locks are re-entrant), so the
  // test-then-add cannot be split by another thread even without ArticleSaveLock. The sync runs after the
  // lock is released, so other threads add meanwhile and share it.
  const TMD5Digest digest = Md5Digest(mid);
  TPending own;
  int32_t result = 0;
  {
    TChunkGuard guard(*this, ChunkOf(digest.data()));
    // This test covers the digest alone, so an article known in one group is refused for another
    // as well. AddEntry compares 24 bytes and would accept the second group.
    if (ContainsKey(digest.data(), kDigestLength)) return 0;
    // Passing a pending object even when the caller gave none keeps AddEntry from syncing while
    // the chunk is locked.
    result = AddEntry(mid, groupHash, stamp, articleNumber, pending != nullptr ? pending : &own);
  }
  if (result != 1 || pending != nullptr) return result;
  return Commit(own) ? 1 : -1;
}

bool TNewsHistoryRecords::RemoveEntry(std::string_view mid, uint32_t groupHash, int32_t articleNumber) {
  // The stamp bytes stay zero, which does no harm because the search ends before them.
  uint8_t key[kRecordSize] = {};
  const TMD5Digest digest = Md5Digest(mid);
  std::memcpy(key, digest.data(), kDigestLength);
  PutLE32(key + 16, groupHash);
  PutLE32(key + 20, static_cast<uint32_t>(articleNumber));
  return RemoveRecord(key, true);
}

bool TNewsHistoryRecords::LocateMID(std::string_view mid, std::string& group, int32_t& articleNumber) const {
  const TMD5Digest digest = Md5Digest(mid);
  uint8_t record[kRecordSize];
  {
    // ChunkOf gets a bare 16-byte digest here and full records elsewhere, so the choice of chunk
    // must depend on nothing beyond the digest.
    const int32_t chunk = ChunkOf(digest.data());
    TChunkGuard guard(*this, chunk);
    const int32_t i = FindKey(digest.data(), kDigestLength, false);
    if (i < 0) return false;
    // The record is copied out so that the lock is free again before the group list is searched.
    GetRecord(chunk, i, record);
  }
  const TEntry e = DecodeEntry(record);
  articleNumber = e.articleNumber;
  if (CfgTolvane == nullptr) return false;
  const auto groups = CfgTolvane->GroupList();
  // An entry holds a hash and not the name, so the name is found by hashing the configured groups
  // in turn until one matches.
  for (int g = 0; g < groups->Count(); ++g) {
    std::string name = groups->Field(g, 0);
    if (GroupHash(name) == e.groupHash) {
      group = std::move(name);
      return true;
    }
  }
  return false;
}

// The handler belongs to the whole function body, so a failure of the first save skips the purge,
// and callers see a log line instead of a std::exception.
void TNewsHistoryRecords::Purge() try {
  SaveFile();
  const int32_t keepDays = Settings.purgeHistoryKeepDays.load();
  int32_t purged = 0;
  if (keepDays > 0) {
    const TDateTime now = NowLocal();
    for (int32_t chunk = 0; chunk < ChunkCount(); ++chunk) {
      // Chunks are locked one after another, which leaves the others usable while one is being
      // purged.
      TChunkGuard guard(*this, chunk);
      // One pass that moves the kept entries to the front, then drops the tail: linear however many go.
      const int32_t count = RecordCount(chunk);
      int32_t kept = 0;
      uint8_t record[kRecordSize];
      for (int32_t i = 0; i < count; ++i) {
        GetRecord(chunk, i, record);
        const TEntry e = DecodeEntry(record);
        // Whole days are compared: with 7 days to keep, an entry 7.8 days old has age 7 and stays,
        // and one 8.1 days old has age 8 and goes.
        const double age = std::trunc(now - (kDateTime1970 + e.stamp / 86400.0));
        if (age > keepDays) {
          ++purged;
          continue;
        }
        if (kept != i) PutRecord(chunk, kept, record);
        ++kept;
      }
      // Deleting from the end leaves the remaining tail indexes valid: with 5 records and 3 kept,
      // index 4 goes first and then index 3.
      for (int32_t i = count - 1; i >= kept; --i) DeleteRecord(chunk, i);
    }
  }
  // The purge writes no journal records, so its removals become lasting with this save.
  SaveFile();
  Log(kLogInfo, FillText(GetText("Log", "Info.PurgeHistory.Result", "Purge History (%sd): %s entries purged."),
                         {std::to_string(keepDays), std::to_string(purged)}));
} catch (const std::exception& e) {
  Log(kLogError, std::string("History.Purge: ") + e.what());
}

void TNewsHistoryRecords::Rebuild() {
  try {
    Log(kLogSystem, "Rebuild history ...");
    // Starting from an empty table drops entries whose article is no longer in the store.
    ClearAll();
    if (NewsHistoryArticleWalk != nullptr)
      NewsHistoryArticleWalk([this](const std::string& group, int32_t number, const std::string& mid, int32_t stamp) {
        // Rebuilt entries are saved with the chunks at the end; they need no journal.
        uint8_t record[kRecordSize];
        // A walked article with stamp 0 is given the current time, so its keep time starts with
        // the rebuild.
        MakeRecord(mid, GroupHash(group), stamp, number, record);
        (void)AddRecordOnce(record, false, nullptr);
      });
    Log(kLogInfo, GetText("Log", "Info.RebuildHistory.Sort", "Sort history ... "));
    SortAll();
    Log(kLogInfo, GetText("Log", "Info.RebuildHistory.Save", "Save rebuilt history ... "));
    SaveFile();
    // The total counts entries, so an article stored in three groups adds three.
    Log(kLogSystem, FillText(GetText("Log", "Info.RebuildHistory.Result", "History rebuilt (%s articles)."),
                             {std::to_string(TotalCount())}));
  } catch (const std::exception& e) {
    Log(kLogError, std::string("Error in History.Rebuild: ") + e.what());
  }
}

}  // namespace tolvane
