/*
 * Computes MD5 digests of data fed in pieces of any length. Update collects bytes into 64-byte
 * blocks and hands each full block to Transform, which mixes it into the four state words. Final
 * pads the rest, adds the message length, reads the digest from the state and resets the object.
 * Md5Digest and Md5Hex wrap this for a single text.
 */
#include "history/MD5.h"

#include <algorithm>
#include <cstring>

namespace tolvane {
namespace {

// Requires n from 1 to 31, as a shift by 32 would be undefined; the kShift values run from 4 to
// 23.
inline uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Per-step shift amounts, four per round.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// T[i] = floor(2^32 * |sin(i + 1)|).
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

}  // namespace

void TMD5::Reset() {
  state_[0] = 0x67452301;
  state_[1] = 0xefcdab89;
  state_[2] = 0x98badcfe;
  state_[3] = 0x10325476;
  bitCount_ = 0;
  buffered_ = 0;
}

void TMD5::Transform(const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) {
    const uint8_t* p = block + 4 * i;
    // Assembles the words low byte first by shifts, so the result depends on neither the host's
    // byte order nor the block's alignment.
    x[i] = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
  }
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  for (int i = 0; i < 64; ++i) {
    const int round = i / 16;
    uint32_t f;
    int k;
    // Each round reads all 16 words once in its own order: round 1 starts with words 1, 6, 11,
    // round 2 with 5, 8, 11 and round 3 with 0, 7, 14.
    switch (round) {
      case 0:
        f = F(b, c, d);
        k = i;
        break;
      case 1:
        f = G(b, c, d);
        k = (5 * i + 1) % 16;
        break;
      case 2:
        f = H(b, c, d);
        k = (3 * i + 5) % 16;
        break;
      default:
        f = I(b, c, d);
        k = (7 * i) % 16;
        break;
    }
    const uint32_t next = b + RotateLeft(a + f + x[k] + kT[i], kShift[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  // The block's result is added to the previous state, modulo 2^32, which chains the blocks.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

// Between calls buffered_ stays below 64. With 10 bytes buffered and 60 new ones, 54 complete the
// block, which is transformed, and the last 6 are buffered.
void TMD5::Update(const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  bitCount_ += static_cast<uint64_t>(length) * 8;
  if (buffered_ > 0) {
    const size_t take = std::min(length, sizeof buffer_ - buffered_);
    std::memcpy(buffer_ + buffered_, p, take);
    buffered_ += take;
    p += take;
    length -= take;
    if (buffered_ < sizeof buffer_) return;
    Transform(buffer_);
    buffered_ = 0;
  }
  // Full blocks are transformed straight from the input without passing through the buffer, which
  // is empty at this point.
  while (length >= 64) {
    Transform(p);
    p += 64;
    length -= 64;
  }
  if (length > 0) {
    std::memcpy(buffer_, p, length);
    buffered_ = length;
  }
}

TMD5Digest TMD5::Final() {
  // Saved first because the padding goes through Update too and would be added to bitCount_.
  const uint64_t bits = bitCount_;
  static const uint8_t kPad[64] = {0x80};
  // Pads to 56 bytes modulo 64, leaving 8 for the length. With 3 bytes buffered that is 53; with
  // 60 it is 60, running into a second block. The range is 1 to 64, so kPad is long enough.
  const size_t padLength = buffered_ < 56 ? 56 - buffered_ : 120 - buffered_;
  Update(kPad, padLength);
  uint8_t lengthBytes[8];
  // The length goes in low byte first, like the message words; these 8 bytes complete the last
  // block, so Update transforms it.
  for (int i = 0; i < 8; ++i) lengthBytes[i] = static_cast<uint8_t>(bits >> (8 * i));
  Update(lengthBytes, 8);
  TMD5Digest digest;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) digest[static_cast<size_t>(4 * i + j)] = static_cast<uint8_t>(state_[i] >> (8 * j));
  Reset();
  return digest;
}

TMD5Digest Md5Digest(std::string_view text) {
  TMD5 md5;
  md5.Update(text);
  return md5.Final();
}

std::string DigestToHex(const TMD5Digest& digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t b : digest) {
    // High half first, so byte 0x0f gives "0f" and the text always has 32 characters.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string Md5Hex(std::string_view text) { return DigestToHex(Md5Digest(text)); }

}  // namespace tolvane
