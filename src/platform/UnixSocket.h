#pragma once
// Unix domain stream sockets for the control interface: a listener at a path (mode 0600), the peer's user id,
// and a client connection. Descriptors are plain ints owned by the caller (close with CloseFd).
// Thread safety: all functions may be called from any thread.
#include <string>
#include <string_view>

namespace tolvane::platform {

// Removes a stale socket file at `path`, binds and listens; -1 (with *error set) on failure.
int ListenUnix(const std::string& path, std::string* error);
// Accepts one connection (non-blocking listener); -1 when none is waiting.
int AcceptUnix(int listenFd);
// True and the peer's user id when the kernel reports it (SO_PEERCRED).
bool PeerUid(int fd, unsigned* uid);
unsigned OwnUid();
// Connects to the socket at `path`; -1 (with *error set) on failure.
int ConnectUnix(const std::string& path, std::string* error);
void CloseFd(int fd);
void SetNonBlocking(int fd, bool on);
// Writes all of `data` (blocking, retrying on EINTR/EAGAIN with a poll); false when the peer is gone.
bool WriteAllFd(int fd, std::string_view data, int timeoutMs);
// Writes what the socket takes now without waiting; bytes written, -2 when it would block, -1 when the peer is gone.
long WriteSomeFd(int fd, std::string_view data);
// A wake-up descriptor (eventfd) that another thread makes readable with SignalWakeFd; DrainWakeFd clears it.
int OpenWakeFd();
void SignalWakeFd(int fd);
void DrainWakeFd(int fd);
// Reads what is available into `buf`; returns bytes read, 0 at end of file, -1 on error, -2 when it would block.
long ReadSomeFd(int fd, char* buf, unsigned long size);
// Reads one line ending in "\n" (blocking, time-limited); false on time-out, error or end of file before it.
bool ReadLineFd(int fd, std::string* line, int timeoutMs, size_t maxLength);

}  // namespace tolvane::platform
