// The hand-over of a script with wait: the second instance's CopyData call is answered only when the script
// has ended, while the control socket goes on serving other calls.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "app/ControlServer.h"
#include "automation/ScriptHandOver.h"
#include "platform/Process.h"
#include "platform/UnixSocket.h"
#include "support/TestMainDir.h"

namespace tolvane {
namespace {

using nlohmann::json;

TEST(HandOver, WaitingHandOverIsAnsweredWhenTheScriptEnds) {
  test::TTestMainDir dir;
  TControlServer server;
  std::string error;
  const std::string path = dir.path() + "h.sock";
  ASSERT_TRUE(server.Open(path, &error)) << error;
  std::mutex lock;
  TScriptDone running;  // guarded by lock: the script that has not ended yet
  std::string started;  // guarded by lock
  THandOver handOver("own", [&](const std::string& name, const std::string& params, bool wait, TScriptDone done) {
    std::lock_guard<std::mutex> guard(lock);
    started = name + "|" + params + "|" + (wait ? "1" : "0");
    running = std::move(done);
  });
  server.RegisterDeferred("CopyData",
                          [&](const json& p, TControlServer::TReply reply) { handOver.CopyData(p, std::move(reply)); });
  server.Register("Now", [](const json&) { return json(1); });

  std::atomic<bool> stop{false};
  std::thread loop([&] {
    for (int turns = 0; !stop && turns < 100000; ++turns) {
      for (int fd : server.PollFds()) server.Serve(fd);
      platform::SleepMs(2);
    }
  });
  const int second = platform::ConnectUnix(path, &error), other = platform::ConnectUnix(path, &error);
  ASSERT_GE(second, 0);
  ASSERT_GE(other, 0);
  const json request = {{"jsonrpc", "2.0"},
                        {"id", 1},
                        {"method", "CopyData"},
                        {"params", {1, BuildHandOverText("job.tsc", "a\rb", true, "own")}}};
  ASSERT_TRUE(platform::WriteAllFd(second, request.dump() + "\n", 30000));
  auto startedText = [&] {
    std::lock_guard<std::mutex> guard(lock);
    return started;
  };
  for (int i = 0; i < 5000 && startedText().empty(); ++i) platform::SleepMs(2);
  EXPECT_EQ(startedText(), "job.tsc|a\rb|1");
  // The script runs: no answer for the second instance, but others are served.
  std::string line;
  EXPECT_FALSE(platform::ReadLineFd(second, &line, 200, 1 << 20));
  ASSERT_TRUE(platform::WriteAllFd(other,
                                   R"({"jsonrpc":"2.0","id":2,"method":"Now"})"
                                   "\n",
                                   30000));
  ASSERT_TRUE(platform::ReadLineFd(other, &line, 30000, 1 << 20));
  EXPECT_EQ(json::parse(line)["result"], 1);
  // The script ends (in its own thread): now the second instance gets its answer.
  std::thread([&] {
    std::lock_guard<std::mutex> guard(lock);
    running(0);
  }).join();
  ASSERT_TRUE(platform::ReadLineFd(second, &line, 30000, 1 << 20));
  EXPECT_EQ(json::parse(line)["result"], 0);
  platform::CloseFd(second);
  platform::CloseFd(other);
  stop = true;
  loop.join();
}

}  // namespace
}  // namespace tolvane
