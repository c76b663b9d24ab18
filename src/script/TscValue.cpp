/*
 * Builds script values and converts between their integer and text forms. The factories set the
 * kind together with the field it selects, and the readers switch on that kind, so the other field
 * is never consulted. A string is turned into a number afresh at each AsInt call, through
 * TscStrToInt.
 */
#include "script/TscValue.h"

#include <stdexcept>

#include "core/Utils.h"

namespace tolvane {

TTscScalar TTscScalar::Int(int32_t v) {
  TTscScalar s;
  s.kind_ = TKind::kInteger;
  s.int_ = v;
  return s;
}

void TscTextTooLong() {
  throw std::length_error("Text too long (more than " + std::to_string(kTscMaxText >> 20) + " MB)");
}

TTscScalar TTscScalar::Str(std::string v) {
  if (v.size() > kTscMaxText) TscTextTooLong();
  TTscScalar s;
  s.kind_ = TKind::kString;
  s.str_ = std::move(v);
  return s;
}

int32_t TscStrToInt(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    const std::string_view digits = text.substr(2);
    // Eight hex digits fill the 32 bits; a ninth would shift the first one out of v.
    if (digits.empty() || digits.size() > 8) return 0;
    uint32_t v = 0;
    for (char c : digits) {
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return 0;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    // The bit pattern is kept, so values above 0x7FFFFFFF turn negative: "0xFFFFFFFF" gives -1,
    // while "0x1F" gives 1 * 16 + 15 = 31.
    return static_cast<int32_t>(v);
  }
  return SafeStrToInt(text);
}

int32_t TTscScalar::AsInt() const {
  switch (kind_) {
    case TKind::kInteger:
      return int_;
    case TKind::kString:
      return TscStrToInt(str_);
    default:
      return 0;
  }
}

std::string TTscScalar::AsStr() const {
  switch (kind_) {
    case TKind::kInteger:
      return std::to_string(int_);
    case TKind::kString:
      return str_;
    default:
      return {};
  }
}

std::string TTscScalar::DumpText() const {
  switch (kind_) {
    case TKind::kInteger:
      return std::to_string(int_);
    case TKind::kString:
      return "\"" + str_ + "\"";
    default:
      return "(unassigned)";
  }
}

}  // namespace tolvane
