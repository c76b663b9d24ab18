/*
 * Tests how the lines of an access file become rules and how an address and a service are then
 * judged by them. Make writes a test's text to a file and builds a checker on it, with FakeIsLocal
 * deciding which addresses are the machine's own. ExpectCases asks GetAccess about a table of
 * addresses, and Logged returns the messages produced since the log was last cleared. IPv6
 * addresses go through GetAccess6, and the last test uses the process-wide instance instead.
 */
#include "accounts/IPAccessCheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/Globals.h"
#include "core/Log.h"
#include "platform/FileSystem.h"
#include "platform/NetNames.h"
#include "support/TempDir.h"

namespace tolvane {
namespace {

// An address in network byte order, built by hand: the first octet first in memory.
uint32_t Net(unsigned a, unsigned b, unsigned c, unsigned d) {
  // The octets are laid out as bytes and copied into the integer, so the result is in network
  // order whatever the machine's own byte order. The casts are needed because braces do not allow
  // a narrowing conversion.
  const unsigned char bytes[4] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                                  static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
  uint32_t v;
  std::memcpy(&v, bytes, sizeof v);
  return v;
}

const uint32_t kLanAddress = Net(10, 9, 8, 7);  // stands for the machine's own LAN address
// Fixing the answer here makes the tests independent of the network setup of the machine they run
// on.
bool FakeIsLocal(uint32_t addressNet) { return addressNet == Net(127, 0, 0, 1) || addressNet == kLanAddress; }

class IPAccessCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainDir = LogsDir = dir_.path();
    LogViewMask = 0xFFFF;
    LogViewMax = 100000;
    ClearLogDisplay();
  }
  // A check made from `text` as the file (nullptr: no file at all).
  std::unique_ptr<TIPAccessCheck> Make(const char* text) {
    const std::string path = dir_.path() + "IPAccess.hst";
    // A test may call Make twice; without the removal, a second call with nullptr would still find
    // the file of the first.
    platform::RemoveFile(path);
    if (text) {
      EXPECT_TRUE(platform::WriteFileAtomic(path, text));
    }
    return std::make_unique<TIPAccessCheck>(path, FakeIsLocal);
  }
  std::vector<std::string> Logged() {
    // The transfer comes first so that the snapshot includes lines still waiting to be displayed.
    // The part up to the first "} " is cut off, leaving the message to compare, and clearing
    // afterwards keeps these lines out of the next call.
    LogDisplayTransfer();
    std::vector<std::string> out;
    for (const TLogLine& l : LogDisplaySnapshot()) {
      const size_t at = l.text.find("} ");
      out.push_back(l.text.substr(at + 2));
    }
    ClearLogDisplay();
    return out;
  }
  test::TTempDir dir_;
};

struct TCase {
  uint32_t address;
  uint16_t service;
  // The expected access as a number: 0 for NA, 1 for RO, 2 for WO and 3 for RW.
  uint32_t want;
};

void ExpectCases(const TIPAccessCheck& check, std::initializer_list<TCase> cases) {
  for (const TCase& c : cases) {
    SCOPED_TRACE(TIPAccessCheck::Dotted(__builtin_bswap32(c.address)) + " service " + std::to_string(c.service));
    EXPECT_EQ(check.GetAccess(c.address, c.service), c.want);
  }
}

TEST_F(IPAccessCheckTest, DefaultRulesWithoutFile) {
  auto check = Make(nullptr);
  EXPECT_EQ(check->Rules().size(), 3u);
  EXPECT_EQ(check->LocalSubstitute(), 0x7F000001u);
  ExpectCases(*check, {
                          {Net(127, 0, 0, 1), kServiceNntp, 3},
                          {Net(127, 0, 0, 1), kServicePop3, 3},
                          {Net(127, 0, 0, 1), kServiceSmtp, 3},
                          {Net(127, 0, 0, 1), kServiceMail, 3},
                          {Net(127, 0, 0, 1), kServiceAll, 3},
                          {Net(10, 0, 0, 5), kServiceNntp, 0},
                          {Net(10, 0, 0, 5), kServiceSmtp, 0},
                          {Net(192, 168, 0, 0), kServicePop3, 3},
                          {Net(192, 168, 255, 255), kServiceSmtp, 3},
                          {Net(192, 169, 0, 0), kServiceSmtp, 0},
                          {Net(127, 0, 0, 2), kServiceNntp, 0},
                          {kLanAddress, kServiceNntp, 3},  // the machine's own address counts as 127.0.0.1
                      });
  const std::vector<std::string> lines = Logged();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "IP-Access: Treat local IP 10.9.8.7 like 127.0.0.1"), lines.end());
}

TEST_F(IPAccessCheckTest, TheMachinesOwnAddressIsLocal) {
  TIPAccessCheck check(dir_.path() + "missing.hst");  // the resolver decides what is local
  EXPECT_EQ(check.GetAccess(platform::LocalIPAddress(), kServiceNntp), 3u);
}

