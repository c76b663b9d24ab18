#include "core/TextLines.h"

namespace tolvane {

std::vector<std::string> SplitLfLines(std::string_view text) {
  std::vector<std::string> lines;
  ForEachLfLine(text, [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  });
  return lines;
}

std::vector<std::string_view> SplitLfLineViews(std::string_view text) {
  std::vector<std::string_view> lines;
  ForEachLfLine(text, [&](std::string_view line) {
    lines.push_back(line);
    return true;
  });
  return lines;
}

std::vector<std::string> SplitLfLinesNonEmpty(std::string_view text) {
  std::vector<std::string> lines;
  ForEachLfLine(text, [&](std::string_view line) {
    if (!line.empty()) lines.emplace_back(line);
    return true;
  });
  return lines;
}

std::vector<std::string> SplitLfLinesAllCr(std::string_view text) {
  std::vector<std::string> lines;
  ForEachLfLine(text, [&](std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    return true;
  });
  return lines;
}

std::vector<std::string> SplitAnyEndLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = pos;  // a plain loop: find_first_of costs a library call per byte
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    lines.emplace_back(text.substr(pos, end - pos));
    if (end == text.size()) break;
    pos = end + 1;
    if (text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
  }
  return lines;
}

std::vector<std::string> SplitAnyEndLinesToNul(std::string_view text) {
  return SplitAnyEndLines(text.substr(0, text.find('\0')));
}

std::string JoinCrLfLines(const std::vector<std::string>& lines) {
  size_t size = 0;
  for (const std::string& l : lines) size += l.size() + 2;
  std::string text;
  text.reserve(size);
  for (const std::string& l : lines) {
    text += l;
    text += "\r\n";
  }
  return text;
}

}  // namespace tolvane
