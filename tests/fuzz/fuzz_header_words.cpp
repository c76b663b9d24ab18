// Feeds arbitrary bytes to the header-word, quoted-printable and Base64 decoders.
#include <cstdlib>
#include <string_view>

#include "core/Encodings.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // Decoding never produces more bytes than it reads.
  if (tolvane::DecodeHeaderWords(in).size() > size) std::abort();
  if (tolvane::DecodeQP(in).size() > size) std::abort();
  const std::string b = tolvane::DecodeB64(in);
  if (tolvane::DecodeB64(tolvane::EncodeB64(b)) != b) std::abort();
  return 0;
}
