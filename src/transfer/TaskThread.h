#pragma once
// TTaskThread: a worker thread that counts as a running task (transfers, mail, purge, rebuilds). The object is
// counted in ActiveTaskCount from its construction to its destruction, so the system stops being idle as soon
// as a task is created, even before it starts, and becomes idle again when the last task object is gone
// (the idle event "evtTolvane.IsIdle" is set then and the outbox counts are marked stale).
// Thread safety: as TBaseThread.
#include <string>

#include "transfer/BaseThread.h"

namespace tolvane {

class TTaskThread : public TBaseThread {
 public:
  explicit TTaskThread(std::string displayName);
  ~TTaskThread() override;
};

// The idle test: no task thread exists (ActiveTaskCount below 1).
bool SystemIsIdle();

}  // namespace tolvane
