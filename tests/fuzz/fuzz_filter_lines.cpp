// Score file lines and mail filter lines, each line of the input as both kinds; a line that parses gives a
// text form that parses again to the same form.
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "filters/FiltersMail.h"
#include "filters/FiltersNews.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  for (std::string line : fuzz::InputLines(std::string_view(reinterpret_cast<const char*>(data), size))) {
    line.resize(line.size() - 2);
    TFilterLineNews news;
    if (news.Parse(line)) {
      TFilterLineNews again;
      if (!again.Parse(news.TextForm()) || again.TextForm() != news.TextForm()) std::abort();
    }
    TFilterLineMail mail;
    if (mail.Parse(line)) {
      TFilterLineMail again;
      if (!again.Parse(mail.TextForm()) || again.TextForm() != mail.TextForm()) std::abort();
    }
  }
  return 0;
}
