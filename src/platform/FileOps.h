#pragma once
// File operations that report the operating system's error code (errno) instead of a bare failure, for
// callers that pass the code on (the script functions "filedelete", "filerename", "filecopy", "dirmake").
// Thread safety: all functions may be called from any thread.
#include <string>

namespace tolvane::platform {

// Each returns 0 on success, else the errno value of the failure.
int RemoveFileCode(const std::string& path);
// A move: the target is replaced when it exists.
int RenameFileCode(const std::string& from, const std::string& to);
// Copies the bytes of `from` to `to`, replacing an existing target.
int CopyFileCode(const std::string& from, const std::string& to);
// Creates one directory (its parent must exist).
int MakeDirectoryCode(const std::string& path);

}  // namespace tolvane::platform
