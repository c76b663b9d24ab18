/*
 * Checks the MD5 code against published digests, then uses the one-shot Md5Hex as the reference
 * for the incremental TMD5, fed in pieces through Update and closed by Final.
 */
#include "history/MD5.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane {
namespace {

// The test suite of RFC 1321, appendix A.5.
TEST(MD5, ReferenceSuite) {
  struct Row {
    const char* in;
    const char* want;
  };
  const Row rows[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(Md5Hex(r.in), r.want);
  }
}

// Padding boundaries: 55, 56, 63, 64 and 65 bytes need one or two final blocks.
TEST(MD5, IncrementalEqualsOneShotAcrossBlockBoundaries) {
  const std::string text(200, 'x');
  // A final block needs one marker byte and 8 length bytes after the text: 55 bytes fill 64
  // exactly, while 56 need a second block.
  for (size_t len : {55u, 56u, 57u, 63u, 64u, 65u, 127u, 128u, 200u}) {
    for (size_t step : {1u, 3u, 63u, 64u}) {
      SCOPED_TRACE(std::to_string(len) + "/" + std::to_string(step));
      TMD5 md5;
      // The last piece may be shorter: 200 bytes in steps of 63 go in as 63, 63, 63 and 11, so
      // pieces also straddle block ends.
      for (size_t i = 0; i < len; i += step) md5.Update(text.data() + i, std::min(step, len - i));
      EXPECT_EQ(DigestToHex(md5.Final()), Md5Hex(std::string_view(text).substr(0, len)));
    }
  }
  // The object is reset by Final.
  TMD5 md5;
  md5.Update("junk");
  (void)md5.Final();
  md5.Update("abc");
  EXPECT_EQ(DigestToHex(md5.Final()), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(MD5, BinaryInputWithNulBytes) {
  // The explicit length is needed because a string built from the bare literal would stop at the
  // NUL. If hashing skipped that byte, the digest would equal that of "ab".
  const std::string withNul("a\0b", 3);
  EXPECT_NE(Md5Hex(withNul), Md5Hex("ab"));
  EXPECT_EQ(Md5Hex(std::string(1, '\0')), "93b885adfe0da089cdf634904fd59f71");
}

}  // namespace
}  // namespace tolvane
