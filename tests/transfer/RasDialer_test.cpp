// The dial-up layer with a provider the test controls: "not installed" without one, credentials from the
// password store, the status wait, hang-up of this object's line or the system's, the statistics line.
#include "transfer/RasDialer.h"

#include <gtest/gtest.h>

#include <map>

#include "accounts/PasswordFile.h"
#include "core/Globals.h"
#include "platform/FileSystem.h"
#include "support/TestMainDir.h"
#include "transfer/RasNmcli.h"

namespace tolvane {
namespace {

// A provider that records what it was asked and answers as the test set it up.
class TFakeProvider : public TRasProvider {
 public:
  // Calls in the order they arrive; the tests compare the whole list, so a superfluous or missing
  // call fails too.
  std::vector<std::string> calls;
  std::map<std::string, int32_t> dialResult;         // entry -> code; absent: 0
  std::vector<int32_t> states = {1, kRasConnected};  // successive ConnectStatus states
  int32_t statusError = 0;
  std::vector<TRasConnection> system;  // connections dialed outside
  std::string lastUser, lastPassword;

  int32_t Dial(const std::string& entry, const std::string& user, const std::string& password,
               int64_t* handle) override {
    // Recorded before the handle is made, so the handle is 100 plus the position of this call: a
    // dial that is the first call gets 101, one that is the fifth gets 105.
    calls.push_back("dial " + entry);
    lastUser = user;
    lastPassword = password;
    *handle = 100 + static_cast<int64_t>(calls.size());
    auto it = dialResult.find(entry);
    return it == dialResult.end() ? 0 : it->second;
  }
  int32_t ConnectStatus(int64_t, int32_t* state, int32_t* error) override {
    calls.push_back("status");
    *error = statusError;
    *state = states.empty() ? kRasConnected : states.front();
    // Each query uses up one state, and an empty list means connected. With the default states the
    // first dial needs two queries and a later one needs a single query.
    if (!states.empty()) states.erase(states.begin());
    return 0;
  }
  int32_t HangUp(int64_t handle) override {
    calls.push_back("hangup " + std::to_string(handle));
    return 0;
  }
  std::vector<TRasConnection> Connections() override { return system; }
  // More names than the dialer passes on, to test its limit.
  std::vector<std::string> Entries() override { return std::vector<std::string>(40, "e"); }
  std::string ErrorText(int32_t code) override { return code == 691 ? "Access denied" : ""; }
  std::string ConnectionIP(int64_t) override { return "127.0.0.1"; }
};

class RasDialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PasswordFile = new TPasswordFile(MainDir + "Password.!!!");
    auto fake = std::make_unique<TFakeProvider>();
    // The dialer takes over the provider, so this plain pointer is kept for the tests and is valid
    // only as long as dialer_ lives.
    fake_ = fake.get();
    dialer_ = std::make_unique<TRasDialer>(std::move(fake));
  }
  void TearDown() override {
    dialer_.reset();
    delete PasswordFile;
    PasswordFile = nullptr;
    // The counters are global; left alone, they would carry over into the statistics of the next
    // test.
    ResetCounters();
  }
  // Being a member, it is built before SetUp runs, which needs MainDir for the password file, and
  // it outlives TearDown.
  test::TTestMainDir dir_;
  TFakeProvider* fake_ = nullptr;
  std::unique_ptr<TRasDialer> dialer_;
};

TEST(RasDialer, WithoutAProviderEverythingIsNotInstalled) {
  test::TTestMainDir dir;
  TRasDialer none(nullptr);
  EXPECT_FALSE(none.Installed());
  EXPECT_EQ(none.Dial("Home", "u", "p"), -1);
  EXPECT_EQ(none.LastError(), -1);
  EXPECT_EQ(none.HangUp(), -1);
  // Starts filled, to show that a failing Entries empties the list and does not leave old names
  // behind.
  std::vector<std::string> names = {"sentinel"};
  EXPECT_FALSE(none.Entries(&names));
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(none.IsConnected());
  std::string entry = "sentinel";
  EXPECT_EQ(none.ActiveConnection(&entry), 0);
  EXPECT_EQ(entry, "");
  EXPECT_NE(dir.ReadLog().find("Ras.Dial failed: RAS not installed."), std::string::npos);
}