TEST_F(IPAccessCheckTest, AFileRuleReplacesTheDefaults) {
  auto check = Make("POP3,RO,10.0.0.0,10.255.255.255\r\n");
  ExpectCases(*check, {
                          {Net(10, 1, 2, 3), kServicePop3, 1},
                          {Net(10, 1, 2, 3), kServiceSmtp, 0},
                          {Net(10, 1, 2, 3), kServiceMail, 0},  // a POP3 rule does not cover POP3+SMTP
                          {Net(127, 0, 0, 1), kServicePop3, 0},
                          {Net(127, 0, 0, 1), kServiceNntp, 0},
                          {Net(192, 168, 1, 1), kServicePop3, 0},
                          {kLanAddress, kServicePop3, 1},  // no substitute: the LAN address is taken as it is
                      });
}

TEST_F(IPAccessCheckTest, RuleForms) {
  auto check = Make(
      "; leading comment\n"
      "\n"
      "   \t  \n"
      "NNTP,NA,192.168.1.7\r\n"
      "mail , wo , 10.0.0.1 , 10.0.0.20 ; writers\r\n"
      "SMTP,RW,172.16.0.9   # one address only\r\n"
      "ALL,RW,192.168.0.0,192.168.255.255\r\n"
      "all,rw,local,192.168.3.3\r\n");
  EXPECT_EQ(check->Rules().size(), 4u);
  EXPECT_EQ(check->LocalSubstitute(), 0xC0A80303u);
  ExpectCases(*check, {
                          {Net(192, 168, 1, 7), kServiceNntp, 0},  // first match wins
                          {Net(192, 168, 1, 7), kServicePop3, 3},
                          {Net(192, 168, 1, 8), kServiceNntp, 3},
                          {Net(10, 0, 0, 1), kServicePop3, 2},  // MAIL covers POP3 and SMTP
                          {Net(10, 0, 0, 20), kServiceSmtp, 2},
                          {Net(10, 0, 0, 20), kServiceMail, 2},
                          {Net(10, 0, 0, 21), kServiceSmtp, 0},
                          {Net(10, 0, 0, 5), kServiceNntp, 0},
                          {Net(172, 16, 0, 9), kServiceSmtp, 3},
                          {Net(172, 16, 0, 8), kServiceSmtp, 0},
                          {Net(172, 16, 0, 10), kServiceSmtp, 0},
                          {Net(127, 0, 0, 1), kServiceNntp, 0},  // loopback is never substituted
                          {kLanAddress, kServiceNntp, 3},        // treated like 192.168.3.3
                      });
}

TEST_F(IPAccessCheckTest, InvalidLinesAreLoggedAndSkipped) {
  const char* const bad[] = {
      "NNTP,RW,10.0.0.9,10.0.0.1",
      "NEWS,RW,10.0.0.1",
      "NNTP,XX,10.0.0.1",
      "NNTP,RW,",
      "NNTP,RW,10.0.0.1,",
      "NNTP,RW",
      "NNTP",
      "LOCAL,RW,LOCAL,1.2.3.4",
  };
  std::string text;
  for (const char* line : bad) text += std::string(line) + "\r\n";
  // One valid rule at the end keeps the defaults out, so the count of 1 shows that no bad line
  // became a rule.
  text += "NNTP,RO,10.0.0.1\r\n";
  auto check = Make(text.c_str());
  EXPECT_EQ(check->Rules().size(), 1u);
  ExpectCases(*check, {{Net(10, 0, 0, 1), kServiceNntp, 1}, {Net(10, 0, 0, 9), kServiceNntp, 0}});
  const std::vector<std::string> lines = Logged();
  for (const char* line : bad) {
    SCOPED_TRACE(line);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Invalid line in IPAccess.hst: " + std::string(line)), 1);
  }
}

