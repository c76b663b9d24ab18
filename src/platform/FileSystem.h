#pragma once
// Thin file-system layer: the only place (with the other platform/ files) that calls the operating system
// for files and directories. Every function swallows its own errors and reports them by its result.
// Thread safety: all functions may be called from any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::platform {

// untrusted: a name that becomes one path component (group, user, server, script name).
// False for the empty name, ".", "..", names beginning with ".", and names holding "/" or NUL.
[[nodiscard]] bool IsSafePathComponent(std::string_view name);

bool FileExists(const std::string& path);  // a regular file (or anything not a directory)
// What tells one version of a file from the next: inode, size and modification time (ns); all -1 when the
// file does not exist.
struct TFileStamp {
  int64_t inode = -1, size = -1, mtimeNs = -1;
  bool operator==(const TFileStamp&) const = default;
};
TFileStamp FileStampOf(const std::string& path);
bool DirectoryExists(const std::string& path);
// Creates the directory with all missing parents; true when it exists afterwards.
bool ForceDirectories(const std::string& path);
// Whole file into *out; false (and *out untouched) when it cannot be read.
bool ReadFileText(const std::string& path, std::string* out);
// As ReadFileText; on failure *error holds the system's reason ("No such file or directory").
bool ReadFileText(const std::string& path, std::string* out, std::string* error);
// Replaces the file atomically: temporary name (path + ".tmp"), fsync, rename, fsync of the directory. False
// when any step fails; after a failed directory sync the new content may already be in place.
bool WriteFileAtomic(const std::string& path, std::string_view data);
// As WriteFileAtomic, but the file is readable and writable by its owner only (mode 0600), for files that hold
// secrets even in scrambled form.
bool WriteFileAtomicPrivate(const std::string& path, std::string_view data);
// As WriteFileAtomic without the fsync of the directory: the new file is complete on the disk, but the rename
// is durable only after a later SyncDirectory (or another atomic write in the same directory).
bool WriteFileAtomicNoDirSync(const std::string& path, std::string_view data);
// Creates or truncates the file and writes data, without waiting for the disk (for writers that sync many files
// together with SyncFile before they rename them into place; the write-out starts at once); false when it
// cannot be written.
bool WriteFileNoSync(const std::string& path, std::string_view data);
// fsync of a file's data and metadata; false when it cannot be opened or synced.
bool SyncFile(const std::string& path);
// Writes every file of the file system that holds `path` to the disk and waits for it (syncfs): one flush for
// many files written without sync; false when it cannot be done.
bool SyncFileSystem(const std::string& path);
// fsync of a directory, making renames and creations inside it durable; false when it cannot be opened.
bool SyncDirectory(const std::string& dir);
// Appends data in one write, creating the file; false when it cannot be opened or written.
bool AppendToFile(const std::string& path, std::string_view data);
bool RemoveFile(const std::string& path);

// A file kept open for appends (O_APPEND, created when missing): each Append is one write, so appends of
// different threads never interleave. Used for the log file, which stays open between lines.
// Thread safety: one object is used under its owner's lock.
class TAppendFile {
 public:
  TAppendFile() = default;
  ~TAppendFile();
  TAppendFile(const TAppendFile&) = delete;
  TAppendFile& operator=(const TAppendFile&) = delete;
  [[nodiscard]] bool Open(const std::string& path);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  [[nodiscard]] bool Append(std::string_view data);

 private:
  int fd_ = -1;
  std::string path_;
};

// Removes an empty directory (rmdir); false when it is not empty or cannot be removed.
bool RemoveDirectory(const std::string& path);
bool RenameFile(const std::string& from, const std::string& to);
int64_t FileSize(const std::string& path);              // -1 when missing
int64_t FileSizeNotDirectory(const std::string& path);  // -1 when missing or a directory
// What tells one version of a file from another: device, inode, size and modification time (ns).
struct TFileIdentity {
  uint64_t device = 0, inode = 0;
  int64_t size = -1, mtimeNs = 0;
  bool operator==(const TFileIdentity&) const = default;
};
// False when the path is missing or a directory.
bool FileIdentityOf(const std::string& path, TFileIdentity* out);
// Modification time as seconds since 1970 (local clock meaning is up to the caller); -1 when missing.
int64_t FileModifiedUnix(const std::string& path);
// Names (not paths) of the entries of a directory, without "." and "..", unsorted.
std::vector<std::string> ListDirectory(const std::string& dir);
// The modification time of a directory in nanoseconds since 1970; -1 when it is missing or no directory.
int64_t DirectoryModifiedNs(const std::string& dir);
// The regular files (and other non-directories) of `dir` whose names end with `suffix` and do not begin with
// ".", each with its identity, in the order the file system lists them; one stat per file, relative to the open
// directory (no path walk per file).
std::vector<std::pair<std::string, TFileIdentity>> ListFilesWithIdentity(const std::string& dir,
                                                                        std::string_view suffix);
// Canonical absolute form of an existing path; the input itself when it cannot be resolved.
std::string CanonicalPath(const std::string& path);
std::string CurrentDirectory();
bool SetCurrentDirectory(const std::string& dir);
// Directory part of a path including its trailing "/" ("" when the path has none).
std::string ExtractFilePath(const std::string& path);
std::string ExtractFileName(const std::string& path);
// The path with a trailing "/" added when missing.
std::string IncludeTrailingSlash(std::string path);

}  // namespace tolvane::platform
