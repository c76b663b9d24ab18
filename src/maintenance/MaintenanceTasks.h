#pragma once
// Starting the maintenance tasks (purge, history rebuild, global-lists rebuild) for the operator commands,
// the scripts and the control socket. Each start creates a self-freeing task thread; false or 0 when nothing
// was started. Thread safety: any thread.
#include <cstdint>
#include <string>

namespace tolvane {

bool StartPurgeTask(const std::string& group, int32_t options);
bool StartHistoryRebuildTask();
bool StartGlobalListsRebuildTask();

// The "when idle" starts: when no task runs, StopRequest is cleared and the task started (1); otherwise
// nothing happens (0). A single-group purge purges the group's articles only; an empty group name starts
// nothing.
int32_t RunPurgeWhenIdle(int32_t options);
int32_t RunPurgeGroupWhenIdle(const std::string& group);
int32_t RunHistoryRebuildWhenIdle();
int32_t RunGlobalListsRebuildWhenIdle();

}  // namespace tolvane
