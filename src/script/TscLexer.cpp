/*
 * Turns script text into tokens in one left-to-right walk. The expression scanner tracks whether
 * an operand or an operator must come next, which is how it tells a sign from a binary plus or
 * minus. Strings and brace comments are stepped over by shared helpers, so a bracket or "#" inside
 * them does not affect the scan. The arguments of a call are kept as raw text, not split into
 * tokens. Failures come back in an error struct, and the caller's position moves only on success.
 */
#include "script/TscLexer.h"

#include "core/Utils.h"

namespace tolvane {

bool IsTscLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsTscIdentChar(char c) { return IsTscLetter(c) || (c >= '0' && c <= '9') || c == '_'; }

bool IsTscIdentifier(std::string_view text) {
  if (text.empty() || !IsTscLetter(text[0])) return false;
  for (char c : text)
    if (!IsTscIdentChar(c)) return false;
  return true;
}

bool IsTscVariable(std::string_view text) {
  return text.size() >= 2 && text[0] == '$' && IsTscIdentifier(text.substr(1));
}

namespace {

// From text[pos] == '"': the index just past the closing quote, or npos when the string is not closed.
size_t SkipString(std::string_view text, size_t pos) {
  for (size_t i = pos + 1; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    // A doubled quote is one quote inside the string, not its end: for "a""b" the pair at 2 and 3
    // is skipped and the result is 6.
    if (i + 1 < text.size() && text[i + 1] == '"') {
      ++i;
      continue;
    }
    return i + 1;
  }
  return std::string_view::npos;
}

// From text[pos] == '{': the index just past the closing "}", or the end of the text.
size_t SkipBraceComment(std::string_view text, size_t pos) {
  // Comments do not nest: the first "}" ends one, however many "{" came before it.
  const size_t close = text.find('}', pos + 1);
  return close == std::string_view::npos ? text.size() : close + 1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The binary operator at text[pos]: its length (0 when none) and level.
size_t BinaryOperator(std::string_view text, size_t pos, int* level) {
  const char c = text[pos];
  const char n = pos + 1 < text.size() ? text[pos + 1] : '\0';
  // A higher level binds tighter. Two-character operators are tested before their one-character
  // prefixes, otherwise "<=" would be read as "<" and leave a stray "=". "|" and "^" share level
  // 18, so they reduce from the left, and a single "=" has the level of "==".
  switch (c) {
    case '|':
      *level = n == '|' ? 16 : 18;
      return n == '|' ? 2 : 1;
    case '&':
      *level = n == '&' ? 17 : 19;
      return n == '&' ? 2 : 1;
    case '^':
      *level = 18;
      return 1;
    case '=':
      *level = 20;
      return n == '=' ? 2 : 1;
    case '!':
      *level = 20;
      return n == '=' ? 2 : 1;
    case '<':
      if (n == '>') {
        *level = 20;
        return 2;
      }
      if (n == '=') {
        *level = 21;
        return 2;
      }
      if (n == '<') {
        *level = 22;
        return 2;
      }
      *level = 21;
      return 1;
    case '>':
      if (n == '=') {
        *level = 21;
        return 2;
      }
      if (n == '>') {
        *level = 22;
        return 2;
      }
      *level = 21;
      return 1;
    case '+':
    case '-':
      *level = 23;
      return 1;
    case '*':
    case '/':
    case '%':
      *level = 24;
      return 1;
    default:
      return 0;
  }
}

std::string UnquoteLiteral(std::string_view literal) {  // literal with its quotes
  std::string out;
  // Needs a literal that SkipString found closed: its inner quotes then come in pairs, so dropping
  // the second of each is enough. "a""b" gives a"b, and "" gives an empty string.
  for (size_t i = 1; i + 1 < literal.size(); ++i) {
    out += literal[i];
    if (literal[i] == '"') ++i;  // the second of a doubled quote
  }
  return out;
}

}  // namespace

std::string TscStripComments(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '#') break;
    if (c == '{') {
      // Nothing is put in place of the comment, so ab{x}cd becomes abcd. In the expression scanner
      // a comment separates tokens instead.
      i = SkipBraceComment(line, i);
      continue;
    }
    if (c == '"') {
      const size_t end = SkipString(line, i);
      if (end == std::string_view::npos) {  // not closed: kept, the parser reports it
        out.append(line.substr(i));
        break;
      }
      out.append(line.substr(i, end - i));
      i = end;
      continue;
    }
    out += c;
    ++i;
  }
  return Trim(out);
}

