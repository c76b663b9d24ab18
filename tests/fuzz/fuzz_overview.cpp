// The overview record: an overview line a remote server sent, through the default and a shuffled column
// map, and a whole article's text.
#include <cstdlib>
#include <string_view>

#include "FuzzSupport.h"
#include "filters/XOverRec.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const TDateTime now = 45000.5;
  TXOverRec r;
  r.SetFromOverview(in, kXOverMapDefault, now);
  if (r.Field(kXOverXpost).empty()) std::abort();  // at least 1
  const TXOverMap shuffled = {5, 8 | kXOverMapXrefFlag, 3, 1, 7, 2, 0, 0, 0};
  r.SetFromOverview(in, shuffled, now);
  r.SetFromArticle(in, now);
  (void)XOverFieldCode(in);
  return 0;
}
