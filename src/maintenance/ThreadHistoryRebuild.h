#pragma once
// TThreadHistoryRebuild: the task that recreates the news history from the article store. MaintenanceCount
// is raised for the life of the task, so that a close request is refused meanwhile.
// Uses the process-wide NewsHistory when present. Thread safety: as TTaskThread.
#include "transfer/TaskThread.h"

namespace tolvane {

class TThreadHistoryRebuild : public TTaskThread {
 public:
  TThreadHistoryRebuild();
  ~TThreadHistoryRebuild() override;

 protected:
  void Execute() override;
};

}  // namespace tolvane
