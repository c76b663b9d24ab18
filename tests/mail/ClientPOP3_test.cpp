/*
 * Runs TClientPOP3 against a POP3 server scripted inside the test and judges it by the commands
 * that server received, the .msg files in the account's directory and the log. A TPop3Script holds
 * the mailbox and the command record; Fetch connects it to a new client, fetches, disconnects and
 * joins the server, after which the record may be read. Most cases change one reply through the
 * script's hook and check which mails are still stored and deleted. The parameterised cases expect
 * the same result one at a time and pipelined, apart from the CAPA command.
 */
#include "mail/ClientPOP3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "accounts/Accounts.h"
#include "app/ProcessObjects.h"
#include "core/Globals.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "history/MailHistoryRecords.h"
#include "platform/FileSystem.h"
#include "support/ClientTest.h"
#include "support/ScriptedServer.h"

namespace tolvane {
namespace {

using test::TScriptedPeer;
using test::TScriptedServer;

// `extra` lands in the header block just before the empty line, so it must bring its own CRLF. No
// line made here starts with a dot, which lets Serve send the text without dot stuffing.
std::string Mail(int n, const std::string& extra = "") {
  return "From: a@example.com\r\nSubject: mail " + std::to_string(n) + "\r\n" + extra + "\r\nbody " +
         std::to_string(n) + "\r\n";
}

// A POP3 server script: greeting, USER/PASS, then answers from `mails` (1-based) until QUIT.
struct TPop3Script {
  std::vector<std::string> mails;
  bool pipelining = true;
  std::vector<std::string> commands;  // what the client sent after the login
  // Called for each command after the login; returns true when it answered itself.
  std::function<bool(TScriptedPeer&, const std::string&)> hook;

