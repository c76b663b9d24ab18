/*
 * Serves runs of ready overview lines and takes in newly made ones, one group at a time under a
 * single mutex. Serve and Keep both first bring the cache to the caller's change count, and a
 * caller with an older count gets or stores nothing. Each line's cost is counted in its group and
 * in the total alike, so trimming can subtract a whole group at once.
 */
#include "servers/OverviewCache.h"

namespace tolvane {

namespace {
constexpr size_t kProcessCacheBytes = 64u << 20;
// What a kept line costs beside its text (map node, string).
constexpr size_t kLineOverhead = 64;
}  // namespace

bool TOverviewCache::CatchUpLocked(uint64_t changes) {
  if (changes < changes_) return false;
  if (changes > changes_) {
    groups_.clear();
    bytes_ = 0;
    changes_ = changes;
  }
  return true;
}

size_t TOverviewCache::Serve(const std::string& key, uint64_t changes, std::span<const TIndexEntry> entries,
                             std::string* out, size_t maxOut) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!CatchUpLocked(changes) || changes != changes_) return 0;
  const auto g = groups_.find(key);
  if (g == groups_.end()) return 0;
  // Counts as a use even if no line matches below.
  g->second.lastUse = ++useClock_;
  const auto& lines = g->second.lines;
  size_t served = 0;
  const size_t start = out->size();
  for (const TIndexEntry& e : entries) {
    // Tested before each line, so the last one may overshoot: with maxOut 100 and lines of 60
    // bytes, two are appended.
    if (out->size() - start >= maxOut) break;
    const auto it = lines.find(e.number);
    // Stops at the first gap instead of skipping it, so the caller can go on from entries[served].
    if (it == lines.end() || it->second.offset != e.offset) break;
    out->append(it->second.text);
    ++served;
  }
  return served;
}

void TOverviewCache::Keep(const std::string& key, uint64_t changes, std::vector<TMade>& made) {
  if (made.empty()) return;
  std::lock_guard<std::mutex> guard(mutex_);
  if (!CatchUpLocked(changes)) return;
  TGroup& g = groups_[key];
  g.lastUse = ++useClock_;
  for (TMade& m : made) {
    if (m.offset < 0) continue;
    const size_t cost = m.line.size() + kLineOverhead;
    auto [it, added] = g.lines.try_emplace(m.number);
    // A replaced line gives back its old cost first: going from 100 to 150 bytes subtracts 164 and
    // adds 214.
    if (!added) {
      const size_t old = it->second.text.size() + kLineOverhead;
      g.bytes -= old;
      bytes_ -= old;
    }
    it->second.offset = m.offset;
    it->second.text = std::move(m.line);
    g.bytes += cost;
    bytes_ += cost;
  }
  TrimLocked(key);
}

void TOverviewCache::TrimLocked(const std::string& keep) {
  // The group just filled is spared until no other is left.
  while (bytes_ > maxBytes_) {
    auto oldest = groups_.end();
    for (auto it = groups_.begin(); it != groups_.end(); ++it)
      if (it->first != keep && (oldest == groups_.end() || it->second.lastUse < oldest->second.lastUse)) oldest = it;
    if (oldest == groups_.end()) oldest = groups_.find(keep);  // one group alone is too large: it goes too
    if (oldest == groups_.end()) return;
    bytes_ -= oldest->second.bytes;
    groups_.erase(oldest);
  }
}

size_t TOverviewCache::Bytes() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return bytes_;
}

TOverviewCache& ProcessOverviewCache() {
  static TOverviewCache cache(kProcessCacheBytes);
  return cache;
}

}  // namespace tolvane
