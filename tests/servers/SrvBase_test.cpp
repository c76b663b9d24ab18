// End-to-end tests of the server frame over loopback: a base server (or a small derived one) on a free port,
// driven by a raw line client.
#include "servers/SrvBase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "accounts/IPAccessCheck.h"
#include "core/Globals.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "support/LoopbackClient.h"
#include "support/TempDir.h"

namespace tolvane {
namespace {

using test::TLoopbackClient;

// --- Small derived servers ------------------------------------------------------------------------------------

// What the recording client saw, shared with the test thread.
struct TRecord {
  // Client threads append under this mutex while the test thread reads. The settings further down
  // are atomics instead: a test sets them before it connects, and the constructor of TRecordingCli
  // reads them without the lock.
  std::mutex mutex;
  std::vector<std::string> blocks;  // guarded by mutex
  std::vector<bool> textLimit;      // guarded by mutex
  std::atomic<int32_t> lineLimit{TSrvBaseCli::kDefaultLineLengthLimit};
  std::atomic<int32_t> textSize{TSrvBaseCli::kDefaultTextSizeLimit};
  std::atomic<int> inactivityMs{-1};  // -1: keep what the settings give
};
// Global because the server builds its clients itself and passes them nothing but the connection,
// so this is the channel between a test and its clients. SetUp puts it back to the defaults before
// each test.
TRecord gRecord;

// Keeps every data block, and has a few extra commands for the reply operations.
class TRecordingCli : public TSrvBaseCli {
 public:
  explicit TRecordingCli(std::unique_ptr<platform::TTcpConnection> s) : TSrvBaseCli("TRecordingCli", std::move(s)) {
    // The limits are copied once, at the start of the connection, so a test has to change gRecord
    // before it connects.
    SetLimits(gRecord.lineLimit, gRecord.textSize);
    // The test is for 0 or more, so that 0 stays usable as a real time-out and only a negative
    // value leaves the inherited one alone.
    if (gRecord.inactivityMs >= 0) inactivityTimeoutMs_ = gRecord.inactivityMs;
  }

 protected:
  std::string HandleData(const std::string& data) override {
    {
      // Recording comes before the base handler, so a test that has read the reply to a block
      // finds it in gRecord without a further wait. The inner scope frees the mutex before the
      // base code runs.
      std::lock_guard<std::mutex> guard(gRecord.mutex);
      gRecord.blocks.push_back(data);
      // Pushed together with the block, so textLimit[i] belongs to blocks[i].
      gRecord.textLimit.push_back(TextLimitHit());
    }
    return TSrvBaseCli::HandleData(data);
  }
  // The extra commands match exactly and in upper case. Any other line goes to the base handler,
  // which keeps HELP, DATA and QUIT working in this client.
  void HandleCommand(const std::string& line) override {
    if (line == "LIST") {
      SendResult("+ Quoted");
      SendQuoted(".hidden");
      SendQuoted("plain");
      SendQuoted(".");
      // The end marker goes through SendResult, since SendQuoted would double its dot and the
      // reader would take it for a body line.
      SendResult(".");
    } else if (line == "ASK") {
      const std::string answer = SendAndReceive("+ Go ahead");
      // SendAndReceive also comes back when the connection is lost or times out, and then there is
      // nobody to answer. The answer is cut at its CR; without one, find gives npos and substr
      // keeps the whole text.
      if (Connected()) SendResult("+ Got " + answer.substr(0, answer.find('\r')));
    } else if (line == "RAW") {
      // SendData gets the line ends in the text itself, so one call yields two lines for the
      // client.
      SendData("+ raw one\r\n+ raw two\r\n");
    } else if (line == "THROW") {
      throw std::runtime_error("handler failed");
    } else {
      TSrvBaseCli::HandleCommand(line);
    }
  }
};

// Asks the IP access check in its greeting, as the protocol servers do.
std::atomic<uint16_t> gGuardService{kServiceNntp};
class TGuardCli : public TSrvBaseCli {
 public:
  explicit TGuardCli(std::unique_ptr<platform::TTcpConnection> s) : TSrvBaseCli("TGuardCli", std::move(s)) {}

 protected:
  void SendGreeting() override {
    // This has to run before the test of access_ below, which relies on its result. The service is
    // read here, for each connection, so a test can switch it between two clients.
    CheckClientAccess(gGuardService);
    if ((access_ & kAccessRead) == 0) {
      SendResult("- Access denied");
      // The refusal is sent before the socket is closed, so the client can still read the reason.
      // The return keeps the welcome from following it.
      CloseSocket();
      return;
    }
    SendResult("+ Welcome");
  }
};

// Lets the greeting fail by exception, to show that the command loop still starts afterwards.
class TThrowingGreetingCli : public TSrvBaseCli {
 public:
  explicit TThrowingGreetingCli(std::unique_ptr<platform::TTcpConnection> s)
      : TSrvBaseCli("TThrowingGreetingCli", std::move(s)) {}

 protected:
  void SendGreeting() override { throw std::runtime_error("no greeting today"); }
};

// Joins the server frame to a client class chosen by the test: OnGetThread is the factory the base
// calls for a new connection.
template <class TCli>
class TTestServer : public TSrvBase {
 public:
  // Port 0 lets the system pick a free port, so tests do not collide. The real number comes from
  // Port() after Open().
  TTestServer() : TSrvBase("TTestServer", 0) {}
  // Closing here, not just in the base destructor, matters because OnGetThread is virtual: once
  // this destructor has finished, a call from the base would no longer reach the override.
  ~TTestServer() override { Close(); }

