/*
 * Checks a block cipher against known results, then the string encryption built on top of it. The
 * cipher tests push hex rows through EncryptEcb and DecryptEcb, which change the passed string in
 * place. The string tests make round trips through EncryptString and DecryptString, and where the
 * inner layout matters they use TBlowfish directly to open or forge a block. That layout is eight
 * hex digits for the text length, then the text, then filler up to whole 8-byte blocks.
 */
#include "accounts/Blowfish.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "accounts/StringCipher.h"

namespace tolvane {
namespace {

std::string FromHex(const std::string& hex) {
  std::string out;
  // Writing the limit as i + 1 < size() avoids an unsigned underflow on an empty string and
  // ignores a last unpaired digit.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::string ToHex(const std::string& bytes) {
  std::string out;
  char buf[3];
  // Must be unsigned: where char is signed, byte F9 would be widened to FFFFFFF9 and cut to FF by
  // the three-byte buffer.
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", c);
    out += buf;
  }
  return out;
}

// The published vectors of the cipher's author (key, plain, cipher), including keys of odd lengths that
// exercise the cyclic use of key bytes.
TEST(Blowfish, PublishedVectors) {
  struct Row {
    const char *key, *plain, *cipher;
  };
  const Row rows[] = {
      {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
      {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
      {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
      {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
      {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
      {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
      {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
      {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
      {"F0", "FEDCBA9876543210", "F9AD597C49DB005E"},
      {"F0E1D2", "FEDCBA9876543210", "E9C2B70A1BC65CF3"},
      {"F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677", "FEDCBA9876543210", "05044B62FA52D080"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.key) + " " + r.plain);
    TBlowfish bf(FromHex(r.key));
    std::string data = FromHex(r.plain);
    ASSERT_TRUE(bf.EncryptEcb(&data));
    EXPECT_EQ(ToHex(data), r.cipher);
    ASSERT_TRUE(bf.DecryptEcb(&data));
    EXPECT_EQ(ToHex(data), r.plain);
  }
}

TEST(Blowfish, RefusesPartialBlocks) {
  TBlowfish bf("key");
  std::string data = "1234567";
  EXPECT_FALSE(bf.EncryptEcb(&data));
  EXPECT_EQ(data, "1234567");
}

TEST(StringCipher, ShortKeyIsExtendedWithX) {
  // Decrypting with the explicitly extended key proves both keys give the same cipher.
  const std::string cipher = EncryptString("abc", "secret");
  std::string plain;
  ASSERT_TRUE(DecryptString("abcXXXXXXXXXXXXX", cipher, &plain));
  EXPECT_EQ(plain, "secret");
  // Only the first 56 characters of a long key count.
  const std::string longKey(56, 'k');
  ASSERT_TRUE(DecryptString(longKey + "tail", EncryptString(longKey, "x"), &plain));
  EXPECT_EQ(plain, "x");
}

TEST(StringCipher, BlockLengths) {
  struct Row {
    size_t plainLength, cipherLength;
  };
  // 8 + n below 64 fills to 64; 8 + 60 = 68 is padded with "X" to 72.
  const Row rows[] = {{0, 64}, {1, 64}, {56, 64}, {57, 72}, {60, 72}, {64, 72}, {65, 80}, {1000, 1008}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.plainLength);
    const std::string text(r.plainLength, 'p');
    const std::string cipher = EncryptString("key", text);
    EXPECT_EQ(cipher.size(), r.cipherLength);
    std::string plain = "sentinel";
    ASSERT_TRUE(DecryptString("key", cipher, &plain));
    EXPECT_EQ(plain, text);
  }
}

TEST(StringCipher, LayoutOfThePlainBlock) {
  // Exactly 16 characters, so the key is not extended and TBlowfish can open the text with the
  // same key. The length 60 is 3C in hex, and 8 + 60 = 68 leaves four filler characters up to 72.
  const std::string key = "layout-key-16chr";
  const std::string cipher = EncryptString(key, std::string(60, 'a'));
  std::string block = cipher;
  ASSERT_TRUE(TBlowfish(key).DecryptEcb(&block));
  EXPECT_EQ(block.substr(0, 8), "0000003C");
  EXPECT_EQ(block.substr(8, 60), std::string(60, 'a'));
  EXPECT_EQ(block.substr(68), "XXXX");
}

// Under ECB with a fixed key equal blocks give equal output, so the difference must come from the
// filler that brings 8 + 2 characters up to 64.
TEST(StringCipher, SameTextEncryptsDifferently) { EXPECT_NE(EncryptString("key", "pw"), EncryptString("key", "pw")); }

TEST(StringCipher, EmptyTextRoundTripsAndDiffersFromFailure) {
  std::string plain = "sentinel";
  ASSERT_TRUE(DecryptString("k", EncryptString("k", ""), &plain));
  EXPECT_EQ(plain, "");
  plain = "sentinel";
  // A failure clears the output too, so the return value alone tells it from an empty text.
  EXPECT_FALSE(DecryptString("k", "", &plain));
  EXPECT_EQ(plain, "");
}

TEST(StringCipher, DamagedCipherTextFails) {
  const std::string good = EncryptString("right key", "password");
  std::string plain;
  EXPECT_FALSE(DecryptString("right key", good.substr(0, 63), &plain));  // not whole blocks
  EXPECT_FALSE(DecryptString("wrong key", good, &plain));                // length field garbage
  EXPECT_EQ(plain, "");
  // A length field larger than the text keeps what is there.
  std::string block = "000000FFabc" + std::string(53, 'X');
  TBlowfish bf("k" + std::string(15, 'X'));
  ASSERT_TRUE(bf.EncryptEcb(&block));
  ASSERT_TRUE(DecryptString("k", block, &plain));
  EXPECT_EQ(plain, "abc" + std::string(53, 'X'));
}

TEST(StringCipher, BinaryTextRoundTrips) {
  std::string text;
  // The text starts with a zero byte, so its end must come from the length field and not from a
  // terminator.
  for (int i = 0; i < 256; ++i) text += static_cast<char>(i);
  std::string plain;
  ASSERT_TRUE(DecryptString("\t\x01\xff", EncryptString("\t\x01\xff", text), &plain));
  EXPECT_EQ(plain, text);
}

}  // namespace
}  // namespace tolvane
