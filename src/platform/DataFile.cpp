/*
 * Keeps one descriptor and does its reads and writes at explicit offsets, so no call depends on a
 * file position left by another. Open drops whatever the object held before, and the other
 * operations work on the new descriptor until Close or the destructor ends it. Where FileFault is
 * asked first, it sets errno, so an injected failure reaches LastError the same way as a real one.
 */
#include "platform/DataFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/FileFaults.h"

namespace tolvane::platform {

TDataFile::~TDataFile() { Close(); }

void TDataFile::SetError(const char* what) {
  // Saved first, because building the string may change errno.
  const int err = errno;
  error_ = std::string(what) + ": " + std::strerror(err);
}

bool TDataFile::Open(const std::string& path, TAccess access, bool exclusive, bool create) {
  Close();
  int flags = O_CLOEXEC;
  switch (access) {
    case TAccess::kRead:
      flags |= O_RDONLY;
      break;
    case TAccess::kWrite:
      flags |= O_WRONLY;
      break;
    case TAccess::kReadWrite:
      flags |= O_RDWR;
      break;
  }
  if (create) flags |= O_CREAT;
  int fd = FileFault(TFileOp::kOpen, path) ? -1 : ::open(path.c_str(), flags, 0666);
  if (fd < 0) {
    SetError("open");
    return false;
  }
  // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting. fd_ is
  // not set yet, so a refused open leaves the object closed.
  if (exclusive && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      error_ = "in use by another process or handle";
    } else {
      SetError("flock");
    }
    ::close(fd);
    return false;
  }
  fd_ = fd;
  path_ = path;
  error_.clear();
  return true;
}

void TDataFile::Close() {
  if (fd_ >= 0) {
    ::close(fd_);  // also releases the flock
    fd_ = -1;
  }
}

int64_t TDataFile::ReadAt(int64_t offset, void* buf, int64_t n) {
  if (fd_ < 0) {
    error_ = "not open";
    return -1;
  }
  if (FileFault(TFileOp::kRead, path_)) {
    SetError("read");
    return -1;
  }
  char* p = static_cast<char*>(buf);
  int64_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd_, p + done, static_cast<size_t>(n - done), offset + done);
    if (r < 0) {
      if (errno == EINTR) continue;
      SetError("read");
      return -1;
    }
    // End of the file: with 100 bytes left, a request for 300 returns 100.
    if (r == 0) break;
    done += r;
  }
  return done;
}

bool TDataFile::WriteAt(int64_t offset, std::string_view a, std::string_view b) {
  if (fd_ < 0) {
    error_ = "not open";
    return false;
  }
  if (FileFault(TFileOp::kWrite, path_)) {
    SetError("write");
    return false;
  }
  while (!a.empty() || !b.empty()) {
    struct iovec iov[2];
    int cnt = 0;
    if (!a.empty()) iov[cnt++] = {const_cast<char*>(a.data()), a.size()};
    if (!b.empty()) iov[cnt++] = {const_cast<char*>(b.data()), b.size()};
    ssize_t w = ::pwritev(fd_, iov, cnt, offset);
    if (w < 0) {
      if (errno == EINTR) continue;
      SetError("write");
      return false;
    }
    if (w == 0) {
      error_ = "write: no progress";
      return false;
    }
    offset += w;
    size_t used = static_cast<size_t>(w);
    // A short write can end inside either part: with 10 bytes in a, 20 in b and 15 written, 10
    // come off a and 5 off b, and the next pass sends the last 15 of b.
    size_t fromA = used < a.size() ? used : a.size();
    a.remove_prefix(fromA);
    b.remove_prefix(used - fromA);
  }
  return true;
}

int64_t TDataFile::Size() {
  struct stat st {};
  if (fd_ < 0) {
    error_ = "not open";
    return -1;
  }
  if (::fstat(fd_, &st) != 0) {
    SetError("stat");
    return -1;
  }
  return st.st_size;
}

bool TDataFile::Truncate(int64_t size) {
  if (fd_ < 0 || FileFault(TFileOp::kTruncate, path_) || ::ftruncate(fd_, size) != 0) {
    SetError("truncate");
    return false;
  }
  return true;
}

bool TDataFile::Sync() {
  if (fd_ < 0 || FileFault(TFileOp::kSync, path_) || ::fsync(fd_) != 0) {
    SetError("fsync");
    return false;
  }
  return true;
}

bool TDataFile::DataSync() {
  if (fd_ < 0 || FileFault(TFileOp::kSync, path_) || ::fdatasync(fd_) != 0) {
    SetError("fdatasync");
    return false;
  }
  return true;
}

void TDataFile::StartWriteback() {
  // A length of 0 means up to the end of the file, so the whole file is covered. The result is
  // dropped because a failure only loses the head start.
  if (fd_ >= 0) (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

}  // namespace tolvane::platform
