#pragma once
// TArticleFile: the store of one newsgroup G, the directory GroupsDir + G with three files.
//
// "data.dat", the article records one after the other from offset 0, no header, no gaps:
//   off 0  uint32 LE  length word: bits 0-23 the text length n (at most 16777215), bit 31 set when deleted,
//                     bits 24-30 zero
//   off 4  n bytes    the article text, every line followed by CR LF
// A record is never shortened or moved by a write: an article rewritten with another length is appended and
// the old record marked deleted; only compaction moves records.
//
// "data.idx", the index: 8-byte entries in ascending order of article number (a sorted TIndexedRecords):
//   off 0  int32 LE   article number (the key)
//   off 4  int32 LE   offset of the article's record in "data.dat"
// A deleted article has no entry.
//
// "data.ini", the group's settings: [Info] Created, LastClientRead, Description; [Ranges] Local.Min,
// Local.Max, <server>.Min, <server>.Max, <server>.FirstPullDone; [Setup] pull.limit,
// purge.articles.keepdays, type, postserver.
//
// The index, "Local.Min", "Local.Max" and the server marks are held in memory while the file is open and
// written at Flush and Close (all ranges in one replacement of "data.ini"). Open therefore repairs what a crash can leave behind: records appended after the last indexed record
// are taken into the index again (numbers from their "Xref:" headers, else above "Local.Max"), a torn last
// record is cut off, and "Local.Max" is raised to the highest number in the index. Flush syncs "data.dat"
// before it replaces "data.idx" and "data.ini", so a saved index never points at data not yet on the disk;
// a file whose content did not change is not rewritten.
//
// The data file is opened under an exclusive advisory lock, so no second object or process can open the
// group while it is open.
//
// Thread safety: every public method takes the object's own recursive lock (Lock()); the article base holds it
// around each sequence of calls. Only one group lock is held by a thread at a time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/DateTime.h"
#include "core/GroupCommit.h"
#include "core/IniFile.h"
#include "platform/DataFile.h"
#include "store/IndexedRecords.h"

namespace tolvane {

// One article of a batch read (TArticleFile::ReadBatch): its text is the batch's text at [at, at + size); stored
// is the stored length (what ReadArticle returns in its limit).
struct TArticleSpan {
  int32_t number;
  uint32_t at, size;
  int32_t stored;
  int64_t offset = -1;  // of the record in "data.dat"; -1 when not known
};

// A record taken into the index from the data file alone, by its Message-ID, number and arrival stamp.
struct TRecoveredRecord {
  std::string mid;
  int32_t number;
  int32_t stamp;
};

// An index entry: the article's number and the offset of its record in "data.dat".
struct TIndexEntry {
  int32_t number;
  int32_t offset;
};

// How often, in this process, the text at an offset of a data file that held a record may have changed: a
// rewrite in place, a compaction, a cut-off tail, or a data file found changed at an open since this process
// last closed it. Appending a record and changing the index leave it alone, so what is derived from the record
// at (number, offset) of a group stays true while this count stays the same. Any thread.
uint64_t StoredRecordChanges();

class TArticleFile {
 public:
  static constexpr uint16_t kOpenReadWriteExclusive = 18;  // the mode used everywhere
  static constexpr uint32_t kMaxArticleLength = 0x00FFFFFF;
  static constexpr uint32_t kDeletedFlag = 0x80000000u;

  // Makes sure the group directory, "data.dat" and "data.idx" exist and opens "data.ini" (writing "Created"
  // when missing). A group name that is not a safe path component is refused (logged; nothing is created and
  // Open fails).
  explicit TArticleFile(std::string groupName);
  virtual ~TArticleFile();
  TArticleFile(const TArticleFile&) = delete;
  TArticleFile& operator=(const TArticleFile&) = delete;

  // Closes, opens "data.dat" with the mode (18: read/write, exclusive), loads and sorts the index, rebuilds an
  // empty index from a non-empty data file and recovers what a crash left after the last indexed record.
  // False when the data file cannot be opened (in use, missing); the index is loaded then all the same.
  virtual bool Open(uint16_t mode);
  virtual void Close();
  // Flushes the data file to the disk, then saves the index and the cached ranges when changed. False (logged)
  // when something could not be written; a data file that cannot be synced stops the index save.
  virtual bool Flush();
  // Syncs the data written so far (fdatasync); concurrent callers share one sync. False (logged) when it
  // failed. What a reply says was stored is synced by this before the reply goes out.
  bool SyncData();
  // Starts writing the data not yet synced to the disk without waiting, so that a SyncData soon after waits
  // less (a hint: only SyncData makes it durable).
  void StartWriteback();

