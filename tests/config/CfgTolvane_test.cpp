/*
 * Checks how the list files and the ini files of servers and groups turn into the server, group
 * and pull queries of TCfgTolvane. A test writes its files below a temporary main directory first
 * and then builds the object, whose constructor loads the lists and creates directories. List
 * changes need LoadGroups, LoadAll or LoadSettings to be seen, whereas the tests change Server.ini
 * values and settings afterwards and expect the next query to use them. Indexes in the
 * expectations follow the sorted order of the lists, not the order in the files. Refused names and
 * chosen servers are checked through the log as well.
 */
#include "config/CfgTolvane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "accounts/PasswordFile.h"
#include "app/ProcessObjects.h"
#include "config/ConfigList.h"
#include "core/Globals.h"
#include "core/IniFile.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "platform/FileSystem.h"
#include "support/TestMainDir.h"

namespace tolvane {
namespace {

// The tests count on these being eight distinct names: they are what an empty group list grows to.
const std::vector<std::string> kInternal = {"internal.misc",         "internal.postok",       "internal.posterrors",
                                            "internal.statistics",   "internal.cancelnotify", "internal.newgroups",
                                            "internal.unknowngroup", "internal.pullerrors"};

// A failed ASSERT leaves just this helper; the test itself goes on and reports the file name.
void Write(const std::string& name, const std::string& text) {
  ASSERT_TRUE(platform::WriteFileAtomic(MainDir + name, text)) << name;
}

// Creates the directory itself, because tests call it before the TCfgTolvane that would create it
// exists.
void WriteServerIni(const std::string& server, const std::string& text) {
  ASSERT_TRUE(platform::ForceDirectories(ServerDir + server + "/"));
  ASSERT_TRUE(platform::WriteFileAtomic(ServerDir + server + "/Server.ini", text));
}

class CfgTolvaneTest : public ::testing::Test {
 protected:
  // Sets the low sixteen bits of the mask so that entries of many kinds reach the log file the
  // tests search.
  void SetUp() override { LogFileMask = 0xFFFF; }
  test::TTestMainDir dir_;
};

TEST(ConfigList, LoadsSortedWithoutDuplicatesOrBlankLines) {
  test::TTempDir dir;
  // Nine lines, of which two are blank and two repeat an earlier line in another case, leave five.
  // Surrounding spaces are trimmed, and both CR LF and a bare LF end a line.
  ASSERT_TRUE(platform::WriteFileAtomic(dir.path() + "l.hst",
                                        "zeta,1\r\n\r\n  Alpha \r\nalpha\nBeta,,x\r\n \t \r\nalpha,2\nZETA,1\n,"));
  TConfigList l;
  ASSERT_TRUE(l.LoadFromFile(dir.path() + "l.hst"));
  ASSERT_EQ(l.Count(), 5);
  // A lone comma is not a blank line: it stays as an entry with two empty fields.
  EXPECT_EQ(l.Line(0), ",");
  EXPECT_EQ(l.Line(1), "Alpha");  // the first spelling wins
  // Duplicates are judged by the whole line, so this stays beside "Alpha" although the first field
  // is the same.
  EXPECT_EQ(l.Line(2), "alpha,2");
  EXPECT_EQ(l.Line(3), "Beta,,x");
  EXPECT_EQ(l.Line(4), "zeta,1");
  // "Beta,,x" has the fields "Beta", "" and "x". The default stands in for a missing field, not
  // for an empty one.
  EXPECT_EQ(l.Field(3, 1, "def"), "");  // empty fields are kept
  EXPECT_EQ(l.Field(3, 2, "def"), "x");
  EXPECT_EQ(l.Field(1, 1, "def"), "def");
  EXPECT_EQ(l.Field(-1, 0, "def"), "def");
  EXPECT_EQ(l.Field(99, 0, "def"), "def");
  EXPECT_EQ(l.Line(99), "");
  // Find compares the whole line, IndexOfName the first field; both ignore case.
  EXPECT_EQ(l.Find("ZETA,1"), 4);
  EXPECT_EQ(l.IndexOfName("ALPHA"), 1);
  // A failed load also empties the list, so entries of the earlier file do not linger.
  EXPECT_FALSE(l.LoadFromFile(dir.path() + "missing.hst"));
  EXPECT_EQ(l.Count(), 0);
}

TEST_F(CfgTolvaneTest, NewsServersAndTheirDirectories) {
  // Of these lines three remain: the second spelling of news.a.example is a duplicate, the blank
  // and nameless ones are dropped, and the names starting with a dot are refused.
  Write("Server.hst",
        "news.b.example,119\r\nnews.a.example\r\nNEWS.A.EXAMPLE\r\nnews.a.example,563\r\n\r\n,119\r\n../evil,119\r\n"
        ".hidden\r\n");
  TCfgTolvane cfg(kInternal);
  ASSERT_EQ(cfg.ServerCount(), 3);
  EXPECT_EQ(cfg.ServerName(0), "news.a.example");
  // Without a port in the file the service name "nntp" is returned, as it is for an index out of
  // range.
  EXPECT_EQ(cfg.ServerPort(0), "nntp");
  EXPECT_EQ(cfg.ServerPort(1), "563");
  EXPECT_EQ(cfg.ServerPort(2), "119");
  EXPECT_EQ(cfg.ServerPort(-1), "nntp");
  EXPECT_EQ(cfg.ServerPort(3), "nntp");
  EXPECT_EQ(cfg.ServerName(3), "");
  EXPECT_EQ(cfg.ServerPath(2), ServerDir + "news.b.example/");
  // A port in the query is ignored. With two entries for news.a.example, the next line gets the
  // first of them.
  EXPECT_EQ(cfg.ServerIndex("NEWS.B.example,999"), 2);
  EXPECT_EQ(cfg.ServerIndex("news.a.example"), 0);
  EXPECT_EQ(cfg.ServerIndex("other"), -1);
  EXPECT_EQ(cfg.ServerIndex(""), -1);
  EXPECT_TRUE(platform::DirectoryExists(ServerDir + "news.a.example/"));
  EXPECT_TRUE(platform::DirectoryExists(ServerDir + "news.b.example/"));
  std::vector<std::string> entries = platform::ListDirectory(ServerDir);
  // Three servers but two directories: the entries for news.a.example differ in the port alone and
  // share one.
  EXPECT_EQ(entries.size(), 2u);  // no directory for the refused names
  EXPECT_FALSE(platform::DirectoryExists(MainDir + "evil"));
  const std::string log = dir_.ReadLog();
  EXPECT_NE(log.find("Refused server name \"../evil\" in Server.hst"), std::string::npos);
  EXPECT_NE(log.find("Refused server name \".hidden\""), std::string::npos);
  EXPECT_TRUE(platform::DirectoryExists(MailsDir + "admin/"));
}

TEST_F(CfgTolvaneTest, GroupsGetTheInternalGroupsWrittenBack) {
  TCfgTolvane cfg(kInternal);  // no "Groups.hst" at all
  // With no group file, the list consists of the internal groups, which are also saved and given
  // directories.
  EXPECT_EQ(cfg.GroupCount(), 8);
  TConfigList onDisk;
  ASSERT_TRUE(onDisk.LoadFromFile(MainDir + "Groups.hst"));
  EXPECT_EQ(onDisk.Count(), 8);
  EXPECT_TRUE(platform::DirectoryExists(GroupsDir + "internal.pullerrors/"));

  // This drops the internal groups from the file. The reload adds them again: two usable names
  // plus eight make ten, and the third name is refused because it would lead out of the groups
  // directory.
  Write("Groups.hst", "de.test,some note\r\nalt.Test\r\n../../etc\r\n");
  cfg.LoadGroups();
  EXPECT_EQ(cfg.GroupCount(), 10);
  EXPECT_EQ(cfg.GroupName(0), "alt.Test");
  EXPECT_EQ(cfg.GroupIndex("ALT.TEST"), 0);
  EXPECT_EQ(cfg.GroupIndex("de.test"), 1);
  EXPECT_EQ(cfg.GroupIndex("de.test,some note"), -1);  // exact name
  EXPECT_EQ(cfg.GroupPath(1), GroupsDir + "de.test/");
  EXPECT_FALSE(platform::DirectoryExists(GroupsDir + "../../etc/"));
  EXPECT_NE(dir_.ReadLog().find("Refused group name \"../../etc\""), std::string::npos);

  // A file that already holds the internal groups is not rewritten.
  const int64_t before = platform::FileModifiedUnix(MainDir + "Groups.hst");
  // Content and modification time are both compared, since writing the same text again would leave
  // the content equal.
  std::string text;
  ASSERT_TRUE(platform::ReadFileText(MainDir + "Groups.hst", &text));
  cfg.LoadGroups();
  std::string after;
  ASSERT_TRUE(platform::ReadFileText(MainDir + "Groups.hst", &after));
  EXPECT_EQ(text, after);
  EXPECT_EQ(before, platform::FileModifiedUnix(MainDir + "Groups.hst"));
}

TEST_F(CfgTolvaneTest, PullsAndReadOnlyServers) {
  Write("Server.hst", "a.example\r\nb.example\r\nro.example\r\n");
  // The first two lines differ in the server, so both count. The last is refused for its server
  // name, which leaves three pulls and none for x.y.
  Write("Pulls.hst", "de.test,a.example\r\nDE.TEST,B.EXAMPLE\r\nalt.test,ro.example\r\nx.y,../evil\r\n");
  WriteServerIni("ro.example", "[Setup]\r\nReadOnly=1\r\n");
  WriteServerIni("b.example", "[Setup]\r\nReadOnly=0\r\n");
  TCfgTolvane cfg(kInternal);
  EXPECT_EQ(cfg.PullCount(), 3);
  EXPECT_TRUE(cfg.HasPull("De.Test"));
  EXPECT_FALSE(cfg.HasPull("x.y"));
  EXPECT_TRUE(cfg.PullExists("A.EXAMPLE", "de.test"));
  EXPECT_FALSE(cfg.PullExists("a.example", "alt.test"));
  EXPECT_TRUE(cfg.ServerIsReadOnly("ro.example"));
  EXPECT_FALSE(cfg.ServerIsReadOnly("b.example"));
  EXPECT_FALSE(cfg.ServerIsReadOnly("a.example"));  // no "Server.ini"
  EXPECT_FALSE(cfg.ServerIsReadOnly("../ro.example"));
  EXPECT_TRUE(cfg.PullExists("ro.example", "alt.test"));
  // The pull exists, as the line before shows, but a read-only server takes no posts.
  EXPECT_FALSE(cfg.MayPostVia("ro.example", "alt.test"));
  EXPECT_TRUE(cfg.MayPostVia("b.example", "de.test"));
}

// Mistakes of the list files and of transfer server lists are named in the log.
TEST_F(CfgTolvaneTest, PullsOfUnknownServersAndServerListsMatchingNothing) {
  Write("Server.hst", "news.example,1119\r\nplain.example\r\n");
  Write("SrvPOP3.hst", "pop.example,1110\r\n");
  Write("Pulls.hst", "de.test,news.example\r\nde.test,127.0.0.1\r\n");
  TCfgTolvane cfg(kInternal);
  EXPECT_EQ(cfg.PullCount(), 2);  // kept: the server may be added later
  EXPECT_NE(dir_.ReadLog().find("Pulls.hst: de.test,127.0.0.1: server 127.0.0.1 is not in Server.hst"),
            std::string::npos);
  // The pull names the server without its port 1119 and still counts as known: the name alone
  // decides here.
  EXPECT_EQ(dir_.ReadLog().find("de.test,news.example:"), std::string::npos);
  // Entries must match name and port, regardless of case. News and POP3 servers are both searched,
  // plain.example matches through its default port "nntp", and the empty entries between
  // semicolons are skipped.
  EXPECT_EQ(cfg.WarnUnmatchedServerFilter("News.Example,1119; pop.example,1110;plain.example,nntp;;"),
            std::vector<std::string>{});
  // news.example is listed with port 1119, so the name alone matches nothing here, unlike in the
  // pull list.
  EXPECT_EQ(cfg.WarnUnmatchedServerFilter("news.example;pop.example,1110;x,1"),
            (std::vector<std::string>{"news.example", "x,1"}));
  EXPECT_NE(dir_.ReadLog().find("Server list entry \"news.example\" matches no server (entries are name,port"),
            std::string::npos);
}

TEST_F(CfgTolvaneTest, PostingServerOfAGroup) {
  Write("Server.hst", "a.example\r\nb.example\r\nro.example\r\n");
  Write("Pulls.hst", "g.two,a.example\r\ng.two,b.example\r\ng.ro,ro.example\r\ng.ro,a.example\r\n");
  WriteServerIni("ro.example", "[Setup]\r\nReadOnly=1\r\n");
  TCfgTolvane cfg(kInternal);
  // Stores the server in the group's data.ini. An empty string is written too, which clears what
  // the row before left there.
  auto setGroupServer = [](const std::string& group, const std::string& server) {
    ASSERT_TRUE(platform::ForceDirectories(GroupsDir + group + "/"));
    TIniFile(GroupsDir + group + "/data.ini").WriteString("Setup", "postserver", server);
  };
  struct Row {
    const char *group, *preferred, *groupServer, *want, *note;
  };
  // The group's own server wins over the preferred one, and that over the first pull server in
  // sorted order. A candidate is passed over if it has no pull for the group, like other.example,
  // or is read-only, like ro.example. Without pulls, as for g.local, the preferred server is not
  // used either and the result is empty.
  const Row rows[] = {
      {"g.two", "", "", "a.example", " (is a pullserver for group)"},
      {"g.two", "b.example,119", "", "b.example", " (is preferred postserver)"},
      {"g.two", "b.example", "a.example,119", "a.example", " (is group-specified postserver)"},
      {"g.two", "a.example", "b.example", "b.example", " (is group-specified postserver)"},
      {"g.two", "other.example", "", "a.example", " (is a pullserver for group)"},
      {"g.ro", "ro.example", "", "a.example", " (is a pullserver for group)"},
      {"g.ro", "", "ro.example", "a.example", " (is a pullserver for group)"},
      {"g.local", "a.example", "", "", "(no pullserver, maybe local)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.group) + " preferred=" + r.preferred + " group=" + r.groupServer);
    // Set again for each row, so no preference carries over from the one before.
    Settings.preferredPostServer.Set(r.preferred);
    setGroupServer(r.group, r.groupServer);
    std::string note;
    EXPECT_EQ(cfg.PostServer(r.group, &note), r.want);
    EXPECT_EQ(note, r.note);
  }
  EXPECT_NE(dir_.ReadLog().find("g.two->a.example (is group-specified postserver)"), std::string::npos);
}

TEST_F(CfgTolvaneTest, AllowedThreadsAndRunningThreads) {
  Write("Server.hst", "big.example\r\nneg.example\r\nnone.example\r\ntwo.example\r\n");
  WriteServerIni("big.example", "[Pull]\r\nThreads=9\r\n");
  WriteServerIni("neg.example", "[Pull]\r\nThreads=-3\r\n");
  WriteServerIni("two.example", "[Pull]\r\nThreads=2\r\n");
  TCfgTolvane cfg(kInternal);
  const int big = cfg.ServerIndex("big.example"), neg = cfg.ServerIndex("neg.example"),
            none = cfg.ServerIndex("none.example"), two = cfg.ServerIndex("two.example");
  // The configured 9 is capped at 4, and -3 below is raised to 0.
  EXPECT_EQ(cfg.ServerAllowedThreads(big, false), 4);
  EXPECT_EQ(cfg.ServerAllowedThreads(neg, false), 0);
  EXPECT_EQ(cfg.ServerAllowedThreads(none, false), 1);  // directory without "Server.ini"
  EXPECT_EQ(cfg.ServerAllowedThreads(two, false), 2);
  EXPECT_EQ(cfg.ServerAllowedThreads(two, true), 0);  // no job list: nothing queued
  cfg.SetQueuedJobsCounter([](const std::string& server) { return server == "big.example" ? 3 : 1; });
  // With true the limit is also held to the queued jobs: the smaller of 4 and 3 here, of 2 and 1
  // on the next line.
  EXPECT_EQ(cfg.ServerAllowedThreads(big, true), 3);
  EXPECT_EQ(cfg.ServerAllowedThreads(two, true), 1);

  // Entering goes by the configured 2, not by the one queued job, so the second enter succeeds and
  // the third is refused.
  EXPECT_TRUE(cfg.ServerThreadEnter(two));
  EXPECT_TRUE(cfg.ServerThreadEnter(two));
  EXPECT_FALSE(cfg.ServerThreadEnter(two));
  EXPECT_EQ(cfg.ServerThreadCount(two), 2);
  // An allowance of 0 lets no thread in.
  EXPECT_FALSE(cfg.ServerThreadEnter(neg));
  cfg.ServerThreadLeave(two);
  EXPECT_TRUE(cfg.ServerThreadEnter(two));
  // Two threads are inside at this point, so the count goes 2, 1, 0 and the third leave has
  // nothing to take off.
  cfg.ServerThreadLeave(two);
  cfg.ServerThreadLeave(two);
  cfg.ServerThreadLeave(two);  // never below 0
  EXPECT_EQ(cfg.ServerThreadCount(two), 0);
  EXPECT_FALSE(cfg.ServerThreadEnter(-1));
}

TEST_F(CfgTolvaneTest, Pop3AndSmtpServers) {
  // The slash makes a second account on the same host. It is replaced by a hyphen in the directory
  // name, so that both accounts have a directory directly below ServerDir.
  Write("SrvPOP3.hst", "pop.example/second,995\r\npop.example\r\n..\r\n");
  Write("SrvSMTP.hst", "smtp.example,587\r\nmail.example\r\n");
  TCfgTolvane cfg(kInternal);
  ASSERT_EQ(cfg.Pop3Count(), 2);
  EXPECT_EQ(cfg.Pop3Name(1), "pop.example/second");
  EXPECT_EQ(cfg.Pop3Port(1), "995");
  EXPECT_EQ(cfg.Pop3Port(0), "pop3");
  EXPECT_EQ(cfg.Pop3Path(1), ServerDir + "pop.example-second/");
  EXPECT_TRUE(platform::DirectoryExists(ServerDir + "pop.example-second/"));
  EXPECT_EQ(cfg.Pop3Index("POP.EXAMPLE/SECOND,1"), 1);
  EXPECT_EQ(cfg.Pop3Index(""), -1);
  // Defaults without a Server.ini: mail goes to admin, and the filter section is "*".
  EXPECT_EQ(cfg.Pop3LocalUser(0), "admin");
  EXPECT_EQ(cfg.Pop3FilterSection(0), "*");
  ASSERT_TRUE(
      platform::WriteFileAtomic(cfg.Pop3Path(1) + "Server.ini", "[POP3]\r\nLocalUser=joe\r\nFilterSection=F\r\n"));
  // The file was written after the lists were loaded, and no reload is needed for it to count.
  EXPECT_EQ(cfg.Pop3LocalUser(1), "joe");
  EXPECT_EQ(cfg.Pop3FilterSection(1), "F");
  EXPECT_TRUE(cfg.Pop3LeaveOnServer(0));  // "?" by default: the global setting
  Settings.mailLeaveOnServer = false;
  EXPECT_FALSE(cfg.Pop3LeaveOnServer(0));
  ASSERT_TRUE(platform::WriteFileAtomic(cfg.Pop3Path(0) + "Server.ini", "[POP3]\r\nLeaveOnServer=1\r\n"));
  // The server's own 1 wins over the global setting, which is false by now.
  EXPECT_TRUE(cfg.Pop3LeaveOnServer(0));
  ASSERT_EQ(cfg.SmtpCount(), 2);
  EXPECT_FALSE(cfg.SmtpNeedsAuth(1));
  ASSERT_TRUE(platform::WriteFileAtomic(cfg.SmtpPath(1) + "Server.ini", "[SMTP]\r\nAUTH=1\r\n"));
  EXPECT_TRUE(cfg.SmtpNeedsAuth(1));
  // Sorting puts mail.example before smtp.example, although the file lists them the other way
  // round.
  EXPECT_EQ(cfg.SmtpName(0), "mail.example");
  EXPECT_EQ(cfg.SmtpPort(0), "smtp");
  EXPECT_EQ(cfg.SmtpPort(1), "587");
  EXPECT_EQ(cfg.SmtpIndex("Smtp.Example"), 1);
  EXPECT_EQ(cfg.SmtpPath(1), ServerDir + "smtp.example/");
}

TEST_F(CfgTolvaneTest, ServerTimeoutsFallBackToTheGlobalSettings) {
  Write("Server.hst", "a.example\r\nb.example\r\nc.example\r\n");
  // An empty value and one that is not a number both fall back to the global setting, separately
  // for each timeout: server 0 keeps its 30 but takes 222 for commands.
  WriteServerIni("a.example", "[Setup]\r\nRemoteTimeoutConnect=30\r\nRemoteTimeoutCommand=\r\n");
  WriteServerIni("b.example", "[Setup]\r\nRemoteTimeoutConnect=x\r\nRemoteTimeoutCommand=7\r\n");
  TCfgTolvane cfg(kInternal);
  // Set after the object was built: the fallback is read at the time of the query.
  Settings.remoteTimeoutConnect = 111;
  Settings.remoteTimeoutCommand = 222;
  EXPECT_EQ(TCfgTolvane::RemoteTimeoutConnect(cfg.ServerPath(0)), 30);
  EXPECT_EQ(TCfgTolvane::RemoteTimeoutCommand(cfg.ServerPath(0)), 222);
  EXPECT_EQ(TCfgTolvane::RemoteTimeoutConnect(cfg.ServerPath(1)), 111);
  EXPECT_EQ(TCfgTolvane::RemoteTimeoutCommand(cfg.ServerPath(1)), 7);
  EXPECT_EQ(TCfgTolvane::RemoteTimeoutConnect(cfg.ServerPath(2)), 111);  // no "Server.ini"
}

TEST_F(CfgTolvaneTest, LoginsComeFromThePasswordStore) {
  Write("Server.hst", "news.example\r\nfree.example\r\n");
  TCfgTolvane cfg(kInternal);
  TPasswordFile store(MainDir + "Password.!!!");
  // The global points at a local object, so it has to go back to null before the test returns and
  // store is destroyed.
  PasswordFile = &store;
  store.StoreEntry(true, "news.example", "pw", "joe");
  std::string user, password;
  EXPECT_TRUE(cfg.ServerUserPassword(cfg.ServerIndex("news.example"), &user, &password));
  EXPECT_EQ(user + "/" + password, "joe/pw");
  // A server without a stored login is no error: the call succeeds and clears the strings that
  // still hold the previous login.
  EXPECT_TRUE(cfg.ServerUserPassword(cfg.ServerIndex("free.example"), &user, &password));
  EXPECT_EQ(user + password, "");
  // An index outside the list is the case that returns false.
  EXPECT_FALSE(cfg.ServerUserPassword(7, &user, &password));
  PasswordFile = nullptr;
}

TEST_F(CfgTolvaneTest, NewMessageFileNames) {
  TCfgTolvane cfg(kInternal);
  TIniFile& ini = SettingsFile();
  const std::string dir = NewsOutDir;
  EXPECT_EQ(cfg.NewMessageFileName(dir, "news"), dir + "1.msg");
  // The number handed out is stored in the settings; the default of -1 would show that nothing was
  // written.
  EXPECT_EQ(ini.ReadInteger("Setup", "news.number.lastused", -1), 1);
  // A name in use is skipped.
  ASSERT_TRUE(platform::WriteFileAtomic(dir + "2.msg", ""));
  // The last number is 1 and 2.msg exists, so the search moves on to 3.
  EXPECT_EQ(cfg.NewMessageFileName(dir, "news"), dir + "3.msg");
  // At 99999998 the first candidate 99999999 is used unchanged; when it exists the next try is 1.
  ini.WriteInteger("Setup", "news.number.lastused", 99999998);
  EXPECT_EQ(cfg.NewMessageFileName(dir, "news"), dir + "99999999.msg");
  ASSERT_TRUE(platform::WriteFileAtomic(dir + "99999999.msg", ""));
  ASSERT_TRUE(platform::WriteFileAtomic(dir + "1.msg", ""));
  ini.WriteInteger("Setup", "news.number.lastused", 99999998);
  // The tries run 99999999, 1, 2 and 3; the first three exist.
  EXPECT_EQ(cfg.NewMessageFileName(dir, "news"), dir + "3.msg");  // 1 and 2 are taken as well
  // The counter holds the number finally used, so the next search starts after it and not from the
  // top again.
  EXPECT_EQ(ini.ReadInteger("Setup", "news.number.lastused", -1), 3);
  // The mail kind counts on its own and honours its extension.
  ini.WriteString("Setup", "mail.ext.in", "eml");
  // Number 1 again, although the news counter stands at 3.
  EXPECT_EQ(cfg.NewMessageFileName(MailOutDir, "mail"), MailOutDir + "1.eml");
}

TEST_F(CfgTolvaneTest, GroupDescriptionsAndTheGlobalListsMarker) {
  TCfgTolvane cfg(kInternal);
  EXPECT_EQ(cfg.GroupDescription("de.test"), "");  // no "alldescs.txt"
  // The name must match whole, regardless of case: the first line merely begins with de.test and
  // must not be taken. A tab or a space ends the name, and the rest of the line is the
  // description, so alt.x gives "y z".
  ASSERT_TRUE(platform::WriteFileAtomic(ServerDir + "alldescs.txt",
                                        "de.test.more\tWrong one\r\nDE.TEST\tTests in German\r\nalt.x y z\n"
                                        "long\t" +
                                            std::string(300, 'd') + "\r\n"));
  EXPECT_EQ(cfg.GroupDescription("de.test"), "Tests in German");
  EXPECT_EQ(cfg.GroupDescription("alt.x"), "y z");
  // The 300 characters in the file are cut to 255.
  EXPECT_EQ(cfg.GroupDescription("long").size(), 255u);
  EXPECT_EQ(cfg.GroupDescription("de"), "");
  EXPECT_TRUE(cfg.GlobalListsChanged());  // missing marker
  cfg.SetGlobalListsUpToDate();
  EXPECT_FALSE(cfg.GlobalListsChanged());
  // "0" marks the lists as up to date; a missing marker counts as changed.
  EXPECT_EQ(SettingsFile().ReadString("Marker", "GlobalList", ""), "0");
  cfg.SetGlobalListsChanged();
  EXPECT_TRUE(cfg.GlobalListsChanged());
}

// Readers in several threads walk snapshots and ask index queries while the main thread reloads lists that
// alternate between two shapes; every snapshot must be one shape, whole.
TEST_F(CfgTolvaneTest, ReloadRacingReaders) {
  // The shapes differ in count, 3 against 5, and in the first letter of the names, so a reader can
  // tell from the count which letter each entry must have.
  const std::string shapeA = "a1.example\r\na2.example\r\na3.example\r\n";
  const std::string shapeB = "b1.example\r\nb2.example\r\nb3.example\r\nb4.example\r\nb5.example\r\n";
  Write("Server.hst", shapeA);
  Write("Pulls.hst", "g,a1.example\r\n");
  TCfgTolvane cfg(kInternal);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      // The loop has its own upper bound, so a reader ends even if done is not set.
      for (int n = 0; n < 200000 && !done; ++n) {
        // The shared pointer keeps this snapshot alive and unchanged while the main thread puts a
        // new list in place.
        std::shared_ptr<const TConfigList> servers = cfg.ServerList();
        const int count = servers->Count();
        const char shape = count == 3 ? 'a' : count == 5 ? 'b' : '?';
        for (int i = 0; i < count; ++i)
          if (servers->Field(i, 0)[0] != shape) ++torn;
        // A count other than 3 or 5 is a torn list too, even an empty one, for which the loop
        // above checks nothing.
        if (shape == '?') ++torn;
        (void)cfg.ServerName(cfg.ServerCount() - 1);  // may mix shapes, must not crash
        (void)cfg.PostServer("g");
        (void)cfg.GroupIndex("internal.misc");
        ++reads;
      }
    });
  // Even turns write shape B and odd ones shape A. The object starts with A, so the first reload
  // already changes the list.
  for (int i = 0; i < 60; ++i) {
    Write("Server.hst", i % 2 ? shapeA : shapeB);
    Write("Pulls.hst", i % 2 ? "g,a1.example\r\n" : "g,b1.example\r\ng,b2.example\r\n");
    cfg.LoadAll();
  }
  // The readers use cfg and the counters by reference, so they are joined before the results are
  // read and cfg is destroyed.
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn, 0);
  // Without a single read, a torn count of 0 would prove nothing.
  EXPECT_GT(reads, 0);
}

