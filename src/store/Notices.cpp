/*
 * Turns subjects and bodies into complete article or mail texts, files them, and formats group
 * figures into the statistics report. BuildInfoNoticeText and BuildInfoMailText just assemble
 * text; SaveInfoNotice and SaveInfoMail call them and hand the result to ArticleBase for storing.
 * Subjects and names from callers pass through HeaderSafe before they enter a header line, while
 * bodies are appended unchanged. The two Save functions turn missing global objects and standard
 * exceptions into a log line and false, so their callers need no handling of their own.
 * BuildStatisticsText files nothing and takes its figures and the current time from its arguments.
 */
#include "store/Notices.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "accounts/Accounts.h"
#include "core/Globals.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "store/Article.h"
#include "store/ArticleBase.h"

namespace tolvane {

namespace {

// Compared with whole elapsed days, inclusive: a group last read exactly 7 days ago is already
// listed.
constexpr int kStatisticsNotReadDays = 7;
constexpr size_t kStatisticsRankedMax = 2000;

// A header value from outside kept on its one line: control characters (and `also`) become blanks.
std::string HeaderSafe(std::string_view text, char also = '\0') {
  std::string out(text);
  // The cast matters where char is signed: bytes from 0x80 up would be negative there, count as
  // control characters and ruin UTF-8 text. Replacement is one for one, so "a\r\nb" becomes "a",
  // two blanks, "b".
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || (also != '\0' && c == also)) c = ' ';
  return out;
}

std::string NowRfcDate() { return DateTimeGMTToRfcDate(LocalRfcTimezone(), NowGMT()); }

// Counts line ends, plus one for a last line without one: "a\nb" gives 2, "a\n" gives 1.
int BodyLineCount(std::string_view body) {
  if (body.empty()) return 0;
  int n = static_cast<int>(std::count(body.begin(), body.end(), '\n'));
  if (body.back() != '\n') ++n;
  return n;
}

// The width is a minimum: 42 at width 6 gets four blanks in front, while 1234567 keeps its seven
// digits and shifts the rest of its line.
std::string RightAligned(int64_t value, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%*lld", width, static_cast<long long>(value));
  return buf;
}

std::string ShortDate(TDateTime value) {
  const TDateTimeParts p = DecodeDateTime(value);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", p.year, p.month, p.day);
  return buf;
}

// Fills in the first "%s" and leaves later ones alone; a translation without the placeholder comes
// back unchanged.
std::string Replace1(std::string text, std::string_view what) {
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, what);
  return text;
}

}  // namespace

std::string BuildInfoNoticeText(TInternalGroupKind kind, std::string_view subject, std::string_view body) {
  std::string text;
  text.reserve(body.size() + 512);
  text += "Subject: " + HeaderSafe(subject) + "\r\n";
  text += "Date: " + NowRfcDate() + "\r\n";
  text += "From: Tolvane\r\n";
  text += "Newsgroups: " + InternalGroupName(kind) + "\r\n";
  text += "Message-ID: " + GenerateMID(Settings.fqdn.Get()) + "\r\n";
  text += "Path: not-for-mail\r\n";
  text += "Lines: " + std::to_string(BodyLineCount(body)) + "\r\n";
  // The empty line ends the header; whatever follows belongs to the body.
  text += "\r\n";
  text += body;
  return text;
}

std::string BuildInfoMailText(std::string_view recipientName, std::string_view userName, std::string_view subject,
                              std::string_view body) {
  std::string text;
  text.reserve(body.size() + 512);
  text += std::string("From: \"Tolvane-Info\" <") + kNoticeSender + ">\r\n";
  // Each name also loses the character that would close its own field early: the double quote in
  // the display name, ">" in the address.
  text +=
      "To: \"" + HeaderSafe(recipientName, '"') + "\" <" + HeaderSafe(userName, '>') + "@" + kNoticeDomain + ">\r\n";
  text += "Date: " + NowRfcDate() + "\r\n";
  text += "Subject: " + HeaderSafe(subject) + "\r\n";
  text += "Message-ID: " + GenerateMID(Settings.fqdn.Get()) + "\r\n";
  text += "\r\n";
  text += body;
  return text;
}

bool SaveInfoNotice(TInternalGroupKind kind, std::string_view subject, std::string_view body) {
  try {
    if (ArticleBase == nullptr) {
      Log(kLogWarning, "SaveInfoNotice: no article base for notice " + HeaderSafe(subject));
      return false;
    }
    TArticle article(BuildInfoNoticeText(kind, subject, body));
    return ArticleBase->SaveArticle(article, "", -1, "", true, "(none-local)");
  } catch (const std::exception& e) {
    Log(kLogError, std::string("SaveInfoNotice.Exception: ") + e.what());
    return false;
  }
}

