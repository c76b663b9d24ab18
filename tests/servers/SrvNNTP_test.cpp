// The local NNTP server over loopback with a store held in memory: the replies to bad input, the paths that
// need a changing store (a group vanishing while selected), the group rights and the queue of unknown
// Message-IDs under concurrent connections. The dialogues with a real client on real group files are in
// nntp_read_test.py.
#include "servers/SrvNNTP.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "accounts/IPAccessCheck.h"
#include "core/DateTime.h"
#include "core/Globals.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/TextLines.h"
#include "core/Utils.h"
#include "core/VersionInfo.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "servers/GetMids.h"
#include "store/Article.h"
#include "support/LoopbackClient.h"
#include "support/TempDir.h"

namespace tolvane {
namespace {

using test::TLoopbackClient;

// The defaults describe an empty group: GROUP replies with high - low + 1 as the count, so low 1
// and high 0 give "211 0 1 0". The count comes from the range and not from the map: de.test holds
// articles 1, 3 and 4 and is reported as "211 4 1 4".
struct TFakeGroup {
  int32_t low = 1, high = 0;
  std::map<int32_t, std::string> articles;
  double created = 0;
  std::string description, type = "y";
  bool gone = false;  // files vanished: reads give nothing
  // Opens less closes. Tests expect 0 here once no connection has the group selected any more.
  int uses = 0;
};

// Accounts, groups and history in memory. Account 1 "admin" (no password), 2 "reader" (password "pw").
class TFakeStore : public TNntpStore {
 public:
  struct TAccount {
    std::string name, password, read, post;
  };
  // Not recursive, so a method that holds it must not call another method that locks it. Tests
  // that change the store while the server runs take it as well.
  std::mutex mutex;
  std::map<int32_t, TAccount> accounts;                            // guarded by mutex
  std::vector<std::string> order;                                  // guarded by mutex: configured groups
  std::map<std::string, TFakeGroup> groups;                        // guarded by mutex
  // Entries are not removed, so a handle stays the index of the same name even after Close and a
  // later Open of that group returns it again.
  std::vector<std::string> handles;                                // guarded by mutex: handle -> name
  std::map<std::string, std::pair<std::string, int32_t>> history;  // guarded by mutex
  std::vector<std::string> serverDirs;

  int32_t UserIDOf(const std::string& name) override {
    std::lock_guard<std::mutex> g(mutex);
    for (const auto& [id, a] : accounts)
      if (LowerCaseEq(a.name, name)) return id;
    return -1;
  }
  // An account with an empty password accepts whatever is sent, which is why "admin" gets in with
  // "x". "reader" needs exactly "pw".
  int32_t LoginID(const std::string& name, const std::string& password, bool) override {
    // Looked up before the lock is taken, because UserIDOf locks the same mutex and would deadlock
    // inside it.
    const int32_t id = UserIDOf(name);
    std::lock_guard<std::mutex> g(mutex);
    if (id == -1) return -1;
    const std::string& stored = accounts[id].password;
    return stored.empty() || stored == password ? id : -1;
  }
  // The rights are read from the account at the time of the call, so a test can change them
  // between two logins. An unknown id or another key gives an empty string.
  std::string AccountValue(int32_t id, const std::string& key) override {
    std::lock_guard<std::mutex> g(mutex);
    auto it = accounts.find(id);
    if (it == accounts.end()) return "";
    return key == "NewsRead" ? it->second.read : key == "NewsPost" ? it->second.post : "";
  }
  std::vector<std::string> ConfiguredGroups() override {
    std::lock_guard<std::mutex> g(mutex);
    return order;
  }
  std::vector<std::string> NewsServerDirs() override { return serverDirs; }
  // Fails with -1 for an unknown or vanished group and counts neither. Otherwise both counters
  // rise, even when the name already has a handle: two connections in de.test share one handle
  // with uses at 2.
  int32_t Open(const std::string& group) override {
    std::lock_guard<std::mutex> g(mutex);
    auto it = groups.find(group);
    if (it == groups.end() || it->second.gone) return -1;
    ++it->second.uses;
    ++opens;
    for (size_t i = 0; i < handles.size(); ++i)
      if (handles[i] == group) return static_cast<int32_t>(i);
    handles.push_back(group);
    return static_cast<int32_t>(handles.size() - 1);
  }
  void Close(int32_t h) override {
    std::lock_guard<std::mutex> g(mutex);
    if (TFakeGroup* grp = At(h); grp && grp->uses > 0) --grp->uses;
  }
  // Low and High don't look at "gone", so a group that vanishes while selected still reports its
  // old range, while Read and IndexOf find nothing in it. The server has to cope with that mix.
  int32_t Low(int32_t h) override {
    std::lock_guard<std::mutex> g(mutex);
    TFakeGroup* grp = At(h);
    return grp ? grp->low : -1;
  }
  int32_t High(int32_t h) override {
    std::lock_guard<std::mutex> g(mutex);
    TFakeGroup* grp = At(h);
    return grp ? grp->high : -1;
  }
  // limit works both ways: on entry the number of bytes wanted, with 0 or less for the whole
  // article, and on return the full size. With 100 wanted of a 250-byte article the caller gets
  // 100 bytes and limit 250, and so can tell that there is more. When nothing is found limit is
  // left as it was.
  std::string Read(int32_t h, int32_t number, int32_t* limit) override {
    std::lock_guard<std::mutex> g(mutex);
    TFakeGroup* grp = At(h);
    if (!grp || grp->gone) return "";
    auto it = grp->articles.find(number);
    if (it == grp->articles.end()) return "";
    const int32_t want = *limit;
    *limit = static_cast<int32_t>(it->second.size());
    return want > 0 && want < *limit ? it->second.substr(0, static_cast<size_t>(want)) : it->second;
  }
  // The map is ordered by number, so the distance from its start is the position among the stored
  // articles. In de.test number 3 has index 1 and the missing number 2 gives -1.
  int32_t IndexOf(int32_t h, int32_t number) override {
    std::lock_guard<std::mutex> g(mutex);
    TFakeGroup* grp = At(h);
    if (!grp || grp->gone) return -1;
    auto it = grp->articles.find(number);
    return it == grp->articles.end() ? -1 : static_cast<int32_t>(std::distance(grp->articles.begin(), it));
  }
  double Created(int32_t h) override {
    std::lock_guard<std::mutex> g(mutex);
    TFakeGroup* grp = At(h);
    return grp ? grp->created : -1;
  }
  void SetLastClientRead(int32_t, double) override {}
  // With keepInfo the store answers the group lists and GROUP without an open, as the article base does.
  bool keepInfo = false;
  int opens = 0;  // guarded by mutex
  // Doesn't look at "gone", so the kept numbers outlive the group: GROUP can still succeed from
  // them although a later Open fails. Without keepInfo it returns false and the server has to open
  // the group.
  bool ListInfo(const std::string& group, TGroupInfo* info) override {
    std::lock_guard<std::mutex> g(mutex);
    auto it = groups.find(group);
    if (!keepInfo || it == groups.end()) return false;
    *info = {it->second.low, it->second.high, it->second.created, it->second.type, it->second.description};
    return true;
  }
  std::string GroupSetting(int32_t h, const std::string& key, const std::string& def) override {
    std::lock_guard<std::mutex> g(mutex);
    TFakeGroup* grp = At(h);
    if (!grp) return "";
    return key == "type" ? grp->type : def;
  }
  std::string Description(int32_t h) override {
    std::lock_guard<std::mutex> g(mutex);
    TFakeGroup* grp = At(h);
    return grp ? grp->description : "";
  }
  // False has two causes: the Message-ID is not in the history, or its group no longer exists. In
  // the second case number is already set but group is not, so callers may use the outputs after
  // true alone.
  bool LocateMID(const std::string& mid, std::string* group, int32_t* number) override {
    std::lock_guard<std::mutex> g(mutex);
    auto it = history.find(mid);
    if (it == history.end()) return false;
    *number = it->second.second;
    if (groups.count(it->second.first) == 0) return false;
    *group = it->second.first;
    return true;
  }
  bool ContainsMID(const std::string& mid) override {
    std::lock_guard<std::mutex> g(mutex);
    return history.count(mid) != 0;
  }

