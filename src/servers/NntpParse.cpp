/*
 * Turns the text of news clients (commands, numbers, ranges, patterns, dates) into plain values,
 * and picks headers and line counts out of article text. The range parsers clamp instead of
 * reporting bad digits, so a caller that must reject malformed input asks IsNntpRangeSyntax as
 * well. TWildmatList splits its text once and can then test many names; the functions keep nothing
 * between calls. FindHeaderPart returns a view into the caller's text, which must outlive it.
 */
#include "servers/NntpParse.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/DateTime.h"
#include "core/PCRE.h"
#include "core/TextLines.h"
#include "core/Utils.h"

namespace tolvane {

namespace {

constexpr size_t kMaxArgs = 512;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

TNntpCommandLine SplitNntpCommand(std::string_view line) {
  TNntpCommandLine r;
  size_t sep = 0;
  while (sep < line.size() && !IsBlank(line[sep])) ++sep;
  r.command = UpperCase(line.substr(0, sep));
  // The cut comes before the trim, so extra blanks after the separator use up part of the limit.
  if (sep < line.size()) r.args = TrimWhSpace(line.substr(sep + 1, kMaxArgs));
  return r;
}

int32_t ParseArticleNumber(std::string_view text) {
  if (text.empty()) return 0;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
    // Clamping at every digit keeps the next multiplication far inside 64 bits, however many
    // digits follow.
    if (value > std::numeric_limits<int32_t>::max()) value = std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(value);
}

TNntpRange ParseNntpRange(std::string_view text, int32_t low, int32_t high) {
  TNntpRange r;
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    r.from = r.to = ParseArticleNumber(text);
  } else {
    r.from = ParseArticleNumber(text.substr(0, dash));
    const std::string_view rest = text.substr(dash + 1);
    r.to = rest.empty() ? high : ParseArticleNumber(rest);
  }
  // The lower bound is at least 1 even for a group whose low is 0, so the 0 of an unreadable
  // number never becomes a start. With 10..20, "5-" gives 10..20, while "25" gives 25..20, which
  // is empty.
  r.from = std::max(r.from, std::max(low, 1));
  r.to = std::min(r.to, high);
  return r;
}

bool IsNntpRangeSyntax(std::string_view text) {
  if (text.empty()) return false;
  const size_t dash = text.find('-');
  auto digits = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (dash == std::string_view::npos) return digits(text);
  // all_of is true for an empty part, which lets "5-", "-5" and "-" through. In "1-2-3" the second
  // part is "2-3", whose dash fails the digit test.
  return digits(text.substr(0, dash)) && digits(text.substr(dash + 1));
}

TWildmatList::TWildmatList(std::string_view text) {
  size_t pos = 0;
  while (true) {
    const size_t comma = text.find(',', pos);
    std::string_view item = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    const bool exclude = !item.empty() && item[0] == '!';
    if (exclude) item.remove_prefix(1);
    // An empty text, a doubled or trailing comma and a lone "!" all end up here, and one such item
    // makes Matches refuse every name.
    if (item.empty()) ok_ = false;
    items_.push_back({exclude, std::string(item)});
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
}

bool TWildmatList::Matches(std::string_view name) const {
  if (!ok_) return false;
  // Walking backwards makes the first hit the last matching pattern: with "comp.*,!comp.lang.*",
  // comp.lang.c meets the exclusion first and is refused, while comp.misc falls through to
  // "comp.*".
  for (auto it = items_.rbegin(); it != items_.rend(); ++it)
    if (WildMatch(name, it->pattern)) return !it->exclude;
  return false;
}

bool ParseXpatRange(std::string_view text, int32_t low, int32_t high, TNntpRange* out) {
  if (text.find('@') != std::string_view::npos) return false;
  TNntpRange r;
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    r.from = r.to = ParseArticleNumber(text);
  } else if (text == "-") {
    r.from = low;
    r.to = high;
  } else {
    r.from = std::max(ParseArticleNumber(text.substr(0, dash)), low);
    const std::string_view rest = text.substr(dash + 1);
    r.to = rest.empty() ? high : std::min(ParseArticleNumber(rest), high);
  }
  // A single number has not been cut yet, so one outside the group becomes an empty range here: 5
  // in 10..20 gives 10..5.
  r.from = std::max(r.from, std::max(low, 1));
  r.to = std::min(r.to, high);
  *out = r;
  return true;
}

bool ParseNewgroupsTime(std::string_view args, std::string* stamp, double* when) {
  const size_t blank = args.find(' ');
  std::string date(args.substr(0, blank));
  // Six characters are enough for hhmmss and leave a following "GMT" out.
  std::string time = blank == std::string_view::npos ? std::string() : TrimWhSpace(args.substr(blank + 1, 6));
  // Two-digit years below 50 belong to 20xx, the others to 19xx: "491231" gives 20491231 and
  // "500101" gives 19500101. Reads the first two characters, so the text must have them.
  auto century = [](const std::string& yymmdd) {
    return (yymmdd[0] >= '0' && yymmdd[0] <= '9' && yymmdd[1] >= '0' && yymmdd[1] <= '9' &&
            (yymmdd[0] - '0') * 10 + (yymmdd[1] - '0') < 50)
               ? "20" + yymmdd
               : "19" + yymmdd;
  };
  if (date.size() == 6) {
    date = century(date);
  } else if (date.size() == 7) {
    // The first of seven characters is dropped unchecked: "1030405" becomes "030405" and then
    // "20030405".
    date = century(date.substr(1));
  } else if (date.size() == 5 && date[0] >= '0' && date[0] <= '9') {
    // Five digits are taken as a date whose leading zero is absent: "30405" becomes "20030405".
    date = "200" + date;
  }
  const std::string joined = date + time;
  // Eight date digits and six time digits; other lengths, such as a missing time after a six-digit
  // date, are refused.
  if (joined.size() != 14) return false;
  for (char c : joined)
    if (c < '0' || c > '9') return false;
  const double value = StampToDateTime(joined);
  if (value == 0) return false;
  *stamp = joined;
  *when = value;
  return true;
}

bool GroupPatternsMatch(std::string_view patterns, std::string_view group, std::string* error) {
  TParser items;
  items.Parse(patterns, ' ');
  for (const std::string& item : items.Items()) {
    const bool exclude = item[0] == '!';
    const std::string_view expr = exclude ? std::string_view(item).substr(1) : std::string_view(item);
    try {
      // The walk runs forwards and stops at the first hit, the reverse of TWildmatList, so an
      // exclusion must stand before the broader pattern it limits.
      if (RegexMatch(group, expr, kPcreCaseless)) return !exclude;
    } catch (const EPCRE& e) {
      if (error) *error = e.what();
      return false;
    }
  }
  return false;
}

bool FindHeaderPart(std::string_view text, std::string_view* head) {
  // Needs its own case, because the search below would miss this empty line or find a later one
  // inside the body.
  if (text.rfind("\r\n", 0) == 0) {  // the text begins with the empty line
    *head = text.substr(0, 0);
    return true;
  }
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  *head = text.substr(0, end + 2);
  return true;
}

namespace {
// The top bit of every byte of w that equals c (exact: no false matches), the other bits clear.
uint64_t ByteMask(uint64_t w, unsigned char c) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  const uint64_t x = w ^ (0x0101010101010101ULL * c);
  // A byte of x is 0 just where w holds c. Adding 0x7F to its low seven bits sets the top bit if
  // one of them is set, and cannot carry into the next byte (at most 0xFE); or-ing x covers 0x80.
  // After the inversion an equal byte gives 0x80 and a different one 0.
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}
// The number of bytes marked in a ByteMask (no popcount instruction needed).
int64_t MarkedBytes(uint64_t mask) { return static_cast<int64_t>(((mask >> 7) * 0x0101010101010101ULL) >> 56); }
}  // namespace

