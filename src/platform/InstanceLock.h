#pragma once
// Single instance per installation: an exclusive flock on MainDir/.tolvane.lock, held for the whole run.
#include <string>

namespace tolvane::platform {

class TInstanceLock {
 public:
  TInstanceLock() = default;
  ~TInstanceLock();
  TInstanceLock(const TInstanceLock&) = delete;
  TInstanceLock& operator=(const TInstanceLock&) = delete;
  // True when this process now holds the lock; false when another process holds it or the file cannot be opened.
  bool Acquire(const std::string& lockFile);
  void Release();

 private:
  int fd_ = -1;
};

}  // namespace tolvane::platform
