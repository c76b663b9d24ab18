#include "core/Utils.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "core/PCRE.h"
#include "platform/FileSystem.h"
#include "support/TempDir.h"

namespace tolvane {
namespace {

using Strings = std::vector<std::string>;

TEST(Parser, SplitTable) {
  struct Row {
    std::string_view text;
    char sep;
    Strings want;
  };
  const Row rows[] = {
      {"  a   b ", ' ', {"a", "b"}},
      {"a,,b,", ',', {"a", "", "b"}},
      {"a,", ',', {"a"}},
      {",a", ',', {"", "a"}},
      {",,", ',', {"", ""}},
      {"", ',', {}},
      {"   ", ' ', {}},
      {"\t a\tb \r\n", ' ', {"a\tb"}},  // only the ends are trimmed of control bytes
      {std::string_view("a\0b c", 5), ' ', {std::string("a\0b", 3), "c"}},
      {" a ", ',', {" a "}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.text));
    TParser p;
    p.Parse(r.text, r.sep);
    EXPECT_EQ(p.Items(), r.want);
    EXPECT_EQ(p.Text(), r.text);
  }
}

TEST(Parser, ParseQuotedTable) {
  struct Row {
    std::string_view text;
    Strings want;
  };
  const Row rows[] = {
      {"a \"b  c\" d", {"a", "b  c", "d"}},
      {"\"x\" y", {"x", "y"}},
      {"\"x y\"", {"x y"}},       // the last field loses its quotes
      {"a \"b c", {"a", "b c"}},  // no closing quote: the rest belongs to the field
      {"\" b\" c", {" b", "c"}},  // a quote standing alone opens a field beginning with a blank
      {"a\" b", {"a\"", "b"}},    // a quote inside a field is kept
      {"\"\"", {""}},
      {"", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.text));
    TParser p;
    p.ParseQuoted(r.text, ' ');
    EXPECT_EQ(p.Items(), r.want);
  }
}

TEST(Parser, ItemAccessAndDefaults) {
  TParser p;
  p.Parse("10 x -3", ' ');
  EXPECT_EQ(p.Item(0, "d"), "10");
  EXPECT_EQ(p.Item(-1, "d"), "d");
  EXPECT_EQ(p.Item(3, "d"), "d");
  EXPECT_EQ(p.ItemInt(0, 7), 10);
  EXPECT_EQ(p.ItemInt(1, 7), 0);  // present but not numeric: 0, not the default
  EXPECT_EQ(p.ItemInt(2, 7), -3);
  EXPECT_EQ(p.ItemInt(3, 7), 7);
  EXPECT_EQ(TParser::ParseItem(1, "d", "a;b;c", ';'), "b");
  EXPECT_EQ(TParser::ParseItem(5, "d", "a;b;c", ';'), "d");
}

TEST(TextRoutines, SafeStrToInt) {
  struct Row {
    std::string_view in;
    int32_t want;
  };
  const Row rows[] = {{"0", 0},
                      {"42", 42},
                      {"-42", -42},
                      {"+7", 7},
                      {"2147483647", 2147483647},
                      {"-2147483648", INT32_MIN},
                      {"2147483648", 0},
                      {"", 0},
                      {" 1", 0},
                      {"1 ", 0},
                      {"12x", 0},
                      {"+", 0},
                      {"-", 0},
                      {"+-1", 0},
                      {"0x10", 0},
                      {std::string_view("1\0", 2), 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.in));
    EXPECT_EQ(SafeStrToInt(r.in), r.want);
  }
  EXPECT_EQ(StrToIntDef("x", 5), 5);
}

