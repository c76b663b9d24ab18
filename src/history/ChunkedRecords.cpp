/*
 * Keeps fixed-size records in per-chunk buffers, where a record's first byte picks the chunk.
 * Changes go through InsertAt, PutRecord, DeleteRecord or SortAll, which set the chunk's modified
 * flag; SaveFile writes just the flagged chunks and clears the flag. FindInChunk serves lookups,
 * removals and sorted inserts alike, so a sorted table depends on its chunks staying in order.
 * Public methods take the chunk lock themselves and call each other while holding it, which works
 * because the locks are recursive.
 */
#include "history/ChunkedRecords.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "platform/FileSystem.h"

namespace tolvane {

using Guard = std::lock_guard<std::recursive_mutex>;

// chunkBits_ is declared first in the class and so is initialized first; the shift, the mask and
// the array size are computed from its clamped value.
TChunkedRecords::TChunkedRecords(std::string fileBase, bool sorted, int32_t recordSize, int32_t chunkBits,
                                 std::string fileExtension)
    : chunkBits_(std::clamp(chunkBits, 0, 8)),
      shift_(8 - chunkBits_),
      recordSize_(recordSize),
      sorted_(sorted),
      fileBase_(std::move(fileBase)),
      fileExtension_(std::move(fileExtension)),
      chunkMask_((1u << chunkBits_) - 1),
      chunks_(std::make_unique<TChunk[]>(static_cast<size_t>(1) << chunkBits_)) {
  for (int32_t i = 0; i < ChunkCount(); ++i) {
    if (recordSize_ > 0) chunks_[i].data.assign(static_cast<size_t>(recordSize_), 0);
  }
}

TChunkedRecords::~TChunkedRecords() = default;

int32_t TChunkedRecords::ChunkOf(const void* record) const {
  // With 4 chunk bits the shift is 4 and the mask 15, so first byte 0xF3 goes to chunk 15. With 0
  // bits the shift by 8 leaves 0 for any byte.
  return static_cast<int32_t>((static_cast<const uint8_t*>(record)[0] >> shift_) & chunkMask_);
}

std::string TChunkedRecords::ChunkFileName(int32_t chunk) const {
  if (chunkBits_ == 0) return fileBase_ + fileExtension_;
  char hex[8];
  std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(chunk) & 0xFFu);
  return fileBase_ + std::to_string(chunkBits_) + hex + fileExtension_;
}

void TChunkedRecords::LoadFile() {
  ClearAll();
  for (int32_t i = 0; i < ChunkCount(); ++i) {
    TChunk& c = chunks_[i];
    Guard guard(c.lock);
    const std::string name = ChunkFileName(i);
    if (recordSize_ > 0 && platform::FileExists(name)) {
      std::string bytes;
      if (!platform::ReadFileText(name, &bytes)) throw std::runtime_error("cannot read " + name);
      const size_t rs = static_cast<size_t>(recordSize_);
      // Leaves room for rounding up, so the rounded size still fits the 32-bit `used`.
      if (bytes.size() > static_cast<size_t>(INT32_MAX) - rs) throw std::runtime_error("file too large: " + name);
      // Rounds up to whole records: 45 bytes with 20-byte records become 60, and the zero-filled
      // third record counts as a record.
      const size_t rounded = (bytes.size() + rs - 1) / rs * rs;
      std::vector<uint8_t> loaded(rounded, 0);
      if (!bytes.empty()) std::memcpy(loaded.data(), bytes.data(), bytes.size());
      c.data.swap(loaded);
      c.used = static_cast<int32_t>(rounded);
    }
    // ClearAll has set the flag; the chunk now equals its file, or has none, so there is nothing
    // to save.
    c.modified = false;
  }
}

void TChunkedRecords::SaveFile() {
  for (int32_t i = 0; i < ChunkCount(); ++i) {
    TChunk& c = chunks_[i];
    Guard guard(c.lock);
    if (!c.modified) continue;
    const std::string name = ChunkFileName(i);
    // Only the used bytes are written; the spare room from InsertAt stays out of the file.
    const std::string_view bytes(reinterpret_cast<const char*>(c.data.data()), static_cast<size_t>(c.used));
    if (!platform::WriteFileAtomic(name, bytes)) throw std::runtime_error("cannot write " + name);
    // Cleared only after the write succeeded, so a chunk whose write failed is tried again by the
    // next SaveFile.
    c.modified = false;
  }
}

int32_t TChunkedRecords::RecordCount(int32_t chunk) const {
  if (!ValidChunk(chunk) || recordSize_ <= 0) return 0;
  const TChunk& c = chunks_[chunk];
  Guard guard(c.lock);
  return c.used / recordSize_;
}

