#pragma once
// The process's heap: how many allocation arenas the threads share, and handing freed memory back to the
// system. Without a bound the C library gives up to eight arenas per processor to a process with many threads
// (one per connection), and each keeps the memory its threads freed.
// Thread safety: LimitHeapArenas once at start, before other threads run; ReleaseFreeHeap from any thread.
namespace tolvane::platform {

// At most `count` arenas (at least 1), for every allocation from now on.
void LimitHeapArenas(int count);

// Gives the free pages of every arena back to the system; the memory in use stays as it is.
void ReleaseFreeHeap();

}  // namespace tolvane::platform
