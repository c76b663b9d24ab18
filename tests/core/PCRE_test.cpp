/*
 * Covers the regular expression wrapper in two layers: the TPCRE object, which keeps a compiled
 * pattern, captures and a start offset between calls, and free functions that do their work in one
 * call. On the object, Compile has to come before Exec and Study, while Match compiles and runs at
 * once. Misuse and bad patterns throw EPCRE; a plain miss gives a false or empty result.
 */
#include "core/PCRE.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

using Strings = std::vector<std::string>;

// Turns the message of an EPCRE into a value to compare; another kind of exception passes through
// and fails the test.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EPCRE& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(PCRE, ErrorsBeforeCompile) {
  TPCRE re;
  EXPECT_EQ(ErrorOf([&] { re.Exec("x", 0); }), "PCRE/exec: .Exec without .Compile");
  EXPECT_EQ(ErrorOf([&] { re.Study(); }), "PCRE/study: .Study without .Compile");
  re.Compile("a");
  // A default string_view has a null data pointer, which Exec refuses; the free RegexMatch takes
  // it as empty text.
  EXPECT_EQ(ErrorOf([&] { re.Exec(std::string_view(), 0); }), "PCRE/exec: .Exec without Subject");
  const std::string bad = ErrorOf([&] { re.Compile("a(b"); });
  EXPECT_EQ(bad.rfind("PCRE/compile: ", 0), 0u) << bad;
  EXPECT_GT(bad.size(), std::string("PCRE/compile: ").size());
  // A failed compile leaves no pattern behind.
  EXPECT_EQ(ErrorOf([&] { re.Exec("x", 0); }), "PCRE/exec: .Exec without .Compile");
}

TEST(PCRE, RepeatedExecWalksTheMatches) {
  for (bool autoStudy : {false, true}) {
    SCOPED_TRACE(autoStudy);
    TPCRE re(autoStudy);
    const std::string subject = "abcb";
    EXPECT_EQ(re.MatchCount(), -1);
    // In abcb the b is at 1 and 3. A match leaves the offset at its end, 2, and Exec with -1 goes
    // on from there to 3; the next try starts at 4 and finds nothing.
    ASSERT_TRUE(re.Match("b", subject));
    EXPECT_EQ(re.CaptureStart(0), 1);
    EXPECT_EQ(re.StartOffset(), 2);
    ASSERT_TRUE(re.Exec(subject, -1));
    EXPECT_EQ(re.CaptureStart(0), 3);
    EXPECT_EQ(re.CaptureLength(0), 1);
    EXPECT_FALSE(re.Exec(subject, -1));
    EXPECT_LT(re.MatchCount(), 0);
    EXPECT_EQ(re.CaptureCount(), 0);
    ASSERT_TRUE(re.Exec(subject, 0));  // an explicit offset starts again
    EXPECT_EQ(re.CaptureStart(0), 1);
    EXPECT_FALSE(re.Exec(subject, 99));  // outside the subject
    EXPECT_FALSE(re.Exec(subject, -5));
    re.Compile("c");  // a new compile resets the offset
    EXPECT_EQ(re.StartOffset(), 0);
    EXPECT_EQ(re.MatchCount(), -1);
  }
}

TEST(PCRE, Captures) {
  TPCRE re(true, kPcreCaseless);
  const std::string subject = "Subject: Hello World";
  ASSERT_TRUE(re.Match("^subject: (\\w+) (x)?(\\w+)", subject));
  // The whole match and three groups make 4; the skipped group 2 counts because group 3 after it
  // took part.
  EXPECT_EQ(re.CaptureCount(), 4);
  EXPECT_EQ(re.CaptureText(0), "Subject: Hello World");
  EXPECT_EQ(re.CaptureText(1), "Hello");
  EXPECT_EQ(re.CaptureStart(2), -1);  // took no part in the match
  EXPECT_EQ(re.CaptureLength(2), 0);
  EXPECT_EQ(re.CaptureText(3), "World");
  EXPECT_EQ(re.CaptureText(5), "");
  EXPECT_EQ(re.CaptureStart(5), -1);
  EXPECT_EQ(re.CaptureLength(5), 0);
  EXPECT_EQ(re.CaptureStart(-1), -1);

  TPCRE caseSensitive;
  EXPECT_FALSE(caseSensitive.Match("^subject", subject));

  // More groups than the vector holds: the library reports 0, and the first 13 captures are still there.
  std::string many;
  for (int i = 0; i < 20; ++i) many += "(.)";
  TPCRE big;
  ASSERT_TRUE(big.Match(many, "abcdefghijklmnopqrstuvwxyz"));
  // A count of 0 goes with a match that overran the vector; a miss is negative.
  EXPECT_EQ(big.MatchCount(), 0);
  EXPECT_EQ(big.CaptureCount(), 0);
}

