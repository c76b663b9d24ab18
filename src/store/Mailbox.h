#pragma once
// Mailboxes: one directory per account below MailsDir, one file per mail. A mail file is the mail as RFC 822
// text with CR LF line ends, stored exactly as its writer passed it (no dot-stuffing); its size is the file's
// size. Readers take every regular file named "*." + "mail.ext.out" (section "Setup", default "msg"); writers
// (SaveMessageFile) write under a name that does not match and rename into place, so a listed file is complete.
//
// The unique id of a mail (the POP3 "UIDL"): the item "UIDL" of its "X-Tolvane-Info:" header, or, when that is
// missing or empty, the CRC-32 of the whole file text as 8 upper-case hexadecimal digits.
//
// The unique-id index of a mailbox, "." + the mailbox's name + ".uidl" beside the mailbox directory: a first line
// "#" + the extension + TAB + the directory's modification time (ns) when it was listed, or 0 when that time was
// too recent to be trusted, then one line per mail, "name TAB size TAB mtime-ns TAB inode TAB uidl" CR LF. It is
// a cache of what the files say and never the only copy of anything: while the directory's time is still the
// one recorded (no file was added, renamed or removed since) the index stands for the listing itself; otherwise
// the directory is listed, a line is used only while the file's name, size, time and inode still match, lines
// that do not parse are ignored, and a missing, damaged or stale index is rebuilt from the files (written under
// a temporary name and renamed, without a sync of its own). Mail files are never rewritten in place (their
// writers rename complete files in), which is what lets the directory's time stand for the files.
//
// Thread safety: the functions may be called from any thread; listing a mailbox while another thread writes
// into it never shows a half-written file. The index of one mailbox is read and written by the connection that
// holds the mailbox's POP3 lock.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileSystem.h"

namespace tolvane {

// The extension readers take (the value of "mail.ext.out", without the dot).
std::string MailReadExtension();
// The unique-id index of the mailbox directory `dir` ("Mails/admin/" -> "Mails/.admin.uidl").
inline constexpr const char kMailboxIndexSuffix[] = ".uidl";
std::string MailboxIndexPath(const std::string& dir);

struct TMailFileEntry {
  std::string path;                  // full name
  platform::TFileIdentity identity;  // as listed: the size is the mail's size
};
// The mail files of `dir` (ending with "/") with their identities, in arrival order: ascending file number (the
// decimal number the name begins with; names without one last, by name). One stat per mail.
std::vector<TMailFileEntry> ListMailbox(const std::string& dir, std::string_view extension);
// A mailbox as listed at a login: its files in arrival order, and their unique ids once asked for.
struct TMailboxListing {
  std::vector<TMailFileEntry> entries;
  std::vector<std::string> uidls;  // index-aligned with entries when known (from a current index), else empty
  int64_t dirTimeNs = 0;           // the directory's time before it was listed; 0 when too recent to trust
};
// The listing from the index while the directory is unchanged since it was written (no stat per mail), else
// from ListMailbox.
TMailboxListing ListMailboxIndexed(const std::string& dir, std::string_view extension);
// Full paths of the mail files in `dir`, in the order of ListMailbox.
std::vector<std::string> ListMailFiles(const std::string& dir, std::string_view extension);
// Fills listing->uidls (index-aligned; "" for a file that cannot be read) unless they came with the listing. Ids
// come from the mailbox's index where it still matches the file; the others are read from the files, and the
// index is rewritten (with the listing's directory time) when it was missing, stale or incomplete.
void MailboxUidls(const std::string& dir, std::string_view extension, TMailboxListing* listing);
// The size of a mail file; 0 when it is missing or not a regular file.
int64_t MailFileSize(const std::string& path);
// The unique id of a mail text (see above).
std::string MailUidl(std::string_view text);
// The unique id of a mail file; false when it cannot be read. The ids of files seen before come from a
// process-wide cache keyed by the file's identity (inode, size, modification time), so listing the ids of a
// large mailbox again costs one stat per mail; a changed or replaced file is read anew.
bool MailFileUidl(const std::string& path, std::string* uidl);

}  // namespace tolvane