  // Creates the group if needed and raises high, but leaves low alone: a first article numbered 5
  // gives the range 1 to 5. An article without a Message-ID is stored but gets no history entry.
  // The list of configured groups is not touched, so a new group must also be added to "order".
  void AddArticle(const std::string& group, int32_t number, const std::string& text) {
    std::lock_guard<std::mutex> g(mutex);
    TFakeGroup& grp = groups[group];
    grp.articles[number] = text;
    grp.high = std::max(grp.high, number);
    const std::string mid = TArticle(text).GetHeader("Message-ID:");
    if (!mid.empty()) history[mid] = {group, number};
  }
  int Uses(const std::string& group) {
    std::lock_guard<std::mutex> g(mutex);
    return groups[group].uses;
  }

 private:
  // The pointer leads into the map, so it may be used only while the lock is held. Null is
  // returned for a handle that Open never gave out.
  TFakeGroup* At(int32_t h) {  // REQUIRES: mutex held
    if (h < 0 || h >= static_cast<int32_t>(handles.size())) return nullptr;
    return &groups[handles[static_cast<size_t>(h)]];
  }
  static bool LowerCaseEq(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  }
};

// "extra" must be whole header lines, each with its CRLF, since the empty line that ends the head
// is added straight after it.
std::string Art(const std::string& mid, const std::string& subject, const std::string& body,
                const std::string& extra = "") {
  return "From: a@b.invalid\r\nSubject: " + subject + "\r\nMessage-ID: " + mid + "\r\n" + extra + "\r\n" + body;
}

class SrvNNTP : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettingsForTests();
    MainDir = LogsDir = dir_.path();
    Settings.localTimeoutQuitDelay = 0;
    CreateIPAccessCheck();
    store_ = std::make_shared<TFakeStore>();
    store_->accounts[1] = {"admin", "", ".*", ".*"};
    store_->accounts[2] = {"reader", "pw", "", ""};
    store_->order = {"de.test", "de.talk", "comp.lang"};
    // operator[] creates the group with its defaults, so the configured groups exist even where no
    // article is added.
    for (const std::string& g : store_->order) store_->groups[g];
    // The three articles cover the special cases used below: number 2 is a gap, article 4 has no
    // Message-ID, and the body of article 1 has lines that begin with dots and need stuffing on
    // the wire. Article 3 has a "Lines:" header and article 1 has none.
    store_->AddArticle("de.test", 1, Art("<1@x>", "one", "body one\r\n.\r\n..dots\r\n"));
    store_->AddArticle("de.test", 3, Art("<3@x>", "three", "b\r\n", "Lines: 1\r\n"));
    store_->AddArticle("de.test", 4, "Subject: no id\r\n\r\nx\r\n");
    for (const char* s : {"srv1/", "srv2/"}) {
      store_->serverDirs.push_back(dir_.path() + s);
      platform::ForceDirectories(dir_.path() + s);
    }
    // Started after the store is filled, which is why SetUp can write to it without the lock. Port
    // 0 lets the system choose a free port.
    server_ = std::make_unique<TSrvNNTP>(0, store_);
    server_->Open();
  }
  void TearDown() override {
    // The server goes first, so that the settings are reset when it no longer exists.
    server_.reset();
    ResetSettingsForTests();
  }

