#pragma once
// Internal notices: the system's reports to its operator, filed as articles in eight internal newsgroups or
// as mails in a local mailbox, and the daily statistics notice.
//
// The names of the internal groups come from core/InternalGroups.h.
//
// Notice mails come from "Tolvane-Info" <kNoticeSender> and are addressed to user@kNoticeDomain; the domain
// ends in ".invalid", so every address in it is local and belongs to the administrator.
//
// Thread safety: every function may be called from any thread; the group names are fixed at start.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/DateTime.h"
#include "core/InternalGroups.h"

namespace tolvane {

inline constexpr const char kNoticeDomain[] = "notice.tolvane.invalid";
inline constexpr const char kNoticeSender[] = "tolvane-info@notice.tolvane.invalid";

// The text of a notice article: Subject, Date, From, Newsgroups, Message-ID, Path, Lines, empty line, body.
// Control characters in the subject become blanks, so a subject taken from outside stays one header line.
std::string BuildInfoNoticeText(TInternalGroupKind kind, std::string_view subject, std::string_view body);
// The text of a notice mail to `userName` (the account's user name), shown with `recipientName`: From, To,
// Date, Subject, Message-ID, empty line, body. Control characters and double quotes in the names and the
// subject become blanks.
std::string BuildInfoMailText(std::string_view recipientName, std::string_view userName, std::string_view subject,
                              std::string_view body);

// Files a notice article in the internal group of the kind, through the article base, as a local article that
// is not tested against the news history. False (logged) when it could not be stored.
bool SaveInfoNotice(TInternalGroupKind kind, std::string_view subject, std::string_view body);
// Files a notice mail in a local mailbox: that of the account whose user name is `recipient`, else of the
// account its mail address belongs to, else the administrator's. True when the mail file was written.
bool SaveInfoMail(std::string_view recipient, std::string_view subject, std::string_view body);

// One group of the group list as the daily statistics notice shows it.
struct TGroupStatistics {
  std::string name;
  int32_t articleCount = 0;
  std::vector<std::string> servers;  // the servers it is pulled from; empty for a local group
  TDateTime lastClientRead = 0;      // local time; 0 when no news reader ever read it
};
// The text of the daily statistics notice (CR LF line ends) for the groups in group-list order, the entry
// counts of the news and mail histories, and `now` (local time) for the ages of the last readings.
std::string BuildStatisticsText(const std::vector<TGroupStatistics>& groups, int64_t historyEntries,
                                int64_t mailHistoryEntries, TDateTime now);

}  // namespace tolvane
