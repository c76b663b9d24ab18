/*
 * Runs the TClientSocketBase connection code against scripted servers on loopback and compares
 * what it returns and logs. Each test writes the server's half of the dialogue as a lambda,
 * connects a small test client, usually logs it in, sends commands and then checks the reply, the
 * reply lines, the connection state and the text of "0.log". The script and the client run at the
 * same time, so a script that waits for the close keeps its side open while the client is being
 * checked. Settings, the log mask and StopRequest are globals shared by the tests, which is why
 * the fixture sets or clears them around each one.
 */
#include "transfer/ClientSocketBase.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/Globals.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "platform/Socket.h"
#include "support/ScriptedServer.h"
#include "support/TestMainDir.h"

namespace tolvane {
namespace {

using test::TScriptedPeer;
using test::TScriptedServer;

// A protocol class with the smallest login: commands may be sent once it ran.
class TTestClient : public TClientSocketBase {
 public:
  // The text given to the base class is the prefix of its log lines, such as "TClientSocketTest >
  // QUIT", which the tests search for.
  TTestClient() : TClientSocketBase("TClientSocketTest") {}
  // Looks only at the first character: "281 ok" passes, "430 no" does not, and neither does an
  // empty reply. "+OK" passes too, because '+' sorts before '4' in ASCII.
  bool ResultOk() const override { return !LastReply().empty() && LastReply()[0] < '4'; }
  // Ignores the credentials and sends nothing, so a script sees only the commands of its test. It
  // succeeds only from kConnected; the step to kLoggingIn is what lets SendCmd reach the server.
  bool Login(const std::string&, const std::string&) override {
    if (ConnectionState() != kConnected) return false;
    SetConnectionState(kLoggingIn);
    return true;
  }
};

class ClientSocketBaseTest : public ::testing::Test {
 protected:
  // Runs after dir_ is constructed, whose constructor resets the settings, so these values are not
  // overwritten. The wide log mask is needed because many tests search the log.
  void SetUp() override {
    LogFileMask = 0xFFFF;
    Settings.remoteTimeoutConnect = 5;
    Settings.remoteTimeoutCommand = 5;
  }
  // Also runs when an ASSERT ended the test early; a StopRequest left set would cut short the
  // waits of later tests.
  void TearDown() override { StopRequest = false; }
  // Connects and logs in to the server.
  static void Open(TTestClient& c, const TScriptedServer& srv) {
    // A failed ASSERT leaves only this helper: the failure is recorded, but the calling test goes
    // on.
    ASSERT_TRUE(c.Connect("127.0.0.1", srv.portText()));
    ASSERT_TRUE(c.Login("", ""));
  }
  // Gives every test its own ServerDir for "Server.ini" and an empty log, so a match in ReadLog
  // comes from the test itself.
  test::TTestMainDir dir_;
};

TEST_F(ClientSocketBaseTest, GreetingSplitAcrossReadsIsOneLineAndTwoLinesAreJoined) {
  TScriptedServer split([](TScriptedPeer& p) {
    p.Send("200 hel");
    // The pause makes it likely that the two halves of the line arrive in separate reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    p.Send("lo\r\r\n");
    p.WaitClosed();
  });
  TTestClient a;
  ASSERT_TRUE(a.Connect("127.0.0.1", split.portText()));
  EXPECT_EQ(a.Greeting(), "200 hello");  // CR CR LF leaves no CR
  EXPECT_EQ(a.LastReply(), "200 hello");
  EXPECT_EQ(a.ConnectionState(), TClientSocketBase::kConnected);

  TScriptedServer two([](TScriptedPeer& p) {
    p.Send("200-first\r\nsecond\r\n200 third\r\n");
    p.WaitClosed();
  });
  TTestClient b;
  ASSERT_TRUE(b.Connect("127.0.0.1", two.portText()));
  // The line "second" has no reply code and does not end the greeting; "200 third", with a space
  // after the code, does. Only the first and the last line are kept, joined by "[...]".
  EXPECT_EQ(b.Greeting(), "200-first[...]200 third");
}

TEST_F(ClientSocketBaseTest, SilentServerFailsTheConnectWithinTheConnectTimeout) {
  platform::ForceDirectories(ServerDir + "127.0.0.1/");
  // The values differ from the 5 seconds of SetUp, so 1 and 7 below can only come from this file.
  ASSERT_TRUE(platform::WriteFileAtomic(ServerDir + "127.0.0.1/Server.ini",
                                        "[Setup]\r\nRemoteTimeoutConnect=1\r\nRemoteTimeoutCommand=7\r\n"));
  // Waits far longer than the client's one second, so it is the client that gives up.
  TScriptedServer srv([](TScriptedPeer& p) { p.WaitClosed(10000); });
  TTestClient c;
  EXPECT_FALSE(c.Connect("127.0.0.1", srv.portText()));
  EXPECT_EQ(c.TimeoutConnect(), 1);
  EXPECT_EQ(c.TimeoutCommand(), 7);
  EXPECT_EQ(c.ConnectionState(), TClientSocketBase::kIdle);
  EXPECT_FALSE(c.SocketConnected());
  const std::string log = dir_.ReadLog();
  EXPECT_NE(log.find("Receiving data from 127.0.0.1 failed"), std::string::npos);
  EXPECT_NE(log.find("Connection to 127.0.0.1 failed!"), std::string::npos);
}

TEST_F(ClientSocketBaseTest, RefusedConnectReportsTheErrorAndEndsIdle) {
  int port = 0;
  {
    // Opened only to obtain a port number; once the block ends nothing listens there and a connect
    // is refused.
    TScriptedServer gone([](TScriptedPeer&) {}, 0);
    port = gone.port();
  }
  TTestClient c;
  EXPECT_FALSE(c.Connect("127.0.0.1", std::to_string(port)));
  EXPECT_EQ(c.ConnectionState(), TClientSocketBase::kIdle);
  const std::string log = dir_.ReadLog();
  // The log gives the Winsock number and name of the error, while the line checked below carries
  // the system's own wording.
  EXPECT_NE(log.find("TClientSocketTest.OnError 10061 WSAECONNREFUSED"), std::string::npos);
  // The specified line names where it connected and the system's reason.
  EXPECT_NE(log.find("Connection to 127.0.0.1 failed! (127.0.0.1:" + std::to_string(port) + ": Connection refused)"),
            std::string::npos)
      << log;
}

TEST_F(ClientSocketBaseTest, ConnectsToAnIPv6Server) {
  // Uses the platform listener directly; port 0 lets the system pick a free port, read back with
  // Port() for the connect.
  platform::TTcpListener listener;
  std::string error;
  ASSERT_TRUE(listener.Open(0, true, &error)) << error;
  std::thread server([&] {
    bool woken = false;
    int err = 0;
    auto peer = listener.Accept(5000, &woken, &err);
    if (!peer) return;
    (void)peer->WriteAll("200 over " + peer->RemoteAddress() + "\r\n", 5000, &err);
    // Holds the connection open until the client disconnects or 5 seconds pass.
    char buf[16];
    platform::TTcpConnection::TWait wait{};
    (void)peer->ReadWithin(buf, sizeof buf, 5000, &err, &wait);
  });
  TTestClient c;
  // EXPECT and not ASSERT: an early return would destroy the thread while it is still joinable,
  // which ends the whole program.
  EXPECT_TRUE(c.Connect("::1", std::to_string(listener.Port())));
  EXPECT_EQ(c.Greeting(), "200 over ::1");
  c.Disconnect();
  server.join();
}

TEST_F(ClientSocketBaseTest, CommandsBeforeLoginAreNotSent) {
  TScriptedServer srv([](TScriptedPeer& p) {
    p.Send("200 hi\r\n");
    bool closed = false;
    // An empty line is the expected result, whether the 2 seconds run out or the client closes
    // first.
    std::string line = p.ReadLine(2000, &closed);
    EXPECT_TRUE(line.empty()) << line;
  });
  TTestClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", srv.portText()));
  // Login has not run, so the state is still kConnected. The command is remembered but not sent,
  // and LastReply becomes empty instead of keeping the greeting "200 hi".
  c.SendCmd("HELP");
  EXPECT_EQ(c.LastCommand(), "HELP");
  EXPECT_EQ(c.LastReply(), "");
  EXPECT_TRUE(c.SocketConnected());
}

TEST_F(ClientSocketBaseTest, HiddenCommandsAreMaskedInTheLog) {
  TScriptedServer srv([](TScriptedPeer& p) {
    p.Send("200 hi\r\n");
    for (int i = 0; i < 3; ++i) {
      if (p.ReadLine().empty()) return;
      p.Send("281 ok\r\n");
    }
  });
  TTestClient c;
  Open(c, srv);
  // The third argument hides the command's secret part in the log. How much stays readable depends
  // on the command: "USER" and "AUTHINFO PASS" keep their words, "AUTH PLAIN" is replaced as a
  // whole.
  c.SendCmd("USER alice", 0, true);
  c.SendCmd("AUTHINFO PASS s3cret", 0, true);
  c.SendCmd("AUTH PLAIN c2VjcmV0", 0, true);
  EXPECT_EQ(c.LastReply(), "281 ok");
  const std::string log = dir_.ReadLog();
  EXPECT_NE(log.find("TClientSocketTest > USER [...]"), std::string::npos);
  EXPECT_NE(log.find("TClientSocketTest > AUTHINFO PASS [...]"), std::string::npos);
  EXPECT_NE(log.find("TClientSocketTest > [...authorization...]"), std::string::npos);
  EXPECT_EQ(log.find("alice"), std::string::npos);
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

TEST_F(ClientSocketBaseTest, ContinuedReplyGathersTheFinalLineFirst) {
  TScriptedServer srv([](TScriptedPeer& p) {
    p.Send("220 hi\r\n");
    p.ReadLine();
    p.Send("250-one\r\n250-two\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p.Send("250 three\r\n");
    p.WaitClosed();
  });
  TTestClient c;
  Open(c, srv);
  c.SendCmd("EHLO x", TClientSocketBase::kFlagContinued);
  // The lines are stored in reverse order of arrival, so the final "250 three" comes first and the
  // start of LastReply is the line that ended the reply.
  EXPECT_EQ(c.LastReply(), "250 three\r\n250-two\r\n250-one");
}

TEST_F(ClientSocketBaseTest, ListsAreUnstuffedAndEndAsTheFlagsSay) {
  TScriptedServer srv([](TScriptedPeer& p) {
    p.Send("200 hi\r\n");
    p.ReadLine();  // LIST A: flag 0, ". " is a body line
    p.Send("215 list\r\n..\r\n..x\r\n. \r\na\r\n.\r\n");
    p.ReadLine();  // LIST B: flag 1, ". " ends, the rest is dropped
    // "stray" arrives with the list; if it were kept, it would be taken for the reply to STAT.
    p.Send("215 list\r\nb\r\n. \r\nstray\r\n");
    p.ReadLine();  // STAT: flag 2, "+OK 0 " announces an empty list
    // No "." line follows, so a client that waited for one would run into its time-out.
    p.Send("+OK 0 messages\r\n");
    p.ReadLine();  // NEXT: the connection is still usable
    p.Send("223 next\r\n");
    p.WaitClosed();
  });
  TTestClient c;
  Open(c, srv);
  std::vector<int64_t> totals;
  c.SendCmdListEx("LIST A", 0, [&](int64_t t) { totals.push_back(t); });
  EXPECT_EQ(c.ReplyLines(), (std::vector<std::string>{".", ".x", ". ", "a"}));
  // Running totals of the unstuffed lines, each with 2 for its line end: "." makes 3, ".x" adds 4
  // for 7, ". " adds 4 for 11 and "a" adds 3 for 14. The closing "." is not counted.
  EXPECT_EQ(totals, (std::vector<int64_t>{3, 7, 11, 14}));
  c.SendCmdList("LIST B", TClientSocketBase::kFlagTolerantEnd);
  EXPECT_EQ(c.ReplyLines(), (std::vector<std::string>{"b"}));
  c.SendCmdList("STAT", TClientSocketBase::kFlagMayBeEmpty);
  EXPECT_TRUE(c.ReplyLines().empty());
  // Shows that the three lists left nothing unread: the reply belongs to this command.
  c.SendCmd("NEXT");
  EXPECT_EQ(c.LastReply(), "223 next");
  EXPECT_GT(CounterGet(TCounter::BytesIn), 0);
  EXPECT_GT(CounterGet(TCounter::BytesOut), 0);
}

TEST_F(ClientSocketBaseTest, ReplyTimeoutClosesButAFlag2ListKeepsTheConnection) {
  platform::ForceDirectories(ServerDir + "127.0.0.1/");
  ASSERT_TRUE(platform::WriteFileAtomic(ServerDir + "127.0.0.1/Server.ini", "[Setup]\r\nRemoteTimeoutCommand=1\r\n"));
  TScriptedServer srv([](TScriptedPeer& p) {
    p.Send("200 hi\r\n");
    p.ReadLine();
    p.Send("+OK 2 messages\r\nline 1\r\n");  // the list never ends
    p.ReadLine();
    p.Send("+OK still here\r\n");
    p.ReadLine();  // no reply: the client's wait times out
    // Keeps the server's side open, so the close seen below is the client's own.
    p.WaitClosed(5000);
  });
  TTestClient c;
  Open(c, srv);
  // With this flag the one-second time-out ends the list but not the connection, and the line
  // already read is kept. The second NOOP, sent without it, closes the connection on the same
  // time-out.
  c.SendCmdList("LIST", TClientSocketBase::kFlagMayBeEmpty);
  EXPECT_EQ(c.ReplyLines(), (std::vector<std::string>{"line 1"}));
  EXPECT_TRUE(c.SocketConnected());
  c.SendCmd("NOOP");
  EXPECT_EQ(c.LastReply(), "+OK still here");
  c.SendCmd("NOOP");
  EXPECT_EQ(c.LastReply(), "");
  EXPECT_FALSE(c.SocketConnected());
  EXPECT_EQ(c.ConnectionState(), TClientSocketBase::kIdle);
}

TEST_F(ClientSocketBaseTest, PeerClosingMidListKeepsTheLinesReadAndCloses) {
  TScriptedServer srv([](TScriptedPeer& p) {
    p.Send("200 hi\r\n");
    p.ReadLine();
    p.Send("220 article\r\nSubject: x\r\n\r\nbody");
    p.Close();
  });
  TTestClient c;
  Open(c, srv);
  c.SendCmdList("ARTICLE 1", 0);
  // "body" had no line end when the peer closed, so it is not among the lines; the empty line
  // before it was complete and is.
  EXPECT_EQ(c.ReplyLines(), (std::vector<std::string>{"Subject: x", ""}));
  EXPECT_FALSE(c.SocketConnected());
  c.SendCmd("NEXT");
  // A command on a closed connection clears the last reply, so the old "220 article" cannot pass
  // for an answer.
  EXPECT_EQ(c.LastReply(), "");
}

TEST_F(ClientSocketBaseTest, StopRequestEndsAWaitAtOnce) {
  Settings.remoteTimeoutCommand = 120;
  TScriptedServer srv([](TScriptedPeer& p) {
    p.Send("200 hi\r\n");
    p.WaitClosed(20000);
  });
  TTestClient c;
  Open(c, srv);
  std::thread stopper([] {
    // Gives SendCmd time to be waiting already when the stop is set.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    StopRequest = true;
  });
  const int64_t start = platform::MonotonicMs();
  c.SendCmd("LIST");
  stopper.join();
  EXPECT_LT(platform::MonotonicMs() - start, 60000);  // ended by the stop, not by the 120 s time-out
  EXPECT_EQ(c.LastReply(), "");
  EXPECT_FALSE(c.SocketConnected());
  StopRequest = false;
  TTestClient again;  // a cleared stop lets new connections wait again
  TScriptedServer srv2([](TScriptedPeer& p) {
    // The late greeting forces Connect to wait, which a stop still in force would cut short.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    p.Send("200 hi\r\n");
    p.WaitClosed();
  });
  EXPECT_TRUE(again.Connect("127.0.0.1", srv2.portText()));
}

TEST_F(ClientSocketBaseTest, PipelinedCommandsGoOutInOneWriteAndRepliesComeInOrder) {
  TScriptedServer srv([](TScriptedPeer& p) {
    p.Send("200 hi\r\n");
    // All three commands are read before the first reply goes out, so a client that waited for
    // each reply in turn would get stuck here.
    EXPECT_EQ(p.ReadLine(), "ARTICLE 1");
    EXPECT_EQ(p.ReadLine(), "ARTICLE 2");
    EXPECT_EQ(p.ReadLine(), "ARTICLE 3");
    p.Send("220 1\r\na\r\n.\r\n430 no\r\n220 3\r\n..c\r\n.\r\n");
    p.WaitClosed();
  });
  TTestClient c;
  Open(c, srv);
  c.SendCmds({"ARTICLE 1", "ARTICLE 2", "ARTICLE 3"});
  std::vector<std::string> got;
  for (int n = 1; n <= 3; ++n) {
    c.ReadReply("ARTICLE " + std::to_string(n));
    got.push_back(c.LastReply());
    // "430 no" has no body. Reading a list after it would swallow "220 3" and put every later
    // reply out of step.
    if (c.ResultOk()) {
      c.ReadList(0, nullptr);
      for (const std::string& l : c.ReplyLines()) got.push_back(l);
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"220 1", "a", "430 no", "220 3", ".c"}));
  EXPECT_EQ(c.LastCommand(), "ARTICLE 3");
}

TEST_F(ClientSocketBaseTest, ServerAndPortTextsChooseAddressOrNameAndNumberOrService) {
  LogFileMask = 0xFFFF;
  TScriptedServer srv(
      [](TScriptedPeer& p) {
        p.Send("200 hi\r\n");
        if (!p.ReadLine().empty()) p.Send("205 bye\r\n");
      },
      2);
  {
    TTestClient c;
    Open(c, srv);
    c.Disconnect();
    EXPECT_EQ(c.ConnectionState(), TClientSocketBase::kIdle);
  }
  {
    TTestClient c;
    ASSERT_TRUE(c.Connect("localhost", srv.portText()));
    c.Disconnect();
  }
  const std::string log = dir_.ReadLog();
  // An address leaves the name field before the comma empty; in the next check "localhost" fills
  // it and the address field is empty.
  EXPECT_NE(log.find("Close: ,127.0.0.1:," + srv.portText()), std::string::npos) << log;
  EXPECT_NE(log.find("Close: localhost,:," + srv.portText()), std::string::npos);
  EXPECT_NE(log.find("TClientSocketTest.OnLookup"), std::string::npos);
  EXPECT_NE(log.find("TClientSocketTest > QUIT"), std::string::npos);
  // A service name goes to the resolver: an unknown one fails the connect.
  TTestClient s;
  // The address is valid, so the port text is what makes this connect fail.
  EXPECT_FALSE(s.Connect("127.0.0.1", "no-such-service-x"));
  EXPECT_EQ(s.ConnectionState(), TClientSocketBase::kIdle);
}

}  // namespace
}  // namespace tolvane
