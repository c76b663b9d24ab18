#include "platform/TarArchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/FileSystem.h"

namespace tolvane::platform {

namespace {

constexpr size_t kBlock = 512;

// An octal field of `width` bytes: width - 1 digits (the low ones of a value too large), then NUL.
void Octal(char* field, size_t width, int64_t value) {
  auto v = static_cast<uint64_t>(value);
  field[width - 1] = '\0';
  for (size_t k = width - 1; k-- > 0; v >>= 3) field[k] = static_cast<char>('0' + (v & 7));
}

}  // namespace

TTarWriter::~TTarWriter() {
  if (out_ != nullptr) {
    std::fclose(out_);
    ::unlink(tmp_.c_str());
  }
}

bool TTarWriter::Fail(const std::string& what) {
  if (error_.empty()) error_ = what + ": " + std::strerror(errno);
  return false;
}

bool TTarWriter::Open(const std::string& path) {
  path_ = path;
  tmp_ = path + ".tmp";
  ::unlink(tmp_.c_str());
  const int fd = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail("cannot create " + tmp_);
  out_ = ::fdopen(fd, "wb");
  if (out_ == nullptr) {
    ::close(fd);
    return Fail("cannot open " + tmp_);
  }
  return true;
}

bool TTarWriter::Write(const void* data, size_t n) {
  if (out_ == nullptr) return false;
  if (n > 0 && std::fwrite(data, 1, n, out_) != n) return Fail("cannot write " + tmp_);
  bytes_ += static_cast<int64_t>(n);
  const size_t pad = (kBlock - n % kBlock) % kBlock;
  static const char zeros[kBlock] = {};
  if (pad > 0 && std::fwrite(zeros, 1, pad, out_) != pad) return Fail("cannot write " + tmp_);
  bytes_ += static_cast<int64_t>(pad);
  return true;
}

bool TTarWriter::Header(const std::string& name, char type, int64_t size, unsigned mode, int64_t mtime) {
  // A name longer than the field goes first as a GNU long-name member ("././@LongLink", type 'L').
  if (name.size() > 100 && type != 'L') {
    if (!Header("././@LongLink", 'L', static_cast<int64_t>(name.size()) + 1, 0644, 0)) return false;
    if (!Write(name.c_str(), name.size() + 1)) return false;
  }
  char h[kBlock] = {};
  std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
  Octal(h + 100, 8, mode & 07777);
  Octal(h + 108, 8, ::getuid());
  Octal(h + 116, 8, ::getgid());
  Octal(h + 124, 12, size);
  Octal(h + 136, 12, mtime);
  h[156] = type;
  std::memcpy(h + 257, "ustar", 6);  // magic "ustar\0", version "00"
  std::memcpy(h + 263, "00", 2);
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  Octal(h + 148, 7, sum);  // six digits, NUL, and the blank left from above
  return Write(h, kBlock);
}

bool TTarWriter::AddDirectory(const std::string& name, const std::string& sourcePath) {
  struct stat st;
  if (::stat(sourcePath.c_str(), &st) != 0) return Fail("cannot read " + sourcePath);
  return Header(name + "/", '5', 0, st.st_mode, st.st_mtime);
}

bool TTarWriter::AddFile(const std::string& name, const std::string& sourcePath) {
  const int fd = ::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? true : Fail("cannot read " + sourcePath);
  struct stat st;
  std::string data;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buf[65536];
  for (ssize_t n; ok && (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  if (!ok) {
    Fail("cannot read " + sourcePath);
    ::close(fd);
    return false;
  }
  ::close(fd);
  return Header(name, '0', static_cast<int64_t>(data.size()), st.st_mode, st.st_mtime) &&
         Write(data.data(), data.size());
}

bool TTarWriter::Finish() {
  if (out_ == nullptr) return false;
  static const char zeros[2 * kBlock] = {};
  bool ok = std::fwrite(zeros, 1, sizeof zeros, out_) == sizeof zeros && std::fflush(out_) == 0 &&
            ::fsync(::fileno(out_)) == 0;
  if (!ok) Fail("cannot write " + tmp_);
  ok = (std::fclose(out_) == 0) && ok;
  out_ = nullptr;
  if (ok && ::rename(tmp_.c_str(), path_.c_str()) != 0) ok = Fail("cannot rename " + tmp_);
  if (!ok) {
    ::unlink(tmp_.c_str());
    return false;
  }
  bytes_ += static_cast<int64_t>(sizeof zeros);
  return SyncDirectory(ExtractFilePath(path_)) || Fail("cannot sync the directory of " + path_);
}

}  // namespace tolvane::platform