int32_t TChunkedRecords::TotalCount() const {
  int32_t total = 0;
  for (int32_t i = 0; i < ChunkCount(); ++i) total += RecordCount(i);
  return total;
}

void TChunkedRecords::ClearAll() {
  for (int32_t i = 0; i < ChunkCount(); ++i) {
    TChunk& c = chunks_[i];
    Guard guard(c.lock);
    c.used = 0;
    c.modified = true;
  }
}

void TChunkedRecords::GetRecord(int32_t chunk, int32_t i, void* record) const {
  if (!ValidChunk(chunk)) return;
  const TChunk& c = chunks_[chunk];
  Guard guard(c.lock);
  // RecordCount locks the same chunk again, which needs the recursive mutex. Checking under the
  // lock keeps the index valid for the copy.
  if (i < 0 || i >= RecordCount(chunk)) return;
  std::memcpy(record, c.data.data() + static_cast<size_t>(i) * recordSize_, static_cast<size_t>(recordSize_));
}

void TChunkedRecords::PutRecord(int32_t chunk, int32_t i, const void* record) {
  if (!ValidChunk(chunk)) return;
  TChunk& c = chunks_[chunk];
  Guard guard(c.lock);
  if (i < 0 || i >= RecordCount(chunk)) return;
  std::memcpy(c.data.data() + static_cast<size_t>(i) * recordSize_, record, static_cast<size_t>(recordSize_));
  c.modified = true;
}

// The caller holds the chunk's lock and passes a pos from 0 to the record count; pos equal to the
// count appends.
void TChunkedRecords::InsertAt(TChunk& c, int32_t pos, const void* record) {
  const size_t rs = static_cast<size_t>(recordSize_);
  const size_t newUsed = static_cast<size_t>(c.used) + rs;
  if (newUsed > c.data.size()) {
    // Grow by about one percent of the chunk's records at a time (at least one record).
    const size_t d = std::max<size_t>(1, newUsed / rs / 100);
    std::vector<uint8_t> bigger(newUsed + d * rs, 0);
    if (c.used > 0) std::memcpy(bigger.data(), c.data.data(), static_cast<size_t>(c.used));
    c.data.swap(bigger);
  }
  uint8_t* at = c.data.data() + static_cast<size_t>(pos) * rs;
  // The ranges overlap, so this must be memmove. `used` still has its old value here and gives the
  // length of the tail to shift.
  std::memmove(at + rs, at, static_cast<size_t>(c.used) - static_cast<size_t>(pos) * rs);
  std::memcpy(at, record, rs);
  c.used = static_cast<int32_t>(newUsed);
  c.modified = true;
}

void TChunkedRecords::AddRecord(const void* record) {
  if (recordSize_ <= 0) return;
  TChunk& c = chunks_[ChunkOf(record)];
  Guard guard(c.lock);
  // Sorted inserts compare the whole record. Duplicates are not rejected: an equal record is
  // inserted next to the one found.
  const int32_t pos = sorted_ ? FindInChunk(c, record, recordSize_, true) : c.used / recordSize_;
  InsertAt(c, pos, record);
}

void TChunkedRecords::DeleteRecord(int32_t chunk, int32_t i) {
  if (!ValidChunk(chunk)) return;
  TChunk& c = chunks_[chunk];
  Guard guard(c.lock);
  const int32_t count = RecordCount(chunk);
  if (i < 0 || i >= count) return;
  const size_t rs = static_cast<size_t>(recordSize_);
  uint8_t* at = c.data.data() + static_cast<size_t>(i) * rs;
  // Closes the gap by moving the records after i; for the last record the length is 0. The
  // allocation does not shrink.
  std::memmove(at, at + rs, static_cast<size_t>(count - i - 1) * rs);
  c.used -= recordSize_;
  c.modified = true;
}

// The caller holds the chunk's lock. A key shorter than the record compares as a prefix, and when
// several records share it the binary search returns whichever it meets first, not necessarily the
// lowest.
int32_t TChunkedRecords::FindInChunk(const TChunk& c, const void* key, int32_t keyLength, bool insertionMode) const {
  const int32_t count = recordSize_ > 0 ? c.used / recordSize_ : 0;
  const size_t len = static_cast<size_t>(std::clamp(keyLength, 0, std::max(recordSize_, 0)));
  const uint8_t* base = c.data.data();
  if (sorted_) {
    int32_t low = 0;
    int32_t high = count - 1;
    int32_t mid = 0;
    while (low <= high) {
      mid = low + (high - low) / 2;
      const int cmp = std::memcmp(base + static_cast<size_t>(mid) * recordSize_, key, len);
      if (cmp < 0) {
        low = mid + 1;
        // Keeps mid at the insertion position when the loop ends. With records 10, 20, 30 and key
        // 25, mid goes 1, then 2, and stays 2 as 30 is greater; key 35 ends with 3, the count.
        mid = low;
      } else if (cmp > 0) {
        high = mid - 1;
      } else {
        return mid;
      }
    }
    return insertionMode ? mid : -1;
  }
  if (insertionMode) return count;
  for (int32_t i = 0; i < count; ++i) {
    if (std::memcmp(base + static_cast<size_t>(i) * recordSize_, key, len) == 0) return i;
  }
  return -1;
}

