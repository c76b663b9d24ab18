// The application core without its main loop: close refusal, control messages, status texts, command line.
#include "app/App.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "config/CfgTolvane.h"
#include "core/Directories.h"
#include "core/Globals.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "maintenance/ThreadPurge.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "store/ArticleBase.h"
#include "support/NewsStore.h"
#include "support/TestMainDir.h"
#include "transfer/TaskThread.h"

namespace tolvane {
namespace {

// Moves on by one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(App, CloseIsRefusedWhileMaintenanceRuns) {
  test::TTestMainDir dir;
  TApp app;
  // Set by hand in place of real maintenance work. The counter is global, so it must return to 0
  // before anything else can close.
  MaintenanceCount = 1;
  EXPECT_FALSE(app.CloseRequest());
  EXPECT_NE(dir.ReadLog().find("Shutdown rejected"), std::string::npos);
  MaintenanceCount = 0;
  EXPECT_TRUE(app.CloseRequest());

  GuiIdle = false;  // busy starting work: only StopRequest is set
  StopRequest = false;
  EXPECT_EQ(app.ControlMessage(1, 0), 1);
  EXPECT_TRUE(StopRequest);
  // Once the program is idle the same message takes the other path and returns 0 instead of 1.
  GuiIdle = true;
  StopRequest = false;
  EXPECT_EQ(app.ControlMessage(1, 0), 0);
}

// The first argument selects the command, the second its variant. The counter NewsIn serves as a
// probe: clearing the log must leave it at 5, clearing the counters must bring it to 0.
TEST(App, ControlMessagesAndStatus) {
  test::TTestMainDir dir;
  TApp app;
  CounterSet(TCounter::NewsIn, 5);
  EXPECT_EQ(app.GetStatus(3, 1), 5);
  EXPECT_EQ(app.ControlMessage(2, 2), 0);  // log only
  EXPECT_EQ(app.GetStatus(3, 1), 5);
  EXPECT_EQ(app.ControlMessage(2, 1), 0);  // counters only
  EXPECT_EQ(app.GetStatus(3, 1), 0);
  EXPECT_EQ(app.ControlMessage(8, 0), 0);
  EXPECT_TRUE(StopRequest);
  // StopRequest is global and would otherwise stay set for the messages that follow.
  StopRequest = false;
  EXPECT_EQ(app.ControlMessage(6, 1), 0);
  // An unknown command returns 2, distinct from the 0 and 1 the known ones give here.
  EXPECT_EQ(app.ControlMessage(42, 0), 2);
  EXPECT_EQ(app.ControlMessage(9, 1), 1);
  {
    // While the configuration is being changed the reload is refused and nothing is read.
    const size_t loads = CountOf(dir.ReadLog(), "Configuration loaded");
    TConfigChange change;
    EXPECT_EQ(app.ControlMessage(9, 1), 0);
    EXPECT_EQ(CountOf(dir.ReadLog(), "Configuration loaded"), loads);
  }
  // The change object is gone with its block, and the reload is accepted again.
  EXPECT_EQ(app.ControlMessage(9, 1), 1);
  EXPECT_EQ(app.GetStatus(1, 1), 0);
  // Status queries answer -1 both for an unknown first number and for an unknown second one.
  EXPECT_EQ(app.GetStatus(4, 1), -1);
  EXPECT_EQ(app.GetStatus(3, 8), -1);
}

TEST(App, StatusFormatsAndOutboxCount) {
  test::TTestMainDir dir;
  EXPECT_EQ(WithThousands(0), "0");
  EXPECT_EQ(WithThousands(999), "999");
  EXPECT_EQ(WithThousands(1234567), "1,234,567");
  EXPECT_EQ(WithThousands(-1000), "-1,000");
  // The counters are global, so totals left by other tests would spoil the sum below.
  ResetCounters();
  CounterSet(TCounter::BytesIn, 3000);
  CounterSet(TCounter::BytesOut, 72);
  // 3000 bytes in and 72 out make 3072, shown as 3,072, and divided by 1024 that is 3. Names are
  // matched in either case, ^m becomes CR LF, and an unknown name such as %ZZ% stays in the text
  // as written.
  EXPECT_EQ(ExpandStatusFormat("%by/%KB^mx%ZZ%", 0), "3,072/3\r\nx%ZZ%");
  ASSERT_TRUE(platform::WriteFileAtomic(NewsOutDir + "1.msg", "x"));
  ASSERT_TRUE(platform::WriteFileAtomic(NewsOutDir + "2.msg", "x"));
  ASSERT_TRUE(platform::WriteFileAtomic(NewsOutDir + "3.tmp", "x"));
  // Only asks for a recount; the count itself is done by TimerTick, which also takes the request
  // back to 0. The .tmp file is no finished message and is left out, hence 2.
  OutboxRecountInc();
  TApp app;
  app.TimerTick();
  EXPECT_EQ(NewsOutboxCount(), 2);
  EXPECT_EQ(OutboxRecount(), 0);
  ResetCounters();
}

TEST(CommandLine, Syntax) {
  struct Row {
    std::vector<std::string> args;
    bool ok;
    std::string script, params;
    bool wait, svc;
  };
  // The script name ends the options: what follows belongs to the script, joined by CR, so a
  // trailing --main-dir needs no value there. Before the script name an unknown word with a dash
  // is an error. "--" lets the name itself begin with a dash. The switches /w and /W mean the
  // same.
  const Row rows[] = {
      {{}, true, "", "", false, false},
      {{"/w", "job.tsc", "a", "b"}, true, "job.tsc", "a\rb", true, false},
      {{"-Embedding", "/SVC", "/W", "x.tsc"}, true, "x.tsc", "", true, true},
      {{"/w", "--main-dir", "/d", "job.tsc", "-x", "--main-dir"}, true, "job.tsc", "-x\r--main-dir", true, false},
      {{"--", "-odd.tsc"}, true, "-odd.tsc", "", false, false},
      {{"--bogus"}, false, "", "", false, false},
      {{"-h"}, false, "", "", false, false},
      {{"/w", "-x", "job.tsc"}, false, "", "", false, false},
      {{"--main-dir"}, false, "", "", false, false},
      {{"--main-dir="}, false, "", "", false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args.empty() ? "(none)" : r.args[0]);
    TCommandLine cl;
    std::string error;
    ASSERT_EQ(ParseCommandLine(r.args, &cl, &error), r.ok);
    if (!r.ok) continue;
    EXPECT_EQ(cl.script, r.script);
    EXPECT_EQ(cl.parameters, r.params);
    EXPECT_EQ(cl.wait, r.wait);
    EXPECT_EQ(cl.serviceMode, r.svc);
  }
  // Options in any order; --run-script takes every word after its file as a parameter.
  TCommandLine cl;
  std::string error;
  ASSERT_TRUE(
      ParseCommandLine({"--log-stderr", "--main-dir=/d", "--run-script", "a.tsc", "--version", "p"}, &cl, &error));
  EXPECT_EQ(cl.mainDir, "/d");
  EXPECT_TRUE(cl.logStderr);
  // --version stands after the file of --run-script and is therefore a parameter, not an option.
  EXPECT_FALSE(cl.version);
  EXPECT_EQ(cl.runScript, "a.tsc");
  EXPECT_EQ(cl.runScriptParameters, (std::vector<std::string>{"--version", "p"}));
  ASSERT_TRUE(ParseCommandLine({"--main-dir", "/d", "-?"}, &cl, &error));
  EXPECT_TRUE(cl.help);
  ASSERT_TRUE(ParseCommandLine({"--check-config", "--main-dir", "/d"}, &cl, &error));
  EXPECT_TRUE(cl.checkConfig);
  EXPECT_EQ(cl.mainDir, "/d");
}

// Requests are passed straight to HandleLine, so no socket is needed. Echo wants a parameter at
// index 0: an empty array and a plain number both end as invalid parameters.
TEST(ControlServer, MalformedRequestsGetErrors) {
  TControlServer s;
  s.Register("Echo", [](const nlohmann::json& p) { return RpcParam(p, 0, "x"); });
  struct Row {
    const char* line;
    int code;
  };
  const Row rows[] = {{"{bad", kRpcParseError},
                      {"[1,2]", kRpcInvalidRequest},
                      {R"({"jsonrpc":"2.0","id":1,"method":"Nope"})", kRpcMethodNotFound},
                      {R"({"jsonrpc":"2.0","id":1,"method":"Echo","params":[]})", kRpcInvalidParams},
                      {R"({"jsonrpc":"2.0","id":1,"method":"Echo","params":3})", kRpcInvalidParams}};
  // The brackets are balanced, so only the depth can be at fault. A refusal has to come back as an
  // ordinary reply, without the nesting using up the stack.
  const std::string deepId =
      R"({"jsonrpc":"2.0","method":"Echo","id":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const std::string deepParams =
      R"({"jsonrpc":"2.0","id":1,"method":"Echo","params":)" + std::string(65, '[') + std::string(65, ']') + "}";
  for (const std::string& deep : {deepId, deepParams}) {
    EXPECT_EQ(nlohmann::json::parse(s.HandleLine(deep))["error"]["code"], kRpcInvalidRequest);
  }
  // The request object is itself one level, so 63 arrays inside it make 64, which is accepted. The
  // 65 arrays above make 66 and are refused.
  const std::string nested64 =
      R"({"jsonrpc":"2.0","id":1,"method":"Echo","params":)" + std::string(63, '[') + std::string(63, ']') + "}";
  EXPECT_TRUE(nlohmann::json::parse(s.HandleLine(nested64)).contains("result"));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    auto reply = nlohmann::json::parse(s.HandleLine(r.line));
    EXPECT_EQ(reply["error"]["code"], r.code);
  }
  auto ok = nlohmann::json::parse(s.HandleLine(R"({"jsonrpc":"2.0","id":7,"method":"Echo","params":["hi"]})"));
  EXPECT_EQ(ok["result"], "hi");
  EXPECT_EQ(ok["id"], 7);
}

