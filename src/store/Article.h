#pragma once
// TArticle and TMess: the two in-memory shapes of an article or mail.
//
// TArticle is a list of text lines (no line ends) with header access on top. Loading from text splits at
// CR LF, a lone CR and a lone LF and stops at a zero byte; Text() joins the lines with CR LF after every line,
// the last one included. The header is the run of lines before the first empty line; an article without an
// empty line is all header. A header field is "name:value"; a following line that begins with a blank or a
// tab continues it.
//
// TMess keeps the header lines (one element per physical line, continuation lines included) and the body
// (everything after the empty line that ends the header) apart, for code that rewrites mail headers.
//
// The system's own header "X-Tolvane-Info:" holds items "name=value" separated by single blanks:
// "Score=", "NoArchive=1", "UIDL=", "Received=" (local time "yyyymmddhhnnss").
//
// Thread safety: none; an object belongs to one thread at a time.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/DateTime.h"

namespace tolvane {

inline constexpr std::string_view kOurXHeader = "X-Tolvane-Info:";

class TArticle {
 public:
  TArticle() = default;
  explicit TArticle(std::string_view text) { SetText(text); }

  // The string list.
  void SetText(std::string_view text);
  std::string Text() const;
  int32_t Count() const { return static_cast<int32_t>(lines_.size()); }
  const std::string& Line(int32_t i) const { return lines_[static_cast<size_t>(i)]; }
  std::string& Line(int32_t i) { return lines_[static_cast<size_t>(i)]; }
  std::vector<std::string>& Lines() { return lines_; }
  const std::vector<std::string>& Lines() const { return lines_; }
  void Add(std::string line) { lines_.push_back(std::move(line)); }
  // REQUIRES: 0 <= i <= Count()
  void Insert(int32_t i, std::string line) { lines_.insert(lines_.begin() + i, std::move(line)); }
  // REQUIRES: 0 <= i < Count()
  void Delete(int32_t i) { lines_.erase(lines_.begin() + i); }
  // Deletes the header line at `index` with its continuation lines; nothing when `index` is not in the header.
  void DeleteHeaderAt(int32_t index);
  void Clear() { lines_.clear(); }

  bool HasHdrEnd() const;
  // Index of the first empty line, or Count() when there is none.
  int32_t GetHdrEnd() const;
  // First header line beginning with `name` (with its colon, any case): its index (-1 when missing) and its
  // value, trimmed, with continuation lines appended after one blank each.
  void GetHeaderLine(std::string_view name, int32_t& index, std::string& value) const;
  std::string GetHeader(std::string_view name) const;
  // One item of "X-Tolvane-Info:" ("Received" gives the 14 digits after "Received="); empty when missing.
  std::string GetOurXHeader(std::string_view item) const;
  std::string GetHashMID() const;
  // The last reference of "References:" (after its last blank or tab).
  std::string GetHashREF() const;
  // The "Received" item as a local date-time; when missing or invalid, GetGMTDateDT().
  TDateTime GetReceivedDT() const;
  // "Date:" converted to GMT; 1980-01-01 00:00 when missing or empty.
  TDateTime GetGMTDateDT() const;
  // Decodes the encoded words of every header line (continuation lines included); the body is untouched.
  void MimeDecodeHeaders();
  // Turns the article into a mailbox-export entry: a "From sender date" line in front, ">" before body lines
  // beginning with "From " that contain "@". Empty articles and those already beginning with "From " stay.
  void ConvertToExportFormat();

 private:
  std::vector<std::string> lines_;
};

class TMess {
 public:
  void SetFullText(std::string_view text);
  std::string GetFullText() const;
  std::string GetHeaderText() const;
  void SetHeaderText(std::string_view text);
  void AddHeaderLine(std::string line);
  void AddHeaderLines(std::string_view text);
  // Index of the first field after `after` (-1: from the start) named `name` (trimmed, trailing ":" dropped,
  // compared in lower case); -1 when none before an empty line or the end.
  int32_t IndexOfHeader(std::string_view name, int32_t after) const;
  std::string GetHeaderValueAt(int32_t index) const;
  // As GetHeaderValueAt, but continuation lines are appended unchanged after CR LF, so the folding survives.
  std::string GetHeaderRawAt(int32_t index) const;
  std::string GetHeaderValue(std::string_view name) const;
  void DeleteHeaderAt(int32_t index);
  void DeleteHeader(std::string_view name);
  // Replaces a field (keeping the old value under `keepOldAs` when that is not empty); the new line is appended.
  // Returns the index of the new line.
  int32_t SetHeader(std::string_view name, std::string_view value, std::string_view keepOldAs);

  std::vector<std::string>& HeaderLines() { return header_; }
  const std::vector<std::string>& HeaderLines() const { return header_; }
  const std::string& Body() const { return body_; }
  void SetBody(std::string body) { body_ = std::move(body); }

 private:
  std::string HeaderAt(int32_t index, bool keepFolding) const;

  std::vector<std::string> header_;
  std::string body_;
};

// The group names of a "Newsgroups:" value: split at ",", each item trimmed of blanks and TABs. Targets ends
// at the first empty item ("a,,b" gives "a"); AllNewsgroups leaves empty items out ("a,,b" gives "a", "b").
std::vector<std::string> NewsgroupTargets(std::string_view value);
std::vector<std::string> AllNewsgroups(std::string_view value);

}  // namespace tolvane
