#pragma once
// The three codecs used on mail and news text: Base64 (RFC 2045 alphabet) in both directions, the "Q" form
// of quoted-printable decoding, and the decoding of RFC 2047 encoded words inside header values. Decoded
// bytes are inserted as they are: there is no character-set conversion, and 8-bit input passes byte for byte.
// None of the routines raises or logs; bad input is skipped or ends the decoding as documented.
// Thread safety: every function may be called from any thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane {

// Base64 without line breaks; a final group of one byte ends in "==", of two bytes in "=".
std::string EncodeB64(std::string_view bytes);
// Decodes Base64, skipping every byte outside the alphabet (padding, line breaks, blanks). Bits left over at
// the end (fewer than eight) are dropped. Never fails.
std::string DecodeB64(std::string_view text);
// 0 to 15 for "0"-"9", "A"-"F" and "a"-"f"; 255 for anything else.
uint8_t HexDigitValue(char c);
// Quoted-printable, Q form: "_" is a blank, "=XX" the byte XX, "=" before CR or LF drops both. Decoding ends,
// dropping the rest, at an "=" that is not followed by two hex digits.
std::string DecodeQP(std::string_view text);
// True for the codes 9 to 13 and 32.
bool IsWhiteSpaceChar(char c);
// The header text with every encoded word "=?charset?X?text?=" replaced by its decoded bytes ("B" or "b":
// Base64, any other letter: Q form). White space between two encoded words is dropped. An unfinished word
// at the end of the text is dropped.
std::string DecodeHeaderWords(std::string_view text);

}  // namespace tolvane
