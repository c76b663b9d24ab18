/*
 * Checks the account control methods through complete JSON-RPC lines, and the test of whether the
 * access rules let in other computers. Both work on process-wide objects that use files below
 * MainDir, so a temporary main directory has to exist before those objects are created.
 */
#include "accounts/AccountControl.h"

#include <gtest/gtest.h>

#include <string>

#include "accounts/Accounts.h"
#include "accounts/IPAccessCheck.h"
#include "app/ControlServer.h"
#include "core/Globals.h"
#include "platform/FileSystem.h"
#include "support/TestMainDir.h"

namespace tolvane {
namespace {

TEST(AccountControl, WhetherTheAccessRulesAdmitOtherComputers) {
  struct Row {
    const char* rules;  // nullptr: no file, the default rules
    bool others;
  };
  const Row rows[] = {
      {nullptr, true},
      {"ALL,RW,127.0.0.1\r\n", false},
      {"ALL,RW,127.0.0.0,127.255.255.255\r\n", false},
      {"ALL,NA,0.0.0.0,255.255.255.255\r\nALL,RW,192.168.0.0,192.168.255.255\r\n", false},
      {"ALL,RW,127.0.0.1\r\nSMTP,RO,10.0.0.1\r\n", true},
      {"ALL,RW,126.255.255.255,127.0.0.1\r\n", true},
      {"ALL,RW,127.255.255.255,128.0.0.0\r\n", true},
      {"POP3,RW,0.0.0.0,255.255.255.255\r\n", true},
      {"ALL,NA,LOCAL,127.0.0.1\r\nALL,RW,127.0.0.1\r\n", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rules ? r.rules : "(default rules)");
    test::TTestMainDir dir;
    if (r.rules) {
      ASSERT_TRUE(platform::WriteFileAtomic(MainDir + "IPAccess.hst", r.rules));
    }
    CreateIPAccessCheck();
    EXPECT_EQ(IPAccessAdmitsNonLoopback(), r.others);
  }
  // Leaves the access check built from default rules, not from the last row's file, for tests that
  // follow.
  test::TTestMainDir dir;
  CreateIPAccessCheck();
}

TEST(AccountControl, MethodsAnswerRefusalsAsErrors) {
  test::TTestMainDir dir;
  Accounts = new TAccounts(MainDir + "Accounts.!!!", kDefaultAccountsKeyPhrase);  // released with the directory
  TControlServer control;
  RegisterAccountControlMethods(control);
  // The parameters are pasted in as raw JSON, so a caller decides whether an account is given as a
  // name or as a number.
  auto call = [&control](const std::string& method, const std::string& params) {
    return nlohmann::json::parse(
        control.HandleLine(R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}"));
  };
  EXPECT_EQ(call("AccountAdd", R"(["0042"])")["result"], 2);
  EXPECT_EQ(call("AccountSetPassword", R"(["0042", "007"])")["result"], true);
  EXPECT_EQ(Accounts->LoginID("0042", "007"), 2);
  EXPECT_EQ(call("AccountSetPassword", R"([2, ""])")["result"], true);
  EXPECT_EQ(Accounts->LoginID("0042", "any"), 2);
  EXPECT_EQ(call("AccountDelete", R"(["admin"])")["error"]["code"], kRpcAccountRefused);
  // An unknown account is a refusal by the account rules, while missing or wrongly typed
  // parameters, as in the next two calls, are an RPC parameter error.
  EXPECT_EQ(call("AccountSetRight", R"(["nobody", "Mailbox", "1"])")["error"]["code"], kRpcAccountRefused);
  EXPECT_EQ(call("AccountSetRight", R"(["admin"])")["error"]["code"], kRpcInvalidParams);
  EXPECT_EQ(call("AccountAdd", R"(["x", {"a": 1}])")["error"]["code"], kRpcInvalidParams);
  const nlohmann::json list = call("AccountList", "[]")["result"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["Username"], "0042");
  EXPECT_EQ(list[1]["Password"], "none");
  EXPECT_EQ(list[1].dump().find("!Password"), std::string::npos);
}

}  // namespace
}  // namespace tolvane
