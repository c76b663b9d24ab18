#pragma once
// The lexical level of the script language: comment removal, identifiers, and the scanner that turns an
// expression text into tokens. The scanner is a pure function of its text; it never raises and bounds its
// work by the text's length.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "script/TscValue.h"

namespace tolvane {

// Token kinds. An evaluated operand is kTokValue; binary operators carry their precedence level (16 to 24).
inline constexpr int kTokValue = 0;
inline constexpr int kTokInt = 1;
inline constexpr int kTokStr = 2;
inline constexpr int kTokVar = 3;
inline constexpr int kTokCall = 4;
inline constexpr int kTokUnary = 31;
inline constexpr int kTokOpen = 32;
inline constexpr int kTokClose = 33;
inline constexpr int kTokOrLevel = 16;   // ||
inline constexpr int kTokAndLevel = 17;  // &&
inline constexpr int kTokMulLevel = 24;  // * / %

struct TTscToken {
  int kind = kTokValue;
  std::string text;      // as normalised: operator text, variable name, call name, literal as written
  TTscScalar value;      // literals and evaluated operands
  std::string args;      // calls: the text between the parentheses
  bool hasArgs = false;  // calls: "(" followed the name
};

inline bool IsTokOperand(int kind) { return kind >= kTokValue && kind <= kTokCall; }
inline bool IsTokBinary(int kind) { return kind >= kTokOrLevel && kind <= kTokMulLevel; }

bool IsTscLetter(char c);
bool IsTscIdentChar(char c);
// True when the whole text is a letter followed by letters, digits and "_".
bool IsTscIdentifier(std::string_view text);
// True when the whole text is "$" followed by an identifier.
bool IsTscVariable(std::string_view text);

// The line without its comments ("#" to the end, "{" to the next "}" or the end), both outside string
// literals, and trimmed (bytes up to 32 at both ends).
std::string TscStripComments(std::string_view line);

// How far an expression scan runs.
enum class TTscScanMode {
  kParameter,   // one call parameter: ends before a top-level "," or an unmatched ")"
  kAssignment,  // the value of an assignment: ends before a top-level ","; a stray ")" is an error
  kWhole,       // a whole expression text (evaluation)
};

struct TTscScanError {
  int code = 0;  // 0 = none, else the engine error code
  std::string message;
};

// Scans an expression from text[*pos], appending its tokens to *tokens and its normalised text (blanks and
// comments dropped, numbers as decimal values) to *normalized. *pos ends where the scan stopped. False with
// *error on a syntax error.
bool TscScanExpression(std::string_view text, size_t* pos, TTscScanMode mode, std::vector<TTscToken>* tokens,
                       std::string* normalized, TTscScanError* error);

// From text[*pos] (just after an opening "("), finds the matching ")" across strings and comments; *pos ends
// on it. False with *error when the text ends first or a string is not closed.
bool TscSkipParenthesised(std::string_view text, size_t* pos, TTscScanError* error);

}  // namespace tolvane
