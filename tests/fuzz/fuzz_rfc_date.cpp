// Feeds arbitrary bytes to the date parsers; every result must be the default or a date that formats and
// parses back to itself.
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/DateTime.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const tolvane::TDateTime def = -1;
  const tolvane::TDateTime v = tolvane::RfcDateToDateTimeGMT(in, def);
  if (v != def) {
    const std::string stamp = tolvane::DateTimeToStamp(v);
    const std::string rfc = tolvane::DateTimeGMTToRfcDate("GMT", v);
    if (tolvane::DateTimeToStamp(tolvane::RfcDateToDateTimeGMT(rfc, def)) != stamp) std::abort();
  }
  (void)tolvane::StampToDateTime(in);
  (void)tolvane::RfcTimezoneToMinutes(in);
  return 0;
}
