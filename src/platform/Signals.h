#pragma once
// The process signals the main loop serves: SIGTERM and SIGINT (close request) and SIGHUP (reload). They are
// blocked in every thread (call BlockControlSignals before the first thread starts, so all threads inherit the
// mask) and read by the main loop from a signal descriptor. SIGPIPE is ignored.
namespace tolvane::platform {

void BlockControlSignals();
// A descriptor that becomes readable when one of the three signals arrives; -1 on failure.
int OpenSignalFd();
// Reads one pending signal number from the descriptor; 0 when none.
int ReadSignal(int signalFd);
// True for the signal that asks for a reload (SIGHUP); the other two ask to close.
bool IsReloadSignal(int sig);

}  // namespace tolvane::platform