TEST(PCRE, EightBitAndNulSubjects) {
  TPCRE re;
  const std::string subject(
      "a\0\xFC"
      "b",
      4);
  ASSERT_TRUE(re.Match("\\x00\\xfcb", subject));
  EXPECT_EQ(re.CaptureStart(0), 1);
  EXPECT_EQ(re.CaptureText(0), std::string("\0\xFC"
                                           "b",
                                           3));
  EXPECT_TRUE(
      RegexMatch("Gr\xFC\xDF"
                 "e",
                 "Gr\xFC", 0));
}

TEST(PCRE, FreeFunctions) {
  // Here the subject comes first and the pattern second, the other way round from TPCRE::Match.
  EXPECT_TRUE(RegexMatch("de.comp.lang", "COMP\\.", kPcreCaseless));
  EXPECT_FALSE(RegexMatch("de.comp.lang", "COMP\\.", 0));
  EXPECT_TRUE(RegexMatch("", "^$", 0));
  EXPECT_TRUE(RegexMatch(std::string_view(), "^$", 0));
  EXPECT_EQ(RegexExtract("id=42;", "[0-9]+", 0), "42");
  EXPECT_EQ(RegexExtract("none", "[0-9]+", 0), "");
  EXPECT_THROW(RegexMatch("x", "(", 0), EPCRE);

  // The old entry shows that the list is emptied first, also when nothing matches.
  Strings out = {"stale"};
  RegexExtractAll("key = value", "(\\w+)\\s*=\\s*(\\w+)", 0, &out);
  EXPECT_EQ(out, (Strings{"key", "value"}));
  RegexExtractAll("nothing", "(\\d)", 0, &out);
  EXPECT_TRUE(out.empty());
}

TEST(PCRE, SplitTable) {
  struct Row {
    std::string_view subject, pattern;
    int max;
    Strings want;
  };
  // The last part takes the rest uncut: with a maximum of 2, a,b,,c is cut at the first comma
  // only. 0 and 1 give the subject whole, and -1 sets no limit and drops an empty part at the end.
  const Row rows[] = {
      {"a,b,,c", ",", -1, {"a", "b", "", "c"}},
      {"a,b,,c", ",", 2, {"a", "b,,c"}},
      {"a,b,,c", ",", 1, {"a,b,,c"}},
      {"a,b,,c", ",", 0, {"a,b,,c"}},
      {"a,b", ",", 4, {"a", "b", "", ""}},  // padded up to the maximum
      {"a,b,", ",", -1, {"a", "b"}},        // an empty rest is not a part
      {",a", ",", -1, {"", "a"}},
      {"", ",", 3, {"", "", ""}},
      {"", ",", -1, {}},
      {"abc", "x*", -1, {"a", "b", "c"}},  // a pattern that matches the empty text steps on
      {"abc", "", 2, {"a", "bc"}},
      {"a1b22c", "\\d*", -1, {"a", "b", "c"}},
      {"one  two three", " +", -1, {"one", "two", "three"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.subject) + " / " + std::string(r.pattern) + " / " + std::to_string(r.max));
    Strings out = {"stale"};
    RegexSplit(r.subject, r.pattern, 0, &out, r.max);
    EXPECT_EQ(out, r.want);
  }
}

TEST(PCRE, Quote) {
  EXPECT_EQ(RegexQuote("1.5+x"), "1\\.5\\+x");
  const std::string all = "!$()*+,-.:=?[\\]^{|}";
  const std::string quoted = RegexQuote(all);
  EXPECT_EQ(quoted.size(), all.size() * 2);
  EXPECT_TRUE(RegexMatch(all, "^" + quoted + "$", 0));
  // A blank and # get no backslash, as they stand for themselves unless the pattern is in extended
  // mode.
  EXPECT_EQ(RegexQuote("a b#"), "a b#");
}

}  // namespace
}  // namespace tolvane
