#pragma once
// TNewsHistoryRecords: the Message-ID history of the news store. It remembers every stored copy of an article
// (Message-ID, group, number, when), so that an article arriving again is not stored twice and a Message-ID
// can be turned back into a stored article. Entries outlive the articles; they are purged by their own keep
// time ("purge.history.keepdays").
//
// Entry, 28 bytes, stored as is in the chunk files (sorted ascending as unsigned bytes over all 28 bytes):
//   off  0  16 bytes   MD5 digest of the Message-ID exactly as given (angle brackets and letter case kept)
//   off 16  uint32 LE  GroupHash of the group name
//   off 20  int32 LE   article number in that group
//   off 24  int32 LE   stamp: local wall-clock seconds since 1970-01-01 counted as if they were UTC
// The first 16 bytes identify the article, the first 24 one stored copy (a crosspost has one entry per group).
// Files: directory + "Hist" + chunk bits + two hex digits + ".dat" ("Hist.dat" with 0 chunk bits). When any
// chunk file is missing at load (new installation, changed chunk bits), or one cannot be read or is damaged
// (records out of order or in the wrong chunk), the history is rebuilt from the store (with a warning).
//
// Crash safety: the chunk files are rewritten only at the save points, so every entry added or removed is
// also appended to the journal "Hist.jnl" beside them (TRecordJournal) and synced before the caller hears
// that it succeeded; concurrent callers share one sync. At load the journal is replayed onto the chunks;
// each successful SaveFile drops the journal it covers. A change that cannot be journaled is not made and
// is reported (-1 / false) and logged.
// A store may journal its entries before its article data is synced and sync both at once (a posting does),
// so a crash can leave a journaled entry whose article never reached the disk. Replay therefore asks the
// article store (NewsHistoryCopyCheck) about every entry the journal adds: one whose group holds no record
// under its number is dropped, and the drop is journaled and synced before the history is used, so a retry
// of that article is not refused as a duplicate and the number, when used again, is not taken for it. Such a
// store holds HoldSave() from its first entry until its data is synced: SaveFile waits for it, so a saved
// chunk never holds the entry of an article that is not on the disk yet.
//
// Thread safety: every method may be called from any thread; the chunk locks of TChunkedRecords guard the
// records. AddEntryIfNew holds the digest's chunk lock from its test to its add; the article base still
// serialises it with the first write of an article under ArticleSaveLock. Rebuild walks the stored articles
// through NewsHistoryArticleWalk; LocateMID and Purge use the process-wide CfgTolvane, which must outlive this
// object's use of them.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "history/ChunkedRecords.h"
#include "history/RecordJournal.h"

namespace tolvane {

// One stored article as the rebuild takes it: its group, its number there, its Message-ID (never empty) and
// the stamp of its arrival.
using TStoredArticleVisitor =
    std::function<void(const std::string& group, int32_t number, const std::string& mid, int32_t stamp)>;
// Calls `visit` for every stored article of every configured group; it logs, and skips, what it cannot read.
using TStoredArticleWalk = void (*)(const TStoredArticleVisitor& visit);
// The walk of the article store, which lives above this layer. Filled in by the wiring; while it is empty a
// rebuild finds no articles.
extern TStoredArticleWalk NewsHistoryArticleWalk;

// One stored copy as the history names it: the hash of its group and its number there.
struct TStoredCopy {
  uint32_t groupHash;
  int32_t number;
};
// For each copy: 1 when its group holds the article (or a record of it deleted since), 0 when its group holds
// no record under the number, -1 when that cannot be told (no configured group has the hash, or it cannot be
// opened).
using TStoredCopyCheck = std::vector<int8_t> (*)(const std::vector<TStoredCopy>& copies);
// The check of the article store, filled in by the wiring; while it is empty every copy counts as stored.
extern TStoredCopyCheck NewsHistoryCopyCheck;

class TNewsHistoryRecords : public TChunkedRecords {
 public:
  static constexpr int32_t kRecordSize = 28;

  // An empty directory means the current directory. Loads the files (or rebuilds, see above).
  TNewsHistoryRecords(const std::string& directory, int32_t chunkBits);
  // Saves the modified chunks; a failure is logged.
  ~TNewsHistoryRecords() override;

  void LoadFile() override;
  // Moves the journal aside, writes the modified chunks and then drops the journal they cover. Raises
  // std::runtime_error when a chunk cannot be written (the journal is kept then, so nothing is lost).
  void SaveFile() override;
  // While the returned lock is held no save moves, rewrites or drops the history's files, so they can be
  // copied as one consistent set (the backup: the chunks plus the journal of every change since). It waits for
  // a save under way. REQUIRES: the holder calls no SaveFile meanwhile, and takes it before ArticleSaveLock (a
  // save waits for the stores, which may wait for ArticleSaveLock).
  std::unique_lock<std::mutex> HoldFiles() { return std::unique_lock<std::mutex>(saveLock_); }

