/*
 * Builds the dashboard's pages as HTML strings, and its status also as JSON. A page function joins
 * its sections and hands them to Layout, which adds the head, the navigation, the open questions
 * and the flash message; only the login page does without Layout. The status and log pages take
 * their changing parts from fragment functions that fill a map keyed by element id, so a part has
 * the same HTML alone or in its page. Table and Layout insert finished HTML unchanged, so text is
 * escaped where it enters a cell or attribute.
 */
#include "ui/UiPages.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "core/Globals.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "platform/FileSystem.h"

namespace tolvane {

namespace {

struct TLevel {
  uint16_t bit;
  const char* name;   // for the filter and the class
  const char* title;  // shown
};
// The order matters twice: LevelOf takes the first entry whose bit is set, and RenderLogPage lists
// the checkboxes in this order. LevelOf also falls back to index 3, so Info has to stay the fourth
// entry.
const TLevel kLevels[] = {{kLogError, "error", "Error"},    {kLogWarning, "warning", "Warning"},
                          {kLogSystem, "system", "System"}, {kLogInfo, "info", "Info"},
                          {kLogDetail, "detail", "Detail"}, {kLogDebug, "debug", "Debug"},
                          {kLogStatus, "status", "Status"}};

// A level with several bits gets the earliest entry of the table: error and debug together show as
// Error. A level with none of the known bits shows as Info.
const TLevel& LevelOf(uint16_t level) {
  for (const TLevel& l : kLevels)
    if ((level & l.bit) != 0) return l;
  return kLevels[3];
}

std::string Num(long long v) {
  std::string digits = std::to_string(v < 0 ? -v : v), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the number of digits still to come is a multiple of three. For 1234567
    // that is before index 1 (six left) and index 4 (three left), giving 1,234,567; 123 gets none
    // because index 0 is left out.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return v < 0 ? "-" + out : out;
}

std::string Csrf(const TPageContext& c) {
  return "<input type=\"hidden\" name=\"csrf\" value=\"" + HtmlEscape(c.csrf) + "\">";
}

// A message text: "^M" and line ends as line breaks (the list keeps them with white-space: pre-line).
std::string MessageText(std::string text) {
  // The replacement comes before the escaping, and HtmlEscape lets the line feed through, so the
  // break survives. The search starts anew after each replacement and ends because a pass removes
  // one "^M" and puts in none.
  for (size_t p; (p = text.find("^M")) != std::string::npos;) text.replace(p, 2, "\n");
  return HtmlEscape(text);
}

// The body has to be finished HTML, since it is inserted as it stands; the title is escaped here.
// c.page should match a key of kNav: it marks the current link and is also written as data-page.
// With a key that is not in the list no link is marked.
std::string Layout(const TPageContext& c, const std::string& title, const std::string& body) {
  static const std::pair<const char*, const char*> kNav[] = {
      {"status", "/"},           {"log", "/log"},         {"commands", "/commands"}, {"killlog", "/killlog"},
      {"settings", "/settings"}, {"servers", "/servers"}, {"mail", "/mail"}};
  // Runs parallel to kNav: entry i names link i. A new page needs an entry at the same place in
  // both, because the loop below takes its length from kNav alone.
  static const char* const kNavTitles[] = {"Status", "Log", "Commands", "Kill log", "Settings", "News servers", "Mail"};
  std::string h =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>" +
      HtmlEscape(title) +
      " - Tolvane</title><link rel=\"stylesheet\" href=\"/assets/ui.css\">"
      "<script src=\"/assets/ui.js\" defer></script></head>\n<body data-page=\"" +
      c.page + "\" data-csrf=\"" + HtmlEscape(c.csrf) +
      "\">\n<a class=\"skip\" href=\"#main\">Skip to the content</a>\n<header><p class=\"brand\">Tolvane</p>"
      "<nav aria-label=\"Pages\"><ul>";
  for (size_t i = 0; i < std::size(kNav); ++i) {
    h += "<li><a href=\"" + std::string(kNav[i].second) + "\"";
    if (c.page == kNav[i].first) h += " aria-current=\"page\"";
    h += ">" + std::string(kNavTitles[i]) + "</a></li>";
  }
  h += "</ul></nav><form method=\"post\" action=\"/logout\" class=\"logout\">" + Csrf(c) +
       "<button type=\"submit\">Log out " + HtmlEscape(c.user) + "</button></form></header>\n";
  h += "<section id=\"questions\" aria-live=\"assertive\" aria-label=\"Questions\">" + RenderQuestions(c) +
       "</section>\n";
  h += "<main id=\"main\"><h1>" + HtmlEscape(title) + "</h1>\n";
  h += "<div id=\"flash\" role=\"status\">";
  if (!c.flash.text.empty())
    h += std::string("<p class=\"flash ") + (c.flash.ok ? "ok" : "refused") + "\">" + HtmlEscape(c.flash.text) +
         "</p>";
  h += "</div>\n" + body + "</main>\n</body></html>\n";
  return h;
}

// The caption, headings and cells go in as they stand, which lets a cell hold a link or a form;
// plain text must be passed through HtmlEscape by the caller. The id attribute is left out when id
// is empty.
std::string Table(const std::string& caption, const std::vector<std::string>& head,
                  const std::vector<std::vector<std::string>>& rows, const std::string& id = "") {
  std::string h = "<div class=\"scroll\"><table" + (id.empty() ? std::string() : " id=\"" + id + "\"") +
                  "><caption>" + caption + "</caption><thead><tr>";
  for (const std::string& c : head) h += "<th scope=\"col\">" + c + "</th>";
  h += "</tr></thead><tbody>";
  for (const auto& r : rows) {
    h += "<tr>";
    for (const std::string& c : r) h += "<td>" + c + "</td>";
    h += "</tr>";
  }
  return h + "</tbody></table></div>";
}

std::string ThreadsHtml() {
  std::vector<std::vector<std::string>> rows;
  for (const auto& [name, text] : ThreadStatusSnapshot()) rows.push_back({HtmlEscape(name), HtmlEscape(text)});
  if (rows.empty()) return "<p>No task is running.</p>";
  return Table("Threads", {"Thread", "Status"}, rows);
}

}  // namespace

std::string UrlEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned so that one above 127 gives an index from 8 to 15 after the
  // shift and not a negative one.
  for (unsigned char ch : text) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' ||
        ch == '_') {
      out += static_cast<char>(ch);
    } else {
      // A byte becomes its two halves as hex digits: "&" is 0x26 and gives "%26", and a space
      // gives "%20", not "+". UTF-8 text is encoded byte by byte.
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

// Makes text fit for element content and for quoted attributes, since both kinds of quote are
// replaced. Characters are taken once, left to right, so an ampersand put in by the function is
// not escaped again; calling it on text already escaped would double the escaping.
std::string HtmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // Control characters other than line feed and tab become "?", a carriage return too. The
        // cast keeps UTF-8 bytes, which are negative where char is signed, out of this range.
        out += static_cast<unsigned char>(ch) < 32 && ch != '\n' && ch != '\t' ? '?' : ch;
    }
  }
  return out;
}

