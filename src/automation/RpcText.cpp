/*
 * Maps 8-bit texts to UTF-8 and back, and measures how deeply raw JSON text nests. The two tree
 * functions run the single-text conversions over every string value, outgoing or incoming, and the
 * depth check works on the unparsed line.
 */
#include "automation/RpcText.h"

#include <vector>

namespace tolvane {

using nlohmann::json;

std::string BytesToSocketText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      // Byte E4 becomes C3 A4: its top two bits go into the lead byte, its low six into the
      // second.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string SocketTextToBytes(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    // C2 and C3 lead the two-byte forms of U+0080..U+00FF.
    if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
      const auto next = static_cast<unsigned char>(utf8[i + 1]);
      if ((next & 0xC0) == 0x80) {
        // The reverse step: C3 A4 gives C0 | 24 = E4.
        out += static_cast<char>(((c & 0x03) << 6) | (next & 0x3F));
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

namespace {
// Iterative walk, so a deep value cannot exhaust the stack.
template <class F>
void ForEachString(json& value, F convert) {
  // The pointers stay valid because only string contents change; no array or object is resized.
  std::vector<json*> pending{&value};
  while (!pending.empty()) {
    json* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      std::string& s = v->get_ref<std::string&>();
      s = convert(s);
    } else if (v->is_structured()) {
      for (json& child : *v) pending.push_back(&child);
    }
  }
}
}  // namespace

void BytesToSocketTexts(json& value) { ForEachString(value, BytesToSocketText); }
void SocketTextsToBytes(json& value) { ForEachString(value, SocketTextToBytes); }

bool JsonNestsDeeperThan(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      // Skips the one character after a backslash, so \" does not end the string.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // With maxDepth 2, [[]] passes and the third bracket of [[[ returns true.
      if (++depth > maxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace tolvane
