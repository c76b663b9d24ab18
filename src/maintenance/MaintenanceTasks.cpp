/*
 * Creates and starts the maintenance threads. The plain starts neither check for running tasks nor
 * touch StopRequest; the "when idle" ones go through WhenIdle, which does both and turns the
 * result into 1 or 0.
 */
#include "maintenance/MaintenanceTasks.h"

#include <functional>

#include "core/Globals.h"
#include "maintenance/ThreadHistoryRebuild.h"
#include "maintenance/ThreadPurge.h"
#include "maintenance/ThreadRebuildGlobalLists.h"

namespace tolvane {

namespace {
// Idleness is tested first: clearing StopRequest while tasks run would cancel a stop they have not
// noticed yet.
int32_t WhenIdle(const std::function<bool()>& start) {
  if (!SystemIsIdle()) return 0;
  StopRequest = false;
  return start() ? 1 : 0;
}
}  // namespace

bool StartPurgeTask(const std::string& group, int32_t options) { return (new TThreadPurge(group, options))->Start(); }

bool StartHistoryRebuildTask() { return (new TThreadHistoryRebuild())->Start(); }

bool StartGlobalListsRebuildTask() { return (new TThreadRebuildGlobalLists())->Start(); }

int32_t RunPurgeWhenIdle(int32_t options) {
  return WhenIdle([options] { return StartPurgeTask("", options); });
}

int32_t RunPurgeGroupWhenIdle(const std::string& group) {
  if (group.empty()) return 0;  // an empty name would mean all groups
  return WhenIdle([&group] { return StartPurgeTask(group, TThreadPurge::kArticles); });
}

int32_t RunHistoryRebuildWhenIdle() { return WhenIdle(&StartHistoryRebuildTask); }

int32_t RunGlobalListsRebuildWhenIdle() { return WhenIdle(&StartGlobalListsRebuildTask); }

}  // namespace tolvane
