#pragma once
// Resolution and creation of the ten directories, and the single-instance name of this installation.
// Main thread, at start, before anything else of the system.
#include <string>

namespace tolvane {

// The first MainDir candidate: the option value, else $TOLVANE_HOME, else $XDG_DATA_HOME/tolvane, else
// ~/.local/share/tolvane; absolute, with a trailing "/".
std::string DefaultMainDir(const std::string& optionValue);

// Resolves one directory key: an empty value gives `def`; a trailing "/" is appended; a value not beginning
// with "/" is relative to `base`.
std::string ResolveDirectory(const std::string& value, const std::string& def, const std::string& base);

// Creates `mainDirCandidate`, lets "Main" of section "Directories" of its "Tolvane.ini" move it, makes the result
// the current directory, resolves the other nine keys and creates the seven working directories.
// False (with *error) when MainDir cannot be created or entered.
bool InitDirectories(const std::string& mainDirCandidate, std::string* error);

// "mutexTolvane.App." + the canonical MainDir, lower-cased, every character other than 0-9 and a-z as "_".
std::string InstanceMutexName();

// The control socket and the single-instance lock file of this installation.
std::string ControlSocketPath();
std::string InstanceLockPath();

}  // namespace tolvane