 protected:
  // Ownership of the connection moves into the new client, and ownership of the client to the
  // caller.
  std::unique_ptr<TSrvBaseCli> OnGetThread(std::unique_ptr<platform::TTcpConnection> s) override {
    return std::make_unique<TCli>(std::move(s));
  }
};

// --- Fixture ----------------------------------------------------------------------------------------------------

class SrvBase : public ::testing::Test {
 protected:
  // Globals outlive a test, so everything a test may have changed is set again here: settings, log
  // state, access rules and gRecord.
  void SetUp() override {
    ResetSettingsForTests();
    MainDir = LogsDir = dir_.path();
    // All sixteen low bits are set, so that the Detail and Info lines the tests look for get
    // through the mask.
    LogViewMask = 0xFFFF;
    LogViewMax = 1000000;
    ClearLogDisplay();
    ClearLogWarnings();
    // No pause after QUIT unless a test asks for one, which keeps the other tests quick.
    Settings.localTimeoutQuitDelay = 0;
    // Replaces the rules an earlier test may have loaded. A test that writes its own rule file has
    // to call this again after writing it.
    CreateIPAccessCheck();
    {
      std::lock_guard<std::mutex> guard(gRecord.mutex);
      gRecord.blocks.clear();
      gRecord.textLimit.clear();
    }
    gRecord.lineLimit = TSrvBaseCli::kDefaultLineLengthLimit;
    gRecord.textSize = TSrvBaseCli::kDefaultTextSizeLimit;
    gRecord.inactivityMs = -1;
  }
  void TearDown() override {
    ResetSettingsForTests();
    ClearLogDisplay();
    ClearLogWarnings();
  }

