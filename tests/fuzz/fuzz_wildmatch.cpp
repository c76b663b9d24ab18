// Splits the input at its first NUL into text and pattern and matches them; also checks two facts that
// hold for every text: "*" matches it, and the text with every byte escaped matches it.
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/Utils.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find('\0');
  const std::string_view text = in.substr(0, cut);
  const std::string_view pattern = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  (void)tolvane::WildMatch(text, pattern);
  (void)tolvane::WildMatch(pattern, text);
  if (!tolvane::WildMatch(text, "*")) std::abort();
  std::string escaped;
  for (char c : text) {
    escaped += '\\';
    escaped += c;
  }
  if (!tolvane::WildMatch(text, escaped)) std::abort();
  return 0;
}
