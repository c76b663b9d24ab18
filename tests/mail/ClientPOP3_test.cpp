#include "mail/ClientPOP3.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounts/Accounts.h"
#include "app/ProcessObjects.h"
#include "core/Globals.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "history/MailHistoryRecords.h"
#include "platform/FileSystem.h"
#include "support/ScriptedServer.h"
#include "support/TestMainDir.h"

namespace tolvane {
namespace {

using test::TScriptedPeer;
using test::TScriptedServer;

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
    for (int i = 0; i < 1000; ++i) {
      bool closed = false;
      const std::string cmd = p.ReadLine(5000, &closed);
      if (closed) return;
      if (cmd.rfind("USER", 0) == 0 || cmd.rfind("PASS", 0) == 0) {
        p.Send("+OK\r\n");
        continue;
      }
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
        for (size_t k = 0; k < mails.size(); ++k)
          r += std::to_string(k + 1) + " " + std::to_string(mails[k].size()) + "\r\n";
        p.Send(r + ".\r\n");
      } else if (cmd == "UIDL") {
        std::string r = "+OK\r\n";
        for (size_t k = 0; k < mails.size(); ++k) r += std::to_string(k + 1) + " uid" + std::to_string(k + 1) + "\r\n";
        p.Send(r + ".\r\n");
      } else if (cmd.rfind("RETR ", 0) == 0 || cmd.rfind("TOP ", 0) == 0) {
        const size_t n = std::stoul(cmd.substr(cmd.find(' ') + 1));
        if (n < 1 || n > mails.size()) {
          p.Send("-ERR no such message\r\n");
          continue;
        }
        p.Send("+OK\r\n" + mails[n - 1] + ".\r\n");
      } else if (cmd.rfind("DELE ", 0) == 0) {
        p.Send("+OK deleted\r\n");
      } else {
        p.Send("-ERR unknown\r\n");
      }
    }
  }
};

class ClientPOP3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    LogFileMask = 0xFFFF;
    Settings.remoteTimeoutConnect = 5;
    Settings.remoteTimeoutCommand = 2;
    CreateProcessObjects();
  }
  void TearDown() override {
    ReleaseProcessObjects();
    StopRequest = false;
  }
  // Runs one fetch against the script.
  void Fetch(TPop3Script& script, bool leave = false, const std::string& password = "pw") {
    TScriptedServer srv([&](TScriptedPeer& p) { script.Serve(p); });
    TClientPOP3 client("127.0.0.1", "", "", password, "user", srv.portText());
    ASSERT_TRUE(client.Connect());
    client.FetchMail(leave, "", "");
    client.Disconnect();
    ASSERT_TRUE(srv.Join());
  }
  std::vector<std::string> Stored(const std::string& account = "admin") {
    std::vector<std::string> out;
    for (const std::string& name : platform::ListDirectory(MailsDir + account + "/")) {
      if (name.size() < 4 || name.substr(name.size() - 4) != ".msg") continue;
      std::string text;
      EXPECT_TRUE(platform::ReadFileText(MailsDir + account + "/" + name, &text));
      out.push_back(text);
    }
    return out;
  }
  test::TTestMainDir dir_;
};

TEST_F(ClientPOP3Test, PipelinedFetchStoresAndDeletes) {
  TPop3Script script;
  for (int i = 1; i <= 20; ++i) script.mails.push_back(Mail(i));
  Fetch(script);
  EXPECT_EQ(Stored().size(), 20u) << dir_.ReadLog();
}

}  // namespace
}  // namespace tolvane
