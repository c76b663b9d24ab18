/*
 * Exercises a table of fixed-size records that is split into chunks by the leading bits of the
 * first byte, each chunk with its own file. The in-memory cases cover sorted and unsorted
 * insertion, search by a key prefix and removal. The file cases follow records through SaveFile
 * and LoadFile and check that only modified chunks are written. The last case has several threads
 * working on one table, where every chunk can be held separately through a guard.
 */
#include "history/ChunkedRecords.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "platform/FileSystem.h"
#include "support/TempDir.h"

namespace tolvane {
namespace {

using TRec = std::array<uint8_t, 28>;

// A 28-byte record: first byte, then a 15-byte fill, then a tag in the last bytes.
TRec Rec(uint8_t first, uint8_t fill = 0, uint8_t tag = 0) {
  // Bytes 16 to 26 stay zero. A search over 16 bytes sees only the first byte and the fill, so
  // records that differ just in their tag count as the same key.
  TRec r{};
  r[0] = first;
  for (size_t i = 1; i < 16; ++i) r[i] = fill;
  r[27] = tag;
  return r;
}

TEST(ChunkedRecords, ChunkFileNamesAndChunkOf) {
  struct Row {
    int32_t bits;
    int32_t chunk;
    const char* name;
    uint8_t firstByte;
    int32_t chunkOf;
  };
  // With 4 bits the chunk is the upper half of the first byte, so 0xF0 goes to chunk 15; with 8
  // bits it is the whole byte, so 0xAB goes to 171. The file name adds the bit count and the chunk
  // as two hex digits, and 0 bits adds nothing.
  const Row rows[] = {
      {0, 0, "/g/Hist.dat", 0xFF, 0},        {4, 0, "/g/Hist400.dat", 0x0F, 0},
      {4, 15, "/g/Hist40F.dat", 0xF0, 15},   {8, 0, "/g/Hist800.dat", 0x00, 0},
      {8, 255, "/g/Hist8FF.dat", 0xFF, 255}, {8, 171, "/g/Hist8AB.dat", 0xAB, 171},
      {9, 255, "/g/Hist8FF.dat", 0xFF, 255},  // clamped to 8
      {-1, 0, "/g/Hist.dat", 0xAB, 0},        // clamped to 0
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TChunkedRecords t("/g/Hist", true, 28, row.bits, ".dat");
    EXPECT_EQ(t.ChunkFileName(row.chunk), row.name);
    const TRec r = Rec(row.firstByte);
    EXPECT_EQ(t.ChunkOf(r.data()), row.chunkOf);
  }
  TChunkedRecords four("/g/Hist", true, 28, 4, ".dat");
  EXPECT_EQ(four.ChunkCount(), 16);
}

TEST(ChunkedRecords, SortedInsertFindAndRemove) {
  TChunkedRecords t("unused", true, 28, 4, ".dat");
  // All these records start with 0x21 and so share chunk 2. The two with fill 5 are identical in
  // every byte, and both are kept: AddRecord does not drop duplicates.
  for (uint8_t fill : {5, 1, 9, 5}) {
    const TRec r = Rec(0x21, fill, fill == 5 ? 1 : 0);
    t.AddRecord(r.data());
  }
  const TRec dup = Rec(0x21, 5, 2);  // equal over 16 bytes, greater over the whole record
  t.AddRecord(dup.data());
  const TRec first = Rec(0x21, 5, 0);
  t.AddRecord(first.data());  // equal to none, sorts before the fill-5 group
  ASSERT_EQ(t.RecordCount(2), 6);
  EXPECT_EQ(t.TotalCount(), 6);
  std::vector<std::pair<uint8_t, uint8_t>> got;
  for (int32_t i = 0; i < 6; ++i) {
    TRec r{};
    t.GetRecord(2, i, r.data());
    got.emplace_back(r[1], r[27]);
  }
  // The order follows the whole record, not just the 16 key bytes, so the tags sort the records
  // within the fill-5 group.
  EXPECT_EQ(got, (std::vector<std::pair<uint8_t, uint8_t>>{{1, 0}, {5, 0}, {5, 1}, {5, 1}, {5, 2}, {9, 0}}));

  const TRec key = Rec(0x21, 5);
  EXPECT_TRUE(t.ContainsKey(key.data(), 16));
  const TRec absent = Rec(0x21, 7);
  EXPECT_EQ(t.FindKey(absent.data(), 16, false), -1);
  // With true as the last argument a missing key gives the position where it would be inserted:
  // one fill-1 and four fill-5 records come first, hence 5.
  EXPECT_EQ(t.FindKey(absent.data(), 16, true), 5);  // before the fill-9 record
  const TRec low = Rec(0x21, 0);
  EXPECT_EQ(t.FindKey(low.data(), 16, true), 0);
  // 0x2F still belongs to chunk 2 but is greater than every record there, so the insert position
  // equals the record count.
  const TRec high = Rec(0x2F, 0xFF);
  EXPECT_EQ(t.FindKey(high.data(), 16, true), 6);
  const TRec other = Rec(0x81, 5);  // another chunk
  EXPECT_FALSE(t.ContainsKey(other.data(), 16));

  // RemoveKey removes the one record the search meets, not all of them.
  EXPECT_TRUE(t.RemoveKey(key.data(), 16));
  EXPECT_EQ(t.RecordCount(2), 5);
  // Four records matched the key before the removal, so three still do.
  EXPECT_TRUE(t.ContainsKey(key.data(), 16));
  EXPECT_FALSE(t.RemoveKey(absent.data(), 16));
}

TEST(ChunkedRecords, UnsortedAppendsAndScansLinearly) {
  TChunkedRecords t("unused", false, 28, 0, ".dat");
  const TRec a = Rec(9, 1, 1), b = Rec(3, 2, 2), c = Rec(9, 1, 3);
  t.AddRecord(a.data());
  t.AddRecord(b.data());
  t.AddRecord(c.data());
  // Over 16 bytes c equals a, and the scan from the front meets a first. Over all 28 bytes the tag
  // counts too and only index 2 matches.
  EXPECT_EQ(t.FindKey(c.data(), 16, false), 0);
  EXPECT_EQ(t.FindKey(c.data(), 28, false), 2);
  // In this unsorted table the insert position is the end, even though the record itself is
  // present at index 2.
  EXPECT_EQ(t.FindKey(c.data(), 28, true), 3);
  // Sorting works on a table created as unsorted as well: b moves to the front, and a and c follow
  // in the order of their tags.
  t.SortAll();
  TRec r{};
  t.GetRecord(0, 0, r.data());
  EXPECT_EQ(r[0], 3);
  t.GetRecord(0, 2, r.data());
  EXPECT_EQ(r[27], 3);
  t.DeleteRecord(0, 0);
  t.DeleteRecord(0, 7);  // out of range: nothing
  // Index 5 is out of range too, and the write is ignored instead of growing the table. Only the
  // first deletion took effect, so two of three records remain.
  t.PutRecord(0, 5, a.data());
  EXPECT_EQ(t.TotalCount(), 2);
}

TEST(ChunkedRecords, LoadPadsShortFileAndSaveWritesOnlyChangedChunks) {
  test::TTempDir dir;
  const std::string base = dir.path() + "Hist";
  // Chunk 0x0 of a 16-chunk table: a 30-byte file with 28-byte records.
  std::string bytes(30, '\x07');
  ASSERT_TRUE(platform::WriteFileAtomic(base + "400.dat", bytes));
  TChunkedRecords t(base, true, 28, 4, ".dat");
  t.LoadFile();
  // 30 bytes are one full record and 2 bytes of a second, which is padded with zeros to its full
  // length: 2 times 28 is 56.
  ASSERT_EQ(t.RecordCount(0), 2);
  EXPECT_EQ(t.AllocatedBytes(0), 56);
  TRec second{};
  t.GetRecord(0, 1, second.data());
  EXPECT_EQ(second[0], 7);
  EXPECT_EQ(second[1], 7);
  for (size_t i = 2; i < 28; ++i) EXPECT_EQ(second[i], 0) << i;  // 26 zero bytes
  // Padding during the load must not mark the chunk as modified, or the next save would rewrite a
  // file nobody changed.
  for (int32_t c = 0; c < 16; ++c) EXPECT_FALSE(t.ChunkModified(c));

  // Unchanged: nothing is written (a removed file stays removed, no other chunk file appears).
  ASSERT_TRUE(platform::RemoveFile(base + "400.dat"));
  t.SaveFile();
  EXPECT_TRUE(platform::ListDirectory(dir.path()).empty());

  // 0x35 belongs to chunk 3, so that is the only file the next save creates. Chunk 0 still holds
  // its two records but is unmodified, and its removed file does not come back.
  const TRec r = Rec(0x35);
  t.AddRecord(r.data());
  t.SaveFile();
  EXPECT_EQ(platform::ListDirectory(dir.path()), std::vector<std::string>{"Hist403.dat"});
  EXPECT_EQ(platform::FileSize(base + "403.dat"), 28);
  EXPECT_FALSE(t.ChunkModified(3));

  t.ClearAll();  // every chunk modified: the next save writes empty files
  t.SaveFile();
  EXPECT_EQ(platform::ListDirectory(dir.path()).size(), 16u);
  EXPECT_EQ(platform::FileSize(base + "40F.dat"), 0);
  EXPECT_EQ(platform::FileSize(base + "403.dat"), 0);
}

TEST(ChunkedRecords, OneChunkFileRoundTrip) {
  test::TTempDir dir;
  const std::string base = dir.path() + "MHist";
  {
    TChunkedRecords t(base, true, 20, 0, ".dat");
    // The records are added out of order and must reach the file sorted.
    for (uint8_t b : {0x90, 0x10, 0x50}) {
      uint8_t rec[20] = {b};
      t.AddRecord(rec);
    }
    t.SaveFile();
  }
  std::string bytes;
  ASSERT_TRUE(platform::ReadFileText(base + ".dat", &bytes));
  // The file is just the records one after another, 3 times 20 bytes with no header, so the first
  // bytes stand at offsets 0, 20 and 40.
  ASSERT_EQ(bytes.size(), 60u);
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0x10);
  EXPECT_EQ(static_cast<uint8_t>(bytes[20]), 0x50);
  EXPECT_EQ(static_cast<uint8_t>(bytes[40]), 0x90);
  TChunkedRecords back(base, true, 20, 0, ".dat");
  back.LoadFile();
  EXPECT_EQ(back.TotalCount(), 3);
}

TEST(ChunkedRecords, SaveOfUnwritableChunkRaises) {
  test::TTempDir dir;
  // The parent directory does not exist, so the file cannot be created. SaveFile must report this
  // by an exception, not lose the records silently.
  TChunkedRecords t(dir.path() + "missing-dir/Hist", true, 28, 0, ".dat");
  const TRec r = Rec(1);
  t.AddRecord(r.data());
  EXPECT_THROW(t.SaveFile(), std::runtime_error);
}

TEST(ChunkedRecords, ThreadsAddToDifferentChunks) {
  TChunkedRecords t("unused", true, 28, 2, ".dat");
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&t, k] {
      for (int i = 0; i < 500; ++i) {
        // With 2 bits the chunk is the top two bits of the first byte, so thread k adds only to
        // chunk k. The fill wraps at 256, which makes i and i + 256 build the same record; the
        // count of 500 for each chunk therefore includes duplicates.
        TRec r = Rec(static_cast<uint8_t>(k << 6 | (i & 0x3F)), static_cast<uint8_t>(i));
        t.AddRecord(r.data());
        (void)t.ContainsKey(r.data(), 16);
        // Taken only after the calls on the thread's own chunk have returned and released at the
        // end of each round. Holding it across AddRecord could leave the four threads waiting for
        // each other in a ring.
        TChunkGuard guard(t, (k + 1) % 4);  // a held chunk of another thread
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(t.TotalCount(), 2000);
  for (int32_t c = 0; c < 4; ++c) {
    EXPECT_EQ(t.RecordCount(c), 500);
    TRec prev{}, cur{};
    for (int32_t i = 1; i < t.RecordCount(c); ++i) {
      t.GetRecord(c, i - 1, prev.data());
      t.GetRecord(c, i, cur.data());
      // Arrays compare byte by byte from the front. Equal neighbours are allowed because of the
      // duplicates.
      ASSERT_LE(prev, cur);
    }
  }
}

}  // namespace
}  // namespace tolvane