// Written without Layout because there is no page context here: no user, token or questions. An
// empty error leaves out the message.
std::string RenderLoginPage(const std::string& error) {
  std::string h =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>Log in - Tolvane</title><link rel=\"stylesheet\" href=\"/assets/ui.css\"></head>\n<body>"
      "<main id=\"main\" class=\"login\"><h1>Tolvane</h1>";
  if (!error.empty()) h += "<p class=\"flash refused\" role=\"alert\">" + HtmlEscape(error) + "</p>";
  h += "<form method=\"post\" action=\"/login\">"
       "<p><label for=\"user\">User name</label><input id=\"user\" name=\"user\" autocomplete=\"username\" "
       "required autofocus></p>"
       "<p><label for=\"password\">Password</label><input id=\"password\" name=\"password\" type=\"password\" "
       "autocomplete=\"current-password\" required></p>"
       "<p><button type=\"submit\">Log in</button></p></form></main></body></html>\n";
  return h;
}

std::string RenderQuestions(const TPageContext& c) {
  std::string h;
  bool first = true;  // the first question takes the focus when the page loads
  for (const TUiQuestion& q : c.questions) {
    const std::string focus = first ? " autofocus" : "";
    // The prefix keeps the labels and fields of several open questions on one page apart: question
    // 7 has q7-caption, q7-prompt and q7-value.
    const std::string id = "q" + std::to_string(q.id);
    // The hidden "back" field holds the address of the current page; the status page is the odd
    // one, as its address is "/" and not "/status".
    h += "<form class=\"question\" method=\"post\" action=\"/question\" role=\"alertdialog\" aria-labelledby=\"" +
         id + "-caption\" aria-describedby=\"" + id + "-prompt\">" + Csrf(c) +
         "<input type=\"hidden\" name=\"id\" value=\"" + std::to_string(q.id) +
         "\"><input type=\"hidden\" name=\"back\" value=\"" +
         (c.page == "status" ? std::string("/") : "/" + c.page) + "\"><h2 id=\"" + id + "-caption\">" +
         HtmlEscape(q.caption) + "</h2>";
    // A Message carries its words in q.text. In the other kinds q.prompt holds the words, and a
    // Text question uses q.text as the start value of its field.
    const std::string promptText = q.kind == TUiQuestionKind::Message ? q.text : q.prompt;
    h += "<p id=\"" + id + "-prompt\" class=\"prompt\">" + MessageText(promptText) + "</p>";
    switch (q.kind) {
      case TUiQuestionKind::Text:
        h += "<p><label for=\"" + id + "-value\">Answer</label><input id=\"" + id +
             "-value\" name=\"value\" autocomplete=\"off\"" + focus + " value=\"" + HtmlEscape(q.text) + "\"></p>";
        break;
      case TUiQuestionKind::Password:
        h += "<p><label for=\"" + id + "-value\">Password</label><input id=\"" + id +
             "-value\" name=\"value\" type=\"password\" autocomplete=\"off\"" + focus + "></p>";
        break;
      case TUiQuestionKind::Number:
        h += "<p><label for=\"" + id + "-value\">Number (" + std::to_string(q.minimum) + " to " +
             std::to_string(q.maximum) + ")</label><input id=\"" + id +
             "-value\" name=\"value\" inputmode=\"numeric\"" + focus + " value=\"" + std::to_string(q.number) +
             "\"></p>";
        break;
      case TUiQuestionKind::Choice:
        h += "<fieldset><legend>Choose one</legend>";
        // What is posted is the position in q.items, counted from 0, not the item's text. When
        // q.index matches no position, for example -1, nothing is ticked at the start.
        for (size_t i = 0; i < q.items.size(); ++i) {
          const std::string iid = id + "-" + std::to_string(i);
          h += "<p><input type=\"radio\" name=\"value\" id=\"" + iid + "\" value=\"" + std::to_string(i) + "\"" +
               (static_cast<int32_t>(i) == q.index ? " checked" : "") + "><label for=\"" + iid + "\">" +
               HtmlEscape(q.items[i]) + "</label></p>";
        }
        h += "</fieldset>";
        break;
      case TUiQuestionKind::Message:
        break;
    }
    h += "<p class=\"buttons\">";
    // QuestionButtons decides which buttons a question has; the posted value is the short name. A
    // name other than ok, cancel or yes gets the title No.
    for (const std::string& b : QuestionButtons(q)) {
      const char* title = b == "ok" ? "OK" : b == "cancel" ? "Cancel" : b == "yes" ? "Yes" : "No";
      h += "<button type=\"submit\" name=\"button\" value=\"" + b + "\" id=\"" + id + "-" + b + "\">" + title +
           "</button>";
    }
    h += "</p></form>";
    first = false;
  }
  return h;
}

