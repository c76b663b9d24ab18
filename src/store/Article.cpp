/*
 * Parses, queries and rewrites article and mail text held as lists of lines. One type keeps header
 * and body in one list and finds the header's end by scanning for the first empty line on each
 * call; the other splits them once on loading. Lookups return a line index, with -1 for a miss,
 * and the deleting and reading methods accept that -1 as a harmless no-op or an empty result, so
 * calls can be chained unchecked. Indexes go stale as soon as a line is inserted or deleted.
 */
#include "store/Article.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>

#include "core/DateTime.h"
#include "core/Encodings.h"
#include "core/TextLines.h"
#include "core/Utils.h"

namespace tolvane {
namespace {

bool IsContinuation(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// Erases the field at `index` of the header lines [0, end) with the continuation lines that follow it.
void EraseField(std::vector<std::string>& lines, int32_t index, int32_t end) {
  // Lets callers pass the -1 of a failed lookup straight in; nothing is erased then.
  if (index < 0 || index >= end) return;
  int32_t last = index + 1;
  while (last < end && IsContinuation(lines[static_cast<size_t>(last)])) ++last;
  lines.erase(lines.begin() + index, lines.begin() + last);
}

// Calls fn(item) for each comma-separated item of `value`, trimmed, while fn returns true.
template <class Fn>
void ForEachNewsgroupsItem(std::string_view value, Fn&& fn) {
  // Runs once per comma plus once more, so an empty value still yields one empty item, and so does
  // a trailing comma. For "a, b" the first comma is at 1, pos becomes 2, and the rest " b" is
  // trimmed to "b".
  for (size_t pos = 0;;) {
    const size_t comma = value.find(',', pos);
    if (!fn(TrimWhSpace(value.substr(pos, comma == std::string_view::npos ? comma : comma - pos)))) return;
    if (comma == std::string_view::npos) return;
    pos = comma + 1;
  }
}

}  // namespace

// ---- TArticle ----

void TArticle::SetText(std::string_view text) { lines_ = SplitAnyEndLinesToNul(text); }

std::string TArticle::Text() const { return JoinCrLfLines(lines_); }

void TArticle::DeleteHeaderAt(int32_t index) { EraseField(lines_, index, GetHdrEnd()); }

bool TArticle::HasHdrEnd() const { return GetHdrEnd() < Count(); }

int32_t TArticle::GetHdrEnd() const {
  for (int32_t i = 0; i < Count(); ++i) {
    if (lines_[static_cast<size_t>(i)].empty()) return i;
  }
  return Count();
}

void TArticle::GetHeaderLine(std::string_view name, int32_t& index, std::string& value) const {
  // Both outputs are reset first, so a miss reports -1 and "" whatever the caller passed in.
  index = -1;
  value.clear();
  try {
    const int32_t end = GetHdrEnd();
    for (int32_t i = 0; i < end; ++i) {
      const std::string& line = lines_[static_cast<size_t>(i)];
      // This is a plain prefix test, and the value starts right after the prefix; without its
      // colon, a name would also match longer field names.
      if (!StartsWithNoCase(line, name)) continue;
      std::string v = TrimWhSpace(std::string_view(line).substr(name.size()));
      for (int32_t k = i + 1; k < end && IsContinuation(lines_[static_cast<size_t>(k)]); ++k) {
        v += ' ';
        v += TrimWhSpace(lines_[static_cast<size_t>(k)]);
      }
      // The outputs are set after the whole value is assembled; the handler below resets them, so
      // a failure looks like a missing field.
      index = i;
      value = std::move(v);
      return;
    }
  } catch (const std::exception&) {
    index = -1;
    value.clear();
  }
}

// A missing field and one with an empty value both give ""; callers that must tell them apart use
// the index from GetHeaderLine.
std::string TArticle::GetHeader(std::string_view name) const {
  int32_t index = -1;
  std::string value;
  GetHeaderLine(name, index, value);
  return value;
}

std::string TArticle::GetOurXHeader(std::string_view item) const {
  const std::string value = GetHeader(kOurXHeader);
  if (value.empty() || item.empty()) return {};
  // The position found in the lowered copy is applied to the original value, which relies on
  // LowerCase keeping the length. With "Score=5 Received=20240102030405" and "Received", at is 8
  // and start is 17, the first digit.
  const size_t at = LowerCase(value).find(LowerCase(item));
  if (at == std::string::npos) return {};
  const size_t start = at + item.size() + 1;  // past the name and its "="
  if (start > value.size()) return {};
  const size_t blank = value.find(' ', start);
  return value.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
}

std::string TArticle::GetHashMID() const { return GetHeader("Message-ID:"); }

std::string TArticle::GetHashREF() const {
  const std::string refs = GetHeader("References:");
  // Folded lines were already joined with blanks, so a last reference on a continuation line is
  // found too: "<a@x> <b@y>" gives "<b@y>". A single reference has no blank and is returned whole.
  const size_t last = refs.find_last_of(" \t");
  return last == std::string::npos ? refs : refs.substr(last + 1);
}

TDateTime TArticle::GetReceivedDT() const {
  const std::string stamp = GetOurXHeader("Received");
  if (stamp.size() == 14) {
    const TDateTime received = StampToDateTime(stamp);
    // Zero counts as an unusable stamp and falls through to the "Date:" header.
    if (received != 0) return received;
  }
  return GetGMTDateDT();
}

TDateTime TArticle::GetGMTDateDT() const { return RfcDateToDateTimeGMT(GetHeader("Date:"), kDateTime1980); }

void TArticle::MimeDecodeHeaders() {
  const int32_t end = GetHdrEnd();
  for (int32_t i = 0; i < end; ++i) {
    std::string decoded = DecodeHeaderWords(lines_[static_cast<size_t>(i)]);
    // Decoded bytes must not break the line apart (nor end it): line ends and zero bytes become blanks.
    for (char& c : decoded) {
      if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    }
    lines_[static_cast<size_t>(i)] = std::move(decoded);
  }
}

void TArticle::ConvertToExportFormat() {
  if (lines_.empty() || lines_.front().starts_with("From ")) return;
  std::string sender = GetHeader("From:");
  if (sender.empty()) {
    sender = "???@???";
  } else {
    const size_t at = sender.find('@');
    if (at != std::string::npos) {
      // The blank-free part that holds the "@": "Name <a@b>" gives "<a@b>", "a@b (Name)" gives "a@b".
      const size_t blank = sender.find_last_of(" \t", at);
      const size_t from = blank == std::string::npos ? 0 : blank + 1;
      // Without a blank after the "@", find_first_of returns npos, the largest value, so min picks
      // the end of the string.
      const size_t to = std::min(sender.find_first_of(" \t", at), sender.size());
      sender = sender.substr(from, to - from);
    }
  }
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const TDateTimeParts d = DecodeDateTime(GetGMTDateDT());
  char when[64];
  // The clamps keep the table indexes in range whatever the decoded parts are. A missing date
  // falls back to 1980-01-01, a Tuesday: dayOfWeek 3 picks kDays[2], giving "Tue Jan 1 00:00:00
  // 1980".
  std::snprintf(when, sizeof when, "%s %s %d %02d:%02d:%02d %04d", kDays[std::clamp(d.dayOfWeek, 1, 7) - 1],
                kMonths[std::clamp(d.month, 1, 12) - 1], d.day, d.hour, d.minute, d.second, d.year);
  // Quoting has to come before the separator is inserted, or the new "From " line would itself get
  // a ">" when its sender holds an "@".
  for (std::string& line : lines_) {
    if (line.starts_with("From ") && line.find('@') != std::string::npos) line.insert(0, 1, '>');
  }
  lines_.insert(lines_.begin(), "From " + sender + " " + when);
}

// ---- TMess ----

void TMess::SetFullText(std::string_view text) {
  header_.clear();
  body_.clear();
  // Without this exact sequence the whole text becomes header and the body stays empty.
  const size_t split = text.find("\r\n\r\n");
  if (split == std::string_view::npos) {
    header_ = SplitAnyEndLinesToNul(text);
    return;
  }
  // The +2 keeps the CR LF of the last header line, while the +4 below skips the separator as
  // well. For "A: 1\r\n\r\nhi" split is 4: the header text is "A: 1\r\n" and the body "hi".
  header_ = SplitAnyEndLinesToNul(text.substr(0, split + 2));
  body_ = std::string(text.substr(split + 4));
}

// The separating empty line is written even when the body is empty.
std::string TMess::GetFullText() const { return JoinCrLfLines(header_) + "\r\n" + body_; }

std::string TMess::GetHeaderText() const { return JoinCrLfLines(header_); }

void TMess::SetHeaderText(std::string_view text) { header_ = SplitAnyEndLinesToNul(text); }

void TMess::AddHeaderLine(std::string line) { header_.push_back(std::move(line)); }

void TMess::AddHeaderLines(std::string_view text) {
  for (std::string& l : SplitAnyEndLinesToNul(text)) header_.push_back(std::move(l));
}

int32_t TMess::IndexOfHeader(std::string_view name, int32_t after) const {
  std::string want = TrimWhSpace(name);
  if (!want.empty() && want.back() == ':') want.pop_back();
  want = LowerCase(want);
  const int32_t count = static_cast<int32_t>(header_.size());
  // Passing the previous result as `after` steps through repeated fields; anything below -1 also
  // starts at 0.
  for (int32_t i = std::max(after + 1, 0); i < count; ++i) {
    const std::string& line = header_[static_cast<size_t>(i)];
    if (line.empty()) return -1;
    // Folded text may contain a colon of its own and must not be taken for a field name.
    if (IsContinuation(line)) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (LowerCase(std::string_view(line).substr(0, colon)) == want) return i;
  }
  return -1;
}

// The value of the header line at `index` with its continuation lines: unfolded (each continuation trimmed and
// joined with a blank) or kept as they stand after CR LF.
std::string TMess::HeaderAt(int32_t index, bool keepFolding) const {
  const int32_t count = static_cast<int32_t>(header_.size());
  // An index of -1 ends here, which is why GetHeaderValue gives "" for a missing field.
  if (index < 0 || index >= count) return {};
  const std::string& line = header_[static_cast<size_t>(index)];
  const size_t colon = line.find(':');
  std::string v = colon == std::string::npos ? std::string() : TrimWhSpace(std::string_view(line).substr(colon + 1));
  for (int32_t k = index + 1; k < count && IsContinuation(header_[static_cast<size_t>(k)]); ++k) {
    const std::string& next = header_[static_cast<size_t>(k)];
    v += keepFolding ? "\r\n" + next : " " + TrimWhSpace(next);
  }
  return v;
}

std::string TMess::GetHeaderValueAt(int32_t index) const { return HeaderAt(index, false); }

std::string TMess::GetHeaderRawAt(int32_t index) const { return HeaderAt(index, true); }

std::string TMess::GetHeaderValue(std::string_view name) const { return GetHeaderValueAt(IndexOfHeader(name, -1)); }

void TMess::DeleteHeaderAt(int32_t index) { EraseField(header_, index, static_cast<int32_t>(header_.size())); }

void TMess::DeleteHeader(std::string_view name) { DeleteHeaderAt(IndexOfHeader(name, -1)); }

int32_t TMess::SetHeader(std::string_view name, std::string_view value, std::string_view keepOldAs) {
  std::string field(name);
  if (field.empty() || field.back() != ':') field += ':';
  const int32_t old = IndexOfHeader(field, -1);
  if (old >= 0) {
    // The old value must be read before the deletion, which removes its lines and shifts the later
    // ones.
    const std::string raw = GetHeaderRawAt(old);
    DeleteHeaderAt(old);
    if (!keepOldAs.empty()) {
      std::string keep(keepOldAs);
      if (keep.back() != ':') keep += ':';
      // The raw value still holds CR LF between folded lines; AddHeaderLines splits it again,
      // keeping one element per physical line.
      AddHeaderLines(keep + " " + raw);
    }
  }
  // The new field goes last, after any kept copy. Setting "To" to "b" with "X-Old-To" on "To: a",
  // "Subject: x" leaves "Subject: x", "X-Old-To: a", "To: b" and returns 2.
  header_.push_back(field + " " + std::string(value));
  return static_cast<int32_t>(header_.size()) - 1;
}

std::vector<std::string> NewsgroupTargets(std::string_view value) {
  std::vector<std::string> groups;
  ForEachNewsgroupsItem(value, [&](std::string item) {
    // Returning false stops the walk, so names after an empty item are never seen.
    if (item.empty()) return false;
    groups.push_back(std::move(item));
    return true;
  });
  return groups;
}

std::vector<std::string> AllNewsgroups(std::string_view value) {
  std::vector<std::string> groups;
  ForEachNewsgroupsItem(value, [&](std::string item) {
    if (!item.empty()) groups.push_back(std::move(item));
    return true;
  });
  return groups;
}

}  // namespace tolvane