  // A connection past the greeting, logged in as `user` unless empty.
  std::unique_ptr<TLoopbackClient> Connect(const std::string& user = "admin", const std::string& pass = "x") {
    auto c = std::make_unique<TLoopbackClient>(server_->Port());
    EXPECT_EQ(c->ReadLine().substr(0, 4), "200 ");
    if (!user.empty()) {
      EXPECT_EQ(Ask(*c, "AUTHINFO USER " + user), "381 More authentication information required");
      EXPECT_EQ(Ask(*c, "AUTHINFO PASS " + pass), "281 Authentication accepted");
    }
    return c;
  }
  // Reads one line only. After a command with a multi-line answer the caller must also read the
  // block, or its lines would be taken for the next replies.
  static std::string Ask(TLoopbackClient& c, const std::string& line) {
    c.Send(line + "\r\n");
    return c.ReadLine();
  }
  // Gives the queue file of one news server. The result of the read is ignored because no file
  // need exist when nothing was queued; the text then stays empty.
  std::string GetMids(int server) {
    std::string text;
    (void)platform::ReadFileText(store_->serverDirs[static_cast<size_t>(server)] + "getmids.txt", &text);
    return text;
  }

  test::TTempDir dir_;
  std::shared_ptr<TFakeStore> store_;
  std::unique_ptr<TSrvNNTP> server_;
};

TEST_F(SrvNNTP, RepliesToEveryKindOfBadInput) {
  auto c = Connect();
  struct Row {
    const char* line;
    const char* reply;
  };
  // One connection runs all rows, so their order matters: up to "GROUP de.test" no group is
  // selected and the replies are 412, and after it the same kind of command gives 423. "ARTICLE
  // 99999999999999" is too large for 32 bits and must not wrap round to an existing number.
  const Row rows[] = {
      {"FOO", "500 Command not implemented."},
      {"MODE STREAM", "500 Command not implemented."},
      {"LIST FOO", "500 Command not implemented."},
      {"ARTICLE", "412 no newsgroup has been selected"},
      {"ARTICLE 1", "412 no newsgroup has been selected"},
      {"NEXT", "412 no newsgroup selected"},
      {"XOVER", "412 No news group current selected"},
      {"XHDR subject 1-", "412 No news group current selected"},
      {"XHDR subject <a@b>", "500 XHDR with Message-ID not implemented."},
      {"XPAT", "501 Unknown/unsupported xpat-syntax"},
      {"XPAT subject", "501 Unknown/unsupported xpat-syntax"},
      {"XPAT subject 1-5 *", "412 No news group current selected"},
      {"LISTGROUP", "412 not currently in newsgroup"},
      {"GROUP", "411 no such news group"},
      {"GROUP De.Test", "411 no such news group"},
      {"NEWGROUPS 1231 000000", "431 Unexpected date-format (1231 000000)"},
      {"NEWGROUPS 991331 000000", "431 Unexpected date-format (991331 000000)"},
      {"AUTHINFO FOO", "501 Command not supported"},
      {"GROUP de.test", "211 4 1 4 de.test"},
      {"XPAT subject <1@x> *", "501 Unknown/unsupported xpat-syntax"},
      {"ARTICLE 99999999999999", "423 no such article number in this group"},
      {"ARTICLE abc", "423 no such article number in this group"},
      {"ARTICLE 2", "423 no such article number in this group"},
      {"ARTICLE 4", "423 no such article-number in this group (no MID)"},
      {"STAT 3", "223 3 <3@x> stat"},
      {"ARTICLE <unknown", "430 no such article found (history)"},
      {"MODE reader", "200 ignored"},
      {"SLAVE", "202 slave status noted"},
  };
  for (const Row& r : rows) {
    // Adds the command to a failure message, as all rows share the same check.
    SCOPED_TRACE(r.line);
    EXPECT_EQ(Ask(*c, r.line), r.reply);
  }
  EXPECT_EQ(Ask(*c, "DATE").substr(0, 4), "111 ");
  EXPECT_EQ(GetMids(0), "");  // a malformed Message-ID is never queued
}