TEST_F(IPAccessCheckTest, IPv6RulesAndTheIPv4RulesForIPv6Clients) {
  auto check = Make(
      "NNTP,RO,2001:db8::10,2001:db8::1f\r\n"
      "ALL,RW,2001:db8::,2001:db8::ffff:ffff\r\n"
      "ALL,RW,127.0.0.1\r\n"
      "POP3,RO,10.0.0.1\r\n"
      "ALL,NA,0.0.0.0,255.255.255.255\r\n"
      // Invalid: scoped, reversed, mixed kinds, not an address.
      "ALL,RW,fe80::1%eth0\r\n"
      "ALL,RW,2001:db8::9,2001:db8::1\r\n"
      "ALL,RW,10.0.0.1,2001:db8::1\r\n"
      "ALL,RW,2001:db8:::1\r\n");
  EXPECT_EQ(check->Rules().size(), 5u);
  struct Row {
    const char* address;
    uint16_t service;
    uint32_t want;
  };
  const Row rows[] = {
      {"2001:db8::15", kServiceNntp, kAccessRead},        // the first covering rule decides
      {"2001:db8::15", kServicePop3, kAccessReadWrite},   // the NNTP rule does not cover POP3
      {"2001:db8::1:0", kServiceSmtp, kAccessReadWrite},  // the wider range
      {"2001:db9::1", kServiceNntp, kAccessNone},         // no IPv4 rule covers an IPv6 address
      {"::1", kServiceSmtp, kAccessReadWrite},            // loopback: the rules of 127.0.0.1
      {"::ffff:10.0.0.1", kServicePop3, kAccessRead},     // IPv4-mapped: its IPv4 rules
      {"::ffff:10.0.0.1", kServiceNntp, kAccessNone},
      {"::ffff:127.0.0.1", kServiceNntp, kAccessReadWrite},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.address) + " service " + std::to_string(r.service));
    std::array<uint8_t, 16> a{};
    ASSERT_TRUE(platform::ParseIPv6(r.address, &a));
    EXPECT_EQ(check->GetAccess6(a, r.service), r.want);
  }
  const std::vector<std::string> lines = Logged();
  for (const char* bad : {"ALL,RW,fe80::1%eth0", "ALL,RW,2001:db8::9,2001:db8::1", "ALL,RW,10.0.0.1,2001:db8::1",
                          "ALL,RW,2001:db8:::1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Invalid line in IPAccess.hst: " + std::string(bad)), 1);
  }
  // The default rules admit "::1" as they admit 127.0.0.1, and no other IPv6 address.
  auto defaults = Make(nullptr);
  std::array<uint8_t, 16> a{};
  ASSERT_TRUE(platform::ParseIPv6("::1", &a));
  EXPECT_EQ(defaults->GetAccess6(a, kServiceNntp), kAccessReadWrite);
  ASSERT_TRUE(platform::ParseIPv6("2001:db8::1", &a));
  EXPECT_EQ(defaults->GetAccess6(a, kServiceNntp), kAccessNone);
}

TEST_F(IPAccessCheckTest, OnlyInvalidLinesOrOnlyLocalGiveTheDefaults) {
  for (const char* text : {"NNTP,RW,10.0.0.9,10.0.0.1\r\n", "ALL,NA,LOCAL\r\n", "# nothing\r\n"}) {
    SCOPED_TRACE(text);
    auto check = Make(text);
    EXPECT_EQ(check->Rules().size(), 3u);
    EXPECT_EQ(check->LocalSubstitute(), 0x7F000001u);
    ExpectCases(*check, {{Net(127, 0, 0, 1), kServiceAll, 3}, {Net(10, 0, 0, 5), kServiceNntp, 0}});
  }
}

TEST_F(IPAccessCheckTest, LocalWithoutAddressClearsTheSubstitute) {
  auto check = Make("ALL,NA,LOCAL,127.0.0.1\r\nALL,NA,LOCAL\r\nALL,RW,127.0.0.1\r\n");
  EXPECT_EQ(check->LocalSubstitute(), 0u);
  ExpectCases(*check, {{kLanAddress, kServiceNntp, 0}, {Net(127, 0, 0, 1), kServiceNntp, 3}});
}

TEST(IPAccessCheckParse, Dotted) {
  struct Row {
    const char* text;
    uint32_t want;
  };
  // Missing or unreadable parts count as 0 and a fifth part is ignored. Only the low eight bits of
  // a part are kept: 300 is 0x12C and becomes 0x2C, 256 becomes 0.
  const Row rows[] = {
      {"127.0.0.1", 0x7F000001},
      {"0.0.0.0", 0},
      {"255.255.255.255", 0xFFFFFFFF},
      {"1.2.3", 0x01020300},
      {"1", 0x01000000},
      {"", 0},
      {"a.b.c.d", 0},
      {"1.x.3.4", 0x01000304},
      {"1.2.3.300", 0x0102032C},
      {"256.1.1.1", 0x00010101},
      {"1.2.3.4.5", 0x01020304},
      {"10..0.1", 0x0A000001},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(TIPAccessCheck::ParseDotted(r.text), r.want);
  }
  EXPECT_EQ(TIPAccessCheck::Dotted(0xC0A80107), "192.168.1.7");
}

TEST_F(IPAccessCheckTest, ProcessWideInstanceReadsMainDir) {
  // The file has to be in place before CreateIPAccessCheck, which reads it.
  ASSERT_TRUE(platform::WriteFileAtomic(MainDir + "IPAccess.hst", "NNTP,RO,127.0.0.1\r\n"));
  CreateIPAccessCheck();
  EXPECT_EQ(IPAccessCheck()->GetAccess(Net(127, 0, 0, 1), kServiceNntp), 1u);
  EXPECT_EQ(IPAccessCheck()->GetAccess(Net(127, 0, 0, 1), kServiceSmtp), 0u);
  // Read once: a later change of the file needs a new start.
  ASSERT_TRUE(platform::WriteFileAtomic(MainDir + "IPAccess.hst", "NNTP,RW,127.0.0.1\r\n"));
  EXPECT_EQ(IPAccessCheck()->GetAccess(Net(127, 0, 0, 1), kServiceNntp), 1u);
}

}  // namespace
}  // namespace tolvane
