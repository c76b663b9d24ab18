#pragma once
// Socket error codes as the log reports them: every system error number of a socket operation is turned into
// the Windows Sockets code of the same meaning (ECONNREFUSED -> 10061, ETIMEDOUT -> 10060, ...), so that the
// error lines carry the same numbers and names on every platform. An error number without an equivalent is
// reported as 10000 + the number.
// Thread safety: pure functions, callable from any thread.
#include <string>

namespace tolvane::platform {

// The Windows Sockets code for a system error number (errno) of a socket or resolver operation.
int WinsockErrorCode(int sysErrno);

// The symbolic name of a Windows Sockets error code ("WSAECONNREFUSED"); "" for a code without a name.
std::string WinsockErrorName(int code);

// The operating system's text for a Windows Sockets code ("Connection refused", "Host not found"); the
// code as a number for one without a text.
std::string WinsockErrorText(int code);

}  // namespace tolvane::platform
