/*
 * Runs the automation methods in-process against a news store with two local groups, with hooks
 * that record control messages instead of acting on them. A call goes from the fixture's Call,
 * which finds the method by name in methods_, through CallAutomationMethod into automation_, which
 * comes back through the hooks for messages, status values and the calling client. Tests choose
 * the caller by setting client_ and read sent_ and posted_ afterwards. Opened group handles count
 * as uses in the global ArticleBase, so the handle tests compare UseCount to see what was really
 * opened or closed.
 */
#include "automation/AutomationMethods.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "accounts/Accounts.h"
#include "core/Globals.h"
#include "core/Log.h"
#include "platform/FileSystem.h"
#include "store/ArticleBase.h"
#include "support/NewsStore.h"

namespace tolvane {
namespace {

using nlohmann::json;
using test::MakeArticle;
using test::TNewsStore;

// The methods with recorded control messages.
class AutomationTest : public ::testing::Test {
 protected:
  // The hooks are, in order: a message sent with an answer, a message posted without one, a status
  // query, and the current client. They capture this, so the members they touch are declared
  // before automation_ and outlive it.
  AutomationTest()
      : store_({"local.test", "local.other"}),
        automation_(TAutomationHooks{[this](int msg, int param) {
                                       // Recorded before the throw, so a message that fails still
                                       // shows up in sent_.
                                       sent_.emplace_back(msg, param);
                                       if (msg == 66) throw std::runtime_error("boom");
                                       return 7;
                                     },
                                     [this](int msg, int param) { posted_.emplace_back(msg, param); },
                                     [](int type, int kind) { return type * 10 + kind; }, [this] { return client_; }}),
        methods_(automation_.Methods()) {}
  // Runs before the members are destroyed, so handles a test left open are closed while store_
  // still exists.
  ~AutomationTest() override { automation_.CloseOpenGroups(); }

  // An unknown name fails the test and gives a null json, so a mistyped method cannot pass as an
  // empty answer. Braced arguments such as {h, 1} become a JSON array, that is, positional
  // parameters.
  json Call(const std::string& name, json params = json::array()) {
    for (const TAutomationMethod& m : methods_)
      if (m.name == name) return CallAutomationMethod(m, params);
    ADD_FAILURE() << "no method " << name;
    return json();
  }
  // Gives 0 when the call succeeds. Exceptions other than TControlError pass through and fail the
  // test.
  int ErrorCode(const std::string& name, json params) {
    try {
      Call(name, std::move(params));
    } catch (const TControlError& e) {
      return e.code;
    }
    return 0;
  }

