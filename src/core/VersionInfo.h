#pragma once
// Version texts of the running program, built from the compiled-in version constants.
#include <string>
#include <string_view>

namespace tolvane {

std::string GetExeVersion();      // "0.1.0.0"
std::string GetExeVersionText();  // "Vr. 0.1 (Build 0.1.0.0)"
// "ProductName" -> "Tolvane"; any other key (e.g. "Maintainer", "Download") -> the default.
std::string GetVersionInfoString(std::string_view key, std::string_view def);
// "dd/mm/yyyy hh:nn, SIZE" of a file, or "(file not found)".
std::string GetFileInfoText(const std::string& fileName);
std::string GetOSVersionText();  // kernel name and release, e.g. "Linux (Vr. 6.1.0-18-amd64)"

}  // namespace tolvane