  // Every log line so far (text after the time stamp and thread id).
  std::vector<std::string> Logged() {
    // The transfer comes first, so that lines logged since the last call are in the snapshot too.
    LogDisplayTransfer();
    std::vector<std::string> out;
    for (const TLogLine& l : LogDisplaySnapshot()) {
      // The prefix ends at the first "} ", and the 2 skips those two characters: "x} > help" gives
      // "> help". A line without the marker is kept whole.
      const size_t at = l.text.find("} ");
      out.push_back(at == std::string::npos ? l.text : l.text.substr(at + 2));
    }
    return out;
  }
  // Counts lines, not occurrences: a line that holds the text twice adds 1.
  int CountLogged(const std::string& part) {
    int n = 0;
    for (const std::string& line : Logged()) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  bool Logs(const std::string& part) { return CountLogged(part) > 0; }
  // Waits (bounded) until the server has no running client thread.
  static bool WaitNoClients(const TSrvBase& server, int timeoutMs = 10000) {
    // A client can see its connection close before the server thread behind it has ended. Tests
    // therefore wait here before they check what a thread logs or removes at its end.
    const int64_t deadline = platform::MonotonicMs() + timeoutMs;
    while (server.ClientCount() > 0) {
      if (platform::MonotonicMs() > deadline) return false;
      platform::SleepMs(5);
    }
    return true;
  }
  static int ClientStatusEntries() {
    int n = 0;
    // rfind with position 0 is a starts-with test, so entries of other threads that merely contain
    // the text are not counted.
    for (const auto& [name, value] : ThreadStatusSnapshot()) n += name.rfind("(client ", 0) == 0 ? 1 : 0;
    return n;
  }
  // For 2097152 bytes this gives 2097 lines of 1000 bytes and a last line of 150 letters plus
  // CRLF. Lines stay within the line length limit, so that only the total size can trip a limit.
  static std::string Block(size_t totalBytes) {  // data lines of 1000 bytes with CRLF, then the remainder
    std::string block;
    while (block.size() + 1000 <= totalBytes) block += std::string(998, 'a') + "\r\n";
    const size_t rest = totalBytes - block.size();
    // A remainder of 1 cannot hold a CRLF and is left out, so the result is then one byte shorter
    // than asked. Callers that need an exact size must avoid such totals.
    if (rest >= 2) block += std::string(rest - 2, 'b') + "\r\n";
    return block;
  }

  // Built before SetUp and destroyed after TearDown, so the directory MainDir points to exists
  // during the whole test.
  test::TTempDir dir_;
};

// --- The base protocol ------------------------------------------------------------------------------------------

TEST_F(SrvBase, GreetingHelpUnknownAndQuit) {
  TSrvBase server("TSrvBase", 0);
  server.Open();
  ASSERT_TRUE(server.Active());
  ASSERT_GT(server.Port(), 0);
  TLoopbackClient c(server.Port());
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(c.ReadLine(), "+ Base-server ready.");
  // Lower case here and mixed case in "Quit" below show that command names are matched without
  // regard to case.
  ASSERT_TRUE(c.Send("help\r\n"));
  EXPECT_EQ(c.ReadLine(), "+ List follows");
  EXPECT_EQ(c.ReadMultiLine(), (std::vector<std::string>{"DATA", "HELP", "QUIT"}));
  // Only CRLF ends a line, so the bare LF and the escape byte stay inside the first command. The
  // second CRLF makes an empty line, which is answered as an unknown command as well.
  ASSERT_TRUE(c.Send("NOOP\nfake\x1b x\r\n\r\n"));
  EXPECT_EQ(c.ReadLine(), "- Unknown command: NOOP\nfake\x1b x");
  EXPECT_EQ(c.ReadLine(), "- Unknown command: ");
  // The connection is listed in the thread-status list while it runs.
  EXPECT_EQ(ClientStatusEntries(), 1);
  ASSERT_TRUE(c.Send("Quit\r\n"));
  EXPECT_EQ(c.ReadLine(), "+ BYE");
  EXPECT_TRUE(c.WaitClosed());
  // The status entry goes away with the client thread, which may outlive the closed socket for a
  // moment, so the wait has to come before the count.
  ASSERT_TRUE(WaitNoClients(server));
  EXPECT_EQ(ClientStatusEntries(), 0);

  EXPECT_TRUE(Logs("TSrvBase.Create(0)"));
  EXPECT_TRUE(Logs("TSrvBase.OnGetThread"));
  EXPECT_TRUE(Logs("TSrvBaseCli.Create"));
  EXPECT_TRUE(Logs("> help"));
  EXPECT_TRUE(Logs("< - Unknown command: NOOP?fake? x"));  // control bytes never reach the log
  EXPECT_TRUE(Logs("TSrvBaseCli.Destroy"));
  // Connect and disconnect lines name the client's address, port and socket handle.
  int connected = 0, disconnected = 0;
  for (const std::string& l : Logged()) {
    if (l.rfind("Client 127.0.0.1:", 0) != 0) continue;
    // The ") " in front is needed: "connected" alone would also be found inside "disconnected".
    connected += l.find(") connected") != std::string::npos ? 1 : 0;
    disconnected += l.find(") disconnected") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(connected, 1);
  EXPECT_EQ(disconnected, 1);
  // The lone "." of a reply is logged at Detail, other reply lines at Info.
  int dots = 0, replies = 0;
  for (const TLogLine& l : LogDisplaySnapshot()) {
    // "} < " marks a line sent to the client, and the 4 skips the marker to leave the reply
    // itself.
    const size_t at = l.text.find("} < ");
    if (at == std::string::npos) continue;
    if (l.text.substr(at + 4) == ".") {
      EXPECT_EQ(l.level, kLogDetail);
      ++dots;
    } else {
      EXPECT_EQ(l.level, kLogInfo) << l.text;
      ++replies;
    }
  }
  // The names DATA, HELP and QUIT from the help list appear in neither count, so the body lines of
  // a list are not logged as replies.
  EXPECT_EQ(dots, 1);
  EXPECT_EQ(replies, 5);  // greeting, list header, two unknown commands, BYE
}

TEST_F(SrvBase, DataModeUnstuffsDotsAndEndsAtLoneDot) {
  TTestServer<TRecordingCli> server;
  server.Open();
  TLoopbackClient c(server.Port());
  EXPECT_EQ(c.ReadLine(), "+ Base-server ready.");
  ASSERT_TRUE(c.Send("DATA\r\n"));
  EXPECT_EQ(c.ReadLine(), "+ Ready to receive data; end with CRLF.CRLF");
  // Of the lines that start with a dot, ".." becomes "." and "..x" becomes ".x", while ".y" has no
  // doubled dot and stays as it is. The empty line and QUIT are plain data inside a block.
  ASSERT_TRUE(c.Send("first\r\n..\r\n..x\r\n.y\r\n\r\nQUIT\r\n.\r\n"));
  EXPECT_EQ(c.ReadLine(), "+ Data received");
  // Back in command mode.
  ASSERT_TRUE(c.Send("DATA\r\n.\r\nHELP\r\n"));
  EXPECT_EQ(c.ReadLine(), "+ Ready to receive data; end with CRLF.CRLF");
  EXPECT_EQ(c.ReadLine(), "+ Data received");
  EXPECT_EQ(c.ReadLine(), "+ List follows");
  // Declared after the server, so the guard is released before the server's destructor closes it.
  // A client thread waiting for this mutex could otherwise hold up the close.
  std::lock_guard<std::mutex> guard(gRecord.mutex);
  ASSERT_EQ(gRecord.blocks.size(), 2u);
  EXPECT_EQ(gRecord.blocks[0], "first\r\n.\r\n.x\r\n.y\r\n\r\nQUIT\r\n");
  // A block that ends at once is still handed to the data handler, as an empty string.
  EXPECT_EQ(gRecord.blocks[1], "");
}

TEST_F(SrvBase, TextSizeLimitIsExact) {
  // Set before the first client connects, because a client copies the limit when it is built.
  gRecord.textSize = 2097152;
  TTestServer<TRecordingCli> server;
  server.Open();
  {
    TLoopbackClient c(server.Port());
    EXPECT_EQ(c.ReadLine(), "+ Base-server ready.");
    const std::string block = Block(2097152);
    ASSERT_EQ(block.size(), 2097152u);
    ASSERT_TRUE(c.Send("DATA\r\n" + block + ".\r\n"));
    EXPECT_EQ(c.ReadLine(), "+ Ready to receive data; end with CRLF.CRLF");
    EXPECT_EQ(c.ReadLine(10000), "+ Data received");
    ASSERT_TRUE(c.Send("HELP\r\n"));
    EXPECT_EQ(c.ReadLine(), "+ List follows");
  }
  {
    TLoopbackClient c(server.Port());
    EXPECT_EQ(c.ReadLine(), "+ Base-server ready.");
    const std::string block = Block(2097153);
    // HELP travels in the same write as the oversized block, so it may already be in the server's
    // buffer when the limit strikes. It must still get no answer.
    ASSERT_TRUE(c.Send("DATA\r\n" + block + ".\r\nHELP\r\n"));
    EXPECT_EQ(c.ReadLine(), "+ Ready to receive data; end with CRLF.CRLF");
    EXPECT_EQ(c.ReadLine(10000), "- Limit exceeded");
    std::string rest;
    EXPECT_TRUE(c.WaitClosed(10000, &rest));
    EXPECT_EQ(rest, "");  // nothing after the limit reply
  }
  ASSERT_TRUE(WaitNoClients(server));
  // One match for two connections: the block of exactly 2097152 bytes passes without this line,
  // and the one a byte longer causes it.
  EXPECT_EQ(CountLogged("TRecordingCli.Recv("), 1);
  EXPECT_TRUE(Logs("Connection terminated: textsize-limit exceeded"));
  std::lock_guard<std::mutex> guard(gRecord.mutex);
  ASSERT_EQ(gRecord.blocks.size(), 2u);
  EXPECT_EQ(gRecord.blocks[0].size(), 2097152u);
  EXPECT_FALSE(gRecord.textLimit[0]);
  // After 2097 full lines the total is 2097000; the last line has 153 bytes and takes it to
  // 2097153, one over the limit. The line that crosses the limit is thus part of what the handler
  // gets.
  EXPECT_EQ(gRecord.blocks[1].size(), 2097153u);  // the data handler gets what was collected
  EXPECT_TRUE(gRecord.textLimit[1]);
}

TEST_F(SrvBase, LinesAcrossReadsAndSeveralLinesPerRead) {
  TSrvBase server("TSrvBase", 0);
  server.Open();
  TLoopbackClient c(server.Port());
  EXPECT_EQ(c.ReadLine(), "+ Base-server ready.");
  // One line in three pieces, the CR and LF in different reads.
  ASSERT_TRUE(c.Send("HE"));
  // The pauses give the server time to read each piece by itself; without them the pieces could
  // arrive joined and the test would show less.
  platform::SleepMs(50);
  ASSERT_TRUE(c.Send("LP\r"));
  platform::SleepMs(50);
  // The leading LF completes the HELP begun above, and the commands behind it must be answered in
  // order although they can all arrive in one read.
  ASSERT_TRUE(c.Send("\nbogus\r\nHELP\r\nDATA\r\n"));
  EXPECT_EQ(c.ReadLine(), "+ List follows");
  EXPECT_EQ(c.ReadMultiLine().size(), 3u);
  EXPECT_EQ(c.ReadLine(), "- Unknown command: bogus");
  EXPECT_EQ(c.ReadLine(), "+ List follows");
  EXPECT_EQ(c.ReadMultiLine().size(), 3u);
  EXPECT_EQ(c.ReadLine(), "+ Ready to receive data; end with CRLF.CRLF");
  // A data block of many lines in one write, ended in the same write, followed by a command.
  std::string many;
  for (int i = 0; i < 500; ++i) many += "line " + std::to_string(i) + "\r\n";
  // The server has to leave data mode in the middle of the buffer: the lone dot ends the block,
  // and the HELP behind it is a command again.
  ASSERT_TRUE(c.Send(many + ".\r\nHELP\r\n"));
  EXPECT_EQ(c.ReadLine(), "+ Data received");
  EXPECT_EQ(c.ReadLine(), "+ List follows");
}

TEST_F(SrvBase, LineLengthLimit) {
  TSrvBase server("TSrvBase", 0);
  server.Open();
  struct Row {
    const char* name;
    std::string prefix;  // sent (and answered) before the long input
    std::string input;
    std::string reply;  // "" = no reply before the close
    size_t piece = 0;   // the input is sent in writes of this many bytes; 0: in one write
  };
  const Row rows[] = {
      {"overlong command", "", std::string(5000, 'A'), "- Limit exceeded"},
      {"bare LF lines accumulate", "",
       [] {
         // 300 times "HELP\n" is 1500 bytes without a CRLF, so the server sees one growing line
         // and not 300 commands.
         std::string s;
         for (int i = 0; i < 300; ++i) s += "HELP\n";
         return s;
       }(),
       "- Limit exceeded"},
      {"overlong data line", "DATA\r\n", std::string(3000, 'd'), "- Limit exceeded"},
      // With its CRLF in the same read, in one read with the lines around it, or trickled in small reads.
      {"overlong command with CRLF", "", std::string(1200, 'C') + "\r\nHELP\r\n", "- Limit exceeded"},
      {"overlong data line among others", "DATA\r\n", "short\r\n" + std::string(1200, 'd') + "\r\nend\r\n.\r\n",
       "- Limit exceeded"},
      {"overlong data line in pieces", "DATA\r\n", std::string(1200, 'd') + "\r\n.\r\n", "- Limit exceeded", 100},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TLoopbackClient c(server.Port());
    EXPECT_EQ(c.ReadLine(), "+ Base-server ready.");
    if (!r.prefix.empty()) {
      ASSERT_TRUE(c.Send(r.prefix));
      // The answer to the prefix is read here, so that what WaitClosed collects later is the reply
      // to the long input alone.
      EXPECT_FALSE(c.ReadLine().empty());
    }
    // With piece 0 the step is the whole length and the loop runs once. The row with 100 has 1205
    // bytes, split into twelve writes of 100 and one of 5, so the limit must add up over reads.
    const size_t piece = r.piece > 0 ? r.piece : r.input.size();
    for (size_t at = 0; at < r.input.size(); at += piece) {
      ASSERT_TRUE(c.Send(std::string_view(r.input).substr(at, piece)));
      if (r.piece > 0) platform::SleepMs(5);
    }
    std::string rest;
    ASSERT_TRUE(c.WaitClosed(10000, &rest));
    // The comparison is exact, so it also shows that HELP or further data behind the long line
    // gets no reply.
    EXPECT_EQ(rest, r.reply.empty() ? "" : r.reply + "\r\n");
  }
  ASSERT_TRUE(WaitNoClients(server));
  EXPECT_EQ(CountLogged("Connection terminated: linelength-limit exceeded"), 6);
  // A line exactly at the limit is a line, also when its CR and LF come in different reads.
  TLoopbackClient c(server.Port());
  EXPECT_EQ(c.ReadLine(), "+ Base-server ready.");
  // The 1000 characters do not include the CRLF, so the line ending does not count towards the
  // limit.
  ASSERT_TRUE(c.Send(std::string(1000, 'x') + "\r\n"));
  EXPECT_EQ(c.ReadLine(), "- Unknown command: " + std::string(1000, 'x'));
  // For a moment the server holds 1001 bytes without a complete line end. It must not count the CR
  // as an excess character before the LF has had a chance to arrive.
  ASSERT_TRUE(c.Send(std::string(1000, 'y') + "\r"));
  platform::SleepMs(50);
  ASSERT_TRUE(c.Send("\n"));
  EXPECT_EQ(c.ReadLine(), "- Unknown command: " + std::string(1000, 'y'));
}

// The text is built with an explicit length, as a plain C string would stop at its first zero
// byte. The 30 bytes are the 29 written out plus the literal's own closing zero, which is sent and
// dropped too.
TEST_F(SrvBase, ZeroBytesAreDroppedAlone) {
  TTestServer<TRecordingCli> server;
  server.Open();
  TLoopbackClient c(server.Port());
  EXPECT_EQ(c.ReadLine(), "+ Base-server ready.");
  // In a command, and in a data block together with the end of the block in the same read.
  ASSERT_TRUE(c.Send(std::string("HE\0LP\r\nDATA\r\nab\0c\r\n\0.\r\nHELP\r\n", 30)));
  EXPECT_EQ(c.ReadLine(), "+ List follows");
  EXPECT_EQ(c.ReadMultiLine().size(), 3u);
  EXPECT_EQ(c.ReadLine(), "+ Ready to receive data; end with CRLF.CRLF");
  EXPECT_EQ(c.ReadLine(), "+ Data received");
  EXPECT_EQ(c.ReadLine(), "+ List follows");
  std::lock_guard<std::mutex> guard(gRecord.mutex);
  // The zero between "ab" and "c" disappears without splitting the line, and the one in front of
  // the dot does not hide the end of the block.
  EXPECT_EQ(gRecord.blocks, std::vector<std::string>{"abc\r\n"});
}

// --- Time-outs and QUIT ------------------------------------------------------------------------------------------

TEST_F(SrvBase, InactivityTimeoutFromSettings) {
  Settings.localTimeoutInactivity = 0;  // minutes: the first wait for input already times out
  TSrvBase server("TSrvBase", 0);
  server.Open();
  TLoopbackClient c(server.Port());
  EXPECT_EQ(c.ReadLine(), "+ Base-server ready.");
  EXPECT_TRUE(c.WaitClosed());
  ASSERT_TRUE(WaitNoClients(server));
  EXPECT_TRUE(Logs("Connection closed (timeout):127.0.0.1:"));
}

TEST_F(SrvBase, InactivityTimeoutInEveryState) {
  // Long enough for the 100 ms pause and a HELP dialogue inside the window, short enough to wait
  // out three times.
  gRecord.inactivityMs = 600;
  TTestServer<TRecordingCli> server;
  server.Open();
  // The states in which the connection then falls silent: between commands, inside a data block,
  // and in the middle of a line.
  const char* const prefixes[] = {"", "DATA\r\nsome data\r\n", "HEL"};
  for (const char* prefix : prefixes) {
    SCOPED_TRACE(prefix);
    TLoopbackClient c(server.Port());
    EXPECT_EQ(c.ReadLine(), "+ Base-server ready.");
    // Activity inside the window keeps the connection.
    platform::SleepMs(100);
    ASSERT_TRUE(c.Send("HELP\r\n"));
    EXPECT_EQ(c.ReadLine(), "+ List follows");
    c.ReadMultiLine();
    ASSERT_TRUE(c.Send(prefix));
    // Only the DATA prefix is answered. Reading for a reply after the others would swallow the
    // close that the test waits for.
    if (std::string(prefix).rfind("DATA", 0) == 0) {
      EXPECT_FALSE(c.ReadLine().empty());
    }
    EXPECT_TRUE(c.WaitClosed());
  }
  ASSERT_TRUE(WaitNoClients(server));
  EXPECT_EQ(CountLogged("Connection closed (timeout):"), 3);
}

TEST_F(SrvBase, TrickledBytesDoNotKeepAConnectionAlive) {
  gRecord.inactivityMs = 600;
  TTestServer<TRecordingCli> server;
  server.Open();
  TLoopbackClient c(server.Port());
  EXPECT_EQ(c.ReadLine(), "+ Base-server ready.");
  // One byte every 100 ms, never a whole line: the connection ends after the time-out all the same.
  bool sent = true;
  // The loop would go on for about 10 seconds, far beyond the 600 ms time-out. A send that fails
  // because the server has closed ends it early.
  for (int i = 0; i < 100 && sent; ++i) {
    sent = c.Send("x");
    platform::SleepMs(100);
  }
  EXPECT_TRUE(c.WaitClosed());
  ASSERT_TRUE(WaitNoClients(server));
  EXPECT_TRUE(Logs("Connection closed (timeout):"));
}

TEST_F(SrvBase, ConnectionsBeyondTheLimitAreAnsweredAndClosed) {
  // Static because a local class cannot use an ordinary local variable of the function around it.
  // The server gets a pointer to it, so the change to 0 further down takes effect while the server
  // runs.
  static std::atomic<int32_t> limit{2};
  class TLimitedServer : public TSrvBase {
   public:
    TLimitedServer() : TSrvBase("TLimitedServer", 0) { SetConnectionLimit(&limit, "- Busy"); }
    ~TLimitedServer() override { Close(); }
  };
  TLimitedServer server;
  server.Open();
  // Held by pointer so that this one connection can be ended in the middle of the test.
  auto a = std::make_unique<TLoopbackClient>(server.Port());
  TLoopbackClient b(server.Port());
  EXPECT_EQ(a->ReadLine(), "+ Base-server ready.");
  EXPECT_EQ(b.ReadLine(), "+ Base-server ready.");
  for (int i = 0; i < 3; ++i) {
    TLoopbackClient over(server.Port());
    EXPECT_EQ(over.ReadLine(), "- Busy");
    EXPECT_TRUE(over.WaitClosed());
  }
  // Three clients were refused but one line is logged, so a flood of connections does not fill the
  // log.
  EXPECT_EQ(CountLogged("TLimitedServer: 2 connections, refusing further ones (127.0.0.1:"), 1);
  // A place that becomes free is taken again; the served connections never noticed.
  a.reset();
  ASSERT_TRUE(b.Send("HELP\r\n"));
  EXPECT_EQ(b.ReadLine(), "+ List follows");
  // Waits for 1 and not for 0, since b stays connected. The place is free only when the thread
  // that served a has ended.
  const int64_t deadline = platform::MonotonicMs() + 10000;
  while (server.ClientCount() > 1 && platform::MonotonicMs() < deadline) platform::SleepMs(5);
  TLoopbackClient c(server.Port());
  EXPECT_EQ(c.ReadLine(), "+ Base-server ready.");
  // A limit of 0 means none.
  limit = 0;
  // With b and c connected, the former limit of 2 would have refused this one.
  TLoopbackClient d(server.Port());
  EXPECT_EQ(d.ReadLine(), "+ Base-server ready.");
}

TEST_F(SrvBase, QuitIsAnsweredThenClosedAfterTheDelay) {
  Settings.localTimeoutQuitDelay = 400;
  TSrvBase server("TSrvBase", 0);
  server.Open();
  TLoopbackClient c(server.Port());
  EXPECT_EQ(c.ReadLine(), "+ Base-server ready.");
  ASSERT_TRUE(c.Send("QUIT\r\n"));
  EXPECT_EQ(c.ReadLine(), "+ BYE");
  const int64_t answered = platform::MonotonicMs();
  EXPECT_TRUE(c.WaitClosed());
  // The server's 400 ms start before the client has read BYE and looked at the clock, so the
  // measured time can be a little shorter. The 50 ms are room for that.
  EXPECT_GE(platform::MonotonicMs() - answered, 350);

  // A running connection keeps the delay it read at its start: a later change of the setting does not reach it.
  Settings.localTimeoutQuitDelay = 0;
  TLoopbackClient d(server.Port());
  // Reading the greeting first makes sure the connection has started, and so has taken the delay
  // of 0, before the setting changes.
  EXPECT_EQ(d.ReadLine(), "+ Base-server ready.");
  Settings.localTimeoutQuitDelay = 60000;
  ASSERT_TRUE(d.Send("QUIT\r\n"));
  EXPECT_EQ(d.ReadLine(), "+ BYE");
  // The 5 seconds are well below the new delay of 60, so a connection that picked up the changed
  // setting would fail here.
  EXPECT_TRUE(d.WaitClosed(5000));
}

// --- Replies -----------------------------------------------------------------------------------------------------

TEST_F(SrvBase, QuotedLinesRawDataAndSendAndReceive) {
  TTestServer<TRecordingCli> server;
  server.Open();
  TLoopbackClient c(server.Port());
  EXPECT_EQ(c.ReadLine(), "+ Base-server ready.");
  // Both commands go in one write, so the raw lines must follow the end of the list in order.
  ASSERT_TRUE(c.Send("LIST\r\nRAW\r\n"));
  EXPECT_EQ(c.ReadLine(), "+ Quoted");
  EXPECT_EQ(c.ReadLine(), "..hidden");
  EXPECT_EQ(c.ReadLine(), "plain");
  EXPECT_EQ(c.ReadLine(), "..");
  EXPECT_EQ(c.ReadLine(), ".");
  EXPECT_EQ(c.ReadLine(), "+ raw one");
  EXPECT_EQ(c.ReadLine(), "+ raw two");
  ASSERT_TRUE(c.Send("ASK\r\n"));
  EXPECT_EQ(c.ReadLine(), "+ Go ahead");
  ASSERT_TRUE(c.Send("secret answer\r\n"));
  EXPECT_EQ(c.ReadLine(), "+ Got secret answer");
  // The lines of a quoted body are not logged; reply lines are.
  EXPECT_FALSE(Logs("hidden"));
  EXPECT_TRUE(Logs("< + Go ahead"));
  // A lost connection during SendAndReceive.
  ASSERT_TRUE(c.Send("ASK\r\n"));
  EXPECT_EQ(c.ReadLine(), "+ Go ahead");
  // Closes while the handler is blocked inside SendAndReceive, which must return so that the
  // client thread can end.
  c.Close();
  ASSERT_TRUE(WaitNoClients(server));
  EXPECT_TRUE(Logs("Connection lost:127.0.0.1:"));
}

TEST_F(SrvBase, SendAndReceiveTimesOut) {
  gRecord.inactivityMs = 200;
  TTestServer<TRecordingCli> server;
  server.Open();
  TLoopbackClient c(server.Port());
  EXPECT_EQ(c.ReadLine(), "+ Base-server ready.");
  ASSERT_TRUE(c.Send("ASK\r\n"));
  EXPECT_EQ(c.ReadLine(), "+ Go ahead");
  std::string rest;
  EXPECT_TRUE(c.WaitClosed(5000, &rest));
  // Nothing follows "+ Go ahead": after the time-out the handler finds the connection gone and
  // skips its "+ Got" line.
  EXPECT_EQ(rest, "");
  ASSERT_TRUE(WaitNoClients(server));
  EXPECT_TRUE(Logs("Connection closed (timeout):"));
}

// --- Access --------------------------------------------------------------------------------------------------------

TEST_F(SrvBase, AccessFromIPAccessRules) {
  ASSERT_TRUE(platform::WriteFileAtomic(MainDir + "IPAccess.hst",
                                        "; local news only for reading elsewhere\r\n"
                                        "NNTP,NA,127.0.0.1\r\n"
                                        "MAIL,RO,127.0.0.1   # mail may read\r\n"));
  // SetUp loaded the rules before this file existed, so they have to be loaded again.
  CreateIPAccessCheck();
  TTestServer<TGuardCli> server;
  server.Open();
  {
    // Has to be set before the client connects, as the greeting reads it right at the start.
    gGuardService = kServiceNntp;
    TLoopbackClient c(server.Port());
    EXPECT_EQ(c.ReadLine(), "- Access denied");
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    gGuardService = kServicePop3;
    TLoopbackClient c(server.Port());
    EXPECT_EQ(c.ReadLine(), "+ Welcome");
    ASSERT_TRUE(c.Send("HELP\r\n"));
    EXPECT_EQ(c.ReadLine(), "+ List follows");
  }
  ASSERT_TRUE(WaitNoClients(server));
  int denied = 0, allowed = 0;
  for (const std::string& l : Logged()) {
    if (l.rfind("TGuardCli.CheckClientAccess(", 0) != 0) continue;
    denied += l.find("): 0x7F000001, 0x0001 -> 0x0") != std::string::npos ? 1 : 0;
    allowed += l.find("): 0x7F000001, 0x0010 -> 0x1") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(denied, 1);
  EXPECT_EQ(allowed, 1);
}

// --- Bad input ----------------------------------------------------------------------------------------------------

TEST_F(SrvBase, BadInputEndsOnlyItsOwnConnection) {
  TTestServer<TRecordingCli> server;
  server.Open();
  TLoopbackClient bystander(server.Port());
  EXPECT_EQ(bystander.ReadLine(), "+ Base-server ready.");

  {  // Vanishing mid-line, mid-block, and with a reset.
    TLoopbackClient a(server.Port()), b(server.Port()), r(server.Port());
    EXPECT_EQ(a.ReadLine(), "+ Base-server ready.");
    EXPECT_EQ(b.ReadLine(), "+ Base-server ready.");
    EXPECT_EQ(r.ReadLine(), "+ Base-server ready.");
    ASSERT_TRUE(a.Send("HEL"));
    ASSERT_TRUE(b.Send("DATA\r\npartial line\r\nhalf"));
    // Reading this reply makes sure the server has entered data mode before the client vanishes,
    // so the case really is a cut-off block.
    EXPECT_EQ(b.ReadLine(), "+ Ready to receive data; end with CRLF.CRLF");
    ASSERT_TRUE(r.Send("DATA\r\n"));
    EXPECT_EQ(r.ReadLine(), "+ Ready to receive data; end with CRLF.CRLF");
    a.Close();
    b.Close();
    // Abort resets the connection where Close ends it in order, which leads to the socket error
    // looked for below.
    r.Abort();
  }
  {  // A client that connects and goes without a word, and an escaping handler exception.
    TLoopbackClient c(server.Port());
    c.Close();
    TLoopbackClient t(server.Port());
    EXPECT_EQ(t.ReadLine(), "+ Base-server ready.");
    ASSERT_TRUE(t.Send("THROW\r\n"));
    EXPECT_TRUE(t.WaitClosed());
  }
  // The bystander stays connected, so the count can fall no lower than 1.
  const int64_t deadline = platform::MonotonicMs() + 10000;
  while (server.ClientCount() > 1 && platform::MonotonicMs() < deadline) platform::SleepMs(5);
  EXPECT_EQ(server.ClientCount(), 1);
  EXPECT_GE(CountLogged("Connection lost:127.0.0.1:"), 3);
  EXPECT_TRUE(Logs("ClientSocketError(") && Logs("10054 WSAECONNRESET"));
  {
    std::lock_guard<std::mutex> guard(gRecord.mutex);
    EXPECT_TRUE(gRecord.blocks.empty());  // an unfinished block is never handed on
  }
  // The other connection goes on.
  ASSERT_TRUE(bystander.Send("HELP\r\n"));
  EXPECT_EQ(bystander.ReadLine(), "+ List follows");
}

TEST_F(SrvBase, GreetingFailureIsLoggedAndTheConnectionGoesOn) {
  TTestServer<TThrowingGreetingCli> server;
  server.Open();
  TLoopbackClient c(server.Port());
  // Sent without reading a greeting first, as none comes: the first line the client sees is the
  // answer to HELP.
  ASSERT_TRUE(c.Send("HELP\r\n"));
  EXPECT_EQ(c.ReadLine(), "+ List follows");
  EXPECT_TRUE(Logs("Connection failed (SendGreeting):127.0.0.1:"));
  EXPECT_TRUE(Logs("ERROR: no greeting today"));
}

// --- Listener life cycle --------------------------------------------------------------------------------------------

TEST_F(SrvBase, PortInUseRaises) {
  TSrvBase first("TSrvBase", 0);
  first.Open();
  // Naming a port that is taken does no harm yet; the failure comes from Open(), and the server
  // then stays inactive.
  TSrvBase second("TSrvBase", first.Port());
  EXPECT_THROW(second.Open(), std::runtime_error);
  EXPECT_FALSE(second.Active());
}

TEST_F(SrvBase, CloseEndsEveryConnectionAndReopens) {
  auto server = std::make_unique<TTestServer<TRecordingCli>>();
  // The same server object is opened and closed five times, so state left over from one round
  // would show in the next.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    server->Open();
    std::vector<std::unique_ptr<TLoopbackClient>> clients;
    for (int i = 0; i < 12; ++i) {
      clients.push_back(std::make_unique<TLoopbackClient>(server->Port()));
      EXPECT_EQ(clients.back()->ReadLine(), "+ Base-server ready.");
      // Twelve clients spread over four states give three in each, so Close() has to wake threads
      // that wait in different places.
      switch (i % 4) {
        case 0:
          break;  // idle
        case 1:
          clients.back()->Send("DATA\r\nsome\r\n");
          break;  // in a data block
        case 2:
          clients.back()->Send("HEL");
          break;  // mid-line
        case 3:
          clients.back()->Send("ASK\r\n");
          break;  // waiting in SendAndReceive
      }
    }
    // Kept before the close, for the later attempt to connect to the port that was in use.
    const int port = server->Port();
    server->Close();
    EXPECT_FALSE(server->Active());
    // Checked without a wait: when Close() returns, the client threads must already be gone.
    EXPECT_EQ(server->ClientCount(), 0);
    for (auto& c : clients) EXPECT_TRUE(c->WaitClosed());
    TLoopbackClient refused(port, 1000);
    EXPECT_FALSE(refused.connected());
  }
  EXPECT_EQ(ClientStatusEntries(), 0);
  EXPECT_FALSE(Logs("Connection lost"));  // a shut-down is not a lost connection
  // Freeing a server with live connections is safe too.
  server->Open();
  TLoopbackClient c(server->Port());
  EXPECT_EQ(c.ReadLine(), "+ Base-server ready.");
  // The destructor of TTestServer closes the server while this client is still connected.
  server.reset();
  EXPECT_TRUE(c.WaitClosed());
}

// --- Load ------------------------------------------------------------------------------------------------------------

int ProcessThreads() {
  std::string status;
  // Where /proc/self/status cannot be read the result is -1, and the load test then leaves out its
  // thread count.
  if (!platform::ReadFileText("/proc/self/status", &status)) return -1;
  const size_t at = status.find("Threads:");
  // "Threads:" has 8 characters, and atoi skips the white space behind it, so "Threads: 12" gives
  // 12.
  return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 8);
}

// A plain TEST without the fixture, since the functions depend on their arguments and need no
// server, settings or log.
TEST(ClientAddress, LoopbackAndNetworkLists) {
  struct Row {
    std::string_view address, networks;
    bool in;
  };
  // Items may be separated by blanks or commas, and one without a prefix length matches that
  // single address. An IPv4 address mapped into IPv6 is matched as IPv4. Even "*" needs a
  // well-formed address, so "" and "1.2.3" are not in it.
  const Row rows[] = {
      {"127.0.0.1", "127.0.0.0/8 ::1", true},
      {"127.255.0.9", "127.0.0.0/8", true},
      {"::1", "127.0.0.0/8 ::1", true},
      {"::ffff:127.0.0.1", "127.0.0.0/8", true},
      {"192.168.1.5", "127.0.0.0/8 ::1", false},
      {"192.168.1.5", "10.0.0.0/8,192.168.0.0/16", true},
      {"192.168.1.5", "192.168.1.5", true},
      {"192.168.1.6", "192.168.1.5", false},
      {"10.1.2.3", "*", true},
      {"fd00::5", "fd00::/8", true},
      {"fe80::1", "fd00::/8", false},
      {"2001:db8::1:2", "2001:db8::/32", true},
      {"10.0.0.1", "10.0.0.0/33 bogus 300.1.1.1", false},  // invalid items are skipped
      {"10.0.0.1", "10.0.0.0/0", true},
      {"", "*", false},
      {"not an address", "*", false},
      {"1.2.3", "*", false},
      {"1:2:3:4:5:6:7:8:9", "*", false},
      {"1::2::3", "*", false},
      {"::ffff:10.0.0.1", "10.0.0.0/8", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.address) + " in " + std::string(r.networks));
    EXPECT_EQ(AddressInNetworks(r.address, r.networks), r.in);
  }
  for (std::string_view a : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(IsLoopbackAddress(a)) << a;
  for (std::string_view a : {"192.168.0.1", "::2", "0.0.0.0", "", "128.0.0.1"}) EXPECT_FALSE(IsLoopbackAddress(a)) << a;
}

// The names in the thread-status list.
std::vector<std::string> StatusNames() {
  std::vector<std::string> names;
  // The values are left out because they may change while a thread runs; the comparison before and
  // after is about which entries exist.
  for (const auto& [name, value] : ThreadStatusSnapshot()) names.push_back(name);
  return names;
}

// The process's thread count once it is back at `want` (bounded wait): a joined thread may still be counted for
// a moment, as the kernel counts a thread until its exit is complete, after the join has returned.
int ProcessThreadsSettledAt(int want) {
  // At most 1000 pauses of 5 ms, about 5 seconds. The last count is returned even if it never
  // matched, so a failed check shows the actual number.
  int n = ProcessThreads();
  for (int i = 0; i < 1000 && n != want; ++i) {
    platform::SleepMs(5);
    n = ProcessThreads();
  }
  return n;
}

TEST_F(SrvBase, ManyConcurrentShortDialogues) {
  // Leaves only warnings and errors, so the load does not produce masses of log lines.
  LogViewMask = kLogWarning | kLogError;
  // Taken before the server opens, so that any thread it starts later counts as extra.
  const int threadsBefore = ProcessThreads();
  const std::vector<std::string> statusBefore = StatusNames();  // entries of earlier tests' threads stay
  TSrvBase server("TSrvBase", 0);
  server.Open();
  // 8 workers with 40 connections make 320 dialogues.
  constexpr int kWorkers = 8, kPerWorker = 40;
  std::atomic<int> answered{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      std::vector<std::unique_ptr<TLoopbackClient>> conns;
      // A worker opens all its connections before it talks on any of them, so up to 320 can be
      // open at the same time.
      for (int i = 0; i < kPerWorker; ++i) conns.push_back(std::make_unique<TLoopbackClient>(server.Port()));
      for (auto& c : conns) {
        if (c->ReadLine(10000) != "+ Base-server ready.") continue;
        // The whole dialogue up to the end of the block goes in one write. The ".." is a data
        // line, so only the last dot ends the block.
        c->Send("HELP\r\nDATA\r\nx\r\n..\r\n.\r\n");
      }
      for (auto& c : conns) {
        if (c->ReadLine(10000) != "+ List follows" || c->ReadMultiLine(10000).size() != 3) continue;
        if (c->ReadLine(10000).rfind("+ Ready", 0) != 0 || c->ReadLine(10000) != "+ Data received") continue;
        c->Send("QUIT\r\n");
        // Failures are not reported from the worker threads; a dialogue that goes wrong at any
        // step is simply not counted, and the total is checked after the join.
        if (c->ReadLine(10000) == "+ BYE" && c->WaitClosed(10000)) ++answered;
      }
    });
  }
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(answered, kWorkers * kPerWorker);
  EXPECT_TRUE(WaitNoClients(server));
  EXPECT_EQ(ClientStatusEntries(), 0);
  // Has to come before the checks below, so that no thread the server still runs is counted or
  // listed.
  server.Close();
  EXPECT_EQ(StatusNames(), statusBefore);  // no entry of an ended thread is left
  // Every client thread is gone.
  if (threadsBefore > 0) {
    EXPECT_EQ(ProcessThreadsSettledAt(threadsBefore), threadsBefore);
  }
  LogDisplayTransfer();
  EXPECT_TRUE(LogWarningsSnapshot().empty());
}

}  // namespace
}  // namespace tolvane
