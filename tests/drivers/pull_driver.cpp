// Test and benchmark driver: one pull of one news server into the store of a MainDir, the way a news job
// runs it (connect, informational files, the Message-ID queue, every group pulled from the server, history
// saved), without the rest of the program. Prints the counters, the marks and the stored articles as JSON.
//
//   tolvane_pull_driver --main-dir DIR --server NAME [--groups g1,g2] [--no-infos] [--no-getmids]
//                       [--no-dump] [--stop-after-ms N]
// The server's port and login come from "Server.hst" and the password store; the groups default to every
// pull of the server in "Pulls.hst". Exit status 0 after a pull (also one that failed), 2 for bad arguments.
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/ProcessObjects.h"
#include "config/CfgTolvane.h"
#include "core/Directories.h"
#include "core/Globals.h"
#include "core/InternalGroups.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "history/NewsHistoryRecords.h"
#include "platform/Process.h"
#include "store/Article.h"
#include "store/ArticleBase.h"
#include "transfer/ClientNNTP.h"

using namespace tolvane;

namespace {

nlohmann::json DumpGroup(const std::string& group) {
  nlohmann::json g;
  const int32_t h = ArticleBase->Open(group);
  if (h < 0) return g;
  nlohmann::json articles = nlohmann::json::array();
  const int32_t lo = ArticleBase->LocalMin(h), hi = ArticleBase->LocalMax(h);
  for (int32_t n = lo; n <= hi && n > 0; ++n) {
    const std::string text = ArticleBase->ReadArticle(h, n);
    if (text.empty()) continue;
    TArticle a(text);
    articles.push_back({{"number", n},
                        {"mid", a.GetHeader("Message-ID:")},
                        {"xref", a.GetHeader("Xref:")},
                        {"subject", a.GetHeader("Subject:")},
                        {"info", a.GetHeader("X-Tolvane-Info:")},
                        {"bytes", text.size()}});
  }
  g["articles"] = articles;
  ArticleBase->Close(h);
  return g;
}

}  // namespace

int main(int argc, char** argv) {
  tolvane::WireProcessObjects();
  std::string mainDir, server, groupsArg;
  bool infos = true, getmids = true, dump = true, groupsGiven = false;
  int stopAfterMs = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--main-dir")
      mainDir = next();
    else if (a == "--server")
      server = next();
    else if (a == "--groups") {
      groupsArg = next();
      groupsGiven = true;
    } else if (a == "--no-infos")
      infos = false;
    else if (a == "--no-getmids")
      getmids = false;
    else if (a == "--no-dump")
      dump = false;
    else if (a == "--stop-after-ms")
      stopAfterMs = SafeStrToInt(next());
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  std::string error;
  if (mainDir.empty() || server.empty() || !InitDirectories(mainDir, &error)) {
    std::fprintf(stderr, "usage: --main-dir DIR --server NAME ... %s\n", error.c_str());
    return 2;
  }
  MarkLogRotationDue();
  CreateEarlyProcessObjects();
  SetupLanguage();
  ReadInternalGroupNames(SettingsFile());
  LoadSettings(TSettingsPart::All);

  const int index = CfgTolvane->ServerIndex(server);
  std::vector<std::string> groups;
  if (groupsGiven) {
    TParser p;
    p.Parse(groupsArg, ',');
    groups = p.Items();
  } else {
    for (int i = 0; i < CfgTolvane->PullCount(); ++i) {
      if (SameText(CfgTolvane->PullServer(i), server)) groups.push_back(CfgTolvane->PullGroup(i));
    }
  }
  std::string user, password;
  if (index >= 0) (void)CfgTolvane->ServerUserPassword(index, &user, &password);
  std::thread stopper;
  if (stopAfterMs >= 0) {
    stopper = std::thread([stopAfterMs] {
      std::this_thread::sleep_for(std::chrono::milliseconds(stopAfterMs));
      StopRequest = true;
    });
  }

  nlohmann::json out;
  const int64_t started = platform::MonotonicMs();
  {
    TClientNNTP client(server, index >= 0 ? CfgTolvane->ServerPort(index) : "nntp", user, password);
    out["connected"] = client.Connect();
    if (infos && client.State() != 0 && client.State() != 99) client.GetServerInfos();
    if (getmids && client.State() != 0 && client.State() != 99) client.GetListOfMIDs();
    for (const std::string& g : groups) {
      if (client.State() == 0 || client.State() == 99 || StopRequest) break;
      const int32_t h = ArticleBase->Open(g);
      if (h < 0) continue;
      client.GetNewArticles(g, h);
      ArticleBase->Close(h);
    }
    out["state"] = client.State();
    client.Disconnect();
  }
  out["ms"] = platform::MonotonicMs() - started;
  if (stopper.joinable()) stopper.join();
  NewsHistory->SaveFile();
  out["counters"] = {{"NewsIn", CounterGet(TCounter::NewsIn)},
                     {"NewsLoaded", CounterGet(TCounter::NewsLoaded)},
                     {"NewsHistoryHits", CounterGet(TCounter::NewsHistoryHits)},
                     {"NewsKilled", CounterGet(TCounter::NewsKilled)},
                     {"BytesIn", CounterGet(TCounter::BytesIn)}};
  if (dump) {
    nlohmann::json all;
    for (int i = 0; i < CfgTolvane->GroupCount(); ++i) {
      const std::string g = CfgTolvane->GroupName(i);
      all[g] = DumpGroup(g);
    }
    out["groups"] = all;
  }
  ReleaseProcessObjects();
  ReleaseSettingsFile();
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
