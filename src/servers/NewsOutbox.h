#pragma once
// The news outbox: one file per posting waiting to be sent upstream, in NewsOutDir.
//
// File name: a decimal number, ".", and the extension of "news.ext.in" (default "msg"), numbered by the
// remote configuration's message file numbering (kind "news"). Content: the posting's text exactly as
// given, CR LF line ends, no envelope. The file is written under a temporary name that does not end in the
// extension, flushed and renamed into place, so the posting job and the outbox count never see half a file.
// After each new file the "news.out.exec" program of section "Actions" is started (no shell) with
// "news.out.pars", whose first "%1" becomes the file's full name.
//
// Thread safety: may be called from any thread; NewsOutboxLock is held only while a file gets its number
// (under CounterLock, inside it) and its name; the writing and the syncs happen outside it.
// REQUIRES: the process-wide remote configuration (CfgTolvane) exists.
#include <string>

namespace tolvane {

// Writes one outbox file into `directory` ("/" is appended when missing). With `generateMid` 1, an "FQDN"
// that has a "." after its first character and a text without "Message-ID:" header, "Message-ID: " + a new
// Message-ID is put in front first. True when the file was written; failures are logged as the warning
// "Couldn't save newsfile: ..." and give false. *fileName (when given) receives the full name written.
bool SaveNewsToOutbox(std::string directory, std::string text, int generateMid, std::string* fileName = nullptr);

}  // namespace tolvane
