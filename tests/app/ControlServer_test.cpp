// The control server over a real socket: answers that come later (from another thread) reach their client,
// other requests are answered meanwhile, and an answer for a client that has gone is dropped.
#include "app/ControlServer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/Process.h"
#include "platform/UnixSocket.h"
#include "support/TempDir.h"

namespace tolvane {
namespace {

using nlohmann::json;

class ControlServerSocket : public ::testing::Test {
 protected:
  ControlServerSocket() {
    std::string error;
    path_ = dir_.path() + "/c.sock";
    EXPECT_TRUE(server_.Open(path_, &error)) << error;
    server_.Register("Now", [](const json&) { return json("now"); });
    server_.RegisterDeferred("Later", [this](const json&, TControlServer::TReply reply) { later_ = std::move(reply); });
  }
  // Serves every descriptor a bounded number of times (non-blocking: nothing here waits).
  void Pump(int turns = 20) {
    for (int i = 0; i < turns; ++i) {
      for (const TControlServer::TPollFd& f : server_.PollFds()) server_.Serve(f.fd, true, true);
      platform::SleepMs(5);
    }
  }
  // Pumps until a line arrives on `fd` (bounded).
  json Answer(int fd) {
    for (int i = 0; i < 200; ++i) {
      Pump(1);
      std::string line;
      if (platform::ReadLineFd(fd, &line, 20, 1 << 20)) return json::parse(line);
    }
    ADD_FAILURE() << "no answer";
    return json();
  }
  int Connect() {
    std::string error;
    const int fd = platform::ConnectUnix(path_, &error);
    EXPECT_GE(fd, 0) << error;
    return fd;
  }

  test::TTempDir dir_;
  std::string path_;
  TControlServer server_;
  TControlServer::TReply later_;
};

TEST_F(ControlServerSocket, DeferredAnswerComesLaterFromAnotherThread) {
  const int fd = Connect();
  ASSERT_TRUE(platform::WriteAllFd(fd,
                                   R"({"jsonrpc":"2.0","id":1,"method":"Later"})" "\n"
                                   R"({"jsonrpc":"2.0","id":2,"method":"Now"})" "\n",
                                   5000));
  const json first = Answer(fd);
  EXPECT_EQ(first["id"], 2);  // not held up by the deferred one
  EXPECT_EQ(first["result"], "now");
  ASSERT_TRUE(later_);
  std::thread worker([reply = later_] {
    reply(json(42));
    reply(json(43));  // only the first answer counts
  });
  worker.join();
  const json second = Answer(fd);
  EXPECT_EQ(second["id"], 1);
  EXPECT_EQ(second["result"], 42);
  platform::CloseFd(fd);
}

TEST_F(ControlServerSocket, AnswerForAGoneClientIsDropped) {
  int fd = Connect();
  ASSERT_TRUE(platform::WriteAllFd(fd, R"({"jsonrpc":"2.0","id":1,"method":"Later"})" "\n", 5000));
  for (int i = 0; i < 200 && !later_; ++i) Pump(1);
  ASSERT_TRUE(later_);
  platform::CloseFd(fd);
  Pump();
  later_(json(1));
  Pump();
  fd = Connect();
  ASSERT_TRUE(platform::WriteAllFd(fd, R"({"jsonrpc":"2.0","id":9,"method":"Now"})" "\n", 5000));
  EXPECT_EQ(Answer(fd)["id"], 9);
  platform::CloseFd(fd);
  // A late answer after the server has closed goes nowhere either.
  server_.Close();
  later_(json(2));
}

}  // namespace
}  // namespace tolvane