TEST(ControlServer, SurvivesRandomLines) {
  // Bounded: 3000 lines of JSON-ish bytes, fixed seed; every line gets one well-formed answer.
  TControlServer s;
  s.Register("Echo", [](const nlohmann::json& p) { return RpcParam(p, 0, "x"); });
  std::mt19937 rng(4711);
  // Mostly characters that JSON uses, plus a control character, a valid two-byte UTF-8 sequence
  // and a byte that UTF-8 never contains. Two of the prefixes end where a value is due, so the
  // random rest often gets past the outer syntax.
  const std::string alphabet = "{}[]\",:\\ 0123456789.-+eE truefalsnul\x01\xc3\xa9\xff";
  const std::string prefixes[] = {"", R"({"jsonrpc":"2.0","id":1,"method":"Echo","params":)",
                                  R"({"jsonrpc":"2.0","method":"Echo","id":)"};
  for (int i = 0; i < 3000; ++i) {
    std::string line = prefixes[rng() % 3];
    const size_t n = rng() % 300;
    for (size_t k = 0; k < n; ++k) line += alphabet[rng() % alphabet.size()];
    const std::string reply = s.HandleLine(line);
    if (reply.empty()) continue;  // a notification
    // With exceptions switched off a bad reply gives a discarded value, and the assertion can then
    // print the line that caused it.
    const nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    EXPECT_TRUE(j.contains("result") || j.contains("error")) << line;
  }
}