// ---- Status ----------------------------------------------------------------------------------------------

void RenderStatusFragments(const TPageContext& c, std::map<std::string, std::string>* out) {
  // The keys written here are the ids of the elements that RenderStatusPage puts the values into,
  // so a key and its id have to change together. A value is the inner HTML, without the element
  // itself.
  const TUiStatus& s = c.status;
  (*out)["status-line"] = MessageText(s.statusLine);
  (*out)["status-tasks"] = "<p>Tasks: <span id=\"tasks\">" + Num(s.tasks) + "</span>, jobs: <span id=\"jobs\">" +
                           Num(s.jobs) + "</span>. Outbox: <span id=\"news-out\">" + Num(s.newsOut) +
                           "</span> article(s), <span id=\"mail-out\">" + Num(s.mailOut) + "</span> mail(s).</p>" +
                           ThreadsHtml();
  (*out)["status-counters"] =
      Table("Counters", {"Counter", "Value"},
            {{"Articles fetched", Num(s.newsIn)},
             {"Articles stored", Num(s.newsLoaded)},
             {"Skipped by the history", Num(s.newsHistory)},
             {"Killed by score", Num(s.newsKilled)},
             {"Mails fetched", Num(s.mailsIn)},
             {"Bytes", Num(s.bytes)}});
  std::vector<std::vector<std::string>> rows;
  for (const TUiLocalServer& srv : s.servers) {
    std::string lower = srv.name;
    // Adding 32 turns an ASCII capital into its small letter, "A" (65) into "a" (97); other bytes
    // stay. The small form is the posted server value and the end of the button's id.
    for (char& ch : lower) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
    // "run" is the state asked for, not the present one: a running server gets a form with 0 and
    // the title Stop, a stopped one 1 and Start.
    const std::string form = "<form method=\"post\" action=\"/server\">" + Csrf(c) +
                             "<input type=\"hidden\" name=\"server\" value=\"" + lower +
                             "\"><input type=\"hidden\" name=\"run\" value=\"" + (srv.active ? "0" : "1") +
                             "\"><button type=\"submit\" id=\"srv-" + lower + "\">" +
                             (srv.active ? "Stop " : "Start ") + srv.name + "</button></form>";
    // The port is written without Num, so 8119 does not become 8,119; the connections are a count
    // and get the commas.
    rows.push_back({srv.name, std::to_string(srv.port), srv.active ? "running" : "stopped",
                    Num(srv.connections), form});
  }
  (*out)["servers"] = Table("Local servers", {"Server", "Port", "State", "Connections", "Action"}, rows);
}

std::string RenderStatusPage(const TPageContext& c) {
  std::map<std::string, std::string> f;
  RenderStatusFragments(c, &f);
  std::string b = "<section aria-labelledby=\"h-line\"><h2 id=\"h-line\">Status line</h2><p id=\"status-line\" "
                  "class=\"status-line\">" +
                  f["status-line"] + "</p></section>";
  b += "<section aria-labelledby=\"h-tasks\"><h2 id=\"h-tasks\">Tasks</h2><div id=\"status-tasks\">" +
       f["status-tasks"] + "</div></section>";
  b += "<section aria-labelledby=\"h-counters\"><h2 id=\"h-counters\">Counters</h2><div id=\"status-counters\">" +
       f["status-counters"] + "</div></section>";
  b += "<section aria-labelledby=\"h-servers\"><h2 id=\"h-servers\">Local servers</h2><div id=\"servers\">" +
       f["servers"] + "</div></section>";
  return Layout(c, "Status", b);
}

// Gives the values as they are, without HtmlEscape or thousands commas; whoever puts them into a
// page has to escape them there.
nlohmann::json StatusJson(const TPageContext& c) {
  const TUiStatus& s = c.status;
  // Starting with array() keeps an empty list an array; a json value left at its default would be
  // null. The same holds for the threads and questions below.
  nlohmann::json servers = nlohmann::json::array();
  for (const TUiLocalServer& srv : s.servers)
    servers.push_back({{"name", srv.name}, {"port", srv.port}, {"active", srv.active}, {"connections", srv.connections}});
  nlohmann::json threads = nlohmann::json::array();
  for (const auto& [name, text] : ThreadStatusSnapshot()) threads.push_back({{"name", name}, {"status", text}});
  nlohmann::json questions = nlohmann::json::array();
  for (const TUiQuestion& q : c.questions) questions.push_back({{"id", q.id}, {"caption", q.caption}});
  return {{"statusLine", s.statusLine}, {"tasks", s.tasks},     {"jobs", s.jobs},
          {"newsOut", s.newsOut},       {"mailOut", s.mailOut}, {"newsIn", s.newsIn},
          {"newsLoaded", s.newsLoaded}, {"newsKilled", s.newsKilled}, {"mailsIn", s.mailsIn},
          {"bytes", s.bytes},           {"servers", servers},   {"threads", threads},
          {"questions", questions}};
}

