// POST on the local NNTP server over loopback: the permission and the 340 replies, the data block reaching the
// posting check, replies to bad postings on a connection that goes on, and the limits during a posting.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "accounts/IPAccessCheck.h"
#include "core/Globals.h"
#include "core/Settings.h"
#include "servers/SrvNNTP.h"
#include "store/Article.h"
#include "support/LoopbackClient.h"
#include "support/TempDir.h"

namespace tolvane {
namespace {

using test::TLoopbackClient;

// Two accounts: "poster" may post to local.l, "reader" may only read it.
class TAccountsOnly : public TNntpStore {
 public:
  int32_t UserIDOf(const std::string& name) override { return name == "poster" ? 1 : name == "reader" ? 2 : -1; }
  // The password is ignored, so a known name logs in with anything, such as the "x" that Connect
  // sends; an unknown name gives -1.
  int32_t LoginID(const std::string& name, const std::string&, bool) override { return UserIDOf(name); }
  // Both accounts get the read pattern ".*", but "NewsPost" gives ".*" for id 1 alone. The reader
  // gets an empty string there, which the server has to take as no right to post.
  std::string AccountValue(int32_t id, const std::string& key) override {
    if (key == "NewsRead") return ".*";
    return key == "NewsPost" && id == 1 ? ".*" : "";
  }
  std::vector<std::string> ConfiguredGroups() override { return {"local.l"}; }
  std::vector<std::string> NewsServerDirs() override { return {}; }
  int32_t Open(const std::string&) override { return -1; }
  void Close(int32_t) override {}
  int32_t Low(int32_t) override { return -1; }
  int32_t High(int32_t) override { return -1; }
  std::string Read(int32_t, int32_t, int32_t*) override { return ""; }
  int32_t IndexOf(int32_t, int32_t) override { return -1; }
  double Created(int32_t) override { return -1; }
  void SetLastClientRead(int32_t, double) override {}
  std::string GroupSetting(int32_t, const std::string&, const std::string& def) override { return def; }
  std::string Description(int32_t) override { return ""; }
  bool LocateMID(const std::string&, std::string*, int32_t*) override { return false; }
  bool ContainsMID(const std::string&) override { return false; }
};

// One local group; written articles are kept.
class TOneGroup : public TNntpPostStore {
 public:
  // An empty result means that the group is not configured. The "unknown newsgroup other.group"
  // reply rests on this.
  std::string ConfiguredGroup(const std::string& name) override { return name == "local.l" ? name : ""; }
  bool HasPostServer(const std::string&) override { return false; }
  std::string GroupType(const std::string&) override { return "y"; }
  bool HistoryContains(const std::string&) override { return false; }
  std::string ReadArticleByMID(const std::string&) override { return ""; }
  std::string HistoryGroupOfMID(const std::string&) override { return ""; }
  bool DeleteArticleByMID(const std::string&) override { return false; }
  int32_t Open(const std::string&) override { return 0; }
  void Close(int32_t) override {}
  // Numbers start at 1 and rise by one, so the first accepted posting of a test is stored as
  // article 1, where the tests look for it.
  int32_t ReserveNumber(int32_t) override {
    std::lock_guard<std::mutex> g(mutex);
    return next++;
  }
  bool WriteArticle(int32_t, int32_t number, const std::string& text) override {
    std::lock_guard<std::mutex> g(mutex);
    articles[number] = text;
    return true;
  }
  bool HistoryAdd(const std::string&, const std::string&, int32_t) override { return true; }
  bool SaveToOutbox(const std::string&, int) override { return false; }
  void SaveCancelNotice(const std::string&, const std::string&) override {}

  // Returns a copy taken under the lock, because the server writes on another thread than the
  // test. A number not written yet gives an empty string, since operator[] inserts an empty entry
  // for it.
  std::string Article(int32_t number) {
    std::lock_guard<std::mutex> g(mutex);
    return articles[number];
  }

  std::mutex mutex;
  int32_t next = 1;                         // guarded by mutex
  std::map<int32_t, std::string> articles;  // guarded by mutex
};

class SrvNNTPPost : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettingsForTests();
    MainDir = LogsDir = dir_.path();
    Settings.localTimeoutQuitDelay = 0;
    Settings.newsAddXTolvane = false;
    Settings.xrefHost.Set("h");
    CreateIPAccessCheck();
    posts_ = std::make_shared<TOneGroup>();
    // Port 0 lets the system choose a free port, and Connect asks Port() for the real one. The
    // fixture keeps posts_ too, so a test can look at the stored articles and hand the same store
    // to a second server.
    server_ = std::make_unique<TSrvNNTP>(0, std::make_shared<TAccountsOnly>(), posts_);
    server_->Open();
  }
  void TearDown() override {
    server_.reset();
    ResetSettingsForTests();
  }
  // Reads the greeting and both login replies, so the next line the caller reads answers its own
  // first command. The checks are EXPECT because ASSERT cannot be used in a function that returns
  // a value.
  std::unique_ptr<TLoopbackClient> Connect(const std::string& user) {
    auto c = std::make_unique<TLoopbackClient>(server_->Port());
    EXPECT_EQ(c->ReadLine().substr(0, 4), "200 ");
    EXPECT_EQ(Ask(*c, "AUTHINFO USER " + user), "381 More authentication information required");
    EXPECT_EQ(Ask(*c, "AUTHINFO PASS x"), "281 Authentication accepted");
    return c;
  }
  // Adds the last CRLF itself, so a posting passed in ends with a bare "." and becomes complete
  // here. A single reply line is read.
  static std::string Ask(TLoopbackClient& c, const std::string& text) {
    c.Send(text + "\r\n");
    return c.ReadLine();
  }

