// Client sessions with the local POP3 server over loopback: the input is everything one client sends
// (commands, logins, APOP, TOP and RETR of the mails of the administrator's mailbox, which is refilled).
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "core/Globals.h"
#include "mail/SrvPOP3.h"
#include "platform/FileSystem.h"

using namespace tolvane;

namespace {

int gPort = 0;

void RefillMailbox() {
  const std::string box = MailsDir + "admin/";
  if (platform::ListDirectory(box).size() >= 3) return;
  (void)platform::ForceDirectories(box);
  (void)platform::WriteFileNoSync(
      box + "1.msg",
      "Return-Path: <a@x.invalid>\r\nX-Tolvane-Info: UIDL=tok.a.1 Received=20240101120000\r\n"
      "From: a@x.invalid\r\nSubject: first\r\n\r\nline one\r\n.dot line\r\nlast\r\n");
  (void)platform::WriteFileNoSync(box + "2.msg", "From: b@x.invalid\r\n\r\nbody\r\n");
  (void)platform::WriteFileNoSync(box + "3.msg", "no header at all");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SetUpMainDir();
  gPort = fuzz::ServeForTheRun(std::make_unique<TSrvPOP3>(0));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  RefillMailbox();
  fuzz::RunServerSession(gPort, std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
