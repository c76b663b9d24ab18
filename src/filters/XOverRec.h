#pragma once
// The overview record: the eleven fields of an article's overview that the score file tests, indexed by
// field code. A pull fills it from an overview line the server sent (columns chosen by the overview map);
// a score query fills it from a whole article.
//
//   code  name          content
//    0    Number        article number ("42" for a whole article)
//    1    Subject       2 From   3 Date   4 Message-ID   5 References   6 Bytes   7 Lines   8 Xref
//    9    Xpost         number of groups in Xref (at least 1)
//   10    Age           whole days between Date and now (GMT)
//
// Thread safety: none; a record belongs to one thread.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/DateTime.h"

namespace tolvane {

inline constexpr uint8_t kXOverNumber = 0;
inline constexpr uint8_t kXOverSubject = 1;
inline constexpr uint8_t kXOverFrom = 2;
inline constexpr uint8_t kXOverDate = 3;
inline constexpr uint8_t kXOverMessageId = 4;
inline constexpr uint8_t kXOverReferences = 5;
inline constexpr uint8_t kXOverBytes = 6;
inline constexpr uint8_t kXOverLines = 7;
inline constexpr uint8_t kXOverXref = 8;
inline constexpr uint8_t kXOverXpost = 9;
inline constexpr uint8_t kXOverAge = 10;
inline constexpr int kXOverFieldCount = 11;
inline constexpr uint8_t kXOverInvalid = 0xFF;

// The code of a field name ("SUBJECT", "subject", "Subject:"; any case, one optional ":" at the end);
// kXOverInvalid for any other text.
uint8_t XOverFieldCode(std::string_view name);
// "Subject" for 1 ...; "Invalid!" for a code outside 0..10.
std::string_view XOverFieldText(uint8_t code);

// Which overview columns go into which record fields: entry 0 is the number of columns described, entry i
// (1..8) the field code of column i, with the flag kXOverMapXrefFlag when that column's value begins with
// "Xref: ". Column 0 is always the article number.
using TXOverMap = std::array<int32_t, 9>;
inline constexpr int32_t kXOverMapXrefFlag = 64;
inline constexpr TXOverMap kXOverMapDefault = {8, 1, 2, 3, 4, 5, 6, 7, kXOverXref | kXOverMapXrefFlag};

class TXOverRec {
 public:
  // The field's value; "" for an invalid code.
  const std::string& Field(uint8_t code) const;
  // REQUIRES: code < kXOverFieldCount
  void SetField(uint8_t code, std::string value) { fields_[code] = std::move(value); }
  void Clear();

  // Fills the record from an overview line (columns separated by TAB) through the map: field 0 from column 0,
  // the mapped fields from their columns (missing columns give ""), then Xpost and Age.
  void SetFromOverview(std::string_view line, const TXOverMap& map = kXOverMapDefault, TDateTime nowGMT = NowGMT());
  // Fills the record from a whole article's text: Number "42", the header values of Subject, From, Date,
  // Message-ID, References, Lines and Xref, Bytes from the "Bytes:" header or else the length of the text,
  // then Xpost and Age.
  void SetFromArticle(std::string_view articleText, TDateTime nowGMT = NowGMT());

 private:
  // Xpost from the Xref value (up to `xrefPrefixes` leading "xref: " removed first) and Age from Date.
  void DeriveFields(size_t xrefPrefixes, TDateTime nowGMT);

  std::array<std::string, kXOverFieldCount> fields_;
};

}  // namespace tolvane
