// The settings table: its rows, reading values against their type and bounds, and reloads.
#include "core/Settings.h"

#include <gtest/gtest.h>

#include <set>

#include "core/Log.h"
#include "core/Utils.h"
#include "support/TestMainDir.h"

namespace tolvane {
namespace {

// Rows other code relies on: each key once, a value for every key LoadSettings reads, defaults within bounds.
TEST(SettingsTable, RowsAreWellFormed) {
  std::set<std::string> keys;
  for (const TSettingKey& row : SettingKeys()) {
    SCOPED_TRACE(row.key);
    EXPECT_TRUE(keys.insert(LowerCase(row.key)).second) << "key twice";
    EXPECT_EQ(FindSettingKey(UpperCase(row.key)), &row);
    EXPECT_NE(std::string(row.meaning), "");
    const int targets =
        (row.integer != nullptr) + (row.boolean != nullptr) + (row.textValue != nullptr) + (row.mask != nullptr);
    EXPECT_EQ(targets, row.use == TSettingUse::AtUse ? 0 : 1);
    EXPECT_LE(row.min, row.number);
    EXPECT_GE(row.max, row.number);
  }
  EXPECT_EQ(FindSettingKey("no.such.key"), nullptr);
}

// A value outside its bounds is read as the nearer bound, one that does not read as its type as the default;
// both with a warning naming the key and the value used.
TEST(SettingsTable, BoundsAndBadValues) {
  struct Row {
    const char* line;
    std::atomic<int32_t>* value;
    int32_t want;
    const char* warning;  // part of the warning, "" when none
  };
  const Row rows[] = {
      {"pull.pipeline=500", &Settings.pullPipeline, 64, "pull.pipeline=500: outside 1..64; 64 used"},
      {"pull.pipeline=0", &Settings.pullPipeline, 1, "outside 1..64; 1 used"},
      {"pop3.pipeline=-3", &Settings.pop3Pipeline, 1, "pop3.pipeline=-3: outside 1..64; 1 used"},
      {"pop3.pipeline=16", &Settings.pop3Pipeline, 16, ""},
      {"log.view.max=5", &LogViewMax, 10, "outside 10..9999; 10 used"},
      {"log.view.max=20000", &LogViewMax, 9999, "outside 10..9999; 9999 used"},
      {"mail.filter.toplines=-1", &Settings.mailFilterToplines, 0, "outside 0..10000; 0 used"},
      {"local.port.nntp=70000", &Settings.localPortNntp, 65535, "local.port.nntp=70000"},
      {"local.port.nntp=0x77", &Settings.localPortNntp, 119, ""},
      {"local.port.nntp=12ab", &Settings.localPortNntp, 119, "local.port.nntp=12ab: not a number; 119 used"},
      {"pull.limit=-5000", &Settings.pullLimit, -5000, ""},  // unbounded
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    test::TTestMainDir dir(std::string("[Setup]\r\n") + r.line + "\r\n");
    LoadSettings(TSettingsPart::All);
    EXPECT_EQ(r.value->load(), r.want);
    const std::string log = dir.ReadLog();
    if (*r.warning != '\0')
      EXPECT_NE(log.find(r.warning), std::string::npos) << log;
    else
      EXPECT_EQ(log.find("Tolvane.ini: [Setup]"), std::string::npos) << log;
  }
}

TEST(SettingsTable, BooleanWords) {
  struct Row {
    const char* value;
    bool want;
  };
  const Row rows[] = {{"1", true},    {"0", false},     {"2", true},  {"yes", true},  {"No", false},
                      {"TRUE", true}, {"false", false}, {"on", true}, {"off", false}, {"maybe", false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    test::TTestMainDir dir(std::string("[Setup]\r\nlocal.authreq.smtp=") + r.value + "\r\n");
    LoadSettings(TSettingsPart::All);
    EXPECT_EQ(Settings.localAuthReqSmtp.load(), r.want);  // "maybe": the default, with a warning
    EXPECT_EQ(dir.ReadLog().find("not a boolean") != std::string::npos, std::string(r.value) == "maybe");
  }
}

// "log.level" sets the file and view masks that have no key of their own.
TEST(SettingsTable, NamedLogLevel) {
  struct Row {
    const char* lines;
    uint16_t file, view;
    bool warned;
  };
  const Row rows[] = {
      {"log.level=debug", 0xC8C8, 0xC8C8, false},
      {"log.level=Error\r\nlog.view.mask=C880", 0x8000, 0xC880, false},
      {"log.level=warning", 0xC000, 0xC000, false},
      {"log.level=loud", 0xC8C0, 0xC880, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.lines);
    test::TTestMainDir dir(std::string("[Setup]\r\n") + r.lines + "\r\n");
    LoadSettings(TSettingsPart::All);
    EXPECT_EQ(LogFileMask, r.file);
    EXPECT_EQ(LogViewMask, r.view);
    LogFileMask = 0xC8C0;  // the warning reaches the file
    EXPECT_EQ(SettingsFileProblems(SettingsFile()).size(), r.warned ? 1u : 0u);
  }
}

// Removing a key and reloading gives its default, not the value read before: SMTP without AUTH again.
TEST(SettingsTable, RemovedKeyFallsBackToDefaultAtReload) {
  test::TTestMainDir dir("[Setup]\r\nlocal.authreq.esmtp=1\r\nlocal.smtp.sasl=PLAIN LOGIN\r\npull.pipeline=4\r\n");
  LoadSettings(TSettingsPart::All);
  EXPECT_TRUE(Settings.localAuthReqEsmtp);
  EXPECT_EQ(Settings.localSmtpSasl.Get(), "PLAIN LOGIN");
  EXPECT_EQ(Settings.pullPipeline, 4);
  for (const char* key : {"local.authreq.esmtp", "local.smtp.sasl", "pull.pipeline"})
    ASSERT_TRUE(SettingsFile().DeleteKey("Setup", key));
  LoadSettings(TSettingsPart::Local);  // the day's statistics are done, so only the Local part is read
  EXPECT_FALSE(Settings.localAuthReqEsmtp);
  EXPECT_EQ(Settings.localSmtpSasl.Get(), "LOGIN");
  EXPECT_EQ(Settings.pullPipeline, 4);  // the News part was not read
  LoadSettings(TSettingsPart::All);
  EXPECT_EQ(Settings.pullPipeline, 8);
}

TEST(SettingsTable, KeysReadAtUse) {
  test::TTestMainDir dir("[Setup]\r\nlocal.autostart.pop3=off\r\nnews.ext.out=txt\r\nnews.number.lastused=99999\r\n");
  EXPECT_TRUE(ReadSettingBool("local.autostart.nntp"));
  EXPECT_FALSE(ReadSettingBool("local.autostart.pop3"));
  EXPECT_EQ(ReadSettingText("news.ext.out"), "txt");
  EXPECT_EQ(ReadSettingText("mail.ext.out"), "msg");
  EXPECT_EQ(ReadSettingInteger("news.number.lastused"), 99999);
  EXPECT_THROW(ReadSettingBool("news.ext.out"), std::logic_error);  // a row of another type
}

}  // namespace
}  // namespace tolvane
