#include "store/ArticleFile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "core/DateTime.h"
#include "core/Globals.h"
#include "core/IniFile.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "platform/FileSystem.h"
#include "support/FileFaults.h"
#include "support/TempDir.h"

namespace tolvane {
namespace {

constexpr uint16_t kMode = TArticleFile::kOpenReadWriteExclusive;

// Writes the low byte first, the order used in both the data file and the index: 1000 is 0x3E8 and
// becomes E8 03 00 00.
std::string LE32(uint32_t v) {
  const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
  return std::string(b, 4);
}

// Reads through uint8_t so that a byte above 0x7F is not extended with its sign, and widens the
// top byte before the shift because bit 31 is in use as the deletion mark. The caller must make
// sure that four bytes exist at `at`.
uint32_t WordAt(const std::string& bytes, size_t at) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// An article of group "g.test" whose "Xref:" names `xref` (none when 0).
std::string Art(int32_t xref, const std::string& body, bool withMid = true) {
  // The Xref line names another group with number 99 first, so a reader that took the first number
  // instead of the one behind "g.test:" would be caught. The body appears three times in the text:
  // without an Xref the length is 47 + 3 * body length, so "one" gives 56 bytes.
  std::string t;
  if (withMid) t += "Message-ID: <" + body + "@example.invalid>\r\n";
  if (xref > 0) t += "Xref: localhost other.group:99 g.test:" + std::to_string(xref) + "\r\n";
  t += "Subject: " + body + "\r\n\r\n" + body + "\r\n";
  return t;
}

// A data-file record as it is stored.
std::string Record(const std::string& text, uint32_t flags = 0) {
  // The length word counts the text alone, without its own four bytes. `flags` is merged into the
  // same word; 0x80000000 marks a deleted record while the length stays readable, so a scan can
  // step over it.
  return LE32(static_cast<uint32_t>(text.size()) | flags) + text;
}

// Swaps the process-wide GroupsDir and log mask for the length of a test and puts them back
// afterwards. Both are globals, so a value left behind would reach the next test.
class ArticleFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedGroupsDir_ = GroupsDir;
    GroupsDir = dir_.path();
    savedMask_ = LogViewMask;
    // All 16 mask bits are set so that no message a test waits for is filtered out of the log
    // display.
    LogViewMask = 0xFFFF;
    ClearLogDisplay();
  }
  void TearDown() override {
    GroupsDir = savedGroupsDir_;
    LogViewMask = savedMask_;
    ClearLogDisplay();
    ResetSettingsForTests();
  }
  std::string Path(const std::string& group, const std::string& ext) const {
    return dir_.path() + group + "/data" + ext;
  }
  // Shows what is on the disk now. For the index that means the state of the last Flush or Close,
  // which some tests use on purpose.
  std::string Bytes(const std::string& group, const std::string& ext) const {
    std::string s;
    EXPECT_TRUE(platform::ReadFileText(Path(group, ext), &s));
    return s;
  }
  // Opens data.ini anew for each call, so the value comes from the file and not from what a
  // TArticleFile holds in memory.
  int32_t Ranges(const std::string& group, const char* key, int32_t def) const {
    return TIniFile(Path(group, ".ini")).ReadInteger("Ranges", key, def);
  }
  // Every log line since the last call.
  static std::string Logged() {
    // Pending lines have to be moved into the display before the snapshot can show them. Clearing
    // afterwards means that a later check for an absent message is not misled by older lines.
    LogDisplayTransfer();
    std::string all;
    for (const TLogLine& l : LogDisplaySnapshot()) all += l.text + "\n";
    ClearLogDisplay();
    return all;
  }

  test::TTempDir dir_;
  std::string savedGroupsDir_;
  uint16_t savedMask_ = 0;
};

TEST_F(ArticleFileTest, CreatesGroupFilesAndNumbersFromOne) {
  // The constructor alone creates the group's files and its Created stamp; Open is needed only for
  // working with articles.
  TArticleFile f("g.test");
  EXPECT_TRUE(platform::FileExists(Path("g.test", ".dat")));
  EXPECT_TRUE(platform::FileExists(Path("g.test", ".idx")));
  EXPECT_TRUE(TIniFile(Path("g.test", ".ini")).ValueExists("Info", "Created"));
  ASSERT_TRUE(f.Open(kMode));
  // Number 0 asks for the next free number, and the return value tells which one it was. A given
  // number, such as 7 below, is used as it is and raises the maximum when it lies above it.
  EXPECT_EQ(f.WriteArticle(0, Art(0, "one")), 1);
  EXPECT_EQ(f.LocalMin(), 1);
  EXPECT_EQ(f.LocalMax(), 1);
  EXPECT_EQ(f.ReserveNumber(), 2);
  EXPECT_EQ(f.WriteArticle(7, Art(0, "seven")), 7);
  EXPECT_EQ(f.LocalMax(), 7);
  EXPECT_EQ(f.ArticleCount(), 2);
  // NumberAt and OffsetAt take a position in the index, counted from 0, and not an article number.
  // Position 1 is article 7, whose record starts behind the first one at 4 + 56 = 60.
  EXPECT_EQ(f.NumberAt(1), 7);
  EXPECT_EQ(f.OffsetAt(1), static_cast<int32_t>(4 + Art(0, "one").size()));
  EXPECT_EQ(f.NumberAt(2), -1);
  EXPECT_EQ(f.ReadArticle(7), Art(0, "seven"));
  EXPECT_EQ(f.ReadArticle(3), "");
  f.Close();
  EXPECT_EQ(Ranges("g.test", "Local.Min", -1), 1);
  EXPECT_EQ(Ranges("g.test", "Local.Max", -1), 7);
  const std::string idx = Bytes("g.test", ".idx");
  // Two entries of 8 bytes each, the number first and then the offset. Number 2 was reserved but
  // never written, so it has no entry.
  ASSERT_EQ(idx.size(), 16u);
  EXPECT_EQ(WordAt(idx, 0), 1u);
  EXPECT_EQ(WordAt(idx, 4), 0u);
  EXPECT_EQ(WordAt(idx, 8), 7u);
  const std::string dat = Bytes("g.test", ".dat");
  EXPECT_EQ(dat, Record(Art(0, "one")) + Record(Art(0, "seven")));
  EXPECT_EQ(f.ArticleCount(), 0);  // closed
}

