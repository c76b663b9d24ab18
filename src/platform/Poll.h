#pragma once
// Waiting for several descriptors at once (the main loop: its wake-up descriptor, the signal descriptor and the
// control socket's connections).
// Thread safety: pure function over the caller's entries.
#include <vector>

namespace tolvane::platform {

struct TPollEntry {
  int fd = -1;
  bool wantWrite = false;  // also wait until the descriptor takes a write
  // Results: readable includes a hang-up and an error (the read then finds the end).
  bool readable = false;
  bool writable = false;
};

// Waits at most timeoutMs (0: just looks) until an entry is ready. The number of ready entries; 0 on time-out
// or an interrupted wait, -1 on an error.
int PollDescriptors(std::vector<TPollEntry>* entries, int timeoutMs);

}  // namespace tolvane::platform
