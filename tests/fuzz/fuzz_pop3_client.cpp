// The replies the POP3 client parses: a remote server whose whole side of the conversation is the input
// (after its first byte: leave the mails on the server or not, one request at a time or pipelined).
#include <string>

#include "FuzzSupport.h"
#include "core/Globals.h"
#include "core/Settings.h"
#include "mail/ClientPOP3.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size == 0) return 0;
  fuzz::ClearFilesEvery(MailsDir + "admin/", 1000);
  fuzz::TUpstream& upstream = fuzz::TUpstream::Shared();
  upstream.Play(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  Settings.pop3Pipeline = (data[0] & 2) != 0 ? 8 : 1;
  TClientPOP3 client("127.0.0.1", "", "", "pw", "user", upstream.PortText());
  if (client.Connect()) client.FetchMail((data[0] & 1) != 0, "", "");
  client.Disconnect();
  return 0;
}