TEST_F(ArticleFileTest, RewritesInPlaceOrAppendsAndMarksTheOldRecord) {
  TArticleFile f("g.test");
  ASSERT_TRUE(f.Open(kMode));
  for (const char* body : {"aaaa", "bbbb", "cccc", "dddd", "eeee"}) f.WriteArticle(0, Art(0, body));
  const int64_t size = platform::FileSize(Path("g.test", ".dat"));
  const int32_t off5 = f.OffsetAt(f.IndexOf(5));
  // Only the case of the letters changes, so the new text fits exactly into the old record. File
  // size and offset must stay as they were.
  EXPECT_EQ(f.WriteArticle(5, Art(0, "EEEE")), 5);  // same length: in place
  EXPECT_EQ(platform::FileSize(Path("g.test", ".dat")), size);
  EXPECT_EQ(f.OffsetAt(f.IndexOf(5)), off5);
  EXPECT_EQ(f.ReadArticle(5), Art(0, "EEEE"));
  const int32_t off3 = f.OffsetAt(f.IndexOf(3));
  // A text of another length cannot take the old place. It is appended at the former end of the
  // file, the index entry moves there, and the number of articles stays at 5.
  EXPECT_EQ(f.WriteArticle(3, Art(0, "longer text")), 3);
  EXPECT_EQ(f.ArticleCount(), 5);
  EXPECT_EQ(f.OffsetAt(f.IndexOf(3)), size);
  EXPECT_EQ(f.ReadArticle(3), Art(0, "longer text"));
  f.Flush();
  const std::string dat = Bytes("g.test", ".dat");
  // The replaced record keeps its length and gets the top bit: 59 bytes for "cccc" become
  // 0x8000003B. Without the mark, a rebuild of the index would find two records for article 3.
  EXPECT_EQ(WordAt(dat, static_cast<size_t>(off3)), Art(0, "cccc").size() | 0x80000000u);

  // The limit works both ways: going in it caps the bytes returned, coming out it holds the full
  // stored size. Here 9 bytes come back and the limit becomes 80.
  int32_t limit = 9;
  EXPECT_EQ(f.ReadArticle(3, limit), Art(0, "longer text").substr(0, 9));
  EXPECT_EQ(limit, static_cast<int32_t>(Art(0, "longer text").size()));
  limit = 100000;
  EXPECT_EQ(f.ReadArticle(3, limit), Art(0, "longer text"));
  EXPECT_EQ(f.ReadSize(3), static_cast<int32_t>(Art(0, "longer text").size()));
  EXPECT_EQ(f.ReadSize(99), 0);

  // Zero bytes end the text; an empty text is stored as an empty record.
  EXPECT_EQ(f.WriteArticle(8, std::string("ab\0cd", 5)), 8);
  EXPECT_EQ(f.ReadSize(8), 5);
  EXPECT_EQ(f.ReadArticle(8), "ab");
  EXPECT_EQ(f.WriteArticle(9, ""), 9);
  EXPECT_EQ(f.ReadArticle(9), "");
  EXPECT_EQ(f.ReadArticle(3), Art(0, "longer text"));
}

TEST_F(ArticleFileTest, DeleteMarksRecordAndUnknownNumberChangesNothing) {
  TArticleFile f("g.test");
  ASSERT_TRUE(f.Open(kMode));
  f.WriteArticle(0, Art(0, "one"));
  f.WriteArticle(0, Art(0, "two"));
  f.Flush();
  const std::string before = Bytes("g.test", ".dat");
  // Deleting a number the index does not know must not write anything, least of all a mark at an
  // offset that belongs to another article.
  f.DeleteArticle(5);
  EXPECT_EQ(f.ArticleCount(), 2);
  EXPECT_EQ(Bytes("g.test", ".dat"), before);
  f.DeleteArticle(1);
  EXPECT_EQ(f.ArticleCount(), 1);
  EXPECT_EQ(f.ReadArticle(1), "");
  EXPECT_EQ(WordAt(Bytes("g.test", ".dat"), 0), Art(0, "one").size() | 0x80000000u);
}

// A close writes only the files whose content changed: a reader's open and close rewrites nothing, a delete
// rewrites the index but not "data.ini", a new article both. Every file written is complete on the disk.
TEST_F(ArticleFileTest, CloseRewritesOnlyChangedFiles) {
  namespace fs = std::filesystem;
  {
    TArticleFile f("g.test");
    ASSERT_TRUE(f.Open(kMode));
    f.WriteArticle(0, Art(0, "one"));
    f.WriteArticle(0, Art(0, "two"));
    f.Close();
  }
  // Each file gets an old time stamp; a file written again has a new one (a replaced file is a new file).
  std::map<std::string, fs::file_time_type> stamps;
  auto age = [&](const char* ext) {
    fs::last_write_time(Path("g.test", ext), fs::file_time_type::clock::now() - std::chrono::hours(48));
    stamps[ext] = fs::last_write_time(Path("g.test", ext));
  };
  auto untouched = [&](const char* ext) { return fs::last_write_time(Path("g.test", ext)) == stamps[ext]; };
  struct TCase {
    const char* what;
    std::function<void(TArticleFile&)> use;
    bool idx, ini, dat;
  };
  const TCase cases[] = {
      {"read", [](TArticleFile& f) { EXPECT_EQ(f.ReadArticle(2), Art(0, "two")); }, false, false, false},
      {"same-length rewrite", [](TArticleFile& f) { f.WriteArticle(2, Art(0, "TWO")); }, false, false, true},
      {"delete", [](TArticleFile& f) { f.DeleteArticle(1); }, true, false, true},
      {"new article", [](TArticleFile& f) { f.WriteArticle(0, Art(0, "three")); }, true, true, true},
      {"server marks", [](TArticleFile& f) { f.SetServerMin("up", 5), f.SetServerMax("up", 5); }, false, true, false},
      {"server marks set to what they are", [](TArticleFile& f) { f.SetServerMin("up", f.ServerMin("up")); }, false,
       false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* ext : {".idx", ".ini", ".dat"}) age(ext);
    TArticleFile f("g.test");
    ASSERT_TRUE(f.Open(kMode));
    c.use(f);
    f.Close();
    EXPECT_EQ(untouched(".idx"), !c.idx);
    EXPECT_EQ(untouched(".ini"), !c.ini);
    EXPECT_EQ(untouched(".dat"), !c.dat);
    EXPECT_FALSE(platform::FileExists(Path("g.test", ".idx.tmp")));
  }
  const std::string idx = Bytes("g.test", ".idx");
  ASSERT_EQ(idx.size(), 16u);
  EXPECT_EQ(WordAt(idx, 0), 2u);
  EXPECT_EQ(WordAt(idx, 8), 3u);
  EXPECT_EQ(Ranges("g.test", "Local.Min", -1), 1);
  EXPECT_EQ(Ranges("g.test", "Local.Max", -1), 3);
  TArticleFile f("g.test");
  ASSERT_TRUE(f.Open(kMode));
  EXPECT_EQ(f.ReadArticle(2), Art(0, "TWO"));
  EXPECT_EQ(f.ReadArticle(3), Art(0, "three"));
  EXPECT_EQ(f.ReadArticle(1), "");
}

