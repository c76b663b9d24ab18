#pragma once
// The dashboard's HTML: whole pages for the first load (complete without JavaScript) and the fragments the
// live updates replace, rendered by the same functions so both always agree. Every text from outside (log
// lines, subjects, senders, captions) is escaped here.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/KillLogView.h"
#include "ui/UiPrompter.h"
#include "ui/UiServer.h"

namespace tolvane {

struct TFlash {
  bool ok = true;
  std::string text;
};

struct TPageContext {
  std::string page;  // "status", "log", "commands", "killlog", "settings", "servers", "mail"
  std::string user, csrf;
  TUiStatus status;
  std::vector<TUiQuestion> questions;
  TFlash flash;
};

std::string HtmlEscape(const std::string& text);
// For a query parameter: everything but letters, digits and "-._" as %XX.
std::string UrlEncode(const std::string& text);

std::string RenderLoginPage(const std::string& error);
std::string RenderQuestions(const TPageContext& c);

std::string RenderStatusPage(const TPageContext& c);
void RenderStatusFragments(const TPageContext& c, std::map<std::string, std::string>* out);
nlohmann::json StatusJson(const TPageContext& c);

// The log levels a filter shows: the level bits of the names ("error", "warning", ...); none given means all.
uint16_t LevelFilter(const std::vector<std::string>& names);
std::string RenderLogPage(const TPageContext& c, uint16_t levels, bool filtered);
void RenderLogFragments(const TPageContext& c, uint16_t levels, std::map<std::string, std::string>* out);

// The plain file names of the scripts in ScriptsDir (".tsc"), sorted.
std::vector<std::string> ScriptFiles();
std::string RenderCommandsPage(const TPageContext& c);

std::string RenderKillLogPage(const TPageContext& c, const std::vector<TKillLogEntry>& rows,
                              const TKillLogFilter& filter, const std::string& maxScoreText);

// The settings of "Tolvane.ini" from the settings table, grouped by part, with their defaults, bounds and
// meanings (secrets never shown).
// Each with a form to set it (checked against its bounds by the setting method) and one to reset it.
std::string RenderSettingsPage(const TPageContext& c);

// The news servers page: the servers (ConfigNewsServerList), add and remove; for the chosen server its groups
// (ConfigGroupList, found with the search box) with subscribe and unsubscribe.
struct TServersView {
  nlohmann::json servers = nlohmann::json::array();
  std::string server, search;  // the chosen server and the search text
  nlohmann::json groups = nlohmann::json::array();
  size_t total = 0;  // groups that match, also those beyond the list shown
  std::string groupsError;
};
std::string RenderServersPage(const TPageContext& c, const TServersView& v);

// POP3 mailboxes (ConfigMailboxList) and SMTP relays (ConfigRelayList, with "preferred"), each with an add form.
std::string RenderMailPage(const TPageContext& c, const nlohmann::json& mailboxes, const nlohmann::json& relays);

}  // namespace tolvane
