// Request lines over a real socket, however the reads split them: byte by byte, several in one write, CR LF,
// empty lines, and an over-long line that is skipped without ending the connection.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "app/ControlServer.h"
#include "platform/Process.h"
#include "platform/UnixSocket.h"
#include "support/TempDir.h"

namespace tolvane {
namespace {

using nlohmann::json;

TEST(ControlServerLines, AnyReadBoundariesGiveTheSameAnswers) {
  test::TTempDir dir;
  TControlServer server;
  std::string error;
  const std::string path = dir.path() + "l.sock";
  ASSERT_TRUE(server.Open(path, &error)) << error;
  server.Register("Echo", [](const json& p) { return RpcParam(p, 0, "x"); });
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    for (int turns = 0; !stop && turns < 200000; ++turns) {
      for (int fd : server.PollFds()) server.Serve(fd);
      platform::SleepMs(1);
    }
  });
  const int fd = platform::ConnectUnix(path, &error);
  ASSERT_GE(fd, 0) << error;
  auto request = [](int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"Echo","params":[)" +
           std::to_string(id * 10) + "]}";
  };
  // One byte at a time, then three lines (CR LF, an empty line between) in one write.
  for (char ch : request(1) + "\n") ASSERT_TRUE(platform::WriteAllFd(fd, std::string(1, ch), 30000));
  ASSERT_TRUE(platform::WriteAllFd(fd, request(2) + "\r\n\n" + request(3) + "\n" + request(4) + "\n", 30000));
  // An over-long line split over many writes, followed by a normal one in the same write as its end.
  const std::string chunk(1 << 20, 'x');
  ASSERT_TRUE(platform::WriteAllFd(fd, "{\"a\":\"", 30000));
  for (size_t sent = 0; sent <= TControlServer::kMaxRequestLine; sent += chunk.size())
    ASSERT_TRUE(platform::WriteAllFd(fd, chunk, 30000));
  ASSERT_TRUE(platform::WriteAllFd(fd, "\"}\n" + request(5) + "\n", 30000));
  const json want[] = {{{"id", 1}, {"result", 10}},
                       {{"id", 2}, {"result", 20}},
                       {{"id", 3}, {"result", 30}},
                       {{"id", 4}, {"result", 40}},
                       {{"id", nullptr}, {"error", kRpcInvalidRequest}},
                       {{"id", 5}, {"result", 50}}};
  for (const json& w : want) {
    SCOPED_TRACE(w.dump());
    std::string line;
    ASSERT_TRUE(platform::ReadLineFd(fd, &line, 30000, 1 << 20));
    const json got = json::parse(line);
    EXPECT_EQ(got["id"], w["id"]);
    if (w.contains("result"))
      EXPECT_EQ(got["result"], w["result"]);
    else
      EXPECT_EQ(got["error"]["code"], w["error"]);
  }
  platform::CloseFd(fd);
  stop = true;
  loop.join();
}

}  // namespace
}  // namespace tolvane
