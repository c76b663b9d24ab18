#pragma once
// Mailboxes: one directory per account below MailsDir, one file per mail. A mail file is the mail as RFC 822
// text with CR LF line ends, stored exactly as its writer passed it (no dot-stuffing); its size is the file's
// size. Readers take every regular file named "*." + "mail.ext.out" (section "Setup", default "msg"); writers
// (SaveMessageFile) write under a name that does not match and rename into place, so a listed file is complete.
//
// The unique id of a mail (the POP3 "UIDL"): the item "UIDL" of its "X-Tolvane-Info:" header, or, when that is
// missing or empty, the CRC-32 of the whole file text as 8 upper-case hexadecimal digits.
//
// Thread safety: the functions may be called from any thread; listing a mailbox while another thread writes
// into it never shows a half-written file.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// The extension readers take (the value of "mail.ext.out", without the dot).
std::string MailReadExtension();
// Full paths of the mail files in `dir` (ending with "/"), in the order the file system lists them.
std::vector<std::string> ListMailFiles(const std::string& dir, std::string_view extension);
// The size of a mail file; 0 when it is missing or not a regular file.
int64_t MailFileSize(const std::string& path);
// The unique id of a mail text (see above).
std::string MailUidl(std::string_view text);
// The unique id of a mail file; false when it cannot be read. The ids of files seen before come from a
// process-wide cache keyed by the file's identity (inode, size, modification time), so listing the ids of a
// large mailbox again costs one stat per mail; a changed or replaced file is read anew.
bool MailFileUidl(const std::string& path, std::string* uidl);

}  // namespace tolvane
