#pragma once
// TOverviewCache: the overview lines of XOVER kept in memory, so that a group's overview is made from its
// articles once and then served from here. It is never the only copy of anything: every line is derived from
// one stored record, and what is missing or no longer true is made again from the articles.
//
// A line is kept under the group's key (the path of its files), its article number and the offset of the
// record it was made from. Offsets of a data file only ever get new records appended, except for the changes
// that StoredRecordChanges() counts (a rewrite in place, a compaction, a file changed while closed ...), so a
// line is served only for the same number and offset, and only while that count is the one it was made under:
// when the count has moved on, everything is dropped. Lines made under an older count are not taken.
//
// The lines take at most maxBytes in all; beyond that, the groups used longest ago are dropped whole. A group
// whose lines take more than half of that (with a spill directory given) goes to a derived overview file of
// its own in that directory: memory then holds only where each line lies in the file (a few bytes a line), and the
// lines are read back from the file in large blocks. The files are made afresh by this process (named by a
// running number, truncated when made) and removed when their group is dropped or the cache ends; they are
// never the only copy of anything.
//
// Thread safety: every method may be called from any thread; the object locks internally, and no caller's
// I/O happens under its lock (the reads and writes of its own overview files do).
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/DataFile.h"
#include "store/ArticleFile.h"

namespace tolvane {

class TOverviewCache {
 public:
  // `spillDir` (ending with "/", created when first needed): where the overview files of groups too large
  // for memory go; "" keeps such groups out of the cache.
  explicit TOverviewCache(size_t maxBytes, std::string spillDir = {})
      : maxBytes_(maxBytes), spillDir_(std::move(spillDir)) {}
  ~TOverviewCache();
  TOverviewCache(const TOverviewCache&) = delete;
  TOverviewCache& operator=(const TOverviewCache&) = delete;

  // One line made from an article: its number, the offset of its record, and the line with its CR LF.
  struct TMade {
    int32_t number;
    int64_t offset;
    std::string line;
  };

  // Appends to *out the kept lines of entries[0], entries[1], ... for as long as each is kept for its number
  // and offset under `changes`, and stops after about maxOut bytes; returns how many entries were served.
  size_t Serve(const std::string& key, uint64_t changes, std::span<const TIndexEntry> entries, std::string* out,
               size_t maxOut);
  // Keeps lines made from the records read after `changes` was taken.
  void Keep(const std::string& key, uint64_t changes, std::vector<TMade>& made);

  size_t Bytes() const;
  // Groups served from an overview file (diagnostics and tests).
  size_t SpilledGroups() const;

 private:
  struct TLine {
    int64_t offset;
    std::string text;
  };
  // Where a line of a spilled group lies in its file; len 0: none.
  struct TSlot {
    int64_t at = 0;
    int32_t offset = -1;  // of the record the line was made from (index offsets are 32-bit)
    uint32_t len = 0;
  };
  struct TSpill {
    std::unique_ptr<platform::TDataFile> file;
    int64_t size = 0;
    int32_t base = 0;          // the number of slots[0]
    std::vector<TSlot> slots;  // by number - base
  };
  struct TGroup {
    std::unordered_map<int32_t, TLine> lines;  // empty once spilled
    std::unique_ptr<TSpill> spill;
    size_t bytes = 0;
    uint64_t lastUse = 0;
  };
  // Drops everything when `changes` is newer than what the lines were made under; false when it is older.
  bool CatchUpLocked(uint64_t changes);
  void TrimLocked(const std::string& keep);
  void DropLocked(std::map<std::string, TGroup>::iterator it);
  // Moves the group's lines into an overview file; false (the group left as it is) when that fails.
  bool SpillLocked(TGroup& g);
  // Appends lines to the spilled group's file; false when that fails (the group is dropped by the caller).
  bool AppendSpillLocked(TGroup& g, std::vector<TMade>& made);
  size_t ServeSpillLocked(TGroup& g, std::span<const TIndexEntry> entries, std::string* out, size_t maxOut);

  const size_t maxBytes_;
  const std::string spillDir_;
  uint64_t spillCount_ = 0;  // guarded by mutex_: names the overview files
  mutable std::mutex mutex_;
  uint64_t changes_ = 0;                  // guarded by mutex_: the count the lines were made under
  uint64_t useClock_ = 0;                 // guarded by mutex_
  size_t bytes_ = 0;                      // guarded by mutex_
  std::map<std::string, TGroup> groups_;  // guarded by mutex_
};

// The process-wide cache of the local NNTP server (64 MB of lines at most; larger groups in overview files
// in MainDir + "Overview/").
TOverviewCache& ProcessOverviewCache();

}  // namespace tolvane
