/*
 * Encodes Base64 and decodes Base64, quoted-printable text and the encoded words of message
 * headers. DecodeHeaderWords copies plain text, cuts out each encoded word and hands its content
 * to DecodeB64 or DecodeQP by its letter. The decoders report no errors: they skip what they
 * cannot use or stop and return what they have so far. Results are raw bytes in the charset of the
 * sender, with no conversion.
 */
#include "core/Encodings.h"

#include <array>

namespace tolvane {
namespace {

constexpr char kB64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

// Built at compile time from the alphabet, so the two tables cannot disagree.
constexpr std::array<uint8_t, 256> MakeB64Reverse() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64Alphabet[i])] = i;
  return t;
}
constexpr std::array<uint8_t, 256> kB64Reverse = MakeB64Reverse();

}  // namespace

std::string EncodeB64(std::string_view bytes) {
  std::string out;
  // Four characters for each group of three bytes, with a started group counted in full: 4 bytes
  // need 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, which are written as four groups of six: "Man" becomes "TWFu".
    const uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kB64Alphabet[v >> 18 & 63];
    out += kB64Alphabet[v >> 12 & 63];
    out += kB64Alphabet[v >> 6 & 63];
    out += kB64Alphabet[v & 63];
  }
  const size_t left = bytes.size() - i;
  if (left == 1) {
    // One byte fills two characters, the last four bits being zero: "M" becomes "TQ==".
    const uint32_t v = at(i) << 16;
    out += kB64Alphabet[v >> 18 & 63];
    out += kB64Alphabet[v >> 12 & 63];
    out += "==";
  } else if (left == 2) {
    // Two bytes fill three characters, the last two bits being zero: "Ma" becomes "TWE=".
    const uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += kB64Alphabet[v >> 18 & 63];
    out += kB64Alphabet[v >> 12 & 63];
    out += kB64Alphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

std::string DecodeB64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const uint8_t v = kB64Reverse[static_cast<unsigned char>(c)];
    // Line breaks, blanks and "=" are all skipped, so padding is not needed and does not end the
    // decoding.
    if (v == kInvalid) continue;
    acc = (acc << 6 | v) & 0xFFFFFF;  // never more than 14 bits are pending
    bits += 6;
    if (bits >= 8) {
      // The bits left over stay in `acc` for the next character. Those still there at the end are
      // dropped: "TWE=" holds 18 bits and gives two bytes.
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  return out;
}

uint8_t HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  // Lies outside 0 to 15, so callers can tell it from a digit.
  return 255;
}

std::string DecodeQP(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '=') {
      // An underscore stands for a blank, as in the Q encoding of header words.
      out += c == '_' ? ' ' : c;
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) break;
    if (text[i + 1] == '\r' || text[i + 1] == '\n') {  // soft line break: drop "=" and that one character
      i += 2;
      continue;
    }
    if (i + 2 >= text.size()) break;
    const uint8_t hi = HexDigitValue(text[i + 1]);
    const uint8_t lo = HexDigitValue(text[i + 2]);
    // A malformed escape ends the decoding and the text before it is kept, so "a=ZZb" gives "a".
    if (hi == 255 || lo == 255) break;
    out += static_cast<char>(hi << 4 | lo);
    i += 3;
  }
  return out;
}

bool IsWhiteSpaceChar(char c) { return (c >= 9 && c <= 13) || c == 32; }

std::string DecodeHeaderWords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    if (text[i] != '=') {
      out += text[i++];
      continue;
    }
    if (i + 1 >= n) break;  // a final "=" is dropped
    if (text[i + 1] != '?') {
      out += text[i];
      out += text[i + 1];
      i += 2;
      continue;
    }
    // "=?charset?X?encoded?=": the charset is read but not used.
    const size_t q1 = text.find('?', i + 2);
    // In "=?utf-8?B?TWFu?=" q1 is 7, the letter is at 8, the content starts at 10 and q3 is 14.
    if (q1 == std::string_view::npos || q1 + 2 >= n) break;  // ends inside the charset or after the letter
    const char letter = text[q1 + 1];
    if (text[q1 + 2] != '?') {
      i = q1 + 2;  // drop what was read, go on after the letter
      continue;
    }
    if (q1 + 3 >= n) break;
    const size_t q3 = text.find('?', q1 + 3);
    if (q3 == std::string_view::npos) {
      i = q1 + 3;  // no closing "?": the rest is plain text
      continue;
    }
    const std::string_view encoded = text.substr(q1 + 3, q3 - (q1 + 3));
    // Every letter other than B is treated as Q.
    out += (letter == 'B' || letter == 'b') ? DecodeB64(encoded) : DecodeQP(encoded);
    i = q3 + 1;
    // The closing "=" is skipped if present but not required.
    if (i < n && text[i] == '=') ++i;
    // Adjacent encoded words join without the white space between them.
    size_t k = i;
    while (k < n && IsWhiteSpaceChar(text[k])) ++k;
    // The white space goes only when another "=" follows it; before plain text it is kept, so
    // "=?x?Q?a?= b" gives "a b".
    if (k > i && k < n && text[k] == '=') i = k;
  }
  return out;
}

}  // namespace tolvane
