#include "app/StatusMethods.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/ControlServer.h"
#include "app/LocalServers.h"
#include "core/Globals.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/TextLines.h"
#include "core/Utils.h"
#include "platform/FileSystem.h"

namespace tolvane {

using nlohmann::json;

namespace {

constexpr size_t kWarningsShown = 20;
constexpr size_t kHeaderBytesRead = 64 * 1024;  // an outbox file's envelope and header lie in its beginning

json ServersReport(const std::function<bool(TLocalServerKind)>& serverActive) {
  json out = json::array();
  const int ports[] = {Settings.localPortNntp, Settings.localPortPop3, Settings.localPortSmtp};
  for (TLocalServerKind kind : {TLocalServerKind::Nntp, TLocalServerKind::Pop3, TLocalServerKind::Smtp})
    out.push_back({{"name", LocalServerName(kind)},
                   {"port", ports[static_cast<int>(kind)]},
                   {"active", serverActive(kind)},
                   {"connections", LocalServerConnections(kind)}});
  return out;
}

// The threads of the thread-status list (workers with their display names, local connections without).
json ThreadsReport() {
  const auto progress = TaskProgressSnapshot();
  json out = json::array();
  for (const auto& [id, text] : ThreadStatusSnapshot()) {
    const std::string name = ThreadDisplayName(id);
    json items = json::array();
    for (const auto& [owner, list] : progress)
      if (owner == id)
        for (const TTaskProgress& p : list) items.push_back({{"item", p.item}, {"done", p.done}, {"wanted", p.wanted}});
    out.push_back({{"thread", id}, {"name", name}, {"status", text}, {"progress", items}});
  }
  return out;
}

json CountersReport() {
  return {{"newsIn", CounterGet(TCounter::NewsIn)},           {"newsLoaded", CounterGet(TCounter::NewsLoaded)},
          {"newsHistoryHits", CounterGet(TCounter::NewsHistoryHits)}, {"newsKilled", CounterGet(TCounter::NewsKilled)},
          {"mailsIn", CounterGet(TCounter::MailsIn)},         {"bytesIn", CounterGet(TCounter::BytesIn)},
          {"bytesOut", CounterGet(TCounter::BytesOut)}};
}

json WarningsReport() {
  const std::vector<TLogLine> lines = LogWarningsSnapshot();
  json out = json::array();
  for (size_t k = lines.size() > kWarningsShown ? lines.size() - kWarningsShown : 0; k < lines.size(); ++k)
    out.push_back({{"level", lines[k].level >= kLogError ? "error" : "warning"}, {"text", lines[k].text}});
  return out;
}

// The first lines of a file up to its empty line (the envelope and the header), without their line ends.
std::vector<std::string> HeadLines(const std::string& path) {
  std::string text;
  std::vector<std::string> lines;
  if (!platform::ReadFileText(path, &text)) return lines;
  if (text.size() > kHeaderBytesRead) text.resize(kHeaderBytesRead);
  ForEachLfLine(text, [&](std::string_view line) {
    if (line.empty()) return false;
    lines.emplace_back(line);
    return true;
  });
  return lines;
}

// The outbox files of a directory ending in "." + ext (and the given-up ".err" ones when asked), sorted by name.
std::vector<std::string> OutboxFiles(const std::string& dir, const std::string& ext, bool withGivenUp) {
  std::vector<std::string> names;
  const std::string suffix = "." + LowerCase(ext);
  for (const std::string& n : platform::ListDirectory(dir)) {
    const std::string lower = LowerCase(n);
    auto endsWith = [&](const std::string& s) {
      return lower.size() > s.size() && lower.compare(lower.size() - s.size(), s.size(), s) == 0;
    };
    if (endsWith(suffix) || (withGivenUp && endsWith(".err"))) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

json NewsOutbox() {
  json out = json::array();
  const std::string ext = SettingsFile().ReadString("Setup", "news.ext.out", "msg");
  for (const std::string& name : OutboxFiles(NewsOutDir, ext, false)) {
    std::string groups;
    for (const std::string& line : HeadLines(NewsOutDir + name))
      if (line.size() > 11 && LowerCase(line.substr(0, 11)) == "newsgroups:") groups = TrimWhSpace(line.substr(11));
    out.push_back({{"file", name}, {"groups", groups}, {"attempts", 0}});
  }
  return out;
}

// Attempts made so far, from the name a failed attempt gives the file (number + "-" + attempts + ...).
int AttemptsOfName(const std::string& name) {
  const size_t dash = name.find('-');
  if (dash == std::string::npos) return 0;
  int n = 0;
  for (size_t k = dash + 1; k < name.size() && k <= dash + 3 && name[k] >= '0' && name[k] <= '9'; ++k)
    n = n * 10 + (name[k] - '0');
  return n;
}

json MailOutbox() {
  json out = json::array();
  const std::string ext = SettingsFile().ReadString("Setup", "mail.ext.out", "msg");
  for (const std::string& name : OutboxFiles(MailOutDir, ext, true)) {
    json pending = json::array(), delivered = json::array();
    std::string from;
    for (const std::string& line : HeadLines(MailOutDir + name)) {
      if (line.empty() || line[0] != '!') break;
      const std::string upper = UpperCase(line);
      if (upper.rfind("!RCPT TO:", 0) == 0) pending.push_back(TrimWhSpace(line.substr(9)));
      if (upper.rfind("!X-OK: RCPT TO:", 0) == 0) delivered.push_back(TrimWhSpace(line.substr(15)));
      if (upper.rfind("!MAIL FROM:", 0) == 0) from = TrimWhSpace(line.substr(11));
    }
    const bool givenUp = LowerCase(name).ends_with(".err");
    out.push_back({{"file", name},
                   {"from", from},
                   {"recipients", pending},
                   {"delivered", delivered},
                   {"attempts", AttemptsOfName(name) + (givenUp ? 1 : 0)},
                   {"givenUp", givenUp}});
  }
  return out;
}

}  // namespace

void RegisterStatusMethods(TControlServer& control, std::function<bool(TLocalServerKind)> serverActive) {
  control.Register("ControlStatusReport", [serverActive](const json&) {
    return json{{"servers", ServersReport(serverActive)},
                {"threads", ThreadsReport()},
                {"tasks", ActiveTaskCount()},
                {"outbox", {{"news", NewsOutboxCount()}, {"mail", MailOutboxCount()}}},
                {"counters", CountersReport()},
                {"warnings", WarningsReport()}};
  });
  control.SetParamCount("ControlStatusReport", 0, 0);
  control.Register("ControlOutboxList", [](const json&) { return json{{"news", NewsOutbox()}, {"mail", MailOutbox()}}; });
  control.SetParamCount("ControlOutboxList", 0, 0);
}

}  // namespace tolvane
