#include "platform/Tls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/ClientSocket.h"
#include "platform/Socket.h"
#include "support/TestCerts.h"

namespace tolvane::platform {
namespace {

// Sessions between the two roles with the certificates of TestCerts.h.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::TestCertDir().empty()) GTEST_SKIP() << "the openssl program is missing or failed";
    std::string error;
    ASSERT_TRUE(listener_.Open(0, &error)) << error;
    server_ = TTlsContext::CreateServer(Path("srv.pem"), Path("srv.key"), &error);
    ASSERT_TRUE(server_) << error;
  }
  static std::string Path(const char* name) { return test::TestCertDir() + name; }

  // Accepts one connection and runs the server side of the handshake; a successful one answers "hello".
  std::future<std::string> ServeOnce(int timeoutMs = 5000) {
    return std::async(std::launch::async, [this, timeoutMs] {
      bool woken = false;
      int err = 0;
      auto c = listener_.Accept(5000, &woken, &err);
      if (!c) return std::string("no connection");
      std::string reason;
      if (!c->StartTls(server_, "", timeoutMs, &reason)) return "server: " + reason;
      if (!c->WriteAll("hello\r\n", 5000, &err)) return std::string("server: write failed");
      char buf[64];
      (void)c->WaitReadable(5000, &err);
      (void)c->Read(buf, sizeof buf, &err);  // the client's close
      return std::string("ok");
    });
  }

  // Connects, runs the client handshake for `host` and reads the greeting; "" on success, else the reason.
  std::string ClientRun(const std::shared_ptr<const TTlsContext>& ctx, const std::string& host) {
    int err = 0;
    auto c = TTcpConnection::Connect("127.0.0.1", listener_.Port(), 5000, &err);
    if (!c) return "connect failed";
    std::string reason;
    if (!c->StartTls(ctx, host, 5000, &reason)) return reason;
    char buf[64];
    if (c->WaitReadable(5000, &err) != TTcpConnection::TWait::kReady) return "no reply";
    const long n = c->Read(buf, sizeof buf, &err);
    if (n <= 0 || std::string(buf, static_cast<size_t>(n)) != "hello\r\n") return "bad reply";
    if (c->TlsDescription().rfind("TLSv1.", 0) != 0) return "no TLS description";
    return "";
  }

  TTcpListener listener_;
  std::shared_ptr<const TTlsContext> server_;
};

TEST_F(TlsTest, VerifiedSessionsByNameAndAddressAndUnverifiedWithAnyCa) {
  std::string error;
  auto trusted = TTlsContext::CreateClient(Path("ca.pem"), true, &error);
  ASSERT_TRUE(trusted) << error;
  auto unverified = TTlsContext::CreateClient(Path("other.pem"), false, &error);
  ASSERT_TRUE(unverified) << error;
  struct Row {
    std::shared_ptr<const TTlsContext> ctx;
    const char* host;
  };
  const Row rows[] = {{trusted, "localhost"}, {trusted, "127.0.0.1"}, {unverified, "wrong.example"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.host);
    auto served = ServeOnce();
    EXPECT_EQ(ClientRun(r.ctx, r.host), "");
    EXPECT_EQ(served.get(), "ok");
  }
}

TEST_F(TlsTest, RefusedCertificatesNameTheReason) {
  std::string error;
  auto trusted = TTlsContext::CreateClient(Path("ca.pem"), true, &error);
  auto otherCa = TTlsContext::CreateClient(Path("other.pem"), true, &error);
  auto systemStore = TTlsContext::CreateClient("", true, &error);
  ASSERT_TRUE(trusted && otherCa && systemStore);
  struct Row {
    std::shared_ptr<const TTlsContext> ctx;
    const char* host;
    const char* reason;
  };
  const Row rows[] = {
      {otherCa, "localhost", "certificate refused: unable to get local issuer certificate"},
      {systemStore, "localhost", "certificate refused: unable to get local issuer certificate"},
      {trusted, "news.example", "certificate refused: hostname mismatch"},
      {trusted, "127.0.0.2", "certificate refused: IP address mismatch"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reason);
    auto served = ServeOnce();
    EXPECT_EQ(ClientRun(r.ctx, r.host), r.reason);
    EXPECT_NE(served.get(), "ok");
  }
}

