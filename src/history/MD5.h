#pragma once
// MD5 message digest (RFC 1321), used by both histories to turn a Message-ID or a unique id into a 16-byte key
// whose first byte is evenly distributed.
//
// TMD5 is incremental: Update any number of times, then Final once (which gives the digest and resets the
// object for a new message). Md5Digest and Md5Hex are the one-shot forms.
// Thread safety: a TMD5 object belongs to one thread; the free functions may be called from any thread.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane {

using TMD5Digest = std::array<uint8_t, 16>;

class TMD5 {
 public:
  TMD5() { Reset(); }
  void Reset();
  void Update(const void* data, size_t length);
  void Update(std::string_view text) { Update(text.data(), text.size()); }
  // Pads, appends the bit length and returns the digest; the object is reset afterwards.
  TMD5Digest Final();

 private:
  void Transform(const uint8_t block[64]);

  uint32_t state_[4];
  uint64_t bitCount_ = 0;
  uint8_t buffer_[64];
  size_t buffered_ = 0;
};

TMD5Digest Md5Digest(std::string_view text);
// The digest as 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view text);
std::string DigestToHex(const TMD5Digest& digest);

}  // namespace tolvane
