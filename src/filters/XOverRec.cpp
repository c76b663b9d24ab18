/*
 * Fills overview records from a server's overview line or from a whole article, and translates
 * between field names and codes. Both fill methods clear the record, store the raw fields and end
 * in DeriveFields, which computes Xpost and Age from the stored Xref and Date.
 */
#include "filters/XOverRec.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/Utils.h"
#include "store/Article.h"

namespace tolvane {
namespace {

// Indexed by field code, so the order must match the kXOver constants.
constexpr std::string_view kFieldTexts[kXOverFieldCount] = {
    "Number", "Subject", "From", "Date", "Message-ID", "References", "Bytes", "Lines", "Xref", "Xpost", "Age"};
// The headers a whole article gives for the fields 0..8 ("" where the field does not come from a header).
constexpr std::string_view kArticleHeaders[kXOverXpost] = {
    "", "Subject:", "From:", "Date:", "Message-ID:", "References:", "", "Lines:", "Xref:"};

const std::string kEmpty;

}  // namespace

uint8_t XOverFieldCode(std::string_view name) {
  if (!name.empty() && name.back() == ':') name.remove_suffix(1);
  for (int i = 0; i < kXOverFieldCount; ++i) {
    if (SameText(name, kFieldTexts[i])) return static_cast<uint8_t>(i);
  }
  return kXOverInvalid;
}

std::string_view XOverFieldText(uint8_t code) {
  return code < kXOverFieldCount ? kFieldTexts[code] : std::string_view("Invalid!");
}

const std::string& TXOverRec::Field(uint8_t code) const { return code < kXOverFieldCount ? fields_[code] : kEmpty; }

void TXOverRec::Clear() {
  for (std::string& f : fields_) f.clear();
}

void TXOverRec::SetFromOverview(std::string_view line, const TXOverMap& map, TDateTime nowGMT) {
  Clear();
  // untrusted: an overview line as the remote server sent it; any column may be missing.
  std::array<std::string_view, 9> columns{};
  size_t column = 0;
  // Stops after nine columns or at the last TAB; further columns are dropped, and missing ones
  // stay empty views.
  while (column < columns.size()) {
    const size_t tab = line.find('\t');
    columns[column++] = line.substr(0, tab);
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  fields_[kXOverNumber] = std::string(columns[0]);
  bool stripXref = false;
  // Keeps i within both the map and the columns array, whatever count the map holds.
  const int count = std::clamp(map[0], 0, 8);
  for (int i = 1; i <= count; ++i) {
    // The mask removes the Xref flag (64): 72 becomes 8, the code of Xref.
    const int32_t code = map[static_cast<size_t>(i)] & 63;
    if (code >= kXOverFieldCount) continue;
    fields_[static_cast<size_t>(code)] = std::string(columns[static_cast<size_t>(i)]);
    if (code == kXOverXref && (map[static_cast<size_t>(i)] & kXOverMapXrefFlag) != 0) stripXref = true;
  }
  DeriveFields(stripXref ? 1 : 0, nowGMT);
}

void TXOverRec::SetFromArticle(std::string_view articleText, TDateTime nowGMT) {
  Clear();
  const TArticle article(articleText);
  fields_[kXOverNumber] = "42";
  for (int i = 1; i < kXOverXpost; ++i) {
    if (!kArticleHeaders[i].empty()) fields_[static_cast<size_t>(i)] = article.GetHeader(kArticleHeaders[i]);
  }
  // The size of the text stands in only when the article has no "Bytes:" value.
  fields_[kXOverBytes] = article.GetHeader("Bytes:");
  if (fields_[kXOverBytes].empty()) fields_[kXOverBytes] = std::to_string(articleText.size());
  // With no limit on the count, every leading "xref: " is removed.
  DeriveFields(SIZE_MAX, nowGMT);
}

void TXOverRec::DeriveFields(size_t xrefPrefixes, TDateTime nowGMT) {
  std::string_view xref = fields_[kXOverXref];
  std::string lower = LowerCase(xref);
  std::string_view rest = lower;
  // The prefix has a colon of its own and would be counted as a group: "xref: host a:1 b:2" must
  // give 2, not 3.
  for (size_t i = 0; i < xrefPrefixes && rest.substr(0, 6) == "xref: "; ++i) rest.remove_prefix(6);
  const auto groups = std::count(rest.begin(), rest.end(), ':');
  fields_[kXOverXpost] = std::to_string(groups == 0 ? 1 : groups);

  const TDateTime date = RfcDateToDateTimeGMT(fields_[kXOverDate], nowGMT);
  // Truncation goes toward zero, so a date 1.9 days back gives 1 and one half a day ahead gives 0.
  const double days = std::trunc(nowGMT - date);
  // The range test comes before the cast because converting a non-finite or huge double to an
  // integer is undefined.
  fields_[kXOverAge] = std::isfinite(days) && std::fabs(days) < 1e9 ? std::to_string(static_cast<int64_t>(days)) : "0";
}

}  // namespace tolvane
