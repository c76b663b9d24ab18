/*
 * Drives the posting code through its replies and side effects, with groups, articles and history
 * faked in memory while outbox files are really written to a temporary MainDir. A test sets up
 * groups, settings and connection rights, passes a complete article text to Post, and compares the
 * reply line with what reached the outbox, the fake groups, the history list and the cancel
 * notices. Failure switches and a write callback in the fake store reach states that are hard to
 * produce with real files. The tests share the globals Settings and CfgTolvane, so the fixtures
 * install their own configuration object and withdraw it at the end. The last part tests sender
 * extraction and the outbox writer directly, without a posting around them.
 */
#include "servers/NntpPost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "config/CfgTolvane.h"
#include "core/Globals.h"
#include "core/PCRE.h"
#include "core/Settings.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "servers/NewsOutbox.h"
#include "support/TestMainDir.h"

namespace tolvane {
namespace {

// True when all of `text` matches `pattern` (PCRE syntax); captures stay readable in *re.
bool FullMatch(const std::string& text, const std::string& pattern, TPCRE* re = nullptr) {
  // Used only when the caller wants no captures, so `re` may be null.
  TPCRE local;
  TPCRE& r = re ? *re : local;
  // The group keeps an alternation inside `pattern` between the two anchors, and being
  // non-capturing it leaves the caller's capture numbers unchanged. \z is used because $ would
  // also match before a final newline, and most texts checked here end in one.
  return r.Match("^(?:" + pattern + ")\\z", text);
}

// A store of configured groups in memory; the outbox is the real one in the test's MainDir.
class TFakePostStore : public TNntpPostStore {
 public:
  // One group with its articles by number. `next` is the number the next reservation hands out,
  // and type "n" stands for a group that takes no postings.
  struct TGroup {
    std::string name;
    bool postServer = false;
    std::string type = "y";
    int32_t next = 1;
    std::map<int32_t, std::string> articles;
  };
  void AddGroup(const std::string& name, bool postServer, const std::string& type = "y") {
    groups_.push_back({name, postServer, type, 1, {}});
  }
  // Compares the exact spelling and gives nullptr when there is no such group. The pointer refers
  // into groups_, so a later AddGroup may invalidate it.
  TGroup* Find(const std::string& name) {
    for (TGroup& g : groups_)
      if (g.name == name) return &g;
    return nullptr;
  }

