/*
 * Script files are written into a temporary main directory, started by name through StartScript,
 * and judged by the return value and the log. A first line "#!ts2" sends a file to the script
 * engine, and a file without it is run as old-style commands, one per line. With true as the last
 * argument StartScript returns after the script has ended, so the log can be read right away; with
 * false the test has to wait with WaitScriptsEnded. The hooks, the prompter and the stop event are
 * global and are put back by the tests that change them.
 */
#include "script/ScriptThread.h"

#include <gtest/gtest.h>

#include "core/Globals.h"
#include "core/Log.h"
#include "core/Prompt.h"
#include "core/Utils.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "script/ScriptHost.h"
#include "support/TestMainDir.h"

namespace tolvane {
namespace {

// A failed ASSERT_TRUE leaves just this helper, so the calling test goes on and fails later at the
// missing script.
void WriteScript(const std::string& path, const std::string& text) {
  ASSERT_TRUE(platform::WriteFileAtomic(path, text));
}

TEST(ScriptThread, NewStyleRunsWithItsNameParametersAndErrorLines) {
  test::TTestMainDir dir;
  LogFileMask = 0xFFFF;
  WriteScript(ScriptsDir + "job.tsc",
              "  #!TS2  \r\nvar($i)\r\nfor($i, 0, paramcount())\r\n  print($i, \"=\", paramstr($i))\r\nendfor\r\n"
              "warning(\"careful\")\r\naddlog(\"own line\", 5, 0)\r\nnosuch()\r\n");
  // Parameters are separated by CR: "a\rb" gives paramstr(1) = a and paramstr(2) = b, and index 0
  // is the script name. The result 0 says that the script was started, not that it ended without
  // an error.
  EXPECT_EQ(StartScript("job.tsc", "a\rb", true), 0);
  const std::string log = dir.ReadLog();
  for (const char* want :
       {"Starting script: job.tsc, Wait=1", "Script started.", "{script job.tsc} Start", "{script job.tsc} > 0=job.tsc",
        "{script job.tsc} > 1=a", "{script job.tsc} > 2=b", "{script job.tsc} !> careful", "} own line",
        "{script job.tsc} Error in line 8 of script-file \"job.tsc\"",
        "{script job.tsc} Error 8: Sub not found: nosuch [TTscScriptLine]", "{script job.tsc} Error-line: nosuch()",
        "{script job.tsc} End"}) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  }
  EXPECT_EQ(log.find("Old-style"), std::string::npos);
}

TEST(ScriptThread, MissingScriptsAndUnsafeNames) {
  test::TTestMainDir dir;
  LogFileMask = 0xFFFF;
  EXPECT_EQ(StartScript("none.tsc", "", true), -1);
  // A name that is just ".." gives the same -1 as a missing script.
  EXPECT_EQ(StartScript("..", "", true), -1);
  EXPECT_NE(dir.ReadLog().find("Script \"none.tsc\" not found!"), std::string::npos);
  // A path is used as written.
  WriteScript(dir.path() + "elsewhere.tsc", "#!ts2\nprint(\"here\")\n");
  EXPECT_EQ(StartScript(dir.path() + "elsewhere.tsc", "", true), 0);
  // The log tag carries the file name alone, even when the script was started by its full path.
  EXPECT_NE(dir.ReadLog().find("{script elsewhere.tsc} > here"), std::string::npos);
}

TEST(ScriptThread, OldStyleCommands) {
  test::TTestMainDir dir;
  LogFileMask = 0xFFFF;
  // Answers message boxes with Cancel and records their captions, which name the script and the
  // line that asked.
  class TCancel : public THeadlessPrompter {
   public:
    int MessageBox(const std::string& caption, const std::string&, unsigned, int) override {
      captions.push_back(caption);
      return kIdCancel;
    }
    std::vector<std::string> captions;
  } cancel;
  TPrompter* before = SetPrompter(&cancel);
  WriteScript(ScriptsDir + "inner.tsc", "#!ts2\nprint(\"inner \", paramstr(0), \" \", paramcount())\n");
  WriteScript(ScriptsDir + "old.tsc",
              "# comment\r\n\r\nwait.delay 20\r\ncall " + ScriptsDir +
                  "inner.tsc\r\nfrobnicate\r\n"
                  "start.wait printf x > started.txt\r\nmsgbox \"Go on?\"\r\nwait.delay 60000\r\n");
  const int64_t started = platform::MonotonicMs();
  EXPECT_EQ(StartScript("old.tsc", "p", true), 0);
  // The last line would wait for 60 seconds, so a run below 20 seconds shows that it was not
  // reached.
  EXPECT_LT(platform::MonotonicMs() - started, 20000);
  // cancel is a local object, so the former prompter must be back before the test returns.
  SetPrompter(before);
  const std::string log = dir.ReadLog();
  // The called script logs under the tag of old.tsc, but its paramstr(0) is its own name and its
  // parameter count is 0. The parameter "p" given to old.tsc leads to the second warning.
  for (const char* want :
       {"{script old.tsc} WARNING: Old-style scripts will be removed in future version!",
        "{script old.tsc} WARNING: Old-style scripts cannot handle parameters!",
        "{script old.tsc} old.tsc[3]: wait.delay 20", "{script old.tsc} > inner inner.tsc 0",
        "Start process: printf x > started.txt", "Wait done: printf x > started.txt", "{script old.tsc} End"}) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  }
  EXPECT_NE(log.find("Error in line 5 of " + ScriptsDir + "old.tsc"), std::string::npos);
  EXPECT_EQ(log.find("old.tsc[8]"), std::string::npos);  // Cancel ended the script
  EXPECT_EQ(cancel.captions, std::vector<std::string>{"Tolvane: old.tsc [7]"});
  EXPECT_TRUE(platform::FileExists(MainDir + "started.txt"));  // processes start in MainDir
}