  test::TTempDir dir_;
  std::shared_ptr<TOneGroup> posts_;
  std::unique_ptr<TSrvNNTP> server_;
};

// "..dot line" is dot-stuffed as on the wire and must be stored as ".dot line". There is no
// Message-ID, so the server has to supply one.
const char kPosting[] = "From: a@b.example\r\nSubject: s\r\nNewsgroups: local.l\r\n\r\n..dot line\r\nend\r\n.";

TEST_F(SrvNNTPPost, PostsWithTheRecommendedMessageIdAndGoesOnAfterBadPostings) {
  Settings.generateMID = 1;
  Settings.fqdn.Set("news.example.org");
  auto c = Connect("poster");
  const std::string offer = Ask(*c, "POST");
  ASSERT_EQ(offer.substr(0, 23), "340 OK, recommended ID ") << offer;
  // The prefix checked above is 23 characters long; the rest of the line is the offered
  // Message-ID, which the stored article must carry.
  const std::string mid = offer.substr(23);
  EXPECT_NE(mid.find("@news.example.org>"), std::string::npos);
  EXPECT_EQ(Ask(*c, kPosting), "240 article posted local");
  const TArticle stored(posts_->Article(1));
  EXPECT_EQ(stored.GetHeader("Message-ID:"), mid);
  EXPECT_EQ(stored.Line(0), "Xref: h local.l:1");
  EXPECT_NE(posts_->Article(1).find("\r\n\r\n.dot line\r\nend\r\n"), std::string::npos);

  // Bad postings are answered and the connection stays in command mode.
  EXPECT_EQ(Ask(*c, "POST").substr(0, 4), "340 ");
  EXPECT_EQ(Ask(*c, "Subject: no separator\r\n."), "441 posting failed (missing header/body-separator)");
  EXPECT_EQ(Ask(*c, "POST").substr(0, 4), "340 ");
  EXPECT_EQ(Ask(*c, "From: a@b.example\r\nSubject: s\r\nNewsgroups: other.group\r\n\r\nx\r\n."),
            "441 posting failed (unknown newsgroup other.group)");
  EXPECT_EQ(Ask(*c, "DATE").substr(0, 4), "111 ");

  // Without "generate.MID" the plain invitation; the next posting has a Message-ID of its own.
  Settings.generateMID = 0;
  EXPECT_EQ(Ask(*c, "POST"), "340 send article to be posted. End with <CR-LF>.<CR-LF>");
  EXPECT_EQ(Ask(*c, kPosting), "240 article posted local");
  EXPECT_NE(TArticle(posts_->Article(2)).GetHeader("Message-ID:"), mid);
}

// The login itself succeeds and the refusal comes at POST. No data block may be expected after it,
// so the DATE that follows must be taken as a command.
TEST_F(SrvNNTPPost, ReadersMayNotPost) {
  auto c = Connect("reader");
  EXPECT_EQ(Ask(*c, "POST"), "440 posting not allowed");
  EXPECT_EQ(Ask(*c, "DATE").substr(0, 4), "111 ");
}

TEST_F(SrvNNTPPost, OversizedPostingIsAnsweredThenTheConnectionEnds) {
  server_.reset();
  Settings.localLimitTextSizeNntp = 200;
  server_ = std::make_unique<TSrvNNTP>(0, std::make_shared<TAccountsOnly>(), posts_);
  server_->Open();
  auto c = Connect("poster");
  EXPECT_EQ(Ask(*c, "POST").substr(0, 4), "340 ");
  // The limit is 200 and the body line alone has 300 characters. No closing "." is sent, so the
  // reply must come from the limit and not from the end of the data.
  c->Send("From: a@b.example\r\nSubject: s\r\nNewsgroups: local.l\r\n\r\n" + std::string(300, 'x') + "\r\n");
  EXPECT_EQ(c->ReadLine(), "441 posting failed (textsize-limit exceeded)");
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_TRUE(posts_->Article(1).empty());
}

}  // namespace
}  // namespace tolvane
