/*
 * Keeps records in a byte buffer whose first size_ bytes are in use, the rest being spare room for
 * inserts. Add picks a position, Insert opens a gap there and Put fills it. Changes set modified_,
 * which decides whether Save writes at all. Methods call one another with the lock already held,
 * which works because it is recursive.
 */
#include "store/IndexedRecords.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <numeric>

#include "platform/FileSystem.h"

namespace tolvane {

using Guard = std::lock_guard<std::recursive_mutex>;

TIndexedRecords::TIndexedRecords(std::string fileName, bool sorted, int32_t recordSize)
    : recordSize_(recordSize), sorted_(sorted), fileName_(std::move(fileName)) {
  if (recordSize_ > 0) data_.assign(static_cast<size_t>(recordSize_), 0);
}

int32_t TIndexedRecords::KeyOf(const void* record) {
  const auto* p = static_cast<const uint8_t*>(record);
  // Assembling the key byte by byte gives the same result on any host byte order and needs no
  // alignment; FF FF FF FF reads as -1.
  const uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                     static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  return static_cast<int32_t>(v);
}

int32_t TIndexedRecords::Count() const {
  Guard guard(lock_);
  return recordSize_ > 0 ? size_ / recordSize_ : 0;
}

void TIndexedRecords::Clear() {
  Guard guard(lock_);
  size_ = 0;
  modified_ = true;
}

// Writing through the pointer leaves modified_ as it was, so a caller that changes bytes this way
// has to call SetModified(true), or Save may skip them.
uint8_t* TIndexedRecords::RecordAt(int32_t index) {
  Guard guard(lock_);
  return data_.data() + static_cast<size_t>(index) * static_cast<size_t>(recordSize_);
}

void TIndexedRecords::Get(int32_t index, void* record) const {
  Guard guard(lock_);
  if (index < 0 || index >= Count()) return;
  std::memcpy(record, data_.data() + static_cast<size_t>(index) * recordSize_, static_cast<size_t>(recordSize_));
}

void TIndexedRecords::Put(int32_t index, const void* record) {
  Guard guard(lock_);
  if (index < 0 || index >= Count()) return;
  std::memcpy(data_.data() + static_cast<size_t>(index) * recordSize_, record, static_cast<size_t>(recordSize_));
  modified_ = true;
}

void TIndexedRecords::InsertGap(int32_t index) {
  Guard guard(lock_);
  const int32_t count = Count();
  if (recordSize_ <= 0 || index < 0 || index > count) return;
  const size_t newSize = static_cast<size_t>(size_) + static_cast<size_t>(recordSize_);
  // With 500 records of 8 bytes filling 4000 bytes, newSize is 4008 and extra is 5 * 8, so the
  // buffer becomes 4048 and the next five inserts copy nothing over.
  if (newSize > data_.size()) {
    // Grow by about one percent of the records at a time (at least one record).
    const size_t extra = static_cast<size_t>(std::max<int32_t>(1, (count + 1) / 100)) * recordSize_;
    std::vector<uint8_t> bigger(newSize + extra, 0);
    std::memcpy(bigger.data(), data_.data(), static_cast<size_t>(size_));
    data_.swap(bigger);
  }
  uint8_t* at = data_.data() + static_cast<size_t>(index) * recordSize_;
  // Source and target overlap, hence memmove. The gap holds stale bytes until Put overwrites them;
  // at index == count nothing moves.
  std::memmove(at + recordSize_, at, static_cast<size_t>(size_) - static_cast<size_t>(index) * recordSize_);
  size_ = static_cast<int32_t>(newSize);
  modified_ = true;
}

void TIndexedRecords::Insert(int32_t index, const void* record) {
  Guard guard(lock_);
  if (index < 0 || index > Count()) return;
  InsertGap(index);
  Put(index, record);
}

void TIndexedRecords::Delete(int32_t index) {
  Guard guard(lock_);
  const int32_t count = Count();
  if (index < 0 || index >= count) return;
  uint8_t* at = data_.data() + static_cast<size_t>(index) * recordSize_;
  std::memmove(at, at + recordSize_, static_cast<size_t>(count - index - 1) * recordSize_);
  size_ -= recordSize_;
  modified_ = true;
}

int32_t TIndexedRecords::Add(const void* record) {
  Guard guard(lock_);
  // In sorted mode a record whose key already exists goes in front of the equal record the search
  // hit.
  const int32_t index = sorted_ ? FindInsertPos(recordSize_, record) : Count();
  Insert(index, record);
  return index;
}

// Needs ascending keys and a caller that holds the lock. pos tracks where the key belongs: for
// keys 10, 20, 30 and key 25, mid 1 (20) sets pos to 2, then mid 2 (30) keeps it at 2 and ends the
// loop. Among equal keys it returns the one probed first, not necessarily the lowest index.
int32_t TIndexedRecords::Search(int32_t key, bool* found) const {
  int32_t lo = 0;
  int32_t hi = Count() - 1;
  int32_t pos = 0;
  *found = false;
  while (hi >= lo) {
    const int32_t mid = lo + (hi - lo) / 2;
    const int32_t k = KeyOf(data_.data() + static_cast<size_t>(mid) * recordSize_);
    if (k < key) {
      lo = mid + 1;
      pos = lo;
    } else if (k > key) {
      hi = mid - 1;
      pos = mid;
    } else {
      *found = true;
      return mid;
    }
  }
  return pos;
}

int32_t TIndexedRecords::FindIndex(int32_t length, const void* record) const {
  Guard guard(lock_);
  if (recordSize_ <= 0) return -1;
  if (sorted_) {
    bool found = false;
    const int32_t pos = Search(KeyOf(record), &found);
    return found ? pos : -1;
  }
  // The clamp keeps memcmp inside one record; a length of 0 or less matches the first record.
  const size_t len = static_cast<size_t>(std::clamp(length, 0, recordSize_));
  const int32_t count = Count();
  for (int32_t i = 0; i < count; ++i) {
    if (std::memcmp(data_.data() + static_cast<size_t>(i) * recordSize_, record, len) == 0) return i;
  }
  return -1;
}

int32_t TIndexedRecords::FindInsertPos(int32_t /*length*/, const void* record) const {
  Guard guard(lock_);
  if (!sorted_ || recordSize_ <= 0) return Count();
  bool found = false;
  return Search(KeyOf(record), &found);
}

void TIndexedRecords::Sort() {
  Guard guard(lock_);
  const int32_t count = Count();
  // An array already in order returns before modified_ is touched, so sorting it causes no file
  // write.
  bool ordered = true;
  for (int32_t i = 1; i < count && ordered; ++i) {
    ordered = KeyOf(data_.data() + static_cast<size_t>(i - 1) * recordSize_) <=
              KeyOf(data_.data() + static_cast<size_t>(i) * recordSize_);
  }
  if (ordered) return;
  std::vector<int32_t> order(static_cast<size_t>(count));
  std::iota(order.begin(), order.end(), 0);
  // Sorts positions, then copies each record once. std::sort is not stable, so records with equal
  // keys may change places.
  std::sort(order.begin(), order.end(), [this](int32_t a, int32_t b) {
    return KeyOf(data_.data() + static_cast<size_t>(a) * recordSize_) <
           KeyOf(data_.data() + static_cast<size_t>(b) * recordSize_);
  });
  std::vector<uint8_t> sortedData(data_.size(), 0);
  for (int32_t i = 0; i < count; ++i) {
    std::memcpy(sortedData.data() + static_cast<size_t>(i) * recordSize_,
                data_.data() + static_cast<size_t>(order[static_cast<size_t>(i)]) * recordSize_,
                static_cast<size_t>(recordSize_));
  }
  data_.swap(sortedData);
  modified_ = true;
}

bool TIndexedRecords::Load() {
  Guard guard(lock_);
  Clear();
  // Clear has just set the flag. Resetting it before anything can fail means a Save after a failed
  // Load does not replace the unread file with an empty one.
  modified_ = false;
  if (recordSize_ <= 0 || !platform::FileExists(fileName_)) return true;
  std::string bytes;
  if (!platform::ReadFileText(fileName_, &bytes)) return false;
  const size_t rs = static_cast<size_t>(recordSize_);
  if (bytes.size() > static_cast<size_t>(INT32_MAX) - rs) return false;  // beyond what the array can hold
  // Rounds up to whole records: 20 bytes with 8-byte records give (20 + 7) / 8 * 8 = 24. The limit
  // above leaves one record of headroom, so the result still fits size_.
  const size_t rounded = (bytes.size() + rs - 1) / rs * rs;
  std::vector<uint8_t> loaded(std::max(rounded, rs), 0);
  std::memcpy(loaded.data(), bytes.data(), bytes.size());
  data_.swap(loaded);
  size_ = static_cast<int32_t>(rounded);
  return true;
}

bool TIndexedRecords::Save(bool syncDirectory) {
  Guard guard(lock_);
  if (!modified_) return true;
  const std::string_view bytes(reinterpret_cast<const char*>(data_.data()), static_cast<size_t>(size_));
  if (!(syncDirectory ? platform::WriteFileAtomic(fileName_, bytes)
                      : platform::WriteFileAtomicNoDirSync(fileName_, bytes))) {
    return false;
  }
  modified_ = false;
  return true;
}

bool TIndexedRecords::Modified() const {
  Guard guard(lock_);
  return modified_;
}

void TIndexedRecords::SetModified(bool modified) {
  Guard guard(lock_);
  modified_ = modified;
}

int32_t TIndexedRecords::CapacityBytes() const {
  Guard guard(lock_);
  return static_cast<int32_t>(data_.size());
}

}  // namespace tolvane