// A pull's marks stay with the open group and reach "data.ini" together with the other ranges at the next
// flush, after the data sync; reads see them at once.
TEST_F(ArticleFileTest, ServerMarksAreWrittenWithTheRangesAtTheFlush) {
  TArticleFile f("g.test");
  ASSERT_TRUE(f.Open(kMode));
  EXPECT_EQ(f.PullLimit("up"), Settings.pullLimitFirst.load());
  f.SetServerMin("up", 4);
  f.SetServerMax("up", 9);
  f.WriteArticle(0, Art(0, "one"));
  f.SetServerFirstPullDone("up");
  f.SetServerMin("Up", 9);  // keys are case-insensitive, as in the file
  EXPECT_EQ(f.ServerMin("up"), 9);
  EXPECT_EQ(f.ServerMax("UP"), 9);
  EXPECT_EQ(f.PullLimit("up"), Settings.pullLimit.load());
  EXPECT_EQ(Ranges("g.test", "up.Min", -1), -1);
  ASSERT_TRUE(f.Flush());
  EXPECT_EQ(Ranges("g.test", "up.Min", -1), 9);
  EXPECT_EQ(Ranges("g.test", "up.Max", -1), 9);
  EXPECT_EQ(Ranges("g.test", "up.FirstPullDone", -1), 1);
  EXPECT_EQ(Ranges("g.test", "Local.Max", -1), 1);
  f.Close();
  EXPECT_EQ(f.ServerMin("up"), 9);  // closed: read from the file
}

TEST_F(ArticleFileTest, StoresAtMostTheLongestLength) {
  TArticleFile f("g.test");
  ASSERT_TRUE(f.Open(kMode));
  // A text of 20,000,000 bytes is cut to 16,777,215, which is 2^24 - 1, the largest length that
  // fits into 24 bits. The length word must hold the shortened value, or the next record would be
  // looked for in the wrong place.
  const std::string huge(20000000, 'x');
  EXPECT_EQ(f.WriteArticle(0, huge), 1);
  EXPECT_EQ(f.ReadSize(1), 16777215);
  EXPECT_EQ(f.ReadArticle(1).size(), 16777215u);
  f.Close();
  EXPECT_EQ(platform::FileSize(Path("g.test", ".dat")), 4 + 16777215);
}

TEST_F(ArticleFileTest, SecondOpenOfTheSameGroupIsRefused) {
  TArticleFile a("g.test");
  TArticleFile b("g.test");
  ASSERT_TRUE(a.Open(kMode));
  a.WriteArticle(0, Art(0, "one"));
  // Making a second object is allowed, the conflict arises at Open. A refused Open must leave the
  // object usable, since the same `b` opens once `a` has let go.
  EXPECT_FALSE(b.Open(kMode));
  EXPECT_NE(Logged().find("data.dat: in use"), std::string::npos);
  int32_t min = 0, max = 0;
  // Compact needs the files for itself as well, so it gives up with its own message while another
  // object holds the group.
  EXPECT_FALSE(b.Compact(0, min, max, nullptr));
  EXPECT_NE(Logged().find("Compact canceled; " + b.PathBase() + " is in use."), std::string::npos);
  a.Close();
  ASSERT_TRUE(b.Open(kMode));
  EXPECT_EQ(b.ReadArticle(1), Art(0, "one"));
}

TEST_F(ArticleFileTest, RefusesGroupNamesThatLeaveTheGroupsDirectory) {
  for (const char* name : {"../escape", ".hidden", "", "a/b"}) {
    SCOPED_TRACE(name);
    TArticleFile f(name);
    EXPECT_FALSE(f.Open(kMode));
    // Writing without an open group returns 0, which is no article number and so serves as the
    // failure result.
    EXPECT_EQ(f.WriteArticle(0, "x"), 0);
  }
  EXPECT_TRUE(platform::ListDirectory(dir_.path()).empty());
  EXPECT_FALSE(platform::FileExists(dir_.path() + "../escape/data.dat"));
}

TEST_F(ArticleFileTest, MissingIndexIsRebuiltUnderEachRecordsOwnNumber) {
  {
    // Concurrent writers put their records in another order than the numbers they reserved.
    TArticleFile f("g.test");
    ASSERT_TRUE(f.Open(kMode));
    f.WriteArticle(9, Art(9, "nine"));
    f.WriteArticle(4, Art(4, "four"));
    f.WriteArticle(13, Art(13, "gone"));
    f.WriteArticle(12, Art(12, "twelve"));
    f.DeleteArticle(13);
  }
  // A crash before the index and the ranges were ever saved.
  ASSERT_TRUE(platform::RemoveFile(Path("g.test", ".idx")));
  ASSERT_TRUE(platform::RemoveFile(Path("g.test", ".ini")));
  // A record far above the others, one naming the group only inside another name, and a rewrite of 9.
  const std::string tail = Record(Art(500, "far")) + Record("Xref: h x.g.test:7\r\n\r\nbody\r\n") +
                           Record(Art(9, "nine, rewritten"));
  ASSERT_TRUE(platform::AppendToFile(Path("g.test", ".dat"), tail));
  Logged();
  TArticleFile f("g.test");
  ASSERT_TRUE(f.Open(kMode));
  const std::string log = Logged();
  EXPECT_NE(log.find("Auto-reindex of g.test started due to missing index-file."), std::string::npos);
  EXPECT_NE(log.find("Auto-reindex of g.test done; 5 articles recovered."), std::string::npos);
  ASSERT_EQ(f.ArticleCount(), 5);
  EXPECT_EQ(f.ReadArticle(4), Art(4, "four"));
  EXPECT_EQ(f.ReadArticle(9), Art(9, "nine, rewritten"));
  EXPECT_EQ(f.ReadArticle(12), Art(12, "twelve"));
  EXPECT_EQ(f.ReadArticle(500), Art(500, "far"));
  EXPECT_EQ(f.ReadArticle(501), "Xref: h x.g.test:7\r\n\r\nbody\r\n");
  EXPECT_EQ(f.LocalMin(), 1);
  EXPECT_EQ(f.LocalMax(), 501);
  EXPECT_EQ(platform::FileSize(Path("g.test", ".idx")), 40);
}

