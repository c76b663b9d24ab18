#pragma once
// The Blowfish block cipher (16 rounds, the standard initial P-array and S-boxes made of the hexadecimal
// digits of pi), used in ECB mode on 8-byte blocks. Each block is two 32-bit halves in big-endian byte order,
// so results agree with the published test vectors.
// Ownership: the object holds its own expanded key (about 4 KiB); it is copyable and immutable after
// construction. Thread safety: the const methods may be called from any number of threads at once.
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane {

class TBlowfish {
 public:
  static constexpr size_t kBlockSize = 8;
  static constexpr size_t kMaxKeyBytes = 56;

  // Expands `key` with the standard key schedule; its bytes are used cyclically. Only the first 56 bytes
  // count. An empty key leaves the initial tables unmixed with key bytes (still a valid, if weak, cipher).
  explicit TBlowfish(std::string_view key);

  void EncryptBlock(uint32_t* left, uint32_t* right) const;
  void DecryptBlock(uint32_t* left, uint32_t* right) const;

  // ECB over the whole buffer in place. REQUIRES: data->size() % 8 == 0 (returns false, data untouched,
  // otherwise).
  [[nodiscard]] bool EncryptEcb(std::string* data) const;
  [[nodiscard]] bool DecryptEcb(std::string* data) const;

 private:
  uint32_t F(uint32_t x) const;

  uint32_t p_[18];
  uint32_t s_[4][256];
};

}  // namespace tolvane
