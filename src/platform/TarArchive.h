#pragma once
// A tar archive (POSIX ustar, with GNU long-name entries for names over 100 bytes) written file by file, for
// the backup of the data directory. The archive is written under a temporary name (path + ".tmp") and renamed
// into place, synced, by Finish, so a failed or interrupted backup never leaves a truncated archive under the
// asked-for name. Each member is read whole before its header is written, so a file that grows meanwhile is
// archived as it was when read.
// Errors are reported by the results; Error() holds the first failure's text.
// Thread safety: one object is used by one thread.
#include <cstdint>
#include <cstdio>
#include <string>

namespace tolvane::platform {

class TTarWriter {
 public:
  TTarWriter() = default;
  ~TTarWriter();
  TTarWriter(const TTarWriter&) = delete;
  TTarWriter& operator=(const TTarWriter&) = delete;

  [[nodiscard]] bool Open(const std::string& path);
  // Adds the directory `sourcePath` as member `name` (without trailing "/"); false on an error.
  [[nodiscard]] bool AddDirectory(const std::string& name, const std::string& sourcePath);
  // Adds the regular file `sourcePath` as member `name`; a file that vanished meanwhile is skipped (true).
  [[nodiscard]] bool AddFile(const std::string& name, const std::string& sourcePath);
  // Writes the end of the archive, syncs it and renames it into place; false (and nothing renamed) on an error.
  [[nodiscard]] bool Finish();
  int64_t Bytes() const { return bytes_; }
  const std::string& Error() const { return error_; }

 private:
  bool Header(const std::string& name, char type, int64_t size, unsigned mode, int64_t mtime);
  bool Write(const void* data, size_t n);
  bool Fail(const std::string& what);

  std::FILE* out_ = nullptr;
  std::string path_, tmp_, error_;
  int64_t bytes_ = 0;
};

}  // namespace tolvane::platform
