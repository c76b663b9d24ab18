#pragma once
// TRecordJournal: the write-ahead journal of a record table held in memory (the news history). Every change
// of the table is appended here and synced before its caller hears that it succeeded, so a crash loses no
// acknowledged change although the table's own files are rewritten only now and then. At load the journal is
// replayed onto the table; after each successful save of the table the journal that the save covers is
// dropped.
//
// Journal record (8 + record size bytes; integers little-endian):
//   off 0  uint8      operation: 'A' (0x41) add, 'R' (0x52) remove
//   off 1  3 bytes    zero
//   off 4  n bytes    the table record as it is stored (for a remove: its key, padded with zero bytes)
//   off 4+n uint32 LE StrCrc32 of the bytes from offset 0 to 4+n
// A record that fails its check, or a short one at the end, ends the replay of its file (a torn write);
// it is reported with its offset and the number of bytes left out.
//
// Files: the journal itself (path, e.g. "Hist.jnl") and, between a save's start and its success, the journals
// moved aside for it: path + "." + generation ("Hist.jnl.1", ...). Replay reads the moved-aside files in the
// order of their generation, then the journal. Replaying a change the table already holds changes nothing,
// so a journal may safely hold changes that a save has already written.
//
// Appends are group-committed: every thread appends its record at once (one write) and then waits in
// Commit; one sync covers all records appended by then.
//
// Thread safety: every method may be called from any thread; lock_ guards the file and its size, and the
// sync runs outside it (TGroupCommit). Replay runs before the journal is opened, in one thread. SyncAhead's
// thread is one more waiter of the group commit.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/GroupCommit.h"

namespace tolvane::platform {
class TDataFile;
}

namespace tolvane {

class TRecordJournal {
 public:
  static constexpr uint8_t kAdd = 'A';
  static constexpr uint8_t kRemove = 'R';

  TRecordJournal(std::string path, int32_t recordSize);
  ~TRecordJournal();
  TRecordJournal(const TRecordJournal&) = delete;
  TRecordJournal& operator=(const TRecordJournal&) = delete;

  // Calls apply(operation, record) for every intact record of the moved-aside journals and the journal, in
  // order. Each damaged record is described in *damage (which file, where, how many bytes were left out).
  // Returns the number of records applied.
  int64_t Replay(const std::function<void(uint8_t op, const uint8_t* record)>& apply, std::vector<std::string>* damage);
  // Opens the journal for appends (created when missing; a torn tail is cut off). False with *error.
  bool Open(std::string* error);
  // Appends one record; the ticket for Commit, or 0 with *error when nothing could be written (the journal
  // is then as it was before the call). REQUIRES: Open succeeded.
  uint64_t Append(uint8_t op, const uint8_t* record, std::string* error);
  // True once the ticket's record is on the disk; false when its sync failed. Ticket 0 is always true.
  bool Commit(uint64_t ticket);
  // Starts writing the appended records to the disk without waiting (see TDataFile::StartWriteback), so that
  // a Commit soon after, and the sync of another file meanwhile, wait less.
  void StartWriteback();
  // Starts a sync of every record appended so far in the journal's own thread and returns at once, so that
  // the caller can sync another file meanwhile; its Commit then waits for that sync (or leads the next one).
  void SyncAhead();

  // The start of a save of the table: the journal (synced) is moved aside and an empty one started, so every
  // change applied so far lies in the moved-aside files. Returns the highest generation the save covers (0
  // when there is none) or -1 with *error when the journal could not be moved (the save may still run, it
  // just drops nothing afterwards).
  int32_t BeginSave(std::string* error);
  // After a successful save: removes the moved-aside journals up to that generation.
  void EndSave(int32_t generation);

  // Bytes in the current journal (tests and diagnostics).
  int64_t Size() const;
  const std::string& Path() const { return path_; }

 private:
  std::vector<int32_t> Generations() const;  // the moved-aside journals, ascending
  std::string GenerationPath(int32_t generation) const { return path_ + "." + std::to_string(generation); }
  bool OpenLocked(std::string* error);

  const std::string path_;
  const int32_t recordSize_;
  mutable std::mutex lock_;
  std::shared_ptr<platform::TDataFile> file_;  // guarded by lock_; shared with a running sync
  int64_t size_ = 0;                           // guarded by lock_: end of the intact records
  TGroupCommit commit_;

  // The thread of SyncAhead, started at its first use and stopped by the destructor.
  void SyncAheadLoop();
  std::mutex aheadLock_;
  std::condition_variable aheadWake_;
  uint64_t aheadWanted_ = 0;  // guarded by aheadLock_: the highest ticket a sync ahead was asked for
  bool aheadStop_ = false;    // guarded by aheadLock_
  std::thread ahead_;         // guarded by aheadLock_ until joined
};

}  // namespace tolvane