TEST_F(ArticleFileTest, CompactionAfterRewritesOfDifferentLengths) {
  TArticleFile f("g.test");
  ASSERT_TRUE(f.Open(kMode));
  f.WriteArticle(1, Art(0, "1"));
  f.WriteArticle(2, Art(0, "second"));
  f.WriteArticle(3, Art(0, "third"));
  // Article 1 now lies behind the others; moving it down in number order would overwrite article 2 unread.
  f.WriteArticle(1, Art(0, "first, rewritten much longer"));
  f.WriteArticle(3, Art(0, "3"));
  f.WriteArticle(4, Art(0, "fourth"));
  f.DeleteArticle(4);
  // The range is passed in and comes back adjusted. With article 4 deleted, the maximum falls from
  // 4 to 3.
  int32_t min = 1, max = 4;
  ASSERT_TRUE(f.Compact(0, min, max, nullptr));
  // Success leaves the group closed, because the files it had open have been replaced. Callers
  // have to open it again.
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(min, 1);
  EXPECT_EQ(max, 3);
  EXPECT_EQ(Bytes("g.test", ".dat"),
            Record(Art(0, "second")) + Record(Art(0, "first, rewritten much longer")) + Record(Art(0, "3")));
  ASSERT_TRUE(f.Open(kMode));
  EXPECT_EQ(f.ArticleCount(), 3);
  EXPECT_EQ(f.ReadArticle(1), Art(0, "first, rewritten much longer"));
  EXPECT_EQ(f.ReadArticle(2), Art(0, "second"));
  EXPECT_EQ(f.ReadArticle(3), Art(0, "3"));
  EXPECT_EQ(f.NumberAt(0), 1);  // the index stays in number order
}

TEST_F(ArticleFileTest, PurgeOfEveryArticleKeepsNumberingAboveTheOldMaximum) {
  {
    TIniFile ini(Path("g.test", ".ini"));
    ASSERT_TRUE(platform::ForceDirectories(dir_.path() + "g.test"));
    // A keep time in the group's own data.ini takes precedence over the global setting; the "3d"
    // in the log line below confirms it.
    ASSERT_TRUE(ini.WriteInteger("Setup", "purge.articles.keepdays", 3));
  }
  TArticleFile f("g.test");
  ASSERT_TRUE(f.Open(kMode));
  f.WriteArticle(118, Art(0, "a", false));  // no Message-ID: dropped by the keep-time test
  f.WriteArticle(120, Art(0, "b", false));
  EXPECT_EQ(f.LocalMin(), 1);  // the default low mark stays below the first number
  f.Purge();
  EXPECT_EQ(f.PurgeCount(), 2);
  EXPECT_NE(Logged().find("Purge g.test (3d): 2 articles purged."), std::string::npos);
  // An empty group is expressed by a minimum one above the maximum. The maximum stays at 120 so
  // that the next article gets 121 and no number that clients may have seen is given out twice.
  EXPECT_EQ(f.LocalMin(), 121);
  EXPECT_EQ(f.LocalMax(), 120);
  EXPECT_EQ(platform::FileSize(Path("g.test", ".dat")), 0);
  ASSERT_TRUE(f.Open(kMode));
  EXPECT_EQ(f.WriteArticle(0, Art(0, "c")), 121);
}

TEST_F(ArticleFileTest, KeepTimeZeroPurgesNothing) {
  Settings.purgeArticlesKeepDays = 0;
  TArticleFile f("g.test");
  ASSERT_TRUE(f.Open(kMode));
  f.WriteArticle(0, Art(0, "a", false));
  f.DeleteArticle(1);
  f.WriteArticle(0, Art(0, "b", false));
  const std::string before = Bytes("g.test", ".dat");
  // A keep time of 0 ends the purge before any compaction. Even the deleted first record stays in
  // the data file, and the group is still open, so the read below needs no new Open.
  f.Purge();
  EXPECT_EQ(f.PurgeCount(), 0);
  EXPECT_NE(Logged().find("Purge g.test (0d): 0 articles purged."), std::string::npos);
  EXPECT_EQ(Bytes("g.test", ".dat"), before);
  EXPECT_EQ(f.ReadArticle(2), Art(0, "b", false));
}

TEST_F(ArticleFileTest, CompactionDropsDamagedPointersWithWarnings) {
  {
    TArticleFile f("g.test");
    ASSERT_TRUE(f.Open(kMode));
    f.WriteArticle(1, Art(0, "one"));
    f.WriteArticle(2, Art(0, "two"));
  }
  // Index: 1 -> 0 (good), 2 -> its record, 3 -> far outside, 4 -> a record whose length word runs past the end,
  // 5 -> a record of zero bytes (no text), plus an odd trailing byte.
  const int32_t off2 = static_cast<int32_t>(4 + Art(0, "one").size());
  // With 56 bytes for each of the first two texts the offsets are 60, 120 and 127. The record at
  // 120 claims 1000 bytes, but only 9 follow its length word before the file ends.
  const int32_t off4 = off2 + static_cast<int32_t>(4 + Art(0, "two").size());
  const int32_t off5 = off4 + 4 + 3;
  ASSERT_TRUE(platform::AppendToFile(Path("g.test", ".dat"), LE32(1000) + "abc" + LE32(2) + std::string(2, '\0')));
  std::string idx = LE32(1) + LE32(0) + LE32(2) + LE32(off2) + LE32(3) + LE32(99999) + LE32(4) + LE32(off4) + LE32(5) +
                    LE32(off5) + "\x06";
  ASSERT_TRUE(platform::WriteFileAtomic(Path("g.test", ".idx"), idx));
  TArticleFile f("g.test");
  ASSERT_TRUE(f.Open(kMode));
  EXPECT_EQ(f.ArticleCount(), 6);  // the odd byte became entry 6 -> 0 (padded with zero bytes)
  EXPECT_EQ(f.ReadArticle(3), "");
  EXPECT_EQ(f.ReadArticle(4), "");
  EXPECT_EQ(f.ReadArticle(1), Art(0, "one"));
  Logged();
  int32_t min = 1, max = 6;
  // Without a callback only unusable entries are dropped. Of the six, 1 and 2 remain: 3 and 6 have
  // bad offsets, 4 a bad length, and 5 has no text.
  ASSERT_TRUE(f.Compact(0, min, max, nullptr));
  const std::string log = Logged();
  EXPECT_NE(log.find("Damaged index-pointer deleted (ArtNo=3)"), std::string::npos);
  EXPECT_NE(log.find("Damaged data-pointer deleted (ArtNo=4)"), std::string::npos);
  EXPECT_NE(log.find("Damaged index-pointer deleted (ArtNo=6)"), std::string::npos);  // a second pointer to 0
  EXPECT_EQ(Bytes("g.test", ".dat"), Record(Art(0, "one")) + Record(Art(0, "two")));
  EXPECT_EQ(platform::FileSize(Path("g.test", ".idx")), 16);
  // The upper end of the range shrinks with the entries, from 6 to the last good article.
  EXPECT_EQ(max, 2);
}

