#include <gtest/gtest.h>

#include <string>

#include "config/CfgTolvane.h"
#include "core/Globals.h"
#include "core/IniFile.h"
#include "core/Settings.h"
#include "platform/FileSystem.h"
#include "support/TestMainDir.h"

namespace tolvane {
namespace {

// Mail file numbers come from blocks reserved in "mail.number.lastused": consecutive names without a write per
// file, a stored value that never lies below a number handed out, and a changed stored value honoured at once.
TEST(MessageFileNumbers, MailNumbersAreReservedInBlocks) {
  test::TTestMainDir dir;
  TCfgTolvane cfg;
  TIniFile& ini = SettingsFile();
  for (int n = 1; n <= 70; ++n) {
    ASSERT_EQ(cfg.NewMessageFileName(MailOutDir, "mail"), MailOutDir + std::to_string(n) + ".msg");
    EXPECT_GE(ini.ReadInteger("Setup", "mail.number.lastused", 0), n);
  }
  EXPECT_EQ(ini.ReadInteger("Setup", "mail.number.lastused", 0), 128);  // the second block: 65..128
  // A name in use inside the block is skipped.
  ASSERT_TRUE(platform::WriteFileAtomic(MailOutDir + "71.msg", ""));
  EXPECT_EQ(cfg.NewMessageFileName(MailOutDir, "mail"), MailOutDir + "72.msg");
  // Someone sets the counter: the next number follows the new value.
  ini.WriteInteger("Setup", "mail.number.lastused", 500);
  EXPECT_EQ(cfg.NewMessageFileName(MailsDir, "mail"), MailsDir + "501.msg");
  EXPECT_EQ(ini.ReadInteger("Setup", "mail.number.lastused", 0), 564);
  // A new process (a restart) goes on after the reserved block: no number is handed out twice.
  TCfgTolvane restarted;
  EXPECT_EQ(restarted.NewMessageFileName(MailsDir, "mail"), MailsDir + "565.msg");
  // News numbers are still written one by one.
  EXPECT_EQ(cfg.NewMessageFileName(NewsOutDir, "news"), NewsOutDir + "1.msg");
  EXPECT_EQ(ini.ReadInteger("Setup", "news.number.lastused", 0), 1);
}

}  // namespace
}  // namespace tolvane
