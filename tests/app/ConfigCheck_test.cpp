// The configuration check: each kind of mistake named with its file, a clean installation without any.
#include "app/ConfigCheck.h"

#include <gtest/gtest.h>

#include "core/Globals.h"
#include "platform/FileSystem.h"
#include "support/TestMainDir.h"

namespace tolvane {
namespace {

// Ends each message with a line feed, so one search covers the whole list and a failed check can
// print all of it.
std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// Each file but the server list holds a mistake, and several hold a correct line beside it, so the
// check must name the one and stay silent on the other. Where a value is replaced the message
// tells which one is used: 500 is cut to the upper limit 64, while "abc" falls back to port 119.
TEST(ConfigCheck, NamesEachMistakeWithItsFile) {
  test::TTestMainDir dir(
      "[Setup]\r\npull.pipeline=500\r\nlocal.port.nntp=abc\r\nlocal.authreq.esmtp=maybe\r\nlog.view.mask=xyz\r\n"
      "local.port.nntpp=119\r\nnews.addxhtrace=Trace\r\n[Directories]\r\nLog=x\r\n");
  const std::pair<const char*, const char*> files[] = {
      {"Server.hst", "news.example.org,119\r\n"},
      {"Pulls.hst", "de.test,news.example.org\r\nde.test,127.0.0.1\r\n"},
      {"SrvSMTP.hst", "..,25\r\n"},
      {"IPAccess.hst", "ALL,RW,127.0.0.1\r\nALL,XX,1.2.3.4\r\n"},
      {"Scores.hst", "[*]\r\n+10 Nosuchfield foo\r\n=-100 Subject *\r\n"},
      {"MailFilt.hst", "[*]\r\nfrobnicate Subject x\r\nkill Subject spam\r\n"},
  };
  for (const auto& [name, text] : files) ASSERT_TRUE(platform::WriteFileAtomic(MainDir + name, text));
  const std::string out = Joined(ConfigurationProblems());
  for (const char* want : {
           "Tolvane.ini: [Setup] pull.pipeline=500: outside 1..64; 64 used",
           "Tolvane.ini: [Setup] local.port.nntp=abc: not a number; 119 used",
           "Tolvane.ini: [Setup] local.authreq.esmtp=maybe: not a boolean",
           "Tolvane.ini: [Setup] log.view.mask=xyz: not a hexadecimal mask; 0000 used",
           "Tolvane.ini: [Setup] local.port.nntpp=119: unknown key",
           "Tolvane.ini: [Setup] news.addxhtrace=Trace:",
           "Tolvane.ini: [Directories] Log=x: unknown key",
           "Pulls.hst: de.test,127.0.0.1: server 127.0.0.1 is not in Server.hst",
           "SrvSMTP.hst: ..,25: name not usable as a directory name",
           "IPAccess.hst: Invalid line in IPAccess.hst: ALL,XX,1.2.3.4",
           "Scores.hst: Scorefile-line ignored: +10 Nosuchfield foo",
           "Scores.hst: Reason: invalid default-field \"Nosuchfield\"",
           "MailFilt.hst: Filter-line ignored: frobnicate Subject x",
       })
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  // Messages quote the line they complain about, so a correct line that turns up in the output was
  // reported by mistake.
  EXPECT_EQ(out.find("de.test,news.example.org"), std::string::npos) << out;
  for (const char* fine : {"ALL,RW,127.0.0.1", "=-100 Subject", "kill Subject spam"})
    EXPECT_EQ(out.find(fine), std::string::npos) << fine << "\n" << out;
}

TEST(ConfigCheck, CleanInstallationHasNone) {
  test::TTestMainDir dir(
      "[Setup]\r\npull.pipeline=16\r\nlocal.authreq.esmtp=yes\r\nLanguage=\r\n[Stats]\r\nLoad=3\r\n");
  ASSERT_TRUE(platform::WriteFileAtomic(MainDir + "Server.hst", "news.example.org,119\r\n"));
  ASSERT_TRUE(platform::WriteFileAtomic(MainDir + "Pulls.hst", "de.test,news.example.org\r\n"));
  // Comparing the joined text rather than a count makes a failure print the unexpected messages.
  EXPECT_EQ(Joined(ConfigurationProblems()), "");
}

}  // namespace
}  // namespace tolvane
