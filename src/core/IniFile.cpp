#include "core/IniFile.h"

#include <charconv>

#include "core/TextLines.h"
#include "core/Utils.h"
#include "platform/FileSystem.h"

namespace tolvane {

namespace {

// The section name of a header line "[name]", or false.
bool SectionHeader(std::string_view line, std::string_view* name) {
  line = TrimView(line);
  if (line.size() < 2 || line.front() != '[') return false;
  // The first "]" closes the name and text after it is ignored: "[ Setup ] x" gives "Setup".
  size_t close = line.find(']');
  if (close == std::string_view::npos) return false;
  *name = TrimView(line.substr(1, close - 1));
  return true;
}

// Splits a "key=value" line; false for comments and lines without "=".
bool KeyLine(std::string_view line, std::string_view* key, std::string_view* value) {
  std::string_view t = TrimView(line);
  if (t.empty() || t.front() == ';') return false;
  // Split at the first "=", so a value may hold more of them: "a=b=c" gives key "a" and value
  // "b=c".
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return false;
  *key = TrimView(t.substr(0, eq));
  *value = TrimView(t.substr(eq + 1));
  return true;
}

// The size test keeps a lone quote character as a value; quotes go only when both ends match, and
// only one pair of them.
std::string Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return std::string(v);
}

}  // namespace

TIniFile::TIniFile(std::string path, bool ownerOnly) : path_(std::move(path)), ownerOnly_(ownerOnly) {}

void TIniFile::RefreshLocked() const {
  if (unsaved_) return;  // the lines in memory are newer than the file
  const platform::TFileStamp now = platform::FileStampOf(path_);
  if (now == stamp_) return;
  lines_.clear();
  std::string text;
  if (now.inode != -1 && platform::ReadFileText(path_, &text)) {
    lines_ = SplitLfLines(text);
  }
  stamp_ = now;
}

bool TIniFile::SaveLocked() {
  const std::string text = JoinCrLfLines(lines_);
  bool ok = ownerOnly_ ? platform::WriteFileAtomicPrivate(path_, text) : platform::WriteFileAtomic(path_, text);
  unsaved_ = !ok;
  if (ok) stamp_ = platform::FileStampOf(path_);
  if (!ok || stamp_.inode == -1) stamp_ = {-2, -2, -2};  // reread once the file is written again
  return ok;
}

int TIniFile::FindSectionLocked(std::string_view section) const {
  for (size_t i = 0; i < lines_.size(); ++i) {
    std::string_view name;
    if (SectionHeader(lines_[i], &name) && SameText(name, TrimView(section))) return static_cast<int>(i);
  }
  return -1;
}

// Stops at the next header, so a key of the same name in a later section is not taken.
int TIniFile::FindKeyLocked(int sec, std::string_view key) const {
  for (size_t i = static_cast<size_t>(sec) + 1; i < lines_.size(); ++i) {
    std::string_view name, k, v;
    if (SectionHeader(lines_[i], &name)) break;
    if (KeyLine(lines_[i], &k, &v) && SameText(k, TrimView(key))) return static_cast<int>(i);
  }
  return -1;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key, std::string_view def) const {
  std::lock_guard<std::mutex> guard(mutex_);
  RefreshLocked();
  int sec = FindSectionLocked(section);
  if (sec < 0) return std::string(def);
  int k = FindKeyLocked(sec, key);
  // Only a missing key gives the default; a key with nothing after "=" gives an empty string.
  if (k < 0) return std::string(def);
  std::string_view kk, v;
  KeyLine(lines_[static_cast<size_t>(k)], &kk, &v);
  // The text is copied while the lock is held, since v points into lines_.
  return Unquote(v);
}

bool ParseIniInteger(std::string_view text, int32_t* out) {
  std::string_view t = TrimView(text);
  bool neg = false;
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
    neg = t.front() == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  if (!t.empty() && t.front() == '$') {
    base = 16;
    t.remove_prefix(1);
  } else if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  if (t.empty() || t.front() == '-' || t.front() == '+') return false;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, base);
  if (ec != std::errc() || end != t.data() + t.size()) return false;
  if (neg) v = -v;
  if (base == 16 && v > INT32_MAX && v <= static_cast<int64_t>(UINT32_MAX)) v -= (int64_t{1} << 32);
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

bool ParseIniBool(std::string_view text, bool* out) {
  const std::string_view t = TrimView(text);
  int32_t n = 0;
  if (ParseIniInteger(t, &n)) {
    *out = n != 0;
    return true;
  }
  for (const char* word : {"yes", "true", "on"})
    if (SameText(t, word)) return *out = true, true;
  for (const char* word : {"no", "false", "off"})
    if (SameText(t, word)) return *out = false, true;
  return false;
}

int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key, int32_t def) const {
  int32_t v = def;
  return ParseIniInteger(ReadString(section, key, ""), &v) ? v : def;
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  bool v = def;
  return ParseIniBool(ReadString(section, key, ""), &v) ? v : def;
}

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
  std::lock_guard<std::mutex> guard(mutex_);
  RefreshLocked();
  int sec = FindSectionLocked(section);
  return sec >= 0 && FindKeyLocked(sec, key) >= 0;
}

