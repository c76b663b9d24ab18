// The control socket's deferred calls: a call that answers later does not keep other calls waiting, is
// answered on its own connection when its poll function yields, and is dropped when that connection goes.
#include "app/ControlServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "platform/UnixSocket.h"
#include "support/TempDir.h"

namespace tolvane {
namespace {

using nlohmann::json;

constexpr int kLongMs = 30000;

// The control server with its main loop in a thread of the test: only this thread touches the server.
class TServedControl {
 public:
  explicit TServedControl(TControlServer& s) : server_(s), loop_([this] { Loop(); }) {}
  ~TServedControl() {
    stop_ = true;
    loop_.join();
  }

 private:
  void Loop() {
    for (int turns = 0; !stop_ && turns < 100000; ++turns) {
      for (int fd : server_.PollFds()) server_.Serve(fd);
      server_.ServePending();
      platform::SleepMs(2);
    }
  }
  TControlServer& server_;
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

int Connect(const std::string& path) {
  std::string error;
  const int fd = platform::ConnectUnix(path, &error);
  EXPECT_GE(fd, 0) << error;
  return fd;
}

json Call(int fd, const std::string& request) {
  EXPECT_TRUE(platform::WriteAllFd(fd, request + "\n", kLongMs));
  std::string line;
  if (!platform::ReadLineFd(fd, &line, kLongMs, 1 << 20)) return json();
  return json::parse(line, nullptr, false);
}

TEST(ControlServer, DeferredCallAnswersLaterWhileOthersAreServed) {
  test::TTempDir dir;
  const std::string path = dir.path() + "ctl.sock";
  TControlServer server;
  std::string error;
  ASSERT_TRUE(server.Open(path, &error)) << error;
  std::mutex lock;
  std::vector<std::pair<int, TControlServer::TReply>> waiting;  // guarded by lock
  server.Register("Now", [](const json&) { return json(7); });
  server.RegisterDeferred("Later", [&](const json& p, TControlServer::TReply reply) {
    const int value = RpcIntParam(p, 0, "x");  // parameter errors are answered at once
    if (value == 9) return reply(json(9));     // answered before the handler returns
    std::lock_guard<std::mutex> guard(lock);
    waiting.emplace_back(value, std::move(reply));
  });
  auto waitingCount = [&] {
    std::lock_guard<std::mutex> guard(lock);
    return waiting.size();
  };
  {
    TServedControl loop(server);
    const int a = Connect(path), b = Connect(path), gone = Connect(path);
    ASSERT_TRUE(platform::WriteAllFd(a,
                                     R"({"jsonrpc":"2.0","id":5,"method":"Later","params":[42]})"
                                     "\n",
                                     kLongMs));
    ASSERT_TRUE(platform::WriteAllFd(gone,
                                     R"({"jsonrpc":"2.0","id":6,"method":"Later","params":[1]})"
                                     "\n",
                                     kLongMs));
    EXPECT_EQ(Call(b, R"({"jsonrpc":"2.0","id":2,"method":"Later","params":[]})")["error"]["code"], kRpcInvalidParams);
    for (int i = 0; i < 5000 && waitingCount() < 2; ++i) platform::SleepMs(2);
    ASSERT_EQ(waitingCount(), 2u);
    // Both deferred calls wait; the other connection is served meanwhile.
    EXPECT_EQ(Call(b, R"({"jsonrpc":"2.0","id":3,"method":"Now"})")["result"], 7);
    platform::CloseFd(gone);  // its answer will be dropped
    {
      std::lock_guard<std::mutex> guard(lock);
      // Answered from another thread, in the other order, and the first one twice (the second is ignored).
      std::thread([&] {
        waiting[1].second(json(waiting[1].first));
        waiting[0].second(json(waiting[0].first));
        waiting[0].second(json(-1));
      }).join();
    }
    std::string line;
    ASSERT_TRUE(platform::ReadLineFd(a, &line, kLongMs, 1 << 20));
    const json answer = json::parse(line, nullptr, false);
    EXPECT_EQ(answer["id"], 5);
    EXPECT_EQ(answer["result"], 42);
    EXPECT_EQ(Call(a, R"({"jsonrpc":"2.0","id":8,"method":"Later","params":[9]})")["result"], 9);
    EXPECT_EQ(Call(a, R"({"jsonrpc":"2.0","id":9,"method":"Now"})")["result"], 7);  // no second answer came
    platform::CloseFd(a);
    platform::CloseFd(b);
  }
  EXPECT_FALSE(server.HasPending());
}

TEST(ControlServer, ParamCountsAndTheCallingConnection) {
  test::TTempDir dir;
  const std::string path = dir.path() + "ctl.sock";
  TControlServer server;
  std::string error;
  ASSERT_TRUE(server.Open(path, &error)) << error;
  std::atomic<int> ran{0};
  server.Register("Who", [&](const json&) {
    ++ran;
    return json(server.CurrentConnection());
  });
  server.SetParamCount("Who", 1, 2);
  std::mutex lock;
  std::vector<uint64_t> closed;  // guarded by lock
  server.OnDisconnect([&](uint64_t serial) {
    std::lock_guard<std::mutex> guard(lock);
    closed.push_back(serial);
  });
  EXPECT_TRUE(server.Offers("Who"));
  EXPECT_FALSE(server.Offers("Nobody"));
  // Outside a connection there is no caller; a count outside the bounds is refused before the method runs, and
  // parameters by name are left to the method.
  EXPECT_EQ(json::parse(server.HandleLine(R"({"jsonrpc":"2.0","id":1,"method":"Who","params":[1]})"))["result"], 0);
  for (const char* params : {"[]", "[1,2,3]"}) {
    const json got = json::parse(
        server.HandleLine(std::string(R"({"jsonrpc":"2.0","id":2,"method":"Who","params":)") + params + "}"));
    EXPECT_EQ(got["error"]["code"], kRpcInvalidParams) << params;
    EXPECT_NE(got["error"]["message"].get<std::string>().find("Who takes 1 to 2 parameter(s)"), std::string::npos);
  }
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(json::parse(server.HandleLine(R"({"jsonrpc":"2.0","id":3,"method":"Who","params":{}})"))["result"], 0);
  uint64_t first = 0, second = 0;
  int bFd = -1;
  {
    TServedControl loop(server);
    const int a = Connect(path), b = Connect(path);
    first = Call(a, R"({"jsonrpc":"2.0","id":4,"method":"Who","params":[0]})")["result"].get<uint64_t>();
    second = Call(b, R"({"jsonrpc":"2.0","id":5,"method":"Who","params":[0,0]})")["result"].get<uint64_t>();
    EXPECT_NE(first, 0u);
    EXPECT_NE(second, 0u);
    EXPECT_NE(first, second);
    EXPECT_EQ(Call(a, R"({"jsonrpc":"2.0","id":6,"method":"Who","params":[0]})")["result"], first);
    platform::CloseFd(a);
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard<std::mutex> guard(lock);
        if (!closed.empty()) break;
      }
      platform::SleepMs(2);
    }
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(closed, std::vector<uint64_t>{first});
    bFd = b;
  }
  server.Close();  // the connection still open is closed too
  EXPECT_EQ(closed, (std::vector<uint64_t>{first, second}));
  platform::CloseFd(bFd);
}

}  // namespace
}  // namespace tolvane
