/*
 * Talks to one remote news server over a socket object that Connect creates afresh and Disconnect
 * destroys. Each command leaves its code, last reply and lines in that object, so results are read
 * or taken before the next command goes out. GetServerInfos picks between a full group list and
 * the additions fetched by GetNewGroups, going by the files present and flags in "Server.ini". The
 * "LastGMT" stamp there links the two: a full load sets it, and a query for additions starts from
 * it and moves it on. Without a server directory, the steps that keep such files are skipped.
 */
#include "transfer/ClientNNTP.h"

#include <algorithm>
#include <exception>

#include "config/CfgTolvane.h"
#include "core/DateTime.h"
#include "core/Globals.h"
#include "core/IniFile.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/TextLines.h"
#include "core/Utils.h"
#include "filters/FiltersBase.h"
#include "filters/FiltersNews.h"
#include "platform/FileSystem.h"
#include "store/Notices.h"

namespace tolvane {

namespace {

void MarkGlobalListsChanged() {
  if (CfgTolvane != nullptr) CfgTolvane->SetGlobalListsChanged();
}

// "yyyymmddhhnnss" -> "yymmdd hhnnss" (or "yyyymmdd hhnnss" with four-digit years).
std::string NewgroupsDate(const std::string& stamp, bool fourDigitYears) {
  // "20240305142530" becomes "240305 142530", or "20240305 142530" with four-digit years. The
  // stamp needs at least 8 characters, since substr throws when it starts past the end.
  return fourDigitYears ? stamp.substr(0, 8) + " " + stamp.substr(8, 6) : stamp.substr(2, 6) + " " + stamp.substr(8, 6);
}

}  // namespace

// serverDir_ is built from the member server_, not from the moved-from parameter, which works
// because server_ is declared before it. A name refused as a path component leaves serverDir_
// empty.
TClientNNTP::TClientNNTP(std::string server, std::string port, std::string user, std::string password)
    : server_(std::move(server)),
      port_(std::move(port)),
      user_(std::move(user)),
      password_(std::move(password)),
      serverDir_(platform::IsSafePathComponent(server_) ? ServerDir + server_ + "/" : std::string()) {
  if (!serverDir_.empty()) (void)platform::ForceDirectories(serverDir_);
  scores_ = std::make_unique<TFiltersNews>(MainDir + std::string(kScoreFileName));
}

TClientNNTP::~TClientNNTP() {
  // An exception leaving a destructor would end the process, so whatever Disconnect lets through
  // stops here.
  try {
    Disconnect();
  } catch (...) {
  }
}

int32_t TClientNNTP::State() const { return conn_ ? conn_->ConnectionState() : 0; }

bool TClientNNTP::Usable() const { return conn_ && conn_->CanSend(); }

// Read at each call and handed over once per pipelined run, so a changed setting takes effect with
// the next run.
int TClientNNTP::PipelineWindow() const { return Settings.pullPipeline.load(); }

bool TClientNNTP::Connect() {
  Disconnect();
  conn_ = std::make_unique<TClientSocketNNTP>();
  if (conn_->Connect(server_, port_) && conn_->ConnectionState() == TClientSocketBase::kConnected) {
    // A failed login is only logged; the result of Connect rests on the connection's state at the
    // end.
    if (!conn_->Login(user_, password_)) {
      const std::string reply = conn_->LastReply();
      Log(kLogWarning, FillText(GetText("Log", "Login.failed", "Login failed %s"),
                                {reply.empty() ? std::string() : " (\"" + PrintableForLog(reply) + "\")"}));
    }
  }
  // Depends on the greeting alone, so the text is kept even when the connect or login failed after
  // it arrived.
  if (!conn_->Greeting().empty() && !serverDir_.empty()) {
    WriteLineToNewFile(serverDir_ + "greeting.txt", conn_->Greeting());
  }
  return Usable();
}

void TClientNNTP::Disconnect() {
  if (!conn_) return;
  try {
    conn_->Disconnect();
  } catch (...) {
  }
  // Runs even when the socket's own disconnect threw. Pointers obtained from Connection() are
  // invalid from here on.
  conn_.reset();
}

// ---- Informational files ------------------------------------------------------------------------------------

void TClientNNTP::LoadListToFile(const std::string& command, const std::string& fileName) {
  if (!conn_ || State() == TClientSocketBase::kIdle || State() == TClientSocketBase::kFailed) return;
  Log(kLogDetail, "[" + server_ + "] Loading <" + command + "> ...");
  conn_->SendCmdList(command, 0);
  // When the connection ended during the command, the existing file stays as it was.
  if (State() == TClientSocketBase::kIdle || State() == TClientSocketBase::kFailed) return;
  std::vector<std::string> lines = conn_->TakeReplyLines();
  // An empty answer to LIST must not replace the group list. For other commands the command and
  // its reply are saved instead; the file then exists, so GetServerInfos does not ask again at
  // every connect.
  if (lines.empty()) {
    if (command == "LIST") {
      Log(kLogWarning, "Couldn't load \"" + command + "\" (" + PrintableForLog(conn_->LastReply()) + ")");
      return;
    }
    lines.push_back("# Command: " + conn_->LastCommand());
    lines.push_back("# Result : " + conn_->LastReply());
    Log(kLogDebug, PrintableForLog(lines[0]));
    Log(kLogDebug, PrintableForLog(lines[1]));
  }
  if (fileName.empty() || !platform::WriteFileAtomic(fileName, JoinCrLfLines(lines))) {
    Log(kLogError, "Couldn't save \"" + command + "\" to \"" + fileName + "\"");
    Log(kLogError, "ERROR: cannot write the file");
  }
}

void TClientNNTP::GetServerInfos() {
  if (serverDir_.empty()) return;
  if (!platform::FileExists(serverDir_ + "help.txt")) LoadListToFile("HELP", serverDir_ + "help.txt");
  if (!platform::FileExists(serverDir_ + "overview.txt")) {
    LoadListToFile("LIST OVERVIEW.FMT", serverDir_ + "overview.txt");
  }
  TIniFile ini(serverDir_ + "Server.ini");
  const bool reloadGroups = ini.ReadBool("Pull", "ReloadGroups", false);
  // The descriptions come with the first pull from the server, and again whenever its full list changed.
  bool reloadDescs = ini.ReadBool("Pull", "ReloadDescs", false) || !platform::FileExists(serverDir_ + "grpdescs.txt");
  // With a group list on disk and no reload flag, asking for additions is enough.
  if (platform::FileExists(serverDir_ + "groups.txt") && !reloadGroups) {
    GetNewGroups();
  } else {
    std::string before, after;
    (void)platform::ReadFileText(serverDir_ + "groups.txt", &before);
    LoadListToFile("LIST", serverDir_ + "groups.txt");
    if (platform::ReadFileText(serverDir_ + "groups.txt", &after) && after != before) reloadDescs = true;
    // "NEVER" switches GetNewGroups off, so a full load must not overwrite it with a stamp.
    if (UpperCase(ini.ReadString("Newgroups", "LastGMT", "")) != "NEVER") {
      (void)ini.WriteString("Newgroups", "LastGMT", DateTimeToStamp(NowGMT()));
    }
    (void)ini.WriteString("Pull", "ReloadGroups", "0");
    (void)ini.WriteString("Pull", "ReloadGroupsLast", DateTimeToStamp(NowLocal()));
    MarkGlobalListsChanged();
  }
  // Checked again because the steps above may have lost the connection; a ReloadDescs flag already
  // set then stays set.
  if (reloadDescs && Usable()) {
    LoadListToFile("LIST NEWSGROUPS", serverDir_ + "grpdescs.txt");
    (void)ini.WriteString("Pull", "ReloadDescs", "0");
    (void)ini.WriteString("Pull", "ReloadDescsLast", DateTimeToStamp(NowLocal()));
    MarkGlobalListsChanged();
  }
}

void TClientNNTP::GetNewGroups() {
  if (!Usable() || serverDir_.empty()) return;
  const TDateTime now = NowGMT();
  const std::string nowStamp = DateTimeToStamp(now);
  // Stamps begin with the year and have fixed-width fields, so comparing them as text orders them
  // by time.
  if (nowStamp < "19990906") {
    Log(kLogWarning, "GetNewGroups " + server_ + ", invalid pc-date: " + nowStamp);
    return;
  }
  TIniFile ini(serverDir_ + "Server.ini");
  const std::string lastGMT = ini.ReadString("Newgroups", "LastGMT", "");
  if (UpperCase(lastGMT) == "NEVER") return;
  // Without a stamp the query starts at the present moment; older groups come from the full list.
  const TDateTime last = lastGMT.empty() ? now : StampToDateTime(lastGMT);
  if (last > now || last < now - 100.0) {
    Log(kLogWarning,
        "GetNewGroups " + server_ + ", invalid date assumed: " + " Last=" + DateTimeToStamp(last) + " Now=" + nowStamp);
    return;
  }
  const std::string lastStamp = DateTimeToStamp(last);
  const bool fourDigits = ini.ReadInteger("Newgroups", "4-Digit-Years", 0) == 1;
  const std::string command = "NEWGROUPS " + NewgroupsDate(lastStamp, fourDigits) + " GMT";
  // Taken before the command is sent: a group created while the server answers falls into the next
  // period instead of being missed.
  const std::string mark = DateTimeToStamp(NowGMT());
  conn_->SendCmdList(command, 0);
  if (conn_->ResultCode() >= 400) return;  // the same period is asked again next time
  (void)ini.WriteString("Newgroups", "LastGMT", mark);
  const std::vector<std::string> newGroups = conn_->TakeReplyLines();
  if (newGroups.empty()) return;

  // Saved before the descriptions are fetched. "LastGMT" has already moved on, so a connection
  // lost in the loop below must not cost the new groups.
  AppendListToFile(newGroups, serverDir_ + "groups.txt");
  MarkGlobalListsChanged();
  // Runs parallel to newGroups; an entry left empty by a refusal or an early end of the loop is
  // written as "?".
  std::vector<std::string> descs(newGroups.size());
  for (size_t i = 0; i < newGroups.size(); ++i) {
    const std::string name(FirstWord(newGroups[i]));
    conn_->SendCmdList("LIST NEWSGROUPS " + name, 0);
    if (!Usable() || StopRequest) break;
    if (conn_->LastReply().empty() || conn_->ResultCode() == TClientSocketNNTP::kNoReply) {
      Log(kLogWarning, FillText(GetText("Log", "Warning.PullCanceled.NoReplyForListNGs",
                                        "Pull canceled, no reply for LIST NEWSGROUPS (%s)"),
                                {server_}));
      // Destroys the connection object, so the loop has to end here; the code after it works only
      // on collected data.
      Disconnect();
      break;
    }
    if (conn_->ResultCode() >= 400) continue;
    for (const std::string& line : conn_->ReplyLines()) {
      if (!SameText(FirstWord(line), name)) continue;
      const size_t p = PosWhSpace(line);
      // The cut to 255 bytes comes before the trimming, so the stored text can be shorter still.
      if (p != 0) descs[i] = TrimWhSpace(std::string_view(line).substr(p).substr(0, 255));
      break;
    }
  }
  std::string body;
  std::vector<std::string> descLines;
  for (size_t i = 0; i < newGroups.size(); ++i) {
    const std::string desc = descs[i].empty() ? "?" : descs[i];
    body += newGroups[i] + "\r\n \t" + desc + "\r\n";
    // For "comp.test 12 1 y" without a description this gives "comp.test", a tab and "?".
    descLines.push_back(std::string(FirstWord(newGroups[i])) + "\t" + desc);
  }
  body += "\r\n-- \r\nResult of \"" + command + "\"\r\nSent at " + NewgroupsDate(mark, false) + " GMT";
  (void)SaveInfoNotice(TInternalGroupKind::NewGroups, "[" + server_ + "] New groups", body);
  AppendListToFile(descLines, serverDir_ + "grpdescs.txt");
  {
    // Unlike the server's own files above, this one is shared by all servers and so by several
    // transfer threads.
    std::lock_guard<std::recursive_mutex> guard(GlobalListsLock);
    AppendListToFile(descLines, ServerDir + "alldescs.txt");
  }
  MarkGlobalListsChanged();
}

// ---- Posting ------------------------------------------------------------------------------------------------

bool TClientNNTP::PostArticle(const std::string& fileName, const std::string& text, std::string* reply) {
  if (reply) reply->clear();
  if (!Usable() || text.empty()) return false;
  Log(kLogDetail, "[" + server_ + "] PostArticle");
  bool ok = false;
  conn_->SendCmd("POST");
  // 340 is the server's go-ahead; after any other code no text is sent, and that reply is returned
  // and logged.
  if (conn_->ResultCode() == 340) {
    // The whole text, dot-stuffed, goes out in as few writes as the socket allows.
    std::string data;
    // An estimate with room for added CRs and dots: 3200 bytes of text reserve 3200 + 100 + 16 =
    // 3316.
    data.reserve(text.size() + text.size() / 32 + 16);
    ForEachLfLine(text, [&data](std::string_view line) {
      // ".sig" goes out as "..sig"; otherwise a line holding a single dot would end the article
      // early.
      if (!line.empty() && line.front() == '.') data += '.';
      data.append(line);
      data += "\r\n";
      return true;
    });
    conn_->SendData(data);
    // The lone dot closes the text, and only the reply to it tells whether the article was
    // accepted.
    conn_->SendCmd(".");
    ok = conn_->ResultCode() == 240;
  }
  const std::string last = conn_ ? conn_->LastReply() : std::string();
  if (reply) *reply = last;
  AppendLineToFile(LogsDir + "NewsOut.log", DateTimeToStamp(NowLocal()) +
                                                " File=" + platform::ExtractFileName(fileName) + " Server=" + server_ +
                                                "," + port_ + " Result=" + last);
  return ok;
}

}  // namespace tolvane
