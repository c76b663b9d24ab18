/*
 * Wraps file system calls so that a failure comes back as the errno value it left, with 0 for
 * success; the mode functions answer in their own forms instead. No state is kept here, but
 * SetCreationModes changes the umask of the whole process and so the result of each later
 * creation.
 */
#include "platform/FileOps.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace tolvane::platform {

int RemoveFileCode(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int RenameFileCode(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int MakeDirectoryCode(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno; }

// The mask only takes bits away from the mode a creation asks for: 0666 under 027 gives 0640,
// under 077 it gives 0600.
void SetCreationModes(bool groupRead) { ::umask(groupRead ? 027 : 077); }

bool SetDirectoryModes(const std::string& path, bool groupRead) {
  return ::chmod(path.c_str(), groupRead ? 0750 : 0700) == 0;
}

int RemoveTreeCode(const std::string& path) {
  struct stat st;
  // lstat looks at a link itself, so a link to a directory fails the S_ISDIR test and is unlinked
  // below, leaving its target alone.
  if (::lstat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return errno;
    // The names are collected and the directory closed before the descent, so deep trees hold no
    // descriptor per level and nothing is removed while readdir is running.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    for (const std::string& n : names)
      if (const int rc = RemoveTreeCode(path + "/" + n); rc != 0) return rc;
    return ::rmdir(path.c_str()) == 0 ? 0 : errno;
  }
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int PathMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

int CopyFileCode(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat st {};
  if (::fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
    // st starts zeroed, so after a failed fstat S_ISDIR is false and errno is the code taken. It
    // is saved before close, which may overwrite it.
    const int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(in);
    return e;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return e;
  }
  int result = 0;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      result = errno;
      break;
    }
    // A write may take only part of the buffer: with n = 65536 and 40000 bytes taken, the next
    // round writes the remaining 25536.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        result = errno;
        break;
      }
      done += w;
    }
    if (result != 0) break;
  }
  ::close(in);
  // Some file systems report a write error only at close, so its result counts, but an earlier
  // error is kept.
  if (::close(out) != 0 && result == 0) result = errno;
  return result;
}

}  // namespace tolvane::platform
