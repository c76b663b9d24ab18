// The article and mail header parsers: TArticle's header access, the one-pass header reader of the NNTP
// server (which must agree with TArticle), the body line count and TMess's field edits.
#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "servers/NntpParse.h"
#include "store/Article.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  TArticle a(in);
  static constexpr std::array<std::string_view, 5> kNames = {
      "Subject:", "From:", "Message-ID:", "References:", "Xref:"};
  std::array<std::string, kNames.size()> values;
  // All false at the start, so a field that HeaderFields leaves untouched counts as not found.
  bool found[kNames.size()] = {};
  HeaderFields(in, kNames, values.data(), found);
  for (size_t i = 0; i < kNames.size(); ++i) {
    int32_t index = -1;
    std::string value;
    a.GetHeaderLine(kNames[i], index, value);
    // Both readers must agree on whether the field exists and on its value; the abort makes the
    // fuzzer keep the input as a crash.
    if (found[i] != (index >= 0) || values[i] != value) std::abort();
  }
  (void)a.GetOurXHeader("Received");
  (void)a.GetHashMID();
  (void)a.GetHashREF();
  (void)a.GetHdrEnd();
  (void)BodyLineCount(in);
  std::string_view head;
  (void)FindHeaderPart(in, &head);
  (void)NewsgroupTargets(a.GetHeader("Newsgroups:"));
  (void)AllNewsgroups(a.GetHeader("Newsgroups:"));
  int32_t index = -1;
  std::string value;
  a.GetHeaderLine("Subject:", index, value);
  // The index is passed on even when there is no Subject, so a negative one has to be tolerated.
  a.DeleteHeaderAt(index);
  // Bounds the growth of the text: an input of 10 bytes may become 22 at most.
  if (a.Text().size() > in.size() * 2 + 2) std::abort();

  TMess m;
  m.SetFullText(in);
  (void)m.GetHeaderValue("Subject:");
  (void)m.GetHeaderRawAt(0);
  // These edits also run on messages that lack the headers, so replacing and deleting must cope
  // with absent fields.
  m.SetHeader("Subject:", "replaced", "X-Old-Subject:");
  m.DeleteHeader("From:");
  (void)m.GetFullText();
  return 0;
}
