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
// The lines take at most maxBytes in all; beyond that, the groups used longest ago are dropped whole.
//
// Thread safety: every method may be called from any thread; the object locks internally, and no caller's
// I/O happens under its lock.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/ArticleFile.h"

namespace tolvane {

class TOverviewCache {
 public:
  explicit TOverviewCache(size_t maxBytes) : maxBytes_(maxBytes) {}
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

 private:
  struct TLine {
    int64_t offset;
    std::string text;
  };
  struct TGroup {
    std::unordered_map<int32_t, TLine> lines;
    size_t bytes = 0;
    uint64_t lastUse = 0;
  };
  // Drops everything when `changes` is newer than what the lines were made under; false when it is older.
  bool CatchUpLocked(uint64_t changes);
  void TrimLocked(const std::string& keep);

  const size_t maxBytes_;
  mutable std::mutex mutex_;
  uint64_t changes_ = 0;                  // guarded by mutex_: the count the lines were made under
  uint64_t useClock_ = 0;                 // guarded by mutex_
  size_t bytes_ = 0;                      // guarded by mutex_
  std::map<std::string, TGroup> groups_;  // guarded by mutex_
};

// The process-wide cache of the local NNTP server (64 MB of lines at most).
TOverviewCache& ProcessOverviewCache();

}  // namespace tolvane