  // Entries added but not yet synced to the journal: AddEntry and AddEntryIfNew given one of these return
  // at once, and Commit syncs them all with one wait. Lets a caller keep a lock short that it holds around
  // the add (the article base's ArticleSaveLock) and share the sync with its own writes.
  struct TPending {
    uint64_t ticket = 0;
    std::vector<std::array<uint8_t, 28>> added;
  };

  // CRC-32 (reflected 0xEDB88320, start 0, no final inversion) of the lower-cased group name.
  static uint32_t GroupHash(std::string_view group);
  // The current local wall-clock time as a stamp.
  static int32_t StampNow();

  bool ContainsMID(std::string_view mid) const;
  // 1 when added, 0 when the same Message-ID, group hash and number exist already, -1 when the entry could
  // not be journaled (it is not added then; logged). Stamp 0 means now. Without `pending` the entry is synced
  // before the return; with it, it is synced by Commit(*pending).
  int32_t AddEntry(std::string_view mid, uint32_t groupHash, int32_t stamp, int32_t articleNumber,
                   TPending* pending = nullptr);
  // 0 when the Message-ID is known, else AddEntry.
  int32_t AddEntryIfNew(std::string_view mid, uint32_t groupHash, int32_t stamp, int32_t articleNumber,
                        TPending* pending = nullptr);
  // Syncs the pending entries; when the sync fails they are taken out again (logged) and the result is false.
  bool Commit(TPending& pending);
  // Starts writing the journaled entries to the disk (TRecordJournal::StartWriteback).
  void StartWriteback() { journal_->StartWriteback(); }
  // Starts the journal's sync in its own thread (TRecordJournal::SyncAhead); Commit waits for it.
  void SyncAhead() { journal_->SyncAhead(); }
  // Held by a store from its first journaled entry until its article data is synced; SaveFile waits for every
  // holder, and a new hold waits while a save waits or runs (see Crash safety above). REQUIRES: the holder
  // does not call SaveFile.
  class TSaveHold {
   public:
    explicit TSaveHold(TNewsHistoryRecords& history);
    ~TSaveHold();
    TSaveHold(const TSaveHold&) = delete;
    TSaveHold& operator=(const TSaveHold&) = delete;

   private:
    TNewsHistoryRecords& history_;
  };
  TSaveHold HoldSave() { return TSaveHold(*this); }
  // Removes the pending entries again (their data could not be made durable) and empties `pending`.
  void TakeBack(TPending& pending);
  // Removes the entry with these first 24 bytes, if any. False when the removal could not be journaled (the
  // entry stays then; logged).
  bool RemoveEntry(std::string_view mid, uint32_t groupHash, int32_t articleNumber);
  // Group and number of one stored copy. The group is the first of the configured group list with the entry's
  // hash; false when the Message-ID is unknown or no configured group has the hash (the number is set then).
  bool LocateMID(std::string_view mid, std::string& group, int32_t& articleNumber) const;

  // Removes the entries older than "purge.history.keepdays" whole days (none when that is 0 or less) and
  // saves; logs the count.
  void Purge();
  // Refills the history from every stored article (NewsHistoryArticleWalk), sorts and saves it.
  void Rebuild();

  // Decoded fields of one record (tests and tools).
  struct TEntry {
    uint8_t digest[16];
    uint32_t groupHash;
    int32_t articleNumber;
    int32_t stamp;
  };
  static void EncodeEntry(const TEntry& entry, uint8_t out[kRecordSize]);
  static TEntry DecodeEntry(const uint8_t record[kRecordSize]);

  const TRecordJournal& Journal() const { return *journal_; }

 private:
  // The record of an entry; stamp 0 means now.
  static void MakeRecord(std::string_view mid, uint32_t groupHash, int32_t stamp, int32_t articleNumber,
                         uint8_t out[kRecordSize]);
  // The add and the remove, with or without a journal record (replay and rebuild write none).
  int32_t AddRecordOnce(const uint8_t record[kRecordSize], bool journal, TPending* pending);
  bool RemoveRecord(const uint8_t key[kRecordSize], bool journal);
  // True when every chunk file can be loaded and is in order; *why says what is wrong otherwise.
  bool LoadChunks(std::string* why);
  // Replays the journal; returns the entries it added whose article the store does not hold.
  std::vector<std::array<uint8_t, kRecordSize>> ReplayJournal();
  // Removes those entries, journaled (REQUIRES: the journal is open).
  void DropUnstored(const std::vector<std::array<uint8_t, kRecordSize>>& unstored);

  std::unique_ptr<TRecordJournal> journal_;
  std::mutex saveLock_;  // one SaveFile at a time (the journal is moved aside and dropped around it)
  // The holds of HoldSave: entries journaled whose article data is not synced yet.
  std::mutex holdLock_;
  std::condition_variable holdChanged_;
  int32_t holders_ = 0;  // guarded by holdLock_
  int32_t savers_ = 0;   // guarded by holdLock_: SaveFile calls waiting or running
};

// The process-wide news history: created by the first LoadSettings, saved and released at shut-down.
extern TNewsHistoryRecords* NewsHistory;

}  // namespace tolvane