  bool IsOpen() const;
  int32_t ArticleCount() const;
  int32_t IndexOf(int32_t number) const;
  int32_t NumberAt(int32_t index) const;
  int32_t OffsetAt(int32_t index) const;
  int32_t ReadSize(int32_t number);
  // The article (up to `limit` bytes when 0 < limit < stored length); limit returns the stored length.
  std::string ReadArticle(int32_t number, int32_t& limit);
  std::string ReadArticle(int32_t number) {
    int32_t limit = 0;
    return ReadArticle(number, limit);
  }
  // The articles numbered from..to, in number order, each as ReadArticle(number, limit) gives it (articles it
  // gives as empty are left out): their texts one after the other in *text, where *spans says which is
  // which. Adjacent records are read together in large blocks, so a range costs a few reads instead of one
  // per article. Stops after about maxBytes of text; returns the number to go on from (to + 1 when done).
  int64_t ReadBatch(int32_t from, int32_t to, int32_t limit, size_t maxBytes, std::string* text,
                    std::vector<TArticleSpan>* spans);
  // The index entries of the numbers from..to in number order (a number indexed twice once, as ReadBatch has
  // it); empty when the group is not open.
  void IndexEntries(int32_t from, int32_t to, std::vector<TIndexEntry>* out) const;
  int32_t ReserveNumber();
  // The numbers (from the "Xref:" headers) of the records in the data file that are marked deleted.
  std::vector<int32_t> DeletedNumbers();
  // Stores the article under `number` (below 1: the next number); the number used, 0 when nothing was stored.
  int32_t WriteArticle(int32_t number, std::string_view text);
  void DeleteArticle(int32_t number);
  // Compaction that drops articles older than the group's keep time; does nothing for a keep time <= 0.
  void Purge();
  // Rebuilds the index from the data file (each record under the number of its own "Xref:" header).
  void RebuildIndex();
  // The records that the last Open took into the index from the data file alone (a rebuild or a crash
  // recovery): their history entries may be missing, and the article base enters them. Empties the list.
  std::vector<TRecoveredRecord> TakeRecovered();
  // Drops deleted and damaged records (and those `test` rejects): the kept records are written to new files
  // that replace the old ones by rename, so a crash at any step leaves either the old or the compacted group
  // (Open completes or undoes an interrupted run). Leaves the files closed. False when the data file cannot
  // be opened or the new files cannot be written (the group is unchanged then).
  using TDropTest = std::function<bool(const std::string& text, int32_t keepDays)>;
  bool Compact(int32_t keepDays, int32_t& min, int32_t& max, const TDropTest& test);

  // Settings of "data.ini".
  int32_t LocalMin();
  void SetLocalMin(int32_t value);
  int32_t LocalMax();
  void SetLocalMax(int32_t value);
  int32_t ServerMin(std::string_view server);
  void SetServerMin(std::string_view server, int32_t value);
  int32_t ServerMax(std::string_view server);
  void SetServerMax(std::string_view server, int32_t value);
  void SetServerFirstPullDone(std::string_view server);
  int32_t PullLimit(std::string_view server);
  int32_t KeepDays();
  TDateTime Created();         // GMT; now when missing
  TDateTime LastClientRead();  // 0 when missing
  void SetLastClientRead(TDateTime value);
  std::string Description();
  void SetDescription(std::string_view text);
  std::string SetupValue(std::string_view key, std::string_view def);

  const std::string& GroupName() const { return groupName_; }
  const std::string& PathBase() const { return pathBase_; }
  int32_t PurgeCount() const;
  std::recursive_mutex& Lock() const { return lock_; }

