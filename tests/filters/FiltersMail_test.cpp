/*
 * Checks mail filtering at three levels: the parser for one filter line, the header text with the
 * size in it, and the whole pass of a mail through a filter file. The fixture gives a test a
 * temporary main directory and an account database with bob in it. Its Run method writes the file,
 * loads it, attaches the accounts and selects the section before it filters, since the result
 * depends on all of these. Tables hold the cases, and the last test sends a huge mail and random
 * ones down the same path.
 */
#include "filters/FiltersMail.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "accounts/Accounts.h"
#include "core/Globals.h"
#include "core/Log.h"
#include "platform/FileSystem.h"
#include "support/TestMainDir.h"

namespace tolvane {
namespace {

TEST(FilterLineMail, ParseTable) {
  struct Row {
    const char* line;
    bool ok;
    const char* want;  // the string form after success, else the reason
  };
  // The rows that succeed show the canonical form: action in lower case, flags as ~*, a colon
  // after the field, comments cut. "*~Any-Recipient" thus becomes "~*Any-Recipient:". A field
  // prefix equal to the default field is dropped, so "@from:y" on From becomes "y", but
  // "@Subject:@x" keeps it, since "@x" alone would be read as a field name without its colon. In
  // the failing rows kill needs a pattern, where addaccounts is accepted without one.
  const Row rows[] = {
      {"default(bob)", true, "default(bob)"},
      {"DEFAULT(bob,carol) anything after it", true, "default(bob,carol)"},
      {"notify(admin)", true, "notify(admin)"},
      {"=kill Subject \"make money\"", true, "=kill() Subject: \"make money\""},
      {"= kill Subject: x", true, "=kill() Subject: x"},
      {"set(bob,carol) ~*To: +bob -{^carol@} @Subject:%> 5 ; comment", true,
       "set(bob,carol) ~*To: +bob -{^carol@} @Subject:%>5"},
      {"add(admin) From: * # everything", true, "add(admin) From: *"},
      {"del(bob) From $Reply-To$", true, "del(bob) From: $Reply-To$"},
      {"addaccounts *~Any-Recipient", true, "addaccounts() ~*Any-Recipient:"},
      {"postto(local.mail) From: *", true, "postto(local.mail) From: *"},
      {"ignore Bytes: %>50000", true, "ignore() Bytes: %>50000"},
      {"load From {a{1,2}b}", true, "load() From: {a{1,2}b}"},
      {"add(x) From @from:y", true, "add(x) From: y"},
      {"kill Subject @Subject:@x \"$y$\" \"{z\"", true, "kill() Subject: @Subject:@x \"$y$\" \"{z\""},
      {"k", false, "missing filter-action"},
      {"=", false, "missing filter-action"},
      {"set(bob Subject x", false, "missing \")\" in \"set(bob\""},
      {"forward(bob) Subject x", false, "Invalid action \"forward(bob)\""},
      {"kill", false, "missing: [~][*]default-field"},
      {"kill ~*", false, "missing: [~][*]default-field"},
      {"kill Subject", false, "missing: pattern"},
      {"kill Subject @From x", false, "missing: \"fieldname:\" on \"@\""},
      {"kill Subject @:x", false, "missing: \"fieldname:\" on \"@\""},
      {"kill Subject x @From:", false, "missing: pattern"},
      {"kill Subject {x", false, "missing: pattern/-delimiter"},
      {"kill Subject \"\"", false, "missing: pattern/-delimiter"},
      {"kill Subject $Reply-To", false, "missing: pattern/-delimiter"},
      {"kill Subject $$", false, "missing: pattern/-delimiter"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    TFilterLineMail line;
    EXPECT_EQ(line.Parse(r.line), r.ok);
    if (r.ok) {
      EXPECT_EQ(line.Reason(), "");
      EXPECT_EQ(line.TextForm(), r.want);
      // The text form has to be a fixed point: parsed again it must succeed and give the same
      // text, or quotes and prefixes would have been lost on the way.
      TFilterLineMail again;
      EXPECT_TRUE(again.Parse(line.TextForm()));
      EXPECT_EQ(again.TextForm(), line.TextForm());
    } else {
      EXPECT_EQ(line.Reason(), r.want);
    }
  }
}

TEST(FilterHeaderText, HeaderOnlyWithTheSizeAsBytes) {
  // The mail's own Bytes header goes together with its folded continuation line, and the given
  // size is appended instead, so 4711 replaces 1. Reading ends at the empty line, which keeps
  // "Bytes: body" out, and a bare LF comes back as CR LF.
  EXPECT_EQ(FilterHeaderText("From: a\nBytes: 1\n  folded\nTo: b\n\nBytes: body\n", 4711),
            "From: a\r\nTo: b\r\nBytes: 4711\r\n");
  EXPECT_EQ(FilterHeaderText("From: a\r\n\r\nbody", 12), "From: a\r\nBytes: 12\r\n");
  // The size line is there even when the mail has no header at all.
  EXPECT_EQ(FilterHeaderText("", 0), "Bytes: 0\r\n");
}

class MailFilters : public ::testing::Test {
 protected:
  void SetUp() override {
    accounts_ = std::make_unique<TAccounts>(MainDir + "Accounts.!!!", "0123456789012345678901234567890123456789X");
    std::string refusal;
    bob_ = accounts_->AddAccount("bob", 1, &refusal);
    // A fatal failure in SetUp also keeps the test body from running, so no row is judged without
    // bob's account.
    ASSERT_GT(bob_, 1);
    accounts_->SetValue(bob_, "MailAddr", "robert@example.org");
  }
  // Runs the mail through the filter file's section and returns the result.
  TMailFilterResult Run(const std::string& file, const std::string& section, const std::string& mail,
                        const std::string& account = "", bool* needsTop = nullptr) {
    const std::string path = MainDir + "MailFilt.hst";
    EXPECT_TRUE(platform::WriteFileAtomic(path, file));
    // The path is handed over here, so the file has to be on disk before; each call replaces it
    // and builds a fresh filter object.
    TFiltersMail filters(path);
    filters.SetAccounts(accounts_.get());
    filters.SelectSections(section);
    // Asked after SelectSections, because the answer depends on which section's lines are active.
    if (needsTop != nullptr) *needsTop = filters.NeedsTop();
    TMailFilterResult result;
    result.kill = true;  // sentinel: FilterMail starts from a clean result
    result.reasons = "stale";
    filters.FilterMail(mail, account, &result);
    return result;
  }
  static std::string Join(const std::vector<std::string>& v) {
    std::string s;
    // The comma depends on s being non-empty, so a list with one empty name reads the same as an
    // empty list.
    for (const std::string& x : v) s += (s.empty() ? "" : ",") + x;
    return s;
  }

  // Declared before accounts_, so it is built first and destroyed last, and the directory of the
  // account file outlives the account object.
  test::TTestMainDir dir_;
  std::unique_ptr<TAccounts> accounts_;
  int32_t bob_ = 0;
};

// The table needs these details: an encoded word in the subject, two Received lines that differ, a
// folded X-Long, a Bytes value above 50000, and a second Subject below the empty line that must
// not be seen.
const char kMail[] =
    "From: Jo Sender <jo@example.com>\r\n"
    "To: robert@example.org, Someone <someone@elsewhere.net>\r\n"
    "Cc: carol@example.com\r\n"
    "Subject: Make money =?iso-8859-1?q?f=FCr?= you\r\n"
    "Reply-To: jo@example.com\r\n"
    "Received: from a\r\n"
    "Received: from spamhost\r\n"
    "X-Long: first part\r\n"
    "  second part\r\n"
    "Bytes: 60000\r\n"
    "\r\n"
    "Subject: in the body\r\n";

TEST_F(MailFilters, FilterMailTable) {
  struct Row {
    const char* name;
    const char* file;
    const char* section;
    // The account to fall back on when the filter lines choose none; if this is empty too, the
    // mail goes to admin.
    const char* account;
    const char* accounts;
    const char* groups;
    const char* notify;
    bool kill, ignore;
    const char* reasons;
  };
  // del(CAROL) takes carol out of bob, admin and carol whatever the case, leaving "admin,bob" in
  // sorted order. postto alone leaves the accounts empty, so no fallback is added then. An empty
  // notify() takes the accounts, even when default(bob) stands on a later line. The "=" of a final
  // kill ends the pass: without it the load line that follows would clear the kill, as the "load
  // clears" row shows.
  const Row rows[] = {
      {"empty file: the server's account", "", "*", "bob", "bob", "", "", false, false, ""},
      {"empty default account: admin", "[*]\r\n", "*", "", "admin", "", "", false, false, ""},
      {"lines before any section never apply", "kill Subject money\r\n[*]\r\n", "*", "", "admin", "", "", false, false,
       ""},
      {"final kill stops", "[*]\r\n=kill Subject \"make money\"\r\nload Subject *\r\nnotify(bob)\r\n", "pop.example",
       "", "admin", "", "", true, false, "-> =kill() Subject: \"make money\"\r\n"},
      {"set then del", "[*]\r\nset(bob,admin,carol) From: *\r\ndel(CAROL) From: jo\r\n", "*", "", "admin,bob", "", "",
       false, false, ""},
      {"postto without account", "[*]\r\npostto(local.mail) From: *\r\n", "*", "", "", "local.mail", "", false, false,
       ""},
      {"postto and add", "[*]\r\npostto(local.mail,Local.Mail) From: *\r\nadd(admin) From: *\r\n", "*", "", "admin",
       "local.mail", "", false, false, ""},
      {"ignore by size, notify falls back to the accounts",
       "[*]\r\nignore Bytes: %> 50000\r\nnotify()\r\ndefault(bob)\r\n", "*", "", "bob", "", "bob", false, true,
       "-> ignore() Bytes: %>50000\r\n"},
      {"ignore clears kill, load clears both", "[*]\r\nkill From zzz\r\nignore From jo\r\n", "*", "", "admin", "", "",
       false, true, "-> ignore() From: jo\r\n"},
      {"load clears", "[*]\r\nkill From jo\r\nload To: robert\r\n", "*", "", "admin", "", "", false, false, ""},
      {"notify with kill", "[*]\r\nnotify(bob,admin)\r\nkill From jo\r\n", "*", "", "admin", "", "admin,bob", true,
       false, "-> kill() From: jo\r\n"},
      {"optional patterns, none matches", "[*]\r\nadd(bob) Subject: foo bar\r\n", "*", "", "admin", "", "", false,
       false, ""},
      {"only '-' patterns, none matches", "[*]\r\nadd(bob) Subject: -foo -bar\r\n", "*", "", "bob", "", "", false,
       false, ""},
      {"'+' pattern failing", "[*]\r\nadd(bob) Subject: money +nothere\r\n", "*", "", "admin", "", "", false, false,
       ""},
      {"decoded subject", "[*]\r\nadd(bob) ~Subject: \"money f\xfcr\"\r\n", "*", "", "bob", "", "", false, false, ""},
      {"undecoded subject", "[*]\r\nadd(bob) Subject: \"money f\xfcr\"\r\n", "*", "", "admin", "", "", false, false,
       ""},
      {"first occurrence only", "[*]\r\nadd(bob) Received: spamhost\r\n", "*", "", "admin", "", "", false, false, ""},
      {"every occurrence", "[*]\r\nadd(bob) *Received: spamhost\r\n", "*", "", "bob", "", "", false, false, ""},
      {"folded header", "[*]\r\nadd(bob) X-Long: \"part second\"\r\n", "*", "", "bob", "", "", false, false, ""},
      {"header missing", "[*]\r\nadd(bob) X-Missing: *\r\n", "*", "", "admin", "", "", false, false, ""},
      {"Any-Sender reaches Reply-To", "[*]\r\nadd(bob) Any-Sender: +{^jo@example\\.com$}\r\n", "*", "", "bob", "", "",
       false, false, ""},
      {"Any-Recipient reaches Cc", "[*]\r\nadd(bob) Any-Recipient carol@\r\n", "*", "", "bob", "", "", false, false,
       ""},
      {"$header$ pattern", "[*]\r\nadd(bob) From: $Reply-To$\r\n", "*", "", "bob", "", "", false, false, ""},
      {"@field pattern", "[*]\r\nadd(bob) From: jo +@Cc:carol\r\n", "*", "", "bob", "", "", false, false, ""},
      {"body is not header", "[*]\r\nadd(bob) Subject: body\r\n", "*", "", "admin", "", "", false, false, ""},
      {"bad regex is no match", "[*]\r\nadd(bob) Subject: {(}\r\n", "*", "", "admin", "", "", false, false, ""},
      {"addaccounts through MailAddr, in a list", "[*]\r\naddaccounts To:\r\n", "*", "", "bob", "", "", false, false,
       ""},
      {"addaccounts with a foreign address only", "[*]\r\naddaccounts Cc:\r\n", "*", "", "admin", "", "", false, false,
       ""},
      {"addaccounts without local address", "[*]\r\naddaccounts From:\r\n", "*", "", "admin", "", "", false, false, ""},
      {"section chosen by name", "[-pop.example]\r\nadd(bob) From: *\r\n[pop.]\r\nadd(carol) From: *\r\n",
       "pop.example", "", "carol", "", "", false, false, ""},
      {"default list", "[*]\r\ndefault(bob,carol,,)\r\n", "*", "", "bob,carol", "", "", false, false, ""},
  };
  // Patterns without a sign are alternatives, so "foo bar" needs one hit; a "+" pattern must hit
  // as well, and with only "-" patterns the line applies when none of them hits. "part second"
  // finds X-Long only if the fold counts as a single space. SetUp creates no carol, yet add(carol)
  // returns that name.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const TMailFilterResult got = Run(r.file, r.section, kMail, r.account);
    EXPECT_EQ(Join(got.accounts), r.accounts);
    EXPECT_EQ(Join(got.groups), r.groups);
    EXPECT_EQ(Join(got.notify), r.notify);
    EXPECT_EQ(got.kill, r.kill);
    EXPECT_EQ(got.ignore, r.ignore);
    // Compared whole, with the arrow and the CR LF; a later load empties the reasons along with
    // the flags.
    EXPECT_EQ(got.reasons, r.reasons);
  }
}

TEST_F(MailFilters, NeedsTopAndWarnings) {
  // Starts as true, so the false expected below proves that Run has written it.
  bool needsTop = true;
  (void)Run("[*]\r\nadd(bob) From: *\r\n[other]\r\nkill From: *\r\n", "*", kMail, "", &needsTop);
  // The kill line stands in [other], which is not selected, so it does not count.
  EXPECT_FALSE(needsTop);
  (void)Run("[*]\r\nadd(bob) From: *\r\nignore Bytes: %>5\r\n", "*", kMail, "", &needsTop);
  EXPECT_TRUE(needsTop);

  (void)Run("[*]\r\nforward(x) From: *\r\n+10 Subject x\r\n", "*", kMail);
  const std::string log = dir_.ReadLog();
  // The two bad lines are logged under different words: forward(x) as a Filter-line with the
  // parser's reason, the "+10" line as a Filterfile-line.
  EXPECT_NE(log.find("Filter-line ignored: forward(x) From: *"), std::string::npos);
  EXPECT_NE(log.find("Reason: Invalid action \"forward(x)\""), std::string::npos);
  EXPECT_NE(log.find("Filterfile-line ignored: +10 Subject x"), std::string::npos);
}

TEST_F(MailFilters, HugeAndRandomHeadersNeverCrash) {  // bounded: 200 mails, fixed seed
  const std::string file =
      "[*]\r\nadd(bob) ~*Any-Sender: {a.*b} +@Subject:%>3 -x\r\naddaccounts ~*Any-Recipient:\r\nkill Bytes: %<1\r\n";
  // The From value of 200001 characters still has to match {a.*b}. With Subject 9 above 3 and no x
  // in the value, bob is added. None of the 2000 recipients is bob's address, so addaccounts
  // brings in nobody else.
  std::string huge = "From: " + std::string(200000, 'a') + "b\r\nSubject: 9\r\n";
  for (int i = 0; i < 2000; ++i) huge += "To: u" + std::to_string(i) + "@example.com\r\n";
  const TMailFilterResult r = Run(file, "*", huge + "\r\n");
  EXPECT_EQ(Join(r.accounts), "bob");
  EXPECT_FALSE(r.kill);  // a mail without the field's header does not match

  // The C++ standard fixes the sequence of mt19937, so a mail that fails comes back on the next
  // run.
  std::mt19937 rng(99);
  const std::string alphabet = "FromTo:Subject =?q?b?= <>@\r\n\t,\"x";
  for (int i = 0; i < 200; ++i) {
    std::string mail;
    // Lengths run from 0 to 599, so an empty mail can occur as well.
    for (int k = rng() % 600; k > 0; --k) mail += alphabet[rng() % alphabet.size()];
    (void)Run(file, "*", mail);
  }
}

}  // namespace
}  // namespace tolvane