  // Ignores case and returns the name as configured, so "Local.L" gives "local.l", and "" means
  // unknown. The sizes are compared first because this form of std::equal reads as many characters
  // from the second name as the first one has. The casts are needed because tolower is undefined
  // for negative char values.
  std::string ConfiguredGroup(const std::string& name) override {
    for (const TGroup& g : groups_)
      if (g.name.size() == name.size() && std::equal(g.name.begin(), g.name.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        return g.name;
    return "";
  }
  // Like GroupType, this needs a name that ConfiguredGroup has returned: the result of Find is
  // used without a null check.
  bool HasPostServer(const std::string& group) override { return Find(group)->postServer; }
  std::string GroupType(const std::string& group) override { return Find(group)->type; }
  bool HistoryContains(const std::string& mid) override { return history.count(mid) != 0; }
  std::string ReadArticleByMID(const std::string& mid) override {
    auto it = byMid.find(mid);
    return it == byMid.end() ? "" : it->second;
  }
  // A group given in historyGroup takes precedence. Otherwise an article in byMid counts as filed
  // in local.l, and an unknown Message-ID gives "". Tests that don't care about the history group
  // can therefore fill byMid alone.
  std::string HistoryGroupOfMID(const std::string& mid) override {
    auto it = historyGroup.find(mid);
    if (it != historyGroup.end()) return it->second;
    return byMid.count(mid) != 0 ? "local.l" : "";
  }
  // Only records the request and leaves byMid as it is, so the same cancel can be posted again
  // with another deleteResult.
  bool DeleteArticleByMID(const std::string& mid) override {
    deleted.push_back(mid);
    return deleteResult;
  }
  // The handle is the index into groups_, and -1 reports failure. openCount rises only on success,
  // so it is back at 0 exactly when successful opens and closes balance.
  int32_t Open(const std::string& group) override {
    for (size_t i = 0; i < groups_.size(); ++i)
      if (groups_[i].name == group && group != unopenable) {
        ++openCount;
        return static_cast<int32_t>(i);
      }
    return -1;
  }
  void Close(int32_t /*handle*/) override { --openCount; }
  // The number is used up even if the write fails afterwards. It is handed out separately from the
  // write because Xref lists the numbers of all groups and has to be complete before the first
  // copy is stored.
  int32_t ReserveNumber(int32_t handle) override { return groups_[static_cast<size_t>(handle)].next++; }
  // The callback runs first, even when the write is set to fail, so a test can act while the
  // article is in neither the group nor the history.
  bool WriteArticle(int32_t handle, int32_t number, const std::string& text) override {
    if (onWrite) onWrite();
    if (failWrites) return false;
    groups_[static_cast<size_t>(handle)].articles[number] = text;
    ++writes;
    return true;
  }
  // Counts failed calls as well, which lets a test see that a failure in one group does not keep
  // the next from being synced.
  bool SyncGroup(int32_t /*handle*/) override {
    ++syncs;
    return !failSync;
  }
  // Entries are recorded as "mid group number" in historyAdds and not in `history`. A posting
  // stored here is thus unknown to HistoryContains until a test inserts it.
  bool HistoryAdd(const std::string& mid, const std::string& group, int32_t number) override {
    if (failHistory) return false;
    historyAdds.push_back(mid + " " + group + " " + std::to_string(number));
    return true;
  }
  // Goes through the real writer, so file names, numbering and added Message-IDs in these tests
  // are the genuine ones.
  bool SaveToOutbox(const std::string& text, int generateMid) override {
    return SaveNewsToOutbox(NewsOutDir, text, generateMid);
  }
  void SaveCancelNotice(const std::string& subject, const std::string& body) override {
    notices.push_back(subject + "\n" + body);
  }

  std::set<std::string> history;
  std::function<void()> onWrite;  // called at each article write, before it is stored
  std::map<std::string, std::string> byMid;
  std::map<std::string, std::string> historyGroup;  // of byMid entries; "local.l" when not given
  std::vector<std::string> deleted, historyAdds, notices;
  bool deleteResult = true, failWrites = false, failSync = false, failHistory = false;
  int syncs = 0;
  std::string unopenable;
  int writes = 0, openCount = 0;

 private:
  std::vector<TGroup> groups_;
};

// The fixture for the posting tests. Its groups cover the cases the rules distinguish: one with an
// upstream server, two plain local ones, one of type "n", and six more, which is one above the
// crossposting limit of five.
class NntpPostTest : public ::testing::Test {
 protected:
  NntpPostTest() : cfg_(std::vector<std::string>{}) {
    CfgTolvane = &cfg_;
    Settings.newsAddXTolvane = false;
    store_.AddGroup("pulled.a", true);
    store_.AddGroup("local.l", false);
    store_.AddGroup("local.m", false);
    store_.AddGroup("local.ro", false, "n");
    for (int i = 1; i <= 6; ++i) store_.AddGroup("many.g" + std::to_string(i), false);
    ctx_.account = 3;
    ctx_.remoteAddress = "127.0.0.1";
    ctx_.recommendedMid = &recommended_;
    // noPost_ is read at each call, so a test can name the refused group later. While it is empty
    // it equals no group and all of them get 2. The value 1 is not enough to post.
    ctx_.permission = [this](const std::string& g) { return g == noPost_ ? 1 : 2; };
  }
  // The global points at a member of this fixture and must not outlive it.
  ~NntpPostTest() override { CfgTolvane = nullptr; }

  std::string Post(const std::string& text) {
    TNntpPost post(store_);
    return post.Post(text, ctx_);
  }
  // Sorted so that the index does not depend on the order of the directory listing. The order is
  // that of text, in which "10.msg" comes before "2.msg".
  std::vector<std::string> OutboxFiles() const {
    std::vector<std::string> names = platform::ListDirectory(NewsOutDir);
    std::sort(names.begin(), names.end());
    return names;
  }
  // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
  // function that returns one.
  std::string ReadOutbox(const std::string& name) const {
    std::string text;
    EXPECT_TRUE(platform::ReadFileText(NewsOutDir + name, &text));
    return text;
  }

  // Comes first so that the temporary MainDir is in place before the configuration is built and is
  // removed only after the other members are gone.
  test::TTestMainDir dir_;
  TCfgTolvane cfg_;
  TFakePostStore store_;
  TNntpPostContext ctx_;
  std::string recommended_;
  std::string noPost_;
};

// `headers` must end with its own line end: the one added here then forms the blank line before
// the body.
std::string Posting(const std::string& headers, const std::string& body = "Body line\r\n") {
  return headers + "\r\n" + body;
}

const std::string kFrom = "From: Poster <poster@example.org>\r\n";
const std::string kSubject = "Subject: test\r\n";

// Runs one row per refusal against a single store. Since nothing may ever be written, the lists
// and counters are compared with empty and zero after each row instead of with their previous
// values.
TEST_F(NntpPostTest, EveryFailureHasItsOwnReplyAndWritesNothing) {
  store_.history.insert("<known@example.org>");
  store_.byMid["<other@example.org>"] = "From: someone@else.example\r\nMessage-ID: <other@example.org>\r\n\r\nx\r\n";
  // The flags default to false, so a row sets only what it is about. toUnknown lets unknown groups
  // through the name check, without which the rows on crossposting limits would end at "unknown
  // newsgroup".
  struct Row {
    const char* name;
    std::string text;
    std::string want;
    bool textLimit = false, lineLimit = false, toUnknown = false;
  };
  const std::string ok = kFrom + kSubject;
  // Several rows fix an order. With both limits hit, the text size is reported. Groups are checked
  // to the end and the last failure gives the reply, so "bad..x,local.m" reports the permission.
  // The row with four known and two unknown groups stays within the limit of 2 unknown but fails
  // on 4 + 2 = 6 groups. Two Followup-To groups do not lift a limit, while a single one does, as a
  // later test shows. The Path row needs a match that ignores case.
  const Row rows[] = {
      {"text limit first", Posting(ok + "Newsgroups: local.l\r\n"), "441 posting failed (textsize-limit exceeded)",
       true, true},
      {"line limit", Posting(ok + "Newsgroups: local.l\r\n"), "441 posting failed (linelength-limit exceeded)", false,
       true},
      {"empty", "", "441 posting failed (missing ... all)"},
      {"no separator", ok + "Newsgroups: local.l\r\n", "441 posting failed (missing header/body-separator)"},
      {"no From", Posting(kSubject + "Newsgroups: local.l\r\n"),
       "441 posting failed (missing From|Subject|Newsgroups)"},
      {"no Subject", Posting(kFrom + "Newsgroups: local.l\r\n"),
       "441 posting failed (missing From|Subject|Newsgroups)"},
      {"no Newsgroups", Posting(ok), "441 posting failed (missing From|Subject|Newsgroups)"},
      {"empty Subject", Posting(kFrom + "Subject:  \r\nNewsgroups: local.l\r\n"),
       "441 posting failed (missing From|Subject|Newsgroups)"},
      {"From without @", Posting("From: poster.example.org\r\n" + kSubject + "Newsgroups: local.l\r\n"),
       "441 posting failed (invalid From)"},
      {"From without dot after @", Posting("From: poster.x@localhost\r\n" + kSubject + "Newsgroups: local.l\r\n"),
       "441 posting failed (invalid From)"},
      {"Date garbage", Posting(ok + "Newsgroups: local.l\r\nDate: yesterday\r\n"), "441 posting failed (invalid Date)"},
      {"Date before 1980", Posting(ok + "Newsgroups: local.l\r\nDate: Mon, 1 Jan 1979 00:00:00 GMT\r\n"),
       "441 posting failed (invalid Date)"},
      {"known Message-ID", Posting(ok + "Newsgroups: local.l\r\nMessage-ID: <known@example.org>\r\n"),
       "441 posting failed (Message-ID already in history)"},
      {"Message-ID without brackets", Posting(ok + "Newsgroups: local.l\r\nMessage-ID: plain\r\n"),
       "441 posting failed (invalid Message-ID)"},
      {"Message-ID without @", Posting(ok + "Newsgroups: local.l\r\nMessage-ID: <plain>\r\n"),
       "441 posting failed (invalid Message-ID)"},
      {"Message-ID with empty local part", Posting(ok + "Newsgroups: local.l\r\nMessage-ID: <@example.org>\r\n"),
       "441 posting failed (invalid Message-ID)"},
      {"Message-ID with empty domain", Posting(ok + "Newsgroups: local.l\r\nMessage-ID: <a@>\r\n"),
       "441 posting failed (invalid Message-ID)"},
      {"Message-ID with a blank", Posting(ok + "Newsgroups: local.l\r\nMessage-ID: <a b@example.org>\r\n"),
       "441 posting failed (invalid Message-ID)"},
      {"Message-ID with a control byte", Posting(ok + "Newsgroups: local.l\r\nMessage-ID: <a\x01b@example.org>\r\n"),
       "441 posting failed (invalid Message-ID)"},
      {"Message-ID with a bracket inside", Posting(ok + "Newsgroups: local.l\r\nMessage-ID: <a<b@example.org>\r\n"),
       "441 posting failed (invalid Message-ID)"},
      {"Message-ID with text after it", Posting(ok + "Newsgroups: local.l\r\nMessage-ID: <a@example.org> x\r\n"),
       "441 posting failed (invalid Message-ID)"},
      {"invalid group", Posting(ok + "Newsgroups: local.l,bad..name\r\n"),
       "441 posting failed (invalid newsgroup \"bad..name\")"},
      {"unknown group", Posting(ok + "Newsgroups: local.l,not.here\r\n"),
       "441 posting failed (unknown newsgroup not.here)"},
      {"no permission", Posting(ok + "Newsgroups: local.m\r\n"),
       "440 posting failed (no permission to post to local.m)"},
      {"type n", Posting(ok + "Newsgroups: local.ro\r\n"), "440 posting failed (no postings allowed in local.ro)"},
      {"last failure wins", Posting(ok + "Newsgroups: bad..x,local.m\r\n"),
       "440 posting failed (no permission to post to local.m)"},
      {"last failure wins 2", Posting(ok + "Newsgroups: local.m,not.here\r\n"),
       "441 posting failed (unknown newsgroup not.here)"},
      {"no items", Posting(ok + "Newsgroups: ,local.l\r\n"), "441 posting failed (no newsgroups)"},
      {"only unknown groups", Posting(ok + "Newsgroups: not.here,nor.there\r\n"),
       "441 posting failed (no known groups)", false, false, true},
      {"three unknown groups", Posting(ok + "Newsgroups: local.l,u.a,u.b,u.c\r\n"),
       "441 posting failed (crossposted to more than 2 unknown groups)", false, false, true},
      {"three unknown, two followups", Posting(ok + "Newsgroups: local.l,u.a,u.b,u.c\r\nFollowup-To: u.a,u.b\r\n"),
       "441 posting failed (crossposted to more than 2 unknown groups)", false, false, true},
      {"six groups", Posting(ok + "Newsgroups: many.g1,many.g2,many.g3,many.g4,many.g5,many.g6\r\n"),
       "441 posting failed (crossposted to more than 5 groups)"},
      {"four known two unknown", Posting(ok + "Newsgroups: many.g1,many.g2,many.g3,many.g4,u.a,u.b\r\n"),
       "441 posting failed (crossposted to more than 5 groups)", false, false, true},
      {"Path loop", Posting(ok + "Newsgroups: local.l,pulled.a\r\nPath: a.example!NEWS.Example.ORG!x\r\n"),
       "441 posting failed (invalid \"Path:\")"},
      {"cancel of unknown article", Posting(ok + "Newsgroups: local.l\r\nControl: cancel <gone@example.org>\r\n"),
       "441 local-cancel failed (MID not found)"},
      {"cancel by another sender", Posting(ok + "Newsgroups: local.l\r\nControl: cancel <other@example.org>\r\n"),
       "441 local-cancel failed (From-mismatch)"},
  };
  // Refuses local.m, which the permission rows depend on.
  noPost_ = "local.m";
  const int32_t recountBefore = OutboxRecount();
  // The Path row finds its loop by this name. A Message-ID could now also be generated, so the
  // unchanged outbox shows that the refusals come before anything is saved.
  Settings.fqdn.Set("news.example.org");
  Settings.generateMID = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ctx_.textLimitHit = r.textLimit;
    ctx_.lineLimitHit = r.lineLimit;
    Settings.localNntpPostToUnknown = r.toUnknown;
    EXPECT_EQ(Post(r.text), r.want);
    EXPECT_TRUE(OutboxFiles().empty());
    EXPECT_EQ(store_.writes, 0);
    EXPECT_TRUE(store_.historyAdds.empty());
    EXPECT_TRUE(store_.deleted.empty());
    // Also covers refusals after a group was opened: whatever was opened must have been closed.
    EXPECT_EQ(store_.openCount, 0);
  }
  // Compared with the value from the start, so the result does not depend on what earlier tests
  // left in the counter.
  EXPECT_EQ(OutboxRecount(), recountBefore);
}

TEST_F(NntpPostTest, PulledAndLocalGroupGoOnceToTheOutboxAndOnceIntoTheLocalGroup) {
  Settings.fqdn.Set("news.example.org");
  Settings.xrefHost.Set("tolvane.host");
  const int32_t recountBefore = OutboxRecount();
  // The local group is in another case, an Xref from elsewhere is present, and Path, Date and
  // Lines are missing. The two copies must therefore come out differently.
  const std::string headers =
      "From: Poster <poster@example.org>\r\nSubject: both\r\n"
      "Newsgroups: pulled.a,Local.L\r\nMessage-ID: <both@example.org>\r\n"
      "Xref: elsewhere x:1\r\n";
  // When a posting goes both ways, the reply is that of the outbox and carries the Message-ID.
  EXPECT_EQ(Post(Posting(headers, "one\r\n..two\r\n\r\nthree\r\n")), "240 article posted ok <both@example.org>");
  EXPECT_EQ(OutboxRecount(), recountBefore + 1);

  const std::vector<std::string> files = OutboxFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], "1.msg");
  // The outbox copy loses the foreign Xref and gains nothing. The line "..two" keeps both dots, so
  // Post does not undo any dot doubling.
  EXPECT_EQ(ReadOutbox(files[0]),
            "From: Poster <poster@example.org>\r\nSubject: both\r\nNewsgroups: pulled.a,Local.L\r\n"
            "Message-ID: <both@example.org>\r\n\r\none\r\n..two\r\n\r\nthree\r\n");

