// News history benchmark: fills a history with 1,000,000 entries (16 chunks), saves it, loads it again as at
// start, and measures ContainsMID (half known, half unknown Message-IDs) and AddEntryIfNew of new Message-IDs
// on the full table, and the memory the chunks hold per entry. Then SaveArticle throughput of the article
// base for articles to one group and crossposted to three groups.
// Usage: bench_history [entries] [articles] [directory]   (defaults 1000000, 5000, below $TMPDIR or /tmp)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/ProcessObjects.h"
#include "config/CfgTolvane.h"
#include "core/Directories.h"
#include "core/Globals.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "history/NewsHistoryRecords.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "store/Article.h"
#include "store/ArticleBase.h"
#include "store/Notices.h"

using namespace tolvane;

namespace {

using Clock = std::chrono::steady_clock;

// Takes the difference on the steady clock, so a change of the system time during a long phase
// cannot distort a result.
double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// The same index gives the same Message-ID, and the phases below rely on that: the fill uses 0 to
// entries-1, the unknown lookups start at `entries`, and the three groups of new adds start at 2,
// 3 and 4 times `entries`. The largest synced group takes 16,000 IDs, so these ranges stay apart
// from 16,000 entries upwards.
std::string Mid(int64_t i) { return "<" + std::to_string(i) + ".bench@history.bench.invalid>"; }

int64_t AllocatedBytes(const TNewsHistoryRecords& h) {
  int64_t bytes = 0;
  for (int32_t c = 0; c < h.ChunkCount(); ++c) bytes += h.AllocatedBytes(c);
  return bytes;
}

// The rate is n / seconds, so 50,000 adds in 0.5 s print as 100,000 /s.
void Rate(const char* what, int64_t n, double seconds) {
  std::printf("%-44s %9.3f s %12.0f /s\n", what, seconds, n / seconds);
}

// Pads the body with whole 76-byte lines while the text stays within 2048 bytes, so articles are
// nearly equal in size (1973 to 2048 bytes). `groups` is part of the Message-ID, so article 7 for
// one group and article 7 for three groups are different articles to the history.
std::string ArticleText(int32_t i, const std::string& groups) {
  std::string t = "From: Bench <bench@bench.invalid>\r\nNewsgroups: " + groups + "\r\n";
  t += "Subject: Benchmark article " + std::to_string(i) + "\r\nMessage-ID: <art" + std::to_string(i) + "." + groups +
       "@bench.invalid>\r\nDate: Mon, 21 Dec 2026 10:00:00 +0000\r\n\r\n";
  static const std::string line = "The quick brown fox jumps over the lazy dog; the five boxing wizards jump.\r\n";
  while (t.size() + line.size() <= 2048) t += line;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t entries = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const int32_t articles = argc > 2 ? std::atoi(argv[2]) : 5000;
  std::string base;
  if (argc > 3) {
    base = argv[3];
  } else {
    const char* tmp = std::getenv("TMPDIR");
    base = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolvane-bench-history-" + std::to_string(platform::ThreadId());
  }
  base = platform::IncludeTrailingSlash(base);
  // Deletes everything below `base`, also when the directory came from the command line, so the
  // run starts with no old history. The same directory is removed again at the end.
  std::filesystem::remove_all(base);
  std::string error;
  if (!platform::ForceDirectories(base) || !InitDirectories(base, &error)) {
    std::fprintf(stderr, "cannot set up %s %s\n", base.c_str(), error.c_str());
    return 1;
  }
  LogViewMask = 0;
  LogThreadMask = 0;
  LogFileMask = 0;
  std::printf("history of %lld entries, directory %s\n", static_cast<long long>(entries), GroupsDir.c_str());

  {
    // This first history lives in its own scope and is destroyed before the load is timed, so the
    // second object can get its entries only from the files in GroupsDir.
    auto history = std::make_unique<TNewsHistoryRecords>(GroupsDir, 4);
    const int32_t stamp = TNewsHistoryRecords::StampNow();
    auto t = Clock::now();
    // Journaled like every add, with one sync per 10,000 entries (TPending), as a bulk loader would.
    TNewsHistoryRecords::TPending pending;
    for (int64_t i = 0; i < entries; ++i) {
      history->AddEntry(Mid(i), static_cast<uint32_t>(i % 97), stamp, static_cast<int32_t>(i + 1), &pending);
      // Commits after the 10,000th, 20,000th and so on entry. With 25,000 entries that is at i =
      // 9999 and 19999, and the Commit after the loop covers the last 5,000.
      if (i % 10000 == 9999) history->Commit(pending);
    }
    history->Commit(pending);
    Rate("AddEntry while filling (sync per 10,000)", entries, Seconds(t));
    std::printf("%-44s %9.2f bytes/entry (%.1f MB)\n", "memory after filling", 1.0 * AllocatedBytes(*history) / entries,
                AllocatedBytes(*history) / 1e6);
    t = Clock::now();
    history->SaveFile();
    std::printf("%-44s %9.3f s\n", "SaveFile (all 16 chunks, fsync)", Seconds(t));
    history.reset();  // saves nothing more
  }

  auto t = Clock::now();
  // The constructor does the loading, so timing it is the whole measurement. The files were
  // written moments ago and can come from the page cache rather than from the disk.
  auto history = std::make_unique<TNewsHistoryRecords>(GroupsDir, 4);
  std::printf("%-44s %9.3f s (%d entries)\n", "load at start", Seconds(t), history->TotalCount());
  std::printf("%-44s %9.2f bytes/entry (%.1f MB)\n", "memory after load", 1.0 * AllocatedBytes(*history) / entries,
              AllocatedBytes(*history) / 1e6);

  const int64_t lookups = 1000000;
  int64_t found = 0;
  t = Clock::now();
  // Odd i asks for a filled entry and even i for one never added: i = 7 looks up Mid(3), i = 6
  // looks up Mid(entries + 6). The modulo wraps the known half when there are fewer than 500,000
  // entries.
  for (int64_t i = 0; i < lookups; ++i)
    found += history->ContainsMID(Mid(i % 2 ? (i / 2) % entries : entries + i)) ? 1 : 0;
  Rate("ContainsMID (half known)", lookups, Seconds(t));
  // Exactly the odd half must be found; another count means that lookups missed entries or matched
  // wrong ones.
  if (found != lookups / 2) std::printf("  unexpected: %lld found\n", static_cast<long long>(found));

  // Every new entry is synced to the journal before AddEntryIfNew returns: one thread pays one sync per
  // entry, eight threads share them.
  const int64_t adds = 50000, syncedAdds = 2000;
  t = Clock::now();
  for (int64_t i = 0; i < syncedAdds; ++i)
    history->AddEntryIfNew(Mid(entries * 2 + i), 5, 0, static_cast<int32_t>(i + 1));
  Rate("AddEntryIfNew (new, synced, 1 thread)", syncedAdds, Seconds(t));
  t = Clock::now();
  {
    std::vector<std::thread> threads;
    for (int k = 0; k < 8; ++k)
      threads.emplace_back([&, k] {
        // Each thread gets its own block of IDs (k = 3 starts at entries * 3 + 6000), so no add is
        // turned into a duplicate by another thread.
        for (int64_t i = 0; i < syncedAdds; ++i)
          history->AddEntryIfNew(Mid(entries * 3 + k * syncedAdds + i), 5, 0, static_cast<int32_t>(i + 1));
      });
    for (std::thread& th : threads) th.join();
  }
  Rate("AddEntryIfNew (new, synced, 8 threads)", 8 * syncedAdds, Seconds(t));
  t = Clock::now();
  {
    TNewsHistoryRecords::TPending pending;
    for (int64_t i = 0; i < adds; ++i)
      history->AddEntryIfNew(Mid(entries * 4 + i), 5, 0, static_cast<int32_t>(i + 1), &pending);
    // Inside the timed part, because the adds above left their sync to this call.
    history->Commit(pending);
  }
  Rate("AddEntryIfNew (new, one sync at the end)", adds, Seconds(t));
  t = Clock::now();
  // Measures the duplicate path: these IDs come from the fill, which holds for all 50,000 of them
  // from 50,000 entries upwards.
  for (int64_t i = 0; i < adds; ++i) history->AddEntryIfNew(Mid(i), 5, 0, static_cast<int32_t>(i + 1));
  Rate("AddEntryIfNew (known Message-IDs)", adds, Seconds(t));
  t = Clock::now();
  history->SaveFile();
  std::printf("%-44s %9.3f s\n", "SaveFile after the adds", Seconds(t));
  // The history has to be gone before its directory is deleted and created anew for the article
  // base.
  history.reset();

  // SaveArticle throughput on a small fresh history.
  std::filesystem::remove_all(GroupsDir);
  platform::ForceDirectories(GroupsDir);
  (void)platform::WriteFileAtomic(MainDir + "Groups.hst", "bench.one\r\nbench.two\r\nbench.three\r\n");
  // The group names read here are passed to the TCfgTolvane constructor on the next line, so
  // "Groups.hst" must be written first.
  ReadInternalGroupNames(SettingsFile());
  CfgTolvane = new TCfgTolvane(InternalGroupNames());
  ArticleBase = new TArticleBase();
  NewsHistory = new TNewsHistoryRecords(GroupsDir, 4);
  for (const char* groups : {"bench.one", "bench.one,bench.two,bench.three"}) {
    std::vector<std::string> texts;
    int64_t bytes = 0;
    for (int32_t i = 0; i < articles; ++i) {
      // Texts are built before the clock starts, so the first figure covers parsing into TArticle
      // and saving, not generating.
      texts.push_back(ArticleText(i, groups));
      bytes += static_cast<int64_t>(texts.back().size());
    }
    int32_t stored = 0;
    t = Clock::now();
    for (const std::string& text : texts) {
      TArticle a(text);
      stored += ArticleBase->SaveArticle(a, "", -1, "", false, "0") ? 1 : 0;
    }
    const double s = Seconds(t);
    std::printf("SaveArticle to %-30s %9.3f s %9.0f articles/s %7.1f MB/s (%d stored)\n", groups, s, articles / s,
                bytes / s / 1e6, stored);
    // The same with the group held open by the caller, as a pull does.
    const int32_t h = ArticleBase->Open("bench.one");
    t = Clock::now();
    for (int32_t i = 0; i < articles; ++i) {
      // The offset by `articles` gives fresh Message-IDs (5000 to 9999 by default), as 0 to 4999
      // were saved just above. The text is built within the timed loop here.
      TArticle a(ArticleText(i + articles, groups));
      ArticleBase->SaveArticle(a, "bench.one", h, "", false, "0");
    }
    std::printf("  ... with bench.one held open by the caller %9.3f s %9.0f articles/s\n", Seconds(t),
                articles / Seconds(t));
    ArticleBase->Close(h);
  }
  // Releasing still writes the history, so it comes before the directory is removed.
  ReleaseProcessObjects();  // history (saved), article base, configuration
  ReleaseSettingsFile();
  std::filesystem::remove_all(base);
  return 0;
}
