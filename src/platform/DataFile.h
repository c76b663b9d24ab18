#pragma once
// A binary file opened for positioned reads and writes, optionally held under an exclusive advisory lock
// (flock), so that a second opener in this or another process is refused while it is open. Used for data files
// that are read and written at offsets (group data files).
// Errors are reported by the results; LastError() holds the system's text of the last failure.
// Thread safety: one object is used by one thread at a time (its owner locks around it).
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::platform {

class TDataFile {
 public:
  enum class TAccess { kRead, kWrite, kReadWrite };
  TDataFile() = default;
  ~TDataFile();
  TDataFile(const TDataFile&) = delete;
  TDataFile& operator=(const TDataFile&) = delete;

  // Opens an existing file (creating it when `create`). With `exclusive` the file is locked with a
  // non-blocking exclusive flock; a file locked by another open fails with "in use" in LastError().
  [[nodiscard]] bool Open(const std::string& path, TAccess access, bool exclusive, bool create = false);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

  // Reads up to n bytes at offset; returns the number read (short at the end of the file), -1 on error.
  int64_t ReadAt(int64_t offset, void* buf, int64_t n);
  // Writes all bytes of a, then of b, at offset in one system call where possible; false on error.
  [[nodiscard]] bool WriteAt(int64_t offset, std::string_view a, std::string_view b = {});
  int64_t Size();  // -1 on error
  [[nodiscard]] bool Truncate(int64_t size);
  [[nodiscard]] bool Sync();      // data and metadata to the disk (fsync)
  [[nodiscard]] bool DataSync();  // data and the size to the disk (fdatasync): enough after appends
  // Starts writing the file's dirty pages to the disk without waiting (a hint, no durability: DataSync still
  // makes them durable, and waits less when the writes of several files were started together).
  void StartWriteback();
  const std::string& Path() const { return path_; }
  const std::string& LastError() const { return error_; }

 private:
  void SetError(const char* what);
  int fd_ = -1;
  std::string path_;
  std::string error_;
};

}  // namespace tolvane::platform