TEST_F(SrvNNTP, RangesNeverMisbehave) {
  auto c = Connect();
  ASSERT_EQ(Ask(*c, "GROUP de.test"), "211 4 1 4 de.test");
  struct Row {
    const char* range;
    std::vector<std::string> numbers;  // first field of each XOVER line
  };
  // An open end runs to the end of the group: "-3" gives 1 and 3, "2-" gives 3 and 4, with the gap
  // at 2 passed over. An empty argument means the current article, which is 1 after GROUP.
  // 2147483647 is the largest 32-bit number, so a loop up to it must not overflow, and
  // "99999999999-" lies beyond it and gives nothing.
  const Row rows[] = {
      {"-", {"1", "3", "4"}}, {"5-3", {}},        {"a-b", {}},
      {"2-", {"3", "4"}},     {"3", {"3"}},       {"0-2147483647", {"1", "3", "4"}},
      {"99999999999-", {}},   {"-3", {"1", "3"}}, {"", {"1"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.range);
    EXPECT_EQ(Ask(*c, std::string("XOVER ") + r.range), "224 Overview information follows");
    std::vector<std::string> got;
    for (const std::string& l : c->ReadMultiLine()) got.push_back(l.substr(0, l.find('\t')));
    EXPECT_EQ(got, r.numbers);
  }
  // The pattern has to fit the subjects "one", "three" and "no id"; "t*" fits just the second.
  EXPECT_EQ(Ask(*c, "XPAT Subject - t*"), "221 Header follows");
  EXPECT_EQ(c->ReadMultiLine(), (std::vector<std::string>{"3 three"}));
  // XHDR writes "(none)" for a missing header, and the missing article 2 gets no line at all. HDR
  // differs in this: the next test expects an empty value from it.
  EXPECT_EQ(Ask(*c, "XHDR Lines 1-3"), "221 Header follow");
  EXPECT_EQ(c->ReadMultiLine(), (std::vector<std::string>{"1 (none)", "3 1"}));
}

// The RFC 3977 commands beside the older ones: each row a command, its first reply line and the lines of a
// multi-line answer (none when the reply is a single line).
TEST_F(SrvNNTP, ModernReadingCommands) {
  {
    // The server is already running here, so the lock is needed. The group goes into both
    // containers, as one makes it configured and the other makes it exist. Its type is "y" like
    // the others, yet LIST must show it with "n".
    std::lock_guard<std::mutex> g(store_->mutex);
    store_->order.push_back("internal.misc");
    store_->groups["internal.misc"];
  }
  // The dates serve the NEWNEWS row, which asks for articles since 1 January 2025. <t5@x> was
  // received in 2020 and is left out, <t6@x> in 2030 and is listed. <c1@x> has no received time,
  // just a Date in 2033, and is listed by that.
  store_->AddArticle("de.talk", 5, Art("<t5@x>", "talk", "a\r\nb\r\n", "X-Tolvane-Info: Score=0 Received=20200101000000\r\n"));
  store_->AddArticle("de.talk", 6,
                     Art("<t6@x>", "later", "a\r\n", "X-Tolvane-Info: Score=0 Received=20300101000000\r\n"));
  store_->AddArticle("comp.lang", 1, Art("<c1@x>", "c", "a\r\n", "Date: Sat, 01 Jan 2033 00:00:00 GMT\r\n"));
  auto c = Connect();
  struct Row {
    const char* line;
    const char* reply;
    std::vector<std::string> lines;
  };
  using V = std::vector<std::string>;
  // Again the order matters, as rows before "GROUP de.test" run without a group. In a wildmat the
  // last fitting part decides: with "*,!de.*,de.talk" the second part shuts out both de groups and
  // the third takes de.talk back. The lists come sorted by name, not in the configured order.
  // ":lines" of article 1 is 3, counted from its body because it has no "Lines:" header.
  const Row rows[] = {
      {"OVER", "412 No newsgroup selected", {}},
      {"HDR Subject 1-", "412 No newsgroup selected", {}},
      {"OVER <nope@x>", "430 No article with that message-id", {}},
      {"HDR Subject <3@x>", "225 Headers follow", V{"0 three"}},
      {"HDR :bytes <3@x>", "225 Headers follow",
       V{"0 " + std::to_string(store_->groups["de.test"].articles[3].size())}},
      {"LIST HEADERS", "215 Field list follows", V{":", ":bytes", ":lines"}},
      {"LIST ACTIVE de.*,!de.talk", "215 list of newsgroups follows", V{"de.test 4 1 y"}},
      {"LIST ACTIVE *,!de.*,de.talk", "215 list of newsgroups follows",
       V{"comp.lang 1 1 y", "de.talk 6 1 y", "internal.misc 0 1 n"}},
      {"LIST ACTIVE de.*,,x", "501 Syntax error in wildmat", {}},
      {"LIST NEWSGROUPS !*", "215 information follows", V{}},
      {"LIST", "215 list of newsgroups follows",
       V{"comp.lang 1 1 y", "de.talk 6 1 y", "de.test 4 1 y", "internal.misc 0 1 n"}},
      {"NEWNEWS de.*,comp.* 20250101 000000 GMT", "230 list of new articles by message-id follows",
       V{"<c1@x>", "<t6@x>"}},
      {"NEWNEWS * 2025", "501 Syntax error", {}},
      {"NEWNEWS ,x 20250101 000000", "501 Syntax error", {}},
      {"GROUP de.test", "211 4 1 4 de.test", {}},
      {"OVER 2", "423 No articles in that range", {}},
      {"OVER 5-3", "423 No articles in that range", {}},
      {"OVER x-y", "501 Syntax error", {}},
      {"HDR Subject 1-3", "225 Headers follow", V{"1 one", "3 three"}},
      {"HDR X-None 3", "225 Headers follow", V{"3 "}},
      {"HDR :lines 1", "225 Headers follow", V{"1 3"}},
      {"HDR", "501 Syntax error", {}},
      {"XHDR Subject 2", "221 Header follow", V{}},  // the older commands keep their replies
      {"XOVER 2", "224 Overview information follows", V{}},
      {"LISTGROUP de.test 3-", "211 4 1 4 de.test", V{"3", "4"}},
      {"LISTGROUP de.test 9-", "211 4 1 4 de.test", V{}},
      {"LISTGROUP de.test a", "501 Syntax error", {}},
      {"CAPABILITIES AUTHINFO", "101 Capability list:",
       V{"VERSION 2", "READER", "POST", "LIST ACTIVE NEWSGROUPS OVERVIEW.FMT HEADERS", "OVER", "HDR", "NEWNEWS"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(Ask(*c, r.line), r.reply);
    if (r.reply[0] == '2' || r.reply[0] == '1') {
      EXPECT_EQ(c->ReadMultiLine(), r.lines);
    }
  }
  // OVER by Message-ID gives the article's line with 0 for its number, the current article unchanged.
  EXPECT_EQ(Ask(*c, "OVER <t5@x>"), "224 Overview information follows");
  const std::vector<std::string> over = c->ReadMultiLine();
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].substr(0, 7), "0\ttalk\t");
  EXPECT_EQ(Ask(*c, "OVER"), "224 Overview information follows");
  EXPECT_EQ(c->ReadMultiLine().at(0).substr(0, 6), "1\tone\t");
}

TEST_F(SrvNNTP, CapabilitiesFollowTheLoginAndTheRights) {
  {
    std::lock_guard<std::mutex> g(store_->mutex);
    // An account of this name without a password is what logs a new connection in automatically.
    // It may read everything, but its empty last field gives it no right to post.
    store_->accounts[3] = {"nntpdefault", "", ".*", ""};
  }
  auto c = Connect("");
  // Logged in only automatically, read only: no POST, and the reader may still log in.
  EXPECT_EQ(Ask(*c, "CAPABILITIES"), "101 Capability list:");
  EXPECT_EQ(c->ReadMultiLine(), (std::vector<std::string>{"VERSION 2", "READER",
                                                          "LIST ACTIVE NEWSGROUPS OVERVIEW.FMT HEADERS", "OVER",
                                                          "HDR", "NEWNEWS", "AUTHINFO USER"}));
  EXPECT_EQ(Ask(*c, "AUTHINFO USER admin"), "381 More authentication information required");
  EXPECT_EQ(Ask(*c, "AUTHINFO PASS x"), "281 Authentication accepted");
  EXPECT_EQ(Ask(*c, "CAPABILITIES"), "101 Capability list:");
  const std::vector<std::string> caps = c->ReadMultiLine();
  // After the login as admin the list must have gained POST and lost the offer to log in, so just
  // these two entries are counted.
  EXPECT_EQ(std::count(caps.begin(), caps.end(), "POST"), 1);
  EXPECT_EQ(std::count(caps.begin(), caps.end(), "AUTHINFO USER"), 0);
}

TEST_F(SrvNNTP, OverviewOfLongHeadsAndMissingLines) {
  // A head longer than the part read first, a body without "Lines:", tabs and folding in header values.
  std::string longHead;
  // Makes 10 lines of 74 bytes and 90 of 75, 7490 bytes in all, so that the "Lines:" header behind
  // them lies far into the head.
  for (int i = 0; i < 100; ++i) longHead += "X-Filler-" + std::to_string(i) + ": " + std::string(60, 'f') + "\r\n";
  // "Lines: 99" is wrong on purpose: the body has three lines, so the result shows whether the
  // header or a count was used. The tab in the subject would split the field if it were passed on.
  store_->AddArticle("de.talk", 1, Art("<long@x>", "long\thead", "a\r\nb\r\nc\r\n", longHead + "Lines: 99\r\n"));
  store_->AddArticle("de.talk", 2, Art("<nolines@x>", "folded\r\n\tsubject", std::string(5000, 'x') + "\r\ny\r\n"));
  auto c = Connect();
  ASSERT_EQ(Ask(*c, "GROUP de.talk"), "211 2 1 2 de.talk");
  ASSERT_EQ(Ask(*c, "XOVER 1-2"), "224 Overview information follows");
  const std::vector<std::string> lines = c->ReadMultiLine();
  ASSERT_EQ(lines.size(), 2u);
  TParser f1, f2;
  f1.Parse(lines[0], '\t');
  f2.Parse(lines[1], '\t');
  // An overview line has nine fields divided by tabs: number, subject, from, date, Message-ID,
  // references, bytes, lines and Xref. A tab left in a header value would make it ten.
  ASSERT_EQ(f1.Count(), 9);
  ASSERT_EQ(f2.Count(), 9);
  EXPECT_EQ(f1[1], "long head");
  EXPECT_EQ(f1[4], "<long@x>");
  // The size must be that of the whole stored article, even when only a part of it was read for
  // the headers.
  EXPECT_EQ(f1[6], std::to_string(store_->groups["de.talk"].articles[1].size()));
  EXPECT_EQ(f1[7], "3");               // the head did not fit into the first part: counted
  EXPECT_EQ(f2[1], "folded subject");  // continuation joined by the header access
  EXPECT_EQ(f2[7], "2");
  EXPECT_EQ(f2[8], "Xref: ");
  // This is the last of the filler lines, so it is found only if the head is read to its end.
  EXPECT_EQ(Ask(*c, "XHDR X-Filler-99 1-2"), "221 Header follow");
  EXPECT_EQ(c->ReadMultiLine(), (std::vector<std::string>{"1 " + std::string(60, 'f'), "2 (none)"}));
}

TEST_F(SrvNNTP, ArticlePartsAndPointer) {
  auto c = Connect();
  ASSERT_EQ(Ask(*c, "GROUP de.test"), "211 4 1 4 de.test");
  // GROUP made the first article the current one, so BODY without a number means article 1.
  EXPECT_EQ(Ask(*c, "BODY"), "222 1 <1@x> body");
  // Raw lines: a body line "." goes out as "..", ".." as "...".
  EXPECT_EQ(c->ReadLine(), "body one");
  EXPECT_EQ(c->ReadLine(), "..");
  EXPECT_EQ(c->ReadLine(), "...dots");
  EXPECT_EQ(c->ReadLine(), ".");
  // A number given to HEAD moves the pointer to 3, which is why the LAST that follows goes back to
  // 1. It passes over 2, which isn't stored.
  EXPECT_EQ(Ask(*c, "HEAD 3"), "221 3 <3@x> head");
  EXPECT_EQ(c->ReadMultiLine().size(), 4u);
  EXPECT_EQ(Ask(*c, "LAST"), "223 1 <1@x> article selected");
  EXPECT_EQ(Ask(*c, "LAST"), "422 no previous article in this group");
  EXPECT_EQ(Ask(*c, "NEXT"), "223 3 <3@x> article selected");
  EXPECT_EQ(Ask(*c, "NEXT"), "422 no next article in this group");  // 4 has no Message-ID
  EXPECT_EQ(Ask(*c, "ARTICLE <3@x>"), "220 3 <3@x> article");
  // Four header lines, the empty line and one body line.
  EXPECT_EQ(c->ReadMultiLine().size(), 6u);
  EXPECT_EQ(Ask(*c, "LISTGROUP"), "211 4 1 4 de.test");
  EXPECT_EQ(c->ReadMultiLine(), (std::vector<std::string>{"1", "3", "4"}));
  // A purge raises the low number while the pointer stands below it: NEXT walks on up to what is stored.
  ASSERT_EQ(Ask(*c, "STAT 1"), "223 1 <1@x> stat");
  {
    std::lock_guard<std::mutex> g(store_->mutex);
    store_->groups["de.test"].articles.erase(1);
    // The pointer of the connection still says 1, which is now below the range. NEXT must pass the
    // empty 1 and 2 to reach 3, and LAST must then stop because 3 is the new low number.
    store_->groups["de.test"].low = 3;
  }
  EXPECT_EQ(Ask(*c, "NEXT"), "223 3 <3@x> article selected");
  EXPECT_EQ(Ask(*c, "LAST"), "422 no previous article in this group");
}

TEST_F(SrvNNTP, LoginAndGroupRights) {
  {
    auto c = Connect("");
    // The store has no "nntpdefault" account here, so a connection without a login has no rights
    // at all.
    EXPECT_EQ(Ask(*c, "GROUP de.test"), "480 Authentication required");
    EXPECT_EQ(Ask(*c, "AUTHINFO PASS x"), "482 Authentication rejected");
    EXPECT_EQ(Ask(*c, "AUTHINFO USER reader"), "381 More authentication information required");
    // A failed password also drops the user name. The correct password sent next is therefore
    // refused with 482, as if no AUTHINFO USER had come before it.
    EXPECT_EQ(Ask(*c, "AUTHINFO PASS wrong"), "481 Authentication failed");
    EXPECT_EQ(Ask(*c, "AUTHINFO PASS pw"), "482 Authentication rejected");  // the name was dropped
    // The setting takes effect on the open connection. It is switched off again so that the rest
    // of the test sees the usual codes.
    Settings.localNntpLegacyAuthCodes = true;
    EXPECT_EQ(Ask(*c, "AUTHINFO USER reader"), "381 More authentication information required");
    EXPECT_EQ(Ask(*c, "AUTHINFO PASS wrong"), "502 No permission");
    Settings.localNntpLegacyAuthCodes = false;
  }
  struct Row {
    const char* read;
    const char* group;
    const char* reply;
  };
  // Rights are patterns divided by blanks, with "!" for refusal, and the first one that fits
  // decides. "!de\.test .*" refuses de.test and allows de.talk, but "de\..* !de\.test" allows
  // de.test because the first pattern already fits. Case doesn't matter, and an empty list allows
  // no group.
  const Row rows[] = {
      {"!de\\.test .*", "GROUP de.test", "411 no such news group"},
      {"!de\\.test .*", "GROUP de.talk", "211 0 1 0 de.talk"},
      {"de\\..* !de\\.test", "GROUP de.test", "211 4 1 4 de.test"},
      {"DE\\.TALK", "GROUP de.talk", "211 0 1 0 de.talk"},
      {"comp", "GROUP de.talk", "411 no such news group"},
      {"(", "GROUP de.talk", "411 no such news group"},  // does not compile: no group
      {"", "GROUP comp.lang", "411 no such news group"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.read) + " / " + r.group);
    {
      std::lock_guard<std::mutex> g(store_->mutex);
      store_->accounts[2].read = r.read;
    }
    // A new login for each row, made after the rights of that row are in place.
    auto c = Connect("reader", "pw");
    EXPECT_EQ(Ask(*c, r.group), r.reply);
  }
  // After AUTHINFO USER the connection is logged out.
  auto c = Connect();
  // The name alone ends the admin login, before a password is sent. An unknown name also gets 381,
  // so this reply doesn't tell whether the account exists.
  EXPECT_EQ(Ask(*c, "AUTHINFO USER nobody"), "381 More authentication information required");
  EXPECT_EQ(Ask(*c, "GROUP de.test"), "480 Authentication required");
}