 private:
  // The position of the first index entry whose number is at least `number` (lock held, index open).
  int32_t FirstIndexFrom(int32_t number) const;
  struct TEntry {
    int32_t number;
    int32_t offset;
  };
  // A record header read from the data file.
  struct TRecordHead {
    bool ok = false;  // the length word could be read
    uint32_t word = 0;
    uint32_t length = 0;   // bits 0-23
    bool deleted = false;  // bit 31
  };
  TRecordHead ReadHead(int64_t offset);
  bool LoadRangesLocked();
  // A "Ranges" value as the group has it now (set while open, else from the file); none when missing.
  std::optional<std::string> CachedRangeLocked(const std::string& key) const;
  void SetRangeLocked(const std::string& key, int32_t value);
  // Writes the cached ranges the file does not hold yet; true when "data.ini" was replaced.
  bool SaveRangesLocked();
  // Walks the data file from `from` and calls `visit` for every live text record; a torn record at the end is
  // cut off. Returns the number of records visited.
  int32_t WalkRecords(int64_t from, const std::function<void(int64_t offset, const std::string& text)>& visit);
  // Adds an index entry; min and max are widened to its number.
  void AddEntryLocked(int32_t number, int64_t offset, int32_t& min, int32_t& max);
  // Index rebuild (from 0) and crash recovery (from the end of the indexed records): every record keeps the
  // number of its own "Xref:" header, a later record of a number already indexed is its rewrite (the entry
  // moves to it), and records without a number get max + 1 in data-file order. Notes each record with a
  // Message-ID in recovered_. Returns the number of entries added.
  int32_t ScanRecords(int64_t from, int32_t& min, int32_t& max);
  void PlaceRecordLocked(int32_t number, int64_t offset, int32_t& min, int32_t& max);
  // The steps of Compact: the kept records into "data.dat.new" (synced; min, max and the new index entries
  // returned), then the new index and the renames.
  bool WriteCompacted(int32_t keepDays, const TDropTest& test, int32_t& min, int32_t& max, std::string& entries);
  bool CommitCompaction(const std::string& entries);
  // Completes or undoes a compaction that was interrupted (see Compact); false when the files could not be
  // brought together, and the group must not be opened.
  bool RecoverCompaction();
  void RecoverTail();
  // StoredRecordChanges: counts one more; and the data file's state at a close, compared at the next open.
  static void NoteRecordChange();
  void RememberDataFileLocked();
  void CheckDataFileLocked();
  // What the header of a stored text tells: the number this group has in its "Xref:" (0 when none), its
  // Message-ID and the stamp of its arrival.
  struct TRecordHeader {
    int32_t number = 0;
    std::string mid;
    int32_t stamp = 0;
  };
  TRecordHeader RecordHeader(std::string_view text) const;
  bool DropByKeepTime(const std::string& text, int32_t keepDays);

  std::vector<TRecoveredRecord> recovered_;  // guarded by lock_: see TakeRecovered

  mutable std::recursive_mutex lock_;
  std::unique_ptr<TIndexedRecords> index_;  // guarded by lock_; present while open
  std::string pathBase_;                    // GroupsDir + G + "/data"
  const std::string groupName_;
  std::unique_ptr<platform::TDataFile> data_;  // guarded by lock_; present while open
  uint16_t openMode_ = kOpenReadWriteExclusive;
  int32_t purgeCount_ = 0;  // guarded by lock_
  std::unique_ptr<TIniFile> ini_;
  bool valid_ = false;         // the group name was accepted
  int64_t dataSize_ = 0;       // guarded by lock_: end of "data.dat" while open
  bool dataUnsynced_ = false;  // guarded by lock_: "data.dat" may hold writes not yet synced
  bool flushOk_ = true;        // guarded by lock_: the last Flush wrote everything
  TGroupCommit dataCommit_;    // shares the data syncs of concurrent SyncData calls
  // How long an index may go unsaved while the group stays open and its writers sync (SyncData).
  static constexpr std::chrono::seconds kIndexSaveInterval{2};
  std::chrono::steady_clock::time_point indexSavedAt_;  // guarded by lock_
  bool rangesCached_ = false;  // guarded by lock_: localMin_/localMax_ hold the values
  bool rangesDirty_ = false;   // guarded by lock_: they differ from "data.ini"
  int32_t localMin_ = 1;       // guarded by lock_
  int32_t localMax_ = 0;       // guarded by lock_
  // guarded by lock_: server marks set while open and not yet in "data.ini" (lower-case key -> key, value)
  std::map<std::string, std::pair<std::string, std::string>> serverRanges_;
};

}  // namespace tolvane
