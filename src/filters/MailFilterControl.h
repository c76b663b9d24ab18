#pragma once
// The operator's filter check on the control socket: runs a mail through the mail filters of a section as
// the next fetch would (the header with the pseudo header "Bytes:" holding the mail's size), and delivers
// nothing.
//   MailFilterTest(section, mail [, account [, base64]])
//     section  the filter section ("" or "*": every "[*]" section)
//     mail     the mail text; with base64 = 1 the text is Base64 (tolvanectl sends it so, for 8-bit mails)
//     account  the default account (the POP3 server's local account; "" = admin)
//   -> {"accounts": [...], "groups": [...], "notify": [...], "kill": bool, "ignore": bool, "reasons": text,
//       "needsTop": bool, "lines": the active lines of the section}
// Thread safety: main thread (the control socket's thread).
#include <string>
#include <string_view>

#include "core/ControlMethods.h"
#include "filters/FiltersMail.h"

namespace tolvane {

TControlMethods MailFilterControlMethods();

// The check itself, on "MailFilt.hst" in MainDir with the process-wide accounts; *activeLines gets the
// section's active lines and *needsTop whether a fetch would fetch the header first.
TMailFilterResult CheckMailFilters(std::string_view section, std::string_view mailText, std::string_view account,
                                   std::string* activeLines, bool* needsTop);

}  // namespace tolvane
