#pragma once
// The values of the script language: a 32-bit integer, an 8-bit string, or unassigned (a declared variable
// never set, a missing result), with the two conversions every function and statement uses.
// A value is a plain copyable object; it belongs to whoever holds it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane {

// The longest text a script value may hold; a script that makes a longer one ends with an error (so a script
// cannot make the daemon take gigabytes).
inline constexpr size_t kTscMaxText = 64u << 20;
// Raises the error of a text longer than kTscMaxText.
[[noreturn]] void TscTextTooLong();

class TTscScalar {
 public:
  enum class TKind { kUnassigned, kInteger, kString };

  TTscScalar() = default;
  static TTscScalar Int(int32_t v);
  // Raises (TscTextTooLong) for a text longer than kTscMaxText.
  static TTscScalar Str(std::string v);

  TKind Kind() const { return kind_; }
  bool IsUnassigned() const { return kind_ == TKind::kUnassigned; }
  bool IsInt() const { return kind_ == TKind::kInteger; }
  bool IsStr() const { return kind_ == TKind::kString; }

  // An integer stays; a string beginning with "0x" is read as hexadecimal, any other as decimal (a string that
  // is no valid 32-bit integer gives 0); unassigned gives 0.
  int32_t AsInt() const;
  // An integer as its decimal text; a string stays; unassigned gives "".
  std::string AsStr() const;
  // The form "dump" shows: decimal, the string in double quotes, or "(unassigned)".
  std::string DumpText() const;

 private:
  TKind kind_ = TKind::kUnassigned;
  int32_t int_ = 0;
  std::string str_;
};

// The integer conversion of a text as above.
int32_t TscStrToInt(std::string_view text);

}  // namespace tolvane