bool TscSkipParenthesised(std::string_view text, size_t* pos, TTscScanError* error) {
  // The opening parenthesis is already behind *pos, so the count starts at one and the match is
  // where it reaches zero.
  int depth = 1;
  size_t i = *pos;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      const size_t end = SkipString(text, i);
      if (end == std::string_view::npos) {
        *error = {7, "Missing end of string: " + std::string(text.substr(i))};
        return false;
      }
      i = end;
      continue;
    }
    if (c == '{') {
      i = SkipBraceComment(text, i);
      continue;
    }
    // The rest of the text is a comment, so no closing parenthesis can follow and the search
    // fails.
    if (c == '#') break;
    if (c == '(') ++depth;
    if (c == ')' && --depth == 0) {
      *pos = i;
      return true;
    }
    ++i;
  }
  *error = {4, "Missing \")\": " + std::string(TrimView(text))};
  return false;
}

bool TscScanExpression(std::string_view text, size_t* pos, TTscScanMode mode, std::vector<TTscToken>* tokens,
                       std::string* normalized, TTscScanError* error) {
  // Kept for the messages, which quote the expression from its beginning. On failure *pos is
  // unchanged, but *tokens and *normalized may already hold the part scanned before the error.
  const size_t start = *pos;
  const bool whole = mode == TTscScanMode::kWhole;
  auto rest = [&] { return std::string(TrimView(text.substr(start))); };
  auto fail = [&](int code, std::string message) {
    *error = {code, std::move(message)};
    return false;
  };
  auto invalid = [&] {
    return whole ? fail(4, "Invalid expression #2: " + std::string(text)) : fail(4, "Invalid expression #1: " + rest());
  };
  auto push = [&](int kind, std::string tokText, TTscScalar value = {}) {
    // Must come before the move below, which empties tokText.
    normalized->append(tokText);
    TTscToken t;
    t.kind = kind;
    t.text = std::move(tokText);
    t.value = std::move(value);
    tokens->push_back(std::move(t));
  };

  // True at the start, after a unary or binary operator and after "("; false after an operand or
  // ")". So -3-2 gives a unary "-", 3, a level 23 "-" and 2. A text of blanks and comments
  // succeeds without tokens.
  bool expectOperand = true;
  int depth = 0;
  size_t i = start;
  while (i < text.size()) {
    const char c = text[i];
    if (IsBlank(c)) {
      ++i;
      continue;
    }
    if (c == '{') {
      i = SkipBraceComment(text, i);
      continue;
    }
    if (c == '#') {
      // Moves to the end so that *pos also passes the comment.
      i = text.size();
      break;
    }
    // The delimiter is not consumed: *pos stays on it, so the caller can see which one ended the
    // scan.
    if (!whole && depth == 0 && (c == ',' || c == ')')) {
      if (c == ')' && mode == TTscScanMode::kAssignment) return fail(4, "Too many \")\": " + rest());
      break;
    }
    // Commas between call arguments never get here, because a call takes its argument text whole.
    // One inside a plain group therefore means the group was not closed.
    if (!whole && depth > 0 && c == ',') return fail(4, "Missing \")\": " + rest());
    if (expectOperand) {
      if (c == '!' || c == '+' || c == '-' || c == '~') {
        // An operand is still expected afterwards, so signs can be stacked: --5 gives two unary
        // tokens and then 5.
        push(kTokUnary, std::string(1, c));
        ++i;
      } else if (c == '"') {
        const size_t end = SkipString(text, i);
        if (end == std::string_view::npos) return fail(7, "Missing end of string: " + std::string(text.substr(i)));
        const std::string_view literal = text.substr(i, end - i);
        push(kTokStr, std::string(literal), TTscScalar::Str(UnquoteLiteral(literal)));
        i = end;
        expectOperand = false;
      } else if (c == '$') {
        size_t j = i + 1;
        if (j >= text.size() || !IsTscLetter(text[j])) return invalid();
        while (j < text.size() && IsTscIdentChar(text[j])) ++j;
        push(kTokVar, std::string(text.substr(i, j - i)));
        i = j;
        expectOperand = false;
      } else if (c == '(') {
        push(kTokOpen, "(");
        ++depth;
        ++i;
      } else if (IsDigit(c)) {
        int32_t value = 0;
        size_t j = i;
        // Only a lower-case "x" with at least one hex digit after it starts a hex number.
        // Otherwise the "0" is read as a decimal number and the "x" is left for the operator step.
        if (c == '0' && i + 2 < text.size() && text[i + 1] == 'x' && HexValue(text[i + 2]) >= 0) {
          j = i + 2;
          uint64_t v = 0;
          while (j < text.size() && HexValue(text[j]) >= 0) {
            // Growth stops once the value exceeds 32 bits, so v stays below 2^36 and cannot
            // overflow however many digits follow.
            if (v <= 0xFFFFFFFFull) v = v * 16 + static_cast<uint64_t>(HexValue(text[j]));
            ++j;
          }
          // The 32 bits are taken as a signed number: 0xFFFFFFFF gives -1, while 0x100000000 is
          // too large and gives 0.
          value = v > 0xFFFFFFFFull ? 0 : static_cast<int32_t>(static_cast<uint32_t>(v));
        } else {
          while (j < text.size() && IsDigit(text[j])) ++j;
          value = SafeStrToInt(text.substr(i, j - i));
        }
        push(kTokInt, std::to_string(value), TTscScalar::Int(value));
        i = j;
        expectOperand = false;
      } else if (IsTscLetter(c)) {
        size_t j = i;
        while (j < text.size() && IsTscIdentChar(text[j])) ++j;
        TTscToken t;
        t.kind = kTokCall;
        t.text = std::string(text.substr(i, j - i));
        size_t k = j;  // optional blanks and comments, then "("
        while (k < text.size()) {
          if (IsBlank(text[k]))
            ++k;
          else if (text[k] == '{')
            k = SkipBraceComment(text, k);
          else
            break;
        }
        // Without "(" the name alone is a call with hasArgs false, and scanning resumes right
        // after the name. With it, f (a, g(b)) stores "a, g(b)" as written, comments included.
        if (k < text.size() && text[k] == '(') {
          size_t close = k + 1;
          if (!TscSkipParenthesised(text, &close, error)) {
            // A missing parenthesis is reported with the text of the whole expression; an unclosed
            // string keeps the message that names the string.
            if (error->code == 4) error->message = "Missing \")\": " + rest();
            return false;
          }
          t.hasArgs = true;
          t.args = std::string(text.substr(k + 1, close - k - 1));
          j = close + 1;
        }
        normalized->append(t.text);
        if (t.hasArgs) normalized->append("(" + t.args + ")");
        tokens->push_back(std::move(t));
        i = j;
        expectOperand = false;
      } else {
        return invalid();
      }
      continue;
    }
    // Expecting an operator.
    if (c == ')') {
      push(kTokClose, ")");
      // The flag stays false, since a closed group is an operand and an operator must follow.
      // Outside whole mode depth is above zero here, because a ")" at depth zero was handled
      // earlier.
      --depth;
      ++i;
      continue;
    }
    int level = 0;
    const size_t len = BinaryOperator(text, i, &level);
    // Level is set only when an operator is found, so the length has to be tested before it is
    // used.
    if (len == 0) return whole ? fail(4, "Operator expected: " + std::string(text.substr(i))) : invalid();
    push(level, std::string(text.substr(i, len)));
    i += len;
    expectOperand = true;
  }
  // Reached at the end of the text or at a top-level delimiter; only the former can leave a group
  // open. Whole mode does not check the balance here.
  if (!whole && depth > 0) return fail(4, "Missing \")\": " + rest());
  *pos = i;
  return true;
}

}  // namespace tolvane
