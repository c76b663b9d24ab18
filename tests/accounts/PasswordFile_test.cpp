/*
 * Tests a login store that keeps user names and passwords encrypted in one text file, each line a
 * derived entry name, "=" and the value in hex. They store logins, then read them back through the
 * same object or a second one on the same path, which stands for a new run of the program. Others
 * read or rewrite the raw file to check what reaches the disk and how damage is met. Logins stored
 * as "?" are asked for through a replaceable prompter, so a scripted one is installed for the
 * length of a test. The log in the test directory serves as evidence too, for failure reasons and
 * for leaked passwords.
 */
#include "accounts/PasswordFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "accounts/StringCipher.h"
#include "core/Globals.h"
#include "core/IniFile.h"
#include "core/Log.h"
#include "core/Prompt.h"
#include "core/Settings.h"
#include "platform/FileSystem.h"
#include "support/FileFaults.h"
#include "support/TestMainDir.h"

namespace tolvane {
namespace {

// Answers every question with fixed texts and counts the questions.
class TScriptedPrompter : public TPrompter {
 public:
  // The question is counted before the cancel check, so a cancelled one still shows in the
  // counter. On cancel the caller's text stays untouched.
  bool InputText(const std::string& caption, const std::string& prompt, std::string* text) override {
    ++textQuestions;
    lastCaption = caption;
    lastPrompt = prompt;
    if (cancel) return false;
    *text = userAnswer;
    return true;
  }
  bool InputPassword(const std::string& caption, const std::string&, std::string* text) override {
    ++passwordQuestions;
    lastCaption = caption;
    if (cancel) return false;
    *text = passwordAnswer;
    return true;
  }
  bool InputNumber(const std::string&, const std::string&, int32_t*, int32_t, int32_t) override { return false; }
  bool InputChoice(const std::string&, const std::string&, int32_t*, const std::vector<std::string>&) override {
    return false;
  }
  // Gives the answer the caller named for the case that nobody is there, so a message box never
  // blocks a test.
  int MessageBox(const std::string&, const std::string&, unsigned, int unattended) override { return unattended; }

  bool cancel = false;
  std::string userAnswer = "asked-user", passwordAnswer = "asked-secret";
  int textQuestions = 0, passwordQuestions = 0;
  std::string lastCaption, lastPrompt;
};

// Installs a prompter for one scope. SetPrompter hands back the previous one, which the destructor
// puts back. The prompter is not owned: declare it before the scope object, so that it is
// destroyed after it has been uninstalled.
class TPrompterScope {
 public:
  explicit TPrompterScope(TPrompter* p) : old_(SetPrompter(p)) {}
  ~TPrompterScope() { SetPrompter(old_); }