TEST_F(SrvNNTP, AutomaticLoginAsNntpdefault) {
  {
    std::lock_guard<std::mutex> g(store_->mutex);
    // With no password the account is used for connections that have not logged in. It may read
    // de.talk and post nowhere.
    store_->accounts[3] = {"nntpdefault", "", "de\\.talk", ""};
  }
  auto c = Connect("");
  EXPECT_EQ(Ask(*c, "GROUP de.talk"), "211 0 1 0 de.talk");
  // Refused for want of rights: the reader is asked to log in, so that it may gain more.
  EXPECT_EQ(Ask(*c, "GROUP de.test"), "480 Authentication required");
  EXPECT_EQ(Ask(*c, "ARTICLE <1@x>"), "480 Authentication required");
  EXPECT_EQ(Ask(*c, "POST"), "480 Authentication required");
  // A group that is not configured gives 411 at once, since a login could not help. 480 is kept
  // for what exists but needs more rights.
  EXPECT_EQ(Ask(*c, "GROUP no.such"), "411 no such news group");
  EXPECT_EQ(Ask(*c, "AUTHINFO USER admin"), "381 More authentication information required");
  EXPECT_EQ(Ask(*c, "AUTHINFO PASS x"), "281 Authentication accepted");
  EXPECT_EQ(Ask(*c, "GROUP de.test"), "211 4 1 4 de.test");
  // After a login of its own a refusal is final.
  {
    std::lock_guard<std::mutex> g(store_->mutex);
    store_->accounts[2].read = "de\\.talk";
  }
  EXPECT_EQ(Ask(*c, "AUTHINFO USER reader"), "381 More authentication information required");
  EXPECT_EQ(Ask(*c, "AUTHINFO PASS pw"), "281 Authentication accepted");
  EXPECT_EQ(Ask(*c, "GROUP de.test"), "411 no such news group");
  EXPECT_EQ(Ask(*c, "POST"), "440 posting not allowed");
  // A password on the account stops the automatic login.
  {
    std::lock_guard<std::mutex> g(store_->mutex);
    store_->accounts[3].password = "secret";
  }
  auto d = Connect("");
  EXPECT_EQ(Ask(*d, "GROUP de.talk"), "480 Authentication required");
}

