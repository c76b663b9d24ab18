/*
 * Translates the caller's entries to a pollfd array, waits once, and copies the results back by
 * position, so both lists must keep the same order.
 */
#include "platform/Poll.h"

#include <poll.h>

#include <cerrno>
#include <cstddef>

namespace tolvane::platform {

int PollDescriptors(std::vector<TPollEntry>* entries, int timeoutMs) {
  std::vector<pollfd> fds;
  fds.reserve(entries->size());
  for (TPollEntry& e : *entries) {
    fds.push_back({e.fd, static_cast<short>(POLLIN | (e.wantWrite ? POLLOUT : 0)), 0});
    // Cleared before the wait, so a time-out, interruption or error leaves no old results.
    e.readable = e.writable = false;
  }
  const int rc = ::poll(fds.data(), fds.size(), timeoutMs);
  if (rc < 0) return errno == EINTR ? 0 : -1;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    (*entries)[i].readable = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    (*entries)[i].writable = (fds[i].revents & POLLOUT) != 0;
  }
  return rc;
}

}  // namespace tolvane::platform
