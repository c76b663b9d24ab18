// News jobs and the news-jobs threads: queuing and order, add-or-update, requeue later, threads wanted, the
// server filter, the posting-server choice, the archive copy of a posting, threads per server, the
// group-in-use rule. The upstream is a scripted NNTP server.
#include "transfer/NewsJobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "config/CfgTolvane.h"
#include "core/Globals.h"
#include "core/InternalGroups.h"
#include "core/Log.h"
#include "core/PCRE.h"
#include "history/NewsHistoryRecords.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "servers/NewsOutbox.h"
#include "store/Article.h"
#include "store/ArticleBase.h"
#include "support/NewsStore.h"
#include "support/ScriptedServer.h"
#include "transfer/BaseThread.h"
#include "transfer/ClientNNTP.h"
#include "transfer/ThreadNewsJobs.h"

namespace tolvane {
namespace {

using test::TScriptedPeer;
using test::TScriptedServer;

// Exercises the job list and its worker threads inside one process, against a temporary news store
// and a server scripted by the test. A test first calls Setup, which writes the server and pull
// lists and creates the job manager, and then queues jobs directly or through the pull and post
// calls. The list is either drained on the spot with Order, to check sorting, or worked off by
// real threads, which must have ended before log, history and files are examined. The job manager,
// the configuration, the article base and the stop flag are globals, so TearDown has to leave them
// ready for the next test.
constexpr int kLongMs = 30000;

// A news store with news servers, pulls and the job manager. `servers` lines "name,port"; `pulls` "group,server".
class NewsJobsTest : public ::testing::Test {
 protected:
  // Not the gtest hook SetUp: each test calls this itself with its own lists. Both files must be
  // on disk before LoadAll reads them. A test with a scripted server must create that server
  // first, because its port goes into the servers text.
  void Setup(const std::vector<std::string>& groups, const std::string& servers, const std::string& pulls) {
    store_ = std::make_unique<test::TNewsStore>(groups);
    LogFileMask = 0xFFFF;
    ASSERT_TRUE(platform::WriteFileAtomic(MainDir + "Server.hst", servers));
    ASSERT_TRUE(platform::WriteFileAtomic(MainDir + "Pulls.hst", pulls));
    CfgTolvane->LoadAll();
    NewsJobs = new TNewsJobs();
  }
  // The stop flag makes threads left over from a failed test give up. They must be gone before the
  // store is released, since they work on the global objects that go with it. The flag is cleared
  // again because it outlives the test.
  void TearDown() override {
    StopRequest = true;
    EXPECT_TRUE(WaitForAllThreads(kLongMs));
    StopRequest = false;
    store_.reset();  // releases NewsJobs with the other process objects
  }
  // Empties the server's queue while reading it, so a second call returns nothing new. Each job
  // becomes its kind number, followed by a colon and the parameter if there is one: a pull of
  // b.two gives "4:b.two", a job without a parameter just "1".
  static std::vector<std::string> Order(const std::string& server) {
    std::vector<std::string> out;
    int32_t kind = 0;
    std::string parameter;
    while (NewsJobs->List().TakeNext(server, &kind, &parameter))
      out.push_back(std::to_string(kind) + (parameter.empty() ? "" : ":" + parameter));
    return out;
  }
  static void WriteOutbox(const std::string& name, const std::string& newsgroups, const std::string& mid = "") {
    ASSERT_TRUE(platform::WriteFileAtomic(NewsOutDir + name, test::MakeArticle(newsgroups, mid)));
  }
  std::unique_ptr<test::TNewsStore> store_;
};

TEST_F(NewsJobsTest, PullQueuesInfosMidsAndGroupsInPriorityOrder) {
  Setup({"a.one", "b.two", "c.three"}, "srv.example,119\r\n",
        "a.one,srv.example\r\nb.two,srv.example\r\nc.three,srv.example\r\nc.three,other.example\r\n");
  ASSERT_TRUE(platform::WriteFileAtomic(ServerDir + "srv.example/getmids.txt", "<x@y>\r\n"));
  NewsJobs->SetGroupPriority("a.one", 500);
  NewsJobs->SetGroupPriority("b.two", kPriorityNewGroup);
  // The result counts groups, not jobs: three groups are pulled from this server, yet the list
  // holds five jobs, because the server infos and the message-id file add one each. The line for
  // other.example adds nothing, and the server name matches in any letter case.
  EXPECT_EQ(NewsJobs->JobsPull("SRV.example", ""), 3);
  EXPECT_EQ(NewsJobs->List().Count(), 5);
  EXPECT_EQ(NewsJobs->ThreadsWanted("srv.example"), 3);
  // Queued again: still one job per group, with the later priority.
  NewsJobs->List().AddOrUpdate("srv.example", kJobPull, 100000, "c.three");
  EXPECT_EQ(NewsJobs->List().Count(), 5);
  WriteOutbox("1.msg", "b.two");
  EXPECT_EQ(NewsJobs->JobsPost("srv.example", "", ""), 1);
  // Six jobs come out: the five from before plus the posting, kind 2, which overtakes the pulls
  // although it was queued last. Among the pulls c.three leads with its updated 100000, and a.one
  // with 500 comes last.
  EXPECT_EQ(Order("srv.example"),
            (std::vector<std::string>{"1", "2:" + NewsOutDir + "1.msg", "3", "4:c.three", "4:b.two", "4:a.one"}));
  EXPECT_EQ(NewsJobs->ThreadsWanted("srv.example"), 0);
  // A pattern selects groups; a bad pattern raises the regular-expression error and leaves the list usable.
  EXPECT_EQ(NewsJobs->JobsPull("srv.example", "^(a|c)\\."), 2);
  EXPECT_THROW(NewsJobs->JobsPull("srv.example", "(unclosed"), EPCRE);
  // The 0 is not a number of removed jobs, as the pattern pull above had just queued two groups.
  EXPECT_EQ(NewsJobs->JobsClear(), 0);
  EXPECT_EQ(NewsJobs->List().Count(), 0);
}

TEST_F(NewsJobsTest, RequeueLaterAndThreadsWanted) {
  Setup({"g"}, "s,119\r\n", "");
  TNewsJobList& l = NewsJobs->List();
  // Gives g0 to g5 the priorities 100, 90, 80, 70, 60 and 50. Six waiting pulls ask for four
  // threads, so the wish does not grow with each job.
  for (int i = 0; i < 6; ++i) l.AddOrUpdate("s", kJobPull, 100 - 10 * i, "g" + std::to_string(i));
  EXPECT_EQ(l.ThreadsWanted("s"), 4);
  int32_t kind = 0;
  std::string p;
  ASSERT_TRUE(l.TakeNext("s", &kind, &p));
  EXPECT_EQ(p, "g0");
  l.RequeueLater("s", kind, p);  // behind g1, g2, g3: priority 70 - 1
  // The new priority 69 falls between g3 with 70 and g4 with 60, so a deferred job lets three
  // others pass but does not drop to the end of the queue.
  EXPECT_EQ(Order("s"), (std::vector<std::string>{"4:g1", "4:g2", "4:g3", "4:g0", "4:g4", "4:g5"}));
  l.RequeueLater("s", kJobPull, "alone");  // no job left: priority -1
  // Order has just drained the list, so the requeued job is the sole entry and sits at index 0.
  EXPECT_EQ(l.Snapshot().at(0).priority, -1);
  l.Clear();
  l.AddOrUpdate("s", kJobServerInfos, kPriorityServerInfos, "");
  EXPECT_EQ(l.ThreadsWanted("s"), 1);
  EXPECT_EQ(l.ThreadsWanted("nobody"), 0);
}

TEST_F(NewsJobsTest, JobsOfServersRemovedByAReloadAreDropped) {
  Setup({"g"}, "kept.example\r\ngone.example\r\n", "g,kept.example\r\ng,gone.example\r\n");
  EXPECT_EQ(NewsJobs->JobsPullDef(""), 2);
  ASSERT_TRUE(platform::WriteFileAtomic(MainDir + "Server.hst", "kept.example\r\n"));
  CfgTolvane->LoadAll();
  // Reloading the configuration does not stand in for this call; the job list is told separately
  // to compare itself with the new servers.
  NewsJobs->DropJobsOfRemovedServers();
  EXPECT_EQ(NewsJobs->List().JobCount("gone.example"), 0);
  // Two jobs for one group: the pull itself and the server's accompanying job, which the result of
  // JobsPullDef leaves out.
  EXPECT_EQ(NewsJobs->List().JobCount("kept.example"), 2);
}

TEST_F(NewsJobsTest, ServerFilterAndPostingServerChoice) {
  // A filter is a semicolon-separated list of "name,port" entries, and an empty one accepts every
  // server. An entry must match as a whole, ignoring case: without the port it fails, "aa.example"
  // does not match by its ending, and the service name "nntp" is not translated to 119.
  const struct {
    const char* filter;
    bool accepted;
  } rows[] = {
      {"", true},           {"a.example,119", true},  {"x,1;A.EXAMPLE,119;y,2", true}, {"a.example,nntp", false},
      {"a.example", false}, {"aa.example,119", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.filter);
    EXPECT_EQ(TNewsJobs::FilterAccepts(r.filter, "a.example", "119"), r.accepted);
  }
  Setup({"local.only", "pulled.g", "ro.g"}, "ro.example,119\r\ns.example,119\r\n",
        "pulled.g,s.example\r\nro.g,ro.example\r\n");
  platform::ForceDirectories(ServerDir + "ro.example/");
  // Written after Setup has loaded the configuration and effective without a reload, so the
  // read-only setting is looked up when a posting server is chosen.
  ASSERT_TRUE(platform::WriteFileAtomic(ServerDir + "ro.example/Server.ini", "[Setup]\r\nReadOnly=1\r\n"));
  WriteOutbox("1.msg", "local.only, pulled.g");  // the first group without a pull, the second pulled from S
  WriteOutbox("2.msg", "ro.g");                  // only pulled from a read-only server
  WriteOutbox("3.msg", "");                      // no groups
  // Of three files one is queued: 1.msg finds s.example through its second group, 2.msg has no
  // server that takes postings, and 3.msg names no group to choose by.
  EXPECT_EQ(NewsJobs->JobsPostDef(""), 1);
  EXPECT_GE(NewsJobs->List().IndexOf("s.example", kJobPost, NewsOutDir + "1.msg"), 0);
  EXPECT_EQ(NewsJobs->JobsPostDef(""), 0);  // already queued files are not queued twice
  // Without this, 1.msg would still be queued and the next call would return 0 for being a
  // duplicate, whatever the filter did.
  NewsJobs->JobsClear();
  EXPECT_EQ(NewsJobs->JobsPostDef("ro.example,119"), 0);  // the filter drops S
  // JobsPost: group and header patterns.
  EXPECT_EQ(NewsJobs->JobsPost("s.example", "^nothing$", ""), 0);
  // Both patterns have to match. The group pattern fits pulled.g here, but the header pattern fits
  // no line, so nothing is queued and 1.msg remains available for the next call.
  EXPECT_EQ(NewsJobs->JobsPost("s.example", "pulled", "^Subject: nope"), 0);
  EXPECT_EQ(NewsJobs->JobsPost("s.example", "pulled", "^Subject: test"), 1);
  EXPECT_THROW(NewsJobs->JobsPost("s.example", "", "[bad"), EPCRE);
}

// A scripted upstream that accepts postings and serves an empty group.
void ServePosting(TScriptedPeer& p, std::atomic<int>* posted) {
  p.Send("200 ready\r\n");
  for (int i = 0; i < 100; ++i) {
    bool closed = false;
    const std::string line = p.ReadLine(10000, &closed);
    if (closed) return;
    if (line == "POST") {
      p.Send("340 send it\r\n");
      if (!p.WaitFor(".")) return;
      // Counted before the 240 goes out, so once the client has seen its posting accepted the
      // counter already includes it.
      ++*posted;
      p.Send("240 article posted ok\r\n");
    } else if (line.rfind("GROUP ", 0) == 0) {
      // Count, first and last number are all zero, which tells the client that there are no
      // articles to fetch.
      p.Send("211 0 0 0 " + line.substr(6) + "\r\n");
    } else if (line == "QUIT") {
      p.Send("205 bye\r\n");
      return;
    } else if (line == "MODE READER") {
      p.Send("200 reader\r\n");
    } else {
      p.Send("500 what\r\n");
    }
  }
}

TEST_F(NewsJobsTest, PostingLeavesAnArchiveCopyWhoseMessageIdTheHistoryFinds) {
  std::atomic<int> posted{0};
  TScriptedServer srv([&](TScriptedPeer& p) { ServePosting(p, &posted); }, 1);
  Setup({"pulled.g"}, "127.0.0.1," + srv.portText() + "\r\n", "pulled.g,127.0.0.1\r\n");
  WriteOutbox("7.msg", "pulled.g", "<post.1@client.example>");
  ASSERT_EQ(StartNewsTransfer(""), 1);  // the posting, then the (empty) group
  ASSERT_TRUE(WaitForAllThreads(kLongMs));
  EXPECT_EQ(posted, 1);
  EXPECT_NE(store_->dir().ReadLog().find("[127.0.0.1, pulled.g] GetNewArticles"), std::string::npos);
  EXPECT_FALSE(platform::FileExists(NewsOutDir + "7.msg"));
  std::string group;
  int32_t number = 0;
  // The copy's message-id is the original with "archive." inserted after the opening bracket, so
  // it stays distinct from the posted article's own id.
  ASSERT_TRUE(NewsHistory->LocateMID("<archive.post.1@client.example>", group, number));
  EXPECT_EQ(group, InternalGroupName(TInternalGroupKind::PostOk));
  const int32_t h = ArticleBase->Open(group);
  TArticle copy(ArticleBase->ReadArticle(h, number));
  ArticleBase->Close(h);
  // The copy is filed under the internal group, so its Newsgroups header names that group, and the
  // original groups and message-id move to X-Post headers.
  EXPECT_EQ(copy.GetHeader("Newsgroups:"), group);
  EXPECT_EQ(copy.GetHeader("X-Post-Newsgroups:"), "pulled.g");
  EXPECT_EQ(copy.GetHeader("X-Post-Message-ID:"), "<post.1@client.example>");
  EXPECT_EQ(copy.Line(0).rfind("X-Tolvane-Info: Posted=", 0), 0u);
  // The server's reply appears in this header with underscores for its spaces; the body further
  // down carries it unchanged.
  EXPECT_NE(copy.Line(0).find("Result=240_article_posted_ok"), std::string::npos);
  // GetHdrEnd gives the index of the blank line after the headers, so one more is the first body
  // line. Two added lines come first there, the notice and the result.
  const int32_t body = copy.GetHdrEnd() + 1;
  EXPECT_EQ(copy.Line(body), "[Tolvane: archive-copy of posted article (pulled.g)]");
  EXPECT_EQ(copy.Line(body + 1), "Result: 240 article posted ok");
  EXPECT_NE(platform::FileExists(NewsErrDir + "7.msg"), true);
}

// While the upstream stalls on a posting, a reader's posting still gets its outbox file at once, and an
// outbox scan queues that new file but not the one being posted.
TEST_F(NewsJobsTest, AStallingUpstreamHoldsUpNoOtherPosting) {
  std::atomic<bool> received{false}, release{false};
  TScriptedServer srv(
      [&](TScriptedPeer& p) {
        p.Send("200 ready\r\n");
        p.ReadLine();  // MODE READER
        p.Send("200 reader\r\n");
        p.ReadLine();  // POST
        p.Send("340 send it\r\n");
        if (!p.WaitFor(".")) return;
        received = true;
        // Holds back the answer until the test releases it, for at most 3000 steps of 10 ms, so
        // that a failed test cannot block the server for good.
        for (int i = 0; i < 3000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        p.Send("240 article posted ok\r\n");
        p.WaitFor("QUIT");
        p.Send("205 bye\r\n");
      },
      1);
  Setup({"pulled.g"}, "127.0.0.1," + srv.portText() + "\r\n", "pulled.g,127.0.0.1\r\n");
  WriteOutbox("8.msg", "pulled.g", "<stalled@client.example>");
  TClientNNTP client("127.0.0.1", srv.portText(), "", "");
  ASSERT_TRUE(client.Connect());
  // PostOutboxFile returns only after the server's answer, so it needs a thread of its own while
  // the test goes on during the stall.
  std::thread poster([&] { PostOutboxFile(client, NewsOutDir + "8.msg"); });
  for (int i = 0; i < 3000 && !received; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(received);
  auto saved = std::async(std::launch::async, [] {
    std::string name;
    const bool ok = SaveNewsToOutbox(NewsOutDir, test::MakeArticle("pulled.g", "<meanwhile@client.example>"), 0, &name);
    return ok ? name : std::string();
  });
  // The 20 seconds are deliberately shorter than the 30 second stall: a save that had to wait for
  // the posting would still be pending here and show up as not ready.
  const bool savedDuringStall = saved.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  const int queued = savedDuringStall ? NewsJobs->JobsPostDef("") : -1;
  // Must come before the join, which otherwise waits until the scripted server gives up stalling.
  release = true;
  poster.join();
  EXPECT_TRUE(savedDuringStall);
  const std::string name = saved.get();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(queued, 1);
  EXPECT_GE(NewsJobs->List().IndexOf(kJobPost, name), 0);
  EXPECT_LT(NewsJobs->List().IndexOf(kJobPost, NewsOutDir + "8.msg"), 0);
  EXPECT_FALSE(platform::FileExists(NewsOutDir + "8.msg"));  // posted and archived after the stall
  client.Disconnect();
}

TEST_F(NewsJobsTest, APostingWithoutAnyAnswerStaysInTheOutbox) {
  TScriptedServer srv(
      [](TScriptedPeer& p) {
        p.Send("200 ready\r\n");
        p.ReadLine();  // MODE READER
        p.Send("200 reader\r\n");
        p.ReadLine();  // POST
        p.Send("340 send it\r\n");
        p.Close();  // gone before the article is acknowledged
      },
      1);
  Setup({"pulled.g"}, "127.0.0.1," + srv.portText() + "\r\n", "pulled.g,127.0.0.1\r\n");
  WriteOutbox("8.msg", "pulled.g", "<post.2@client.example>");
  TClientNNTP client("127.0.0.1", srv.portText(), "", "");
  ASSERT_TRUE(client.Connect());
  PostOutboxFile(client, NewsOutDir + "8.msg");
  // Without a status reply it is unknown whether the server took the article. The file therefore
  // stays where it is, with no error file and no archive entry, and can be posted again.
  EXPECT_TRUE(platform::FileExists(NewsOutDir + "8.msg"));
  EXPECT_FALSE(platform::FileExists(NewsErrDir + "8.msg"));
  EXPECT_FALSE(NewsHistory->ContainsMID("<archive.post.2@client.example>"));
}

TEST_F(NewsJobsTest, TwoThreadsForThreadsTwoAndAThirdEndsAtOnce) {
  std::atomic<int> sessions{0};
  std::atomic<bool> release{false};
  TScriptedServer srv(
      [&](TScriptedPeer& p) {
        ++sessions;
        p.Send("200 ready\r\n");
        for (int i = 0; i < 100; ++i) {
          bool closed = false;
          const std::string line = p.ReadLine(kLongMs, &closed);
          if (closed) return;
          if (line.rfind("GROUP ", 0) == 0) {
            // Keeps each thread inside its GROUP command until the release, so that both are still
            // running when they are counted and when the third one starts.
            for (int w = 0; w < 3000 && !release; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            p.Send("211 0 0 0 x\r\n");
          } else if (line == "QUIT") {
            p.Send("205 bye\r\n");
            return;
          } else {
            p.Send(line == "MODE READER" ? "200 ok\r\n" : "500 no\r\n");
          }
        }
      },
      3);
  Setup({"g1", "g2", "g3", "g4", "g5"}, "127.0.0.1," + srv.portText() + "\r\n",
        "g1,127.0.0.1\r\ng2,127.0.0.1\r\ng3,127.0.0.1\r\ng4,127.0.0.1\r\ng5,127.0.0.1\r\n");
  platform::ForceDirectories(ServerDir + "127.0.0.1/");
  ASSERT_TRUE(platform::WriteFileAtomic(ServerDir + "127.0.0.1/Server.ini", "[Pull]\r\nThreads=2\r\n"));
  ASSERT_TRUE(platform::WriteFileAtomic(ServerDir + "127.0.0.1/groups.txt", "g1 1 1 y\r\n"));
  // Replaces the whole file, so the Threads entry has to be repeated beside the new section.
  ASSERT_TRUE(platform::WriteFileAtomic(ServerDir + "127.0.0.1/Server.ini",
                                        "[Pull]\r\nThreads=2\r\n[Newgroups]\r\nLastGMT=NEVER\r\n"));
  // A posting (with its server-infos job) wants one thread, whatever "Threads" allows.
  NewsJobs->List().AddOrUpdate("127.0.0.1", kJobServerInfos, kPriorityServerInfos, "");
  NewsJobs->List().AddOrUpdate("127.0.0.1", kJobPost, kPriorityPost, NewsOutDir + "1.msg");
  EXPECT_EQ(CfgTolvane->ServerAllowedThreads(0, true), 1);
  NewsJobs->List().Clear();
  EXPECT_EQ(NewsJobs->JobsPull("127.0.0.1", ""), 5);
  EXPECT_EQ(NewsJobs->JobsStart(""), 2);
  // JobsStart returns before the new threads have registered with the server, so the count is
  // polled for up to 30 seconds.
  for (int i = 0; i < 3000 && CfgTolvane->ServerThreadCount(0) < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(CfgTolvane->ServerThreadCount(0), 2);
  auto* third = new TThreadNewsJobs(0);
  // Set before the start, so that the object survives its thread and can be waited for and deleted
  // here. At least three of the five pulls are still queued at this point, so the thread does not
  // end for lack of work.
  third->SetFreeOnTerminate(false);
  ASSERT_TRUE(third->Start());
  EXPECT_TRUE(third->WaitFor(kLongMs));  // ended at once: the server has its two threads
  delete third;
  release = true;
  ASSERT_TRUE(WaitForAllThreads(kLongMs));
  EXPECT_EQ(sessions, 2);
  EXPECT_EQ(NewsJobs->List().Count(), 0);
  EXPECT_EQ(CfgTolvane->ServerThreadCount(0), 0);
}

// A login the user did not give (the "?" question cancelled) stops the server's work before anything is sent.
TEST_F(NewsJobsTest, ACancelledLoginQuestionStopsTheServersWork) {
  std::atomic<int> sessions{0};
  TScriptedServer srv([&](TScriptedPeer&) { ++sessions; }, 1);
  Setup({"g1", "g2"}, "127.0.0.1," + srv.portText() + "\r\n", "g1,127.0.0.1\r\ng2,127.0.0.1\r\n");
  // The lookup is a global hook, so it is put back for later tests, and only after the threads
  // that call it have ended. The checks in between use EXPECT, so a failure still reaches that
  // line.
  const TServerLoginLookup wired = ServerLoginLookup;
  ServerLoginLookup = [](const std::string&, std::string* user, std::string* password) {
    *user = "?";
    *password = "?";
    return false;
  };
  EXPECT_EQ(NewsJobs->JobsPull("127.0.0.1", ""), 2);
  EXPECT_EQ(NewsJobs->JobsStart(""), 1);
  EXPECT_TRUE(WaitForAllThreads(kLongMs));
  ServerLoginLookup = wired;
  EXPECT_EQ(sessions, 0);
  // The pulls of both groups are gone, not just the one being worked on when the login was
  // missing.
  EXPECT_EQ(NewsJobs->List().Count(), 0);
  EXPECT_NE(store_->dir().ReadLog().find("Missing username/password for \"127.0.0.1\"!"), std::string::npos);
}

TEST_F(NewsJobsTest, GroupInUseIsDeferredTwiceAndPulledOnTheThirdAttempt) {
  std::atomic<int> posted{0};
  TScriptedServer srv([&](TScriptedPeer& p) { ServePosting(p, &posted); }, 1);
  Setup({"busy.g"}, "127.0.0.1," + srv.portText() + "\r\n", "busy.g,127.0.0.1\r\n");
  NewsJobs->List().AddOrUpdate("127.0.0.1", kJobPull, 5, "busy.g");
  // Stays open until all threads have ended, so the third attempt succeeds although the group is
  // still in use, not because the reader let go.
  const int32_t reader = ArticleBase->Open("busy.g");  // a news reader holds the group
  ASSERT_GE(reader, 0);
  ASSERT_EQ(NewsJobs->JobsStart(""), 1);
  ASSERT_TRUE(WaitForAllThreads(kLongMs));
  ArticleBase->Close(reader);
  const std::string log = store_->dir().ReadLog();
  size_t deferred = 0;
  // Counts the deferral messages by searching on from one character past each hit; two are
  // expected, followed by the actual pull.
  for (size_t pos = log.find("Group busy.g already in use, trying later."); pos != std::string::npos;
       pos = log.find("Group busy.g already in use, trying later.", pos + 1))
    ++deferred;
  EXPECT_EQ(deferred, 2u);
  EXPECT_NE(log.find("[127.0.0.1, busy.g] GetNewArticles"), std::string::npos);
  EXPECT_NE(log.find("{newsjobs 127.0.0.1} End"), std::string::npos);
}

}  // namespace
}  // namespace tolvane