 private:
  TPrompter* old_;
};

// Two upper-case digits per byte, high half first: 0x4F becomes "4F". The loop variable is
// unsigned because a negative char would index outside the digit table.
std::string Hex(const std::string& bytes) {
  static const char d[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) out += std::string{d[c >> 4], d[c & 15]};
  return out;
}

// The directory is a member, so it exists before SetUp runs and outlives every store a test body
// creates. FileName reads MainDir at each call, and all stores of one test therefore share one
// file.
class PasswordFileTest : public ::testing::Test {
 protected:
  void SetUp() override { LogFileMask = 0xFFFF; }  // every level reaches "0.log", Debug included
  std::string FileName() const { return MainDir + "Password.!!!"; }
  test::TTestMainDir dir_;
};

TEST_F(PasswordFileTest, EntryNameIsStable) {
  TPasswordFile store(FileName());
  // Worked out by hand: StrCrc32("abc") = 0xCA6598D0 and of "123456789" 0x2DFD2D88, five bits at a time, least
  // significant first, over the default alphabet; the second is one character short and gets the filler.
  EXPECT_EQ(store.EntryName("abc"), "SGGMGFD");
  // 0x2DFD2D88 is below 2^30, so six digits of five bits hold it. The filler goes in front, which
  // gives the leading 0.
  EXPECT_EQ(store.EntryName("123456789"), "0JNM49Y");
  EXPECT_EQ(store.EntryName("news.example.com"), TPasswordFile(FileName()).EntryName("news.example.com"));
  EXPECT_NE(store.EntryName("$1"), store.EntryName("$2"));
  // Seven characters is the width the next test counts on when it cuts off the name and "=" as the
  // first eight characters of the file.
  EXPECT_EQ(store.EntryName("").size(), 7u);
}

// The first store lives in its own block and is gone before the file is looked at, so whatever is
// found later must have come from the disk.
TEST_F(PasswordFileTest, StoredEntriesSurviveARestartAndAreNotInTheClear) {
  {
    TPasswordFile store(FileName());
    store.StoreEntry(true, "news.example.com", "s3cret-pw", "joe");
    store.StoreEntry(true, "$1", "pw1", "slot-user");
    store.StoreEntry(true, "news.example.com", "changed-pw", "joe");  // replaces, no second line
  }
  std::string text;
  ASSERT_TRUE(platform::ReadFileText(FileName(), &text));
  EXPECT_EQ(text.find("changed-pw"), std::string::npos);
  EXPECT_EQ(text.find("joe"), std::string::npos);
  // Three calls but two identifiers: storing under a known name rewrites its line. The line also
  // keeps its place, which is why the news entry is still first below.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(text.substr(0, 8), TPasswordFile(FileName()).EntryName("news.example.com") + "=");
  struct stat st {};
  ASSERT_EQ(::stat(FileName().c_str(), &st), 0);
  // Only the owner may read or write the file. The mask drops the file type bits that st_mode
  // carries as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  TPasswordFile again(FileName());
  std::string user, password;
  ASSERT_TRUE(again.LoadEntry("news.example.com", &user, &password));
  EXPECT_EQ(user, "joe");
  EXPECT_EQ(password, "changed-pw");
  ASSERT_TRUE(again.LoadEntry("$1", &user, &password));
  EXPECT_EQ(password, "pw1");
}

// An unknown identifier is no error: LoadEntry returns true and overwrites both strings, so the
// preset x and y must not survive. Callers can thus tell "no login needed" from an entry that
// cannot be decoded, which returns false.
TEST_F(PasswordFileTest, MissingEntryNeedsNoLoginAndClearedEntryToo) {
  TPasswordFile store(FileName());
  std::string user = "x", password = "y";
  EXPECT_TRUE(store.LoadEntry("unknown.example.com", &user, &password));
  EXPECT_EQ(user, "");
  EXPECT_EQ(password, "");
  store.StoreEntry(true, "srv", "pw", "u");
  store.StoreEntry(true, "srv", "", "");
  EXPECT_TRUE(store.GetUsernamePassword("srv", &user, &password));
  EXPECT_EQ(user + password, "");
}

// The operator's stored logins: a stored one replaces what was given for this run only, the listing shows
// identifiers and users (never passwords, never cleared or undecodable entries), and a store that cannot
// write keeps the old entry in memory as on the disk.
TEST_F(PasswordFileTest, StoredLoginsReplaceRunOnlyOnesAndAreListed) {
  TPasswordFile store(FileName());
  // With false as first argument the login is kept for this run only. The stored one that follows
  // must win over it in the same object.
  store.StoreEntry(false, "pop.example", "run-pw", "run-user");
  ASSERT_TRUE(store.StoreEntry(true, "pop.example", "file-pw", "file-user"));
  std::string user, password;
  ASSERT_TRUE(store.LoadEntry("pop.example", &user, &password));
  EXPECT_EQ(user + "/" + password, "file-user/file-pw");

  ASSERT_TRUE(store.StoreEntry(true, "news.example", "?", "?"));
  ASSERT_TRUE(store.StoreEntry(true, "gone.example", "pw", "u"));
  ASSERT_TRUE(store.StoreEntry(true, "gone.example", "", ""));
  {
    std::string text;
    ASSERT_TRUE(platform::ReadFileText(FileName(), &text));
    // Adds a line without "=" and a copy of the first entry's value under the name of another
    // identifier. The copy decrypts well, since the key is right, but the identifier inside is
    // still pop.example and does not fit the name, so the listing has to leave it out.
    text += "junk line\r\n" + store.EntryName("moved") + "=" + text.substr(text.find('=') + 1, text.find('\r') - text.find('=') - 1) + "\r\n";
    ASSERT_TRUE(platform::WriteFileAtomicPrivate(FileName(), text));
  }
  TPasswordFile again(FileName());
  using TList = std::vector<std::pair<std::string, std::string>>;
  // The expected order is that of the lines in the file. A user stored as "?" is listed as it
  // stands.
  EXPECT_EQ(again.StoredLogins(), (TList{{"pop.example", "file-user"}, {"news.example", "?"}}));

  {
    // Writes to the password file fail only inside this block. StoreEntry has to report that, and
    // must not leave the new login in memory, which the load after the block checks.
    test::TFailOps fail(platform::TFileOp::kWrite, "Password", true);
    EXPECT_FALSE(again.StoreEntry(true, "pop.example", "new-pw", "new-user"));
  }
  ASSERT_TRUE(again.LoadEntry("pop.example", &user, &password));
  EXPECT_EQ(user + "/" + password, "file-user/file-pw");
}

TEST_F(PasswordFileTest, DamagedEntriesFailWithoutCrashing) {
  TPasswordFile probe(FileName());
  // The rows are encrypted with the store's own key, so each of them fails for the one defect
  // built into it and not for the key, except where the key is the defect.
  const std::string key = probe.MachineKey();
  struct Row {
    const char* id;
    std::string value;
  };
  // A sound value is the hex form of the encrypted text "id, tab, user, tab, password". badhex
  // starts with two letters that are no hex digits, oddhex lacks one digit, otherkey is well
  // formed but made with a different key, noid has no tab to end the identifier, and nouserpw has
  // only the first of the two tabs.
  const Row rows[] = {
      {"badhex", "ZZ" + Hex(EncryptString(key, "badhex\tu\tp")).substr(2)},
      {"oddhex", Hex(EncryptString(key, "oddhex\tu\tp")).substr(1)},
      {"otherkey", Hex(EncryptString(key + "-other", "otherkey\tu\tp"))},
      {"noid", Hex(EncryptString(key, "no tabs at all"))},
      {"nouserpw", Hex(EncryptString(key, "nouserpw\tonly-one-field"))},
      {"emptytext", Hex(EncryptString(key, ""))},
      {"emptyvalue", ""},
  };
  std::string text = "garbage line without equals\r\n";
  for (const Row& r : rows) text += probe.EntryName(r.id) + "=" + r.value + "\r\n";
  ASSERT_TRUE(platform::WriteFileAtomic(FileName(), text));
  TPasswordFile store(FileName());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    std::string user = "sentinel", password = "sentinel";
    EXPECT_FALSE(store.LoadEntry(r.id, &user, &password));
    // A failed load leaves "?" in both strings, the same text that marks a value to be asked for.
    // Only the return value tells the two apart, so callers must check it first.
    EXPECT_EQ(user, "?");
    EXPECT_EQ(password, "?");
    EXPECT_FALSE(store.GetUsernamePassword(r.id, &user, &password));
  }
  // Storing again repairs an entry and keeps the unrelated line.
  store.StoreEntry(true, "noid", "pw", "u");
  std::string user, password;
  EXPECT_TRUE(store.LoadEntry("noid", &user, &password));
  ASSERT_TRUE(platform::ReadFileText(FileName(), &text));
  // rfind with position 0 can match only at the start of the text, so this checks a prefix: the
  // foreign line is still the first one after the rewrite.
  EXPECT_EQ(text.rfind("garbage line without equals\r\n", 0), 0u);
  const std::string log = dir_.ReadLog();
  // The message names the step that failed. A foreign key gets the plain message, without a reason
  // in brackets.
  EXPECT_NE(log.find("PWDecode for \"noid\" failed (no ID)."), std::string::npos);
  EXPECT_NE(log.find("PWDecode for \"nouserpw\" failed (no U/PW)."), std::string::npos);
  EXPECT_NE(log.find("PWDecode for \"otherkey\" failed."), std::string::npos);
}

// MachineKey reads the setting at each call, so one store object yields a different key after
// every change. Codebase 2 uses fixed words throughout and can be compared in full.
TEST_F(PasswordFileTest, CodebaseSelectsTheMachineKeyPieces) {
  TPasswordFile store(FileName());
  Settings.passwordCodebase = 0;
  const std::string full = store.MachineKey();
  store.StoreEntry(true, "srv", "pw", "u");
  Settings.passwordCodebase = 1;
  const std::string noUser = store.MachineKey();
  Settings.passwordCodebase = 2;
  EXPECT_EQ(store.MachineKey(), "CommonAnyOSCommonTolvane");
  EXPECT_NE(full, noUser);
  // "CommonTolvane" has 13 characters and also ends the key of codebase 2, so with codebase 1 the
  // last pieces are already the fixed ones.
  EXPECT_EQ(noUser.substr(noUser.size() - 13), "CommonTolvane");
  // Changing the setting makes existing entries undecodable.
  std::string user, password;
  EXPECT_FALSE(store.LoadEntry("srv", &user, &password));
  Settings.passwordCodebase = 0;
  // Back at the codebase the entry was stored under, it decodes again: the failed load did not
  // alter it.
  EXPECT_TRUE(store.LoadEntry("srv", &user, &password));
}

// Only the value stored as "?" is asked for; the fixed user name comes from the file. The answer
// is then kept in the store object, so the second call returns it without a question.
TEST_F(PasswordFileTest, AskedValuesAreAskedOncePerRun) {
  TScriptedPrompter prompter;
  TPrompterScope scope(&prompter);
  TPasswordFile store(FileName());
  store.StoreEntry(true, "pop.example.com", "?", "fixed-user");
  std::string user, password;
  ASSERT_TRUE(store.GetUsernamePassword("pop.example.com", &user, &password));
  EXPECT_EQ(user, "fixed-user");
  EXPECT_EQ(password, "asked-secret");
  ASSERT_TRUE(store.GetUsernamePassword("pop.example.com", &user, &password));
  EXPECT_EQ(password, "asked-secret");
  EXPECT_EQ(prompter.passwordQuestions, 1);
  EXPECT_EQ(prompter.textQuestions, 0);
  EXPECT_EQ(prompter.lastCaption, "pop.example.com");
  // The answer is not written to the file: a new run asks again.
  TPasswordFile nextRun(FileName());
  ASSERT_TRUE(nextRun.GetUsernamePassword("pop.example.com", &user, &password));
  EXPECT_EQ(prompter.passwordQuestions, 2);

  store.StoreEntry(true, "both", "?", "?");
  ASSERT_TRUE(store.GetUsernamePassword("both", &user, &password));
  EXPECT_EQ(user, "asked-user");
  EXPECT_EQ(prompter.lastPrompt, "Username:");
  // Still one text question in the whole test, as the earlier entry had a fixed user name.
  EXPECT_EQ(prompter.textQuestions, 1);
}

// The first attempt runs without a scripted prompter and the default one cancels. A cancel is not
// remembered as an answer, so the second attempt asks again and the script counts one question.
TEST_F(PasswordFileTest, CancelledOrUnattendedQuestionGivesUp) {
  TPasswordFile store(FileName());
  store.StoreEntry(true, "srv", "?", "u");
  std::string user, password;
  EXPECT_FALSE(store.GetUsernamePassword("srv", &user, &password));  // headless: cancelled at once
  EXPECT_NE(dir_.ReadLog().find("answered Cancel"), std::string::npos);
  TScriptedPrompter prompter;
  prompter.cancel = true;
  TPrompterScope scope(&prompter);
  EXPECT_FALSE(store.GetUsernamePassword("srv", &user, &password));
  EXPECT_EQ(prompter.passwordQuestions, 1);
}

TEST_F(PasswordFileTest, PasswordsNeverReachTheLog) {
  TScriptedPrompter prompter;
  prompter.passwordAnswer = "typed-Secret-42";
  TPrompterScope scope(&prompter);
  TPasswordFile store(FileName());
  store.StoreEntry(true, "a", "stored-Secret-17", "u");
  store.StoreEntry(true, "b", "?", "u");
  std::string user, password;
  ASSERT_TRUE(store.GetUsernamePassword("a", &user, &password));
  ASSERT_TRUE(store.GetUsernamePassword("b", &user, &password));
  const std::string log = dir_.ReadLog();
  // Shows that the log really recorded these calls; without it the two searches below would also
  // pass on an empty log.
  EXPECT_NE(log.find("Loading username/password for a"), std::string::npos);
  EXPECT_EQ(log.find("stored-Secret-17"), std::string::npos);
  EXPECT_EQ(log.find("typed-Secret-42"), std::string::npos);
}

TEST_F(PasswordFileTest, DisplayTexts) {
  struct Row {
    const char *id, *user, *password, *wantUser, *wantPassword;
  };
  // For an ordinary identifier even the user name is hidden behind {SET}. Identifiers beginning
  // with "$" show it in quotes, while their password stays hidden.
  const Row rows[] = {
      {"srv", "", "", "{NONE}", "{NONE}"},    {"srv", "?", "?", "{ASK}", "{ASK}"},
      {"srv", "joe", "pw", "{SET}", "{SET}"}, {"$3", "joe", "pw", "\"joe\"", "{SET}"},
      {"$3", "?", "", "{ASK}", "{NONE}"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.id) + "/" + r.user + "/" + r.password);
    auto [u, p] = TPasswordFile::DisplayTexts(r.id, r.user, r.password);
    EXPECT_EQ(u, r.wantUser);
    EXPECT_EQ(p, r.wantPassword);
  }
  // Sets how many "$" slots the listing shows: $1 and $2 follow the servers, whether or not a
  // login is stored for them. The servers come out sorted, not in the order given.
  Settings.maxScriptPWNumber = 2;
  TPasswordFile store(FileName());
  store.StoreEntry(true, "$2", "pw", "slot");
  store.StoreEntry(true, "beta", "?", "u");
  EXPECT_EQ(
      store.ConfigurationLines({"beta", "Alpha"}),
      (std::vector<std::string>{"Alpha,{NONE},{NONE}", "beta,{SET},{ASK}", "$1,{NONE},{NONE}", "$2,\"slot\",{SET}"}));
}

