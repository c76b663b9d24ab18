// Directory resolution, settings loading, the log and the language texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/Directories.h"
#include "core/Globals.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "support/FileFaults.h"
#include "support/TestMainDir.h"

namespace tolvane {
namespace {

// The base directory is "/m" in each row, and each result ends in exactly one slash: "Log2"
// becomes "/m/Log2/", while "/abs/x/" keeps the slash it has and gains no second one. The default
// plays a part only when the value is empty.
TEST(Directories, ResolveOneKey) {
  struct Row {
    const char* value;
    const char* def;
    const char* want;
  };
  const Row rows[] = {
      {"Log2", "/m/Logs", "/m/Log2/"},  // relative to the base
      {"/abs/Log2", "/m/Logs", "/abs/Log2/"},
      {"/abs/x/", "/m/Logs", "/abs/x/"},
      {"", "/m/Logs", "/m/Logs/"},  // empty gives the default
      {"a/b", "/m/Logs", "/m/a/b/"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    EXPECT_EQ(ResolveDirectory(r.value, r.def, "/m"), r.want);
  }
}

// The fixture gets the ini text, and the directory globals are already resolved from it when the
// first check runs. Mail.Out follows the Mails key, so "Mails=M" moves it to "M/Mail.Out/", while
// News.Out hangs below the groups directory, which has no key here.
TEST(Directories, InitCreatesWorkingDirectoriesAndHonoursKeys) {
  test::TTestMainDir dir("[Directories]\r\nLogs=Log2\r\nScripts=/nonexistent-scripts\r\nMails=M\r\n");
  EXPECT_EQ(LogsDir, MainDir + "Log2/");
  EXPECT_EQ(ScriptsDir, "/nonexistent-scripts/");
  EXPECT_EQ(ModulesDir, ScriptsDir);  // Modules defaults to the scripts directory
  EXPECT_EQ(MailOutDir, MainDir + "M/Mail.Out/");
  EXPECT_EQ(NewsOutDir, GroupsDir + "News.Out/");
  for (const std::string* d : {&LogsDir, &ServerDir, &GroupsDir, &MailsDir, &NewsOutDir, &NewsErrDir, &MailOutDir})
    EXPECT_TRUE(platform::DirectoryExists(*d)) << *d;
  EXPECT_FALSE(platform::DirectoryExists(ScriptsDir));  // scripts and modules are not created
  EXPECT_EQ(InstanceMutexName().rfind("mutexTolvane.App._", 0), 0u);
  // Position 17 is the underscore that ends the fixed prefix. The search has to start there
  // because the prefix itself holds capitals and dots, which the rest of the name must not
  // contain.
  EXPECT_EQ(InstanceMutexName().find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_", 17), std::string::npos);
}

// The view mask is read as hexadecimal and the maximum is kept within 10 to 9999: 5 is raised to
// 10 and 20000 cut to 9999. Text that is no number gives 0 for the mask but the default 500 for
// the maximum, and a missing mask gives 0xC880. A trace setting that fails its check ends up
// empty.
TEST(Settings, MasksClampsAndChecks) {
  struct Row {
    const char* ini;
    uint16_t view;
    int32_t viewMax;
    const char* trace;
  };
  const Row rows[] = {
      {"log.view.mask=8000\r\nlog.view.max=5\r\nnews.addxhtrace=X-Trace\r\n", 0x8000, 10, "X-Trace"},
      {"log.view.mask=xyz\r\nlog.view.max=20000\r\nnews.addxhtrace=Trace\r\n", 0, 9999, ""},
      {"log.view.max=abc\r\nnews.addxhtrace=X-Trace2\r\n", 0xC880, 500, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ini);
    // A new main directory for each row keeps one row's ini values and log messages from reaching
    // the next one.
    test::TTestMainDir dir(std::string("[Setup]\r\n") + r.ini);
    LoadSettings(TSettingsPart::All);
    EXPECT_EQ(LogViewMask, r.view);
    EXPECT_EQ(LogViewMax, r.viewMax);
    EXPECT_EQ(Settings.newsAddXhTrace.Get(), r.trace);
    // The message is looked for only where the row sets the key and expects it to be refused. The
    // first row's "X-Trace" is accepted, so it has no message to find.
    if (std::string(r.trace).empty() && std::string(r.ini).find("addxhtrace") != std::string::npos) {
      EXPECT_NE(dir.ReadLog().find("Invalid news.addxhtrace-setting in Tolvane.ini!"), std::string::npos);
    }
  }
}

// The order of the parts matters here, because two of them set generateMID. The ini asks for
// generated IDs but leaves FQDN empty, so the Mail part ends with 0 and the Local part with 1.
TEST(Settings, ReloadFqdnRuleAndRemovedKeys) {
  test::TTestMainDir dir("[Setup]\r\nlocal.port.nntp=1119\r\ngenerate.MID=1\r\nFQDN=\r\n");
  LoadSettings(TSettingsPart::All);
  EXPECT_EQ(Settings.localPortNntp, 1119);
  EXPECT_EQ(Settings.generateMID, 1);  // All: the Local part, read after the Mail part, reads the key again
  LoadSettings(TSettingsPart::Mail);
  EXPECT_EQ(Settings.generateMID, 0);  // Mail part: no FQDN switches generated Message-IDs off
  LoadSettings(TSettingsPart::Local);
  EXPECT_EQ(Settings.generateMID, 1);
  // The new ini drops both the port and generate.MID and names a host, so the reload has to forget
  // the old port instead of keeping the last value read. The host also shows up in xrefHost, which
  // has no setting of its own in this text.
  dir.WriteIni("[Setup]\r\nFQDN=news.example.org\r\n[Stats]\r\nLastInfoMsg=01.01.2000\r\n");
  LoadSettings(TSettingsPart::All);
  EXPECT_EQ(Settings.localPortNntp, 119);  // key removed: its default again
  EXPECT_EQ(Settings.xrefHost.Get(), "news.example.org");
  EXPECT_NE(SettingsFile().ReadString("Stats", "LastInfoMsg", ""), "01.01.2000");  // statistics day noted
}

TEST(Log, MasksAndRotation) {
  test::TTestMainDir dir("[Setup]\r\nlog.file.max=2\r\n");
  Log(kLogDebug, "not in any mask");
  EXPECT_FALSE(platform::FileExists(LogsDir + "0.log"));  // no output, no rotation
  // With a maximum of 2, four runs leave three files: run 3 in "0.log", run 2 in "1.log" and run 1
  // in "2.log". Run 0 is pushed out, which is why "3.log" must not exist.
  for (int run = 0; run < 4; ++run) {
    MarkLogRotationDue();  // each run of the program starts a fresh "0.log"
    Log(kLogError, "run " + std::to_string(run));
  }
  EXPECT_TRUE(platform::FileExists(LogsDir + "0.log"));
  EXPECT_TRUE(platform::FileExists(LogsDir + "2.log"));
  EXPECT_FALSE(platform::FileExists(LogsDir + "3.log"));
  EXPECT_NE(dir.ReadLog().find("} run 3\r\n"), std::string::npos);

  // The older files are removed first, so that a "1.log" or "2.log" found below could only come
  // from the rotation with a maximum of 0.
  platform::RemoveFile(LogsDir + "1.log");
  platform::RemoveFile(LogsDir + "2.log");
  dir.WriteIni("[Setup]\r\nlog.file.max=0\r\n");
  MarkLogRotationDue();
  Log(kLogError, "only file");
  EXPECT_TRUE(platform::FileExists(LogsDir + "0.log"));
  EXPECT_FALSE(platform::FileExists(LogsDir + "1.log"));
  EXPECT_FALSE(platform::FileExists(LogsDir + "2.log"));

  LogFileMask = 0;
  platform::RemoveFile(LogsDir + "0.log");
  Log(kLogError, "no file");
  EXPECT_FALSE(platform::FileExists(LogsDir + "0.log"));
}

// "0.log" stays open between lines; a file another program removed comes back at the next reload.
TEST(Log, FileStaysOpenAndIsRecreatedAfterAReload) {
  test::TTestMainDir dir;
  MarkLogRotationDue();
  Log(kLogError, "first");
  Log(kLogError, "second");
  EXPECT_NE(dir.ReadLog().find("} first\r\n"), std::string::npos);
  EXPECT_NE(dir.ReadLog().find("} second\r\n"), std::string::npos);
  ASSERT_TRUE(platform::RemoveFile(LogsDir + "0.log"));
  // The log still holds the removed file open, so this line goes there and the name does not come
  // back. Only ReopenLogFile makes the next line create "0.log" again.
  Log(kLogError, "into the removed file");
  EXPECT_FALSE(platform::FileExists(LogsDir + "0.log"));
  ReopenLogFile();
  Log(kLogError, "after the reload");
  EXPECT_NE(dir.ReadLog().find("} after the reload\r\n"), std::string::npos);
  {
    // A line the file cannot take is not lost silently (it goes to standard error) and the next one works.
    test::TFailOps full(platform::TFileOp::kWrite, "0.log");
    Log(kLogError, "disk full");
    EXPECT_GE(full.Failed(), 1);
  }
  // The simulated write failure ended with the block above, so this line shows that one failed
  // write does not leave the log unusable.
  Log(kLogError, "space again");
  EXPECT_NE(dir.ReadLog().find("} space again\r\n"), std::string::npos);
}

// A thread that holds its file lines back writes them later in one piece, in their order; the other outputs
// have them at once, and other threads' lines are not held.
TEST(Log, HeldFileLinesAreWrittenTogetherInTheirOrder) {
  test::TTestMainDir dir;
  MarkLogRotationDue();
  Log(kLogError, "before");
  HoldLogFileLines(true);
  Log(kLogInfo, "held one");
  // Holding a line must not bypass the file mask. This one is checked again after the held lines
  // are written, where it must still be absent.
  Log(kLogDebug, "in no file mask");
  Log(kLogError, "held two");
  // The hold belongs to the thread that asked for it. Joining before the log is read makes sure
  // the other thread's line has been logged by then.
  std::thread other([] { Log(kLogError, "other thread"); });
  other.join();
  std::string log = dir.ReadLog();
  EXPECT_EQ(log.find("held"), std::string::npos);
  EXPECT_NE(log.find("} other thread\r\n"), std::string::npos);
  // Logged lines reach the on-screen list only through this transfer, so it has to come before the
  // snapshot.
  LogDisplayTransfer();
  const std::vector<TLogLine> shown = LogDisplaySnapshot();
  EXPECT_TRUE(
      std::any_of(shown.begin(), shown.end(), [](const TLogLine& l) { return l.text.ends_with("} held two"); }));
  // This writes what has been collected so far but does not end the hold: "held three" below is
  // held again until HoldLogFileLines(false).
  WriteHeldLogFileLines();
  log = dir.ReadLog();
  const size_t one = log.find("} held one\r\n"), two = log.find("} held two\r\n");
  ASSERT_NE(one, std::string::npos);
  ASSERT_NE(two, std::string::npos);
  EXPECT_LT(one, two);
  EXPECT_EQ(log.find("in no file mask"), std::string::npos);
  Log(kLogError, "held three");
  HoldLogFileLines(false);  // writes what is held
  Log(kLogError, "not held");
  log = dir.ReadLog();
  // If "held three" were missing, find would give npos, the largest value, and this check would
  // fail. A missing "not held" would let it pass, hence the separate check that follows.
  EXPECT_LT(log.find("} held three\r\n"), log.find("} not held\r\n"));
  EXPECT_NE(log.find("} not held\r\n"), std::string::npos);
  // The display and warning lists outlive the test's directory, so they are emptied here to keep
  // these lines out of later tests.
  ClearLogDisplay();
  ClearLogWarnings();
}

// Forty lines of a little over 1 MiB each are logged against a limit of 12 MiB for the lists
// together. The file mask is cleared so that the 40 MiB do not go to disk as well.
TEST(Log, OnScreenListsAreBoundedInBytes) {
  test::TTestMainDir dir;
  LogFileMask = 0;
  const std::string huge(1 << 20, 'x');
  for (int i = 0; i < 40; ++i) {
    Log(kLogWarning, std::to_string(i) + huge);
    // Transfers happen at 0, 7, 14, 21, 28 and 35 only, so lines also pile up between them and the
    // limit is tested with both waiting and transferred lines.
    if (i % 7 == 0) LogDisplayTransfer();
  }
  LogDisplayTransfer();
  EXPECT_LE(LogViewBytes(), 3u * (4u << 20));
  const std::vector<TLogLine> shown = LogDisplaySnapshot(), warnings = LogWarningsSnapshot();
  ASSERT_FALSE(shown.empty());
  ASSERT_FALSE(warnings.empty());
  // A long line is cut at its end to at most 8 KiB. Its beginning survives, which is why the
  // number 39 can still be found.
  EXPECT_LE(shown.back().text.size(), 8u * 1024);
  EXPECT_NE(shown.back().text.find("} 39xxx"), std::string::npos);  // the newest lines stay
  // The caption still counts all 40 warnings, even though the lists are limited in size.
  EXPECT_EQ(LogWarningsCaption(), "40 Warnings");
  ClearLogDisplay();
  ClearLogWarnings();
  EXPECT_EQ(LogViewBytes(), 0u);
}

// Seventeen lines are logged against a maximum of 10. The caption counts just the warning and the
// error, not the fifteen information lines.
TEST(Log, LineFormatBufferAndWarnings) {
  test::TTestMainDir dir;
  LogViewMax = 10;
  for (int i = 0; i < 15; ++i) Log(kLogInfo, "line " + std::to_string(i));
  Log(kLogWarning, "w");
  Log(kLogError, "e");
  LogDisplayTransfer();
  EXPECT_LE(LogDisplaySnapshot().size(), 10u);
  EXPECT_EQ(LogWarningsCaption(), "1 Error and 1 Warning");
  const std::string log = dir.ReadLog();
  // "yyyy/mm/dd hh:nn:ss {tid} text"
  ASSERT_GE(log.size(), 22u);
  // The date and time take 19 characters, indexes 0 to 18, so the space stands at 19 and the brace
  // that opens the thread id at 20.
  EXPECT_EQ(log[4], '/');
  EXPECT_EQ(log[19], ' ');
  EXPECT_EQ(log[20], '{');
  EXPECT_NE(log.find("} line 14\r\n"), std::string::npos);
  ClearLogWarnings();
  EXPECT_EQ(LogWarningsCaption(), "");
}

TEST(Language, KeysLineBreaksAndModes) {
  EXPECT_EQ(DeriveTextKey("Connection lost"), "Connection_lost");
  // The run ": %" leaves a single dot, " (%" a single underscore, and the closing bracket nothing,
  // since separators at either end are dropped.
  EXPECT_EQ(DeriveTextKey("Posting OK: %s (%s)"), "Posting_OK.s_s");
  EXPECT_EQ(DeriveTextKey("  .x. "), "x");

  test::TTestMainDir dir;
  ASSERT_TRUE(platform::WriteFileAtomic(LanguageFileName("en"),
                                        "[Init]\r\nLanguage=English\r\n[Log/Texte]\r\nTwo=Line one^mline two\r\n"));
  // The second argument selects cached mode. "^m" in the file comes back as CR LF, and the group
  // "Log" is looked up in the section "Log/Texte".
  SetLanguage("en", true, false);
  EXPECT_EQ(GetText("Log", "Two", "x"), "Line one\r\nline two");
  EXPECT_EQ(GetText("Log", "", "Missing text"), "Missing text");
  std::string text;
  ASSERT_TRUE(platform::ReadFileText(LanguageFileName("en"), &text));
  EXPECT_EQ(text.find("Missing"), std::string::npos);  // cached mode never writes

  // Without the cache, a text that is not found is written to the file. With group and key both
  // empty it goes to "Global/Texte" under the key derived from the text, "Connection_lost".
  SetLanguage("en", false, false);
  EXPECT_EQ(GetText("", "", "Connection lost"), "Connection lost");
  TIniFile lang(LanguageFileName("en"));
  EXPECT_EQ(lang.ReadString("Global/Texte", "Connection_lost", ""), "Connection lost");
  // Back to cached mode, so that texts asked for later are not written to the language file.
  SetLanguage("en", true, false);
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// Logging also records the line as the thread's current status, under its hexadecimal id. The
// entry has to be looked up inside the thread, because it is gone once the thread has ended; name
// is read outside only after the join.
TEST(Log, ThreadStatusEntryEndsWithItsThread) {
  test::TTestMainDir dir;
  std::string name;
  std::thread t([&name] {
    Log(kLogInfo, "working");
    name = platform::ThreadIdHex();
    bool found = false;
    for (const auto& [n, v] : ThreadStatusSnapshot()) found = found || (n == name && v == "working");
    EXPECT_TRUE(found);
  });
  t.join();
  for (const auto& entry : ThreadStatusSnapshot()) EXPECT_NE(entry.first, name);
}

// Each file's content is its own former name, so every move can be traced. The numbers have wide
// gaps below a maximum of twenty million: 7 moves to 8 although nothing fills 2 to 6, and "1.log"
// has to move away before "0.log" takes its name.
TEST(Log, RotationFollowsTheFilesThatExistWhateverTheMaximum) {
  test::TTestMainDir dir("[Setup]\r\nlog.file.max=20000000\r\n");
  for (const char* name : {"0.log", "1.log", "7.log", "19999999.log", "20000000.log", "01.log", "x.log"})
    ASSERT_TRUE(platform::WriteFileAtomic(LogsDir + name, name));
  MarkLogRotationDue();
  Log(kLogError, "after the rotation");
  // A file that cannot be read gives "(missing)", which cannot be confused with any content
  // written above.
  auto content = [](const std::string& name) {
    std::string text;
    return platform::ReadFileText(LogsDir + name, &text) ? text : std::string("(missing)");
  };
  EXPECT_EQ(content("1.log"), "0.log");
  EXPECT_EQ(content("2.log"), "1.log");
  EXPECT_EQ(content("8.log"), "7.log");
  EXPECT_EQ(content("7.log"), "(missing)");
  EXPECT_EQ(content("20000000.log"), "19999999.log");  // the one numbered max was deleted first
  EXPECT_EQ(content("20000001.log"), "(missing)");
  EXPECT_EQ(content("01.log"), "01.log");  // not a numbered log file: left alone
  EXPECT_EQ(content("x.log"), "x.log");
  EXPECT_NE(dir.ReadLog().find("} after the rotation\r\n"), std::string::npos);
}

}  // namespace
}  // namespace tolvane
