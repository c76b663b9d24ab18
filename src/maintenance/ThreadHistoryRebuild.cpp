/*
 * Runs the rebuild of the news history as a task that counts as maintenance.
 */
#include "maintenance/ThreadHistoryRebuild.h"

#include "core/Globals.h"
#include "core/Language.h"
#include "history/NewsHistoryRecords.h"

namespace tolvane {

TThreadHistoryRebuild::TThreadHistoryRebuild()
    : TTaskThread(GetText("Log", "Thread.RebuildHistory", "{rebuild history}")) {
  // Raised on creation, not in Execute, so the task already counts before its thread runs.
  ++MaintenanceCount;
}

TThreadHistoryRebuild::~TThreadHistoryRebuild() { --MaintenanceCount; }

void TThreadHistoryRebuild::Execute() {
  LogStart("Thread.Start");
  if (NewsHistory != nullptr) NewsHistory->Rebuild();
  LogEnd("Thread.End");
}

}  // namespace tolvane
