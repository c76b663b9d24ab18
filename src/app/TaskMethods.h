#pragma once
// The control-socket methods of the task threads, the maintenance tasks and the dial-up handler:
// ControlIsIdle, ControlThreadCount, ControlWaitIdle, ControlRunPurge, ControlRunPurgeGroup,
// ControlRunRebuildHistory, ControlRunRebuildGlobalLists, RasDial, RasHangup, RasLastError, RasIsConnected and
// ControlSetLogin. ControlWaitIdle and RasDial answer when their wait is over; other calls are served meanwhile.
// Main thread only.
namespace tolvane {

class TControlServer;

void RegisterTaskControlMethods(TControlServer& control);

}  // namespace tolvane