// The lock is released on return, so the index can go stale if another thread changes the chunk;
// hold a TChunkGuard around this call and the use of its result.
int32_t TChunkedRecords::FindKey(const void* key, int32_t keyLength, bool insertionMode) const {
  const TChunk& c = chunks_[ChunkOf(key)];
  Guard guard(c.lock);
  return FindInChunk(c, key, keyLength, insertionMode);
}

bool TChunkedRecords::ContainsKey(const void* key, int32_t keyLength) const {
  return FindKey(key, keyLength, false) >= 0;
}

bool TChunkedRecords::RemoveKey(const void* key, int32_t keyLength) {
  const int32_t chunk = ChunkOf(key);
  TChunk& c = chunks_[chunk];
  // Held across search and deletion, so the index found still names the same record when
  // DeleteRecord locks again.
  Guard guard(c.lock);
  const int32_t i = FindInChunk(c, key, keyLength, false);
  if (i < 0) return false;
  DeleteRecord(chunk, i);
  return true;
}

void TChunkedRecords::SortAll() {
  if (recordSize_ <= 0) return;
  const size_t rs = static_cast<size_t>(recordSize_);
  for (int32_t i = 0; i < ChunkCount(); ++i) {
    TChunk& c = chunks_[i];
    Guard guard(c.lock);
    const int32_t count = c.used / recordSize_;
    if (count < 2) continue;
    const uint8_t* base = c.data.data();
    auto less = [base, rs](int32_t a, int32_t b) {
      return std::memcmp(base + static_cast<size_t>(a) * rs, base + static_cast<size_t>(b) * rs, rs) < 0;
    };
    // Sorts indexes rather than records, since the record size is known only at run time, then
    // copies the records in that order.
    std::vector<int32_t> order(static_cast<size_t>(count));
    std::iota(order.begin(), order.end(), 0);
    // A chunk already in order is left unmodified and is not rewritten by the next save.
    if (std::is_sorted(order.begin(), order.end(), less)) continue;
    std::sort(order.begin(), order.end(), less);
    // Has the size of the old allocation, so spare room survives the swap.
    std::vector<uint8_t> sortedData(c.data.size(), 0);
    for (int32_t k = 0; k < count; ++k) {
      std::memcpy(sortedData.data() + static_cast<size_t>(k) * rs, base + static_cast<size_t>(order[k]) * rs, rs);
    }
    c.data.swap(sortedData);
    c.modified = true;
  }
}

// Each successful lock needs one UnlockChunk from the same thread; a bad chunk number is ignored
// by both.
void TChunkedRecords::LockChunk(int32_t chunk) const {
  if (ValidChunk(chunk)) chunks_[chunk].lock.lock();
}

void TChunkedRecords::UnlockChunk(int32_t chunk) const {
  if (ValidChunk(chunk)) chunks_[chunk].lock.unlock();
}

bool TChunkedRecords::ChunkModified(int32_t chunk) const {
  if (!ValidChunk(chunk)) return false;
  Guard guard(chunks_[chunk].lock);
  return chunks_[chunk].modified;
}

bool TChunkedRecords::ChunkInOrder(int32_t chunk) const {
  if (!ValidChunk(chunk) || recordSize_ <= 0) return true;
  const TChunk& c = chunks_[chunk];
  Guard guard(c.lock);
  const size_t rs = static_cast<size_t>(recordSize_);
  const int32_t count = c.used / recordSize_;
  const uint8_t* base = c.data.data();
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* r = base + static_cast<size_t>(i) * rs;
    if (ChunkOf(r) != chunk) return false;
    // Equal neighbours pass, as AddRecord allows duplicates.
    if (sorted_ && i > 0 && std::memcmp(r - rs, r, rs) > 0) return false;
  }
  return true;
}

int32_t TChunkedRecords::AllocatedBytes(int32_t chunk) const {
  if (!ValidChunk(chunk)) return 0;
  Guard guard(chunks_[chunk].lock);
  return static_cast<int32_t>(chunks_[chunk].data.size());
}

}  // namespace tolvane
