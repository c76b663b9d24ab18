#pragma once
// A fresh directory below $TMPDIR (or /tmp) for one test, removed with everything in it at the end.
#include <string>

namespace tolvane::test {

class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  // The directory with a trailing "/".
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tolvane::test
