#pragma once
// TMailHistoryRecords: the keys of the mails the POP3 client has delivered (server + "::" + unique id) and
// of the notices it has sent about mails it left on a server ("notified-" + that key), each with the time it
// was first added, so that neither is repeated at the next fetch. Entries are purged after
// "purge.mhistory.keepdays" whole days (never when that is 0 or less).
//
// File "MHistory.dat" in the mail directory: one chunk of 20-byte records, sorted ascending as unsigned
// bytes over the whole record:
//   off  0  16 bytes   MD5 digest of the key's bytes (keys differing in case are different entries)
//   off 16  int32 LE   time of the first addition: local wall-clock seconds since 1970-01-01 counted as UTC
//
// Thread safety: every method may be called from any thread; the chunk lock of TChunkedRecords guards the
// records, and AddUIDL holds it from its test to its add. File errors of SaveFile are raised to the caller.
#include <cstdint>
#include <string>
#include <string_view>

#include "history/ChunkedRecords.h"

namespace tolvane {

class TMailHistoryRecords : public TChunkedRecords {
 public:
  static constexpr int32_t kRecordSize = 20;

  // The file "MHistory.dat" in `directory` (the current directory when empty); loads it (a missing file
  // is an empty history).
  explicit TMailHistoryRecords(const std::string& directory);
  // Saves; a failure is logged.
  ~TMailHistoryRecords() override;

  bool ContainsUIDL(std::string_view key) const;
  // Adds the key with the time (local Unix seconds; 0 = now). False, changing nothing, when it is known.
  bool AddUIDL(std::string_view key, int32_t time = 0);
  // Saves, removes the entries older than "purge.mhistory.keepdays" whole days, saves and logs the count.
  // Returns the number removed.
  int32_t PurgeMailHistory();

  // Removes the key; false when it was not there.
  bool RemoveUIDL(std::string_view key);
  // The digest of a key as 32 lower-case hexadecimal digits, and whether the history holds the key of such a
  // digest (the keyed mail files of TMailFileBatch carry it in their temporary names).
  static std::string DigestHex(std::string_view key);
  bool ContainsDigestHex(std::string_view hex) const;

  // The time stored with a key; -1 when the key is unknown (tests and tools).
  int32_t TimeOf(std::string_view key) const;
};

// The process-wide mail history: created by the first LoadSettings, saved and released at shut-down.
extern TMailHistoryRecords* MailHistory;

}  // namespace tolvane
