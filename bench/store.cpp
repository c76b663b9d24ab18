// Store benchmark: writes 100,000 articles of about 2 KB into one group, reads them all back by number and
// compacts the group (after deleting every tenth article, so nine in ten records move), and for comparison
// writes and reads the same bytes as one plain sequential file through the same file layer.
// Usage: bench_store [count] [directory]   (default 100000 articles below $TMPDIR or /tmp)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/DateTime.h"
#include "core/Globals.h"
#include "core/IniFile.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "platform/DataFile.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "store/ArticleFile.h"

using namespace tolvane;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

void Report(const char* what, int64_t articles, int64_t bytes, double seconds) {
  std::printf("%-34s %8.3f s %10.0f articles/s %8.1f MB/s\n", what, seconds, articles / seconds, bytes / seconds / 1e6);
}

std::string MakeArticle(int32_t number, const std::string& stamp) {
  std::string t = "X-Tolvane-Info: Score=0 Received=" + stamp + "\r\n";
  t += "Message-ID: <bench." + std::to_string(number) + "@bench.invalid>\r\n";
  t += "From: Bench <bench@bench.invalid>\r\nNewsgroups: bench.group\r\n";
  t += "Subject: Benchmark article number " + std::to_string(number) + "\r\n";
  t += "Date: Mon, 21 Dec 2026 10:00:00 +0000\r\n";
  t += "Xref: localhost bench.group:" + std::to_string(number) + "\r\n\r\n";
  static const std::string line = "The quick brown fox jumps over the lazy dog; the five boxing wizards jump.\r\n";
  while (t.size() + line.size() <= 2048) t += line;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t count = argc > 1 ? std::atoi(argv[1]) : 100000;
  std::string base;
  if (argc > 2) {
    base = argv[2];
  } else {
    const char* tmp = std::getenv("TMPDIR");
    base = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolvane-bench-store-" + std::to_string(platform::ThreadId());
  }
  base = platform::IncludeTrailingSlash(base);
  std::filesystem::remove_all(base);
  if (!platform::ForceDirectories(base)) {
    std::fprintf(stderr, "cannot create %s\n", base.c_str());
    return 1;
  }
  GroupsDir = base;
  LogViewMask = 0;
  LogThreadMask = 0;
  LogFileMask = 0;

  const std::string stamp = DateTimeToStamp(NowLocal());
  std::vector<std::string> articles;
  articles.reserve(static_cast<size_t>(count));
  int64_t textBytes = 0;
  for (int32_t i = 1; i <= count; ++i) {
    articles.push_back(MakeArticle(i, stamp));
    textBytes += static_cast<int64_t>(articles.back().size());
  }
  const int64_t fileBytes = textBytes + 4LL * count;
  std::printf("%d articles, %.1f MB of text, directory %s\n", count, textBytes / 1e6, base.c_str());

  // Plain sequential file of the same records: one positioned write per record, one flush at the end.
  {
    platform::TDataFile plain;
    const std::string path = base + "plain.dat";
    if (!plain.Open(path, platform::TDataFile::TAccess::kReadWrite, false, true)) return 1;
    auto t0 = Clock::now();
    int64_t at = 0;
    for (const std::string& a : articles) {
      const uint32_t n = static_cast<uint32_t>(a.size());
      const char word[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16), 0};
      if (!plain.WriteAt(at, std::string_view(word, 4), a)) return 1;
      at += 4 + n;
    }
    if (!plain.Sync()) return 1;
    Report("plain file: write + fsync", count, fileBytes, Seconds(t0));
    t0 = Clock::now();
    at = 0;
    std::string buf;
    int64_t got = 0;
    for (const std::string& a : articles) {
      char word[4];
      if (plain.ReadAt(at, word, 4) != 4) return 1;
      buf.resize(a.size());
      got += plain.ReadAt(at + 4, buf.data(), static_cast<int64_t>(a.size()));
      at += 4 + static_cast<int64_t>(a.size());
    }
    Report("plain file: read", count, got + 4LL * count, Seconds(t0));
    plain.Close();
    platform::RemoveFile(path);
  }

  {
    TArticleFile group("bench.group");
    auto t0 = Clock::now();
    if (!group.Open(TArticleFile::kOpenReadWriteExclusive)) return 1;
    for (int32_t i = 0; i < count; ++i) {
      const int32_t number = group.ReserveNumber();
      if (group.WriteArticle(number, articles[static_cast<size_t>(i)]) != number) return 1;
    }
    const auto tClose = Clock::now();
    group.Close();
    const double closeSeconds = Seconds(tClose);
    Report("store: reserve + write + close", count, fileBytes, Seconds(t0));
    std::printf("  (close: index save, data.ini, fsync: %.3f s)\n", closeSeconds);

    t0 = Clock::now();
    if (!group.Open(TArticleFile::kOpenReadWriteExclusive)) return 1;
    const double openSeconds = Seconds(t0);
    int64_t got = 0;
    for (int32_t i = 1; i <= count; ++i) got += static_cast<int64_t>(group.ReadArticle(i).size());
    Report("store: open + read by number", count, got + 4LL * count, Seconds(t0));
    std::printf("  (open with %d index entries: %.3f s)\n", group.ArticleCount(), openSeconds);
    if (got != textBytes)
      std::printf("  read %lld bytes, expected %lld\n", static_cast<long long>(got), static_cast<long long>(textBytes));

    group.Close();

    // What the article base does for a group it does not hold open: open, one write, close (a crosspost to
    // a group nobody reads), and open, one read, close (a reader).
    const int32_t cycles = 300;
    t0 = Clock::now();
    for (int32_t i = 0; i < cycles; ++i) {
      if (!group.Open(TArticleFile::kOpenReadWriteExclusive)) return 1;
      (void)group.ReadArticle(1 + i % count);
      group.Close();
    }
    double s = Seconds(t0);
    std::printf("%-34s %8.3f ms per cycle (%d cycles, %d entries)\n", "store: open + read + close", s / cycles * 1e3,
                cycles, count);
    t0 = Clock::now();
    for (int32_t i = 0; i < cycles; ++i) {
      if (!group.Open(TArticleFile::kOpenReadWriteExclusive)) return 1;
      const int32_t number = group.ReserveNumber();
      if (group.WriteArticle(number, articles[static_cast<size_t>(i % count)]) != number) return 1;
      group.Close();
    }
    s = Seconds(t0);
    std::printf("%-34s %8.3f ms per cycle (%d cycles)\n", "store: open + write + close", s / cycles * 1e3, cycles);

    if (!group.Open(TArticleFile::kOpenReadWriteExclusive)) return 1;
    for (int32_t i = 1; i <= count; i += 10) group.DeleteArticle(i);
    group.Close();
    Settings.purgeArticlesKeepDays = 3650;
    t0 = Clock::now();
    group.Purge();  // compaction with the keep-time test of every article
    Report("store: purge (compact, 90% moved)", count, fileBytes, Seconds(t0));
    if (!group.Open(TArticleFile::kOpenReadWriteExclusive)) return 1;
    std::printf("  after purge: %d articles, data file %.1f MB\n", group.ArticleCount(),
                platform::FileSize(group.PathBase() + ".dat") / 1e6);
    group.Close();
  }
  // What writing "Local.Max" through to "data.ini" for every reserved number would cost (the settings file
  // is replaced atomically and flushed at every write).
  {
    TIniFile ini(base + "scratch.ini");
    const int32_t writes = 200;
    auto t0 = Clock::now();
    for (int32_t i = 1; i <= writes; ++i) (void)ini.WriteInteger("Ranges", "Local.Max", i);
    const double each = Seconds(t0) / writes;
    std::printf("data.ini write-through: %.3f ms per write, %.1f s for %d numbers\n", each * 1e3, each * count, count);
  }
  std::filesystem::remove_all(base);
  return 0;
}
