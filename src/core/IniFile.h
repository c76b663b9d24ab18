#pragma once
// INI file access with the behaviour of the Windows profile functions: sections in square brackets,
// "key=value" lines, case-insensitive section and key names, values trimmed and one pair of enclosing
// quotes removed, the first matching section and key win. Every write goes to disk at once (the whole file
// is replaced atomically); every read notices changes made to the file by other programs.
// Files are written with CR LF line ends; bare LF is accepted on reading.
// Thread safety: every method may be called from any thread; the object locks internally.
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/FileSystem.h"

namespace tolvane {

// The integer form of INI values: decimal, or hexadecimal after "$" or "0x", an optional sign, blanks around.
// False, leaving *out unchanged, for anything else or a value outside 32 bits.
[[nodiscard]] bool ParseIniInteger(std::string_view text, int32_t* out);
// A boolean: an integer (0 false, any other true) or, without regard to case, yes/no, true/false, on/off.
[[nodiscard]] bool ParseIniBool(std::string_view text, bool* out);

class TIniFile {
 public:
  // `ownerOnly`: every write leaves the file readable and writable by its owner only (files with secrets).
  explicit TIniFile(std::string path, bool ownerOnly = false);
  TIniFile(const TIniFile&) = delete;
  TIniFile& operator=(const TIniFile&) = delete;

  const std::string& FileName() const { return path_; }

  std::string ReadString(std::string_view section, std::string_view key, std::string_view def) const;
  // ParseIniInteger and ParseIniBool of the value; the default when missing or unreadable.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t def) const;
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;
  bool ValueExists(std::string_view section, std::string_view key) const;
  bool SectionExists(std::string_view section) const;
  std::vector<std::string> ReadSections() const;
  std::vector<std::string> ReadSection(std::string_view section) const;        // the keys, in file order
  std::vector<std::string> ReadSectionValues(std::string_view section) const;  // "key=value" lines

  // Writes return false when the file could not be written: the change is kept in memory then, reads give it,
  // and the next write that succeeds writes it too (meanwhile changes made to the file by others are not read).
  // A line break (CR or LF) in a value is written as a blank; a section or key name holding one is refused.
  bool WriteString(std::string_view section, std::string_view key, std::string_view value);
  // Several keys of one section in one write of the file (none when nothing changes).
  bool WriteStrings(std::string_view section, std::span<const std::pair<std::string_view, std::string_view>> values);
  bool WriteInteger(std::string_view section, std::string_view key, int32_t value);
  bool WriteBool(std::string_view section, std::string_view key, bool value);
  bool DeleteKey(std::string_view section, std::string_view key);
  bool EraseSection(std::string_view section);

 private:
  void RefreshLocked() const;
  bool SaveLocked();
  // Puts `line` (key=value) in place of the key's line or adds it (and the section); true when lines_ changed.
  bool SetLineLocked(std::string_view section, std::string_view key, std::string line);
  // Index of the header line of the section, or -1.
  int FindSectionLocked(std::string_view section) const;
  // Index of the key line inside the section starting at header line `sec`, or -1.
  int FindKeyLocked(int sec, std::string_view key) const;
  // The keys (or "key=value" lines) of the section, in file order.
  std::vector<std::string> SectionLinesLocked(std::string_view section, bool withValues) const;

  const std::string path_;
  const bool ownerOnly_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> lines_;  // guarded by mutex_: the file's lines without line ends
  mutable platform::TFileStamp stamp_;      // guarded by mutex_: the version of the file loaded
  mutable bool unsaved_ = false;            // guarded by mutex_: the last write failed, lines_ are newer
};

}  // namespace tolvane