// Methods see one byte per character: the escape for U+00E9 arrives as the byte E9. On the way out
// each byte becomes a character again, so E9 and FF leave as the UTF-8 pairs C3 A9 and C3 BF.
// Without that step the result would not be valid JSON text.
TEST(ControlServer, TextsAreBytesForTheMethods) {
  TControlServer s;
  std::string seen;
  s.Register("Echo", [&](const nlohmann::json& p) {
    seen = RpcTextParam(p, 0, "x");
    return nlohmann::json(seen + "\xff");
  });
  auto reply = nlohmann::json::parse(
      s.HandleLine("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"Echo\",\"params\":[\"caf\\u00e9\"]}"));
  EXPECT_EQ(seen, "caf\xe9");
  EXPECT_EQ(reply["result"], "caf\xc3\xa9\xc3\xbf");
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// Start transfers: the mail thread only when a mail server is configured; with an empty outbox it connects to
// no SMTP server.
TEST(App, StartTransfersStartsTheMailThreadForConfiguredMailServers) {
  test::TNewsStore store({"a.b"});
  LogFileMask = 0xFFFF;
  TApp app;
  app.StartTransfers();
  ASSERT_TRUE(WaitForAllThreads(30000));
  EXPECT_EQ(store.dir().ReadLog().find("Starting \"mail\"-thread ..."), std::string::npos);
  ASSERT_TRUE(platform::WriteFileAtomic(MainDir + "SrvSMTP.hst", "127.0.0.1,1\r\n"));
  // The server list is read into memory, so the new SrvSMTP.hst counts only after a reload.
  CfgTolvane->LoadAll();
  // A stop left from before must not hold up the new transfers; StartTransfers has to clear it.
  StopRequest = true;
  app.StartTransfers("127.0.0.1,1");
  EXPECT_FALSE(StopRequest);
  ASSERT_TRUE(WaitForAllThreads(30000));
  const std::string log = store.dir().ReadLog();
  for (const char* line :
       {"Starting \"mail\"-thread ...", "{pop3/smtp 127.0.0.1} Start", "{pop3/smtp 127.0.0.1} No mails to send.",
        "{pop3/smtp 127.0.0.1} End", "All threads started."})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  // No SMTP client socket appears in the log, so the thread found the outbox empty before it tried
  // to connect.
  EXPECT_EQ(log.find("TClientSocketSMTP"), std::string::npos);
}

TEST(App, MaintenanceCommandsStartTheirTasks) {
  test::TNewsStore store({"a.b"});
  TApp app;
  StopRequest = true;  // a command that starts work clears an earlier stop
  app.PurgeAllGroups();
  EXPECT_FALSE(StopRequest);
  EXPECT_TRUE(GuiIdle);
  // Each command is left to finish before the next, because a live task makes RebuildHistory
  // refuse.
  ASSERT_TRUE(WaitForAllThreads(30000));
  app.RebuildGlobalLists();
  ASSERT_TRUE(WaitForAllThreads(30000));
  // Constructing the task is enough to count as busy. It is never started, so the test deletes it
  // itself.
  auto* busy = new TThreadPurge("", TThreadPurge::kArticles);  // a task exists: no history rebuild
  EXPECT_FALSE(app.RebuildHistory());
  delete busy;
  EXPECT_TRUE(app.RebuildHistory());
  ASSERT_TRUE(WaitForAllThreads(30000));
  const std::string log = store.dir().ReadLog();
  for (const char* line :
       {"Starting purge ...", "{purge all groups} End", "Start rebuilding of global lists ...",
        "{rebuild global lists} End", "Rebuilding of history may take some time.", "{rebuild history} End"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// A task that goes on using the article base for a while after the stop request, as a pull finishing its
// current article would.
class TLingeringTask : public TTaskThread {
 public:
  // The counter belongs to the test and is not owned here. It must outlive the thread, which holds
  // as long as Shutdown waits for it.
  explicit TLingeringTask(std::atomic<int>* sawStore) : TTaskThread("{lingering}"), sawStore_(sawStore) {}

 protected:
  void Execute() override {
    while (SleepUnlessStopped(10000)) {
    }
    platform::SleepMs(1500);  // longer than the ten stop requests of the shut-down
    // Adds 1 so that a base with no open group still stores 1, distinct from the initial 0 that
    // means the base was never seen.
    if (ArticleBase != nullptr) *sawStore_ = ArticleBase->OpenGroupCount() + 1;
  }

 private:
  std::atomic<int>* sawStore_;
};

// The task ignores the stop for 1.5 seconds and then touches the article base. If Shutdown
// released the base before the thread had ended, the task would find a null pointer and leave the
// counter at 0.
TEST(App, ShutdownWaitsForWorkersBeforeReleasingTheirObjects) {
  test::TNewsStore store({"a.b"});
  std::atomic<int> sawStore{0};
  TApp app;
  ASSERT_TRUE((new TLingeringTask(&sawStore))->Start());
  app.Shutdown();
  EXPECT_EQ(LiveThreadCount(), 0);
  EXPECT_GE(sawStore, 1);  // the article base was still there when the task used it
  EXPECT_EQ(ArticleBase, nullptr);
  // The flag is global, and left set it would stop the threads of later tests.
  StopRequest = false;
}

}  // namespace
}  // namespace tolvane
