/*
 * Builds the table of named handlers that turn JSON parameters into calls on the application's
 * global subsystems and turn the results back into JSON. The control server receives them through
 * ControlMethods, where each call passes CallAutomationMethod before its handler runs. The
 * article-reading handlers share openHandles_: NewsGrpOpen adds to it, OwnHandle checks against
 * it, and NewsGrpClose, CloseGroupsOf and CloseOpenGroups take entries out. Several handlers
 * capture this object, so they work only while it exists.
 */
#include "automation/AutomationMethods.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <string_view>

#include "accounts/Accounts.h"
#include "config/CfgTolvane.h"
#include "core/Globals.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "core/VersionInfo.h"
#include "filters/FiltersNews.h"
#include "history/NewsHistoryRecords.h"
#include "platform/Process.h"
#include "store/Article.h"
#include "store/ArticleBase.h"

namespace tolvane {

using nlohmann::json;

namespace {

// The handlers pass the global pointer in at each call, so the method table can be built before a
// subsystem is loaded; a call that comes too early gets kRpcUnavailable instead of using a null
// pointer.
template <class T>
T& Require(T* object, const char* what) {
  if (object == nullptr) throw TControlError(kRpcUnavailable, std::string(what) + " not loaded");
  return *object;
}

TArticleBase& Base() { return Require(ArticleBase, "article base"); }

}  // namespace

uint16_t AddLogLevel(int typ) {
  // There is no case for 3, so 3, 0 and negative numbers are logged as Info like every other
  // unlisted number.
  switch (typ) {
    case 1:
      return kLogDebug;
    case 2:
      return kLogDetail;
    case 4:
      return kLogSystem;
    case 5:
      return kLogWarning;
    case 6:
      return kLogError;
    case 7:
      return kLogStatus;
    default:
      return kLogInfo;
  }
}

json CallAutomationMethod(const TAutomationMethod& method, const json& params) {
  // Only an array has a count to check; an object of named parameters goes straight to the
  // handler, whose parameter readers deal with missing members. Four positional values for
  // NewsLocateMID give "NewsLocateMID takes 1 to 3 parameter(s), got 4".
  if (params.is_array() && (params.size() < method.minParams || params.size() > method.maxParams)) {
    const std::string want = method.minParams == method.maxParams
                                 ? std::to_string(method.minParams)
                                 : std::to_string(method.minParams) + " to " + std::to_string(method.maxParams);
    throw TControlError(kRpcInvalidParams,
                        method.name + " takes " + want + " parameter(s), got " + std::to_string(params.size()));
  }
  return method.handler(params);
}

TAutomationMethods::TAutomationMethods(TAutomationHooks hooks) : hooks_(std::move(hooks)) {}

std::string TAutomationMethods::Info() { return "Tolvane Vr. " + GetExeVersion() + ", " + platform::ExecutablePath(); }

void TAutomationMethods::CloseOpenGroups() {
  // Each successful open is matched by one Close, so a handle given out twice is closed twice.
  // Without an article base the entries are just forgotten.
  if (ArticleBase != nullptr)
    for (const auto& [key, count] : openHandles_)
      for (int i = 0; i < count; ++i) ArticleBase->Close(key.second);
  openHandles_.clear();
}

void TAutomationMethods::CloseGroupsOf(uint64_t client) {
  // Keys sort by client first and handle second, so the smallest possible handle leads to the
  // client's first entry, and its entries follow one another until the client number changes.
  auto it = openHandles_.lower_bound({client, INT32_MIN});
  while (it != openHandles_.end() && it->first.first == client) {
    if (ArticleBase != nullptr)
      for (int i = 0; i < it->second; ++i) ArticleBase->Close(it->first.second);
    // Erasing invalidates the iterator; the one returned points to the next entry and keeps the
    // loop valid.
    it = openHandles_.erase(it);
  }
}

int32_t TAutomationMethods::OwnHandle(const json& params, size_t index) const {
  const int32_t h = RpcIntParam(params, index, "GrpHdl");
  // NewsGrpOpen records only handles from 0 up, so a caller that passes -1 also gets -1 back.
  return openHandles_.count({CurrentClient(), h}) != 0 ? h : -1;
}

json TAutomationMethods::LocateMID(const json& params, bool variants) {
  const std::string mid = RpcTextParam(params, 0, "MessageID");
  // The in/out parameters keep their values (and, for the variant form, their types) when nothing is found.
  json group, number;
  // The variant form hands the caller's JSON values back unconverted, and a parameter left out
  // stays null. The other form checks the types and uses 0 for a missing ArtNo.
  if (variants) {
    if (RpcHasParam(params, 1, "Groupname")) group = RpcParam(params, 1, "Groupname");
    if (RpcHasParam(params, 2, "ArtNo")) number = RpcParam(params, 2, "ArtNo");
  } else {
    group = RpcOptionalTextParam(params, 1, "Groupname");
    number = RpcHasParam(params, 2, "ArtNo") ? RpcIntParam(params, 2, "ArtNo") : 0;
  }
  // The search writes to locals, and only a hit copies them over, so a miss returns the caller's
  // own values.
  std::string foundGroup;
  int32_t foundNumber = 0;
  const bool found = Require(NewsHistory, "news history").LocateMID(mid, foundGroup, foundNumber);
  if (found) {
    group = foundGroup;
    number = foundNumber;
  }
  return json{{"Result", found}, {"Groupname", group}, {"ArtNo", number}};
}

TControlMethods TAutomationMethods::ControlMethods() {
  TControlMethods out;
  for (TAutomationMethod& m : Methods()) {
    // The name is copied before the method is moved into the lambda: the order in which arguments
    // are evaluated is not fixed, so reading m.name in the same call could find it already moved
    // away.
    std::string name = m.name;
    out.emplace_back(std::move(name),
                     [method = std::move(m)](const json& p) { return CallAutomationMethod(method, p); });
  }
  return out;
}

std::vector<TAutomationMethod> TAutomationMethods::Methods() {
  // Captures the address of the directory string, not its text, so a directory set after the table
  // was built is still reported correctly.
  auto path = [](const std::string* dir) { return [dir](const json&) { return json(*dir); }; };
  auto articleInt = [this](int32_t (TArticleBase::*fn)(int32_t)) {
    return [this, fn](const json& p) {
      const int32_t h = OwnHandle(p, 0);
      // A handle the caller does not own gives -1 before Base() is reached, so this answer comes
      // even when no article base is loaded.
      return json(h < 0 ? -1 : (Base().*fn)(h));
    };
  };
  auto articleText = [this](bool exportFormat) {
    return [this, exportFormat](const json& p) {
      const int32_t h = OwnHandle(p, 0);
      const int32_t number = RpcIntParam(p, 1, "ArtNo");
      // An unowned handle reads as an empty text, which also skips the export conversion below.
      std::string text = h < 0 ? std::string() : Base().ReadArticle(h, number);
      if (exportFormat && !text.empty()) {
        TArticle article(text);
        article.ConvertToExportFormat();
        text = article.Text();
      }
      return json(text);
    };
  };
  return {
      {"ControlGetInfo", 0, 0, [](const json&) { return json(Info()); }},
      {"NewsGrpCount", 0, 0, [](const json&) { return json(Require(CfgTolvane, "configuration").GroupCount()); }},
      {"NewsGrpName", 1, 1,
       [](const json& p) {
         const int index = RpcIntParam(p, 0, "GrpIdx");
         TCfgTolvane& cfg = Require(CfgTolvane, "configuration");
         // The index comes from the caller, so it is checked against the current list; outside 0
         // to GroupCount() - 1 the answer is an empty name.
         return json(index >= 0 && index < cfg.GroupCount() ? cfg.GroupName(index) : std::string());
       }},
      {"NewsGrpIndex", 1, 1,
       [](const json& p) {
         return json(Require(CfgTolvane, "configuration").GroupIndex(RpcTextParam(p, 0, "GrpName")));
       }},
      {"NewsGrpOpen", 1, 1,
       [this](const json& p) {
         const std::string name = RpcTextParam(p, 0, "GrpName");
         // Only groups of the group list: opening creates a missing group's files.
         if (Require(CfgTolvane, "configuration").GroupIndex(name) < 0) return json(-1);
         const int32_t h = Base().Open(name);
         // Counts per client and handle, starting from 0 for a new key. After two opens that
         // return the same handle, the first close leaves 1 and the handle stays usable; the
         // second removes the entry.
         if (h >= 0) ++openHandles_[{CurrentClient(), h}];
         return json(h);
       }},
      {"NewsGrpClose", 1, 1,
       [this](const json& p) {
         const int32_t h = OwnHandle(p, 0);
         if (h < 0) return json();
         Base().Close(h);
         const std::pair<uint64_t, int32_t> key{CurrentClient(), h};
         if (--openHandles_[key] <= 0) openHandles_.erase(key);
         return json();
       }},
      {"NewsArtCount", 1, 1, articleInt(&TArticleBase::ArticleCount)},
      {"NewsArtText", 2, 2, articleText(false)},
      {"NewsArtNoMin", 1, 1, articleInt(&TArticleBase::LocalMin)},
      {"NewsArtNoMax", 1, 1, articleInt(&TArticleBase::LocalMax)},
      {"NewsArtTextExport", 2, 2, articleText(true)},
      {"ControlGetVersion", 0, 0, [](const json&) { return json(GetExeVersion()); }},
      {"ControlGetPath", 0, 0, path(&MainDir)},
      {"NewsScoreListFor", 1, 1, [](const json& p) { return json(NewsScoreListFor(RpcTextParam(p, 0, "GrpName"))); }},
      {"NewsLocateMID", 1, 3, [this](const json& p) { return LocateMID(p, false); }},
      {"NewsScoreTest", 2, 3,
       [](const json& p) {
         std::string matchLog;
         const int32_t score = NewsScoreTest(RpcTextParam(p, 0, "GrpName"), RpcTextParam(p, 1, "ArtText"), &matchLog);
         return json{{"Result", score}, {"MatchLog", matchLog}};
       }},
      {"NewsDeleteByMID", 1, 1,
       [](const json& p) { return json(Base().DeleteArticleByMID(RpcTextParam(p, 0, "MessageID"))); }},
      {"NewsImport", 4, 4,
       [](const json& p) {
         // All four parameters are read before the import starts, so a wrong one throws while the
         // article base is still unchanged.
         const std::string text = RpcTextParam(p, 0, "ArtText"), groups = RpcTextParam(p, 1, "OverrideGroups");
         const bool ignoreHistory = RpcBoolParam(p, 2, "IgnoreHistory"),
                    noArchive = RpcBoolParam(p, 3, "MarkNoArchive");
         return json(Base().ImportArticle(text, groups, ignoreHistory, noArchive));
       }},
      {"ControlMessage", 2, 2,
       [this](const json& p) {
         const int msg = RpcIntParam(p, 0, "Msg"), param = RpcIntParam(p, 1, "Param");
         // Parameter errors are thrown before this block and reach the caller as such. Only
         // failures of the hooks are turned into result 3, including an unset hook, since calling
         // an empty std::function throws.
         try {
           // The posted parameter is at least 100: 0 is posted as 100, 250 stays 250. The 0
           // returned here says only that the message was queued.
           if (msg == 1) {
             // The close is posted, so the caller gets its answer before the process ends.
             hooks_.postMessage(1, std::max(param, 100));
             return json(0);
           }
           return json(hooks_.sendMessage(msg, param));
         } catch (const std::exception& e) {
           Log(kLogError, "ControlMessage: " + std::string(e.what()));
           return json(3);
         }
       }},
      {"NewsLocateMID2", 1, 3, [this](const json& p) { return LocateMID(p, true); }},
      {"ControlFlush", 0, 0,
       [](const json&) {
         Require(NewsHistory, "news history").SaveFile();
         return json(0);
       }},
      {"ControlGetTscPath", 0, 0, path(&ScriptsDir)},
      {"ControlGetLogsPath", 0, 0, path(&LogsDir)},
      {"ControlGetServerPath", 0, 0, path(&ServerDir)},
      {"ControlGetGroupsPath", 0, 0, path(&GroupsDir)},
      {"ControlGetMailsPath", 0, 0, path(&MailsDir)},
      {"ControlGetNewsOutPath", 0, 0, path(&NewsOutDir)},
      {"ControlGetMailsOutPath", 0, 0, path(&MailOutDir)},
      {"ControlAddLog", 2, 2,
       [](const json& p) {
         const std::string info = RpcTextParam(p, 0, "Info");
         Log(AddLogLevel(RpcIntParam(p, 1, "Typ")), PrintableForLog(info));
         return json();
       }},
      {"ControlChangePassword", 3, 3,
       [](const json& p) {
         const std::string name = RpcTextParam(p, 0, "AccountName"), oldPw = RpcTextParam(p, 1, "OldPW"),
                           newPw = RpcTextParam(p, 2, "NewPW");
         TAccounts& accounts = Require(Accounts, "accounts");
         // Held from the lookup to the write, so no other thread using this lock can change the
         // account between the comparison and SetValue.
         std::lock_guard<std::recursive_mutex> guard(AccountsLock);
         const int32_t id = accounts.UserIDOf(name);
         if (id == -1) return json(0);
         const std::string stored = accounts.GetValue(id, "!Password");
         // The marker is tested by itself, so an account without a password is refused even when
         // the caller sends the marker text as the old password.
         if (stored == NoPasswordMarker() || stored != oldPw) return json(0);
         return json(accounts.SetValue(id, "!Password", newPw) ? 1 : 0);
       }},
      {"ControlGetTsmPath", 0, 0, path(&ModulesDir)},
      {"ControlGetStatus", 2, 2,
       [this](const json& p) { return json(hooks_.getStatus(RpcIntParam(p, 0, "Typ"), RpcIntParam(p, 1, "Server"))); }},
  };
}

}  // namespace tolvane
