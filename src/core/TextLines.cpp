/*
 * Collects the lines handed out by the ForEach templates of the header into vectors, and builds a
 * text from lines again. The splitting functions differ only in the template they call and in what
 * the callback does with a line before storing it. Each callback returns true, so a split runs
 * through the whole text.
 */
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
    // The CR is already dropped here, so a line of only CR LF counts as empty too.
    if (!line.empty()) lines.emplace_back(line);
    return true;
  });
  return lines;
}

std::vector<std::string> SplitLfLinesAllCr(std::string_view text) {
  std::vector<std::string> lines;
  // ForEachLfLine has taken one CR off, and the loop takes the rest.
  ForEachLfLine(text, [&](std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    return true;
  });
  return lines;
}

std::vector<std::string> SplitAnyEndLines(std::string_view text) {
  std::vector<std::string> lines;
  ForEachAnyEndLine(text, [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  });
  return lines;
}

std::vector<std::string> SplitAnyEndLinesToNul(std::string_view text) {
  std::vector<std::string> lines;
  ForEachAnyEndLineToNul(text, [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  });
  return lines;
}

std::string JoinCrLfLines(const std::vector<std::string>& lines) {
  size_t size = 0;
  // Two more bytes per line for its CR LF, so "a" and "bc" reserve 3 + 4 = 7.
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