  TFakePostStore::TGroup* l = store_.Find("local.l");
  ASSERT_EQ(l->articles.size(), 1u);
  const std::string stored = l->articles[1];
  // The missing headers are put in front of the poster's own, and the new Xref names the local
  // group only. "Lines: 4" counts the empty line: one, ..two, the blank and three. The date is
  // matched by form because it is the current time.
  const std::string want(
      "Xref: tolvane\\.host local\\.l:1\r\n"
      "Path: news\\.example\\.org!not-for-mail\r\n"
      "Date: [A-Z][a-z][a-z], \\d\\d [A-Z][a-z][a-z] \\d{4} \\d\\d:\\d\\d:\\d\\d ([+-]\\d{4}|GMT)\r\n"
      "Lines: 4\r\n"
      "From: Poster <poster@example\\.org>\r\nSubject: both\r\nNewsgroups: pulled\\.a,Local\\.L\r\n"
      "Message-ID: <both@example\\.org>\r\n\r\none\r\n\\.\\.two\r\n\r\nthree\r\n");
  EXPECT_TRUE(FullMatch(stored, want)) << stored;
  // Only the local copy is entered in the history, under the configured group name and with number
  // 1.
  EXPECT_EQ(store_.historyAdds, std::vector<std::string>{"<both@example.org> local.l 1"});
  EXPECT_TRUE(store_.Find("pulled.a")->articles.empty());
  EXPECT_EQ(store_.openCount, 0);
}

TEST_F(NntpPostTest, TheSameMessageIdPostedMeanwhileIsRefused) {
  // A second connection posts the same Message-ID while the first is storing it (before its history entry).
  const std::string text = Posting(kFrom + kSubject + "Newsgroups: local.l\r\nMessage-ID: <twice@example.org>\r\n");
  std::string second;
  // The second posting runs inside the first one's write, on the same thread. The claim on the
  // Message-ID must therefore refuse at once: waiting for the first to finish would never end
  // here. Once `second` is filled, a later write does not post again.
  store_.onWrite = [&] {
    if (second.empty()) second = Post(text);
  };
  EXPECT_EQ(Post(text), "240 article posted local");
  EXPECT_EQ(second, "441 posting failed (Message-ID already in history)");
  EXPECT_EQ(store_.Find("local.l")->articles.size(), 1u);
  // Once the first has ended, its claim is gone: the history alone decides.
  store_.onWrite = nullptr;
  // Entered by hand because the fake's HistoryAdd does not feed this set. A claim left over from
  // the first posting would give the same reply, so this shows only that the history refuses on
  // its own.
  store_.history.insert("<twice@example.org>");
  EXPECT_EQ(Post(text), "441 posting failed (Message-ID already in history)");
}

TEST_F(NntpPostTest, LocalOnlyPostingGetsItsHeadersAndAllItsGroups) {
  Settings.xrefHost.Set("h");
  // No FQDN: the Message-ID comes from the local posting domain, the path is plain.
  EXPECT_EQ(Post(Posting(kFrom + kSubject +
                         "Newsgroups: local.l,local.l,many.g1\r\n"
                         "Path: up.example!poster\r\nLines: 7\r\nDate: Tue, 22 Dec 2026 01:02:03 +0100\r\n")),
            "240 article posted local");
  EXPECT_TRUE(OutboxFiles().empty());
  const std::string a = store_.Find("local.l")->articles[1];
  const std::string b = store_.Find("many.g1")->articles[1];
  EXPECT_EQ(a, b);
  // local.l is named twice in the header but receives one copy and uses one number.
  EXPECT_EQ(store_.Find("local.l")->articles.size(), 1u);
  // Only Xref and Message-ID are added. The poster's "Lines: 7" stays although the body has one
  // line, and Path and Date are kept as well. The std::string in the middle is needed because two
  // literals cannot be joined with +.
  const std::string want(
      "Xref: h local\\.l:1 many\\.g1:1\r\n"
      "Message-ID: <[0-9a-v]+\\.[0-9a-v]+\\.[0-9]+@local-posting\\.tolvane\\.invalid>\r\n" +
      std::string("From: Poster <poster@example\\.org>\r\nSubject: test\r\n"
                  "Newsgroups: local\\.l,local\\.l,many\\.g1\r\nPath: up\\.example!poster\r\n"
                  "Lines: 7\r\nDate: Tue, 22 Dec 2026 01:02:03 \\+0100\r\n\r\nBody line\r\n"));
  EXPECT_TRUE(FullMatch(a, want)) << a;
  EXPECT_EQ(store_.historyAdds.size(), 2u);
}

TEST_F(NntpPostTest, RecommendedMessageIdIsUsedOnceAndGeneratedOnesFollow) {
  // The context points at this string, so it acts as both input and output of the posting.
  recommended_ = "<offered@news.example.org>";
  Settings.fqdn.Set("news.example.org");
  const std::string text = Posting(kFrom + kSubject + "Newsgroups: pulled.a\r\n");
  EXPECT_EQ(Post(text), "240 article posted ok <offered@news.example.org>");
  // Emptied through the context once used. If it stayed, the next posting would go out with the
  // same Message-ID.
  EXPECT_TRUE(recommended_.empty());
  EXPECT_EQ(ReadOutbox("1.msg"), "Message-ID: <offered@news.example.org>\r\n" + text);

  // Without a recommended one and without "generate.MID" the outbox copy has none.
  EXPECT_EQ(Post(text), "240 article posted ok");
  EXPECT_EQ(ReadOutbox("2.msg"), text);

  Settings.generateMID = 1;
  const std::string reply = Post(text);
  EXPECT_TRUE(FullMatch(reply, "240 article posted ok <[0-9a-v.]+@news\\.example\\.org>")) << reply;
  // 22 is the length of "240 article posted ok ", so the rest of the reply is the Message-ID
  // alone, and it must be the one in the file.
  EXPECT_EQ(ReadOutbox("3.msg"), "Message-ID: " + reply.substr(22) + "\r\n" + text);
}

TEST_F(NntpPostTest, AgentAndTraceHeadersComeFirst) {
  Settings.newsAddXTolvane = true;
  Settings.newsAddXhTrace.Set("X-Trace");
  ProgramId = "Tolvane/0.1.0.0";
  // The poster's own X-Trace and its two blanks in the value show how an existing header of that
  // name is treated: it is renamed and its value is kept unchanged.
  const std::string text = Posting(kFrom + kSubject + "Newsgroups: pulled.a\r\nX-Trace: old  trace\r\n");
  EXPECT_EQ(Post(text), "240 article posted ok");
  const std::string out = ReadOutbox("1.msg");
  const std::string want(
      "X-Trace: localhost (\\d+) (\\d+) 127\\.0\\.0\\.1 \\(3 ([0-9a-f]+) "
      "\\d{4}\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d\\)\r\n"
      "X-Posting-Agent: Tolvane/0\\.1\\.0\\.0\r\n" +
      std::string("From: Poster <poster@example\\.org>\r\nSubject: test\r\n"
                  "Newsgroups: pulled\\.a\r\nX-Old-X-Trace:old  trace\r\n\r\nBody line\r\n"));
  TPCRE m;
  ASSERT_TRUE(FullMatch(out, want, &m)) << out;
  // Post runs on the test's own thread, so its ids can be compared directly.
  EXPECT_EQ(m.CaptureText(2), std::to_string(platform::ThreadId()));
  EXPECT_EQ(m.CaptureText(3), platform::ThreadIdHex());

  // An agent header of the poster's own stays alone.
  EXPECT_EQ(Post(Posting(kFrom + kSubject + "Newsgroups: pulled.a\r\nX-Posting-Agent: mine\r\n")),
            "240 article posted ok");
  EXPECT_EQ(ReadOutbox("2.msg").find("X-Posting-Agent: Tolvane"), std::string::npos);
}

// A single Followup-To group lifts both crossposting limits: six known groups pass the limit of 5
// and three unknown ones the limit of 2. The excess then shows only in the log.
TEST_F(NntpPostTest, CrosspostingWithOneFollowupIsAccepted) {
  Settings.localNntpPostToUnknown = true;
  EXPECT_EQ(Post(Posting(kFrom + kSubject +
                         "Newsgroups: many.g1,many.g2,many.g3,many.g4,many.g5,many.g6\r\nFollowup-To: many.g1\r\n")),
            "240 article posted local");
  EXPECT_EQ(store_.writes, 6);
  EXPECT_NE(dir_.ReadLog().find("Was this mega-crossposting REALLY necessary?! :-("), std::string::npos);
  // Depends on localNntpPostToUnknown, without which an unknown group refuses the posting. The
  // reply is "local" because local.l is the one group that can take a copy.
  EXPECT_EQ(Post(Posting(kFrom + kSubject + "Newsgroups: local.l,u.a,u.b,u.c\r\nFollowup-To: local.l\r\n")),
            "240 article posted local");
  EXPECT_NE(dir_.ReadLog().find("(Cross-) Posting to unknown group: u.c"), std::string::npos);
}

TEST_F(NntpPostTest, MatchingCancelDeletesAndFilesTheNotice) {
  // Same address as in the cancel below but another display name, so the senders must be compared
  // by address.
  const std::string stored =
      "X-Tolvane-Info: Score=0\r\nXref: h local.l:1\r\nFrom: Other Name <poster@example.org>\r\n"
      "Message-ID: <victim@example.org>\r\n\r\nbody\r\n";
  store_.byMid["<victim@example.org>"] = stored;
  Settings.fqdn.Set("news.example.org");
  // The Control line has capitals, several blanks and a trailing one, all of which must be
  // tolerated when the Message-ID is picked out.
  const std::string cancel = Posting("From: P. Oster <poster@example.org>\r\n" + kSubject +
                                         "Newsgroups: local.l\r\nControl: CANCEL   <victim@example.org> \r\n"
                                         "Message-ID: <c1@example.org>\r\nDate: Tue, 22 Dec 2026 01:02:03 GMT\r\n",
                                     "gone\r\n");
  EXPECT_EQ(Post(cancel), "240 local article cancelled");
  EXPECT_EQ(store_.deleted, std::vector<std::string>{"<victim@example.org>"});
  // A cancel that is carried out is not itself stored as an article in the group.
  EXPECT_EQ(store_.writes, 0);
  ASSERT_EQ(store_.notices.size(), 1u);
  // Of the cancelled article only the headers are quoted, with "> ". The cancel is quoted whole
  // with ": ", its blank line included. Path and "Lines: 1" were not posted, so the missing
  // headers are added before the cancel is handled.
  EXPECT_EQ(store_.notices[0],
            "[Tolvane] Cancel\n"
            "Note: Message <victim@example.org> was cancelled.\r\n\r\nHeaders of cancelled-message:\r\n\r\n"
            "> X-Tolvane-Info: Score=0\r\n> Xref: h local.l:1\r\n> From: Other Name <poster@example.org>\r\n"
            "> Message-ID: <victim@example.org>\r\n\r\nCancel-message:\r\n\r\n"
            ": Path: news.example.org!not-for-mail\r\n: Lines: 1\r\n"
            ": From: P. Oster <poster@example.org>\r\n: Subject: test\r\n: Newsgroups: local.l\r\n"
            ": Control: CANCEL   <victim@example.org> \r\n: Message-ID: <c1@example.org>\r\n"
            ": Date: Tue, 22 Dec 2026 01:02:03 GMT\r\n: \r\n: gone\r\n");

  // The article is still in byMid, so the second cancel passes the lookup and the sender check and
  // fails only at the deletion.
  store_.deleteResult = false;
  EXPECT_EQ(Post(cancel), "441 local-cancel failed (DelByMid)");
}

TEST_F(NntpPostTest, CancelReachesOnlyArticlesWhollyInTheConnectionsPostableGroups) {
  // Rights of the connection: local.l read and post, local.m read only, many.g1 not even readable.
  ctx_.permission = [](const std::string& g) { return g == "local.l" ? 2 : g == "local.m" ? 1 : 0; };
  auto article = [](const std::string& mid, const std::string& xref, const std::string& from) {
    return "Xref: h " + xref + "\r\nFrom: " + from + "\r\nMessage-ID: " + mid + "\r\n\r\nbody\r\n";
  };
  const std::string mine = "Poster <poster@example.org>", theirs = "Other <other@example.org>";
  // An empty historyGroup means that the article is not put into the store at all.
  struct Row {
    const char* name;
    std::string mid, historyGroup, xref, from, want;
  };
  // Both sources of group names count. In x1 the history group may be posted to but Xref also
  // names local.m, and in x2 it is the other way round. x4 has a foreign sender and still gets
  // "MID not found", so the rights are checked before the sender and the reply does not reveal
  // that the article exists.
  const Row rows[] = {
      {"crossposted to a read-only group", "<x1@example.org>", "local.l", "local.l:1 local.m:1", mine,
       "441 local-cancel failed (MID not found)"},
      {"history group read-only", "<x2@example.org>", "local.m", "local.l:2", mine,
       "441 local-cancel failed (MID not found)"},
      {"hidden group", "<x3@example.org>", "many.g1", "many.g1:1", mine, "441 local-cancel failed (MID not found)"},
      {"hidden group, other sender: the same reply", "<x4@example.org>", "many.g1", "many.g1:2", theirs,
       "441 local-cancel failed (MID not found)"},
      {"unknown Message-ID", "<x5@example.org>", "", "", "", "441 local-cancel failed (MID not found)"},
      {"own groups, other sender", "<x6@example.org>", "local.l", "local.l:3", theirs,
       "441 local-cancel failed (From-mismatch)"},
      {"own groups, own article", "<x7@example.org>", "local.l", "local.l:4", mine, "240 local article cancelled"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The store is shared by the rows, so the record is cleared to count this row's deletions
    // only.
    store_.deleted.clear();
    if (!r.historyGroup.empty()) {
      store_.byMid[r.mid] = article(r.mid, r.xref, r.from);
      store_.historyGroup[r.mid] = r.historyGroup;
    }
    EXPECT_EQ(Post(Posting(kFrom + kSubject + "Newsgroups: local.l\r\nControl: cancel " + r.mid + "\r\n")), r.want);
    // Replies starting with 2 are the successes, and just those may delete.
    EXPECT_EQ(store_.deleted.size(), r.want[0] == '2' ? 1u : 0u);
  }
  // Only x7 succeeds, so one notice is left after all the rows.
  EXPECT_EQ(store_.notices.size(), 1u);
}

TEST_F(NntpPostTest, LocalWriteFailuresAndUnopenableGroups) {
  store_.failWrites = true;
  // The group opens and a number is reserved, but no copy can be stored, so the posting must not
  // be acknowledged.
  EXPECT_EQ(Post(Posting(kFrom + kSubject + "Newsgroups: local.l\r\n")), "441 local-posting failed (couldn't save)");
  // The outbox already took it: its reply stays.
  EXPECT_EQ(Post(Posting(kFrom + kSubject + "Newsgroups: local.l,pulled.a\r\n")).rfind("240 article posted ok <", 0),
            0u);
  store_.failWrites = false;
  store_.unopenable = "local.l";
  // Opening fails before any write, which gives the bare reply without a reason. The failed open
  // must not be matched by a Close, or openCount would drop below 0.
  EXPECT_EQ(Post(Posting(kFrom + kSubject + "Newsgroups: local.l\r\n")), "441 posting failed");
  EXPECT_TRUE(store_.historyAdds.empty());
  EXPECT_EQ(store_.openCount, 0);
}

TEST_F(NntpPostTest, WithoutMessageIdPulledAndLocalCopiesGetTheSameOne) {
  // No "generate.MID" and no FQDN: the outbox would get none and the local copy one of its own, and the
  // upstream's copy would come back by pull as a second article.
  Settings.generateMID = 0;
  const std::string reply = Post(Posting(kFrom + kSubject + "Newsgroups: pulled.a,local.l\r\n"));
  TPCRE re;
  // The Message-ID is generated, so it is captured from the reply and then looked for in both
  // copies.
  ASSERT_TRUE(FullMatch(reply, "240 article posted ok (<[0-9a-v.]+@local-posting\\.tolvane\\.invalid>)", &re)) << reply;
  const std::string mid = re.CaptureText(1);
  EXPECT_EQ(ReadOutbox("1.msg").rfind("Message-ID: " + mid + "\r\n", 0), 0u);
  const std::string stored = store_.Find("local.l")->articles[1];
  EXPECT_NE(stored.find("\r\nMessage-ID: " + mid + "\r\n"), std::string::npos) << stored;
  // The first and the last occurrence being the same one means that the header appears exactly
  // once.
  EXPECT_EQ(stored.find("Message-ID:"), stored.rfind("Message-ID:"));
  EXPECT_EQ(store_.historyAdds, std::vector<std::string>{mid + " local.l 1"});
}

TEST_F(NntpPostTest, UnsyncedOrUnrecordedLocalPostingIsNotAcknowledged) {
  // The reply says "stored" only when the copies are synced and the history took the Message-ID.
  struct Row {
    bool failSync, failHistory;
    std::string want;
  };
  // In the last two rows the article text itself is written. What fails is a later step, and the
  // reply must still be the failure.
  const Row rows[] = {{false, false, "240 article posted local"},
                      {true, false, "441 local-posting failed (couldn't save)"},
                      {false, true, "441 local-posting failed (couldn't save)"}};
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want + (r.failSync ? " sync" : "") + (r.failHistory ? " history" : ""));
    store_.failSync = r.failSync;
    store_.failHistory = r.failHistory;
    // The counter runs on over the rows, so the difference is taken.
    const int syncsBefore = store_.syncs;
    EXPECT_EQ(Post(Posting(kFrom + kSubject + "Newsgroups: local.l,local.m\r\nMessage-ID: <s" + std::to_string(++n) +
                           "@example.org>\r\n")),
              r.want);
    // Also holds for the row where syncing fails: after local.l reports failure, local.m is synced
    // all the same.
    EXPECT_EQ(store_.syncs - syncsBefore, 2);  // each group written is synced before the reply
  }
}