TEST_F(ArticleFileTest, PurgeDropsArticlesOlderThanTheKeepTime) {
  Settings.purgeArticlesKeepDays = 5;
  const TDateTime now = NowLocal();
  // Builds an article whose Received stamp lies the given number of days back. The age is counted
  // in whole days, so 5.5 days count as 5 and do not exceed a keep time of 5.
  auto received = [now](double daysAgo, const std::string& body) {
    return "X-Tolvane-Info: Score=0 Received=" + DateTimeToStamp(now - daysAgo) + "\r\n" + Art(0, body);
  };
  TArticleFile f("g.test");
  ASSERT_TRUE(f.Open(kMode));
  f.WriteArticle(0, received(10, "old"));
  f.WriteArticle(0, received(5.5, "five and a half days"));  // 5 whole days: kept
  f.WriteArticle(0, received(0, "new"));
  f.WriteArticle(0, "Subject: no id and no date\r\n\r\nx\r\n");
  f.WriteArticle(0, Art(0, "no stamp, no date: 1980"));
  f.WriteArticle(0, received(7, "rewritten later"));
  // The new text has another length and is appended. The age must be judged from this record and
  // not from the replaced one, which would be 7 days old.
  f.WriteArticle(6, received(1, "rewritten, now young"));
  f.Purge();
  // Dropped are 1 for its age, 4 for having neither Message-ID nor date, and 5, whose missing date
  // counts as a very old one. Articles 2, 3 and 6 stay, so the range becomes 2 to 6.
  EXPECT_EQ(f.PurgeCount(), 3);
  EXPECT_EQ(f.LocalMin(), 2);
  EXPECT_EQ(f.LocalMax(), 6);
  ASSERT_TRUE(f.Open(kMode));
  EXPECT_EQ(f.ArticleCount(), 3);
  EXPECT_EQ(f.ReadArticle(2), received(5.5, "five and a half days"));
  EXPECT_EQ(f.ReadArticle(6), received(1, "rewritten, now young"));
  f.Close();
  EXPECT_EQ(Bytes("g.test", ".dat"), Record(received(5.5, "five and a half days")) + Record(received(0, "new")) +
                                         Record(received(1, "rewritten, now young")));
}

TEST_F(ArticleFileTest, DatesOfTheGroup) {
  const TDateTime before = NowGMT();
  TArticleFile f("g.test");
  // Date values count in days, so 2.0 / 86400 allows two seconds between taking the time and
  // creating the group.
  EXPECT_NEAR(f.Created(), before, 2.0 / 86400);
  EXPECT_EQ(f.LastClientRead(), 0);
  TDateTime when = 0;
  ASSERT_TRUE(TryEncodeDateTime(2024, 5, 6, 7, 8, 9, &when));
  f.SetLastClientRead(when);
  EXPECT_EQ(TIniFile(Path("g.test", ".ini")).ReadString("Info", "LastClientRead", ""), "20240506070809");
  EXPECT_NEAR(f.LastClientRead(), when, 1e-9);
  // The stamp is changed behind the object's back. Created must return the new value, so it reads
  // the file and does not keep a copy from construction.
  ASSERT_TRUE(TIniFile(Path("g.test", ".ini")).WriteString("Info", "Created", "20200101000000"));
  TDateTime created = 0;
  ASSERT_TRUE(TryEncodeDateTime(2020, 1, 1, 0, 0, 0, &created));
  EXPECT_NEAR(f.Created(), created, 1e-9);
  TArticleFile again("g.test");  // an existing stamp is not rewritten
  EXPECT_NEAR(again.Created(), created, 1e-9);
}

// ---- crash recovery: the files as a crash leaves them, written by hand ----

TEST_F(ArticleFileTest, RecordsAfterTheIndexAreRecoveredOnOpen) {
  {
    TArticleFile f("g.test");
    ASSERT_TRUE(f.Open(kMode));
    f.WriteArticle(0, Art(1, "one"));
    f.WriteArticle(0, Art(2, "two"));
    f.WriteArticle(0, Art(3, "three"));
  }
  // Written after the last save: two articles with their Xref numbers, one without, one deleted.
  // Empty records and zero bytes (a file extended but not written) are not articles.
  ASSERT_TRUE(platform::AppendToFile(
      Path("g.test", ".dat"), Record(Art(4, "four")) + LE32(0) + Record(Art(6, "six")) + Record(Art(0, "no xref")) +
                                  Record(std::string(9, '\0')) + Record(Art(8, "deleted"), 0x80000000u) +
                                  std::string(8, '\0')));
  TArticleFile f("g.test");
  ASSERT_TRUE(f.Open(kMode));
  EXPECT_NE(Logged().find("3 articles after the end of the index of g.test recovered."), std::string::npos);
  EXPECT_EQ(f.ArticleCount(), 6);
  EXPECT_EQ(f.ReadArticle(4), Art(4, "four"));
  EXPECT_EQ(f.ReadArticle(6), Art(6, "six"));
  EXPECT_EQ(f.ReadArticle(7), Art(0, "no xref"));
  EXPECT_EQ(f.ReadArticle(8), "");
  // The number 8 of the deleted record does not count, so the next article may take it.
  EXPECT_EQ(f.LocalMax(), 7);
  int32_t min = 1, max = 7;
  const int64_t before = platform::FileSize(Path("g.test", ".dat"));
  ASSERT_TRUE(f.Compact(0, min, max, nullptr));  // the empty records go
  // What goes is 8 bytes for the zeros at the end, 13 for the record of nine zero bytes, 4 for the
  // empty record, and the deleted record with its 4-byte length word.
  EXPECT_EQ(platform::FileSize(Path("g.test", ".dat")),
            before - 8 - 13 - 4 - 4 - static_cast<int64_t>(Art(8, "deleted").size()));
  ASSERT_TRUE(f.Open(kMode));
  EXPECT_EQ(f.WriteArticle(0, Art(0, "next")), 8);
  f.Close();
  EXPECT_EQ(Ranges("g.test", "Local.Max", 0), 8);
  TArticleFile again("g.test");
  ASSERT_TRUE(again.Open(kMode));
  EXPECT_EQ(again.ArticleCount(), 7);
  EXPECT_EQ(Logged().find("recovered"), std::string::npos);  // nothing left to recover
}

