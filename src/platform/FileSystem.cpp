/*
 * Turns POSIX file and directory calls into plain results: a bool, -1 or an empty value. Reads,
 * writes, syncs, renames and file removals ask FileFault before they touch the disk, while
 * lookups, listings and directory creation do not. The three atomic writers share ReplaceFile,
 * which goes through a temporary file, fsync and rename, and then syncs the directory unless told
 * not to. Callers that write many files can instead use WriteFileNoSync, then SyncFile or
 * SyncFileSystem, then RenameFile and SyncDirectory, in that order. Between calls, state lives
 * only in TAppendFile's descriptor and path and in the process's current directory.
 */
#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/FileFaults.h"

namespace tolvane::platform {

// The test of the first character covers ".", ".." and hidden names in one step. The empty test
// must stay in front of it, since front() on an empty view is undefined.
bool IsSafePathComponent(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

TFileStamp FileStampOf(const std::string& path) {
  struct stat st {};
  TFileStamp stamp;
  if (::stat(path.c_str(), &st) != 0) return stamp;
  stamp.inode = static_cast<int64_t>(st.st_ino);
  stamp.size = st.st_size;
  // Seconds and nanoseconds are joined in 64 bits: 3 s and 5 ns give 3000000005. The cast comes
  // before the multiplication so that it cannot overflow a narrower time type.
  stamp.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return stamp;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Tries each prefix that ends at a slash or at the end of the path: "/a/b" gives "" (skipped),
// "/a" and "/a/b". Directories made before a failure stay.
bool ForceDirectories(const std::string& path) {
  if (path.empty()) return false;
  if (DirectoryExists(path)) return true;
  std::string partial;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    partial = path.substr(0, next);
    if (!partial.empty() && !DirectoryExists(partial)) {
      // EEXIST is no failure, because another thread or process may have created the directory
      // since the check. If a plain file has the name instead, the final DirectoryExists returns
      // false.
      if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
    pos = next + 1;
  }
  return DirectoryExists(path);
}

bool ReadFileText(const std::string& path, std::string* out) {
  std::string ignored;
  return ReadFileText(path, out, &ignored);
}

bool ReadFileText(const std::string& path, std::string* out, std::string* error) {
  if (FileFault(TFileOp::kRead, path)) {
    *error = "injected file fault";
    return false;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  // The content is gathered in a local string and moved to the caller only after end of file, so a
  // read error halfway leaves *out as it was.
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt the read before any data arrives; the same read is then simply
      // repeated.
      if (errno == EINTR) continue;
      *error = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  *out = std::move(data);
  return true;
}

// Writes until nothing is left, since one write may take only a part: the view is shortened by the
// bytes taken and the rest goes out in the next round. After a false result, some of the data may
// already be in the file.
static bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Writes `data` under path + ".tmp", syncs it, renames it into place and syncs the directory. A private file is
// created afresh (a left-over temporary could carry wider permissions) with mode 0600 and no symlink followed.
static bool ReplaceFile(const std::string& path, std::string_view data, bool privateFile, bool syncDir = true) {
  const std::string tmp = path + ".tmp";
  if (FileFault(TFileOp::kWrite, tmp)) return false;
  int fd;
  if (privateFile) {
    ::unlink(tmp.c_str());
    // O_EXCL makes the open fail if the name has come back since the unlink, so the descriptor
    // always belongs to a newly made file.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  } else {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  }
  if (fd < 0) return false;
  // The order matters. fchmod, unlike the mode given to open, is not reduced by the umask, and it
  // comes before the first byte of data. fsync must succeed before the rename, or a power loss
  // could leave the final name on incomplete content.
  bool ok = (!privateFile || ::fchmod(fd, 0600) == 0) && WriteAll(fd, data) && ::fsync(fd) == 0;
  // close stands first so that it runs even when an earlier step failed; the other way round, the
  // short circuit would leak the descriptor.
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = !FileFault(TFileOp::kRename, path) && ::rename(tmp.c_str(), path.c_str()) == 0;
  // Up to here the old file at path is unchanged, so giving up only means removing the temporary.
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  // The new content is in place, but its name is durable only once the directory is synced: a failed sync is a
  // failed write, so no caller reports as stored what a power loss could still take back.
  return !syncDir || SyncDirectory(ExtractFilePath(path));
}

bool WriteFileNoSync(const std::string& path, std::string_view data) {
  if (FileFault(TFileOp::kWrite, path)) return false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool ok = WriteAll(fd, data);
#ifdef SYNC_FILE_RANGE_WRITE
  // Starts the write-out now, without waiting, so that the later SyncFile finds little left to do.
  if (ok) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  return (::close(fd) == 0) && ok;
}

bool SyncFile(const std::string& path) {
  if (FileFault(TFileOp::kSync, path)) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  return (::close(fd) == 0) && ok;
}

bool SyncFileSystem(const std::string& path) {
  if (FileFault(TFileOp::kSync, path)) return false;
  // syncfs accepts a descriptor of any file or directory on the file system, so path may be
  // either; an empty path stands for the current directory.
  int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::syncfs(fd) == 0;
  ::close(fd);
  return ok;
}

bool SyncDirectory(const std::string& dir) {
  if (FileFault(TFileOp::kSyncDir, dir)) return false;
  // An empty name means the current directory, which matches ExtractFilePath returning "" for a
  // path without a slash.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  const bool ok = ::fsync(dfd) == 0;
  ::close(dfd);
  return ok;
}

bool WriteFileAtomic(const std::string& path, std::string_view data) { return ReplaceFile(path, data, false); }

bool WriteFileAtomicPrivate(const std::string& path, std::string_view data) { return ReplaceFile(path, data, true); }

bool WriteFileAtomicNoDirSync(const std::string& path, std::string_view data) {
  return ReplaceFile(path, data, false, false);
}

bool AppendToFile(const std::string& path, std::string_view data) {
  if (FileFault(TFileOp::kWrite, path)) return false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data);
  return (::close(fd) == 0) && ok;
}

TAppendFile::~TAppendFile() { Close(); }

// Closes a file opened earlier, so an object can be reused for another path. After a failure fd_
// is -1 and Append returns false until an Open succeeds. The path is kept because Append passes it
// to FileFault.
bool TAppendFile::Open(const std::string& path) {
  Close();
  if (FileFault(TFileOp::kOpen, path)) return false;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  path_ = path;
  return fd_ >= 0;
}

void TAppendFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool TAppendFile::Append(std::string_view data) {
  return fd_ >= 0 && !FileFault(TFileOp::kWrite, path_) && WriteAll(fd_, data);
}

bool RemoveFile(const std::string& path) { return !FileFault(TFileOp::kRemove, path) && ::unlink(path.c_str()) == 0; }

bool RemoveDirectory(const std::string& path) { return ::rmdir(path.c_str()) == 0; }

// The fault function is asked about the target name, as in ReplaceFile, so a test that matches the
// final path catches both kinds of rename.
bool RenameFile(const std::string& from, const std::string& to) {
  return !FileFault(TFileOp::kRename, to) && ::rename(from.c_str(), to.c_str()) == 0;
}

int64_t FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

int64_t FileSizeNotDirectory(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
  return st.st_size;
}

bool FileIdentityOf(const std::string& path, TFileIdentity* out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  out->device = st.st_dev;
  out->inode = st.st_ino;
  out->size = st.st_size;
  out->mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

int64_t FileModifiedUnix(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mtime;
}

std::vector<std::string> ListDirectory(const std::string& dir) {
  std::vector<std::string> names;
  // A directory that cannot be opened gives an empty list, which the caller cannot tell from an
  // empty directory.
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  return names;
}

int64_t DirectoryModifiedNs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::vector<std::pair<std::string, TFileIdentity>> ListFilesWithIdentity(const std::string& dir,
                                                                        std::string_view suffix) {
  std::vector<std::pair<std::string, TFileIdentity>> out;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return out;
  const int fd = ::dirfd(d);
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    // A name must be longer than the suffix, so with suffix ".txt" a file "a.txt" passes; the
    // length test also keeps the subtraction from wrapping below zero. d_type saves a stat for
    // known directories only, as some file systems report DT_UNKNOWN.
    if (name.empty() || name[0] == '.' || name.size() <= suffix.size() ||
        name.substr(name.size() - suffix.size()) != suffix || e->d_type == DT_DIR)
      continue;
    struct stat st {};
    // Flag 0 follows symbolic links, so a link is listed with its target's identity, and a link to
    // a directory is dropped here. An entry that vanished since readdir is skipped too.
    if (::fstatat(fd, e->d_name, &st, 0) != 0 || S_ISDIR(st.st_mode)) continue;
    TFileIdentity id;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out.emplace_back(std::string(name), id);
  }
  ::closedir(d);
  return out;
}

std::string CanonicalPath(const std::string& path) {
  // With a null buffer realpath allocates the result, which has to be released with free.
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return path;
  std::string out = r;
  std::free(r);
  return out;
}

std::string CurrentDirectory() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return {};
  return buf;
}

bool SetCurrentDirectory(const std::string& dir) { return ::chdir(dir.c_str()) == 0; }

// Keeps the slash so that this part and ExtractFileName join back to the input: "a/b.txt" splits
// into "a/" and "b.txt".
std::string ExtractFilePath(const std::string& path) {
  size_t p = path.rfind('/');
  return p == std::string::npos ? std::string() : path.substr(0, p + 1);
}

std::string ExtractFileName(const std::string& path) {
  size_t p = path.rfind('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

// An empty path becomes "/", the root, not the current directory that "" stands for in
// ListDirectory and SyncDirectory.
std::string IncludeTrailingSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

}  // namespace tolvane::platform