TEST_F(NntpPostTest, OutboxFailureIsReported) {
  // The destructor sets the pointer to null again, so nothing has to be restored here.
  CfgTolvane = nullptr;  // no numbering: the file cannot be named
  EXPECT_EQ(Post(Posting(kFrom + kSubject + "Newsgroups: pulled.a\r\n")),
            "441 posting failed (couldn't save in News.Out)");
  EXPECT_NE(dir_.ReadLog().find("Couldn't save newsfile: "), std::string::npos);
}

TEST(ExportSender, TakesTheAddressPart) {
  // Angle brackets around an address stay, while a display name or a comment in round brackets is
  // dropped. Text without an address comes back unchanged, and empty input gives a placeholder so
  // that the result is not empty.
  const std::pair<std::string, std::string> rows[] = {
      {"", "???@???"},
      {"plain text", "plain text"},
      {"a@b.c", "a@b.c"},
      {"Some Name <a@b.c>", "<a@b.c>"},
      {"a@b.c (Some Name)", "a@b.c"},
      {"\"Name, X\" <a@b.c> (c d)", "<a@b.c>"},
  };
  for (const auto& [in, want] : rows) {
    SCOPED_TRACE(in);
    EXPECT_EQ(ExportSender(in), want);
  }
}

// For tests that call the outbox writer directly. It needs the configuration object for the
// numbering and the temporary MainDir for its files.
class NewsOutboxTest : public ::testing::Test {
 protected:
  NewsOutboxTest() : cfg_(std::vector<std::string>{}) { CfgTolvane = &cfg_; }
  ~NewsOutboxTest() override { CfgTolvane = nullptr; }
  test::TTestMainDir dir_;
  TCfgTolvane cfg_;
};

