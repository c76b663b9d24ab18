/*
 * Parses mail filter lines and runs the active ones over a mail's header to decide accounts,
 * groups, notifications and whether to kill or ignore the mail. SelectSections fills the line list
 * held by the base class, with each text going through ParseAndAddLine into a TFilterLineMail.
 * FilterMail then walks that list in order, and each matching line changes the result left by the
 * lines before it, so line order matters. The default accounts are filled in only after the walk.
 * Account and group lists go through AddToNameSet, which relies on the list already being sorted
 * without regard to case.
 */
#include "filters/FiltersMail.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>

#include "accounts/Accounts.h"
#include "core/Encodings.h"
#include "core/Log.h"
#include "core/TextLines.h"
#include "core/Utils.h"
#include "store/Article.h"

namespace tolvane {
namespace {

struct TActionName {
  std::string_view name;
  TMailFilterAction action;
};
// Read in both directions: Parse compares the lower-cased action word with these names, so they
// must be lower case here, and ActionName turns an action back into its name for TextForm.
constexpr TActionName kActions[] = {
    {"load", TMailFilterAction::kLoad},
    {"kill", TMailFilterAction::kKill},
    {"ignore", TMailFilterAction::kIgnore},
    {"notify", TMailFilterAction::kNotify},
    {"default", TMailFilterAction::kDefault},
    {"set", TMailFilterAction::kSet},
    {"add", TMailFilterAction::kAdd},
    {"del", TMailFilterAction::kDel},
    {"addaccounts", TMailFilterAction::kAddAccounts},
    {"postto", TMailFilterAction::kPostTo},
};

// The order counts when a pattern names the pseudo field: TMailHeader::First takes the first of
// these headers that the mail has.
constexpr std::string_view kAnySender[] = {
    "From:", "Apparently-From:", "Sender:", "Reply-To:", "X-Sender:", "Envelope-From:", "X-Envelope-From:"};
constexpr std::string_view kAnyRecipient[] = {"To:", "Apparently-To:", "CC:", "BCC:", "Envelope-To:", "X-Envelope-To:"};

std::string_view ActionName(TMailFilterAction action) {
  for (const TActionName& a : kActions)
    if (a.action == action) return a.name;
  return "";
}

// Also true for kNone, so Parse rejects an unknown action before it asks.
bool TakesField(TMailFilterAction a) { return a != TMailFilterAction::kDefault && a != TMailFilterAction::kNotify; }
bool TakesPatterns(TMailFilterAction a) { return TakesField(a) && a != TMailFilterAction::kAddAccounts; }

std::string WithColon(std::string_view name) {
  std::string s(name);
  if (s.empty() || s.back() != ':') s += ':';
  return s;
}

// The header names a field stands for: the pseudo names expanded in their order, else the name itself.
std::vector<std::string_view> ExpandField(const std::string& field) {
  // The result holds views. For an ordinary name the view points into `field`, which must
  // therefore outlive the returned vector.
  if (SameText(field, "Any-Sender:")) return {std::begin(kAnySender), std::end(kAnySender)};
  if (SameText(field, "Any-Recipient:")) return {std::begin(kAnyRecipient), std::end(kAnyRecipient)};
  return {field};
}

// The items of a comma-separated list, trimmed, empty ones dropped.
std::vector<std::string> ListItems(std::string_view list) {
  std::vector<std::string> items;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string item = Trim(list.substr(0, comma));
    if (!item.empty()) items.push_back(item);
    // Needed to end the loop: npos + 1 wraps to 0, so the remove_prefix below would remove nothing
    // and the last item would be read again and again.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return items;
}

// The mail header and the lookups the line tests make on it.
class TMailHeader {
 public:
  // Only the lines before the first empty line count.
  explicit TMailHeader(std::string_view text) {
    for (std::string& line : SplitAnyEndLinesToNul(text)) {
      if (line.empty()) break;
      mess_.AddHeaderLine(std::move(line));
    }
  }
  // The values of the header (every occurrence, or only the first).
  std::vector<std::string> Values(std::string_view name, bool all) const {
    std::vector<std::string> values;
    // Each search continues from the index of the previous hit, starting with -1 for the top of
    // the header.
    for (int32_t i = mess_.IndexOfHeader(name, -1); i >= 0; i = mess_.IndexOfHeader(name, i)) {
      values.push_back(mess_.GetHeaderValueAt(i));
      if (!all) break;
    }
    return values;
  }
  // The first value of the first header the field stands for; "" when there is none.
  std::string First(const std::string& field) const {
    // A header that is present with an empty value still ends the search, so later names of a
    // pseudo field are not consulted.
    for (std::string_view name : ExpandField(field)) {
      std::vector<std::string> v = Values(name, false);
      if (!v.empty()) return v[0];
    }
    return "";
  }