TEST_F(ArticleFileTest, TornLastRecordIsCutOff) {
  {
    TArticleFile f("g.test");
    ASSERT_TRUE(f.Open(kMode));
    f.WriteArticle(0, Art(1, "one"));
  }
  // The size with just the first article is the state each row starts from and has to return to.
  const int64_t good = platform::FileSize(Path("g.test", ".dat"));
  struct Row {
    const char* what;
    std::string tail;
    int64_t keep;  // bytes of the tail that stay
  };
  // The first row promises 500 bytes and has 19, the second ends inside the length word, and the
  // third puts a complete record in front of the torn one. Only that complete record may stay;
  // cutting back to the last good end lets the next append start at a true record border.
  const Row rows[] = {
      {"text cut short", LE32(500) + "Message-ID: <x@y>\r\n", 0},
      {"length word cut short", std::string("\x10\x00", 2), 0},
      {"good record, then torn", Record(Art(2, "two")) + LE32(50) + "ab",
       4 + static_cast<int64_t>(Art(2, "two").size())},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(platform::AppendToFile(Path("g.test", ".dat"), row.tail));
    TArticleFile f("g.test");
    ASSERT_TRUE(f.Open(kMode));
    EXPECT_NE(Logged().find("Torn record at the end of"), std::string::npos);
    EXPECT_EQ(platform::FileSize(Path("g.test", ".dat")), good + row.keep);
    EXPECT_EQ(f.ArticleCount(), row.keep > 0 ? 2 : 1);
    // The number is noted before the write, because writing raises LocalMax.
    const int32_t next = f.LocalMax() + 1;
    EXPECT_EQ(f.WriteArticle(0, Art(0, "after")), next);
    EXPECT_EQ(f.ReadArticle(next), Art(0, "after"));
    // The rest of the loop removes what this row added and compacts the file to its starting size,
    // so that the next row's tail is again the only thing behind article 1.
    f.DeleteArticle(next);
    if (row.keep > 0) f.DeleteArticle(2);
    int32_t min = 1, max = 1;
    ASSERT_TRUE(f.Compact(0, min, max, nullptr));
    ASSERT_EQ(platform::FileSize(Path("g.test", ".dat")), good);
  }
}

TEST_F(ArticleFileTest, LocalMaxIsRaisedToTheHighestIndexedNumber) {
  {
    TArticleFile f("g.test");
    ASSERT_TRUE(f.Open(kMode));
    f.WriteArticle(0, Art(1, "one"));
    f.WriteArticle(0, Art(2, "two"));
    f.WriteArticle(0, Art(3, "three"));
  }
  ASSERT_TRUE(TIniFile(Path("g.test", ".ini")).WriteInteger("Ranges", "Local.Max", 1));  // an older "data.ini"
  TArticleFile f("g.test");
  ASSERT_TRUE(f.Open(kMode));
  // The index proves that number 3 was given, whatever data.ini says. Were the 1 believed, the
  // next article would get number 2 and replace one that exists.
  EXPECT_EQ(f.LocalMax(), 3);
  EXPECT_EQ(f.ReserveNumber(), 4);
}

TEST_F(ArticleFileTest, RewriteAfterTheLastSaveIsFoundAgain) {
  {
    TArticleFile f("g.test");
    ASSERT_TRUE(f.Open(kMode));
    f.WriteArticle(0, Art(1, "one"));
    f.WriteArticle(0, Art(2, "two"));
    f.Flush();
    // A copy of the state a crash leaves: the old index, the data file with the rewrite appended.
    ASSERT_TRUE(f.WriteArticle(2, Art(2, "two, rewritten")) == 2);
    // The index is read before Close because Close would save the new offset. Putting the old
    // bytes back leaves an entry for article 2 that points to the replaced record.
    std::string idx;
    ASSERT_TRUE(platform::ReadFileText(Path("g.test", ".idx"), &idx));
    f.Close();
    ASSERT_TRUE(platform::WriteFileAtomic(Path("g.test", ".idx"), idx));
  }
  TArticleFile f("g.test");
  ASSERT_TRUE(f.Open(kMode));
  // The appended record names g.test:2, so it takes over the existing entry. Counting it as a new
  // article would give 3.
  EXPECT_EQ(f.ArticleCount(), 2);
  EXPECT_EQ(f.ReadArticle(2), Art(2, "two, rewritten"));
}

TEST_F(ArticleFileTest, CopyOfFilesOfAnOpenGroupOpensWhole) {
  // The files as another process sees them while the group is open and not flushed: data written, the index
  // and "Local.Max" of the last flush.
  TArticleFile f("g.test");
  ASSERT_TRUE(f.Open(kMode));
  f.WriteArticle(0, Art(1, "one"));
  f.Flush();
  // These two writes reach the data file at once but not the index or data.ini, so the copies made
  // below hold three records and an index of one entry.
  f.WriteArticle(0, Art(2, "two"));
  f.WriteArticle(0, Art(0, "three"));
  ASSERT_TRUE(platform::ForceDirectories(dir_.path() + "g.copy"));
  for (const char* ext : {".dat", ".idx", ".ini"}) {
    std::string bytes;
    ASSERT_TRUE(platform::ReadFileText(Path("g.test", ext), &bytes));
    ASSERT_TRUE(platform::WriteFileAtomic(Path("g.copy", ext), bytes));
  }
  EXPECT_EQ(Ranges("g.copy", "Local.Max", 0), 1);
  TArticleFile copy("g.copy");
  ASSERT_TRUE(copy.Open(kMode));
  // The recovered records carry no number for "g.copy", since their Xref lines, if any, name
  // g.test. They get 2 and 3 in file order, and LocalMax rises from 1 to 3 with them.
  EXPECT_EQ(copy.ArticleCount(), 3);
  EXPECT_EQ(copy.ReadArticle(3), Art(0, "three"));
  EXPECT_EQ(copy.ReserveNumber(), 4);
}