TEST_F(RasDialerTest, CredentialsComeFromThePasswordStore) {
  // Both credentials are empty and the store has nothing for "Home", so the call fails before it
  // reaches the provider.
  EXPECT_EQ(dialer_->Dial("Home", "", ""), -1);  // no entry: nothing is dialed
  EXPECT_TRUE(fake_->calls.empty());
  EXPECT_EQ(dialer_->LastError(), -1);

  PasswordFile->StoreEntry(false, "Home", "secret", "stored.user");
  EXPECT_EQ(dialer_->Dial("Home", "given.user", ""), 0);
  EXPECT_EQ(fake_->lastUser, "given.user");  // a given user is kept, the missing password looked up
  EXPECT_EQ(fake_->lastPassword, "secret");
  EXPECT_TRUE(dialer_->IsDialed());
  EXPECT_EQ(dialer_->LastError(), 0);
  EXPECT_EQ(dialer_->IPAddressText(), "127.0.0.1");
  const std::string log = dir_.ReadLog();
  EXPECT_NE(log.find("Dialing ..."), std::string::npos);
  EXPECT_NE(log.find("RAS PPP-IP = 127.0.0.1 ("), std::string::npos);
  // The password must not get into the log, even though the dialing itself is logged.
  EXPECT_EQ(log.find("secret"), std::string::npos);
}

TEST_F(RasDialerTest, FailuresHangUpAndGiveTheCode) {
  fake_->dialResult["Bad"] = 691;
  EXPECT_EQ(dialer_->Dial("Bad", "u", "p"), 691);
  EXPECT_EQ(dialer_->LastError(), 691);
  EXPECT_FALSE(dialer_->IsDialed());
  // A refused dial has still handed out a handle, so that handle is hung up. No status is queried,
  // because the line never began to come up.
  EXPECT_EQ(fake_->calls, (std::vector<std::string>{"dial Bad", "hangup 101"}));
  std::string log = dir_.ReadLog();
  EXPECT_NE(log.find("Error 691 dialing RAS-connection."), std::string::npos);
  EXPECT_NE(log.find("RAS-Error 691: Access denied"), std::string::npos);

  fake_->calls.clear();
  fake_->statusError = 628;  // the line drops while it comes up
  EXPECT_EQ(dialer_->Dial("Home", "u", "p"), 628);
  EXPECT_FALSE(dialer_->IsDialed());
  // The first status query already reports the error, which ends the wait. The handle is 101 again
  // because the call list was cleared before this dial.
  EXPECT_EQ(fake_->calls, (std::vector<std::string>{"dial Home", "status", "hangup 101"}));
  EXPECT_NE(dir_.ReadLog().find("Error.A 628 on dialing RAS-connection."), std::string::npos);
}

TEST_F(RasDialerTest, HangUpWritesStatisticsAndASecondDialHangsUpTheFirst) {
  // Having nothing to hang up counts as success and is merely logged.
  EXPECT_EQ(dialer_->HangUp(), 0);  // nothing at all to hang up
  EXPECT_NE(dir_.ReadLog().find("RAS-hangup ignored; no connection"), std::string::npos);

  ASSERT_EQ(dialer_->Dial("First", "u", "p"), 0);
  // Counted while the first line is up, so these amounts have to appear in the statistics for
  // First.
  CounterAdd(TCounter::NewsLoaded, 3);
  CounterAdd(TCounter::MailsIn, 1);
  CounterAdd(TCounter::BytesIn, 1000);
  ASSERT_EQ(dialer_->Dial("Second", "u", "p"), 0);
  // The second Dial hangs up 101 before it dials. It is the fifth call, so its handle is 105, and
  // one status query is enough because the prepared states are used up.
  EXPECT_EQ(fake_->calls,
            (std::vector<std::string>{"dial First", "status", "status", "hangup 101", "dial Second", "status"}));
  std::string stats;
  ASSERT_TRUE(platform::ReadFileText(LogsDir + "RasDial.log", &stats));
  // "yyyy/mm/dd hh:nn:ss Secs=0 Mails=1 Arts=3 A/s=... Bytes=1000 B/s=... RAS=First"
  ASSERT_GE(stats.size(), 20u);
  EXPECT_EQ(stats[4], '/');
  // Date and time take 10 + 1 + 8 = 19 characters, so the first field starts at index 19.
  EXPECT_EQ(stats.substr(19, 6), " Secs=");
  EXPECT_NE(stats.find(" Mails=1 Arts=3 A/s="), std::string::npos);
  EXPECT_NE(stats.find(" Bytes=1000 B/s="), std::string::npos);
  // " RAS=First" has 10 characters and the line end 2, which makes the 12 taken from the end.
  EXPECT_EQ(stats.substr(stats.size() - 12), " RAS=First\r\n");
  EXPECT_NE(dir_.ReadLog().find("Connection-stats: Secs="), std::string::npos);

  fake_->calls.clear();
  EXPECT_EQ(dialer_->HangUp(), 0);
  EXPECT_EQ(fake_->calls, (std::vector<std::string>{"hangup 105"}));
  EXPECT_EQ(dialer_->IPAddressText(), "");
  EXPECT_NE(dir_.ReadLog().find("RAS-connection closed."), std::string::npos);
}

