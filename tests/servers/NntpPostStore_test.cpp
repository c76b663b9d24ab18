// Posting on the real store: configuration, article base and news history on files in a temporary MainDir.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "config/CfgTolvane.h"
#include "core/Globals.h"
#include "core/Settings.h"
#include "history/NewsHistoryRecords.h"
#include "platform/FileSystem.h"
#include "servers/NntpPost.h"
#include "store/Article.h"
#include "store/ArticleBase.h"
#include "store/Notices.h"
#include "support/NewsStore.h"

namespace tolvane {
namespace {

// Runs postings through the process-wide poster on a fresh store. The permission callback returns
// 2 for any group, so a refusal seen here comes from the posting or from the group's own state,
// not from the connection's rights.
class NntpPostStoreTest : public ::testing::Test {
 protected:
  NntpPostStoreTest() : store_(Groups()) {
    Settings.newsAddXTolvane = false;
    Settings.xrefHost.Set("tolvane.test");
    ctx_.permission = [](const std::string&) { return 2; };
    ctx_.recommendedMid = &recommended_;
  }
  static std::vector<std::string> Groups() { return {"local.a", "local.b", "pulled.p", "ro.group"}; }

  // Both files must be on disk before LoadAll, which is what makes pulled.p a group with an
  // upstream server. ASSERT_TRUE leaves only this helper when it fails, so the calling test would
  // still run on.
  void SetUpPulls() {
    ASSERT_TRUE(platform::WriteFileAtomic(MainDir + "Server.hst", "news.example.org\r\n"));
    ASSERT_TRUE(platform::WriteFileAtomic(MainDir + "Pulls.hst", "pulled.p,news.example.org\r\n"));
    CfgTolvane->LoadAll();
  }
  std::string Post(const std::string& text) {
    TNntpPost post(*poster_);
    return post.Post(text, ctx_);
  }
  // Gives "" for an article that has been removed, which the cancel test relies on. The handle
  // from Open is closed again before returning.
  std::string ReadStored(const std::string& group, int32_t number) {
    const int32_t h = ArticleBase->Open(group);
    std::string text = ArticleBase->ReadArticle(h, number);
    ArticleBase->Close(h);
    return text;
  }

