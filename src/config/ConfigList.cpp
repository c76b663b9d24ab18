/*
 * Keeps the entries in one vector ordered by Compare, so that Add and Find can use binary search.
 * The order and the absence of duplicates rest on Add being the sole way in, and LoadFromFile
 * passes its lines through it too. Add and Delete shift the entries behind them, so an index holds
 * only until the next change.
 */
#include "config/ConfigList.h"

#include <algorithm>
#include <cctype>

#include "core/TextLines.h"
#include "core/Utils.h"
#include "platform/FileSystem.h"

namespace tolvane {

namespace {

// Line returns a reference, so its out-of-range result must outlive the call.
const std::string kEmpty;

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

int TConfigList::Compare(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // The cast matters: tolower is undefined for negative values, which bytes above 127 give where
    // char is signed.
    int x = std::tolower(static_cast<unsigned char>(a[i]));
    int y = std::tolower(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  // With an equal prefix the shorter line sorts first: "news" before "news,119".
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool TConfigList::LoadFromFile(const std::string& path) {
  entries_.clear();
  std::string text;
  if (!platform::ReadFileText(path, &text)) return false;
  ForEachLfLine(text, [this](std::string_view line) {
    line = TrimBlanks(line);
    if (!line.empty()) Add(line);
    return true;
  });
  return true;
}

bool TConfigList::SaveToFile(const std::string& path) const {
  std::string text;
  // The object values are not written, so they are 0 after a reload.
  for (const TEntry& e : entries_) text += e.line + "\r\n";
  return platform::WriteFileAtomic(path, text);
}

// Adding "Beta" to "alpha", "gamma" returns 1 and moves "gamma" to 2; adding "ALPHA" then returns
// 0 and keeps the old spelling and object.
int TConfigList::Add(std::string_view line) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), line,
                             [](const TEntry& e, std::string_view l) { return Compare(e.line, l) < 0; });
  if (it != entries_.end() && Compare(it->line, line) == 0) return static_cast<int>(it - entries_.begin());
  it = entries_.insert(it, TEntry{std::string(line), 0});
  return static_cast<int>(it - entries_.begin());
}

void TConfigList::Delete(int index) {
  if (index >= 0 && index < Count()) entries_.erase(entries_.begin() + index);
}

const std::string& TConfigList::Line(int index) const {
  return index >= 0 && index < Count() ? entries_[index].line : kEmpty;
}

std::string TConfigList::Field(int index, int field, std::string_view def) const {
  if (index < 0 || index >= Count()) return std::string(def);
  TParser parser;
  parser.Parse(entries_[index].line, ',');
  if (field < 0 || field >= parser.Count()) return std::string(def);
  return std::string(TrimBlanks(parser[static_cast<size_t>(field)]));
}

int TConfigList::Find(std::string_view line) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), line,
                             [](const TEntry& e, std::string_view l) { return Compare(e.line, l) < 0; });
  if (it != entries_.end() && Compare(it->line, line) == 0) return static_cast<int>(it - entries_.begin());
  return -1;
}

// Scans because the order is that of whole lines, not names: "a+b,1" sorts before "a,1", since "+"
// precedes ",".
int TConfigList::IndexOfName(std::string_view name) const {
  for (int i = 0; i < Count(); ++i)
    if (Compare(Field(i, 0), name) == 0) return i;
  return -1;
}

int32_t TConfigList::Object(int index) const { return index >= 0 && index < Count() ? entries_[index].object : 0; }

void TConfigList::SetObject(int index, int32_t value) {
  if (index >= 0 && index < Count()) entries_[index].object = value;
}

}  // namespace tolvane
