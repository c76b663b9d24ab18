#pragma once
// The string encryption that keeps passwords unreadable in the accounts file and the password store. It
// keeps them from a casual reader of the files; it does not protect them against anybody who has this
// program and its key material.
//
// Plain block before encryption (then Blowfish ECB, see Blowfish.h):
//   bytes 0-7        length n of the plain text, 8 upper-case hexadecimal ASCII digits
//   bytes 8..8+n-1   the plain text
//   then             random bytes (0-255) until the block is at least 64 bytes long
//   then             "X" until the length is a multiple of 8
// So a short text always gives 64 bytes of cipher text, and the same text encrypts differently each time.
// Key: the key text extended with "X" to at least 16 characters, then cut to its first 56.
// Thread safety: both functions may be called from any thread.
#include <string>
#include <string_view>

namespace tolvane {

// The cipher text as raw bytes (a multiple of 8, at least 64); empty on any failure.
std::string EncryptString(std::string_view key, std::string_view plain);

// Decrypts all blocks, reads the length field and keeps that many bytes after it (fewer if the text is
// shorter). False, with *plain emptied, for a cipher text that is not a whole number of blocks or whose
// length field is not hexadecimal; callers can tell that from an encrypted empty text.
[[nodiscard]] bool DecryptString(std::string_view key, std::string_view cipher, std::string* plain);

}  // namespace tolvane
