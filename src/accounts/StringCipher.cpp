/*
 * Encrypts and decrypts texts with Blowfish in blocks that carry their own length. Both directions
 * run the key through the same ExtendKey, and the length field lets decryption drop the padding.
 * Standard exceptions end here as an empty result or false.
 */
#include "accounts/StringCipher.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>

#include "accounts/Blowfish.h"
#include "platform/Random.h"

namespace tolvane {

namespace {

constexpr size_t kMinKeyLength = 16;
constexpr size_t kMinBlockLength = 64;
constexpr size_t kLengthField = 8;

std::string ExtendKey(std::string_view key) {
  std::string k(key);
  if (k.size() < kMinKeyLength) k.append(kMinKeyLength - k.size(), 'X');
  if (k.size() > TBlowfish::kMaxKeyBytes) k.resize(TBlowfish::kMaxKeyBytes);
  return k;
}

}  // namespace

std::string EncryptString(std::string_view key, std::string_view plain) {
  try {
    if (plain.size() > UINT32_MAX) return {};
    char field[kLengthField + 1];
    std::snprintf(field, sizeof field, "%08X", static_cast<unsigned>(plain.size()));
    std::string block;
    block.reserve(kLengthField + plain.size() + kMinBlockLength + TBlowfish::kBlockSize);
    block.append(field, kLengthField);
    block.append(plain);
    if (block.size() < kMinBlockLength) block += platform::RandomBytes(kMinBlockLength - block.size());
    // A 3-byte text makes 11 bytes with its length field, gets 53 random ones and needs no "X". A
    // 60-byte text makes 68 and gets four "X" for 72.
    if (block.size() % TBlowfish::kBlockSize != 0)
      block.append(TBlowfish::kBlockSize - block.size() % TBlowfish::kBlockSize, 'X');
    TBlowfish cipher(ExtendKey(key));
    if (!cipher.EncryptEcb(&block)) return {};
    return block;
  } catch (const std::exception&) {
    return {};
  }
}

bool DecryptString(std::string_view key, std::string_view cipherText, std::string* plain) {
  plain->clear();
  try {
    if (cipherText.size() < kLengthField || cipherText.size() % TBlowfish::kBlockSize != 0) return false;
    std::string block(cipherText);
    TBlowfish cipher(ExtendKey(key));
    if (!cipher.DecryptEcb(&block)) return false;
    uint32_t n = 0;
    const char* first = block.data();
    const char* last = block.data() + kLengthField;
    auto [end, ec] = std::from_chars(first, last, n, 16);
    // All eight characters must be hexadecimal digits. A wrong key usually shows here, since the
    // block carries no checksum.
    if (ec != std::errc() || end != last) return false;
    *plain = block.substr(kLengthField, n);
    return true;
  } catch (const std::exception&) {
    plain->clear();
    return false;
  }
}

}  // namespace tolvane