  // Declared before poster_ because members are built in this order and destroyed in reverse: the
  // store has to exist when the poster is fetched and must outlive this reference to it.
  test::TNewsStore store_;
  std::shared_ptr<TNntpPostStore> poster_ = ProcessNntpPostStore();
  TNntpPostContext ctx_;
  std::string recommended_;
};

// The second group is in capitals to separate the header's spelling from the configured one.
// Message-ID, Date and Path are given, so just Xref and Lines are left for the posting code to
// add.
const std::string kPost =
    "From: Poster <poster@example.org>\r\nSubject: hello\r\nNewsgroups: local.a,LOCAL.B\r\n"
    "Message-ID: <p1@example.org>\r\nDate: Tue, 22 Dec 2026 01:02:03 GMT\r\nPath: reader\r\n\r\nline\r\n";

// The steps build on one another: the duplicate and the foreign cancel need the article still
// stored, so the successful cancel comes last.
TEST_F(NntpPostStoreTest, LocalPostingIsStoredInEveryGroupAndCanBeCancelled) {
  ASSERT_EQ(Post(kPost), "240 article posted local");
  // Both groups start empty, hence number 1 in each. Xref uses the configured name local.b while
  // the Newsgroups header keeps LOCAL.B as posted, and the single body line gives "Lines: 1".
  const std::string want =
      "Xref: tolvane.test local.a:1 local.b:1\r\nLines: 1\r\n"
      "From: Poster <poster@example.org>\r\nSubject: hello\r\nNewsgroups: local.a,LOCAL.B\r\n"
      "Message-ID: <p1@example.org>\r\nDate: Tue, 22 Dec 2026 01:02:03 GMT\r\nPath: reader\r\n\r\nline\r\n";
  EXPECT_EQ(ReadStored("local.a", 1), want);
  EXPECT_EQ(ReadStored("local.b", 1), want);
  EXPECT_EQ(ArticleBase->ReadArticleByMID("<p1@example.org>"), want);
  EXPECT_TRUE(platform::DirectoryExists(GroupsDir + "local.b/"));
  EXPECT_FALSE(platform::DirectoryExists(GroupsDir + "LOCAL.B/"));

  // The same Message-ID again is refused and stores nothing.
  EXPECT_EQ(Post(kPost), "441 posting failed (Message-ID already in history)");

  // A cancel from another sender changes nothing.
  const std::string cancelBody =
      "Subject: cmsg cancel\r\nNewsgroups: local.a\r\n"
      "Control: cancel <p1@example.org>\r\n\r\ncancel\r\n";
  EXPECT_EQ(Post("From: Other <other@example.org>\r\n" + cancelBody), "441 local-cancel failed (From-mismatch)");
  EXPECT_EQ(ReadStored("local.b", 1), want);

  // The poster's own cancel removes every copy and files the notice.
  EXPECT_EQ(Post("From: Poster <poster@example.org>\r\n" + cancelBody), "240 local article cancelled");
  // The cancel's own Newsgroups header names only local.a, yet the copy in local.b goes too: the
  // Message-ID decides what is removed, not the groups of the cancel.
  EXPECT_EQ(ReadStored("local.a", 1), "");
  EXPECT_EQ(ReadStored("local.b", 1), "");
  EXPECT_EQ(ArticleBase->ReadArticleByMID("<p1@example.org>"), "");
  const std::string noticeGroup = InternalGroupName(TInternalGroupKind::CancelNotify);
  const int32_t h = ArticleBase->Open(noticeGroup);
  // The notice is the latest article filed in the group, so the highest local number finds it.
  const std::string notice = ArticleBase->ReadArticle(h, ArticleBase->LocalMax(h));
  ArticleBase->Close(h);
  TArticle art(notice);
  EXPECT_EQ(art.GetHeader("Subject:"), "[Tolvane] Cancel");
  EXPECT_EQ(art.GetHeader("Newsgroups:"), noticeGroup);
  // The search text begins with the blank line after the headers, which pins the note to the very
  // start of the body. The quoted Xref still names both copies, so the headers are taken before
  // the article is deleted.
  EXPECT_NE(notice.find("\r\n\r\nNote: Message <p1@example.org> was cancelled.\r\n\r\nHeaders of cancelled-message:"
                        "\r\n\r\n> Xref: tolvane.test local.a:1 local.b:1\r\n"),
            std::string::npos)
      << notice;
  EXPECT_NE(notice.find("\r\nCancel-message:\r\n\r\n"), std::string::npos);
  EXPECT_NE(notice.find("\r\n: Control: cancel <p1@example.org>\r\n"), std::string::npos);
}

TEST_F(NntpPostStoreTest, PulledGroupsGoToTheOutboxAndTypeNGroupsRefuse) {
  SetUpPulls();
  EXPECT_EQ(Post("From: a@b.example\r\nSubject: s\r\nNewsgroups: pulled.p\r\nMessage-ID: <o1@b.example>\r\n\r\nx\r\n"),
            "240 article posted ok <o1@b.example>");
  EXPECT_EQ(platform::ListDirectory(NewsOutDir), std::vector<std::string>{"1.msg"});
  EXPECT_EQ(ArticleBase->ReadArticleByMID("<o1@b.example>"), "");  // nothing stored locally
  // An upload leaves no history entry. With one, a further article under this Message-ID would be
  // refused as already known.
  EXPECT_FALSE(NewsHistory->ContainsMID("<o1@b.example>"));

  // Written straight into the group's directory with no further LoadAll, so the type has to be
  // picked up at posting time.
  ASSERT_TRUE(platform::WriteFileAtomic(GroupsDir + "ro.group/data.ini", "[Setup]\r\ntype=n\r\n"));
  EXPECT_EQ(Post("From: a@b.example\r\nSubject: s\r\nNewsgroups: ro.group\r\n\r\nx\r\n"),
            "440 posting failed (no postings allowed in ro.group)");
}

// Connections posting at once (uploads, local postings and cancels) while a pull saves into the same groups:
// every upload has an outbox file of its own, and every group holds exactly the articles that were not cancelled.
TEST_F(NntpPostStoreTest, ConcurrentPostingsKeepEveryOutboxFileAndEveryNumber) {
  SetUpPulls();
  // The totals follow from these: 4 * 24 = 96 postings, 48 of them uploads and 48 local-only. The
  // cancels take i = 3, 7, 11, 15, 19 and 23 in each thread, 24 in all.
  constexpr int kThreads = 4, kPerThread = 24;
  // Sized before the threads start, and each thread appends only to its own list, so no lock is
  // needed.
  std::vector<std::vector<std::string>> replies(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and lives until the joins below.
    threads.emplace_back([&, t] {
      // Context and recommended Message-ID belong to the thread, since a posting may change that
      // string through the pointer. Only poster_ and the store behind it are shared.
      TNntpPostContext ctx;
      std::string recommended;
      ctx.recommendedMid = &recommended;
      ctx.permission = [](const std::string&) { return 2; };
      for (int i = 0; i < kPerThread; ++i) {
        const std::string mid = "<c" + std::to_string(t) + "." + std::to_string(i) + "@x.example>";
        // Even: upstream and local.a; odd: local.a and local.b.
        const std::string groups = i % 2 == 0 ? "pulled.p,local.a" : "local.a,local.b";
        TNntpPost post(*poster_);
        replies[t].push_back(post.Post(
            "From: p@x.example\r\nSubject: s\r\nNewsgroups: " + groups + "\r\nMessage-ID: " + mid + "\r\n\r\nbody\r\n",
            ctx));
        // i % 4 == 3 picks odd numbers only, so an upload is never cancelled.
        if (i % 4 == 3) {  // the poster cancels the local-only posting it just made
          replies[t].push_back(post.Post(
              "From: p@x.example\r\nSubject: c\r\nNewsgroups: local.a\r\nControl: cancel " + mid + "\r\n\r\nc\r\n",
              ctx));
        }
        if (t == 0) {  // a pull saving into the same groups
          TArticle pulled("Newsgroups: local.a,local.b\r\nMessage-ID: <pull" + std::to_string(i) + "@x>\r\n\r\nb\r\n");
          EXPECT_TRUE(ArticleBase->SaveArticle(pulled, "", -1, "", false, "0"));
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();

  int uploads = 0, locals = 0, cancels = 0;
  for (const auto& list : replies)
    for (const std::string& r : list) {
      // Compared by prefix because the reply ends with the Message-ID. Any refusal lands in
      // ADD_FAILURE with its text.
      if (r.rfind("240 article posted ok <", 0) == 0)
        ++uploads;
      else if (r == "240 article posted local")
        ++locals;
      else if (r == "240 local article cancelled")
        ++cancels;
      else
        ADD_FAILURE() << r;
    }
  EXPECT_EQ(uploads, kThreads * kPerThread / 2);
  EXPECT_EQ(cancels, kThreads * kPerThread / 4);
  // Message-IDs are collected instead of files being counted: an upload that overwrote another, or
  // was written twice, would leave fewer than 48 distinct ones.
  std::set<std::string> outboxMids;
  for (const std::string& name : platform::ListDirectory(NewsOutDir)) {
    std::string text;
    ASSERT_TRUE(platform::ReadFileText(NewsOutDir + name, &text));
    outboxMids.insert(TArticle(text).GetHeader("Message-ID:"));
  }
  EXPECT_EQ(outboxMids.size(), static_cast<size_t>(uploads));
  auto count = [](const std::string& group) {
    const int32_t h = ArticleBase->Open(group);
    const int32_t n = ArticleBase->ArticleCount(h);
    ArticleBase->Close(h);
    return n;
  };
  // local.a: every posting and every pulled article, less the cancelled; local.b: the odd ones and the pulled.
  EXPECT_EQ(count("local.a"), uploads + locals - cancels + kPerThread);
  // With the numbers above, local.a must hold 48 + 48 - 24 + 24 = 96 articles and local.b 48 - 24
  // + 24 = 48. A number handed out twice would lose an article and lower the count.
  EXPECT_EQ(count("local.b"), locals - cancels + kPerThread);
  // i = 3 was cancelled by its thread, while i = 1 is local-only but not cancelled.
  EXPECT_EQ(ArticleBase->ReadArticleByMID("<c1.3@x.example>"), "");
  EXPECT_NE(ArticleBase->ReadArticleByMID("<c1.1@x.example>"), "");
}

}  // namespace
}  // namespace tolvane
