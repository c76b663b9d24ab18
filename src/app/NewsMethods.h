#pragma once
// The control-socket methods of the news transfer: NewsJobsClear, NewsJobsPullDef, NewsJobsPostDef,
// NewsJobsPull, NewsJobsPost, NewsJobsStart, ControlRunNewsPull and ControlRunNewsPost. A pattern that does not
// compile is answered with an error; the process goes on. Main thread only.
namespace tolvane {

class TControlServer;

void RegisterNewsControlMethods(TControlServer& control);

}  // namespace tolvane