TEST_F(TlsTest, UnusableFilesAreRefusedWithTheFileName) {
  std::string error;
  EXPECT_FALSE(TTlsContext::CreateServer(Path("missing.pem"), Path("srv.key"), &error));
  EXPECT_NE(error.find("certificate file \"" + Path("missing.pem") + "\""), std::string::npos) << error;
  EXPECT_FALSE(TTlsContext::CreateServer(Path("srv.pem"), Path("other.key"), &error));
  EXPECT_NE(error.find("key file"), std::string::npos) << error;
  EXPECT_FALSE(TTlsContext::CreateServer(Path("srv.pem"), Path("ca.pem"), &error));  // a certificate, no key
  EXPECT_FALSE(TTlsContext::CreateClient(Path("srv.key"), true, &error));
  EXPECT_NE(error.find("CA file"), std::string::npos) << error;
}

// Peers that do not speak TLS: a plain-text server greeting, one that says nothing, one that hangs up.
TEST_F(TlsTest, PlainTextSilentAndVanishingPeersFailTheHandshakeInTime) {
  std::string error;
  auto trusted = TTlsContext::CreateClient(Path("ca.pem"), true, &error);
  ASSERT_TRUE(trusted);
  struct Row {
    const char* peerSends;
    bool hangUp;
    const char* reason;
  };
  const Row rows[] = {
      {"200 plain news server ready\r\n", false, "TLS handshake: "},
      {"", false, "time-out during the TLS handshake"},
      {"", true, "connection closed during the TLS handshake"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reason);
    std::promise<void> done;
    std::thread peer([&] {
      bool woken = false;
      int err = 0;
      auto c = listener_.Accept(5000, &woken, &err);
      if (!c) return;
      if (*r.peerSends) (void)c->WriteAll(r.peerSends, 1000, &err);
      if (r.hangUp) {
        c->Close();
        return;
      }
      done.get_future().wait_for(std::chrono::seconds(10));
    });
    int err = 0;
    auto c = TTcpConnection::Connect("127.0.0.1", listener_.Port(), 5000, &err);
    ASSERT_TRUE(c);
    std::string reason;
    EXPECT_FALSE(c->StartTls(trusted, "localhost", 300, &reason));
    EXPECT_EQ(reason.rfind(r.reason, 0), 0u) << reason;
    EXPECT_FALSE(c->TlsActive());
    done.set_value();
    peer.join();
  }
}

// A client that sends garbage instead of a ClientHello, and one that never finishes: the server side fails.
TEST_F(TlsTest, ServerHandshakeFailsOnGarbageAndSilence) {
  for (const char* garbage : {"GROUP alt.test\r\nLIST\r\n", ""}) {
    SCOPED_TRACE(garbage);
    auto served = ServeOnce(300);
    int err = 0;
    auto c = TTcpConnection::Connect("127.0.0.1", listener_.Port(), 5000, &err);
    ASSERT_TRUE(c);
    if (*garbage) {
      ASSERT_TRUE(c->WriteAll(garbage, 1000, &err));
    }
    const std::string result = served.get();
    EXPECT_EQ(result.rfind("server: ", 0), 0u) << result;
  }
}

