// The INI reader: the input as a file, read by section and key, then a value written and the file saved and
// read again.
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "core/IniFile.h"
#include "platform/FileSystem.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string path = fuzz::MainDirPath() + "fuzz.ini";
  (void)platform::WriteFileNoSync(path, std::string_view(reinterpret_cast<const char*>(data), size));
  TIniFile ini(path);
  for (const std::string& section : ini.ReadSections()) {
    for (const std::string& key : ini.ReadSection(section)) {
      (void)ini.ReadString(section, key, "");
      (void)ini.ReadInteger(section, key, 0);
      (void)ini.ReadBool(section, key, false);
    }
    (void)ini.ReadSectionValues(section);
  }
  if (!ini.WriteString("Setup", "fuzz.key", "value") || ini.ReadString("Setup", "fuzz.key", "") != "value")
    std::abort();
  TIniFile again(path);
  if (again.ReadString("Setup", "fuzz.key", "") != "value") std::abort();
  (void)again.DeleteKey("Setup", "fuzz.key");
  (void)again.EraseSection("Setup");
  return 0;
}