TEST_F(NewsOutboxTest, NumbersNamesAndGeneratesMessageIds) {
  // Numbering goes on from 41, but 42.out already exists, so the file must become 43.out and leave
  // the existing one alone.
  SettingsFile().WriteInteger("Setup", "news.number.lastused", 41);
  SettingsFile().WriteString("Setup", "news.ext.in", "out");
  ASSERT_TRUE(platform::WriteFileAtomic(NewsOutDir + "42.out", "taken"));
  std::string name;
  const std::string text = "Subject: x\r\n\r\nbody\r\n";
  // The directory is passed without its final separator, yet the returned name must be a correct
  // path.
  ASSERT_TRUE(SaveNewsToOutbox(NewsOutDir.substr(0, NewsOutDir.size() - 1), text, 1, &name));
  EXPECT_EQ(name, NewsOutDir + "43.out");
  // The number actually used is stored, not merely the next one after 41, so the following save
  // does not try 42 again.
  EXPECT_EQ(SettingsFile().ReadInteger("Setup", "news.number.lastused", 0), 43);
  std::string got;
  ASSERT_TRUE(platform::ReadFileText(name, &got));
  EXPECT_EQ(got, text);  // no FQDN with a dot: no Message-ID

  struct Row {
    const char* fqdn;
    int generate;
    std::string text;
    bool added;
  };
  // A Message-ID is added only when three things come together: a host name with a dot that is not
  // its first character, the value 1 for generating, and no Message-ID in the text. Each of the
  // last four rows breaks one of them.
  const Row rows[] = {
      {"news.example.org", 1, text, true},
      {".example", 1, text, false},
      {"news.example.org", 0, text, false},
      {"news.example.org", 2, text, false},
      {"news.example.org", 1, "Message-ID: <m@x.y>\r\n\r\nb\r\n", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.fqdn) + " " + std::to_string(r.generate));
    Settings.fqdn.Set(r.fqdn);
    ASSERT_TRUE(SaveNewsToOutbox(NewsOutDir, r.text, r.generate, &name));
    ASSERT_TRUE(platform::ReadFileText(name, &got));
    if (r.added) {
      EXPECT_TRUE(FullMatch(got.substr(0, got.find("\r\n")), "Message-ID: <[^>]+@news\\.example\\.org>"));
      EXPECT_EQ(got.substr(0, 13), "Message-ID: <");
      // Skipping the first line and its two-byte line end must give the original text, so the
      // header was put in front and nothing else changed.
      EXPECT_EQ(got.substr(got.find("\r\n") + 2), r.text);
    } else {
      EXPECT_EQ(got, r.text);
    }
  }
  // Nothing but the finished files is left behind.
  for (const std::string& f : platform::ListDirectory(NewsOutDir)) EXPECT_EQ(f.substr(f.size() - 4), ".out") << f;
}

TEST_F(NewsOutboxTest, StartsTheActionWithTheFileName) {
  // The blanks in the name are deliberate: the quotes in the parameters must keep it together as
  // one argument.
  const std::string copy = dir_.path() + "copy of outbox file";
  SettingsFile().WriteString("Actions", "news.out.exec", "cp");
  // %1 is replaced by the name of the new outbox file, which makes this "cp file copy".
  SettingsFile().WriteString("Actions", "news.out.pars", "%1 \"" + copy + "\"");
  std::string name;
  ASSERT_TRUE(SaveNewsToOutbox(NewsOutDir, "Subject: x\r\n\r\n$(touch /tmp/no)\r\n", 0, &name));
  // cp creates the copy before it has written it: wait for the whole text, not for the name.
  const std::string want = "Subject: x\r\n\r\n$(touch /tmp/no)\r\n";
  // The action runs on its own after the save has returned, so the copy is polled for up to 200 *
  // 25 ms = 5 seconds. The final comparison reports a copy that never arrived or stayed
  // incomplete.
  std::string got;
  for (int i = 0; i < 200 && !(platform::ReadFileText(copy, &got) && got == want); ++i) platform::SleepMs(25);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace tolvane
