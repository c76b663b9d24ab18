/*
 * Scripts run in an engine that a TScriptHost has extended with the host functions, and their
 * printed text, errors, log lines and hook calls are compared with exact strings. A test builds
 * its engine first and then the host on it, and RunScriptText collects what one run produced. The
 * article base, configuration, hooks and active task count are global, so a test that installs
 * hooks resets them and pairs ActiveTaskInc with ActiveTaskDec. print joins its arguments without
 * a separator, so several results can run together: "10" is a 1 followed by a 0.
 */
#include "script/ScriptHost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "config/CfgTolvane.h"
#include "core/Globals.h"
#include "core/Log.h"
#include "platform/FileSystem.h"
#include "script/ScriptHarness.h"
#include "store/ArticleBase.h"
#include "support/NewsStore.h"
#include "support/TestMainDir.h"

namespace tolvane {
namespace {

TEST(ScriptHost, GroupsArticlesAndTheHistory) {
  test::TNewsStore store({"local.a", "local.b"});
  LogFileMask = 0xFFFF;
  TTscEngine engine;
  TScriptHost host(engine);
  const std::string article = test::MakeArticle("local.a", "<s1@h>", "Scripted body");
  // The article becomes a string literal inside the script, which RunScriptText splits at "\n", so
  // a raw line end would cut the literal. A quote is doubled, and CR and LF leave the literal as
  // chr() calls: a, CR, LF, b turns into "a" + chr(13) + "" + chr(10) + "b".
  std::string art;
  for (char c : article) {
    if (c == '"')
      art += "\"\"";
    else if (c == '\r')
      art += "\" + chr(13) + \"";
    else if (c == '\n')
      art += "\" + chr(10) + \"";
    else
      art += c;
  }
  const test::TScriptRun run = test::RunScriptText(
      engine,
      "var($h, $g, $n, $art)\n$art = \"" + art +
          "\"\n"
          "print(tolgroupname(tolgroupindex(\"LOCAL.B\")), \" \", tolgroupindex(\"none\"), \" \", "
          "tolgroupopen(\"none\"))\n"
          "print(tolartimport($art), tolartimport(\"no header end\"))\n"
          "$h = tolgroupopen(\"local.a\")\n"
          "print(tolartcount($h), \" \", tolartnomin($h), \" \", tolartnomax($h))\n"
          "print(pos(\"Scripted body\", tolarttext($h, tolartnomax($h))) > 0, \" [\", tolarttext($h, 99), \"]\")\n"
          "print(tolartlocatemid(\"<s1@h>\", $g, $n), \" \", $g, \" \", $n, \" \", tolartlocatemid(\"<none@h>\"))\n"
          "print(tolartdeletemid(\"<s1@h>\"), \" \", tolartdeletemid(\"<s1@h>\"), \" \", tolartcount($h))\n"
          "tolgroupclose(tolgroupopen(\"local.b\"))\n");
  EXPECT_EQ(run.errors.size(), 0u) << (run.errors.empty() ? "" : run.errors[0]);
  // Line by line: the group name is found regardless of case and an unknown group gives -1; the
  // import succeeds (1) and text without a header end fails (0); count, lowest and highest number
  // are 1; article 99 yields empty text. Locating and deleting by message-id return 0 on success
  // and -1 when the id is unknown, as it is on the second delete.
  EXPECT_EQ(run.printed, "local.b -1 -1\n10\n1 1 1\n1 []\n0 local.a 1 -1\n0 -1 0\n");
  // The handle of local.b was closed by the script, so the one left is that of local.a.
  ASSERT_EQ(engine.OpenedGroups().size(), 1u);
  // This call closes what the script left open and writes the two log lines checked below, so the
  // log must be read after it.
  engine.ReleaseResources();
  const std::string log = store.dir().ReadLog();
  EXPECT_NE(log.find("{test.tsc} 1 newsgroup(s) were opened in script, but not closed!"), std::string::npos);
  EXPECT_NE(log.find("{test.tsc} !> Group local.a was closed automaticly."), std::string::npos);
}

TEST(ScriptHost, PathsTasksLoginsAndHooks) {
  test::TTestMainDir dir;
  LogFileMask = 0xFFFF;
  // The result encodes both arguments in order: tolgetstatus(3, 5) prints 35, while swapped
  // arguments would print 53.
  ScriptHostHooks().getStatus = [](int32_t type, int32_t kind) { return type * 10 + kind; };
  TTscEngine engine;
  TEvent stop;
  engine.SetStopEvent(&stop);
  TScriptHost host(engine);
  // One active task makes the engine see a busy program: the thread count is 1 and tolisidle gives
  // 0.
  ActiveTaskInc();
  test::TScriptRun run = test::RunScriptText(
      engine,
      "print(tolpath() == \"" + MainDir + "\", toltscpath() == \"" + ScriptsDir +
          "\", len(tolversion()) > 0)\n"
          "print(tolthreadcount(), tolisidle(), tolwaitidle(0), tolwaitidle(600), \" \", tolgetstatus(3, 5), \" \", "
          "tolmessage(9, 1))\n"
          "print(tolsetlogin(\"news.a\", \"$3\", \"\"), \" \", tolmine())\nquit\nsub tolmine\n  "
          "return(\"sub\")\nendsub");
  ActiveTaskDec();
  ResetScriptHostHooks();
  EXPECT_EQ(run.errors.size(), 0u) << (run.errors.empty() ? "" : run.errors[0]);
  // "1011" is thread count 1, not idle 0, and two waits that return 1 because the task is still
  // active when their time is up. The -1 of tolsetlogin comes from the slot "$3", which has no
  // login, and tolmine shows that a script's own sub may start with "tol".
  EXPECT_EQ(run.printed, "111\n1011 35 -1\n-1 sub\n");
  EXPECT_NE(dir.ReadLog().find("Missing username/password for \"$3\"!"), std::string::npos);
  // With the task gone, tolwaitidle returns 0 without needing a time limit. The surplus argument
  // of tolversion is an error in the second line, so the output of the first line is kept.
  run = test::RunScriptText(engine, "print(tolwaitidle(), tolisidle())\nprint(tolversion(1))");
  EXPECT_EQ(run.printed, "01\n");
  EXPECT_EQ(run.errors.at(0), "7: Too many parameters (max. 0): tolversion");
  // A waiting script ends its wait when the stop event is signalled.
  ActiveTaskInc();
  // The event is set before the run, so the result does not depend on timing. errcatch(1) does not
  // swallow the stop, which still arrives as error 1.
  stop.Set();
  run = test::RunScriptText(engine, "errcatch(1)\nprint(tolwaitidle())");
  ActiveTaskDec();
  EXPECT_EQ(run.errors, std::vector<std::string>{"1: Script stopped."});
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// A script closes only what it opened: closing a handle again, or one it never opened, leaves the group open
// for the threads that use it.
TEST(ScriptHost, GroupCloseLeavesOtherUsersOfTheGroupAlone) {
  test::TNewsStore store({"local.a"});
  // This handle stands for another user of the group and keeps its use count at 1 outside the
  // script.
  const int32_t other = ArticleBase->Open("local.a");
  ASSERT_GE(other, 0);
  TTscEngine engine;
  TScriptHost host(engine);
  const test::TScriptRun run =
      test::RunScriptText(engine,
                          "var($h)\n$h = tolgroupopen(\"local.a\")\nprint(tolgroupclose($h), tolgroupclose($h), "
                          "tolgroupclose(0), tolgroupclose(-1), tolgroupclose(99))\nprint(tolartcount($h))\n");
  EXPECT_EQ(run.errors.size(), 0u) << (run.errors.empty() ? "" : run.errors[0]);
  EXPECT_EQ(run.printed, "00000\n0\n");
  // The script's open raises the count to 2 and its first close lowers it to 1. The four further
  // closes also return 0, so the count, not the printed result, shows that they released nothing.
  EXPECT_EQ(ArticleBase->UseCount("local.a"), 1);
  ArticleBase->Close(other);
}

TEST(ScriptHost, TheReadmeGroupListing) {
  test::TNewsStore store({"local.a"});
  TTscEngine engine;
  TScriptHost host(engine);
  const test::TScriptRun run = test::RunScriptText(
      engine,
      "#!ts2\nvar($i, $h)\nfor($i, 0, tolgroupcount() - 1)\n  $h = tolgroupopen(tolgroupname($i))\n"
      "  print(tolgroupname($i), \": \", tolartcount($h), \" articles\")\n  tolgroupclose($h)\nendfor\n");
  EXPECT_EQ(run.errors.size(), 0u) << (run.errors.empty() ? "" : run.errors[0]);
  // A search instead of a comparison lets the listing contain other groups too. The upper bound of
  // for is included, hence the count minus 1 in the script.
  EXPECT_NE(run.printed.find("local.a: 0 articles\n"), std::string::npos) << run.printed;
  EXPECT_TRUE(engine.OpenedGroups().empty());
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

TEST(ScriptHost, TransfersMaintenanceAndScoresThroughTheirHooks) {
  test::TNewsStore store({"local.a"});
  ASSERT_TRUE(platform::WriteFileAtomic(MainDir + "Server.hst", "news.a,119\r\nnews.b,119\r\n"));
  // The server list is read from Server.hst, so the file has to be written before this call.
  CfgTolvane->LoadAll();
  CfgTolvane->SetQueuedJobsCounter([](const std::string&) { return 3; });
  ASSERT_TRUE(platform::WriteFileAtomic(NewsOutDir + "1.msg", "x"));
  std::vector<std::string> calls;
  // The hooks are global and capture the local vector calls by reference, so they must be reset
  // before this test returns.
  TScriptHostHooks& h = ScriptHostHooks();
  h.jobsPull = [&calls](const std::string& s, const std::string& re) {
    calls.push_back("pull " + s + " [" + re + "]");
    return 2;
  };
  h.startNewsJobsThread = [&calls](const std::string& s) {
    calls.push_back("thread " + s);
    return true;
  };
  h.startNewsPost = [&calls](const std::string& list) {
    calls.push_back("post " + list);
    return true;
  };
  h.startPurge = [&calls](int32_t o, const std::string& g) {
    calls.push_back("purge " + std::to_string(o) + " [" + g + "]");
    return true;
  };
  // The password parameter has no name and is left out of the record. Arguments the script omits
  // arrive here as defaults: the call with three arguments is recorded with "admin", "*" and "?".
  h.startFetchMail = [&calls](const std::string& s, const std::string& p, const std::string& u, const std::string&,
                              const std::string& d, const std::string& f, const std::string& l) {
    calls.push_back("fetch " + s + " " + p + " " + u + " " + d + " " + f + " " + l);
    return true;
  };
  // The flag separates the two mail functions: tolsendmail passes false and an empty user, which
  // leaves the double space in "25  sel", and tolsendmailauth passes true.
  h.startSendMail = [&calls](const std::string& s, const std::string& p, const std::string& u, const std::string&,
                             const std::string& from, bool auth) {
    calls.push_back("send " + s + " " + p + " " + u + " " + from + (auth ? " auth" : ""));
    return true;
  };
  h.startRebuildHistory = nullptr;  // no hook: -1
  // A missing hook of a function that returns text gives an empty string, printed as "[]", and not
  // -1.
  h.scoreList = nullptr;
  // The text stored through the pointer reaches the script in $log, and 42 is handed through as
  // the function's result.
  h.scoreTest = [](const std::string& g, const std::string& a, std::string* log) {
    *log = g + ":" + a;
    return 42;
  };
  TTscEngine engine;
  TScriptHost host(engine);
  const test::TScriptRun run = test::RunScriptText(
      engine,
      "var($log)\nprint(tolnewspull(\"News.A,119\"), tolnewspull(\"news.a,120\"), tolnewspull())\n"
      "print(tolnewspost(\"News.B,119\"), tolpurge(), tolpurge(3, \"local.a\"), tolrebuildhistory())\n"
      "print(tolfetchmail(\"\"), tolfetchmail(\"pop.x\", \"110\", \"me\"), tolsendmail(\"\"), "
      "tolsendmail(\"smtp.x\", \"25\", \"sel\"), tolsendmailauth(\"smtp.x\", \"587\", \"u\", \"p\", \"sel\"))\n"
      "print(tolmailexchange(), \" \", tolscoretest(\"local.a\", \"text\", $log), \" \", $log, \" [\", "
      "tolscorelist(\"local.a\"), \"] \", tolnewsjobsclear(), \" \", tolrasdial(\"isp\", \"$3\"), tolrashangup())");
  // tolpurge returned 0 in the first run, but with a task active it gives -1 and does not reach
  // its hook, so calls gains no further purge entry.
  ActiveTaskInc();
  const test::TScriptRun busy = test::RunScriptText(engine, "print(tolpurge(), tolrebuildgloballists())");
  ActiveTaskDec();
  ResetScriptHostHooks();
  EXPECT_EQ(run.errors.size(), 0u) << (run.errors.empty() ? "" : run.errors[0]);
  // The third line, "-10-100", reads -1, 0, -1, 0, 0: an empty server name is refused by
  // tolfetchmail and tolsendmail, and the complete calls succeed.
  EXPECT_EQ(run.printed, "000\n000-1\n-10-100\n-1 42 local.a:text [] 0 -1-1\n");
  EXPECT_EQ(busy.printed, "-1-1\n");
  // A pull queues the jobs of a server before it starts the thread for it, and uses the configured
  // spelling news.a for "News.A". tolnewspost passes its argument on unchanged. tolpurge without
  // arguments sends 15 and an empty group.
  EXPECT_EQ(calls, (std::vector<std::string>{"pull news.a []", "thread news.a", "pull news.a []", "thread news.a",
                                             "pull news.b []", "thread news.b", "post News.B,119", "purge 15 []",
                                             "purge 3 [local.a]", "fetch pop.x 110 me admin * ?", "send smtp.x 25  sel",
                                             "send smtp.x 587 u sel auth"}));
}

// Runs a scheduling script in the engine with the host functions for about 200 ms, then stops it.
test::TScriptRun RunUntilStopped(const std::string& text) {
  TTscEngine engine;
  TScriptHost host(engine);
  TEvent stop;
  engine.SetStopEvent(&stop);
  test::TScriptRun run;
  // atexecute keeps the script running, so it needs a thread of its own. run is written there and
  // may be read here only after the join.
  std::thread runner([&] { run = test::RunScriptText(engine, text); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop.Set();
  runner.join();
  return run;
}

// Whether nightly runs depends on the time of day, so the test checks just that the stop is the
// one error.
TEST(ScriptHost, TheReadmeNightlyPurgeWaitsForItsWindow) {
  const test::TScriptRun run = RunUntilStopped(
      "#!ts2\natadd(nightly, \"03:00\", \"03:59\", \"1111111\", 60, 0)\natexecute()\nquit\n"
      "sub nightly\n  tolwaitidle()\n  addlog(\"nightly purge: \" + str(tolpurge()), 4)\n"
      "  return(0)\nendsub\n");
  EXPECT_EQ(run.errors, std::vector<std::string>{"1: Script stopped."});
}

TEST(ScriptHost, TheReadmeScheduledTransferRunsItsSub) {
  const test::TScriptRun run = RunUntilStopped(
      "#!ts2\natadd(transfer, \"00:00\", \"23:59\", \"1111111\", 30)\natexecute()\nquit\n"
      "sub transfer\n  tolnewspull()\n  tolmailexchange()\n  tolwaitidle()\n  print(\"ran\")\n"
      "  return(0)\nendsub\n");
  // The window covers the day, so the sub runs at once, and the interval keeps it from running
  // again within the 200 ms. The results of the two transfer calls are ignored by the script and
  // raise no error.
  EXPECT_EQ(run.printed, "ran\n");
  EXPECT_EQ(run.errors, std::vector<std::string>{"1: Script stopped."});
}

}  // namespace
}  // namespace tolvane
