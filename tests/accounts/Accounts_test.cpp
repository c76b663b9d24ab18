/*
 * Tests the account store through its public calls, checking both the answers and what reaches the
 * disk. The fixture's tests open a TAccounts on the file under MainDir; some write that file by
 * hand first, or open a second object on it to see what was kept. The administrator with ID 1,
 * created when there is no file, is the usual starting point and often the model from which
 * AddAccount copies rights. Log texts and global settings are used directly as well.
 */
#include "accounts/Accounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/Globals.h"
#include "core/Settings.h"
#include "platform/FileSystem.h"
#include "support/TestMainDir.h"

namespace tolvane {
namespace {

const char kPhrase[] = "0123456789012345678901234567890123456789X";

class AccountsTest : public ::testing::Test {
 protected:
  std::string FileName() const { return MainDir + "Accounts.!!!"; }
  std::unique_ptr<TAccounts> Open(const std::string& phrase = kPhrase) {
    return std::make_unique<TAccounts>(FileName(), phrase);
  }
  std::string FileText() const {
    std::string text;
    (void)platform::ReadFileText(FileName(), &text);
    return text;
  }
  void WriteFile(const std::string& text) const { ASSERT_TRUE(platform::WriteFileAtomic(FileName(), text)); }

  test::TTestMainDir dir_;
};

TEST_F(AccountsTest, FirstStartCreatesTheOpenAdministrator) {
  auto a = Open();
  EXPECT_EQ(a->UserIDMax(), 1);
  EXPECT_EQ(a->GetValue(1, "Username"), "admin");
  EXPECT_EQ(a->GetValue(1, "Fullname"), "Tolvane Administrator");
  EXPECT_EQ(a->GetValue(1, "NewsRead"), ".*");
  EXPECT_EQ(a->GetValue(1, "NewsPost"), ".*");
  EXPECT_EQ(a->GetValue(1, "MailSend"), "1");
  EXPECT_EQ(a->GetValue(1, "!Password"), "");
  // While the password is empty, any password or none is accepted, and the name is compared
  // without regard to case.
  EXPECT_EQ(a->LoginID("admin", "whatever"), 1);
  EXPECT_EQ(a->LoginID("ADMIN", ""), 1);
  // Without a password the administrator is let in only from this machine; with one, from anywhere.
  EXPECT_EQ(a->LoginID("admin", "whatever", false), -1);
  ASSERT_TRUE(a->SetValue(1, "!Password", "pw"));
  EXPECT_EQ(a->LoginID("admin", "pw", false), 1);
  EXPECT_EQ(a->LoginID("admin", "whatever", true), -1);
  ASSERT_TRUE(a->SetValue(1, "!Password", ""));
  EXPECT_EQ(a->UserIDOf("ADMIN"), 1);
  EXPECT_EQ(a->MailboxPath(1), MailsDir + "admin/");
  EXPECT_TRUE(a->HasMailbox(1));
  EXPECT_TRUE(platform::DirectoryExists(MailsDir + "admin/"));
  struct stat st {};
  ASSERT_EQ(::stat(FileName().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the file holds the passwords

  // Every change is on disk: a second object reads the same accounts and does not write defaults again.
  a->SetValue(1, "Fullname", "Boss");
  a.reset();
  const std::string text = FileText();
  EXPECT_NE(text.find("[Common]\r\nUserIDMax=1\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("!Password= \r\n"), std::string::npos);
  auto b = Open();
  EXPECT_EQ(b->GetValue(1, "Fullname"), "Boss");
  EXPECT_EQ(b->LoginID("admin", "x"), 1);
}

// A new account takes the ID after UserIDMax. Having no password stored differs from having an
// empty one: the first refuses every try made here, the second lets any password in, so SetValue
// with an empty text opens the account.
TEST_F(AccountsTest, NewAccountIsLockedUntilAPasswordIsSet) {
  auto a = Open();
  const int32_t id = a->NewAccount(-1);
  ASSERT_EQ(id, 2);
  EXPECT_EQ(a->UserIDMax(), 2);
  EXPECT_EQ(a->GetValue(id, "Username"), "newuser2");
  EXPECT_EQ(a->GetValue(id, "Fullname"), "New User #2");
  EXPECT_EQ(a->GetValue(id, "Mailbox"), "");
  for (const char* pw : {"", " ", "newuser2"}) EXPECT_EQ(a->LoginID("newuser2", pw), -1) << pw;

  ASSERT_TRUE(a->SetValue(id, "!Password", ""));
  EXPECT_EQ(a->LoginID("NewUser2", "anything"), id);

  ASSERT_TRUE(a->SetValue(id, "!Password", "s3cret"));
  EXPECT_EQ(a->LoginID("newuser2", "s3cret"), id);
  EXPECT_EQ(a->LoginID("newuser2", "S3cret"), -1);
  EXPECT_EQ(a->LoginID("newuser2", ""), -1);
  EXPECT_EQ(a->LoginID("nobody", "s3cret"), -1);
  EXPECT_EQ(a->LoginID("", ""), -1);
  EXPECT_EQ(FileText().find("s3cret"), std::string::npos);
}

// A scrambled value is bound to the key phrase and to the account's ID. One that cannot be read
// gives NoPasswordMarker() and not an empty text, which would mean an open account.
TEST_F(AccountsTest, ScrambledValues) {
  auto a = Open();
  const std::string stored = a->ScrambleValue(2, "pw");
  ASSERT_EQ(stored.size(), 128u);  // 64 cipher bytes
  EXPECT_EQ(stored.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_NE(stored, a->ScrambleValue(2, "pw"));  // random fill
  EXPECT_EQ(a->UnscrambleValue(2, stored), "pw");
  EXPECT_EQ(a->UnscrambleValue(2, stored + "A"), "pw");  // an odd last digit is ignored

  struct Row {
    const char* what;
    std::string stored;
    int32_t id;
  };
  // The 30 digits of the third row make 15 bytes, valid hexadecimal but short of a block. The last
  // row is an intact value that fails only because it is read for ID 3 instead of 2.
  const Row rows[] = {
      {"empty", "", 2},
      {"one digit", "A", 2},
      {"not a whole block", stored.substr(0, 30), 2},
      {"invalid digits", std::string(128, 'Z'), 2},
      {"section moved to another ID", stored, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(a->UnscrambleValue(r.id, r.stored), NoPasswordMarker());
  }
  // The length is passed because the marker holds a zero byte; without it the string would end
  // after the first character.
  EXPECT_EQ(NoPasswordMarker(), std::string("\x07\x00\x0d\x0a", 4));
  // Another key phrase cannot read the value.
  EXPECT_EQ(Open("another phrase of forty-one characters....")->UnscrambleValue(2, stored), NoPasswordMarker());
}

TEST_F(AccountsTest, HandEditedFile) {
  // Only section names that are whole positive numbers within int32_t count as accounts: abc, 0,
  // 2x and 99999999999 are passed over, while 5 counts although its section is empty.
  WriteFile(
      "[Common]\r\nUserIDMax=9\r\n"
      "[1]\r\nUsername=admin\r\n!Password=\r\n"
      "[abc]\r\nUsername=bob\r\n"
      "[0]\r\nUsername=bob\r\n"
      "[2x]\r\nUsername=bob\r\n"
      "[7]\r\nUsername=Bob\r\n!Password=0011ZZ\r\n"
      "[4]\r\nUsername=bob\r\n"
      "[5]\r\n"
      "[99999999999]\r\nUsername=bob\r\n");
  auto a = Open();
  EXPECT_EQ(a->UserIDMax(), 9);
  TAccounts::TIdList ids;
  a->SnapshotOfIDs(&ids);
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[0], std::make_pair(std::string("1"), 1));
  EXPECT_EQ(ids[1], std::make_pair(std::string("7"), 7));
  EXPECT_EQ(ids[2], std::make_pair(std::string("4"), 4));
  EXPECT_EQ(ids[3], std::make_pair(std::string("5"), 5));
  EXPECT_EQ(a->UserIDOf("BOB"), 7);  // first in file order
  // Missing, damaged and empty entries lock the account; the administrator without a password is open.
  EXPECT_EQ(a->LoginID("bob", ""), -1);
  EXPECT_EQ(a->LoginID("admin", "x"), -1);  // "!Password=" empty: no bytes, reads as the marker
  EXPECT_EQ(a->MailboxPath(5), "");
  EXPECT_FALSE(a->HasMailbox(5));
  // The next ID comes from UserIDMax=9 and not from the highest section in use, 7, which would
  // give 8.
  EXPECT_EQ(a->NewAccount(), 10);
}

TEST_F(AccountsTest, SurvivesRandomFiles) {  // bounded: 150 files, fixed seed
  std::mt19937 rng(4711);
  const std::string alphabet = "[]=!\r\n0123456789ABCDEFUsernamePasswordMailbox ./";
  for (int i = 0; i < 150; ++i) {
    std::string text(rng() % 400, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    // The cast comes before the subtraction, so a remainder of 0 gives -1; in the unsigned type it
    // would wrap to a huge number. UserIDMax thus runs from -1 to 3.
    WriteFile("[Common]\r\nUserIDMax=" + std::to_string(static_cast<int>(rng() % 5) - 1) + "\r\n" + text);
    // The file is replaced before each new object reads it. Apart from the administrator's ID no
    // result is compared: the calls only have to return.
    auto a = Open();
    int32_t id = 0;
    int kind = 0;
    (void)a->LoginID("admin", "x");
    (void)a->IsLocalMailAddress("postmaster@localhost", &id, &kind);
    EXPECT_EQ(id, 1);  // the administrator always exists
    TAccounts::TIdList ids;
    a->SnapshotOfIDs(&ids);
    for (const auto& [section, account] : ids) (void)a->HasMailbox(account);
  }
}

TEST_F(AccountsTest, DeletedIdsAreNotReused) {
  auto a = Open();
  const int32_t two = a->NewAccount(), three = a->NewAccount();
  EXPECT_EQ(three, 3);
  EXPECT_TRUE(a->DeleteAccount(two));
  EXPECT_FALSE(a->Exists(two));
  EXPECT_FALSE(a->DeleteAccount(17));
  // ID 2 is free again, but the counter already stands at 3, so the next account is 4.
  EXPECT_EQ(a->NewAccount(), 4);
  // An existing ID given to NewAccount is recreated from scratch.
  a->SetValue(3, "MailSend", "1");
  EXPECT_EQ(a->NewAccount(3), 3);
  EXPECT_EQ(a->GetValue(3, "MailSend"), "");
  EXPECT_EQ(a->NewAccount(0), -1);
  EXPECT_EQ(a->UserIDMax(), 4);
}

TEST_F(AccountsTest, UserNamesStayInsideTheMailsDirectory) {
  auto a = Open();
  const int32_t id = a->NewAccount();
  // The user name becomes a directory name under MailsDir, so a name that is empty, starts with a
  // dot or holds a slash is refused.
  for (const char* bad : {"", ".", "..", "../evil", "a/b", ".hidden"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(a->SetValue(id, "Username", bad));
  }
  // A line break in a value would start new lines in the file, here a second [1] section with
  // another user name for the administrator.
  EXPECT_FALSE(a->SetValue(id, "Fullname", "two\r\n[1]\r\nUsername=x"));
  EXPECT_EQ(a->GetValue(id, "Username"), "newuser2");

  // SetValue refuses such a name, so the section is written into the file directly; MailboxPath
  // must then give no path for it.
  WriteFile(FileText() + "[8]\r\nUsername=../../outside\r\nMailbox=1\r\n");
  EXPECT_EQ(a->MailboxPath(8), "");
  EXPECT_FALSE(a->HasMailbox(8));
  EXPECT_FALSE(platform::DirectoryExists(MainDir + "../outside"));
  std::string refusal;
  EXPECT_EQ(a->AddAccount("../x", 0, &refusal), -1);
  EXPECT_FALSE(refusal.empty());

  // The names of Tolvane's own directories: no account takes them, and one in an old file gets no mailbox (its
  // "mailbox" would be the mail outbox).
  for (const char* name : {"Mail.Out", "mail.out", "News.Out", "NEWS.ERR"}) {
    SCOPED_TRACE(name);
    refusal.clear();
    EXPECT_EQ(a->AddAccount(name, 1, &refusal), -1);
    EXPECT_FALSE(refusal.empty());
    EXPECT_FALSE(a->SetValue(id, "Username", name));
  }
  WriteFile(FileText() + "[9]\r\nUsername=Mail.Out\r\nMailbox=1\r\n!Password=\r\n");
  EXPECT_EQ(a->MailboxPath(9), "");
  EXPECT_FALSE(a->HasMailbox(9));
}

TEST_F(AccountsTest, LocalMailAddresses) {
  auto a = Open();
  std::string refusal;
  const int32_t bob = a->AddAccount("bob", 1, &refusal);  // model: the administrator, who has a mailbox
  ASSERT_EQ(bob, 2);
  a->SetValue(bob, "MailAddr", "bob@example.com  Robert@Example.org");
  const int32_t carol = a->AddAccount("carol", 0, &refusal);  // no mailbox
  const int32_t dave = a->AddAccount("dave", bob, &refusal);
  a->SetValue(dave, "MailAddr", "bob@example.com");

  struct Row {
    const char* address;
    bool local;
    int32_t id;
    int kind;
  };
  const Row rows[] = {
      {"postmaster@my.tolvane", true, 1, 0},
      {"Postmaster@my.tolvane", true, 1, 2},
      {"news", true, 1, 0},
      {"anyone@host.invalid", true, 1, 1},
      {"bob@host.invalid", true, bob, 1},
      {"carol@host.invalid", true, 1, 1},
      {"carol@localhost", true, 1, 2},
      {"bob@localhost", true, bob, 0},
      {"BOB", true, bob, 0},
      {"bob@Box.TOLVANE", true, bob, 0},
      {"x@[127.0.0.1]", true, 1, 2},
      {"bob@host.INVALID", true, bob, 0},  // not reserved, but the default expression takes it
      {"stranger@example.com", false, -1, 0},
      {"<bob@example.com>", true, dave, 0},  // the last account listing it
      {" \trobert@example.org  ", true, bob, 0},
      {"<robert@example.org> trailing", true, bob, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.address);
    // No row expects 77, so the call must write both outputs, even when the address is not local.
    int32_t id = 77;
    int kind = 77;
    EXPECT_EQ(a->IsLocalMailAddress(r.address, &id, &kind), r.local);
    EXPECT_EQ(id, r.id);
    EXPECT_EQ(kind, r.kind);
  }
  EXPECT_EQ(carol, 3);
}

TEST_F(AccountsTest, LocalDomains) {
  auto a = Open();
  struct Row {
    const char* setting;
    const char* domain;
    bool local;
  };
  // A null setting stands for the default expression. The expression has to match the whole
  // domain, so example\.com does not take sub.example.com. localhost and names under .invalid are
  // local even when the setting is empty.
  const Row rows[] = {
      {nullptr, "localhost", true},
      {nullptr, "", true},
      {nullptr, "[127.0.0.1]", true},
      {nullptr, "127.0.0.1", true},
      {nullptr, "example.com", false},
      {nullptr, "my.Tolvane", true},
      {nullptr, "a.invalid", true},
      {nullptr, "tolvane.example.com", false},
      {"", "example.com", false},
      {"", "localhost", true},
      {"", "x.invalid", true},
      {"example\\.com", "EXAMPLE.com", true},
      {"example\\.com", "sub.example.com", false},
  };
  const std::string def = Settings.localMailIsLocalDomain.Get();
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.setting ? r.setting : "(default)") + " / " + r.domain);
    Settings.localMailIsLocalDomain.Set(r.setting ? r.setting : def);
    EXPECT_EQ(a->IsLocalDomain(r.domain), r.local);
  }
  // The setting is put between ^( and )$, so a lone parenthesis gives ^(()$, which is not a valid
  // expression: the domain then counts as not local and the failure is logged.
  Settings.localMailIsLocalDomain.Set("(");
  EXPECT_FALSE(a->IsLocalDomain("example.com"));
  EXPECT_NE(dir_.ReadLog().find("IsLocalDomain failed for ^(()$: "), std::string::npos) << dir_.ReadLog();
}

TEST_F(AccountsTest, MailboxLocks) {
  auto a = Open();
  // The result tells whether the state changed: freeing a lock that is not held and taking one
  // already held both give false.
  EXPECT_FALSE(a->LockMailbox(1, false));
  EXPECT_TRUE(a->LockMailbox(1, true));
  EXPECT_FALSE(a->LockMailbox(1, true));
  EXPECT_TRUE(a->LockMailbox(2, true));  // another account is independent
  EXPECT_TRUE(a->LockMailbox(1, false));
  EXPECT_FALSE(a->LockMailbox(1, false));
  EXPECT_TRUE(a->LockMailbox(1, true));
}

TEST_F(AccountsTest, SmtpAfterPop3Expires) {
  auto a = Open();
  int64_t now = 1000;
  // The lambda holds now by reference, so assigning to the variable moves the clock without
  // waiting. With a period of 5, the login at 1000 still counts at 1005; the new one made at 1005
  // lasts through 1010 and has expired at 1011.
  a->SetClockForTests([&now] { return now; });
  Settings.localSmtpAfterPop3Period = 5;
  EXPECT_FALSE(a->IsAuthLoginValid("127.0.0.1"));
  a->LogAuthLogin("127.0.0.1");
  now = 1005;
  EXPECT_TRUE(a->IsAuthLoginValid("127.0.0.1"));
  EXPECT_FALSE(a->IsAuthLoginValid("127.0.0.2"));
  a->LogAuthLogin("127.0.0.1");  // a new login extends the entry
  now = 1010;
  EXPECT_TRUE(a->IsAuthLoginValid("127.0.0.1"));
  now = 1011;
  EXPECT_FALSE(a->IsAuthLoginValid("127.0.0.1"));
  a->LogAuthLogin("10.0.0.1");
  EXPECT_FALSE(a->IsAuthLoginValid("127.0.0.1"));  // stays expired
}

TEST_F(AccountsTest, AccountToolRules) {
  auto a = Open();
  std::string refusal;
  a->SetValue(1, "NewsPost", "local\\..*");
  const int32_t bob = a->AddAccount("bob", 1, &refusal);
  ASSERT_EQ(bob, 2) << refusal;
  EXPECT_EQ(a->GetValue(bob, "NewsPost"), "local\\..*");
  EXPECT_EQ(a->GetValue(bob, "Mailbox"), "1");
  EXPECT_EQ(a->GetValue(bob, "MailSend"), "1");
  EXPECT_EQ(a->GetValue(bob, "Fullname"), "New User #2");
  EXPECT_TRUE(platform::DirectoryExists(MailsDir + "bob/"));
  // The model account is open without a password, but that is not copied: bob starts locked.
  EXPECT_EQ(a->LoginID("bob", ""), -1);

  EXPECT_EQ(a->AddAccount("BOB", 0, &refusal), -1);
  EXPECT_EQ(refusal, "Username has to be unique!");
  EXPECT_EQ(a->AddAccount("eve", 42, &refusal), -1);
  EXPECT_EQ(a->UserIDMax(), 2);

  EXPECT_FALSE(a->RemoveAccount(1, &refusal));
  EXPECT_EQ(refusal, "Administrator-account can't be deleted!");
  EXPECT_FALSE(a->SetRight(bob, "!Password", "x", &refusal));
  EXPECT_FALSE(a->SetRight(bob, "Username", "x", &refusal));
  // The yes/no rights take every boolean word and store 1 or 0.
  for (const auto& [word, stored] : {std::pair{"no", "0"}, {"Yes", "1"}, {"off", "0"}, {"true", "1"}}) {
    EXPECT_TRUE(a->SetRight(bob, "MailSend", word, &refusal)) << word;
    EXPECT_EQ(a->GetValue(bob, "MailSend"), stored) << word;
  }
  EXPECT_FALSE(a->SetRight(bob, "MailSend", "perhaps", &refusal));
  EXPECT_EQ(a->GetValue(bob, "MailSend"), "1");

  // Mail files keep the account; other files do not count as mail but keep the directory.
  ASSERT_TRUE(platform::WriteFileAtomic(MailsDir + "bob/17.msg", "Subject: x\r\n\r\n"));
  EXPECT_FALSE(a->RemoveAccount(bob, &refusal));
  EXPECT_EQ(refusal, "Account still has mails and can't be deleted!");
  // Under the new name the file no longer counts as mail, so the mailbox can be withdrawn. The
  // directory is not empty and stays, which is logged but does not undo the change of the right.
  ASSERT_TRUE(platform::RenameFile(MailsDir + "bob/17.msg", MailsDir + "bob/17.txt"));
  EXPECT_TRUE(a->SetRight(bob, "Mailbox", "0", &refusal));
  EXPECT_TRUE(platform::DirectoryExists(MailsDir + "bob/"));
  EXPECT_NE(dir_.ReadLog().find("Mailbox \"bob\" could not be deleted!"), std::string::npos);
  EXPECT_FALSE(a->HasMailbox(bob));

  ASSERT_TRUE(platform::RemoveFile(MailsDir + "bob/17.txt"));
  EXPECT_TRUE(a->SetRight(bob, "Mailbox", "1", &refusal));
  EXPECT_TRUE(a->RemoveAccount(bob, &refusal)) << refusal;
  EXPECT_FALSE(platform::DirectoryExists(MailsDir + "bob/"));
  EXPECT_EQ(a->UserIDOf("bob"), -1);
  EXPECT_EQ(a->UserIDMax(), 2);
  EXPECT_FALSE(a->RemoveAccount(bob, &refusal));
}

TEST_F(AccountsTest, OverlongNamesAndMailboxesThatCannotBeMadeAreRefused) {
  auto a = Open();
  std::string refusal;
  EXPECT_EQ(a->AddAccount(std::string(65, 'n'), 0, &refusal), -1);
  EXPECT_EQ(refusal, "Username is too long (at most 64 bytes)!");
  EXPECT_EQ(a->AddAccount(std::string(10240, 'n'), 0, &refusal), -1);
  const int32_t longest = a->AddAccount(std::string(64, 'n'), 0, &refusal);
  EXPECT_GT(longest, 1) << refusal;
  EXPECT_FALSE(a->SetValue(longest, "Username", std::string(65, 'm')));
  EXPECT_EQ(a->GetValue(longest, "Username"), std::string(64, 'n'));

  // A file where the mailbox directory would go: the right is refused and keeps its old value.
  const int32_t carol = a->AddAccount("carol", 0, &refusal);
  ASSERT_GT(carol, 1) << refusal;
  ASSERT_TRUE(platform::WriteFileAtomic(MailsDir + "carol", "in the way"));
  EXPECT_FALSE(a->SetRight(carol, "Mailbox", "1", &refusal));
  EXPECT_EQ(refusal, "Mailbox directory " + MailsDir + "carol/ could not be created");
  EXPECT_EQ(a->GetValue(carol, "Mailbox"), "");
  ASSERT_TRUE(platform::RemoveFile(MailsDir + "carol"));
  EXPECT_TRUE(a->SetRight(carol, "Mailbox", "1", &refusal)) << refusal;
  EXPECT_TRUE(platform::DirectoryExists(MailsDir + "carol/"));

  // A new account with a mailbox copied from its model is not added when the directory cannot be made.
  ASSERT_TRUE(platform::WriteFileAtomic(MailsDir + "dave", "in the way"));
  // The account idMax + 1 is the one dave would have become; it must not exist, so that a failed
  // mailbox leaves no half-made account. carol can be the model because her mailbox was granted
  // above.
  const int32_t idMax = a->UserIDMax();
  EXPECT_EQ(a->AddAccount("dave", carol, &refusal), -1);
  EXPECT_EQ(refusal, "Mailbox directory " + MailsDir + "dave/ could not be created");
  EXPECT_EQ(a->UserIDOf("dave"), -1);
  EXPECT_FALSE(a->Exists(idMax + 1));
}

TEST_F(AccountsTest, StartupWarningWhileTheAdministratorIsOpen) {
  auto a = Open();
  // Both conditions are needed for the warning: the argument is true and the administrator has no
  // password.
  EXPECT_FALSE(a->WarnIfAdministratorOpen(false));
  EXPECT_TRUE(a->WarnIfAdministratorOpen(true));
  EXPECT_NE(dir_.ReadLog().find("tolvanectl account passwd admin"), std::string::npos);
  a->SetValue(1, "!Password", "pw");
  EXPECT_FALSE(a->WarnIfAdministratorOpen(true));
}

TEST_F(AccountsTest, ConcurrentCallersSeeConsistentAccounts) {
  auto a = Open();
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized while they run, so each thread can write its
  // own element without a lock. A refused account would show up as -1.
  std::vector<int32_t> made(4, -1);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) EXPECT_EQ(a->LoginID("admin", "x"), 1);
      std::string refusal;
      made[static_cast<size_t>(t)] = a->AddAccount("user" + std::to_string(t), 1, &refusal);
    });
  for (std::thread& t : threads) t.join();
  // The threads finish in any order, so the IDs are sorted first. Exactly 2 to 5 means that no ID
  // was given twice and none was skipped.
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<int32_t>{2, 3, 4, 5}));
  EXPECT_EQ(a->UserIDMax(), 5);
}

TEST(StripAddress, Table) {
  struct Row {
    const char* in;
    const char* out;
  };
  // Blanks around the text are dropped, then a leading < is removed and the text cut at the first
  // >, so "<a@b> x>" gives "a@b". A bracket further in is left alone, as in "x <a@b>", and a
  // missing > is tolerated.
  const Row rows[] = {{"a@b", "a@b"}, {" \t<a@b>\t ", "a@b"}, {"<a@b", "a@b"}, {"<a@b> x>", "a@b"},
                      {"", ""},       {"x <a@b>", "x <a@b>"}, {"<>", ""}};
  for (const Row& r : rows) EXPECT_EQ(StripAddress(r.in), r.out) << r.in;
}

}  // namespace
}  // namespace tolvane