bool TIniFile::SectionExists(std::string_view section) const {
  std::lock_guard<std::mutex> guard(mutex_);
  RefreshLocked();
  return FindSectionLocked(section) >= 0;
}

std::vector<std::string> TIniFile::ReadSections() const {
  std::lock_guard<std::mutex> guard(mutex_);
  RefreshLocked();
  std::vector<std::string> out;
  for (const std::string& l : lines_) {
    std::string_view name;
    if (SectionHeader(l, &name)) out.emplace_back(name);
  }
  return out;
}

std::vector<std::string> TIniFile::SectionLinesLocked(std::string_view section, bool withValues) const {
  std::vector<std::string> out;
  int sec = FindSectionLocked(section);
  if (sec < 0) return out;
  for (size_t i = static_cast<size_t>(sec) + 1; i < lines_.size(); ++i) {
    std::string_view name, k, v;
    if (SectionHeader(lines_[i], &name)) break;
    if (KeyLine(lines_[i], &k, &v)) out.push_back(withValues ? std::string(k) + "=" + Unquote(v) : std::string(k));
  }
  return out;
}

std::vector<std::string> TIniFile::ReadSection(std::string_view section) const {
  std::lock_guard<std::mutex> guard(mutex_);
  RefreshLocked();
  return SectionLinesLocked(section, false);
}

std::vector<std::string> TIniFile::ReadSectionValues(std::string_view section) const {
  std::lock_guard<std::mutex> guard(mutex_);
  RefreshLocked();
  return SectionLinesLocked(section, true);
}

bool TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  const std::pair<std::string_view, std::string_view> one[] = {{key, value}};
  return WriteStrings(section, one);
}

bool TIniFile::WriteStrings(std::string_view section,
                            std::span<const std::pair<std::string_view, std::string_view>> values) {
  // untrusted: values may come from outside (group descriptions, account rights). A line break would end the
  // line and let the rest pose as keys or sections of its own: in a value each becomes a blank, in a section
  // or key name (always the program's own) the write is refused.
  constexpr std::string_view kBreaks = "\r\n";
  if (section.find_first_of(kBreaks) != std::string_view::npos) return false;
  for (const auto& [key, value] : values)
    if (key.find_first_of(kBreaks) != std::string_view::npos) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  RefreshLocked();
  bool changed = false;
  for (const auto& [key, value] : values) {
    std::string line = std::string(TrimView(key)) + "=" + std::string(value);
    for (size_t i = line.find_first_of(kBreaks); i != std::string::npos; i = line.find_first_of(kBreaks, i + 1))
      line[i] = ' ';
    changed = SetLineLocked(section, key, std::move(line)) || changed;
  }
  return !changed || SaveLocked();
}

bool TIniFile::SetLineLocked(std::string_view section, std::string_view key, std::string line) {
  int sec = FindSectionLocked(section);
  if (sec < 0) {
    if (!lines_.empty() && !TrimView(lines_.back()).empty()) lines_.emplace_back();
    lines_.push_back("[" + std::string(TrimView(section)) + "]");
    lines_.push_back(std::move(line));
    return true;
  }
  int k = FindKeyLocked(sec, key);
  if (k >= 0) {
    if (lines_[static_cast<size_t>(k)] == line) return false;
    lines_[static_cast<size_t>(k)] = std::move(line);
    return true;
  }
  // Insert after the last non-empty line of the section.
  size_t insertAt = static_cast<size_t>(sec) + 1;
  for (size_t i = static_cast<size_t>(sec) + 1; i < lines_.size(); ++i) {
    std::string_view name;
    if (SectionHeader(lines_[i], &name)) break;
    if (!TrimView(lines_[i]).empty()) insertAt = i + 1;
  }
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insertAt), std::move(line));
  return true;
}

bool TIniFile::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
  return WriteString(section, key, std::to_string(value));
}

bool TIniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  return WriteString(section, key, value ? "1" : "0");
}

bool TIniFile::DeleteKey(std::string_view section, std::string_view key) {
  std::lock_guard<std::mutex> guard(mutex_);
  RefreshLocked();
  int sec = FindSectionLocked(section);
  // A missing section or key counts as success, since the wanted state is already there.
  if (sec < 0) return true;
  int k = FindKeyLocked(sec, key);
  if (k < 0) return true;
  lines_.erase(lines_.begin() + k);
  return SaveLocked();
}

bool TIniFile::EraseSection(std::string_view section) {
  std::lock_guard<std::mutex> guard(mutex_);
  RefreshLocked();
  int sec = FindSectionLocked(section);
  if (sec < 0) return true;
  size_t end = static_cast<size_t>(sec) + 1;
  while (end < lines_.size()) {
    std::string_view name;
    if (SectionHeader(lines_[end], &name)) break;
    ++end;
  }
  // Removes the header and the lines up to the next header, comments and blank lines included; for
  // the last section, end is lines_.size().
  lines_.erase(lines_.begin() + sec, lines_.begin() + static_cast<std::ptrdiff_t>(end));
  return SaveLocked();
}

}  // namespace tolvane