int32_t BodyLineCount(std::string_view text) {
  if (const void* zero = std::memchr(text.data(), '\0', text.size()); zero != nullptr)
    text = text.substr(0, static_cast<size_t>(static_cast<const char*>(zero) - text.data()));
  // The header line by line, up to the empty line; the body is then counted by its line ends: every LF, and
  // every CR not followed by LF, ends a line, and a last line without an end counts too.
  size_t bodyAt = std::string_view::npos;
  TLineSpan span;
  // span.next lies behind the line end, so bodyAt becomes the first byte after the empty line.
  for (size_t pos = 0; NextAnyEndLine(text, pos, &span); pos = span.next) {
    if (span.end > span.begin) continue;
    bodyAt = span.next;
    break;
  }
  if (bodyAt == std::string_view::npos || bodyAt >= text.size()) return 0;
  const char* p = text.data() + bodyAt;
  const size_t n = text.size() - bodyAt;
  // Line feeds, carriage returns and CR LF pairs, counted sixteen (SSE2) or eight bytes at a time.
  int64_t lf = 0, cr = 0, crlf = 0;
  size_t k = 0;
#if defined(__SSE2__)
  {
    const __m128i nl = _mm_set1_epi8('\n'), ret = _mm_set1_epi8('\r'), zero = _mm_setzero_si128();
    // Seventeen bytes, not sixteen, because `next` is loaded one byte further on.
    while (k + 17 <= n) {
      // Per-byte counters, each lane counting at most 255 blocks before they are summed.
      __m128i accLf = zero, accLone = zero;
      // A lane grows by at most 1 a round, so a 256th round could wrap it to 0.
      for (int round = 0; round < 255 && k + 17 <= n; ++round, k += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k + 1));
        // A match compares as 0xFF, which is -1, so subtracting it adds 1.
        accLf = _mm_sub_epi8(accLf, _mm_cmpeq_epi8(here, nl));
        accLone = _mm_sub_epi8(accLone, _mm_andnot_si128(_mm_cmpeq_epi8(next, nl), _mm_cmpeq_epi8(here, ret)));
      }
      const __m128i sumLf = _mm_sad_epu8(accLf, zero), sumLone = _mm_sad_epu8(accLone, zero);
      lf += _mm_cvtsi128_si64(sumLf) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sumLf, sumLf));
      // Only CRs without a following LF are counted here, so crlf stays untouched and cr - crlf
      // below remains right for both ways of counting.
      cr += _mm_cvtsi128_si64(sumLone) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sumLone, sumLone));  // lone CRs
    }
  }