TEST(TextRoutines, TrimPosReplaceSign) {
  EXPECT_EQ(TrimWhSpace(" \t a b\t "), "a b");
  EXPECT_EQ(TrimWhSpace("\r a \n"), "\r a \n");  // only blanks and tabs
  EXPECT_EQ(Trim("\r\n a \x01"), "a");
  EXPECT_EQ(Trim("\xA0"
                 "a"),
            "\xA0"
            "a");  // bytes above 127 are not control characters
  EXPECT_EQ(PosWhSpace("ab\tc d"), 3u);
  EXPECT_EQ(PosWhSpace("ab c\td"), 3u);
  EXPECT_EQ(PosWhSpace("abc"), 0u);
  EXPECT_EQ(ReplaceChar("a.b.c", '.', '/'), "a/b/c");
  EXPECT_EQ(Sign(-5), -1);
  EXPECT_EQ(Sign(0), 0);
  EXPECT_EQ(Sign(9), 1);
  EXPECT_EQ(CopyStr("abc", 2, 5), "bc");
  EXPECT_EQ(CopyStr("abc", 4, 1), "");
  EXPECT_EQ(CopyStr("abc", 0, 1), "");
}

TEST(WildMatch, Table) {
  struct Row {
    std::string_view text, pattern;
    bool want;
  };
  const Row rows[] = {
      {"alt.test", "alt.*", true},
      {"alt", "alt.*", false},
      {"alt.", "alt.*", true},
      {"", "", true},
      {"", "*", true},
      {"", "**", true},
      {"", "?", false},
      {"a", "", false},
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"abc", "*c", true},
      {"abc", "*b", false},
      {"abcbd", "*b*d", true},
      {"ABC", "abc", false},  // case-sensitive
      {"]x", "[]]*", true},
      {"a]", "[]]*", false},
      {"-", "[-a]", true},
      {"b", "[-a]", false},
      {"x", "[^]]", true},
      {"]", "[^]]", false},
      {"c", "[a-e]", true},
      {"f", "[a-e]", false},
      {"-", "[a-]", true},  // "-" before "]" is a member
      {"b", "[^a-c]", false},
      {"d", "[^a-c]", true},
      {"\xE4", "[\xC0-\xFF]", true},  // ranges are byte values
      {"*", "\\*", true},
      {"a", "\\*", false},
      {"a?", "a\\?", true},
      {"ab", "a\\?", false},
      {"a\\", "a\\", true},  // a final "\" stands for itself
      {"b", "[abc", true},   // an unclosed set runs to the end of the pattern
      {"d", "[abc", false},
      {std::string_view("a\0b", 3), "a?b", true},
      {"de.comp.lang.c", "de.*.c", true},
      {"de.comp.lang.cc", "de.*.c", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.text) + " ~ " + std::string(r.pattern));
    EXPECT_EQ(WildMatch(r.text, r.pattern), r.want);
  }
}

TEST(WildMatch, ManyStarsStayQuick) {
  // A naive backtracking matcher needs exponential time here; this one is bounded by text × pattern.
  const std::string text(20000, 'a');
  std::string pattern;
  for (int i = 0; i < 200; ++i) pattern += "*a";
  EXPECT_TRUE(WildMatch(text, pattern));
  EXPECT_FALSE(WildMatch(text, pattern + "b"));
  EXPECT_FALSE(WildMatch(text, "*a*a*a*a*a*a*a*a*a*a*a*a*b*"));
}

TEST(WildMatch, RandomPatternsAgreeWithEscapedText) {
  // Bounded: 3000 inputs from a fixed seed. Any text matches "*" and itself with every byte escaped; random
  // patterns over the special characters must simply end.
  std::mt19937 rng(99);
  const std::string_view alphabet("ab*?[]^-\\\0", 10);
  for (int i = 0; i < 3000; ++i) {
    std::string text(rng() % 24, 'a'), pattern(rng() % 24, '*');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    for (char& c : pattern) c = alphabet[rng() % alphabet.size()];
    (void)WildMatch(text, pattern);
    std::string escaped;
    for (char c : text) escaped += std::string("\\") + c;
    EXPECT_TRUE(WildMatch(text, escaped)) << text;
    EXPECT_TRUE(WildMatch(text, "*"));
  }
}