TEST(ScriptThread, OldStyleNumbers) {
  struct Row {
    const char* text;
    int32_t want;
  };
  // "$", "0x" and "&H" introduce hexadecimal digits: $1F is 16 + 15 = 31. Text that is no number,
  // a prefix without digits and a value beyond 32 bits give 0 instead of a truncated number, so a
  // caller cannot tell them from a real 0.
  const Row rows[] = {{"", 0},       {"12", 12},         {"-3", -3}, {"$1F", 31}, {"0x10", 16},
                      {"&Hff", 255}, {"0x123456789", 0}, {"abc", 0}, {"$", 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(OldStyleNumber(r.text), r.want);
  }
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

TEST(ScriptThread, ShutDownWaitsForRunningScriptsAfterTheStop) {
  test::TTestMainDir dir;
  WriteScript(ScriptsDir + "forever.tsc", "#!ts2\ndo\n  sleep(50)\nloop\n");
  // Without waiting, StartScript returns while the endless loop runs, which the next two checks
  // rely on.
  ASSERT_EQ(StartScript("forever.tsc", "", false), 0);
  EXPECT_FALSE(WaitScriptsEnded(200));
  EXPECT_EQ(RunningScriptCount(), 1);
  EvtStopScript.Set();
  EXPECT_TRUE(WaitScriptsEnded(10000));
  // The event is shared by the scripts, so one left set would also stop those of later tests.
  EvtStopScript.Reset();
  EXPECT_NE(dir.ReadLog().find("Error 1: Script stopped."), std::string::npos);
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

TEST(ScriptThread, OldStyleTransferCommandsUseTheHostOperations) {
  test::TTestMainDir dir;
  LogFileMask = 0xFFFF;
  std::vector<std::string> calls;
  TScriptHostHooks& h = ScriptHostHooks();
  // Both ways of writing the options end here: "0x3" arrives as 3, and controlrunpurge without an
  // argument arrives as 15.
  h.startPurge = [&calls](int32_t o, const std::string& g) {
    calls.push_back("purge " + std::to_string(o) + " [" + g + "]");
    return true;
  };
  h.startFetchMail = [&calls](const std::string& s, const std::string& p, const std::string& u, const std::string&,
                              const std::string& d, const std::string& f, const std::string& l) {
    calls.push_back("fetch " + s + " " + p + " " + u + " " + d + " " + f + " " + l);
    return true;
  };
  h.startSendMail = [&calls](const std::string& s, const std::string& p, const std::string&, const std::string&,
                             const std::string& from, bool auth) {
    calls.push_back("send " + s + " " + p + " " + from + (auth ? " auth" : ""));
    return true;
  };
  // DestUser is the account, optionally "," and a mail filter section. A "$" slot without a login stores
  // nothing (setlogin) or ends the script (ras.dial), after the warning.
  WriteScript(ScriptsDir + "mail.tsc",
              "fetchmail pop.x 110 me secret\nfetchmail pop.y 995 me secret bob,sect\nsendmail smtp.x 25 \"a b\"\n"
              "news.purge 0x3\ncontrolrunpurge\nnews.rebuildhistory\nsetlogin news.a $3 \"\"\n"
              "ras.dial isp $4 \"\"\nnews.purge\n");
  EXPECT_EQ(StartScript("mail.tsc", "", true), 0);
  // The hooks hold references to calls and must not outlive it. The script has already ended here,
  // because StartScript waited for it.
  ResetScriptHostHooks();
  EXPECT_EQ(calls, (std::vector<std::string>{"fetch pop.x 110 me admin * ?", "fetch pop.y 995 me bob sect ?",
                                             "send smtp.x 25 a b", "purge 3 []", "purge 15 []"}));
  const std::string log = dir.ReadLog();
  EXPECT_EQ(log.find("Error in line"), std::string::npos);  // a missing hook is no unknown command
  EXPECT_NE(log.find("Missing username/password for \"$3\"!"), std::string::npos);
  EXPECT_NE(log.find("Missing username/password for \"$4\"!"), std::string::npos);
  EXPECT_EQ(log.find("mail.tsc[9]"), std::string::npos);  // the failed dial ended the script
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

TEST(ScriptThread, AScriptStartingItselfEndlesslyIsBounded) {
  test::TTestMainDir dir;
  LogFileMask = 0xFFFF;
  // Each start waits for the script it starts, so running scripts pile up until a further start is
  // refused. That innermost runscript returns -1, its script prints "start -1" and ends, and the
  // waiting ones then finish in turn.
  WriteScript(ScriptsDir + "again.tsc", "#!ts2\nprint(\"start \", runscript(\"again.tsc\", \"\", 1))\n");
  // The refusal deep in the chain does not change the result of the outermost start, which stays
  // 0.
  EXPECT_EQ(StartScript("again.tsc", "", true), 0);
  EXPECT_TRUE(WaitScriptsEnded(30000));
  const std::string log = dir.ReadLog();
  EXPECT_NE(log.find("Cannot create Tread for Script \"again.tsc\"!"), std::string::npos);
  EXPECT_NE(log.find("> start -1"), std::string::npos);
}

}  // namespace
}  // namespace tolvane
