// Posting on the real store: configuration, article base and news history on files in a temporary MainDir.
#include <gtest/gtest.h>

#include "core/Globals.h"
#include "core/Notices.h"
#include "core/Settings.h"
#include "history/NewsHistoryRecords.h"
#include "platform/FileSystem.h"
#include "servers/NntpPost.h"
#include "store/Article.h"
#include "store/ArticleBase.h"
#include "support/NewsStore.h"
#include "transfer/CfgTolvane.h"

namespace tolvane {
namespace {

class NntpPostStoreTest : public ::testing::Test {
 protected:
  NntpPostStoreTest() : store_(Groups()) {
    Settings.newsAddXTolvane = false;
    Settings.xrefHost.Set("tolvane.test");
    ctx_.permission = [](const std::string&) { return 2; };
    ctx_.recommendedMid = &recommended_;
  }
  static std::vector<std::string> Groups() { return {"local.a", "local.b", "pulled.p", "ro.group"}; }

  void SetUpPulls() {
    ASSERT_TRUE(platform::WriteFileAtomic(MainDir + "Server.hst", "news.example.org\r\n"));
    ASSERT_TRUE(platform::WriteFileAtomic(MainDir + "Pulls.hst", "pulled.p,news.example.org\r\n"));
    CfgTolvane->LoadAll();
  }
  std::string Post(const std::string& text) {
    TNntpPost post(*poster_);
    return post.Post(text, ctx_);
  }
  std::string ReadStored(const std::string& group, int32_t number) {
    const int32_t h = ArticleBase->Open(group);
    std::string text = ArticleBase->ReadArticle(h, number);
    ArticleBase->Close(h);
    return text;
  }

  test::TNewsStore store_;
  std::shared_ptr<TNntpPostStore> poster_ = ProcessNntpPostStore();
  TNntpPostContext ctx_;
  std::string recommended_;
};

const std::string kPost =
    "From: Poster <poster@example.org>\r\nSubject: hello\r\nNewsgroups: local.a,LOCAL.B\r\n"
    "Message-ID: <p1@example.org>\r\nDate: Tue, 22 Dec 2026 01:02:03 GMT\r\nPath: reader\r\n\r\nline\r\n";

TEST_F(NntpPostStoreTest, LocalPostingIsStoredInEveryGroupAndCanBeCancelled) {
  ASSERT_EQ(Post(kPost), "240 article posted local");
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
  const std::string cancelBody = "Subject: cmsg cancel\r\nNewsgroups: local.a\r\n"
                                 "Control: cancel <p1@example.org>\r\n\r\ncancel\r\n";
  EXPECT_EQ(Post("From: Other <other@example.org>\r\n" + cancelBody), "441 local-cancel failed (From-mismatch)");
  EXPECT_EQ(ReadStored("local.b", 1), want);

  // The poster's own cancel removes every copy and files the notice.
  EXPECT_EQ(Post("From: Poster <poster@example.org>\r\n" + cancelBody), "240 local article cancelled");
  EXPECT_EQ(ReadStored("local.a", 1), "");
  EXPECT_EQ(ReadStored("local.b", 1), "");
  EXPECT_EQ(ArticleBase->ReadArticleByMID("<p1@example.org>"), "");
  const std::string noticeGroup = InternalGroupName(TInternalGroupKind::CancelNotify);
  const int32_t h = ArticleBase->Open(noticeGroup);
  const std::string notice = ArticleBase->ReadArticle(h, ArticleBase->LocalMax(h));
  ArticleBase->Close(h);
  TArticle art(notice);
  EXPECT_EQ(art.GetHeader("Subject:"), "[Tolvane] Cancel");
  EXPECT_EQ(art.GetHeader("Newsgroups:"), noticeGroup);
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
  EXPECT_FALSE(NewsHistory->ContainsMID("<o1@b.example>"));

  ASSERT_TRUE(platform::WriteFileAtomic(GroupsDir + "ro.group/data.ini", "[Setup]\r\ntype=n\r\n"));
  EXPECT_EQ(Post("From: a@b.example\r\nSubject: s\r\nNewsgroups: ro.group\r\n\r\nx\r\n"),
            "440 posting failed (no postings allowed in ro.group)");
}

}  // namespace
}  // namespace tolvane