TEST(SyntaxChecks, AtomsAndDottedNames) {
  for (char c : std::string_view("()<>@,;:\\\".[] \x7f\x1f")) EXPECT_FALSE(IsAtomChar(c)) << int(c);
  for (char c : std::string_view("aZ09!#$%&'*+-/=?^_`{|}~")) EXPECT_TRUE(IsAtomChar(c)) << c;
  EXPECT_FALSE(IsAtomChar('\x80'));

  struct Row {
    std::string_view text;
    bool dotAtom, dottedName;
  };
  const Row rows[] = {
      {"de.comp.lang", true, true}, {"de..comp", false, false}, {".de", false, false}, {"de.", false, false},
      {"-de", true, false},         {"a+b-c_d.e1", true, true}, {"", false, false},    {"a", true, true},
      {"a b", false, false},        {"_x", true, false},        {"a.-b", true, false}, {"john.doe!x", true, false},
      {"\xE4.de", false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.text));
    EXPECT_EQ(IsDotAtom(r.text), r.dotAtom);
    EXPECT_EQ(IsDottedName(r.text), r.dottedName);
  }
}

TEST(SyntaxChecks, ExtractDisplayName) {
  struct Row {
    std::string_view in, want;
  };
  const Row rows[] = {
      {"joe@example.com (Joe Bloggs)", "Joe Bloggs"},
      {"joe@example.com ( Joe", "Joe"},
      {"\"Joe Bloggs\" <joe@example.com>", "Joe Bloggs"},
      {"Joe <joe@example.com>", "Joe"},  // "<" at position 5
      {"Jo <jo@example.com>", "Jo <jo@example.com>"},
      {"<joe@example.com>", "<joe@example.com>"},
      {"joe@example.com", "joe@example.com"},
      {"x@y ()", "x@y ()"},  // empty result: the whole input
      {"", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.in));
    EXPECT_EQ(ExtractDisplayName(r.in), r.want);
  }
}

TEST(FileRoutines, WriteAppendAndMatch) {
  test::TTempDir dir;
  const std::string f = dir.path() + "sub/deeper/a.txt";
  EnsureFileExists(f);
  EXPECT_TRUE(platform::FileExists(f));
  EXPECT_EQ(FileSizeByName(f), 0);
  AppendLineToFile(f, "one");
  AppendListToFile({"two", "three"}, f);
  std::string text;
  ASSERT_TRUE(platform::ReadFileText(f, &text));
  EXPECT_EQ(text, "one\r\ntwo\r\nthree\r\n");
  EnsureFileExists(f);  // an existing file is left alone
  EXPECT_EQ(FileSizeByName(f), 17);
  WriteLineToNewFile(f, "new");
  ASSERT_TRUE(platform::ReadFileText(f, &text));
  EXPECT_EQ(text, "new\r\n");

  const std::string d = dir.path() + "sub/deeper/";
  AppendLineToFile(d + ".hidden.msg", "x");
  ASSERT_TRUE(platform::ForceDirectories(d + "dir.msg"));
  EXPECT_FALSE(FileMatchExists(d + "*.msg"));  // neither hidden files nor directories count
  EXPECT_EQ(FileSizeByName(d + "*.msg"), 0);
  AppendLineToFile(d + "1.msg", "abc");
  EXPECT_TRUE(FileMatchExists(d + "*.msg"));
  EXPECT_TRUE(FileMatchExists(d + "?.msg"));
  EXPECT_FALSE(FileMatchExists(d + "??.msg"));
  EXPECT_EQ(FileSizeByName(d + "*.msg"), 5);
  EXPECT_TRUE(FileMatchExists(d + "*.*"));
  EXPECT_FALSE(FileMatchExists(d + "missing.txt"));
  EXPECT_FALSE(FileMatchExists(d + ".hidden.msg"));
  EXPECT_FALSE(FileMatchExists(dir.path() + "nodir/*"));
  AppendLineToFile(dir.path() + "nodir/x.txt", "y");  // cannot be opened: nothing happens
  EXPECT_FALSE(platform::FileExists(dir.path() + "nodir/x.txt"));
}

TEST(Hashing, Crc32AndBase32) {
  EXPECT_EQ(StrCrc32(""), 0u);
  EXPECT_EQ(StrCrc32("abc"), 0xCA6598D0u);
  EXPECT_EQ(StrCrc32("123456789"), 0x2DFD2D88u);
  EXPECT_EQ(StrCrc32(std::string_view("\0", 1)), 0u);  // table[0] is 0: leading NULs leave the start value
  EXPECT_NE(StrCrc32(std::string_view("a\0", 2)), StrCrc32("a"));
  EXPECT_EQ(ToBase32(0), "0");
  EXPECT_EQ(ToBase32(31), "v");
  EXPECT_EQ(ToBase32(32), "10");
  EXPECT_EQ(ToBase32(0xFFFFFFFFu), "3vvvvvv");
}