TEST_F(SrvNNTP, GroupAndListsFromTheKeptNumbersOpenTheGroupOnlyWhenNeeded) {
  store_->keepInfo = true;
  auto c = Connect();
  // Counts the successful Open calls, read under the lock because the server raises the counter on
  // another thread.
  auto opens = [&] {
    std::lock_guard<std::mutex> g(store_->mutex);
    return store_->opens;
  };
  EXPECT_EQ(Ask(*c, "GROUP de.talk"), "211 0 1 0 de.talk");
  EXPECT_EQ(Ask(*c, "GROUP de.test"), "211 4 1 4 de.test");
  EXPECT_EQ(Ask(*c, "LIST ACTIVE de.*"), "215 list of newsgroups follows");
  // LIST gives the high number before the low one, so the empty de.talk reads "0 1", while GROUP
  // gives count, low, high.
  EXPECT_EQ(c->ReadMultiLine(), (std::vector<std::string>{"de.talk 0 1 y", "de.test 4 1 y"}));
  EXPECT_EQ(opens(), 0);
  // The first command that needs an article opens the group selected before, and the open count
  // goes from 0 to 1. NEXT then works on the same handle, so the count stays at 1.
  EXPECT_EQ(Ask(*c, "ARTICLE"), "220 1 <1@x> article");  // the current article of the group: its first
  // Three header lines, the empty line and the three body lines of article 1.
  EXPECT_EQ(c->ReadMultiLine().size(), 7u);
  EXPECT_EQ(opens(), 1);
  EXPECT_EQ(Ask(*c, "NEXT"), "223 3 <3@x> article selected");
  EXPECT_EQ(opens(), 1);
  // A group that vanished after GROUP answered: no group is selected.
  {
    std::lock_guard<std::mutex> g(store_->mutex);
    store_->groups["de.talk"].gone = true;
  }
  // ListInfo still knows the numbers, so GROUP succeeds. The open is tried at the next command and
  // fails, and from then on the connection must behave as if no group were selected.
  EXPECT_EQ(Ask(*c, "GROUP de.talk"), "211 0 1 0 de.talk");
  EXPECT_EQ(Ask(*c, "XOVER"), "412 No news group current selected");
  EXPECT_EQ(Ask(*c, "ARTICLE 1"), "412 no newsgroup has been selected");
  // Selecting de.talk must have closed de.test, although the new group could not be opened.
  EXPECT_EQ(store_->Uses("de.test"), 0);
}

