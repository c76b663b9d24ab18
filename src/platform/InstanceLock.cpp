/*
 * Takes an exclusive flock on the given file without waiting, and keeps the descriptor open
 * because closing it would end the lock.
 */
#include "platform/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tolvane::platform {

TInstanceLock::~TInstanceLock() { Release(); }

bool TInstanceLock::Acquire(const std::string& lockFile) {
  // Any lock held before is given up first, even if the new attempt then fails.
  Release();
  fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return false;
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

void TInstanceLock::Release() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace tolvane::platform