// ---- Log -------------------------------------------------------------------------------------------------

uint16_t LevelFilter(const std::vector<std::string>& names) {
  // Unknown names add no bit. Without names the result is 0xFFFF, which lets all sixteen bits
  // through; with only unknown names it is 0, and then no log line is shown.
  uint16_t bits = 0;
  for (const std::string& n : names)
    for (const TLevel& l : kLevels)
      if (n == l.name) bits |= l.bit;
  return names.empty() ? 0xFFFF : bits;
}

void RenderLogFragments(const TPageContext&, uint16_t levels, std::map<std::string, std::string>* out) {
  const std::vector<TLogLine> lines = LogDisplaySnapshot();
  std::string h;
  // With 5000 lines the loop runs from 3000 to 4999. The cut comes before the level filter, so a
  // narrow filter can show fewer than 2000 lines although older ones would match.
  const size_t from = lines.size() > 2000 ? lines.size() - 2000 : 0;  // the newest part of a long log
  for (size_t i = from; i < lines.size(); ++i) {
    const TLogLine& l = lines[i];
    // A line whose level has no bit at all is left out too, even with the mask 0xFFFF.
    if ((l.level & levels) == 0) continue;
    const TLevel& lv = LevelOf(l.level);
    h += std::string("<li class=\"lvl-") + lv.name + "\"><span class=\"lvl\">" + lv.title + "</span> " +
         HtmlEscape(l.text) + "</li>";
  }
  (*out)["log-lines"] = h.empty() ? "<li>No lines.</li>" : h;
  std::string w;
  // The level filter is not applied to the warnings.
  for (const TLogLine& l : LogWarningsSnapshot()) {
    const TLevel& lv = LevelOf(l.level);
    w += std::string("<li class=\"lvl-") + lv.name + "\"><span class=\"lvl\">" + lv.title + "</span> " +
         HtmlEscape(l.text) + "</li>";
  }
  const std::string caption = LogWarningsCaption();
  (*out)["warnings"] = "<p id=\"warnings-caption\">" + (caption.empty() ? std::string("None.") : HtmlEscape(caption)) +
                       "</p>" + (w.empty() ? std::string() : "<ol class=\"log\">" + w + "</ol>");
  (*out)["threads"] = ThreadsHtml();
}

std::string RenderLogPage(const TPageContext& c, uint16_t levels, bool filtered) {
  std::map<std::string, std::string> f;
  RenderLogFragments(c, levels, &f);
  // A browser sends no "lv" for a box that is not ticked, so a form sent with all boxes empty
  // carries no names, and for no names LevelFilter gives the full mask.
  std::string b = "<form method=\"get\" action=\"/log\" class=\"filter\"><fieldset><legend>Levels shown</legend>";
  for (const TLevel& l : kLevels) {
    // Without a filter all boxes are ticked, whatever levels holds; with one, a box follows its
    // bit.
    const bool on = !filtered || (levels & l.bit) != 0;
    b += std::string("<label class=\"lvl-") + l.name + "\"><input type=\"checkbox\" name=\"lv\" value=\"" + l.name +
         "\"" + (on ? " checked" : "") + "> " + l.title + "</label> ";
  }
  b += "<button type=\"submit\">Show</button></fieldset></form>";
  b += "<section aria-labelledby=\"h-log\"><h2 id=\"h-log\">Log</h2><ol id=\"log-lines\" class=\"log\" role=\"log\" "
       "aria-live=\"polite\">" +
       f["log-lines"] + "</ol></section>";
  b += "<section aria-labelledby=\"h-warn\"><h2 id=\"h-warn\">Error(s) and Warning(s)</h2><div id=\"warnings\">" +
       f["warnings"] + "</div></section>";
  b += "<section aria-labelledby=\"h-threads\"><h2 id=\"h-threads\">Threads</h2><div id=\"threads\">" +
       f["threads"] + "</div></section>";
  b += "<section aria-labelledby=\"h-reset\"><h2 id=\"h-reset\">Reset</h2><div class=\"buttons\">";
  static const std::pair<const char*, const char*> kResets[] = {
      {"1", "Reset counters"}, {"2", "Clear log"}, {"3", "Clear errors and warnings"}, {"0", "Reset all"}};
  for (const auto& [what, title] : kResets)
    b += "<form method=\"post\" action=\"/reset\">" + Csrf(c) + "<input type=\"hidden\" name=\"what\" value=\"" +
         what + "\"><button type=\"submit\" id=\"reset-" + what + "\">" + title + "</button></form>";
  b += "</div></section>";
  return Layout(c, "Log", b);
}

// ---- Commands --------------------------------------------------------------------------------------------

