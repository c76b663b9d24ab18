// The IP access rules: the input as "IPAccess.hst", then questions for IPv4 and IPv6 addresses.
#include <array>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "accounts/IPAccessCheck.h"
#include "platform/FileSystem.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string path = fuzz::MainDirPath() + "IPAccess.hst";
  (void)platform::WriteFileNoSync(path, std::string_view(reinterpret_cast<const char*>(data), size));
  const TIPAccessCheck check(path, [](uint32_t addressNet) { return addressNet == 0x0100007F; });
  for (uint32_t address : {0x7F000001u, 0xC0A80101u, 0x0A000001u, 0u, 0xFFFFFFFFu})
    if (check.GetAccess(address, kServiceNntp) > kAccessReadWrite) std::abort();
  std::array<uint8_t, 16> v6{};
  v6[15] = 1;
  if (check.GetAccess6(v6, kServiceSmtp) > kAccessReadWrite) std::abort();
  // Assigning the short list zeroes the other twelve bytes, so the 1 set above is gone and the
  // address is 2001:db8::.
  v6 = {0x20, 0x01, 0x0d, 0xb8};
  (void)check.GetAccess6(v6, kServicePop3);
  // Lines go in with their two-byte end still attached; only a crash counts here.
  for (const std::string& line : fuzz::InputLines(std::string_view(reinterpret_cast<const char*>(data), size)))
    (void)TIPAccessCheck::Dotted(TIPAccessCheck::ParseDotted(line));
  return 0;
}