  void Serve(TScriptedPeer& p) {
    p.Send("+OK ready <1.2@fake>\r\n");
    // The bound ends the script even if a client keeps sending commands without QUIT.
    for (int i = 0; i < 1000; ++i) {
      bool closed = false;
      const std::string cmd = p.ReadLine(5000, &closed);
      if (closed) return;
      // Login commands are answered before the recording below, so they never show up in
      // `commands`.
      if (cmd.rfind("USER", 0) == 0 || cmd.rfind("PASS", 0) == 0) {
        p.Send("+OK\r\n");
        continue;
      }
      // Recorded before the hook runs, so commands that a hook refuses are counted as well.
      commands.push_back(cmd);
      if (hook && hook(p, cmd)) continue;
      if (cmd == "QUIT") {
        p.Send("+OK bye\r\n");
        return;
      }
      if (cmd == "CAPA") {
        p.Send(std::string("+OK\r\nUIDL\r\nTOP\r\n") + (pipelining ? "PIPELINING\r\n" : "") + ".\r\n");
      } else if (cmd == "LIST") {
        std::string r = "+OK\r\n";
        // The size listed is that of the whole text, header and CRLFs included; the size limit
        // test relies on this number.
        for (size_t k = 0; k < mails.size(); ++k)
          r += std::to_string(k + 1) + " " + std::to_string(mails[k].size()) + "\r\n";
        p.Send(r + ".\r\n");
      } else if (cmd == "UIDL") {
        std::string r = "+OK\r\n";
        // An id depends only on the position: mail 1 is uid1 in every session. That is how a later
        // fetch with the same script meets ids the client already knows.
        for (size_t k = 0; k < mails.size(); ++k) r += std::to_string(k + 1) + " uid" + std::to_string(k + 1) + "\r\n";
        p.Send(r + ".\r\n");
      } else if (cmd.rfind("RETR ", 0) == 0 || cmd.rfind("TOP ", 0) == 0) {
        // The number ends at the next space, so "TOP 3 0" and "RETR 3" both give 3.
        const size_t n = std::stoul(cmd.substr(cmd.find(' ') + 1));
        if (n < 1 || n > mails.size()) {
          p.Send("-ERR no such message\r\n");
          continue;
        }
        // The closing dot is a line of its own only because each mail ends with CRLF.
        p.Send("+OK\r\n" + mails[n - 1] + ".\r\n");
      } else if (cmd.rfind("DELE ", 0) == 0) {
        // The mail stays in `mails`, so the next session with this script lists it again under the
        // same number.
        p.Send("+OK deleted\r\n");
      } else {
        p.Send("-ERR unknown\r\n");
      }
    }
  }
};

class ClientPOP3Test : public test::TClientTest {
 protected:
  // Runs one fetch against the script.
  void Fetch(TPop3Script& script, bool leave = false, const std::string& password = "pw") {
    // The script is captured by reference and must outlive the server.
    TScriptedServer srv([&](TScriptedPeer& p) { script.Serve(p); });
    TClientPOP3 client("127.0.0.1", "", "", password, "user", srv.portText());
    // A failed ASSERT leaves only Fetch; the calling test carries on with its own checks.
    ASSERT_TRUE(client.Connect());
    client.FetchMail(leave, "", "");
    // Disconnecting comes before Join because Serve runs until it gets QUIT or sees the connection
    // closed.
    client.Disconnect();
    ASSERT_TRUE(srv.Join());
  }
  std::vector<std::string> Stored(const std::string& account = "admin") {
    std::vector<std::string> out;
    for (const std::string& name : platform::ListDirectory(MailsDir + account + "/")) {
      // The length is tested first: for a shorter name size() - 4 would wrap around and substr
      // would throw.
      if (name.size() < 4 || name.substr(name.size() - 4) != ".msg") continue;
      std::string text;
      // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
      EXPECT_TRUE(platform::ReadFileText(MailsDir + account + "/" + name, &text));
      out.push_back(text);
    }
    return out;
  }
};

// Matches by prefix, so "DELE 2" would also count "DELE 20". Callers that pass a number use
// mailboxes of fewer than ten mails.
size_t Count(const std::vector<std::string>& v, const std::string& prefix) {
  return static_cast<size_t>(
      std::count_if(v.begin(), v.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
}

// Runs each case once one at a time and once pipelined.
class ClientPOP3Modes : public ClientPOP3Test, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    ClientPOP3Test::SetUp();
    Settings.pop3Pipeline = GetParam();
  }
  void TearDown() override {
    // The setting is global and would otherwise stay at 1 for tests that run after the serial
    // cases.
    Settings.pop3Pipeline = 8;
    ClientPOP3Test::TearDown();
  }
};

TEST_P(ClientPOP3Modes, StoresEveryMailThenDeletesIt) {
  TPop3Script script;
  for (int i = 1; i <= 20; ++i) script.mails.push_back(Mail(i));
  // The client still has to add its own header lines to this mail, which the loop over the stored
  // texts checks.
  script.mails.push_back("From: x@example.com\r\nSubject: no header end\r\n");  // no empty line at all
  Fetch(script);
  const std::vector<std::string> stored = Stored();
  ASSERT_EQ(stored.size(), 21u) << dir_.ReadLog();
  EXPECT_EQ(Count(script.commands, "DELE "), 21u);
  // The capabilities matter only for pipelining: a limit of 8 asks once, a limit of 1 does not
  // ask.
  EXPECT_EQ(Count(script.commands, "CAPA"), GetParam() > 1 ? 1u : 0u);
  for (const std::string& text : stored) {
    // The leading CRLF in the pattern makes sure the field starts a line and is not part of
    // another one.
    EXPECT_NE(text.find("\r\nMessage-ID: <"), std::string::npos);
    EXPECT_NE(text.find("\r\nX-Tolvane-Info: Score=0 UIDL="), std::string::npos);
  }
  // every DELE comes after its mail's RETR
  for (size_t k = 0; k < script.commands.size(); ++k) {
    if (script.commands[k].rfind("DELE ", 0) != 0) continue;
    const std::string retr = "RETR " + script.commands[k].substr(5);
    // The search covers only the commands before index k and returns the end of that range when
    // nothing matches. For "DELE 7" it looks for "RETR 7" among the earlier commands.
    EXPECT_NE(std::find(script.commands.begin(), script.commands.begin() + static_cast<long>(k), retr),
              script.commands.begin() + static_cast<long>(k));
  }
}

TEST_P(ClientPOP3Modes, EmptyMailboxSendsNoUidl) {
  // With the filter on, the missing UIDL below comes from the empty list and not from a setting
  // that is off.
  Settings.mailFilterByUidl = true;
  TPop3Script script;
  Fetch(script);
  Settings.mailFilterByUidl = false;
  EXPECT_NE(dir_.ReadLog().find("No mails to load."), std::string::npos);
  EXPECT_EQ(Count(script.commands, "UIDL"), 0u);
  EXPECT_EQ(Count(script.commands, "RETR"), 0u);
}

// Mails 1 and 2 are stored and deleted. Even if the RETRs for 4 to 6 are already on their way when
// 3 is refused, those mails must be neither stored nor deleted.
TEST_P(ClientPOP3Modes, ErrorToRetrEndsTheFetchAndKeepsTheRest) {
  TPop3Script script;
  for (int i = 1; i <= 6; ++i) script.mails.push_back(Mail(i));
  script.hook = [](TScriptedPeer& p, const std::string& cmd) {
    if (cmd != "RETR 3") return false;
    p.Send("-ERR locked\r\n");
    return true;
  };
  Fetch(script);
  EXPECT_EQ(Stored().size(), 2u);
  EXPECT_EQ(Count(script.commands, "DELE "), 2u);
  EXPECT_EQ(std::find(script.commands.begin(), script.commands.end(), "DELE 3"), script.commands.end());
}

TEST_P(ClientPOP3Modes, RefusedDeleEndsTheFetchButNotTheDeletesOfItsBatch) {
  TPop3Script script;
  for (int i = 1; i <= 3; ++i) script.mails.push_back(Mail(i));
  script.hook = [](TScriptedPeer& p, const std::string& cmd) {
    if (cmd != "DELE 1") return false;
    p.Send("-ERR cannot\r\n");
    return true;
  };
  Fetch(script);
  EXPECT_NE(dir_.ReadLog().find("Mail deletion failed (1 "), std::string::npos);
  // The three mails are one batch, stored before its deletes; the other deletes still go out.
  EXPECT_EQ(Stored().size(), 3u);
  // The refused DELE 1 is among the three, since Serve records a command before the hook answers
  // it.
  EXPECT_EQ(Count(script.commands, "DELE "), 3u);
}

// The unique ids are asked for and saved with each batch, before its deletes: the history on the disk holds
// a mail's key when the server sees its DELE. Mails delivered while left on the server are deleted
// without a transfer once mail is no longer left there.
TEST_P(ClientPOP3Modes, HistoryIsDurableBeforeTheDeletesAndKnownMailsAreDeletedLater) {
  // With the filter off, the UIDL expected below is the one needed for the history.
  ASSERT_FALSE(Settings.mailFilterByUidl);
  TPop3Script script;
  for (int i = 1; i <= 4; ++i) script.mails.push_back(Mail(i));
  Fetch(script, /*leave=*/true);
  EXPECT_EQ(Stored().size(), 4u);
  EXPECT_EQ(Count(script.commands, "UIDL"), 1u);
  EXPECT_EQ(Count(script.commands, "DELE "), 0u);

  script.commands.clear();
  Fetch(script, /*leave=*/true);  // known: nothing loaded again
  EXPECT_EQ(Count(script.commands, "RETR "), 0u);
  EXPECT_EQ(Stored().size(), 4u);

  script.mails.push_back(Mail(5));
  // The same script object serves all three sessions and would go on adding to the earlier record.
  script.commands.clear();
  // Stays -1 if DELE 5 never arrives and becomes 0 if the history cannot be read, so a failure
  // shows which of the two happened.
  int64_t historyAtDele5 = -1;
  script.hook = [&](TScriptedPeer&, const std::string& cmd) {
    std::string bytes;
    if (cmd == "DELE 5")
      historyAtDele5 = platform::ReadFileText(MailsDir + "MHistory.dat", &bytes) ? static_cast<int64_t>(bytes.size()) : 0;
    // Only observes; returning false lets the script answer the command as usual.
    return false;
  };
  Fetch(script, /*leave=*/false);
  EXPECT_EQ(Stored().size(), 5u);
  // Only mail 5 is new and transferred. The five DELEs are for it and for the four mails known
  // from the first session.
  EXPECT_EQ(Count(script.commands, "RETR "), 1u);
  EXPECT_EQ(Count(script.commands, "DELE "), 5u);
  EXPECT_EQ(historyAtDele5, 5 * TMailHistoryRecords::kRecordSize);
  std::string bytes;
  ASSERT_TRUE(platform::ReadFileText(MailsDir + "MHistory.dat", &bytes));
  // Deleting a mail on the server does not take its key out of the history: five records remain.
  EXPECT_EQ(bytes.size(), 5u * TMailHistoryRecords::kRecordSize);
}

TEST_P(ClientPOP3Modes, CloseInTheMiddleOfAMailStoresNothingOfIt) {
  TPop3Script script;
  for (int i = 1; i <= 4; ++i) script.mails.push_back(Mail(i));
  script.hook = [](TScriptedPeer& p, const std::string& cmd) {
    if (cmd == "RETR 2") {
      // The reply has neither the rest of the body nor the final dot line, so the client cannot
      // take it for a whole mail.
      p.Send("+OK\r\nFrom: a@example.com\r\nSubject: cut\r\n\r\nhalf of the bo");
      p.Close();
      return true;
    }
    return false;
  };
  Fetch(script);
  const std::vector<std::string> stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NE(stored[0].find("Subject: mail 1"), std::string::npos);
  // DELE 1 is not checked, because the connection may be gone before it can be sent.
  EXPECT_EQ(Count(script.commands, "DELE 2"), 0u);
}

TEST_P(ClientPOP3Modes, ListWithoutItsEndIsNoReply) {
  TPop3Script script;
  script.mails.push_back(Mail(1));
  script.hook = [](TScriptedPeer& p, const std::string& cmd) {
    if (cmd != "LIST") return false;
    // The entry itself is complete; only the dot line is missing. The client must not act on such
    // a partial list, so mail 1 is not fetched.
    p.Send("+OK\r\n1 100\r\n");  // and then nothing
    return true;
  };
  Fetch(script);
  EXPECT_NE(dir_.ReadLog().find("GetNewMails canceled, no reply for LIST (127.0.0.1)"), std::string::npos);
  EXPECT_EQ(Count(script.commands, "RETR"), 0u);
  EXPECT_TRUE(Stored().empty());
}

TEST_P(ClientPOP3Modes, SizeLimitsAndUnknownAccounts) {
  const std::string m1 = Mail(1), m2 = Mail(2, std::string(50, 'x') + ": y\r\n"), m3 = Mail(3);
  // m1 and m3 are 48 bytes each, and m2 is 103 with its extra 55-byte header line. The limit of 48
  // therefore stops m2 alone, and m3 is left to the filter rule below.
  Settings.mailFilterMailsizeIgnore = static_cast<int32_t>(m1.size());  // m1 exactly at the limit is loaded
  ASSERT_TRUE(platform::WriteFileAtomic(MainDir + "MailFilt.hst", "[*]\r\nset(nobody) Subject: \"mail 3\"\r\n"));
  TPop3Script script;
  script.mails = {m1, m2, m3};
  Fetch(script);
  Settings.mailFilterMailsizeIgnore = 0;
  const std::vector<std::string> stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NE(stored[0].find("Subject: mail 1"), std::string::npos);
  EXPECT_EQ(Count(script.commands, "RETR 2"), 0u);  // over the limit: never transferred
  EXPECT_EQ(Count(script.commands, "DELE "), 1u);   // m2 stays (ignored), m3 stays (unknown account)
  EXPECT_NE(dir_.ReadLog().find("Could not save mail for user nobody (user unknown)"), std::string::npos);
}

TEST_P(ClientPOP3Modes, ApopPrefixWithoutTimestampLogsInWithUserAndPass) {
  TPop3Script script;
  script.mails.push_back(Mail(1));
  // Both servers add to this list, so its last entry is the APOP line once the second one has been
  // joined.
  std::vector<std::string> login;
  TScriptedServer srv([&](TScriptedPeer& p) {
    p.Send("+OK no timestamp here\r\n");
    login.push_back(p.ReadLine());
    p.Send("+OK\r\n");
    login.push_back(p.ReadLine());
    p.Send("+OK\r\n");
    p.WaitFor("QUIT");
    p.Send("+OK\r\n");
  });
  // The prefix selects the login method and is not part of the password: PASS carries only what
  // follows the colon.
  TClientPOP3 client("127.0.0.1", "", "", "APOP:secret", "user", srv.portText());
  EXPECT_TRUE(client.Connect());
  client.Disconnect();
  ASSERT_TRUE(srv.Join());
  EXPECT_EQ(login, (std::vector<std::string>{"USER user", "PASS secret"}));
  EXPECT_EQ(dir_.ReadLog().find("secret"), std::string::npos);

  // With a timestamp: APOP with the digest of timestamp and secret.
  TScriptedServer apop([&](TScriptedPeer& p) {
    p.Send("+OK ready <1896.697170952@dbc.mtview.ca.us>\r\n");
    // APOP is a single command, so one reply completes this login, where USER and PASS need two.
    login.push_back(p.ReadLine());
    p.Send("+OK\r\n");
    p.WaitFor("QUIT");
    p.Send("+OK\r\n");
  });
  TClientPOP3 second("127.0.0.1", "", "", "APOP:tanstaaf", "mrose", apop.portText());
  EXPECT_TRUE(second.Connect());
  second.Disconnect();
  ASSERT_TRUE(apop.Join());
  EXPECT_EQ(login.back(), "APOP mrose c4c9334bac560ecc979e58001b3e22fb");  // the example of RFC 1939
}

// 1 is the one-at-a-time dialogue and 8 the pipelined one, matching the `GetParam() > 1` test for
// CAPA.
INSTANTIATE_TEST_SUITE_P(SerialAndPipelined, ClientPOP3Modes, ::testing::Values(1, 8));

}  // namespace
}  // namespace tolvane