TEST_F(RasDialerTest, TheSystemsActiveLineIsReportedAndHungUp) {
  fake_->system = {{7, "Outside", 1}};  // first connection not connected
  EXPECT_FALSE(dialer_->IsConnected());
  // With two connected lines the first one in the list is reported, and that is also the one hung
  // up below.
  fake_->system = {{7, "Outside", kRasConnected}, {8, "Other", kRasConnected}};
  std::string entry;
  EXPECT_EQ(dialer_->ActiveConnection(&entry), 7);
  EXPECT_EQ(entry, "Outside");
  EXPECT_TRUE(dialer_->IsConnected());
  EXPECT_EQ(dialer_->HangUp(), 0);
  EXPECT_EQ(fake_->calls, (std::vector<std::string>{"hangup 7"}));
  EXPECT_FALSE(platform::FileExists(LogsDir + "RasDial.log"));  // not ours: no statistics
  std::vector<std::string> names;
  EXPECT_TRUE(dialer_->Entries(&names));
  // The provider offers 40 names and the dialer returns 32 of them.
  EXPECT_EQ(names.size(), 32u);
}

TEST(RasDialer, StatisticsTextAndRates) {
  // A connection of 0 seconds counts as 0.01 seconds, so the rates stay finite.
  EXPECT_EQ(TRasDialer::StatisticsText(0, 1, 2, 50, "Home"),
            " Secs=0 Mails=1 Arts=2 A/s=300.0 Bytes=50 B/s=5000 RAS=Home");
  // One article in 4 seconds is 0.25 and appears as 0.2; 10 bytes in 4 seconds are 2.5 and appear
  // as 2.
  EXPECT_EQ(TRasDialer::StatisticsText(4, 0, 1, 10, "x"), " Secs=4 Mails=0 Arts=1 A/s=0.2 Bytes=10 B/s=2 RAS=x");
}

TEST(RasDialer, LoginSlots) {
  test::TTestMainDir dir;
  PasswordFile = new TPasswordFile(MainDir + "Password.!!!");
  std::string user = "$1", password;
  // A user name starting with "$" and an empty password ask for a lookup in the password store. If
  // that finds nothing, the call returns false, logs the missing slot and leaves the name as it
  // was.
  EXPECT_FALSE(ResolveLoginSlot(&user, &password));
  EXPECT_EQ(user, "$1");
  EXPECT_NE(dir.ReadLog().find("Missing username/password for \"$1\"!"), std::string::npos);
  // Once the slot is stored, the same call replaces both the user name and the password.
  PasswordFile->StoreEntry(false, "$1", "pw", "slot.user");
  EXPECT_TRUE(ResolveLoginSlot(&user, &password));
  EXPECT_EQ(user, "slot.user");
  EXPECT_EQ(password, "pw");
  user = "$1";
  password = "given";  // with a password the "$" name is a plain user name
  EXPECT_TRUE(ResolveLoginSlot(&user, &password));
  EXPECT_EQ(user, "$1");
  delete PasswordFile;
  PasswordFile = nullptr;
}

TEST(NmcliRasProvider, TerseFieldsAndExitCodes) {
  // Fields are separated by colons, and a backslash makes the next character literal: "My\: DSL"
  // stays one field and loses the backslash.
  EXPECT_EQ(TNmcliRasProvider::SplitTerse("My\\: DSL:pppoe:activated"),
            (std::vector<std::string>{"My: DSL", "pppoe", "activated"}));
  // An escaped backslash yields a single one, and the two colons at the end yield two empty
  // fields, so field positions stay fixed even when values are missing.
  EXPECT_EQ(TNmcliRasProvider::SplitTerse("a\\\\b::"), (std::vector<std::string>{"a\\b", "", ""}));
  EXPECT_EQ(TNmcliRasProvider::CodeOfExitStatus(0), 0);
  EXPECT_EQ(TNmcliRasProvider::CodeOfExitStatus(10), 623);
  // Negative values are not exit statuses a process can return, yet they are accepted here and get
  // codes of their own, distinct from those for 1, 4 and 10.
  EXPECT_EQ(TNmcliRasProvider::CodeOfExitStatus(-2), 638);
  EXPECT_EQ(TNmcliRasProvider::CodeOfExitStatus(4), 651);
  EXPECT_EQ(TNmcliRasProvider::CodeOfExitStatus(-1), 699);
  EXPECT_EQ(TNmcliRasProvider::CodeOfExitStatus(1), 601);
}

}  // namespace
}  // namespace tolvane
