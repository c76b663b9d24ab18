#pragma once
// TIndexedRecords: an array of fixed-size binary records held in one memory buffer and saved as a whole to one
// file. In sorted mode the records are kept in ascending order of their key (the first four bytes read as a
// signed 32-bit little-endian integer; equal keys may occur) and found by binary search; in unsorted mode they
// keep their insertion order and are found by a linear search over a byte prefix.
//
// File format: the records one after the other exactly as in memory (Count() * RecordSize() bytes), no header.
// A file whose length is not a multiple of the record size loads with its last record padded by zero bytes.
//
// Thread safety: every method takes the object's own recursive lock, so single calls are safe from any thread.
// A sequence of calls (find, then read) is consistent only under a lock the caller holds around it; Lock()
// gives the object's lock for that. RecordAt() returns a pointer that is valid only until the next change.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tolvane {

class TIndexedRecords {
 public:
  // Empty array with room for one (zeroed) record; the file is not read.  REQUIRES: recordSize >= 4 when sorted
  TIndexedRecords(std::string fileName, bool sorted, int32_t recordSize);
  TIndexedRecords(const TIndexedRecords&) = delete;
  TIndexedRecords& operator=(const TIndexedRecords&) = delete;

  int32_t Count() const;
  void Clear();
  // Address of record `index` inside the buffer; no range check.
  uint8_t* RecordAt(int32_t index);
  // Copy one record out / in; nothing happens for an index outside 0..Count()-1.
  void Get(int32_t index, void* record) const;
  void Put(int32_t index, const void* record);
  // Makes room for one record at index (0 <= index <= Count()), the following records move up.
  void InsertGap(int32_t index);
  void Insert(int32_t index, const void* record);
  void Delete(int32_t index);
  // Sorted: at FindInsertPos; unsorted: at the end. Returns the index used.
  int32_t Add(const void* record);
  // Sorted: binary search for the key of `record` (length unused); unsorted: the first record whose first
  // `length` bytes equal those of `record`. -1 when there is none.
  int32_t FindIndex(int32_t length, const void* record) const;
  // Sorted: index of a record with that key, else where the key belongs; unsorted: Count().
  int32_t FindInsertPos(int32_t length, const void* record) const;
  void Sort();
  // Clears, then reads the whole file when it exists. Not modified afterwards. Returns false when an existing
  // file could not be read (the array is empty then).
  bool Load();
  // When modified: replaces the file with the records (written under a temporary name, flushed to the disk
  // and renamed into place) and clears the modified flag. Returns false when the file could not be written
  // (the array stays modified). With syncDirectory false the rename is left for the caller to make durable
  // (platform::SyncDirectory), so that several files of one directory need one directory sync.
  bool Save(bool syncDirectory = true);

  bool Modified() const;
  void SetModified(bool modified);
  bool Sorted() const { return sorted_; }
  int32_t RecordSize() const { return recordSize_; }
  const std::string& FileName() const { return fileName_; }
  int32_t CapacityBytes() const;
  std::recursive_mutex& Lock() const { return lock_; }

  static int32_t KeyOf(const void* record);

 private:
  // Binary search over the keys; *found tells whether an equal key was met.
  int32_t Search(int32_t key, bool* found) const;

  mutable std::recursive_mutex lock_;
  std::vector<uint8_t> data_;  // guarded by lock_: capacity bytes, the first size_ in use
  int32_t size_ = 0;           // guarded by lock_
  const int32_t recordSize_;
  const bool sorted_;
  bool modified_ = false;  // guarded by lock_
  const std::string fileName_;
};

}  // namespace tolvane