TEST_F(PasswordFileTest, KeyMaterialComesFromSettings) {
  TIniFile ini(MainDir + "Tolvane.ini");
  // The alphabet needs 32 characters, one for each value of five bits.
  ASSERT_TRUE(ini.WriteString("Setup", "password.entryname.alphabet", "0123456789abcdefghijklmnopqrstuv"));
  ASSERT_TRUE(ini.WriteString("Setup", "password.entryname.filler", "Z"));
  ASSERT_TRUE(ini.WriteString("Setup", "password.machinekey.fixedword", "Another"));
  ASSERT_TRUE(ini.WriteString("Setup", "password.machinekey.placeholder", "bad word"));  // not letters only
  TPasswordKeyMaterial m = TPasswordKeyMaterial::FromSettings(ini);
  EXPECT_EQ(m.alphabet, "0123456789abcdefghijklmnopqrstuv");
  EXPECT_EQ(m.fixedWord, "Another");
  EXPECT_EQ(m.hostPlaceholder, TPasswordKeyMaterial::Defaults().hostPlaceholder);
  EXPECT_NE(dir_.ReadLog().find("Invalid password.machinekey.placeholder-setting"), std::string::npos);
  TPasswordFile store(FileName(), m);
  // From the low end the digits of 0x2DFD2D88 are 8, 12, 11, 26, 31 and 22, which this alphabet
  // writes as 8, c, b, q, v and m. The filler Z stands in front.
  EXPECT_EQ(store.EntryName("123456789"), "Z8cbqvm");  // ToBase32 of 0x2DFD2D88 is "mvqbc8"; reversed, padded

  // An alphabet with repeated letters (ignoring case) or a filler from the alphabet is refused.
  ASSERT_TRUE(ini.WriteString("Setup", "password.entryname.alphabet", "0123456789abcdefghijklmnopqrstuU"));
  ASSERT_TRUE(ini.WriteString("Setup", "password.entryname.filler", "A"));
  m = TPasswordKeyMaterial::FromSettings(ini);
  EXPECT_EQ(m.alphabet, TPasswordKeyMaterial::Defaults().alphabet);
  EXPECT_EQ(m.filler, TPasswordKeyMaterial::Defaults().filler);
}

}  // namespace
}  // namespace tolvane
