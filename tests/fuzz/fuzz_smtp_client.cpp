// The replies the SMTP client parses: a remote server whose whole side of the conversation is the input
// (greeting, EHLO, AUTH, the envelope and the data replies), for one outbox file with two recipients.
#include <string>

#include "FuzzSupport.h"
#include "core/Globals.h"
#include "mail/ClientSMTP.h"
#include "platform/FileSystem.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size == 0) return 0;
  fuzz::ClearFilesEvery(MailOutDir, 1000);
  fuzz::ClearFilesEvery(MailsDir + "admin/", 1000);
  fuzz::TUpstream& upstream = fuzz::TUpstream::Shared();
  upstream.Play(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  const std::string file = MailOutDir + "5.msg";
  (void)platform::WriteFileNoSync(file,
                                  "!MAIL FROM: <me@example.org>\r\n!RCPT TO: <good@example.com>\r\n"
                                  "!RCPT TO: <bad@example.com>\r\nSubject: hi\r\n\r\n.body\r\n");
  const bool login = (data[0] & 1) != 0;
  TClientSMTP client("127.0.0.1", login ? "secret" : "", login ? "alice" : "", upstream.PortText());
  client.Connect();
  if (client.State() == TClientSocketBase::kReady) (void)client.SendOutboxFile(file);
  client.Disconnect();
  return 0;
}