TEST_F(SrvNNTP, GroupVanishingWhileSelected) {
  auto c = Connect();
  ASSERT_EQ(Ask(*c, "GROUP de.test"), "211 4 1 4 de.test");
  {
    std::lock_guard<std::mutex> g(store_->mutex);
    // The group is already open, so the connection keeps a handle whose range is still 1 to 4 but
    // whose articles cannot be read. Each command must end in its normal "not found" reply.
    store_->groups["de.test"].gone = true;
  }
  EXPECT_EQ(Ask(*c, "ARTICLE 1"), "423 no such article number in this group");
  EXPECT_EQ(Ask(*c, "XOVER 1-"), "224 Overview information follows");
  EXPECT_TRUE(c->ReadMultiLine().empty());
  EXPECT_EQ(Ask(*c, "NEXT"), "422 no next article in this group");
  // Without keepInfo the list has to open each group, and Open now fails for de.test, so it is
  // left out.
  EXPECT_EQ(Ask(*c, "LIST ACTIVE de.*"), "215 list of newsgroups follows");
  EXPECT_EQ(c->ReadMultiLine(), (std::vector<std::string>{"de.talk 0 1 y"}));
  EXPECT_EQ(Ask(*c, "GROUP de.test"), "411 no such news group");
  EXPECT_EQ(Ask(*c, "DATE").substr(0, 4), "111 ");
  // The server ends the connection on its own side some time after this, so the loop below waits
  // for the client count to reach 0, for at most 5 seconds, before the counters are checked.
  c->Close();
  // Every group a connection opened is closed again when it ends.
  const int64_t deadline = platform::MonotonicMs() + 5000;
  while (server_->ClientCount() > 0 && platform::MonotonicMs() < deadline) platform::SleepMs(5);
  EXPECT_EQ(store_->Uses("de.test"), 0);
  EXPECT_EQ(NntpConnectionCount.load(), 0);
}

