// TClientNNTP against a scripted upstream where the store itself is the fault: when the pulled articles
// cannot be synced, the low mark does not move past them and their Message-IDs are not kept in the history,
// so the next pull fetches them again. Also the login and posting dialogue.
#include "transfer/ClientNNTP.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "core/DateTime.h"
#include "core/Globals.h"
#include "core/InternalGroups.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "history/NewsHistoryRecords.h"
#include "platform/FileSystem.h"
#include "store/ArticleBase.h"
#include "support/FileFaults.h"
#include "support/NewsStore.h"
#include "support/ScriptedServer.h"

namespace tolvane {
namespace {

using test::TScriptedPeer;
using test::TScriptedServer;

std::string Mid(int n) { return "<" + std::to_string(n) + ".up@upstream.invalid>"; }

// Serves group "g" with articles 1..3, any number of connections; logs the commands it received.
void ServeGroup(TScriptedPeer& p, std::vector<std::string>* commands) {
  p.Send("200 ready\r\n");
  for (int i = 0; i < 200; ++i) {
    bool closed = false;
    const std::string line = p.ReadLine(10000, &closed);
    if (closed) return;
    commands->push_back(line);
    if (line == "QUIT") {
      p.Send("205 bye\r\n");
      return;
    } else if (line == "MODE READER" || line == "AUTHINFO PASS secret") {
      p.Send(line == "MODE READER" ? "200 reader\r\n" : "281 ok\r\n");
    } else if (line == "AUTHINFO USER alice") {
      p.Send("381 password\r\n");
    } else if (line == "GROUP g") {
      p.Send("211 3 1 3 g\r\n");
    } else if (line == "XOVER 1-3") {
      std::string data = "224 overview\r\n";
      for (int n = 1; n <= 3; ++n) data += std::to_string(n) + "\tsubject\tf@x\td\t" + Mid(n) + "\t\t100\t5\t\r\n";
      p.Send(data + ".\r\n");
    } else if (line.rfind("ARTICLE ", 0) == 0) {
      // By number, or by the Message-ID Mid(n).
      const int n = std::stoi(line.substr(line[8] == '<' ? 9 : 8));
      p.Send("220 " + std::to_string(n) + " " + Mid(n) + "\r\nNewsgroups: g\r\nMessage-ID: " + Mid(n) +
             "\r\nSubject: subject\r\n\r\nbody line one\r\n..dotted line\r\n.\r\n");
    } else if (line.rfind("NEWGROUPS ", 0) == 0) {
      p.Send("231 new groups\r\nnew.one 5 1 y\r\nnew.two 0 1 y\r\n.\r\n");
    } else if (line == "LIST NEWSGROUPS new.one") {
      p.Send("215 descriptions\r\nnew.onex\tnot this one\r\nNEW.ONE\t  First new group \r\n.\r\n");
    } else if (line == "LIST NEWSGROUPS new.two") {
      p.Send("215 descriptions\r\n.\r\n");
    } else if (line == "POST") {
      p.Send("340 go\r\n");
      std::string body;
      for (int k = 0; k < 100; ++k) {
        const std::string l = p.ReadLine();
        if (l == ".") break;
        commands->push_back("body: " + l);
      }
      p.Send("240 posted\r\n");
    } else {
      p.Send("500 what\r\n");
    }
  }
}

class ClientNNTPTest : public ::testing::Test {
 protected:
  // Members are constructed before this body runs, so nothing done while building store_ can
  // overwrite the two values set here.
  ClientNNTPTest() : store_({"g"}) {
    LogFileMask = 0xFFFF;
    Settings.pullLimitFirst = 0;
  }
  test::TNewsStore store_;
  std::vector<std::string> commands_;
};

TEST_F(ClientNNTPTest, UnsyncedArticlesKeepTheLowMarkAndStayUnknown) {
  // Two connections, one for the pull that fails and one for the repeat.
  TScriptedServer srv([this](TScriptedPeer& p) { ServeGroup(p, &commands_); }, 2);
  const int32_t h = ArticleBase->Open("g");
  {
    // Exists only in this block, so the second pull runs without the fault. It is declared before
    // the client and therefore outlives it.
    test::TFailOps failSync(platform::TFileOp::kSync, "/g/data.dat");
    TClientNNTP client("127.0.0.1", srv.portText(), "", "");
    ASSERT_TRUE(client.Connect());
    client.GetNewArticles("g", h);
    // Proves that the fault was really hit; without this the checks below could fail or pass for
    // another reason.
    EXPECT_GT(failSync.Failed(), 0);
  }
  // The upstream's first article is 1, so the mark is 1 - 1 = 0. Had it moved past the pulled
  // articles, it would be 3.
  EXPECT_EQ(ArticleBase->ServerMin(h, "127.0.0.1"), 0);  // S - 1, set before the download
  EXPECT_FALSE(NewsHistory->ContainsMID(Mid(1)));
  EXPECT_NE(store_.dir().ReadLog().find("cannot sync the pulled articles; the low mark stays"), std::string::npos);
  {
    TClientNNTP client("127.0.0.1", srv.portText(), "", "");
    ASSERT_TRUE(client.Connect());
    client.GetNewArticles("g", h);
  }
  // With the sync working, the same three articles are fetched again and the mark reaches the last
  // one.
  EXPECT_EQ(ArticleBase->ServerMin(h, "127.0.0.1"), 3);
  EXPECT_TRUE(NewsHistory->ContainsMID(Mid(3)));
  ArticleBase->Close(h);
}

// A save that fails (full disk, I/O error) is not a duplicate: the group's pull stops with a warning, the low
// mark stays before the article and the next pull fetches it; a line of "getmids.txt" stays in the file.
TEST_F(ClientNNTPTest, FailedSavesAreFetchedAgainNextTime) {
  TScriptedServer srv([this](TScriptedPeer& p) { ServeGroup(p, &commands_); }, 4);
  const std::string mids = ServerDir + "127.0.0.1/getmids.txt";
  const int32_t h = ArticleBase->Open("g");
  {
    test::TFailOps failWrite(platform::TFileOp::kWrite, "/g/data.dat");
    TClientNNTP client("127.0.0.1", srv.portText(), "", "");
    ASSERT_TRUE(client.Connect());
    client.GetNewArticles("g", h);
    ASSERT_TRUE(platform::WriteFileAtomic(mids, Mid(2) + "\r\n"));
    client.GetListOfMIDs();
    EXPECT_GT(failWrite.Failed(), 0);
    EXPECT_EQ(client.State(), TClientSocketBase::kReady);
  }
  EXPECT_EQ(ArticleBase->ServerMin(h, "127.0.0.1"), 0);
  EXPECT_FALSE(NewsHistory->ContainsMID(Mid(1)));
  EXPECT_FALSE(NewsHistory->ContainsMID(Mid(2)));
  std::string text;
  ASSERT_TRUE(platform::ReadFileText(mids, &text));
  EXPECT_EQ(text, Mid(2) + "\r\n");
  const std::string log = store_.dir().ReadLog();
  EXPECT_NE(log.find("[127.0.0.1, g] Pull stopped: article 1 could not be saved"), std::string::npos);
  EXPECT_NE(log.find("[127.0.0.1] GetByMID " + Mid(2) + ": could not be saved"), std::string::npos);
  {
    TClientNNTP client("127.0.0.1", srv.portText(), "", "");
    ASSERT_TRUE(client.Connect());
    client.GetListOfMIDs();
    client.GetNewArticles("g", h);
  }
  EXPECT_FALSE(platform::FileExists(mids));
  EXPECT_EQ(ArticleBase->ServerMin(h, "127.0.0.1"), 3);
  EXPECT_EQ(ArticleBase->ArticleCount(h), 3);
  for (int n = 1; n <= 3; ++n) EXPECT_TRUE(NewsHistory->ContainsMID(Mid(n))) << n;
  ArticleBase->Close(h);
}

TEST_F(ClientNNTPTest, LoginWithCredentialsAndAPostingWithDotStuffing) {
  TScriptedServer srv([this](TScriptedPeer& p) { ServeGroup(p, &commands_); }, 1);
  TClientNNTP client("127.0.0.1", srv.portText(), "alice", "secret");
  ASSERT_TRUE(client.Connect());
  EXPECT_EQ(client.State(), TClientSocketBase::kReady);
  std::string reply;
  EXPECT_TRUE(client.PostArticle(NewsOutDir + "5.msg", "Subject: x\r\n\r\n.\r\n.. two\r\nend\r\n", &reply));
  EXPECT_EQ(reply, "240 posted");
  client.Disconnect();
  // The handler's thread fills commands_, so it has to finish before the comparison. Disconnect
  // comes first because its QUIT is what ends the handler.
  srv.Join();
  // A leading dot is doubled on the wire: "." arrives as ".." and ".. two" as "... two". The empty
  // line between header and body arrives as an empty body line.
  EXPECT_EQ(commands_,
            (std::vector<std::string>{"AUTHINFO USER alice", "AUTHINFO PASS secret", "MODE READER", "POST",
                                      "body: Subject: x", "body: ", "body: ..", "body: ... two", "body: end", "QUIT"}));
  std::string log;
  ASSERT_TRUE(platform::ReadFileText(LogsDir + "NewsOut.log", &log));
  EXPECT_NE(log.find(" File=5.msg Server=127.0.0.1," + srv.portText() + " Result=240 posted"), std::string::npos);
  // The password went over the connection but must not show up in the log.
  EXPECT_EQ(store_.dir().ReadLog().find("secret"), std::string::npos);
}

TEST_F(ClientNNTPTest, NewGroupsWithTheirDescriptionsAndTheDateChecks) {
  // One connection for each row of the table below.
  TScriptedServer srv([this](TScriptedPeer& p) { ServeGroup(p, &commands_); }, 4);
  const std::string dir = ServerDir + "127.0.0.1/";
  platform::ForceDirectories(dir);
  // One group is already known, so the check at the end can tell appending from overwriting.
  ASSERT_TRUE(platform::WriteFileAtomic(dir + "groups.txt", "g 3 1 y\r\n"));
  // Times count in days, so 1.0 is one day. The check after the loop cuts the stamp with substr(2,
  // 6) and substr(8, 6): YYYYMMDDhhmmss becomes YYMMDD and hhmmss.
  const std::string yesterday = DateTimeToStamp(NowGMT() - 1.0);
  // A mark 200 days old, a word and a bare year must not lead to a NEWGROUPS command; only the
  // mark from yesterday does.
  const struct {
    std::string lastGMT;
    bool asked;  // NEWGROUPS sent
  } rows[] = {{DateTimeToStamp(NowGMT() - 200.0), false}, {"never", false}, {"2026", false}, {yesterday, true}};
  int served = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.lastGMT);
    ASSERT_TRUE(platform::WriteFileAtomic(dir + "Server.ini", "[Newgroups]\r\nLastGMT=" + r.lastGMT + "\r\n"));
    commands_.clear();
    TClientNNTP client("127.0.0.1", srv.portText(), "", "");
    ASSERT_TRUE(client.Connect());
    client.GetNewGroups();
    client.Disconnect();
    ++served;
    // Join would wait for all four connections, so this polls the count instead, for at most 1000
    // times 5 ms. Only then is commands_ complete for this row.
    for (int i = 0; i < 1000 && srv.served() < served; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bool asked = false;
    for (const std::string& c : commands_) asked = asked || c.rfind("NEWGROUPS ", 0) == 0;
    EXPECT_EQ(asked, r.asked);
  }
  // The last row asked with the two-digit-year date of the old mark and kept the new one.
  EXPECT_NE(std::find(commands_.begin(), commands_.end(),
                      "NEWGROUPS " + yesterday.substr(2, 6) + " " + yesterday.substr(8, 6) + " GMT"),
            commands_.end());
  std::string text;
  ASSERT_TRUE(platform::ReadFileText(dir + "groups.txt", &text));
  // The known group stays first and the two new ones follow, each line as the server sent it.
  EXPECT_EQ(text, "g 3 1 y\r\nnew.one 5 1 y\r\nnew.two 0 1 y\r\n");
  ASSERT_TRUE(platform::ReadFileText(dir + "grpdescs.txt", &text));
  EXPECT_EQ(text, "new.one\tFirst new group\r\nnew.two\t?\r\n");
  ASSERT_TRUE(platform::ReadFileText(ServerDir + "alldescs.txt", &text));
  EXPECT_EQ(text, "new.one\tFirst new group\r\nnew.two\t?\r\n");
  ASSERT_TRUE(platform::ReadFileText(dir + "Server.ini", &text));
  EXPECT_EQ(text.find(yesterday), std::string::npos);  // "LastGMT" moved on
  const std::string log = store_.dir().ReadLog();
  EXPECT_NE(log.find("GetNewGroups 127.0.0.1, invalid date assumed:  Last="), std::string::npos);
  // The notice of kind "newgroups" lists both groups with their descriptions.
  const int32_t h = ArticleBase->Open(InternalGroupName(TInternalGroupKind::NewGroups));
  // The notice is expected to be the newest article of the internal group, so it is read at the
  // group's highest number.
  const std::string notice = ArticleBase->ReadArticle(h, ArticleBase->LocalMax(h));
  ArticleBase->Close(h);
  EXPECT_NE(notice.find("Subject: [127.0.0.1] New groups"), std::string::npos);
  EXPECT_NE(notice.find("new.one 5 1 y\r\n \tFirst new group\r\nnew.two 0 1 y\r\n \t?\r\n"), std::string::npos);
}

// Serves group "g" with articles 1..5, but answers ARTICLE `bad` with `reply` (no article after it); every other
// request gets its article, also those still in flight after the bad one.
void ServeBadReplyAt(TScriptedPeer& p, int bad, const std::string& reply) {
  p.Send("200 ready\r\n");
  for (int i = 0; i < 100; ++i) {
    bool closed = false;
    const std::string line = p.ReadLine(10000, &closed);
    if (closed) return;
    if (line == "QUIT") {
      p.Send("205 bye\r\n");
      return;
    } else if (line == "MODE READER") {
      p.Send("200 reader\r\n");
    } else if (line == "GROUP g") {
      p.Send("211 5 1 5 g\r\n");
    } else if (line == "XOVER 1-5") {
      std::string data = "224 overview\r\n";
      for (int n = 1; n <= 5; ++n) data += std::to_string(n) + "\tsubject\tf@x\td\t" + Mid(n) + "\t\t100\t5\t\r\n";
      p.Send(data + ".\r\n");
    } else if (line.rfind("ARTICLE ", 0) == 0) {
      const int n = std::stoi(line.substr(8));
      if (n == bad) {
        p.Send(reply);
        continue;
      }
      p.Send("220 " + std::to_string(n) + " " + Mid(n) + "\r\nNewsgroups: g\r\nMessage-ID: " + Mid(n) +
             "\r\nSubject: subject\r\n\r\nbody line one\r\nbody line two\r\n.\r\n");
    } else {
      p.Send("500 what\r\n");
    }
  }
}

// Every kind of reply an upstream may give instead of an article, at every place of the pipeline: nothing is
// read after the connection is gone, the articles before it are stored, and the low mark stops before it
// unless the reply gives the article up for good (423, 430).
TEST(ClientNNTP, UnexpectedArticleRepliesAtEveryPipelinePosition) {
  Settings.pullLimitFirst = 0;
  const std::string huge(5 * 1024 * 1024, 'x');  // a line without end
  const struct {
    std::string reply;
    bool givenUp;    // the low mark passes the article
    bool connected;  // the connection is still there after the pull
  } rows[] = {
      {"999 bogus\r\n", false, false},    {"100 informational\r\n", false, false},
      {"abc\r\n", false, false},          {"340 go ahead\r\n", false, false},
      {"\r\n", false, false},             {"500 what\r\n", false, true},
      {"423 no such article\r\n", true, true}, {"430 no such article\r\n", true, true},
      {"220 1 <x>\r\n" + huge, false, false},
  };
  for (int window : {8, 1}) {
    Settings.pullPipeline = window;
    for (const auto& r : rows) {
      for (int bad = 1; bad <= 5; ++bad) {
        SCOPED_TRACE("window " + std::to_string(window) + ", reply \"" + r.reply.substr(0, 20) + "\" at " +
                     std::to_string(bad));
        test::TNewsStore store({"g"});
        TScriptedServer srv([&](TScriptedPeer& p) { ServeBadReplyAt(p, bad, r.reply); }, 1);
        const int32_t h = ArticleBase->Open("g");
        {
          TClientNNTP client("127.0.0.1", srv.portText(), "", "");
          ASSERT_TRUE(client.Connect());
          client.GetNewArticles("g", h);
          EXPECT_EQ(client.State() == TClientSocketBase::kReady, r.connected);
        }
        EXPECT_EQ(ArticleBase->ServerMin(h, "127.0.0.1"), r.givenUp ? 5 : bad - 1);
        for (int n = 1; n <= 5; ++n)
          EXPECT_EQ(NewsHistory->ContainsMID(Mid(n)), n < bad || (r.givenUp && n != bad)) << n;
        ArticleBase->Close(h);
        EXPECT_TRUE(srv.Join());
      }
    }
  }
  Settings.pullPipeline = 8;
  Settings.pullLimitFirst = 100;
}

}  // namespace
}  // namespace tolvane