TEST(MessageId, CounterPerSecond) {
  TMidCounter c;
  EXPECT_EQ(c.Next(5), 1);
  EXPECT_EQ(c.Next(5), 2);
  EXPECT_EQ(c.Next(6), 1);
  EXPECT_EQ(c.Next(5), 1);
  TMidCounter fresh;
  EXPECT_EQ(fresh.Next(0), 1);  // the remembered second starts at 0
}

TEST(MessageId, Format) {
  EXPECT_EQ(FormatMID("news.example.org", 32, 33, 2), "<10.11.2@news.example.org>");
  // Without a dot: ".h" + hex CRC of the decimal text of (t xor thread xor counter) + ".invalid".
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", StrCrc32(std::to_string(32 ^ 33 ^ 2)));
  EXPECT_EQ(FormatMID("mybox", 32, 33, 2), std::string("<10.11.2@mybox.h") + hex + ".invalid>");
  std::snprintf(hex, sizeof hex, "%08x", StrCrc32("3"));
  EXPECT_EQ(FormatMID("", 1, 3, 1), std::string("<1.3.1@FQDN-not-set.h") + hex + ".invalid>");
  // The mix is done in 64 bits, so a negative second gives a negative decimal text.
  std::snprintf(hex, sizeof hex, "%08x", StrCrc32(std::to_string(int64_t{-1} ^ 1 ^ 1)));
  EXPECT_EQ(FormatMID("h", -1, 1, 1), std::string("<3vvvvvv.1.1@h.h") + hex + ".invalid>");
}

TEST(MessageId, GenerateShapeAndUniqueness) {
  const std::string mid = GenerateMID("");
  EXPECT_TRUE(RegexMatch(mid, R"(^<[0-9a-v]+\.[0-9a-v]+\.[0-9]+@FQDN-not-set\.h[0-9a-f]{8}\.invalid>$)", 0)) << mid;
  const std::string tok = GenerateUniqueToken();
  EXPECT_TRUE(RegexMatch(tok, R"(^[0-9a-v]+\.[0-9a-v]+\.[0-9]+$)", 0)) << tok;

  // Many threads at once: every identifier is distinct (and the sanitizer build sees no race).
  constexpr int kThreads = 8, kPerThread = 500;
  std::vector<Strings> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&got, i] {
      for (int k = 0; k < kPerThread; ++k) got[i].push_back(GenerateMID("example.org"));
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), size_t{kThreads * kPerThread});
}

TEST(MessageId, SameSecondCountsUp) {
  // Two identifiers of one thread in one second differ only in the counter, which goes up by one.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::string a = GenerateMID("example.org"), b = GenerateMID("example.org");
    const size_t a2 = a.rfind('.', a.find('@')), b2 = b.rfind('.', b.find('@'));
    if (a.substr(0, a2) != b.substr(0, b2)) continue;  // a second boundary fell between: try again
    EXPECT_EQ(std::stoi(b.substr(b2 + 1)), std::stoi(a.substr(a2 + 1)) + 1);
    return;
  }
  FAIL() << "no two identifiers in the same second";
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

TEST(Utils, CaseInsensitiveTextTests) {
  struct Row {
    const char* a;
    const char* b;
    bool same, prefix;
  };
  const Row rows[] = {{"Username", "USERNAME", true, true}, {"abc", "ab", false, true},
                      {"ab", "abc", false, false},          {"", "", true, true},
                      {"\xc4x", "\xe4x", false, false},     {"a[", "A{", false, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " / " + r.b);
    EXPECT_EQ(SameText(r.a, r.b), r.same);
    EXPECT_EQ(StartsWithNoCase(r.a, r.b), r.prefix);
  }
  EXPECT_EQ(TrimView("\t a b \r\n"), "a b");
}

}  // namespace
}  // namespace tolvane