TEST_F(SrvNNTP, UnknownMessageIdQueuedOncePerServerUnderConcurrency) {
  constexpr int kClients = 8;
  std::vector<std::thread> threads;
  // One slot for each thread, made before the threads start, so they write without a lock. The
  // slots are read after the join.
  std::vector<std::string> replies(kClients);
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      TLoopbackClient c(server_->Port());
      c.ReadLine();
      // Both commands go out in one send, so the server must answer them one by one from what it
      // has buffered. The two reads below take the two replies.
      c.Send("AUTHINFO USER admin\r\nAUTHINFO PASS x\r\n");
      c.ReadLine();
      c.ReadLine();
      // Every client asks for the same two unknown Message-IDs and one per client.
      for (int k = 0; k < 3; ++k) {
        c.Send("ARTICLE <new@x>\r\nHEAD <other@x>\r\nSTAT <c" + std::to_string(i) + "@x>\r\n");
        replies[static_cast<size_t>(i)] = c.ReadLine();
        c.ReadLine();
        c.ReadLine();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& r : replies) EXPECT_EQ(r, "430 Missing article will be searched on all servers on next pull");
  for (int s = 0; s < 2; ++s) {
    const std::vector<std::string> lines = SplitAnyEndLinesToNul(GetMids(s));
    // 8 clients send 3 rounds of 3 commands, 72 in all, but they name just 10 different
    // Message-IDs: the two shared ones and one per client. Each may stand in the file once.
    EXPECT_EQ(lines.size(), 2u + kClients);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "<new@x>"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "<other@x>"), 1);
  }
  // A Message-ID the history knows but whose article is gone is queued with "!" and not again without it.
  {
    std::lock_guard<std::mutex> g(store_->mutex);
    // The history points to numbers that de.test doesn't hold, so the lookup succeeds and the read
    // gives nothing. <new@x> is still queued from the first part of the test.
    store_->history["<gone@x>"] = {"de.test", 77};
    store_->history["<new@x>"] = {"de.test", 78};
  }
  auto c = Connect();
  EXPECT_EQ(Ask(*c, "ARTICLE <gone@x>"), "430 Missing article will be searched on all servers on next pull");
  EXPECT_EQ(Ask(*c, "ARTICLE <new@x>"), "430 Missing article will be searched on all servers on next pull");
  const std::vector<std::string> lines = SplitAnyEndLinesToNul(GetMids(1));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "!<gone@x>"), 1);
  // The plain entry from before already covers this one, so no second line with "!" is added.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "!<new@x>"), 0);
  // Without the search setting nothing is queued and the reply says why.
  Settings.localNntpSearchUnknownMIDs = false;
  // The word in brackets tells the two cases apart: "history" when the Message-ID is not known at
  // all, and "group" when it is known but its article cannot be read.
  EXPECT_EQ(Ask(*c, "ARTICLE <gone2@x>"), "430 no such article found (history)");
  EXPECT_EQ(Ask(*c, "ARTICLE <gone@x>"), "430 no such article found (group)");
}

TEST_F(SrvNNTP, OverlongLineIsAnsweredThenClosed) {
  auto c = Connect();
  // No line end is sent, so the server must react to the length alone and not wait for the line to
  // be complete.
  c->Send(std::string(3000, 'A'));
  EXPECT_EQ(c->ReadLine(), "503 Linelength-limit exceeded");
  EXPECT_TRUE(c->WaitClosed());
  auto d = Connect();  // the server goes on
  EXPECT_EQ(Ask(*d, "DATE").substr(0, 4), "111 ");
}

TEST_F(SrvNNTP, GreetingFollowsTheIPAccessRules) {
  struct Row {
    const char* rule;
    const char* greeting;  // first 4 characters
    const char* mode;      // reply to MODE READER, "" when the connection is closed
  };
  // RW, RO and NA lead to 200, 201 and 500. The reply to MODE READER must repeat the code of the
  // greeting, and after 500 the connection is closed, so no command is sent.
  const Row rows[] = {{"ALL,RW,0.0.0.0,255.255.255.255", "200 ", "200 ignored"},
                      {"NNTP,RO,0.0.0.0,255.255.255.255", "201 ", "201 ignored"},
                      {"NNTP,NA,0.0.0.0,255.255.255.255", "500 ", ""}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rule);
    ASSERT_TRUE(platform::WriteFileAtomic(dir_.path() + "IPAccess.hst", std::string(r.rule) + "\r\n"));
    // Called again because the rules are taken from the file just written. The server goes on
    // running, and the connection made next must meet the new rules.
    CreateIPAccessCheck();
    TLoopbackClient c(server_->Port());
    const std::string greeting = c.ReadLine();
    EXPECT_EQ(greeting.substr(0, 4), r.greeting);
    if (*r.mode) {
      EXPECT_EQ(greeting.substr(4),
                "Tolvane-NNTP, " + GetVersionInfoString("ProductName", "Tolvane") + " " + GetExeVersionText());
      EXPECT_EQ(Ask(c, "MODE READER"), r.mode);
    } else {
      EXPECT_EQ(greeting, "500 Permission denied - closing connection.");
      EXPECT_TRUE(c.WaitClosed());
    }
  }
}

TEST(NntpGetMids, OnlyWellFormedMessageIdsAreQueueable) {
  struct Row {
    const char* mid;
    bool ok;
  };
  // A queueable Message-ID starts with "<", ends with ">" and has something between them, without
  // blanks, line breaks or a second "<". An "@" is not required, as "<x>" shows. The queue file
  // holds one entry per line, so a line break inside a Message-ID would split it into two.
  const Row rows[] = {{"<a@b>", true}, {"<a b@c>", false}, {"<a@b", false},    {"a@b>", false},
                      {"<>", false},   {"<a\n@b>", false}, {"<a<b@c>", false}, {"<x>", true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mid);
    EXPECT_EQ(IsQueueableMID(r.mid), r.ok);
  }
}

}  // namespace
}  // namespace tolvane