  // Members are built in this order and destroyed in reverse: the store comes first because the
  // methods work on its groups, and methods_ is filled from automation_.
  TNewsStore store_;
  uint64_t client_ = 0;  // the control client whose call runs
  std::vector<std::pair<int, int>> sent_, posted_;
  TAutomationMethods automation_;
  std::vector<TAutomationMethod> methods_;
};

TEST_F(AutomationTest, GroupListAndArticlesThroughHandles) {
  const int count = Call("NewsGrpCount").get<int>();
  EXPECT_GE(count, 2);  // the two groups and the internal ones
  const int index = Call("NewsGrpIndex", {"LOCAL.Test"}).get<int>();
  ASSERT_GE(index, 0);
  EXPECT_EQ(Call("NewsGrpName", {index}), "local.test");
  // Valid indexes run from 0 to count - 1, so count itself is the first one past the end; it gives
  // an empty name, not an error.
  EXPECT_EQ(Call("NewsGrpName", {count}), "");
  EXPECT_EQ(Call("NewsGrpName", {-1}), "");
  EXPECT_EQ(Call("NewsGrpIndex", {"no.such.group"}), -1);

  // A group outside the group list is not opened, and nothing is created for it.
  EXPECT_EQ(Call("NewsGrpOpen", {"no.such.group"}), -1);
  EXPECT_FALSE(platform::DirectoryExists(GroupsDir + "no.such.group/"));

  // The byte \xe9 on its own is not valid UTF-8. The text has to come back from NewsArtText with
  // that byte unchanged.
  EXPECT_EQ(Call("NewsImport", {MakeArticle("local.test", "<a1@example.invalid>", "caf\xe9 ok"), "", false, false}),
            true);
  const int h = Call("NewsGrpOpen", {"local.test"}).get<int>();
  ASSERT_GE(h, 0);
  EXPECT_EQ(Call("NewsArtCount", {h}), 1);
  EXPECT_EQ(Call("NewsArtNoMin", {h}), 1);
  EXPECT_EQ(Call("NewsArtNoMax", {h}), 1);
  const std::string text = Call("NewsArtText", {h, 1}).get<std::string>();
  EXPECT_NE(text.find("caf\xe9 ok"), std::string::npos);
  EXPECT_NE(text.find("Message-ID: <a1@example.invalid>"), std::string::npos);
  // The one imported article has number 1, so 2 is a valid parameter without an article: the
  // answer is an empty text.
  EXPECT_EQ(Call("NewsArtText", {h, 2}), "");
  EXPECT_EQ(Call("NewsArtTextExport", {h, 2}), "");
  EXPECT_FALSE(Call("NewsArtTextExport", {h, 1}).get<std::string>().empty());
  Call("NewsGrpClose", {h});
  // A closed handle reads as invalid, and closing it again does nothing.
  EXPECT_EQ(Call("NewsArtCount", {h}), -1);
  Call("NewsGrpClose", {h});
  Call("NewsGrpClose", {-5});
}

TEST_F(AutomationTest, HandlesOfOthersCannotBeClosedOrRead) {
  // Opened directly in ArticleBase, so the handle is valid there but unknown to the methods, which
  // must treat it as invalid.
  const int32_t theirs = ArticleBase->Open("local.other");
  ASSERT_GE(theirs, 0);
  EXPECT_EQ(Call("NewsArtCount", {theirs}), -1);
  Call("NewsGrpClose", {theirs});
  // Still 1: the close through the methods left the foreign handle open.
  EXPECT_EQ(ArticleBase->UseCount("local.other"), 1);
  ArticleBase->Close(theirs);
  // Handles still open through the methods are closed at the end.
  ASSERT_GE(Call("NewsGrpOpen", {"local.other"}).get<int>(), 0);
  // A second open of the same group is a second use; the single CloseOpenGroups below must end
  // both for the count to reach 0.
  ASSERT_GE(Call("NewsGrpOpen", {"local.other"}).get<int>(), 0);
  automation_.CloseOpenGroups();
  EXPECT_EQ(ArticleBase->UseCount("local.other"), 0);
}

TEST_F(AutomationTest, HandlesBelongToTheClientThatOpenedThemAndCloseWithIt) {
  client_ = 1;
  const int h1 = Call("NewsGrpOpen", {"local.test"}).get<int>();
  ASSERT_GE(Call("NewsGrpOpen", {"local.test"}).get<int>(), 0);
  client_ = 2;
  const int h2 = Call("NewsGrpOpen", {"local.test"}).get<int>();
  ASSERT_GE(h1, 0);
  // Two opens by client 1 and one by client 2.
  EXPECT_EQ(ArticleBase->UseCount("local.test"), 3);
  // Client 2 neither reads nor closes client 1's handles.
  EXPECT_EQ(Call("NewsArtCount", {h1}), h1 == h2 ? 0 : -1);
  // Client 3 has opened nothing, so h1 is invalid for it even if clients 1 and 2 were given the
  // same handle number.
  client_ = 3;
  EXPECT_EQ(Call("NewsArtCount", {h1}), -1);
  Call("NewsGrpClose", {h1});
  EXPECT_EQ(ArticleBase->UseCount("local.test"), 3);
  // Client 1 goes without closing: both of its opens end; client 2's stays.
  automation_.CloseGroupsOf(1);
  // 3 uses less the two of client 1 leave client 2's.
  EXPECT_EQ(ArticleBase->UseCount("local.test"), 1);
  client_ = 2;
  EXPECT_EQ(Call("NewsArtCount", {h2}), 0);
  automation_.CloseGroupsOf(2);
  EXPECT_EQ(ArticleBase->UseCount("local.test"), 0);
  EXPECT_EQ(Call("NewsArtCount", {h2}), -1);
}

TEST_F(AutomationTest, MessageIdsLocateDeleteAndFlush) {
  ASSERT_EQ(Call("NewsImport", {MakeArticle("local.test", "<m1@example.invalid>"), "", false, false}), true);
  EXPECT_EQ(Call("NewsLocateMID", {"<m1@example.invalid>", "", 0}),
            (json{{"Result", true}, {"Groupname", "local.test"}, {"ArtNo", 1}}));
  // Not found: the in/out values come back as they went in (the variant form keeps their types too).
  EXPECT_EQ(Call("NewsLocateMID", {"<none@example.invalid>", "keep", 42}),
            (json{{"Result", false}, {"Groupname", "keep"}, {"ArtNo", 42}}));
  // Left-out in/out parameters start as an empty name and 0, and come back like that.
  EXPECT_EQ(Call("NewsLocateMID", {"<none@example.invalid>"}),
            (json{{"Result", false}, {"Groupname", ""}, {"ArtNo", 0}}));
  // The variant form takes values of other types, here a fraction and an array, and returns them
  // untouched when nothing is found.
  EXPECT_EQ(Call("NewsLocateMID2", {"<none@example.invalid>", 3.5, json::array({1})}),
            (json{{"Result", false}, {"Groupname", 3.5}, {"ArtNo", json::array({1})}}));
  EXPECT_EQ(Call("NewsLocateMID2", {"<m1@example.invalid>", nullptr, nullptr})["Groupname"], "local.test");
  // Importing the same Message-ID again is refused by the history unless it is ignored.
  EXPECT_EQ(Call("NewsImport", {MakeArticle("local.test", "<m1@example.invalid>"), "", false, false}), false);
  // The same article goes in again with both flags set, this time into the group named in the
  // second parameter.
  EXPECT_EQ(Call("NewsImport", {MakeArticle("local.test", "<m1@example.invalid>"), "local.other", true, true}), true);
  EXPECT_EQ(Call("ControlFlush"), 0);
  EXPECT_EQ(Call("NewsDeleteByMID", {"<m1@example.invalid>"}), true);
  EXPECT_EQ(Call("NewsDeleteByMID", {"<never@example.invalid>"}), false);
}

TEST_F(AutomationTest, ScoreFileQueries) {
  // The section name [local.] covers local.test but not other.group, which the queries below rely
  // on.
  ASSERT_TRUE(platform::WriteFileAtomic(MainDir + "Scores.hst", "[local.]\r\n+10 Subject hello\r\n"));
  EXPECT_EQ(Call("NewsScoreListFor", {"local.test"}), "+10 Subject hello\r\n");
  EXPECT_EQ(Call("NewsScoreListFor", {"other.group"}), "");
  // The rule's "hello" matches "Hello you" regardless of case, so the score is 10 and the log
  // names the matching rule.
  EXPECT_EQ(Call("NewsScoreTest", {"local.test", "Subject: Hello you\r\n\r\nbody\r\n", ""}),
            (json{{"Result", 10}, {"MatchLog", "+10 Subject hello\r\n"}}));
  EXPECT_EQ(Call("NewsScoreTest", {"other.group", "Subject: Hello\r\n\r\n"}), (json{{"Result", 0}, {"MatchLog", ""}}));
}

TEST_F(AutomationTest, ControlMessagePostsTheCloseWithAtLeast100Ms) {
  // Message 1 is posted and answered with 0 at once. Its delay of 0 is raised to 100, while 250 in
  // the next call is above the minimum and stays.
  EXPECT_EQ(Call("ControlMessage", {1, 0}), 0);
  EXPECT_EQ(Call("ControlMessage", {1, 250}), 0);
  EXPECT_EQ(Call("ControlMessage", {3, 1}), 7);
  EXPECT_EQ(Call("ControlMessage", {66, 0}), 3);  // an exception of the message gives 3
  EXPECT_EQ(posted_, (std::vector<std::pair<int, int>>{{1, 100}, {1, 250}}));
  // Message 1 is absent here because it went through the other hook; 66 is present although it
  // threw.
  EXPECT_EQ(sent_, (std::vector<std::pair<int, int>>{{3, 1}, {66, 0}}));
  // The status hook computes 3 * 10 + 5, which shows that both parameters arrive in the right
  // order.
  EXPECT_EQ(Call("ControlGetStatus", {3, 5}), 35);
}

TEST_F(AutomationTest, PathsInfoAndLog) {
  EXPECT_EQ(Call("ControlGetPath"), MainDir);
  EXPECT_EQ(Call("ControlGetGroupsPath"), GroupsDir);
  EXPECT_EQ(Call("ControlGetMailsOutPath"), MailOutDir);
  EXPECT_EQ(Call("ControlGetTsmPath"), ModulesDir);
  const std::string info = Call("ControlGetInfo").get<std::string>();
  EXPECT_EQ(info.rfind("Tolvane Vr. ", 0), 0u);
  EXPECT_NE(info.find(", /"), std::string::npos);
  // The CR and the LF each turn into a question mark, so a caller's text cannot start a log line
  // of its own.
  Call("ControlAddLog", {"first\r\nforged line", 6});
  EXPECT_NE(store_.dir().ReadLog().find("first??forged line"), std::string::npos);
  EXPECT_EQ(AddLogLevel(1), kLogDebug);
  EXPECT_EQ(AddLogLevel(5), kLogWarning);
  EXPECT_EQ(AddLogLevel(7), kLogStatus);
  EXPECT_EQ(AddLogLevel(3), kLogInfo);
}

TEST_F(AutomationTest, ChangePasswordNeedsTheExactOldPassword) {
  Accounts = new TAccounts(MainDir + "Accounts.!!!", kDefaultAccountsKeyPhrase);
  const int32_t admin = Accounts->UserIDOf("admin");
  ASSERT_TRUE(Accounts->SetValue(admin, "!Password", "old pw"));
  // "old" is merely the beginning of the stored password; a partial match must not be enough.
  EXPECT_EQ(Call("ControlChangePassword", {"admin", "old", "new"}), 0);
  EXPECT_EQ(Call("ControlChangePassword", {"nobody", "old pw", "new"}), 0);
  // Both refused attempts left the password as it was.
  EXPECT_EQ(Accounts->LoginID("admin", "old pw"), admin);
  // The user name is matched regardless of case, unlike the password test above, which needs the
  // whole text.
  EXPECT_EQ(Call("ControlChangePassword", {"ADMIN", "old pw", "new"}), 1);
  EXPECT_EQ(Accounts->LoginID("admin", "new"), admin);
  EXPECT_EQ(Accounts->LoginID("admin", "old pw"), -1);
  delete Accounts;
  Accounts = nullptr;
  // With Accounts null the method reports that it is unavailable, which a client can tell from the
  // 0 for a wrong password.
  EXPECT_EQ(ErrorCode("ControlChangePassword", {"admin", "new", "x"}), kRpcUnavailable);
}

TEST_F(AutomationTest, WrongParametersAreErrors) {
  // Rows cover too many and too few parameters, text where a number or boolean is due, arrays,
  // objects and fractions. 4294967296 is 2^32, which does not fit a 32-bit integer and must be
  // refused, not cut down to 0.
  const std::vector<std::pair<std::string, json>> rows = {
      {"NewsGrpCount", {1}},
      {"NewsGrpOpen", json::array()},
      {"NewsGrpOpen", {"a", "b"}},
      {"NewsGrpName", {"x"}},
      {"NewsGrpName", {4294967296LL}},
      {"NewsGrpName", {json::array()}},
      {"NewsArtText", {0}},
      {"NewsImport", {"text", "", "maybe", false}},
      {"NewsGrpIndex", {json::object()}},
      {"ControlMessage", {1.5, 0}},
      {"NewsLocateMID", {"<a@b>", "g", 1, 2}},
  };
  for (const auto& [name, params] : rows) {
    SCOPED_TRACE(name + params.dump());
    EXPECT_EQ(ErrorCode(name, params), kRpcInvalidParams);
  }
  // Named parameters work as positional ones.
  EXPECT_EQ(Call("NewsGrpIndex", {{"GrpName", "no.such"}}), -1);
  // Numbers written as text are accepted: "3" and "-1" reach the send hook as integers, and its 7
  // comes back.
  EXPECT_EQ(Call("ControlMessage", {"3", "-1"}), 7);
}

}  // namespace
}  // namespace tolvane
