#pragma once
// The one seam of the file layer for failure tests: when a fault function is installed, every file operation
// of platform/ (data files, whole-file writes, renames, removals, directory syncs) asks it first, and a true
// answer makes that operation fail as an I/O error would. Tests use it to stop a multi-step change at any
// step (fail that step and every later one, as if the process had died there) or to fill the disk.
// Without a fault function the check is one relaxed atomic load.
// Thread safety: SetFileFault may be called from any thread; the function itself may be called from several
// threads at once and must be thread-safe.
#include <functional>
#include <string>

namespace tolvane::platform {

enum class TFileOp { kOpen, kRead, kWrite, kSync, kTruncate, kRename, kRemove, kSyncDir };

using TFileFault = std::function<bool(TFileOp op, const std::string& path)>;

// Installs (or, with an empty function, removes) the fault function.
void SetFileFault(TFileFault fault);
// True when the installed fault function fails this operation; sets errno to EIO then.
bool FileFault(TFileOp op, const std::string& path);

}  // namespace tolvane::platform
