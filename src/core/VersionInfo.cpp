/*
 * Assembles display texts about the running program, a file and the operating system. The dotted
 * number from GetExeVersion is embedded by GetExeVersionText, so both draw on the same constants.
 * Labels come from GetText, while file and kernel details are fetched through the platform layer
 * on each call.
 */
#include "core/VersionInfo.h"

#include <cstdio>

#include "Version.h"
#include "core/Language.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"

namespace tolvane {

std::string GetExeVersion() {
  return std::to_string(version::kMajor) + "." + std::to_string(version::kMinor) + "." +
         std::to_string(version::kRelease) + "." + std::to_string(version::kBuild);
}

std::string GetExeVersionText() {
  return GetText("Tools", "Version", "Vr.") + " " + std::to_string(version::kMajor) + "." +
         std::to_string(version::kMinor) + " (" + GetText("Tools", "Build", "Build") + " " + GetExeVersion() + ")";
}

std::string GetVersionInfoString(std::string_view key, std::string_view def) {
  if (key == "ProductName") return version::kProductName;
  return std::string(def);
}

std::string GetFileInfoText(const std::string& fileName) {
  const int64_t size = platform::FileSize(fileName);
  // Both tests run before the time stamp is read, so a negative size never reaches the formatted
  // text. The size is printed in bytes, after a time in local time.
  if (size < 0 || !platform::FileExists(fileName))
    return "(" + GetText("Tools", "File.not.found", "file not found") + ")";
  platform::TLocalTime t = platform::LocalTimeOf(platform::FileModifiedUnix(fileName));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d, %lld", t.day, t.month, t.year, t.hour, t.minute,
                static_cast<long long>(size));
  return buf;
}

std::string GetOSVersionText() { return platform::KernelName() + " (Vr. " + platform::KernelRelease() + ")"; }

}  // namespace tolvane