 private:
  TMess mess_;
};

// Whether one tested value passes the line's patterns.
bool PatternsPass(const TFilterLineMail& line, const std::string& value, const TMailHeader& header,
                  TFiltersBase& filters) {
  // `value` comes from the default field and is already decoded by FilterMail if the line asks for
  // it. A pattern with another "@field:" fetches its own subject here, only the first occurrence
  // even when the line has the "*" mark, and decodes it itself.
  return MatchPatternList(line.Patterns(), [&](const TFilterPatternMail& p) -> int {
    std::string subject = value;
    if (!SameText(p.field, line.DefaultField())) {
      subject = header.First(p.field);
      if (line.Decode()) subject = DecodeHeaderWords(subject);
    }
    if (p.headerValue) {
      // The other header's value is text to find, never a comparison or a wildcard.
      const std::string text = header.First(WithColon(p.text));
      // Skips the pattern when the named header is absent or empty, since empty text would be
      // found everywhere. A skipped "+" or "-" pattern then sets no condition, but a skipped
      // pattern without prefix still counts as one that has not matched.
      if (text.empty()) return -1;
      return !subject.empty() && ContainsNoCase(subject, text) ? 1 : 0;
    }
    // The shortest comparison accepted is three characters, such as "%>5"; a bare "%>" does not
    // match.
    return filters.MatchPattern(p, subject, 3) ? 1 : 0;
  });
}

// The addresses of the field's headers that "addaccounts" looks up, as a sorted set.
std::vector<std::string> CollectAddresses(const TFilterLineMail& line, const TMailHeader& header) {
  std::vector<std::string> addresses;
  for (std::string_view name : ExpandField(line.DefaultField())) {
    for (std::string value : header.Values(name, line.AllOccurrences())) {
      if (line.Decode()) value = DecodeHeaderWords(value);
      size_t start = 0;
      // Runs one step past the last character so that the end of the value closes the last piece
      // like a delimiter.
      for (size_t i = 0; i <= value.size(); ++i) {
        // A comma also ends an address: "a@x, b@y" lists two.
        if (i < value.size() && std::string_view(" \t<>,").find(value[i]) == std::string_view::npos) continue;
        std::string piece = value.substr(start, i - start);
        start = i + 1;
        if (piece.size() <= 2) continue;
        const size_t at = piece.find('@');
        // Something must stand on both sides of the first "@", so "@host" and "user@" are dropped.
        if (at == std::string::npos || at == 0 || at + 1 == piece.size()) continue;
        if (std::find(addresses.begin(), addresses.end(), piece) == addresses.end()) addresses.push_back(piece);
      }
    }
  }
  std::sort(addresses.begin(), addresses.end());
  return addresses;
}

}  // namespace

// The size comes from the caller because the text may hold only the header. Through the pseudo
// header a line such as "kill() Bytes: %>100000" can test it like an ordinary header.
std::string FilterHeaderText(std::string_view mailText, int64_t size) {
  TMess mess;
  for (std::string& line : SplitAnyEndLinesToNul(mailText)) {
    if (line.empty()) break;
    mess.AddHeaderLine(std::move(line));
  }
  (void)mess.SetHeader("Bytes:", std::to_string(size), "");
  return mess.GetHeaderText();
}

// The binary search needs the list in lower-case order, and inserting at the position found keeps
// it so. Adding "Bob" to "Ann", "joe" puts it between them; adding "JOE" changes nothing, and the
// spelling "joe" stays.
bool AddToNameSet(std::vector<std::string>* set, std::string_view name) {
  const std::string key = LowerCase(name);
  auto pos = std::lower_bound(set->begin(), set->end(), key,
                              [](const std::string& a, const std::string& k) { return LowerCase(a) < k; });
  if (pos != set->end() && LowerCase(*pos) == key) return false;
  set->insert(pos, std::string(name));
  return true;
}

// Searches linearly, so it does not depend on the order; erasing one entry leaves the rest sorted.
bool RemoveFromNameSet(std::vector<std::string>* set, std::string_view name) {
  auto pos = std::find_if(set->begin(), set->end(), [&](const std::string& s) { return SameText(s, name); });
  if (pos == set->end()) return false;
  set->erase(pos);
  return true;
}

// ---- TFilterLineMail ----------------------------------------------------------------------------------------

bool TFilterLineMail::Fail(std::string reason) {
  // With the action back at kNone, TextForm shows a failed line as not set, whatever parameter or
  // field had been read before the failure.
  reason_ = std::move(reason);
  patterns_.clear();
  action_ = TMailFilterAction::kNone;
  return false;
}

// Resets every field first, so an object can be parsed into again. The text is then consumed from
// the left: final mark, action word, default field, patterns. `rest` and the words cut from it are
// views into `trimmed`, so whatever is kept must be copied into strings. reason_ starts as a
// failure and is cleared only on the successful returns.
bool TFilterLineMail::Parse(std::string_view text) {
  final_ = false;
  action_ = TMailFilterAction::kNone;
  parameter_.clear();
  defaultField_.clear();
  decode_ = allOccurrences_ = false;
  patterns_.clear();
  reason_ = "invalid line";
  const std::string trimmed = TrimWhSpace(text);
  std::string_view rest = trimmed;
  if (rest.empty()) return false;
  if (rest[0] == '=') {
    final_ = true;
    rest = SkipBlanks(rest.substr(1));
  }

  // Action word with its parameter.
  const std::string_view word = FirstWord(rest);
  rest = SkipBlanks(rest.substr(word.size()));
  // Also catches a line with nothing behind "=".
  if (word.size() < 2) return Fail("missing filter-action");
  std::string_view name = word;
  // The word ends at the first blank, so a parameter cannot contain one: "set(a, b)" is cut to
  // "set(a," and fails for its missing ")". For "set(a,b)" the "(" is at 3 and the length is 8, so
  // 8 - 3 - 2 = 3 characters are taken: "a,b".
  if (const size_t open = word.find('('); open != std::string_view::npos) {
    if (word.back() != ')') return Fail("missing \")\" in \"" + std::string(word) + "\"");
    name = word.substr(0, open);
    parameter_ = std::string(word.substr(open + 1, word.size() - open - 2));
  }
  const std::string lower = LowerCase(name);
  for (const TActionName& a : kActions)
    if (a.name == lower) action_ = a.action;
  if (action_ == TMailFilterAction::kNone) return Fail("Invalid action \"" + std::string(word) + "\"");
  // For "default" and "notify" the rest of the line is not looked at, and defaultField_ stays
  // empty.
  if (!TakesField(action_)) {
    reason_.clear();
    return true;
  }

  // Default field: [~][*]name, the marks in any order.
  std::string_view field = FirstWord(rest);
  rest = SkipBlanks(rest.substr(field.size()));
  while (!field.empty() && (field[0] == '~' || field[0] == '*')) {
    (field[0] == '~' ? decode_ : allOccurrences_) = true;
    field.remove_prefix(1);
  }
  if (field.empty() || field == ":") return Fail("missing: [~][*]default-field");
  defaultField_ = WithColon(field);
  // "addaccounts" ends here; text behind its field is not read.
  if (!TakesPatterns(action_)) {
    reason_.clear();
    return true;
  }

  // Each pattern starts as a copy of this, so one without "@field:" tests the default field.
  TFilterPatternMail blank;
  blank.field = defaultField_;
  const std::string reason = ParsePatternList(
      rest, blank, &patterns_,
      [](std::string_view fieldName, TFilterPatternMail* p) {
        p->field = std::string(fieldName);
        return std::string();
      },
      [](std::string_view* at, TFilterPatternMail* p) {
        // Reading the first character is allowed because ParsePatternList calls this only with a
        // non-empty rest.
        if ((*at)[0] != '$') return ScanPatternText(at, true, p) == TPatternScan::kOk;
        // For "$From$ x" the closing "$" is at 5, the name is the 4 characters "From", and 6
        // characters are removed, leaving " x". A missing second "$", an empty name or a blank
        // inside fails the whole line, so text that begins with "$" has to be quoted.
        const size_t close = at->find('$', 1);
        const std::string_view headerName = at->substr(1, close == std::string_view::npos ? close : close - 1);
        if (close == std::string_view::npos || headerName.empty() ||
            headerName.find_first_of(" \t") != std::string_view::npos)
          return false;
        p->headerValue = true;
        p->text = std::string(headerName);
        at->remove_prefix(close + 1);
        return true;
      });
  if (!reason.empty()) return Fail(reason);
  reason_.clear();
  return true;
}

// Rebuilds the line in a uniform spelling rather than returning the input: "=KILL ~subject
// +@from:x" becomes "=kill() ~subject: +@from:x". A comment at the end of the line is lost.
std::string TFilterLineMail::TextForm() const {
  if (action_ == TMailFilterAction::kNone) return "(line not set)";
  std::string s = final_ ? "=" : "";
  s += ActionName(action_);
  s += "(" + parameter_ + ")";
  if (!defaultField_.empty()) {
    s += ' ';
    if (decode_) s += '~';
    if (allOccurrences_) s += '*';
    s += defaultField_;
  }
  for (const TFilterPatternMail& p : patterns_) {
    s += ' ';
    if (p.prefix != ' ') s += p.prefix;
    if (!SameText(p.field, defaultField_) || (!p.headerValue && PatternTextNeedsField(p))) s += "@" + p.field;
    if (p.headerValue)
      s += "$" + p.text + "$";
    else if (!p.regex && p.text[0] == '$')  // plain, it would be a header value: it came in quoted
      s += "\"" + p.text + "\"";
    else
      s += PatternTextForm(p);
  }
  return s;
}

// ---- TFiltersMail -------------------------------------------------------------------------------------------

TFiltersMail::TFiltersMail(std::string fileName) : TFiltersBase(std::move(fileName)) {}

// Only the first character decides, which keeps section headers and comments out. A line accepted
// here can still fail in Parse.
bool TFiltersMail::IsFilterLine(std::string_view text) const {
  if (text.empty()) return false;
  const char c = text[0];
  return c == '=' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The line joins the active list only after a successful parse, so FilterMail does not meet kNone.
// MailLine's cast relies on this method adding nothing but TFilterLineMail objects.
int TFiltersMail::ParseAndAddLine(std::string_view text) {
  auto line = std::make_unique<TFilterLineMail>();
  if (!line->Parse(text)) {
    Log(kLogWarning, "Filter-line ignored: " + std::string(text));
    Log(kLogWarning, "Reason: " + line->Reason());
    return -1;
  }
  return AddLine(std::move(line));
}

void TFiltersMail::SelectSections(std::string_view name) {
  // Must run first, because the flag is worked out from the lines it selects. Lines added or
  // deleted afterwards do not update the flag.
  TFiltersBase::SelectSections(name);
  needsTop_ = false;
  for (int i = 0; i < Count(); ++i) {
    const TMailFilterAction a = MailLine(i).Action();
    if (a == TMailFilterAction::kKill || a == TMailFilterAction::kIgnore) needsTop_ = true;
  }
}

const TFilterLineMail& TFiltersMail::MailLine(int index) const {
  return static_cast<const TFilterLineMail&>(*Line(index));  // only mail filter lines are ever added
}

// Runs the active lines in order until a final one matches. An exception is logged and not passed
// on; the result then keeps what was decided up to that point, without the default accounts being
// filled in.
void TFiltersMail::FilterMail(std::string_view mailText, std::string_view defaultAccount, TMailFilterResult* result) {
  *result = TMailFilterResult();
  try {
    std::string fallback = defaultAccount.empty() ? std::string("admin") : std::string(defaultAccount);
    bool notifyRequested = false;
    const TMailHeader header(mailText);
    for (int i = 0; i < Count(); ++i) {
      const TFilterLineMail& line = MailLine(i);
      const TMailFilterAction action = line.Action();
      std::vector<std::string> found;  // the user names "addaccounts" found
      bool matches = false;
      if (!TakesField(action)) {
        matches = true;
      } else if (action == TMailFilterAction::kAddAccounts) {
        TAccounts* accounts = accounts_ != nullptr ? accounts_ : Accounts;
        for (const std::string& address : CollectAddresses(line, header)) {
          int32_t id = 0;
          int kind = 0;
          if (accounts != nullptr && accounts->IsLocalMailAddress(address, &id, &kind)) {
            // A local address with an id below 1 is credited to account 1.
            if (id < 1) id = 1;
            const std::string user = accounts->GetValue(id, "Username");
            if (!user.empty()) AddToNameSet(&found, user);
          } else {
            Log(kLogDebug, "MailFilter.addaccounts: \"" + address + "\" unknown.");
          }
        }
        // The line counts as matching only when an address led to a user name, so a final
        // "=addaccounts" that finds nobody lets the following lines run.
        matches = !found.empty();
        if (matches) {
          std::string joined;
          for (const std::string& u : found) joined += (joined.empty() ? "" : ",") + u;
          Log(kLogDebug, "MailFilter.addaccounts.final: \"" + joined + "\"");
        }
      } else {
        // The line matches as soon as one value passes its whole pattern list. A mail without the
        // header has no value to test, so even a line with only "-" patterns does not match it.
        for (std::string_view name : ExpandField(line.DefaultField())) {
          for (std::string value : header.Values(name, line.AllOccurrences())) {
            if (line.Decode()) value = DecodeHeaderWords(value);
            if (PatternsPass(line, value, header, *this)) {
              matches = true;
              break;
            }
          }
          if (matches) break;
        }
      }
      if (!matches) continue;

      const std::string form = line.TextForm();
      Log(kLogDebug, "MailFilter (+): " + form);
      switch (action) {
        case TMailFilterAction::kDefault:
          // Only remembered here and split after the loop, so the last matching "default" line
          // wins.
          fallback = line.Parameter();
          break;
        case TMailFilterAction::kSet:
          // Replaces the accounts chosen so far; the groups stay.
          result->accounts.clear();
          for (const std::string& n : ListItems(line.Parameter())) AddToNameSet(&result->accounts, n);
          break;
        case TMailFilterAction::kAdd:
          for (const std::string& n : ListItems(line.Parameter())) AddToNameSet(&result->accounts, n);
          break;
        case TMailFilterAction::kDel:
          // Removes only what earlier lines chose. The default accounts are not in the list yet,
          // and they still come in later if this leaves both accounts and groups empty.
          for (const std::string& n : ListItems(line.Parameter())) RemoveFromNameSet(&result->accounts, n);
          break;
        case TMailFilterAction::kAddAccounts:
          for (const std::string& n : found) AddToNameSet(&result->accounts, n);
          break;
        case TMailFilterAction::kPostTo:
          for (const std::string& n : ListItems(line.Parameter())) AddToNameSet(&result->groups, n);
          break;
        case TMailFilterAction::kLoad:
          // Takes back earlier kill and ignore decisions with their reasons, while accounts,
          // groups and notify stay. A later line can kill or ignore again.
          result->kill = result->ignore = false;
          result->reasons.clear();
          break;
        case TMailFilterAction::kKill:
          result->kill = true;
          result->reasons += "-> " + form + "\r\n";
          break;
        case TMailFilterAction::kIgnore:
          result->ignore = true;
          // Overrides an earlier kill, whose reason line remains in the text.
          result->kill = false;
          result->reasons += "-> " + form + "\r\n";
          break;
        case TMailFilterAction::kNotify:
          // A later "notify" replaces the list of an earlier one. Without a parameter the list
          // stays empty, and the flag lets the step after the loop fill it.
          result->notify.clear();
          for (const std::string& n : ListItems(line.Parameter())) AddToNameSet(&result->notify, n);
          notifyRequested = true;
          break;
        case TMailFilterAction::kNone:
          break;
      }
      // Reached only by a line that matched; a final line that does not match has no effect.
      if (line.Final()) break;
    }
    // One group is enough to keep the default accounts out, so a mail can go to newsgroups alone.
    if (result->accounts.empty() && result->groups.empty())
      for (const std::string& n : ListItems(fallback)) AddToNameSet(&result->accounts, n);
    // Must follow the step above, since it copies the accounts, which may only just have been
    // filled from the default. They are still empty when only groups were chosen or the default
    // list has no items, and then "admin" is notified.
    if (notifyRequested && (result->kill || result->ignore) && result->notify.empty()) {
      result->notify = result->accounts;
      if (result->notify.empty()) result->notify.push_back("admin");
    }
  } catch (const std::exception& e) {
    Log(kLogError, std::string("FilterMail.Exception: ") + e.what());
  }
}

}  // namespace tolvane
