// Client sessions with the local NNTP server over loopback, on the real store: the input is everything one
// client sends (reading commands, logins, postings and their dot-stuffed texts).
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "servers/NntpPost.h"
#include "servers/NntpStore.h"
#include "servers/SrvNNTP.h"

using namespace tolvane;

namespace {
int gPort = 0;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SetUpMainDir("", {"local.test", "de.test"});
  gPort = fuzz::ServeForTheRun(std::make_unique<TSrvNNTP>(0, ProcessNntpStore(), ProcessNntpPostStore()));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  fuzz::RunServerSession(gPort, std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
