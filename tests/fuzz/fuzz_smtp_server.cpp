// Client sessions with the local SMTP server over loopback: the input is everything one client sends
// (greetings, AUTH LOGIN and PLAIN, envelopes, mail data to local and remote recipients).
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "core/Globals.h"
#include "mail/SrvSMTP.h"

using namespace tolvane;

namespace {
int gPort = 0;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SetUpMainDir();
  gPort = fuzz::ServeForTheRun(std::make_unique<TSrvSMTP>(0));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  fuzz::ClearFilesEvery(MailsDir + "admin/", 1000);
  fuzz::ClearFilesEvery(MailOutDir, 1000);
  fuzz::RunServerSession(gPort, std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
