#pragma once
// The mail filters "MailFilt.hst" in MainDir: sections selected by the POP3 server's filter section (the
// filter frame of FiltersBase.h) and filter lines that route a fetched mail, by its header, to local
// accounts and newsgroups, or leave it on the server ("ignore") or delete it unloaded ("kill").
//
// Filter line: ["="] action["(" parameter ")"] [[~][*]default-field] {pattern} [#|; comment]
//   "="        final: when the line matches, no further line is looked at
//   action     default(accounts) set(accounts) add(accounts) del(accounts) addaccounts postto(groups)
//              load kill ignore notify(accounts); "default" and "notify" take no field and always match,
//              "addaccounts" takes a field and no patterns, all others a field and at least one pattern
//   "~"        header values are decoded from MIME encoded words before matching
//   "*"        every occurrence of the header is tested, not only the first
//   field      a header name (":" added when missing), or "Any-Sender:" / "Any-Recipient:"
//   pattern    ["+"|"-"] ["@" field ":"] ( "{regex}" | "$header$" | "\"text\"" | "%>n" | "%<n" | "%=n" | text )
//
// Thread safety: a TFiltersMail belongs to one thread (one per POP3 client or filter check). FilterMail
// reads the accounts through their own lock.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "filters/FiltersBase.h"

namespace tolvane {

class TAccounts;

inline constexpr std::string_view kMailFilterFileName = "MailFilt.hst";

// Action numbers of a mail filter line.
enum class TMailFilterAction : int32_t {
  kNone = 0,
  kLoad = 1,
  kKill = 2,
  kIgnore = 3,
  kNotify = 4,
  kDefault = 10,
  kSet = 11,
  kAdd = 12,
  kDel = 13,
  kAddAccounts = 14,
  kPostTo = 15,
};

struct TFilterPatternMail : TFilterPatternBase {
  std::string field;         // the header tested, with ":"
  bool headerValue = false;  // "$name$": the pattern text is the value of header `text` of the same mail
};

class TFilterLineMail : public TFilterLineBase {
 public:
  bool Parse(std::string_view text) override;
  std::string TextForm() const override;

  const std::string& Reason() const { return reason_; }
  bool Final() const { return final_; }
  TMailFilterAction Action() const { return action_; }
  const std::string& Parameter() const { return parameter_; }
  const std::string& DefaultField() const { return defaultField_; }
  bool Decode() const { return decode_; }
  bool AllOccurrences() const { return allOccurrences_; }
  const std::vector<TFilterPatternMail>& Patterns() const { return patterns_; }

 private:
  bool Fail(std::string reason);

  std::string reason_ = "invalid line";  // empty after a successful parse
  bool final_ = false;
  TMailFilterAction action_ = TMailFilterAction::kNone;
  std::string parameter_;
  std::string defaultField_;  // with ":"; empty for "default" and "notify"
  bool decode_ = false;
  bool allOccurrences_ = false;
  std::vector<TFilterPatternMail> patterns_;
};

// What the filters decided for one mail. The three lists are sorted and free of duplicates, ignoring case.
struct TMailFilterResult {
  std::string reasons;  // "-> " + line + CR LF for every matching kill and ignore line
  std::vector<std::string> groups;
  std::vector<std::string> accounts;
  std::vector<std::string> notify;
  bool kill = false;
  bool ignore = false;
};

class TFiltersMail : public TFiltersBase {
 public:
  // Usually MainDir + kMailFilterFileName; a missing file means no filters.
  explicit TFiltersMail(std::string fileName);

  // Parses a filter line and appends it; -1 with the warnings "Filter-line ignored: " + text and
  // "Reason: " + reason when it does not parse.
  int ParseAndAddLine(std::string_view text) override;
  // The text begins with "=" or an ASCII letter.
  bool IsFilterLine(std::string_view text) const override;
  // Selects the sections, then sets NeedsTop.
  void SelectSections(std::string_view name) override;

  // True when an active line kills or ignores, so the header must be looked at before the whole mail is loaded.
  bool NeedsTop() const { return needsTop_; }

  // Runs the active lines over the mail's header (the text up to the first empty line). An empty default
  // account is "admin"; without a chosen account or group the accounts are the default account's items.
  void FilterMail(std::string_view mailText, std::string_view defaultAccount, TMailFilterResult* result);

  // The accounts "addaccounts" looks up (the process-wide accounts when not set).
  void SetAccounts(TAccounts* accounts) { accounts_ = accounts; }

  const TFilterLineMail& MailLine(int index) const;  // REQUIRES: 0 <= index < Count()

 private:
  bool needsTop_ = false;
  TAccounts* accounts_ = nullptr;
};

// The header a fetch runs through the filters: the mail's lines before its first empty line (CR LF, CR or LF
// ends), with the pseudo header "Bytes:" set to `size`, joined with CR LF.
std::string FilterHeaderText(std::string_view mailText, int64_t size);

// Adds `name` to a list kept sorted and free of duplicates, ignoring case; false when it was there already.
bool AddToNameSet(std::vector<std::string>* set, std::string_view name);
// Removes `name` (ignoring case); false when it was not there.
bool RemoveFromNameSet(std::vector<std::string>* set, std::string_view name);

}  // namespace tolvane
