#pragma once
// Texts on the control socket. The system's texts are 8-bit (one byte per character); JSON strings are
// Unicode. On the socket every byte stands for the character of the same number (U+0000 to U+00FF), so any
// stored text (an article with 8-bit characters, a password) goes out and comes back byte for byte. A received
// character above U+00FF, which no byte stands for, is kept as its UTF-8 bytes.
// Also the cheap check that runs before a request line is parsed: how deeply its arrays and objects nest.
// Thread safety: pure functions.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tolvane {

// Bytes -> the UTF-8 of the characters U+0000..U+00FF they stand for.
std::string BytesToSocketText(std::string_view bytes);
// UTF-8 (valid, as the JSON parser leaves it) -> bytes; characters above U+00FF stay as their UTF-8 bytes.
std::string SocketTextToBytes(std::string_view utf8);
// Every string value in `value` (not the member names) converted in place, one way or the other.
void BytesToSocketTexts(nlohmann::json& value);
void SocketTextsToBytes(nlohmann::json& value);

// Whether the arrays and objects of a JSON text nest deeper than `maxDepth` (brackets inside strings do not
// count). Linear, no recursion, so it is safe on any input; the parser only sees lines that pass.
bool JsonNestsDeeperThan(std::string_view text, int maxDepth);

}  // namespace tolvane
