// The NNTP server's parsers of what a client writes: the command line, article numbers, ranges, wildmat
// lists, NEWGROUPS times and group pattern lists, each on the input and on every line of it.
#include <cstdlib>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "servers/NntpParse.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const std::string& withEnd : fuzz::InputLines(in)) {
    const std::string_view line(withEnd.data(), withEnd.size() - 2);
    const TNntpCommandLine cmd = SplitNntpCommand(line);
    if (cmd.args.size() > 512) std::abort();
    const std::string& a = cmd.args;
    (void)ParseArticleNumber(a);
    const TNntpRange r = ParseNntpRange(a, 5, 100);
    if (!r.Empty() && (r.from < 5 || r.to > 100)) std::abort();  // only numbers that can exist are walked
    (void)IsNntpRangeSyntax(a);
    TNntpRange x;
    if (ParseXpatRange(a, 5, 100, &x) && !x.Empty() && (x.from < 5 || x.to > 100)) std::abort();
    const TWildmatList w(a);
    if (w.Ok()) (void)w.Matches("de.comp.lang.c");
    std::string stamp;
    double when = 0;
    if (ParseNewgroupsTime(a, &stamp, &when) && stamp.size() != 14) std::abort();
    std::string error;
    (void)GroupPatternsMatch(a.substr(0, 200), "de.comp.lang.c", &error);
  }
  return 0;
}
