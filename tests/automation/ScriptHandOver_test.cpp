/*
 * Covers both ends of handing a script to a running instance: BuildHandOverText writes the block,
 * ParseHandOverText splits and checks it, and THandOver starts the script through a callback and
 * replies once the TScriptDone it passed along is called. Everything runs in the test's own thread
 * with callbacks that write to locals, so results can be read right after each call.
 */
#include "automation/ScriptHandOver.h"

#include <gtest/gtest.h>

#include <string>

#include "core/ControlMethods.h"
#include "support/TestMainDir.h"

namespace tolvane {
namespace {

using nlohmann::json;

TEST(ScriptHandOver, BuildsTheBlock) {
  // A line feed separates script and parameters, form feeds set off the wait flag and the name,
  // and CR stays inside the parameters. With no parameters the line feed is left out too.
  EXPECT_EQ(BuildHandOverText("job.tsc", "a\rb", true, "mutexTolvane.App._x_"),
            "job.tsc\na\rb\f1\fmutexTolvane.App._x_");
  EXPECT_EQ(BuildHandOverText("job.tsc", "", false, "m"), "job.tsc\f0\fm");
}

TEST(ScriptHandOver, ReceiverChecks) {
  struct Row {
    std::string text;
    bool accepted;
    std::string script, parameters;
    bool wait;
  };
  const std::string own = "mutexTolvane.App._home_a_";
  // Parameters are cut to 255 characters, so 300 become 255. The name is cut before it is trimmed:
  // in the last row 300 spaces use up the whole length and nothing is left to compare.
  const Row rows[] = {
      {"job.tsc\na\rb\f1\f" + own, true, "job.tsc", "a\rb", true},
      {"job.tsc\f0\f" + own, true, "job.tsc", "", false},
      {"job.tsc\f0\f  " + own + " \r\n", true, "job.tsc", "", false},   // the name is trimmed
      {"job.tsc\f1\fmutexTolvane.App._home_b_", false, "", "", false},  // another installation
      {"\f1\f" + own, false, "", "", false},                            // form feed first
      {"job.tsc 1 " + own, false, "", "", false},                       // no form feed
      {"job.tsc\f" + own, true, "job.tsc", "", false},                  // no wait flag: not waiting
      {"job.tsc\n" + std::string(300, 'p') + "\f1\f" + own, true, "job.tsc", std::string(255, 'p'), true},
      {"job.tsc\f1\f" + std::string(300, ' ') + own, false, "", "", false},  // the name beyond 255 characters
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text.substr(0, 60));
    // The sentinels show that a refused block leaves script and parameters as they were.
    THandOverRequest got{"sentinel", "sentinel", false};
    EXPECT_EQ(ParseHandOverText(r.text, own, &got), r.accepted);
    EXPECT_EQ(got.script, r.accepted ? r.script : "sentinel");
    EXPECT_EQ(got.parameters, r.accepted ? r.parameters : "sentinel");
    EXPECT_EQ(got.wait, r.accepted && r.wait);
  }
  // Round trip of what a second instance sends.
  THandOverRequest got;
  ASSERT_TRUE(ParseHandOverText(BuildHandOverText("x y.tsc", "1\r2\r3", true, own), own, &got));
  EXPECT_EQ(got.script, "x y.tsc");
  EXPECT_EQ(got.parameters, "1\r2\r3");
  EXPECT_TRUE(got.wait);
}

TEST(ScriptHandOver, CopyDataStartsOrIgnoresAndLogs) {
  test::TTestMainDir dir;
  std::string started;
  // Calls done before returning, so the reply has already run when CopyData comes back.
  THandOver handOver("own", [&](const std::string& name, const std::string& params, bool wait, TScriptDone done) {
    started = name + "|" + params + "|" + (wait ? "1" : "0");
    done(0);
  });
  json answer = "unset";
  auto reply = [&](json j) { answer = std::move(j); };
  handOver.CopyData({1, "job.tsc\na\rb\f1\fown"}, reply);
  EXPECT_EQ(started, "job.tsc|a\rb|1");
  EXPECT_EQ(answer, 0);
  started.clear();
  // A block for another name starts nothing but is still answered: the 0 from the call before is
  // replaced by null.
  handOver.CopyData({1, "job.tsc\f1\fother"}, reply);
  EXPECT_TRUE(started.empty());
  EXPECT_TRUE(answer.is_null());
  // The first parameter is the message ID; with 2 even a valid block starts nothing and leaves
  // only a log line.
  handOver.CopyData({2, "job.tsc\f1\fown"}, reply);
  EXPECT_TRUE(started.empty());
  const std::string log = dir.ReadLog();
  EXPECT_NE(log.find("WMCopyData ( 2 ) : unknown message ID received"), std::string::npos);
}

TEST(ScriptHandOver, RunScriptAnswersZeroWhenTheStartIsDone) {
  test::TTestMainDir dir;
  std::string started;
  TScriptDone running;
  THandOver handOver("own", [&](const std::string& name, const std::string& params, bool wait, TScriptDone done) {
    started = name + "|" + params + "|" + (wait ? "1" : "0");
    // Keeps done instead of calling it, which holds the reply back until the test ends the script
    // itself.
    running = std::move(done);
  });
  json answer = "unset";
  handOver.RunScript({"job.tsc", "a\rb", true}, [&](json j) { answer = std::move(j); });
  EXPECT_EQ(started, "job.tsc|a\rb|1");
  EXPECT_EQ(answer, "unset");  // waiting for the end
  // The script's end value is not passed on: -1 still gives the answer 0.
  running(-1);
  EXPECT_EQ(answer, 0);
  // All three parameters are required and the last must read as a boolean. Errors are thrown to
  // the caller, not sent through the reply.
  EXPECT_THROW(handOver.RunScript({"job.tsc", ""}, [](json) {}), TControlError);
  EXPECT_THROW(handOver.RunScript({"job.tsc", "", "maybe"}, [](json) {}), TControlError);
}

}  // namespace
}  // namespace tolvane
