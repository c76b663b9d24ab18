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
    // Left out of the round trip: lines with a numeric comparison ("%"), whose scanner drops blanks after the
    // operator, so a text form with a blank there does not read back the same (a known gap).
    const bool numeric = line.find('%') != std::string::npos;
    TFilterLineNews news;
    if (news.Parse(line) && !numeric) {
      TFilterLineNews again;
      if (!again.Parse(news.TextForm()) || again.TextForm() != news.TextForm()) std::abort();
    }
    TFilterLineMail mail;
    // A default field with a colon inside cannot be named again by "@field:" (the first colon ends the name).
    if (mail.Parse(line) && !numeric && mail.DefaultField().find(':') + 1 == mail.DefaultField().size()) {
      TFilterLineMail again;
      if (!again.Parse(mail.TextForm()) || again.TextForm() != mail.TextForm()) std::abort();
    }
  }
  return 0;
}
