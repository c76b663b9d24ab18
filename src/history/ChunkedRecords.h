#pragma once
// TChunkedRecords: a table of fixed-size binary records held in memory and mirrored in plain files, split into
// 2^n chunks by the leading n bits of each record's first byte. Every chunk has its own buffer, file and lock,
// so threads working on different chunks do not wait for each other, and a save rewrites only changed chunks.
// In sorted mode every chunk is kept in ascending order (records compared as unsigned bytes from the first
// byte on), so lookups are binary searches over a key prefix.
//
// Chunk file: the chunk's records one after the other, exactly RecordSize() bytes each, no header or trailer.
// Name: with n > 0 file base + n (decimal) + chunk index (two upper-case hex digits) + extension
// ("Hist" "4" "0F" ".dat"); with n = 0 file base + extension. A file whose size is not a whole number of
// records loads with its last record padded by zero bytes.
//
// Thread safety: every method may be called from any thread. Methods on one chunk hold that chunk's lock;
// methods over all chunks take the chunk locks one after the other, never two at once. LockChunk/UnlockChunk
// (or TChunkGuard) let a caller hold one chunk across several calls. File errors of LoadFile and SaveFile are
// raised as std::runtime_error to the owner.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolvane {

class TChunkedRecords {
 public:
  // Chunk bits outside 0..8 are clamped. Every chunk starts empty (one zeroed record allocated), not modified.
  // Owners call LoadFile at the end of their own construction.
  TChunkedRecords(std::string fileBase, bool sorted, int32_t recordSize, int32_t chunkBits, std::string fileExtension);
  virtual ~TChunkedRecords();
  TChunkedRecords(const TChunkedRecords&) = delete;
  TChunkedRecords& operator=(const TChunkedRecords&) = delete;

  // ClearAll, then reads every existing chunk file; every chunk is not modified afterwards.
  virtual void LoadFile();
  // Writes every modified chunk's file (exactly its used bytes, flushed to the disk) and clears its flag.
  virtual void SaveFile();

  int32_t ChunkOf(const void* record) const;
  std::string ChunkFileName(int32_t chunk) const;
  int32_t RecordCount(int32_t chunk) const;
  int32_t TotalCount() const;
  void ClearAll();
  // Copy record i of a chunk out / in; an index outside 0..count-1 (or a bad chunk) does nothing.
  void GetRecord(int32_t chunk, int32_t i, void* record) const;
  void PutRecord(int32_t chunk, int32_t i, const void* record);
  void AddRecord(const void* record);
  void DeleteRecord(int32_t chunk, int32_t i);
  // Searches the key's chunk over keyLength bytes (see the class comment). Without insertion mode: the index of
  // an equal record or -1. In insertion mode: the position before which the key belongs (sorted) or the count
  // (unsorted).  REQUIRES: 1 <= keyLength <= RecordSize()
  int32_t FindKey(const void* key, int32_t keyLength, bool insertionMode) const;
  bool ContainsKey(const void* key, int32_t keyLength) const;
  // Removes the one record that FindKey meets, if any; true when one was removed.
  bool RemoveKey(const void* key, int32_t keyLength);
  void SortAll();
  void LockChunk(int32_t chunk) const;
  void UnlockChunk(int32_t chunk) const;

  int32_t ChunkBits() const { return chunkBits_; }
  int32_t ChunkCount() const { return 1 << chunkBits_; }
  int32_t RecordSize() const { return recordSize_; }
  bool Sorted() const { return sorted_; }
  bool ChunkModified(int32_t chunk) const;
  // True when every record of the chunk belongs to it (ChunkOf) and, in sorted mode, the records are in
  // ascending order: what a chunk file damaged by hand or by the disk usually is not.
  bool ChunkInOrder(int32_t chunk) const;
  int32_t AllocatedBytes(int32_t chunk) const;

 private:
  struct TChunk {
    mutable std::recursive_mutex lock;
    std::vector<uint8_t> data;  // guarded by lock: the allocation; the first `used` bytes hold records
    int32_t used = 0;           // guarded by lock
    bool modified = false;      // guarded by lock
  };
  bool ValidChunk(int32_t chunk) const { return chunk >= 0 && chunk < ChunkCount(); }
  void InsertAt(TChunk& c, int32_t pos, const void* record);
  int32_t FindInChunk(const TChunk& c, const void* key, int32_t keyLength, bool insertionMode) const;

  const int32_t chunkBits_;
  const int32_t shift_;
  const int32_t recordSize_;
  const bool sorted_;
  const std::string fileBase_;
  const std::string fileExtension_;
  const uint32_t chunkMask_;
  std::unique_ptr<TChunk[]> chunks_;
};

// Holds one chunk's lock for a scope.
class TChunkGuard {
 public:
  TChunkGuard(const TChunkedRecords& table, int32_t chunk) : table_(table), chunk_(chunk) { table_.LockChunk(chunk_); }
  ~TChunkGuard() { table_.UnlockChunk(chunk_); }
  TChunkGuard(const TChunkGuard&) = delete;
  TChunkGuard& operator=(const TChunkGuard&) = delete;

 private:
  const TChunkedRecords& table_;
  const int32_t chunk_;
};

}  // namespace tolvane
