/*
 * Pairs one count increment with one decrement per task object; zero tasks means idle.
 */
#include "transfer/TaskThread.h"

#include "core/Globals.h"

namespace tolvane {

TTaskThread::TTaskThread(std::string displayName) : TBaseThread(std::move(displayName)) { ActiveTaskInc(); }

TTaskThread::~TTaskThread() { ActiveTaskDec(); }

bool SystemIsIdle() { return ActiveTaskCount() < 1; }

}  // namespace tolvane