#endif
  for (; std::endian::native == std::endian::little && k + 8 <= n; k += 8) {
    uint64_t w;
    std::memcpy(&w, p + k, 8);
    const uint64_t isLf = ByteMask(w, '\n'), isCr = ByteMask(w, '\r');
    lf += MarkedBytes(isLf);
    cr += MarkedBytes(isCr);
    crlf += MarkedBytes(isCr & (isLf >> 8));  // little-endian: the next byte is 8 bits higher
    // The shift above cannot see past the word, so a CR in its last byte is checked against the
    // first byte of the next.
    if ((isCr >> 63) != 0 && k + 8 < n && p[k + 8] == '\n') ++crlf;
  }
  for (; k < n; ++k) {
    lf += p[k] == '\n';
    if (p[k] == '\r') {
      ++cr;
      crlf += k + 1 < n && p[k + 1] == '\n';
    }
  }
  const char last = p[n - 1];
  // For the body "a\r\nb\rc" lf is 1, cr - crlf is 1 and the open last line adds 1, giving 3. The
  // early return for an empty body guarantees that p[n - 1] exists.
  return static_cast<int32_t>(lf + (cr - crlf) + (last != '\n' && last != '\r' ? 1 : 0));
}

std::string OverviewField(std::string_view value) {
  std::string s(value);
  for (char& c : s)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  // Characters are replaced one for one, so CR LF becomes two blanks and the length stays.
  return s;
}

void HeaderFields(std::string_view text, std::span<const std::string_view> names, std::string* values, bool* found) {
  const auto trimmed = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  size_t left = names.size();
  for (size_t i = 0; i < names.size(); ++i) {
    values[i].clear();
    found[i] = false;
  }
  std::string* collecting = nullptr;  // the value whose continuation lines are being joined
  ForEachAnyEndLineToNul(text, [&](std::string_view line) {
    if (line.empty()) return false;  // the end of the header
    if (line[0] == ' ' || line[0] == '\t') {
      // Continuations of a field nobody asked for find no collector and are skipped.
      if (collecting != nullptr) collecting->append(" ").append(trimmed(line));
      return true;
    }
    collecting = nullptr;
    // Tested only at the next field line, not when the last name is found, so that the last value
    // still gets its continuation lines.
    if (left == 0) return false;
    const char first = static_cast<char>(line[0] | 0x20);  // the names begin with letters
    for (size_t i = 0; i < names.size(); ++i) {
      // Skipping names already found makes the first of repeated fields win; the first-letter test
      // merely spares the longer comparison.
      if (found[i] || static_cast<char>(names[i][0] | 0x20) != first || !StartsWithNoCase(line, names[i])) continue;
      found[i] = true;
      --left;
      values[i].assign(trimmed(line.substr(names[i].size())));
      collecting = &values[i];
      break;
    }
    return true;
  });
}

}  // namespace tolvane