TEST_F(TlsTest, LargeWritesAndShutdownFromAnotherThread) {
  std::string error;
  auto trusted = TTlsContext::CreateClient(Path("ca.pem"), true, &error);
  const std::string big(300000, 'x');
  auto served = std::async(std::launch::async, [&] {
    bool woken = false;
    int err = 0;
    auto c = listener_.Accept(5000, &woken, &err);
    std::string reason;
    if (!c || !c->StartTls(server_, "", 5000, &reason)) return false;
    return c->WriteAll(big, 5000, &err);
  });
  int err = 0;
  auto c = TTcpConnection::Connect("127.0.0.1", listener_.Port(), 5000, &err);
  ASSERT_TRUE(c);
  std::string reason;
  ASSERT_TRUE(c->StartTls(trusted, "localhost", 5000, &reason)) << reason;
  std::string got;
  char buf[16384];
  for (int i = 0; i < 1000 && got.size() < big.size(); ++i) {
    ASSERT_EQ(c->WaitReadable(5000, &err), TTcpConnection::TWait::kReady);
    const long n = c->Read(buf, sizeof buf, &err);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, big);
  EXPECT_TRUE(served.get());
  // A reader blocked in a TLS wait returns at once when another thread shuts the socket down.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c->Shutdown();
  });
  const TTcpConnection::TWait w = c->WaitReadable(10000, &err);
  if (w == TTcpConnection::TWait::kReady) {
    EXPECT_LE(c->Read(buf, sizeof buf, &err), 0);
  }
  stopper.join();
}

// The client socket takes many small records (one line each, as a server writes a reply line by line) in
// batches, and all of them arrive, in order, before the end of the stream. The server has written all of
// them before the client reads, so the batches do not depend on timing.
TEST_F(TlsTest, ClientSocketReadsSmallRecordsInBatchesThenTheEnd) {
  struct TSilentEvents : TClientSocketEvents {
    void OnLookup() override {}
    void OnConnecting() override {}
    void OnConnect() override {}
    void OnDisconnect() override {}
    void OnError(int code) override { errors += std::to_string(code) + " "; }
    std::string errors;
  } events;
  std::string want;
  for (int i = 0; i < 1000; ++i) want += "line " + std::to_string(i) + "\r\n";  // ~40 KB in records
  auto served = std::async(std::launch::async, [&] {
    bool woken = false;
    int err = 0;
    auto c = listener_.Accept(5000, &woken, &err);
    std::string reason;
    if (!c || !c->StartTls(server_, "", 5000, &reason)) return false;
    for (size_t pos = 0; pos < want.size();) {  // one record per line
      const size_t end = want.find('\n', pos) + 1;
      if (!c->WriteAll(std::string_view(want).substr(pos, end - pos), 5000, &err)) return false;
      pos = end;
    }
    c->Close();  // with close_notify
    return true;
  });
  std::string error;
  auto trusted = TTlsContext::CreateClient(Path("ca.pem"), true, &error);
  TClientSocket c(&events);
  c.SetAddress("127.0.0.1");
  c.SetPort(listener_.Port());
  ASSERT_TRUE(c.Open(5000));
  std::string reason;
  ASSERT_TRUE(c.StartTls(trusted, "127.0.0.1", 5000, &reason)) << reason;
  ASSERT_TRUE(served.get());
  std::string got;
  char buf[65536];
  int reads = 0;
  bool ended = false;
  for (int i = 0; i < 100000 && !ended; ++i) {
    ASSERT_EQ(c.WaitReadable(5000), TClientSocket::TWait::kReady);
    const long n = c.Read(buf, sizeof buf);
    ASSERT_NE(n, -1) << events.errors;
    if (n == TClientSocket::kNoData) continue;
    ended = n == 0;
    got.append(buf, static_cast<size_t>(std::max(n, 0L)));
    ++reads;
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, want);
  EXPECT_LT(reads, 100);  // not one read per record
  c.Close();
}

