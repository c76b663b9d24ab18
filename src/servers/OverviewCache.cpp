#include "servers/OverviewCache.h"

#include <algorithm>
#include <cstdint>

#include "core/Globals.h"
#include "platform/FileSystem.h"

namespace tolvane {

namespace {
constexpr size_t kProcessCacheBytes = 64u << 20;
// What a kept line costs beside its text (map node, string).
constexpr size_t kLineOverhead = 64;
// Lines gathered before one write to an overview file.
constexpr size_t kSpillWriteBytes = 4u << 20;
// A spilled group keeps a slot for every number from its first one: numbers spread wider than this many slots
// beyond the lines held are not kept (a group of a few lines with huge gaps costs no memory).
constexpr size_t kSlotSlack = 65536;
}  // namespace

TOverviewCache::~TOverviewCache() {
  std::lock_guard<std::mutex> guard(mutex_);
  while (!groups_.empty()) DropLocked(groups_.begin());
}

void TOverviewCache::DropLocked(std::map<std::string, TGroup>::iterator it) {
  bytes_ -= it->second.bytes;
  if (it->second.spill && it->second.spill->file) {
    const std::string path = it->second.spill->file->Path();
    it->second.spill->file->Close();
    (void)platform::RemoveFile(path);
  }
  groups_.erase(it);
}

bool TOverviewCache::CatchUpLocked(uint64_t changes) {
  if (changes < changes_) return false;
  if (changes > changes_) {
    while (!groups_.empty()) DropLocked(groups_.begin());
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
  g->second.lastUse = ++useClock_;
  if (g->second.spill) {
    const size_t served = ServeSpillLocked(g->second, entries, out, maxOut);
    if (served == 0 && !g->second.spill->file) DropLocked(g);  // the file failed: made again from the articles
    return served;
  }
  const auto& lines = g->second.lines;
  size_t served = 0;
  const size_t start = out->size();
  for (const TIndexEntry& e : entries) {
    if (out->size() - start >= maxOut) break;
    const auto it = lines.find(e.number);
    if (it == lines.end() || it->second.offset != e.offset) break;
    out->append(it->second.text);
    ++served;
  }
  return served;
}

size_t TOverviewCache::ServeSpillLocked(TGroup& g, std::span<const TIndexEntry> entries, std::string* out,
                                        size_t maxOut) {
  TSpill& sp = *g.spill;
  // The runs of the file that hold the lines asked for, one after the other where the lines lie so.
  std::vector<std::pair<int64_t, int64_t>> runs;
  size_t served = 0, bytes = 0;
  for (const TIndexEntry& e : entries) {
    if (bytes >= maxOut) break;
    const int64_t i = static_cast<int64_t>(e.number) - sp.base;
    if (i < 0 || i >= static_cast<int64_t>(sp.slots.size())) break;
    const TSlot& slot = sp.slots[static_cast<size_t>(i)];
    if (slot.len == 0 || slot.offset != e.offset) break;
    if (!runs.empty() && runs.back().first + runs.back().second == slot.at) {
      runs.back().second += slot.len;
    } else {
      runs.emplace_back(slot.at, slot.len);
    }
    bytes += slot.len;
    ++served;
  }
  const size_t start = out->size();
  out->resize(start + bytes);
  size_t at = start;
  for (const auto& [from, len] : runs) {
    if (sp.file->ReadAt(from, out->data() + at, len) != len) {
      out->resize(start);
      sp.file->Close();  // the group goes (see Serve)
      sp.file.reset();
      return 0;
    }
    at += static_cast<size_t>(len);
  }
  return served;
}

bool TOverviewCache::AppendSpillLocked(TGroup& g, std::vector<TMade>& made) {
  TSpill& sp = *g.spill;
  const size_t oldSlots = sp.slots.capacity();
  std::string buffer;
  auto write = [&] {
    if (buffer.empty()) return true;
    if (!sp.file->WriteAt(sp.size, buffer)) return false;
    sp.size += static_cast<int64_t>(buffer.size());
    buffer.clear();
    return true;
  };
  for (TMade& m : made) {
    if (m.offset < 0 || m.offset > INT32_MAX || m.number < sp.base) continue;
    const auto i = static_cast<size_t>(static_cast<int64_t>(m.number) - sp.base);
    if (i >= sp.slots.size()) {
      if (i >= sp.slots.size() + kSlotSlack) continue;
      sp.slots.resize(i + 1);
    }
    sp.slots[i] = {sp.size + static_cast<int64_t>(buffer.size()), static_cast<int32_t>(m.offset),
                   static_cast<uint32_t>(m.line.size())};
    buffer.append(m.line);
    if (buffer.size() >= kSpillWriteBytes && !write()) return false;
  }
  if (!write()) return false;
  const size_t grown = (sp.slots.capacity() - oldSlots) * sizeof(TSlot);
  g.bytes += grown;
  bytes_ += grown;
  return true;
}

bool TOverviewCache::SpillLocked(TGroup& g) {
  if (spillDir_.empty() || g.lines.empty()) return false;
  // The lines go out in number order, so that a range is read back in few large blocks; they move from the
  // map batch by batch, so that they are never held twice.
  std::vector<int32_t> numbers;
  numbers.reserve(g.lines.size());
  for (const auto& [number, line] : g.lines) numbers.push_back(number);
  std::sort(numbers.begin(), numbers.end());
  auto sp = std::make_unique<TSpill>();
  sp->base = numbers.front();
  const std::string path = spillDir_ + "group-" + std::to_string(++spillCount_) + ".ovr";
  sp->file = std::make_unique<platform::TDataFile>();
  if (!platform::ForceDirectories(spillDir_) ||
      !sp->file->Open(path, platform::TDataFile::TAccess::kReadWrite, false, true) || !sp->file->Truncate(0))
    return false;
  sp->slots.reserve(static_cast<size_t>(numbers.back() - sp->base) + 1);
  std::unordered_map<int32_t, TLine> lines = std::move(g.lines);
  g.lines = {};
  bytes_ -= g.bytes;
  g.spill = std::move(sp);
  g.bytes = sizeof(TSpill);
  bytes_ += g.bytes;
  std::vector<TMade> batch;
  for (size_t i = 0; i < numbers.size(); i += 4096) {
    batch.clear();
    for (size_t k = i; k < std::min(numbers.size(), i + 4096); ++k) {
      const auto it = lines.find(numbers[k]);
      batch.push_back({numbers[k], it->second.offset, std::move(it->second.text)});
      lines.erase(it);
    }
    if (!AppendSpillLocked(g, batch)) {
      g.spill->file->Close();
      g.spill->file.reset();
      return false;
    }
  }
  return true;
}

void TOverviewCache::Keep(const std::string& key, uint64_t changes, std::vector<TMade>& made) {
  if (made.empty()) return;
  std::lock_guard<std::mutex> guard(mutex_);
  if (!CatchUpLocked(changes)) return;
  TGroup& g = groups_[key];
  g.lastUse = ++useClock_;
  if (g.spill) {
    if (!g.spill->file || !AppendSpillLocked(g, made)) {
      DropLocked(groups_.find(key));
      return;
    }
    TrimLocked(key);
    return;
  }
  for (TMade& m : made) {
    if (m.offset < 0) continue;
    const size_t cost = m.line.size() + kLineOverhead;
    auto [it, added] = g.lines.try_emplace(m.number);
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
  // A group that takes more than half of the cache goes to its file (so that one group's lines never take
  // the whole cache, and memory stays near the cap while a large group is filled); without a file, a group
  // larger than the whole cache is not kept.
  if (const auto k = groups_.find(keep); k != groups_.end() && !k->second.spill && k->second.bytes > maxBytes_ / 2) {
    if (!SpillLocked(k->second) && k->second.bytes > maxBytes_) DropLocked(k);
  }
  while (bytes_ > maxBytes_) {
    auto oldest = groups_.end();
    for (auto it = groups_.begin(); it != groups_.end(); ++it)
      if (it->first != keep && (oldest == groups_.end() || it->second.lastUse < oldest->second.lastUse)) oldest = it;
    if (oldest == groups_.end()) {
      // One group alone is too large: it goes to an overview file, or out of the cache.
      oldest = groups_.find(keep);
      if (oldest == groups_.end()) return;
      if (!oldest->second.spill && SpillLocked(oldest->second) && oldest->second.spill->file) continue;
      if (oldest->second.spill && oldest->second.bytes <= maxBytes_) return;  // spilled: only its slots in memory
    }
    DropLocked(oldest);
  }
}

size_t TOverviewCache::Bytes() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return bytes_;
}

size_t TOverviewCache::SpilledGroups() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return static_cast<size_t>(
      std::count_if(groups_.begin(), groups_.end(), [](const auto& g) { return g.second.spill != nullptr; }));
}

TOverviewCache& ProcessOverviewCache() {
  static TOverviewCache cache(kProcessCacheBytes, MainDir.empty() ? std::string() : MainDir + "Overview/");
  return cache;
}

}  // namespace tolvane