TEST_F(CfgTolvaneTest, CreatedByLoadSettingsAndCounted) {
  Write("Server.hst", "a.example\r\nb.example\r\n");
  Write("SrvSMTP.hst", "smtp.example\r\n");
  // The first load creates the global objects; the later one for the news part must fill the
  // existing one, so that pointers held elsewhere stay valid.
  LoadSettings(TSettingsPart::All);
  ASSERT_NE(CfgTolvane, nullptr);
  ASSERT_NE(PasswordFile, nullptr);
  TCfgTolvane* first = CfgTolvane;
  Write("Server.hst", "a.example\r\nb.example\r\nc.example\r\n");
  LoadSettings(TSettingsPart::News);
  EXPECT_EQ(CfgTolvane, first);  // reloaded in place
  EXPECT_EQ(CfgTolvane->ServerCount(), 3);
  const std::string log = dir_.ReadLog();
  EXPECT_NE(log.find("NewsServer.Count=2"), std::string::npos);
  EXPECT_NE(log.find("NewsServer.Count=3"), std::string::npos);
  EXPECT_NE(log.find("Groups.Count=1"), std::string::npos);  // all eight kinds default to "internal.misc"
  EXPECT_NE(log.find("Pulls.Count=0"), std::string::npos);
  EXPECT_NE(log.find("Pop3Server.Count=0"), std::string::npos);
  EXPECT_NE(log.find("SmtpServer.Count=1"), std::string::npos);
  // Destroys the global objects and sets their pointers to null, so the next test starts without
  // them.
  ReleaseProcessObjects();
  EXPECT_EQ(CfgTolvane, nullptr);
  EXPECT_EQ(PasswordFile, nullptr);
}

}  // namespace
}  // namespace tolvane
