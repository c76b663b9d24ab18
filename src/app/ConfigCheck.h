#pragma once
// tolvane --check-config and --print-config: the configuration files of one installation read with the
// program's own parsers, without starting anything and without writing or creating any file.
#include <string>
#include <vector>

namespace tolvane {

// Every mistake the loaders would name, one text each, prefixed with its file: the settings of "Tolvane.ini"
// (values, bounds, unknown keys), unsafe names and Pulls.hst lines for unknown servers in the list files,
// invalid lines of "IPAccess.hst", score and mail filter lines that do not parse. MainDir must be set.
std::vector<std::string> ConfigurationProblems();

// The commands: `mainDirOption` as --main-dir gave it. Check: prints each problem, exit 1 when there is one
// (or no main directory), else 0. Print: the settings that differ from their defaults, exit 0.
int CheckConfigCommand(const std::string& mainDirOption);
int PrintConfigCommand(const std::string& mainDirOption);

}  // namespace tolvane
