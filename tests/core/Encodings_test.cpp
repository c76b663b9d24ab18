/*
 * Checks the Base64, quoted-printable and header word decoders and the Base64 encoder against
 * tables of input and expected output. The decoders return only text, so damaged input shows as a
 * shorter result and not as an error. The last test feeds the decoders generated noise, mainly to
 * see that they return.
 */
#include "core/Encodings.h"

#include <gtest/gtest.h>

#include <random>

namespace tolvane {
namespace {

// Takes int, as 0xFC in a list of char would be a narrowing error where char is signed.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

TEST(Base64, EncodeTable) {
  struct Row {
    std::string_view in, want;
  };
  // The length 3 is given because a view of the bare literal would end at the leading NUL. The
  // bytes 00 FF FE split into the 6-bit values 0, 15, 63 and 62, which are A, P, / and +.
  const Row rows[] = {{"", ""},        {"a", "YQ=="},        {"ab", "YWI="},
                      {"abc", "YWJj"}, {"abcd", "YWJjZA=="}, {std::string_view("\0\xff\xfe", 3), "AP/+"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.in));
    EXPECT_EQ(EncodeB64(r.in), r.want);
  }
  EXPECT_EQ(EncodeB64(std::string(3000, 'x')).find('\n'), std::string::npos);  // never a line break
}

TEST(Base64, DecodeTable) {
  struct Row {
    std::string_view in, want;
  };
  // A = in the middle is skipped like any foreign character. A lone Y carries 6 bits, too few for
  // a byte, while YQ carries 12 and gives one.
  const Row rows[] = {{"YWJj", "abc"},
                      {"YW Jj", "abc"},
                      {"YWJj\r\n", "abc"},
                      {"YQ", "a"},
                      {"YQ==", "a"},
                      {"YWI=", "ab"},
                      {"Y", ""},
                      {"", ""},
                      {"====", ""},
                      {"Y=W=J=j", "abc"},
                      {"AP/+", std::string_view("\0\xff\xfe", 3)},
                      {"!@#$%", ""}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.in));
    EXPECT_EQ(DecodeB64(r.in), r.want);
  }
}

TEST(Base64, RoundTripAllBytes) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // 37 is one more than a multiple of 3, so the lengths 0, 37, 74 up to 222 need no, two and one
  // padding characters in turn.
  for (size_t len = 0; len <= all.size(); len += 37)
    EXPECT_EQ(DecodeB64(EncodeB64(all.substr(0, len))), all.substr(0, len));
}

TEST(QuotedPrintable, DecodeTable) {
  struct Row {
    std::string_view in, want;
  };
  // A bad escape takes what follows with it, so a=zzb gives a; before a line break only the = and
  // one character go.
  const Row rows[] = {
      {"a_b=3Dc", "a b=c"},   {"ab=4", "ab"},      {"a=zzb", "a"},     {"a=", "a"},
      {"=fc=DF", "\xFC\xDF"}, {"a=\r\nb", "a\nb"},  // "=" and the CR go, the LF stays
      {"a=\nb", "ab"},        {"=4g", ""},         {"\xE4_", "\xE4 "}, {"", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.in));
    EXPECT_EQ(DecodeQP(r.in), r.want);
  }
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('f'), 15);
  EXPECT_EQ(HexDigitValue('F'), 15);
  EXPECT_EQ(HexDigitValue('g'), 255);
  EXPECT_EQ(HexDigitValue('\0'), 255);
  for (int c = 0; c < 256; ++c) EXPECT_EQ(IsWhiteSpaceChar(static_cast<char>(c)), (c >= 9 && c <= 13) || c == 32) << c;
}

TEST(HeaderWords, DecodeTable) {
  struct Row {
    std::string_view in, want;
  };
  const Row rows[] = {
      {"=?iso-8859-1?Q?Gr=FC=DFe?=",
       "Gr\xFC\xDF"
       "e"},
      {"=?utf-8?B?R3LDvMOfZQ==?=",
       "Gr\xC3\xBC\xC3\x9F"
       "e"},                                 // bytes as they are, no charset conversion
      {"=?x?q?a_b?= =?x?b?Yw==?=", "a bc"},  // adjacent words join
      {"=?x?Q?a?=  \r\n\t=?x?Q?b?=", "ab"},
      {"=?x?Q?a?= b =?x?Q?c?=", "a b c"},  // text between words stays
      {"x=y", "x=y"},
      {"x=", "x"},
      {"=?iso-8859-1?Q?abc", "abc"},
      {"price =?iso-8859-1?X", "price "},
      {"a =?iso", "a "},
      {"a =?iso?", "a "},
      {"a =?iso?Q", "a "},
      {"a =?iso?Q?", "a "},
      {"a =?iso?QX?b?= c", "a X?b?= c"},  // letter not followed by "?": dropped, the scan goes on after it
      {"=?x?Q?a?b", "ab"},                // "=" after the closing "?" is optional
      {"=?x?Q?a?= x", "a x"},
      {"=??Q?a?=", "a"},
      {"=?x?Q?"
       "?=",
       ""},
      {"plain text", "plain text"},
      {"", ""},
      {std::string_view("a\0=?x?Q?=00?=", 13), std::string_view("a\0\0", 3)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.in));
    EXPECT_EQ(DecodeHeaderWords(r.in), r.want);
  }
  EXPECT_EQ(DecodeHeaderWords("=?x?Q?Gr=FC=DFe?="), Bytes({'G', 'r', 0xFC, 0xDF, 'e'}));
}

TEST(HeaderWords, SurvivesRandomBytes) {
  std::mt19937 rng(20261222);
  const std::string alphabet = "=?QqBb_ \r\nAZaz09+/\xFC";
  for (int i = 0; i < 3000; ++i) {
    std::string s(rng() % 64, '\0');
    // About three characters in four come from the alphabet, so markers such as =? turn up far
    // more often than in evenly random bytes.
    for (char& c : s) c = (rng() % 4 == 0) ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
    const std::string out = DecodeHeaderWords(s);
    EXPECT_LE(out.size(), s.size());  // decoding never grows the text
    (void)DecodeQP(s);
    (void)DecodeB64(s);
  }
}

}  // namespace
}  // namespace tolvane
