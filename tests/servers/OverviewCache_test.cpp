#include "servers/OverviewCache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "support/TempDir.h"

namespace tolvane {
namespace {

std::vector<TOverviewCache::TMade> Lines(std::initializer_list<std::pair<int32_t, int64_t>> keys, const char* tag) {
  std::vector<TOverviewCache::TMade> made;
  for (const auto& [number, offset] : keys)
    made.push_back({number, offset, std::to_string(number) + "\t" + tag + "\r\n"});
  return made;
}

std::string Served(TOverviewCache& c, const std::string& key, uint64_t changes, const std::vector<TIndexEntry>& entries,
                   size_t* count) {
  std::string out;
  *count = c.Serve(key, changes, entries, &out, 1 << 20);
  return out;
}

// A line is served only for its group, number and record offset, in the order asked, up to the first one not
// held; lines made under an older count of record changes are not taken, a newer count drops everything.
TEST(OverviewCache, ServesOnlyWhatWasMadeFromTheSameRecord) {
  TOverviewCache c(1 << 20);
  auto made = Lines({{1, 0}, {2, 100}, {4, 300}, {5, -1}}, "a");
  c.Keep("/g/a/data", 7, made);
  size_t n = 0;
  EXPECT_EQ(Served(c, "/g/a/data", 7, {{1, 0}, {2, 100}, {4, 300}}, &n), "1\ta\r\n2\ta\r\n4\ta\r\n");
  EXPECT_EQ(n, 3u);
  struct Row {
    const char* what;
    std::string key;
    std::vector<TIndexEntry> entries;
    size_t want;
  };
  const Row rows[] = {
      {"another group", "/g/b/data", {{1, 0}}, 0},
      {"a number not held stops", "/g/a/data", {{1, 0}, {3, 200}, {4, 300}}, 1},
      {"the record moved", "/g/a/data", {{2, 180}}, 0},
      {"no offset known: not kept", "/g/a/data", {{5, -1}}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Served(c, r.key, 7, r.entries, &n);
    EXPECT_EQ(n, r.want);
  }
  auto older = Lines({{3, 200}}, "old");
  c.Keep("/g/a/data", 6, older);  // read before a change that the cache has seen since
  Served(c, "/g/a/data", 7, {{3, 200}}, &n);
  EXPECT_EQ(n, 0u);
  Served(c, "/g/a/data", 8, {{1, 0}}, &n);  // a record may have changed somewhere: nothing is served
  EXPECT_EQ(n, 0u);
  Served(c, "/g/a/data", 7, {{1, 0}}, &n);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(c.Bytes(), 0u);
}

TEST(OverviewCache, StaysWithinItsSizeDroppingTheGroupUsedLongestAgo) {
  TOverviewCache c(4000);  // room for two groups of ten lines
  std::vector<TOverviewCache::TMade> made;
  for (int32_t i = 1; i <= 10; ++i) made.push_back({i, i * 100, std::string(90, 'x') + "\r\n"});
  auto a = made, b = made, d = made;
  c.Keep("a", 1, a);
  c.Keep("b", 1, b);
  size_t n = 0;
  Served(c, "a", 1, {{1, 100}}, &n);  // "a" is used again: "b" is the oldest now
  EXPECT_EQ(n, 1u);
  c.Keep("d", 1, d);
  EXPECT_LE(c.Bytes(), 4000u);
  Served(c, "b", 1, {{1, 100}}, &n);
  EXPECT_EQ(n, 0u);
  Served(c, "d", 1, {{1, 100}}, &n);
  EXPECT_EQ(n, 1u);
  // A group larger than the whole cache is not kept at all.
  std::vector<TOverviewCache::TMade> huge;
  for (int32_t i = 1; i <= 100; ++i) huge.push_back({i, i, std::string(90, 'y') + "\r\n"});
  c.Keep("huge", 1, huge);
  EXPECT_LE(c.Bytes(), 4000u);
}

// A group larger than the whole cache goes to an overview file: served from there in the order asked, as
// many lines as fit, only for the same records; new lines are appended; a change of the records drops the
// file.
TEST(OverviewCache, AGroupTooLargeForMemoryIsServedFromItsOverviewFile) {
  test::TTempDir dir;
  const std::string spill = dir.path() + "spill/";
  TOverviewCache c(4000, spill);
  std::vector<TOverviewCache::TMade> small;
  for (int32_t i = 1; i <= 5; ++i) small.push_back({i, i, "s" + std::to_string(i) + "\r\n"});
  c.Keep("small", 1, small);
  std::vector<TOverviewCache::TMade> huge;
  std::string want;
  std::vector<TIndexEntry> entries;
  for (int32_t i = 1; i <= 100; ++i) {
    const std::string line = std::to_string(i) + "\t" + std::string(90, 'y') + "\r\n";
    huge.push_back({i, i * 10, line});
    want += line;
    entries.push_back({i, i * 10});
  }
  const std::string last = huge.back().line;
  c.Keep("huge", 1, huge);
  EXPECT_EQ(c.SpilledGroups(), 1u);
  EXPECT_LE(c.Bytes(), 4000u);
  size_t n = 0;
  EXPECT_EQ(Served(c, "huge", 1, entries, &n), want);
  EXPECT_EQ(n, 100u);
  std::string part;
  EXPECT_EQ(c.Serve("huge", 1, entries, &part, 500), 6u);  // stops once about maxOut bytes are out
  EXPECT_EQ(part, want.substr(0, part.size()));
  Served(c, "huge", 1, {{50, 500}, {51, 999}, {52, 520}}, &n);  // a record that moved stops the run
  EXPECT_EQ(n, 1u);
  Served(c, "huge", 1, {{101, 1010}}, &n);
  EXPECT_EQ(n, 0u);
  std::vector<TOverviewCache::TMade> more = {{101, 1010, "101\tnew\r\n"}};
  c.Keep("huge", 1, more);
  EXPECT_EQ(Served(c, "huge", 1, {{100, 1000}, {101, 1010}}, &n), last + "101\tnew\r\n");
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(Served(c, "small", 1, {{1, 1}}, &n), "s1\r\n");  // the other group stays in memory
  // A change of the records: nothing is served, and the file is gone.
  Served(c, "huge", 2, {{1, 10}}, &n);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(c.SpilledGroups(), 0u);
  EXPECT_FALSE(platform::FileExists(spill + "group-1.ovr"));
}

}  // namespace
}  // namespace tolvane
