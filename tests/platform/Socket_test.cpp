#include "platform/Socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace tolvane::platform {
namespace {

// ReadWithin, the wait and read in one: data is read at once, a wait without data ends as a time-out (perhaps
// a little early, never as an error), and a shutdown from another thread ends a
// long wait at once.
TEST(Socket, ReadWithinReadsWaitsAndEnds) {
  TTcpListener listener;
  std::string error;
  ASSERT_TRUE(listener.Open(0, &error)) << error;
  int err = 0;
  auto client = TTcpConnection::Connect("127.0.0.1", listener.Port(), 5000, &err);
  ASSERT_TRUE(client);
  bool woken = false;
  auto server = listener.Accept(5000, &woken, &err);
  ASSERT_TRUE(server);
  char buf[64];
  TTcpConnection::TWait w = TTcpConnection::TWait::kError;
  for (const int timeoutMs : {100, 5000}) {  // the poll path and the blocking read
    SCOPED_TRACE(timeoutMs);
    ASSERT_TRUE(client->WriteAll("abc", 5000, &err));
    EXPECT_EQ(server->ReadWithin(buf, sizeof buf, timeoutMs, &err, &w), 3);
    EXPECT_EQ(w, TTcpConnection::TWait::kReady);
    EXPECT_EQ(std::string(buf, 3), "abc");
  }
  for (const int timeoutMs : {50, 3100}) {
    SCOPED_TRACE(timeoutMs);
    EXPECT_EQ(server->ReadWithin(buf, sizeof buf, timeoutMs, &err, &w), -1);
    EXPECT_EQ(w, TTcpConnection::TWait::kTimeout);
  }
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server->Shutdown();
  });
  EXPECT_EQ(server->ReadWithin(buf, sizeof buf, 600000, &err, &w), 0);
  EXPECT_EQ(w, TTcpConnection::TWait::kReady);
  stopper.join();
  client->Close();
}

// The dual-stack listener takes IPv6 and IPv4 clients; an IPv4 client is seen as its IPv4 address.
TEST(Socket, DualStackListenerSeesBothKindsOfClient) {
  TTcpListener listener;
  std::string error;
  ASSERT_TRUE(listener.Open(0, true, &error)) << error;
  struct Row {
    const char* host;
    bool ipv6;
  };
  for (const Row& r : {Row{"::1", true}, Row{"127.0.0.1", false}}) {
    SCOPED_TRACE(r.host);
    int err = 0;
    auto client = TTcpConnection::Connect(r.host, listener.Port(), 5000, &err);
    ASSERT_TRUE(client) << err;
    bool woken = false;
    auto server = listener.Accept(5000, &woken, &err);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->RemoteAddress(), r.host);
    EXPECT_EQ(server->RemoteIsIPv6(), r.ipv6);
    EXPECT_EQ(server->RemoteIPv4() != 0, !r.ipv6);
    EXPECT_EQ(server->RemotePort(), client->LocalPort());
  }
  // Without IPv6 the listener is IPv4 alone.
  TTcpListener v4;
  ASSERT_TRUE(v4.Open(0, false, &error)) << error;
  int err = 0;
  EXPECT_FALSE(TTcpConnection::Connect("::1", v4.Port(), 5000, &err));
}

}  // namespace
}  // namespace tolvane::platform
