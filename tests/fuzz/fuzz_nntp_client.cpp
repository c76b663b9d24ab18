// The replies the NNTP client parses: a remote server whose whole side of the conversation is the input
// (after its first byte, which picks the job: a pull of one group, the new groups, the informational lists,
// the Message-ID queue, or a posting), against the real store.
#include <string>

#include "FuzzSupport.h"
#include "core/Globals.h"
#include "platform/FileSystem.h"
#include "store/ArticleBase.h"
#include "transfer/ClientNNTP.h"

using namespace tolvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SetUpMainDir("", {"g", "h"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size == 0) return 0;
  fuzz::TUpstream& upstream = fuzz::TUpstream::Shared();
  upstream.Play(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  const bool login = (data[0] & 0x10) != 0;
  TClientNNTP client("127.0.0.1", upstream.PortText(), login ? "alice" : "", login ? "secret" : "");
  if (!client.Connect()) return 0;
  switch (data[0] % 5) {
    case 0: {
      const int32_t h = ArticleBase->Open("g");
      if (h >= 0) {
        client.GetNewArticles("g", h);
        ArticleBase->Close(h);
      }
      break;
    }
    case 1:
      client.GetNewGroups();
      break;
    case 2:
      client.GetServerInfos();
      break;
    case 3:
      (void)platform::WriteFileNoSync(client.ServerDirectory() + "getmids.txt", "<a@b>\r\n<c@d> g\r\n");
      client.GetListOfMIDs();
      break;
    default: {
      std::string reply;
      (void)client.PostArticle(NewsOutDir + "1.msg", "Newsgroups: g\r\nSubject: x\r\n\r\n.dot\r\n", &reply);
    }
  }
  client.Disconnect();
  return 0;
}