std::vector<std::string> ScriptFiles() {
  std::vector<std::string> out;
  for (const std::string& n : platform::ListDirectory(ScriptsDir)) {
    // The length test comes first: for a name shorter than four characters, size() - 4 would wrap
    // round to a huge position and compare would throw. The ending is matched in small letters
    // only, and names beginning with a dot are left out. Directory and name are joined without a
    // separator, so ScriptsDir must end with one.
    if (n.size() > 4 && n[0] != '.' && n.compare(n.size() - 4, 4, ".tsc") == 0 && platform::IsSafePathComponent(n) &&
        platform::FileExists(ScriptsDir + n))
      out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string RenderCommandsPage(const TPageContext& c) {
  // Makes the form of a command that needs no argument. The name is both the posted command and
  // the end of the button's id; title and note go in unescaped, so they must be finished HTML.
  auto simple = [&c](const std::string& name, const std::string& title, const std::string& note) {
    return "<form method=\"post\" action=\"/command\">" + Csrf(c) + "<input type=\"hidden\" name=\"name\" value=\"" +
           name + "\"><p><button type=\"submit\" id=\"cmd-" + name + "\">" + title + "</button> " + note +
           "</p></form>";
  };
  std::string b = "<section aria-labelledby=\"h-transfer\"><h2 id=\"h-transfer\">Transfers</h2>";
  b += "<form method=\"post\" action=\"/command\">" + Csrf(c) +
       "<input type=\"hidden\" name=\"name\" value=\"transfer\"><p><label for=\"transfer-arg\">Servers</label>"
       "<select id=\"transfer-arg\" name=\"arg\"><option value=\"\">All servers</option>";
  TIniFile& ini = SettingsFile();
  // Looks up Title1 and Server1 to Title9 and Server9. An entry needs both to be listed, and gaps
  // are allowed: with only 1 and 4 filled the list shows these two. The posted value is the number
  // of the entry, not its servers; "All servers" posts an empty value.
  for (int i = 1; i <= 9; ++i) {
    const std::string title = ini.ReadString("Online-Menu", "Title" + std::to_string(i), "");
    if (!title.empty() && !ini.ReadString("Online-Menu", "Server" + std::to_string(i), "").empty())
      b += "<option value=\"" + std::to_string(i) + "\">" + HtmlEscape(title) + "</option>";
  }
  b += "</select> <button type=\"submit\" id=\"cmd-transfer\">Start transfers</button></p></form>";
  b += simple("stop", "Stop all tasks", "") + "</section>";
  b += "<section aria-labelledby=\"h-maint\"><h2 id=\"h-maint\">Maintenance</h2>";
  b += simple("purge", "Purge all groups", "") + simple("rebuildlists", "Rebuild global lists", "");
  // Not made with simple() because of the checkbox: "confirm" is posted only when the box is
  // ticked, so a request without it means that the question was not confirmed.
  b += "<form method=\"post\" action=\"/command\">" + Csrf(c) +
       "<input type=\"hidden\" name=\"name\" value=\"rebuildhistory\"><p><input type=\"checkbox\" id=\"confirm-rh\" "
       "name=\"confirm\" value=\"1\"><label for=\"confirm-rh\">Rebuilding of history may take some time. Start it "
       "now?</label></p><p><button type=\"submit\" id=\"cmd-rebuildhistory\">Rebuild history</button> (only when no "
       "task runs)</p></form></section>";
  b += "<section aria-labelledby=\"h-scripts\"><h2 id=\"h-scripts\">Scripts</h2>";
  // The directory is read on each rendering, so a new script shows after a reload. With none, the
  // form is left out, while the button to stop scripts stays.
  const std::vector<std::string> scripts = ScriptFiles();
  if (scripts.empty()) {
    b += "<p>No script in the scripts directory.</p>";
  } else {
    b += "<form method=\"post\" action=\"/command\">" + Csrf(c) +
         "<input type=\"hidden\" name=\"name\" value=\"script\"><p><label for=\"script-arg\">Script</label><select "
         "id=\"script-arg\" name=\"arg\">";
    // An option without a value attribute posts its text, so the file name itself is sent as
    // "arg".
    for (const std::string& s : scripts) b += "<option>" + HtmlEscape(s) + "</option>";
    b += "</select></p><p><label for=\"script-params\">Parameters</label><input id=\"script-params\" name=\"arg2\" "
         "autocomplete=\"off\"></p><p><button type=\"submit\" id=\"cmd-script\">Run script</button></p></form>";
  }
  b += simple("stopscripts", "Stop all scripts", "") + "</section>";
  b += "<section aria-labelledby=\"h-close\"><h2 id=\"h-close\">Close</h2>" +
       simple("close", "Close Tolvane", "(refused while a purge or rebuild runs)") + "</section>";
  return Layout(c, "Commands", b);
}

// ---- Kill log --------------------------------------------------------------------------------------------

std::string RenderKillLogPage(const TPageContext& c, const std::vector<TKillLogEntry>& rows,
                              const TKillLogFilter& filter, const std::string& maxScoreText) {
  // The score is written back from maxScoreText, the text handed in, and not from filter.maxScore,
  // which may be unset and can only hold a number. The hidden sort and dir fields keep the present
  // order when the filter form is sent.
  std::string b = "<form method=\"get\" action=\"/killlog\" class=\"filter\"><fieldset><legend>Filter</legend>"
                  "<label for=\"f-group\">Group</label><input id=\"f-group\" name=\"group\" value=\"" +
                  HtmlEscape(filter.group) +
                  "\"> <label for=\"f-score\">Score at most</label><input id=\"f-score\" name=\"maxscore\" "
                  "inputmode=\"numeric\" value=\"" +
                  HtmlEscape(maxScoreText) +
                  "\"> <label for=\"f-text\">Text</label><input id=\"f-text\" name=\"text\" value=\"" +
                  HtmlEscape(filter.text) + "\"><input type=\"hidden\" name=\"sort\" value=\"" +
                  HtmlEscape(filter.sort) + "\"><input type=\"hidden\" name=\"dir\" value=\"" +
                  (filter.descending ? "desc" : "asc") +
                  "\"> <button type=\"submit\">Filter</button></fieldset></form>";
  // The first words are the sort names that FilterKillLog compares with; one it does not know
  // would sort nothing.
  static const std::pair<const char*, const char*> kCols[] = {{"server", "Server"}, {"group", "Group"},
                                                             {"score", "Score"},   {"subject", "Subject"},
                                                             {"from", "From"},     {"date", "Date"},
                                                             {"mid", "Message-ID"}};
  // Builds the address of a column link with the current filter, so sorting does not lose it. The
  // filter texts are percent-encoded, and the separators are written as entities because the
  // address stands in an href attribute. The sort name goes in as it is; it comes from kCols.
  auto query = [&filter, &maxScoreText](const std::string& sort, bool desc) {
    return "/killlog?group=" + UrlEncode(filter.group) + "&amp;maxscore=" + UrlEncode(maxScoreText) +
           "&amp;text=" + UrlEncode(filter.text) + "&amp;sort=" + sort + "&amp;dir=" + (desc ? "desc" : "asc");
  };
  b += "<form method=\"post\" action=\"/killlog/retrieve\">" + Csrf(c) +
       "<div class=\"scroll\"><table id=\"killlog\"><caption>" + std::to_string(rows.size()) +
       " killed article(s)</caption><thead><tr><th scope=\"col\">Fetch</th>";
  for (const auto& [key, title] : kCols) {
    const bool sorted = filter.sort == key;
    // A click on the column now sorted in ascending order asks for descending; a click on it when
    // descending, or on another column, asks for ascending. The aria-sort attribute is written for
    // the sorted column only.
    b += "<th scope=\"col\"" +
         (sorted ? std::string(" aria-sort=\"") + (filter.descending ? "descending" : "ascending") + "\"" : "") +
         "><a href=\"" + query(key, sorted && !filter.descending) + "\">" + title + "</a></th>";
  }
  b += "</tr></thead><tbody>";
  // Sixteen hex digits and the closing zero.
  char key[17];
  size_t n = 0;
  for (const TKillLogEntry& e : rows) {
    // The key is padded with zeros to sixteen digits, so 255 becomes 00000000000000ff. The cast
    // fits the argument to "%llx", because uint64_t is unsigned long on some platforms.
    std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(e.key));
    // The row number makes the id, because two equal log lines have the same key and would get the
    // same id. Both post the same "line" value, and RetrieveKillLogLines picks all lines with a
    // wanted key, so marking one of them fetches both.
    const std::string id = "kl-" + std::to_string(n++);
    b += "<tr><td><input type=\"checkbox\" name=\"line\" value=\"" + std::string(key) + "\" id=\"" + id +
         "\" aria-label=\"Fetch " + HtmlEscape(e.mid) + "\"></td><td>" + HtmlEscape(e.server) + "</td><td>" +
         HtmlEscape(e.group) + "</td><td>" + std::to_string(e.score) + "</td><td>" + HtmlEscape(e.subject) +
         "</td><td>" + HtmlEscape(e.from) + "</td><td>" + HtmlEscape(e.date) + "</td><td>" + HtmlEscape(e.mid) +
         "</td></tr>";
  }
  b += "</tbody></table></div><p><button type=\"submit\" id=\"retrieve\">Fetch the marked articles at the next "
       "pull</button></p></form>";
  return Layout(c, "Kill log", b);
}

// ---- Settings ----------------------------------------------------------------------------------------------

std::string RenderSettingsPage(const TPageContext& c) {
  static const std::pair<TSettingsPart, const char*> kParts[] = {{TSettingsPart::General, "General"},
                                                                 {TSettingsPart::News, "News"},
                                                                 {TSettingsPart::Mail, "Mail"},
                                                                 {TSettingsPart::Local, "Local servers and store"}};
  TIniFile& ini = SettingsFile();
  std::string b = "<p>The keys of section \"Setup\" of \"Tolvane.ini\" with the value in force; a key the file "
                  "does not set has its default.</p>";
  for (const auto& [part, title] : kParts) {
    std::vector<std::vector<std::string>> rows;
    // The whole key list is gone through once per part, so within a section the keys keep their
    // order from SettingKeys.
    for (const TSettingKey& k : SettingKeys()) {
      if (k.part != part) continue;
      const bool set = ini.ValueExists("Setup", k.key);
      std::string value;
      // A Text key with a null k.text counts as a secret, and its cell says only whether the file
      // sets it. The same test is repeated for the default and for the form below, so a change of
      // the rule has to be made in all three places.
      if (k.type == TSettingType::Text && k.text == nullptr)
        value = set ? "(set in the file)" : "(built in)";  // a secret: never shown
      else
        value = set ? HtmlEscape(ini.ReadString("Setup", k.key, "")) : "<span class=\"muted\">default</span>";
      std::string type = k.type == TSettingType::Integer   ? "integer"
                         : k.type == TSettingType::Boolean ? "0 or 1"
                         : k.type == TSettingType::Mask    ? "hex mask"
                                                           : "text";
      // An open end is shown as "...": a minimum of 0 with a maximum of INT32_MAX reads "integer 0
      // to ...". A key that is not bounded gets no range.
      if (k.type == TSettingType::Integer && k.Bounded())
        type += " " + (k.min == INT32_MIN ? std::string("...") : std::to_string(k.min)) + " to " +
                (k.max == INT32_MAX ? std::string("...") : std::to_string(k.max));
      const std::string def = k.type == TSettingType::Text && k.text == nullptr ? "(built in)" : k.DefaultText();
      // The key's forms: a new value (a secret's field starts empty) and the reset to the default.
      const std::string id = "set-" + HtmlEscape(k.key);
      const bool secret = k.type == TSettingType::Text && k.text == nullptr;
      // For a key the file does not set, the field starts with the default text.
      std::string forms = "<form method=\"post\" action=\"/settings/set\" class=\"inline\">" + Csrf(c) +
                          "<input type=\"hidden\" name=\"key\" value=\"" + HtmlEscape(k.key) +
                          "\"><label class=\"visually-hidden\" for=\"" + id + "\">New value of " + HtmlEscape(k.key) +
                          "</label><input id=\"" + id + "\" name=\"value\" autocomplete=\"off\"" +
                          (!secret ? " value=\"" + HtmlEscape(set ? ini.ReadString("Setup", k.key, "") : def) + "\""
                                   : std::string(" type=\"password\"")) +
                          "> <button type=\"submit\" id=\"" + id + "-btn\">Set</button></form>";
      // The reset is offered only for a key that the file sets; any other key has its default
      // already.
      if (set)
        forms += "<form method=\"post\" action=\"/settings/reset\" class=\"inline\">" + Csrf(c) +
                 "<input type=\"hidden\" name=\"key\" value=\"" + HtmlEscape(k.key) +
                 "\"><button type=\"submit\" id=\"reset-" + HtmlEscape(k.key) + "\">Reset</button></form>";
      // value, type and forms are finished HTML by now; escaping value again would show the markup
      // of the muted default as text. def is still plain and is escaped here.
      rows.push_back(
          {"<code>" + HtmlEscape(k.key) + "</code>", value, HtmlEscape(def), type, HtmlEscape(k.meaning), forms});
    }
    b += "<section><h2>" + std::string(title) + "</h2>" +
         Table(title, {"Key", "Value", "Default", "Type", "Meaning", "Change"}, rows) + "</section>";
  }
  return Layout(c, "Settings", b);
}

// ---- News servers and mail -------------------------------------------------------------------------------

namespace {

// The id is passed in because the mail page holds two of these lists, for mailboxes and for
// relays; the posted name is "tls" in each. A browser starts with the first entry, none.
std::string TlsChoice(const std::string& id) {
  return "<label for=\"" + id + "\">TLS</label><select id=\"" + id +
         "\" name=\"tls\"><option value=\"none\">none</option><option value=\"implicit\">implicit</option>"
         "<option value=\"starttls\">STARTTLS</option></select>";
}

// extra follows the closing quote of an attribute directly, so it has to begin with a space, as in
// " required". The id, name and title go in as they stand.
std::string Field(const std::string& id, const std::string& name, const std::string& title,
                  const std::string& extra = "") {
  return "<p><label for=\"" + id + "\">" + title + "</label><input id=\"" + id + "\" name=\"" + name +
         "\" autocomplete=\"off\"" + extra + "></p>";
}

// A missing key and a null both give an empty text. A string is taken without the quotes that
// dump() would add; other kinds come as JSON text, 563 as "563" and true as "true". The result is
// not escaped yet.
std::string Str(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

std::string RenderServersPage(const TPageContext& c, const TServersView& v) {
  std::vector<std::vector<std::string>> rows;
  for (const nlohmann::json& srv : v.servers) {
    // "host" goes into the link, the remove form and the button's id, while "server" is the text
    // shown.
    const std::string host = Str(srv, "host");
    rows.push_back({"<a href=\"/servers?server=" + UrlEncode(host) + "\">" + HtmlEscape(Str(srv, "server")) + "</a>",
                    HtmlEscape(Str(srv, "tls")), HtmlEscape(Str(srv, "user")), HtmlEscape(Str(srv, "groups")),
                    "<form method=\"post\" action=\"/servers/remove\">" + Csrf(c) +
                        "<input type=\"hidden\" name=\"server\" value=\"" + HtmlEscape(host) +
                        "\"><button type=\"submit\" id=\"remove-" + HtmlEscape(host) + "\">Remove</button></form>"});
  }
  std::string b = "<section aria-labelledby=\"h-servers\"><h2 id=\"h-servers\">Servers</h2>";
  b += rows.empty() ? std::string("<p>No news server is configured.</p>")
                    : Table("News servers", {"Server", "TLS", "User", "Groups", "Action"}, rows, "servers");
  b += "</section><section aria-labelledby=\"h-add\"><h2 id=\"h-add\">Add a server</h2>"
       "<form method=\"post\" action=\"/servers/add\">" +
       Csrf(c) + Field("add-server", "server", "Host[:port]", " required") + "<p>" + TlsChoice("add-tls") + "</p>" +
       Field("add-user", "user", "User (empty: no login)") +
       Field("add-password", "password", "Password (empty: asked when needed)", " type=\"password\"") +
       "<p><button type=\"submit\" id=\"add-btn\">Add server</button></p></form></section>";
  if (!v.server.empty()) {
    // Escaped once here and used several times below, so it must not go through HtmlEscape again.
    const std::string server = HtmlEscape(v.server);
    b += "<section aria-labelledby=\"h-groups\"><h2 id=\"h-groups\">Groups of " + server + "</h2>";
    b += "<form method=\"get\" action=\"/servers\" class=\"filter\"><input type=\"hidden\" name=\"server\" value=\"" +
         server +
         "\"><label for=\"g-search\">Search</label><input id=\"g-search\" name=\"q\" type=\"search\" value=\"" +
         HtmlEscape(v.search) + "\"> <button type=\"submit\">Search</button></form>";
    // An error takes the place of the list and its form; the search form above stays, so the
    // search can be sent again.
    if (!v.groupsError.empty()) {
      b += "<p class=\"flash refused\">" + HtmlEscape(v.groupsError) + "</p>";
    } else {
      std::vector<std::vector<std::string>> g;
      size_t n = 0;
      for (const nlohmann::json& grp : v.groups) {
        const std::string name = HtmlEscape(Str(grp, "name")), id = "g-" + std::to_string(n++);
        // A missing "subscribed" counts as false.
        const bool subscribed = grp.value("subscribed", false);
        g.push_back({"<input type=\"checkbox\" name=\"group\" value=\"" + name + "\" id=\"" + id + "\"><label for=\"" +
                         id + "\">" + name + "</label>",
                     HtmlEscape(Str(grp, "description")), subscribed ? "subscribed" : ""});
      }
      const std::string hidden = Csrf(c) + "<input type=\"hidden\" name=\"server\" value=\"" + server + "\">";
      b += "<form method=\"post\" action=\"/servers/subscribe\">" + hidden;
      // When v.total is larger than the list, the caption says so: 1200 in total with 500 given
      // reads "1200 group(s), the first 500 shown".
      b += Table(std::to_string(v.total) + " group(s)" +
                     (v.total > v.groups.size() ? ", the first " + std::to_string(v.groups.size()) + " shown" : ""),
                 {"Group", "Description", "State"}, g, "groups");
      // Both buttons send the same form, with the marked boxes and the typed names; formaction
      // sends the second one to the unsubscribe address instead of the form's own.
      b += "<p><label for=\"sub-names\">More group names</label><textarea id=\"sub-names\" name=\"groups\" rows=\"2\">"
           "</textarea></p><p><button type=\"submit\" id=\"subscribe-btn\">Subscribe</button> "
           "<button type=\"submit\" formaction=\"/servers/unsubscribe\" id=\"unsubscribe-btn\">Unsubscribe the marked "
           "groups</button></p></form>";
    }
    b += "</section>";
  }
  return Layout(c, "News servers", b);
}

std::string RenderMailPage(const TPageContext& c, const nlohmann::json& mailboxes, const nlohmann::json& relays) {
  std::vector<std::vector<std::string>> rows;
  for (const nlohmann::json& m : mailboxes)
    rows.push_back({HtmlEscape(Str(m, "server")), HtmlEscape(Str(m, "user")), HtmlEscape(Str(m, "localUser")),
                    HtmlEscape(Str(m, "tls")), HtmlEscape(Str(m, "leaveOnServer"))});
  std::string b = "<section aria-labelledby=\"h-boxes\"><h2 id=\"h-boxes\">POP3 mailboxes</h2>";
  b += rows.empty() ? std::string("<p>No mailbox is configured.</p>")
                    : Table("Mailboxes", {"Server", "User", "Local user", "TLS", "Leave on server"}, rows, "mailboxes");
  // The "?" of the leave list is a third state beside yes and no; it stands first, so it is posted
  // unless the user changes it.
  b += "<form method=\"post\" action=\"/mail/mailbox/add\"><fieldset><legend>Add a mailbox</legend>" + Csrf(c) +
       Field("mb-server", "server", "Host[:port]", " required") + Field("mb-user", "user", "User", " required") +
       Field("mb-password", "password", "Password (empty: asked when needed)", " type=\"password\"") +
       Field("mb-local", "localUser", "Local account", " required value=\"admin\"") + "<p>" + TlsChoice("mb-tls") +
       "</p><p><label for=\"mb-leave\">Leave mails on the server</label><select id=\"mb-leave\" name=\"leave\">"
       "<option value=\"?\">as the filter says</option><option value=\"1\">yes</option><option value=\"0\">no</option>"
       "</select></p><p><button type=\"submit\" id=\"mb-add\">Add mailbox</button></p></fieldset></form></section>";
  // rows is used again for the relays; without the clearing the mailboxes would be listed among
  // them, and the test for an empty table would go wrong.
  rows.clear();
  const std::string preferred = Str(relays, "preferred");
  // A missing "relays" gives an empty array, so the page then says that no relay is configured.
  // value() returns a copy, which lives until the loop ends.
  for (const nlohmann::json& r : relays.value("relays", nlohmann::json::array()))
    rows.push_back({HtmlEscape(Str(r, "server")), HtmlEscape(Str(r, "tls")), HtmlEscape(Str(r, "user")),
                    r.value("auth", false) ? "yes" : "no", Str(r, "host") == preferred ? "preferred" : ""});
  b += "<section aria-labelledby=\"h-relays\"><h2 id=\"h-relays\">SMTP relays</h2>";
  b += rows.empty() ? std::string("<p>No relay is configured.</p>")
                    : Table("Relays", {"Server", "TLS", "User", "AUTH", ""}, rows, "relays");
  // A box that is not ticked posts no "preferred" at all, so its absence means no.
  b += "<form method=\"post\" action=\"/mail/relay/add\"><fieldset><legend>Add a relay</legend>" + Csrf(c) +
       Field("rl-server", "server", "Host[:port]", " required") + "<p>" + TlsChoice("rl-tls") + "</p>" +
       Field("rl-user", "user", "User for AUTH (empty: none)") +
       Field("rl-password", "password", "Password (empty: asked when needed)", " type=\"password\"") +
       "<p><input type=\"checkbox\" id=\"rl-preferred\" name=\"preferred\" value=\"1\"><label for=\"rl-preferred\">"
       "The preferred relay</label></p><p><button type=\"submit\" id=\"rl-add\">Add relay</button></p></fieldset>"
       "</form></section>";
  return Layout(c, "Mail", b);
}

}  // namespace tolvane