TEST_F(ArticleFileTest, SettingsOfTheGroup) {
  // The two values differ in size and sign, so the checks below can tell which setting PullLimit
  // used.
  Settings.pullLimit = -50;
  Settings.pullLimitFirst = 30;
  TArticleFile f("g.test");
  EXPECT_EQ(f.LocalMin(), 1);
  EXPECT_EQ(f.LocalMax(), 0);
  EXPECT_EQ(f.ServerMax("news.example"), 0);
  f.SetServerMin("news.example", 10);
  f.SetServerMax("news.example", 20);
  EXPECT_EQ(f.ServerMin("news.example"), 10);
  EXPECT_EQ(f.ServerMax("news.example"), 20);
  EXPECT_EQ(f.PullLimit("news.example"), 30);  // first pull
  // The mark is kept per server in data.ini. From here on the general limit applies in place of
  // the one for a first pull.
  f.SetServerFirstPullDone("news.example");
  EXPECT_EQ(Ranges("g.test", "news.example.FirstPullDone", 0), 1);
  EXPECT_EQ(f.PullLimit("news.example"), -50);
  TIniFile ini(Path("g.test", ".ini"));
  // A value in the group's own Setup section comes before both global limits.
  ASSERT_TRUE(ini.WriteInteger("Setup", "pull.limit", 77));
  EXPECT_EQ(f.PullLimit("news.example"), 77);
  EXPECT_EQ(f.KeepDays(), 7);
  f.SetDescription("A test group");
  EXPECT_EQ(f.Description(), "A test group");
  EXPECT_EQ(f.SetupValue("type", "y"), "y");
  ASSERT_TRUE(ini.WriteString("Setup", "type", "m"));
  EXPECT_EQ(f.SetupValue("type", "y"), "m");
  // With the group closed there is no later Close to save the number, so the setter has to write
  // it to data.ini itself.
  f.SetLocalMax(5);  // closed: written through
  EXPECT_EQ(Ranges("g.test", "Local.Max", 0), 5);
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// The compaction stopped at each of its file operations in turn (that step and every later one fail, as if
// the process had died there), then the group opened again: every kept article is served under its own
// number with its own text, no deleted one comes back, and the articles the test drops are either all there
// (the run was undone) or all gone (it was completed).
TEST_F(ArticleFileTest, CompactionStoppedAtEveryStepLeavesTheOldOrTheCompactedGroup) {
  const std::map<int32_t, std::string> kept = {
      {1, Art(1, "first, rewritten much longer")}, {2, Art(2, "second")}, {5, Art(5, "fifth")}};
  const std::map<int32_t, std::string> dropped = {{3, Art(3, "drop-3")}, {6, Art(6, "drop-6")}};
  // Starts from an empty directory each time, since the run before has changed the files. The
  // rewrite of article 1 puts its record last, so the compaction meets records out of number
  // order, a deleted one and replaced text all at once.
  auto build = [&] {
    std::filesystem::remove_all(dir_.path() + "g.test");
    TArticleFile f("g.test");
    ASSERT_TRUE(f.Open(kMode));
    f.WriteArticle(1, Art(1, "1"));
    f.WriteArticle(2, Art(2, "second"));
    f.WriteArticle(3, Art(3, "drop-3"));
    f.WriteArticle(4, Art(4, "deleted"));
    f.WriteArticle(5, Art(5, "fifth"));
    f.WriteArticle(6, Art(6, "drop-6"));
    f.WriteArticle(1, Art(1, "first, rewritten much longer"));  // now behind the others
    f.DeleteArticle(4);
    f.Close();
  };
  // The callback returns true for an article that is to be dropped. The texts of 3 and 6 contain
  // "drop-", while the deleted article 4 has to go without being asked about.
  const auto test = [](const std::string& text, int32_t) { return text.find("drop-") != std::string::npos; };
  bool completedWithoutFault = false;
  int undone = 0, completed = 0;
  // Each round lets the compaction get one file operation further. The loop ends with the first
  // run that finishes before its stop is reached, and 60 is only an upper bound that keeps it from
  // running on.
  for (int step = 1; step <= 60 && !completedWithoutFault; ++step) {
    SCOPED_TRACE("stopped at file operation " + std::to_string(step));
    build();
    {
      TArticleFile f("g.test");
      int32_t min = 1, max = 6;
      test::TStopAtStep stop(step);
      (void)f.Compact(0, min, max, test);
      completedWithoutFault = !stop.Hit();
    }  // the object goes while the faults last: its close writes nothing either
    TArticleFile g("g.test");
    ASSERT_TRUE(g.Open(kMode));
    for (const auto& [number, text] : kept) EXPECT_EQ(g.ReadArticle(number), text) << number;
    EXPECT_EQ(g.ReadArticle(4), "");
    // One dropped article still present means that the whole run was undone, so both must then be
    // there with their texts. A mixture would show a group half old and half compacted.
    const bool anyDropped = g.ReadArticle(3) != "" || g.ReadArticle(6) != "";
    for (const auto& [number, text] : dropped) {
      if (anyDropped) {
        EXPECT_EQ(g.ReadArticle(number), text) << number;
      }
    }
    // Either the three kept articles or all five.
    EXPECT_EQ(g.ArticleCount(), static_cast<int32_t>(kept.size() + (anyDropped ? dropped.size() : 0)));
    (anyDropped ? undone : completed)++;
    // Opening must also clear away the files a stopped run prepared, or a later open could take
    // them for a compaction still to be completed.
    EXPECT_FALSE(platform::FileExists(Path("g.test", ".dat.new")));
    EXPECT_FALSE(platform::FileExists(Path("g.test", ".idx.new")));
    // Numbering goes on above every number ever given.
    EXPECT_EQ(g.WriteArticle(0, Art(0, "next")), 7);
  }
  // Makes sure the loop ended with an undisturbed run and not at its bound, in which case later
  // steps would have gone untested.
  EXPECT_TRUE(completedWithoutFault);
  EXPECT_GT(undone, 0);
  // The undisturbed run counts once as completed, so a value above 1 needs at least one stopped
  // run that the next open carried to its end.
  EXPECT_GT(completed, 1);  // also stops after the commit were completed by the next open
}

// A data file that cannot be synced stops the index save: the index on the disk stays the one that is true.
TEST_F(ArticleFileTest, FailedDataSyncStopsTheIndexSave) {
  TArticleFile f("g.test");
  ASSERT_TRUE(f.Open(kMode));
  f.WriteArticle(1, Art(1, "one"));
  f.Close();
  const std::string idxBefore = Bytes("g.test", ".idx");
  ASSERT_TRUE(f.Open(kMode));
  f.WriteArticle(2, Art(2, "two"));
  {
    // Syncs of data.dat fail while this object lives. SyncData and Flush each have to try one,
    // which explains the count of at least 2 below.
    test::TFailOps fail(platform::TFileOp::kSync, "data.dat");
    EXPECT_FALSE(f.SyncData());
    EXPECT_FALSE(f.Flush());
    EXPECT_GE(fail.Failed(), 2);
  }
  // An index saved now could point to a record that never reached the disk. Keeping the old one
  // costs nothing, since an open finds records behind the index by itself.
  EXPECT_EQ(Bytes("g.test", ".idx"), idxBefore);
  EXPECT_NE(Logged().find("cArtFile.Flush: " + f.PathBase() + ".dat: fsync: "), std::string::npos);
  EXPECT_TRUE(f.SyncData());
  // The failed attempt must not have marked the index as saved. Once syncing works again, this
  // Flush writes both entries, 2 * 8 = 16 bytes.
  EXPECT_TRUE(f.Flush());
  EXPECT_EQ(Bytes("g.test", ".idx").size(), 16u);
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// A batch read gives every article exactly as ReadArticle does, whatever the layout of the data file.
TEST_F(ArticleFileTest, BatchReadAgreesWithSingleReads) {
  TArticleFile f("g.test");
  ASSERT_TRUE(f.Open(kMode));
  for (int32_t n = 1; n <= 40; ++n) f.WriteArticle(n, Art(n, "article " + std::to_string(n)));
  f.WriteArticle(5, Art(5, "five, rewritten longer: now behind the others"));
  f.DeleteArticle(7);
  f.WriteArticle(9, Art(9, std::string("nul\0inside", 10)));
  f.WriteArticle(12, Art(12, std::string(300 * 1024, 'L')));  // longer than a read block
  f.WriteArticle(20, Art(20, std::string(40 * 1024, 'M')));   // longer than the first read-ahead, not a block
  f.WriteArticle(60, Art(60, "after a gap"));
  for (int32_t limit : {0, 50, 4096}) {
    for (size_t maxBytes : {size_t{1}, size_t{700}, size_t{1} << 20}) {
      SCOPED_TRACE(std::to_string(limit) + " " + std::to_string(maxBytes));
      std::string text;
      std::vector<TArticleSpan> spans;
      std::vector<int32_t> numbers;
      int rounds = 0;
      for (int64_t n = 2; n <= 61 && ++rounds < 200;) {
        n = f.ReadBatch(static_cast<int32_t>(n), 61, limit, maxBytes, &text, &spans);
        for (const TArticleSpan& s : spans) {
          int32_t stored = limit;
          const std::string want = f.ReadArticle(s.number, stored);
          EXPECT_EQ(text.substr(s.at, s.size), want) << s.number;
          EXPECT_EQ(s.stored, stored) << s.number;
          EXPECT_EQ(s.offset, f.OffsetAt(f.IndexOf(s.number))) << s.number;
          numbers.push_back(s.number);
        }
      }
      std::vector<int32_t> expected;
      for (int32_t n = 2; n <= 61; ++n) {
        if (!f.ReadArticle(n).empty()) expected.push_back(n);
      }
      EXPECT_EQ(numbers, expected);
    }
  }
  // The index entries of a range: every indexed number once, with its record's offset.
  std::vector<TIndexEntry> entries;
  f.IndexEntries(5, 60, &entries);
  std::vector<int32_t> numbers;
  for (const TIndexEntry& e : entries) {
    EXPECT_EQ(e.offset, f.OffsetAt(f.IndexOf(e.number))) << e.number;
    numbers.push_back(e.number);
  }
  std::vector<int32_t> expected;
  for (int32_t n = 5; n <= 60; ++n)
    if (f.IndexOf(n) >= 0) expected.push_back(n);
  EXPECT_EQ(numbers, expected);
}

// What is derived from the record at a number and offset stays true while StoredRecordChanges() stays: the
// count moves on whenever the text at an offset that held a record may have changed, and only then.
TEST_F(ArticleFileTest, StoredRecordChangesCountWhatChangesARecordInPlace) {
  TArticleFile f("g.test");
  ASSERT_TRUE(f.Open(kMode));
  f.WriteArticle(1, Art(1, "one"));
  f.WriteArticle(2, Art(2, "two"));
  f.Close();
  struct Step {
    const char* what;
    std::function<void()> run;
    bool counts;
  };
  // The steps run in order on one object and build on each other, so moving one changes what the
  // later ones meet. Appending and deleting do not count, because the text at an offset already in
  // use stays the same.
  const Step steps[] = {
      {"reopen unchanged", [&] { ASSERT_TRUE(f.Open(kMode)); }, false},
      {"append", [&] { f.WriteArticle(3, Art(3, "three")); }, false},
      {"rewrite with another length (appended)", [&] { f.WriteArticle(1, Art(1, "one, longer")); }, false},
      {"delete", [&] { f.DeleteArticle(3); }, false},
      {"close and reopen",
       [&] {
         f.Close();
         ASSERT_TRUE(f.Open(kMode));
       },
       false},
      {"rewrite in place (same length)", [&] { f.WriteArticle(2, Art(2, "TWO")); }, true},
      {"compaction",
       [&] {
         int32_t min = 1, max = 3;
         ASSERT_TRUE(f.Compact(0, min, max, nullptr));
       },
       true},
      {"open after the compaction", [&] { ASSERT_TRUE(f.Open(kMode)); }, false},
      {"data file changed while closed",
       [&] {
         f.Close();
         std::string bytes = Bytes("g.test", ".dat");
         // Texts end with a line end, so the third byte from the back is the last letter of the
         // last body. No length word is touched, and the file stays readable with its index.
         bytes[bytes.size() - 3] = 'X';  // the same length, another text, a new file
         ASSERT_TRUE(platform::WriteFileAtomic(Path("g.test", ".dat"), bytes));  // as another program would
         ASSERT_TRUE(f.Open(kMode));
       },
       true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // The counter is taken afresh for each step, because only its movement during that step has a
    // meaning and not its value.
    const uint64_t before = StoredRecordChanges();
    step.run();
    EXPECT_EQ(StoredRecordChanges() > before, step.counts);
  }
}

}  // namespace
}  // namespace tolvane
