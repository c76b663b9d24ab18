/*
 * Exercises TIndexedRecords, an array of fixed-size records that can be kept in key order, using
 * 8-byte records built by Rec. The tests add records in memory and read them back through Keys and
 * TagAt, so both the order and the identity of equal keys can be seen. Two tests also go through
 * Load and Save in a temporary directory; the others pass a path that is not used. The second
 * constructor argument selects sorted or unsorted mode and the third is the record size in bytes.
 */
#include "store/IndexedRecords.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/FileSystem.h"
#include "support/TempDir.h"

namespace tolvane {
namespace {

struct TRec {
  uint8_t b[8];
};

// An 8-byte record: key little-endian, then a 4-byte tag.
TRec Rec(int32_t key, uint32_t tag = 0) {
  TRec r{};
  // The key is shifted as unsigned so that negative keys give plain two's complement bytes: -5 is
  // stored as FB FF FF FF.
  const uint32_t k = static_cast<uint32_t>(key);
  for (int i = 0; i < 4; ++i) r.b[i] = static_cast<uint8_t>(k >> (8 * i));
  for (int i = 0; i < 4; ++i) r.b[4 + i] = static_cast<uint8_t>(tag >> (8 * i));
  return r;
}

uint32_t TagAt(TIndexedRecords& t, int32_t i) {
  TRec r{};
  t.Get(i, r.b);
  // The top byte is widened to uint32_t before the shift, because as a promoted int a value of
  // 0x80 or more would be shifted into the sign bit.
  return r.b[4] | r.b[5] << 8 | r.b[6] << 16 | static_cast<uint32_t>(r.b[7]) << 24;
}

std::vector<int32_t> Keys(TIndexedRecords& t) {
  std::vector<int32_t> keys;
  for (int32_t i = 0; i < t.Count(); ++i) keys.push_back(TIndexedRecords::KeyOf(t.RecordAt(i)));
  return keys;
}

TEST(IndexedRecords, EmptyArraySearches) {
  TIndexedRecords sorted("unused", true, 8), unsorted("unused", false, 8);
  const TRec r = Rec(5);
  EXPECT_EQ(sorted.Count(), 0);
  EXPECT_EQ(sorted.FindIndex(4, r.b), -1);
  EXPECT_EQ(sorted.FindInsertPos(4, r.b), 0);
  EXPECT_EQ(unsorted.FindIndex(4, r.b), -1);
  EXPECT_EQ(unsorted.FindInsertPos(4, r.b), 0);
  EXPECT_EQ(sorted.CapacityBytes(), 8);  // one record allocated at creation
  EXPECT_EQ(TIndexedRecords("x", true, 0).Count(), 0);
}

TEST(IndexedRecords, SortedAddKeepsKeyOrderAndEqualKeysGoFirst) {
  TIndexedRecords t("unused", true, 8);
  // Both ends of the int32 range are included to prove that keys compare as signed numbers without
  // overflow. The minimum is written as a difference because 2147483648 does not fit an int
  // literal.
  for (int32_t k : {30, -5, 10, 20, 10, 2147483647, -2147483647 - 1}) {
    const TRec r = Rec(k, 1);
    t.Add(r.b);
  }
  EXPECT_EQ(Keys(t), (std::vector<int32_t>{-2147483647 - 1, -5, 10, 10, 20, 30, 2147483647}));
  const TRec again = Rec(20, 99);
  // The earlier 20 sits at index 4, so the new record takes that place and pushes the old one,
  // with tag 1, to index 5.
  EXPECT_EQ(t.Add(again.b), 4);  // before the existing 20
  EXPECT_EQ(TagAt(t, 4), 99u);
  EXPECT_EQ(TagAt(t, 5), 1u);

  struct Row {
    int32_t key, index, insertPos;
  };
  // The keys are now min, -5, 10, 10, 20, 20, 30, max at indexes 0 to 7. A missing key gives index
  // -1 but still has an insert position: 25 belongs before the 30 at 6, and 0 between -5 and the
  // first 10 at 2.
  const Row rows[] = {{-5, 1, 1}, {30, 6, 6}, {25, -1, 6}, {0, -1, 2}, {-6, -1, 1}, {2147483647, 7, 7}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    const TRec r = Rec(row.key);
    EXPECT_EQ(t.FindIndex(4, r.b), row.index);
    EXPECT_EQ(t.FindInsertPos(4, r.b), row.insertPos);
  }
}

TEST(IndexedRecords, UnsortedModeMatchesPrefixesInInsertionOrder) {
  TIndexedRecords t("unused", false, 8);
  const TRec a = Rec(7, 1), b = Rec(3, 2), c = Rec(7, 3);
  EXPECT_EQ(t.Add(a.b), 0);
  EXPECT_EQ(t.Add(b.b), 1);
  EXPECT_EQ(t.Add(c.b), 2);
  EXPECT_EQ(t.FindIndex(4, c.b), 0);  // the first record with the same four bytes
  EXPECT_EQ(t.FindIndex(8, c.b), 2);  // the whole record
  // Without sorting, the insert position is the end, even for a key that is already present.
  EXPECT_EQ(t.FindInsertPos(4, a.b), 3);
  t.Sort();
  EXPECT_EQ(Keys(t), (std::vector<int32_t>{3, 7, 7}));
}

TEST(IndexedRecords, OutOfRangeCallsDoNothing) {
  TIndexedRecords t("unused", true, 8);
  const TRec r = Rec(1, 5);
  t.Add(r.b);
  TRec out = Rec(77, 77);
  // With one record, index 1 is the first one past the end. The 77 in the buffer would be
  // overwritten if Get copied anything.
  t.Get(1, out.b);
  t.Get(-1, out.b);
  EXPECT_EQ(TIndexedRecords::KeyOf(out.b), 77);
  const TRec other = Rec(2);
  t.Put(1, other.b);
  t.Insert(5, other.b);
  t.InsertGap(-1);
  t.Delete(3);
  EXPECT_EQ(t.Count(), 1);
  t.Delete(0);
  EXPECT_EQ(t.Count(), 0);
}

TEST(IndexedRecords, GrowsByAboutOnePercent) {
  TIndexedRecords t("unused", true, 8);
  int32_t reallocations = 0;
  int32_t last = t.CapacityBytes();
  for (int32_t k = 0; k < 5000; ++k) {
    const TRec r = Rec(k);
    t.Add(r.b);
    const int32_t cap = t.CapacityBytes();
    const int32_t size = t.Count() * 8;
    ASSERT_GE(cap, size);
    // The spare room may be one record up to 199 records and Count / 100 records after that, so
    // 5000 records (40000 bytes) may have 50 spare ones (400 bytes). Growing at that rate costs
    // roughly 200 plus 350 reallocations, just under the limit checked below.
    ASSERT_LE(cap, size + std::max(1, t.Count() / 100) * 8);
    if (cap != last) ++reallocations;
    last = cap;
  }
  EXPECT_LT(reallocations, 600);  // not one per insertion
}

TEST(IndexedRecords, LoadPadsPartialRecordAndSaveWritesOnlyWhenModified) {
  test::TTempDir dir;
  const std::string path = dir.path() + "t.idx";
  // The lengths are given explicitly because the bytes contain zeros, which would end a plain C
  // string. The file has 13 bytes: one full record and the first five bytes of a second.
  const std::string bytes = std::string("\x02\x00\x00\x00\xAA\xBB\xCC\xDD", 8) + std::string("\x01\x00\x00\x00\x11", 5);
  ASSERT_TRUE(platform::WriteFileAtomic(path, bytes));
  TIndexedRecords t(path, true, 8);
  ASSERT_TRUE(t.Load());
  ASSERT_EQ(t.Count(), 2);
  EXPECT_FALSE(t.Modified());
  EXPECT_EQ(Keys(t), (std::vector<int32_t>{2, 1}));  // loading does not sort
  EXPECT_EQ(TagAt(t, 1), 0x11u);                     // padded with zero bytes
  t.Sort();
  EXPECT_EQ(Keys(t), (std::vector<int32_t>{1, 2}));
  ASSERT_TRUE(t.Save());
  // Sorting changed the order, so Save wrote the file, and the padded record went out at full
  // length: 13 bytes became 16.
  EXPECT_EQ(platform::FileSize(path), 16);

  // Unchanged: Save does not touch the file (a removed file stays removed).
  TIndexedRecords again(path, true, 8);
  ASSERT_TRUE(again.Load());
  ASSERT_TRUE(platform::RemoveFile(path));
  ASSERT_TRUE(again.Save());
  EXPECT_FALSE(platform::FileExists(path));

  // A missing file loads empty and unmodified, so Save writes nothing.
  TIndexedRecords missing(dir.path() + "none.idx", true, 8);
  ASSERT_TRUE(missing.Load());
  EXPECT_EQ(missing.Count(), 0);
  ASSERT_TRUE(missing.Save());
  EXPECT_FALSE(platform::FileExists(dir.path() + "none.idx"));
}

TEST(IndexedRecords, SaveAndLoadRoundTrip) {
  test::TTempDir dir;
  const std::string path = dir.path() + "r.idx";
  TIndexedRecords t(path, true, 8);
  for (int32_t k : {9, 3, 6}) {
    const TRec r = Rec(k, static_cast<uint32_t>(k * 100));
    t.Add(r.b);
  }
  ASSERT_TRUE(t.Save());
  EXPECT_FALSE(t.Modified());
  std::string text;
  ASSERT_TRUE(platform::ReadFileText(path, &text));
  ASSERT_EQ(text.size(), 24u);
  // The record with key 3 comes first and has tag 300, which is 0x012C and so 2C 01 00 00 in
  // little-endian order.
  EXPECT_EQ(text.substr(0, 8), std::string("\x03\x00\x00\x00\x2C\x01\x00\x00", 8));
  TIndexedRecords back(path, true, 8);
  ASSERT_TRUE(back.Load());
  EXPECT_EQ(Keys(back), (std::vector<int32_t>{3, 6, 9}));
  EXPECT_EQ(TagAt(back, 2), 900u);
  // Clearing counts as a change, so the following Save replaces the 24 bytes with an empty file.
  back.Clear();
  EXPECT_TRUE(back.Modified());
  ASSERT_TRUE(back.Save());
  EXPECT_EQ(platform::FileSize(path), 0);
}

}  // namespace
}  // namespace tolvane