bool SaveInfoMail(std::string_view recipient, std::string_view subject, std::string_view body) {
  try {
    // Mail needs both objects: Accounts finds the mailbox, ArticleBase writes the file.
    if (Accounts == nullptr || ArticleBase == nullptr) {
      Log(kLogWarning, "SaveInfoMail: no accounts or article base for notice " + HeaderSafe(subject));
      return false;
    }
    std::string user, directory;
    {
      // One lock spans lookup, name and path, so all three describe the same account. It is
      // released at the end of this block, before MailboxLock is taken, so this function never
      // holds both.
      std::lock_guard<std::recursive_mutex> guard(AccountsLock);
      int32_t id = Accounts->UserIDOf(recipient);
      // An account without a mailbox cannot take the notice; the address or the administrator does.
      if (id == -1 || !Accounts->HasMailbox(id)) {
        int32_t byAddress = -1;
        int kind = 0;
        // byAddress counts only after IsLocalMailAddress has succeeded, and its account must have
        // a mailbox too; otherwise the choice falls to account 1, the administrator.
        id = Accounts->IsLocalMailAddress(recipient, &byAddress, &kind) && Accounts->HasMailbox(byAddress) ? byAddress
                                                                                                           : 1;
      }
      Accounts->HasMailbox(id);  // the administrator's directory exists from here on
      user = Accounts->GetValue(id, "Username");
      directory = Accounts->MailboxPath(id);
    }
    if (directory.empty()) {
      Log(kLogWarning, "SaveInfoMail: no mailbox for notice " + HeaderSafe(subject));
      return false;
    }
    // The display name stays the requested recipient even when the mail goes to a fallback
    // account, so the administrator can see whom it was meant for.
    const std::string text = BuildInfoMailText(recipient, user, subject, body);
    std::lock_guard<std::recursive_mutex> guard(MailboxLock);
    return ArticleBase->SaveMessageFile(directory, text, false, 2);
  } catch (const std::exception& e) {
    Log(kLogError, std::string("SaveInfoMail.Exception: ") + e.what());
    return false;
  }
}

// All sections refer to groups by their index in the list; section 2 reuses the lines made for
// section 1, so `lines` must keep one entry per group in the same order.
std::string BuildStatisticsText(const std::vector<TGroupStatistics>& groups, int64_t historyEntries,
                                int64_t mailHistoryEntries, TDateTime now) {
  const std::string crlf = "\r\n";
  std::string text;

  // 1. Every group in list order.
  std::vector<std::string> lines;
  // Summed in 64 bits, since many 32-bit counts together can exceed 32 bits.
  int64_t total = 0;
  for (const TGroupStatistics& g : groups) {
    std::string line = RightAligned(g.articleCount, 6) + "  " + g.name + " (";
    if (g.servers.empty()) {
      line += GetText("Statistic", "IsLocalGroup", "local Group");
    } else {
      for (size_t i = 0; i < g.servers.size(); ++i) line += (i ? ", " : "") + g.servers[i];
    }
    line += ")";
    lines.push_back(std::move(line));
    total += g.articleCount;
  }
  text += GetText("Statistic", "Groups.alphabetical", "Groups in alphabetical order") + ":" + crlf + crlf;
  for (const std::string& line : lines) text += line + crlf;
  text += crlf + crlf;

  // 2. Groups with articles, largest first; ties keep the list order.
  std::vector<size_t> ranked;
  for (size_t i = 0; i < groups.size(); ++i)
    if (groups[i].articleCount > 0) ranked.push_back(i);
  std::stable_sort(ranked.begin(), ranked.end(),
                   [&groups](size_t a, size_t b) { return groups[a].articleCount > groups[b].articleCount; });
  // Cut after sorting, so the groups dropped are those with the fewest articles.
  if (ranked.size() > kStatisticsRankedMax) ranked.resize(kStatisticsRankedMax);
  text += GetText("Statistic", "Groups.byArticleNumber", "Groups sorted by number of articles") + ":" + crlf + crlf;
  for (size_t r = 0; r < ranked.size(); ++r)
    text += RightAligned(static_cast<int64_t>(r + 1), 3) + ". " + lines[ranked[r]] + crlf;
  text += crlf + crlf;

  // 3. Groups no news reader read for a week: never-read ones first, then the longest unread.
  struct TUnread {
    size_t index;
    int64_t days;  // -1: never read
  };
  std::vector<TUnread> unread;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (groups[i].lastClientRead <= 0) {
      unread.push_back({i, -1});
      continue;
    }
    // Rounding down counts full days: 6.9 gives 6 and is left out, 7.9 gives 7 and is listed. A
    // last reading later than `now` gives a negative age and is left out as well.
    const double age = std::floor(now - groups[i].lastClientRead);
    if (age >= kStatisticsNotReadDays) unread.push_back({i, static_cast<int64_t>(age)});
  }
  // The -1 mark needs its own test, because plain descending order would put never-read groups
  // last. Groups with equal days keep the list order.
  std::stable_sort(unread.begin(), unread.end(), [](const TUnread& a, const TUnread& b) {
    if ((a.days < 0) != (b.days < 0)) return a.days < 0;
    return a.days > b.days;
  });
  text += Replace1(GetText("Statistic", "Groups.NotPulled", "Groups not pulled from any client longer than %s days"),
                   std::to_string(kStatisticsNotReadDays)) +
          ":" + crlf + crlf;
  const std::string never = GetText("Statistic", "Groups.NotPulled.Never", "Never");
  for (const TUnread& u : unread)
    text += (u.days < 0 ? never : ShortDate(groups[u.index].lastClientRead)) + ": " + groups[u.index].name + crlf;
  text += crlf + crlf;

  // 4. Totals.
  text += RightAligned(total, 6) + "  " + GetText("Log", "Info.Articles.AllArticles", "All articles") + crlf;
  text += crlf + RightAligned(historyEntries, 6) + "  " + GetText("Log", "", "Entries in History") + crlf;
  text += crlf + RightAligned(mailHistoryEntries, 6) + "  " + GetText("Log", "", "Entries in Mailhistory") + crlf;
  return text;
}

}  // namespace tolvane