// A server that stops in the middle of a record: the part already received is no data, and the client's wait
// for the rest is a wait on the socket that ends with its time-out (not a spin of "ready, no data").
TEST_F(TlsTest, ClientSocketWaitsWithItsTimeOutForTheRestOfARecord) {
  struct TSilentEvents : TClientSocketEvents {
    void OnLookup() override {}
    void OnConnecting() override {}
    void OnConnect() override {}
    void OnDisconnect() override {}
    void OnError(int) override {}
  } events;
  std::atomic<bool> go{false}, cut{false}, stop{false};
  // The TLS server: "hi", then (on go) 100 KB, that is several full records.
  auto served = std::async(std::launch::async, [&] {
    bool woken = false;
    int err = 0;
    auto c = listener_.Accept(5000, &woken, &err);
    std::string reason;
    if (!c || !c->StartTls(server_, "", 5000, &reason) || !c->WriteAll("hi\r\n", 5000, &err)) return false;
    for (int i = 0; i < 500 && !go; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    (void)c->WriteAll(std::string(100000, 'x'), 5000, &err);
    for (int i = 0; i < 500 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
  });
  // Between them a relay that, once cut is set, passes on only the first 8005 bytes (a record header and
  // the first half of its 16 KB) and drops the rest.
  TTcpListener front;
  std::string error;
  ASSERT_TRUE(front.Open(0, &error)) << error;
  std::thread relay([&] {
    bool woken = false;
    int err = 0;
    auto client = front.Accept(5000, &woken, &err);
    auto server = TTcpConnection::Connect("127.0.0.1", listener_.Port(), 5000, &err);
    if (!client || !server) return;
    size_t budget = 0;
    bool cutting = false;
    char buf[16384];
    for (int i = 0; i < 100000 && !stop; ++i) {
      if (client->WaitReadable(5, &err) == TTcpConnection::TWait::kReady) {
        const long n = client->Read(buf, sizeof buf, &err);
        if (n <= 0 || !server->WriteAll(std::string_view(buf, static_cast<size_t>(n)), 5000, &err)) return;
      }
      if (server->WaitReadable(5, &err) == TTcpConnection::TWait::kReady) {
        const long n = server->Read(buf, sizeof buf, &err);
        if (n <= 0) return;
        if (cut && !cutting) {
          cutting = true;
          budget = 5 + 8000;
        }
        const size_t pass = cutting ? std::min(budget, static_cast<size_t>(n)) : static_cast<size_t>(n);
        if (cutting) budget -= pass;
        if (pass > 0 && !client->WriteAll(std::string_view(buf, pass), 5000, &err)) return;
      }
    }
  });
  auto trusted = TTlsContext::CreateClient(Path("ca.pem"), true, &error);
  TClientSocket c(&events);
  c.SetAddress("127.0.0.1");
  c.SetPort(front.Port());
  ASSERT_TRUE(c.Open(5000));
  std::string reason;
  ASSERT_TRUE(c.StartTls(trusted, "127.0.0.1", 5000, &reason)) << reason;
  char buf[65536];
  std::string got;
  for (int i = 0; i < 1000 && got != "hi\r\n"; ++i) {
    ASSERT_EQ(c.WaitReadable(5000), TClientSocket::TWait::kReady);
    const long n = c.Read(buf, sizeof buf);
    ASSERT_NE(n, -1);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  ASSERT_EQ(got, "hi\r\n");
  cut = true;
  go = true;
  bool timedOut = false;
  long dataBytes = 0;
  for (int i = 0; i < 2000 && !timedOut; ++i) {
    const TClientSocket::TWait w = c.WaitReadable(300);
    timedOut = w == TClientSocket::TWait::kTimeout;
    if (w != TClientSocket::TWait::kReady) continue;
    const long n = c.Read(buf, sizeof buf);
    ASSERT_NE(n, -1);
    ASSERT_NE(n, 0);
    if (n > 0) dataBytes += n;
  }
  EXPECT_TRUE(timedOut);
  EXPECT_EQ(dataBytes, 0);  // half a record is nothing to read
  stop = true;
  relay.join();
  EXPECT_TRUE(served.get());
  c.Close();
}

}  // namespace
}  // namespace tolvane::platform
