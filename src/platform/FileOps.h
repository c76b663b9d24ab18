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

// The permissions of everything the process creates from now on (the process's umask): readable and writable
// by the owner only (files 0600, directories 0700), or with `groupRead` also readable by the group (0640, 0750).
// Others never get access. Inherited by the programs the process starts.
void SetCreationModes(bool groupRead);
// Sets the permissions of an existing directory to what SetCreationModes gives new ones; false when it
// cannot be changed.
bool SetDirectoryModes(const std::string& path, bool groupRead);
// Removes a directory with everything below it (symbolic links are removed, never followed); 0 or the errno
// of the first failure.
int RemoveTreeCode(const std::string& path);
// The permission bits of a file or directory (0600 ...); -1 when it is missing.
int PathMode(const std::string& path);

}  // namespace tolvane::platform
