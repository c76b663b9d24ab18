/*
 * Edits INI and list files as lines of text in memory and writes the results back together. The
 * helper functions find sections and keys by scanning the lines afresh, so no index has to be kept
 * in step with an edit. Load reads a file into files_ on first use; readers go through Lines,
 * while writers go through Mutable, which also marks the file for Commit. Commit compares stamps
 * before it starts writing, so a conflict found there leaves the disk as it was.
 */
#include "config/ConfigWriter.h"

#include "core/TextLines.h"
#include "core/Utils.h"

namespace tolvane {

namespace {

bool SameName(std::string_view a, std::string_view b) { return SameText(TrimView(a), TrimView(b)); }

// The section name of a "[name]" line, or nullopt for any other line.
std::optional<std::string_view> SectionOf(std::string_view line) {
  line = TrimView(line);
  if (line.size() < 2 || line.front() != '[') return std::nullopt;
  const size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  // The name ends at the first "]" and whatever follows is ignored, so "[Setup] ; x" gives
  // "Setup".
  return line.substr(1, close - 1);
}

// The key of a "key=value" line (not a comment), or nullopt.
std::optional<std::string_view> KeyOf(std::string_view line) {
  const std::string_view t = TrimView(line);
  if (t.empty() || t[0] == ';' || t[0] == '#' || t[0] == '[') return std::nullopt;
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return TrimView(line.substr(0, eq));
}

// [begin, end) of the section's lines after its header; begin == npos when the section is absent.
std::pair<size_t, size_t> SectionRange(const std::vector<std::string>& lines, std::string_view section) {
  size_t begin = std::string::npos;
  for (size_t k = 0; k < lines.size(); ++k) {
    const auto s = SectionOf(lines[k]);
    if (!s) continue;
    // Any later header ends the range, so a second section of the same name is not searched. A
    // matching header on the last line gives an empty range whose begin is not npos, which lets
    // IniSet tell it from an absent section.
    if (begin != std::string::npos) return {begin, k};
    if (SameName(*s, section)) begin = k + 1;
  }
  return {begin, lines.size()};
}

}  // namespace

std::string ConfigFileStamp(const std::string& path) {
  platform::TFileIdentity id;
  if (!platform::FileIdentityOf(path, &id)) return "";
  return std::to_string(id.size) + ":" + std::to_string(id.mtimeNs);
}

TConfigEdit::TFile& TConfigEdit::Load(const std::string& path) {
  auto it = files_.find(path);
  if (it != files_.end()) return it->second;
  TFile f;
  // The stamp is taken before the text is read: a change between the two steps then leaves an
  // outdated stamp, which Commit notices. The other order would hide that change.
  f.stamp = ConfigFileStamp(path);
  std::string text;
  if (!f.stamp.empty() && platform::ReadFileText(path, &text)) f.lines = SplitLfLines(text);
  // A std::map keeps its elements in place, so the returned reference stays valid while other
  // files are loaded.
  return files_.emplace(path, std::move(f)).first->second;
}

std::vector<std::string>& TConfigEdit::Mutable(const std::string& path) {
  TFile& f = Load(path);
  // Marks the file even if no line is altered afterwards, so IniRemove and ListAdd look through
  // Lines first and come here once they know there is something to change.
  f.changed = true;
  return f.lines;
}

const std::vector<std::string>& TConfigEdit::Lines(const std::string& path) { return Load(path).lines; }

std::optional<std::string> TConfigEdit::IniGet(const std::string& path, std::string_view section,
                                               std::string_view key) {
  const std::vector<std::string>& lines = Lines(path);
  const auto [begin, end] = SectionRange(lines, section);
  if (begin == std::string::npos) return std::nullopt;
  for (size_t k = begin; k < end; ++k) {
    const auto name = KeyOf(lines[k]);
    // The value starts after the first "=", so "a = b=c" gives "b=c". The first match wins, and it
    // is the same line that IniSet replaces.
    if (name && SameName(*name, key)) return std::string(TrimView(std::string_view(lines[k]).substr(lines[k].find('=') + 1)));
  }
  return std::nullopt;
}

void TConfigEdit::IniSet(const std::string& path, std::string_view section, std::string_view key,
                         std::string_view value) {
  std::vector<std::string>& lines = Mutable(path);
  const std::string line = std::string(key) + "=" + std::string(value);
  auto [begin, end] = SectionRange(lines, section);
  if (begin == std::string::npos) {
    if (!lines.empty() && !TrimView(lines.back()).empty()) lines.push_back("");
    lines.push_back("[" + std::string(section) + "]");
    lines.push_back(line);
    return;
  }
  for (size_t k = begin; k < end; ++k) {
    const auto name = KeyOf(lines[k]);
    if (name && SameName(*name, key)) {
      lines[k] = line;
      return;
    }
  }
  // After the section's last key (blank lines and comments that follow it stay below the new key).
  size_t at = end;
  while (at > begin && !KeyOf(lines[at - 1])) --at;
  // With "a=1", a blank line and a comment at indexes 1 to 3, at goes from 4 down to 2 and the new
  // line lands right under "a=1". In a section without keys it lands under the header.
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), line);
}

bool TConfigEdit::IniRemove(const std::string& path, std::string_view section, std::string_view key) {
  const std::vector<std::string>& current = Lines(path);
  const auto [begin, end] = SectionRange(current, section);
  if (begin == std::string::npos) return false;
  bool found = false;
  for (size_t k = begin; k < end && !found; ++k) {
    const auto name = KeyOf(current[k]);
    found = name && SameName(*name, key);
  }
  if (!found) return false;
  std::vector<std::string>& lines = Mutable(path);
  // Goes backwards so that an erase does not shift the lines still to be visited. Duplicates go
  // too, since IniGet would otherwise find the next one.
  for (size_t k = end; k-- > begin;) {
    const auto name = KeyOf(lines[k]);
    if (name && SameName(*name, key)) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(k));
  }
  return true;
}

bool TConfigEdit::ListAdd(const std::string& path, const std::string& line) {
  for (const std::string& l : Lines(path))
    if (SameName(l, line)) return false;
  std::vector<std::string>& lines = Mutable(path);
  lines.push_back(line);
  return true;
}

std::vector<std::string> TConfigEdit::Changed() const {
  std::vector<std::string> out;
  for (const auto& [path, f] : files_)
    if (f.changed) out.push_back(path);
  return out;
}

void TConfigEdit::Commit() {
  // Covers files this edit never loaded as well. An expected stamp of "" means that the file must
  // still be missing.
  for (const auto& [path, stamp] : expected_)
    if (ConfigFileStamp(path) != stamp)
      throw TConfigConflict(platform::ExtractFileName(path) + " was changed on disk since it was read; nothing written");
  for (const auto& [path, f] : files_)
    if (f.changed && ConfigFileStamp(path) != f.stamp)
      throw TConfigConflict(platform::ExtractFileName(path) + " was changed on disk since it was read; nothing written");
  for (auto& [path, f] : files_) {
    if (!f.changed) continue;
    if (!platform::ForceDirectories(platform::ExtractFilePath(path)) ||
        !platform::WriteFileAtomic(path, JoinCrLfLines(f.lines)))
      throw std::runtime_error("cannot write " + path);
    // Takes the stamp of the version just written, so that the check of files_ in a later Commit
    // does not mistake this write for a foreign one.
    f.stamp = ConfigFileStamp(path);
  }
}

}  // namespace tolvane
