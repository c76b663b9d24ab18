// The local NNTP server: listener, connection state, login, group rights and the command table.
// The reading commands are in SrvNNTPRead.cpp.
#include "servers/SrvNNTP.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "accounts/IPAccessCheck.h"
#include "core/DateTime.h"
#include "core/Globals.h"
#include "core/InternalGroups.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "core/VersionInfo.h"

namespace tolvane {

namespace {

// Sent by CmdHelp. This text is separate from Commands(), so a line here neither enables nor
// disables a command; a change to the table needs its own edit here.
constexpr std::string_view kHelpLines[] = {
    "    authinfo user Name|pass Password",
    "    article [MessageID|Number]",
    "    body [MessageID|Number]",
    "    date",
    "    group newsgroup",
    "    head [MessageID|Number]",
    "    help",
    "    last",
    "    list [active|active.times|newsgroups|overview.fmt]",
    "    listgroup [newsgroup]",
    "    mode reader",
    "    newgroups yymmdd hhmmss [\"GMT\"]",
    "    next",
    "    post",
    "    quit",
    "    slave",
    "    stat [MessageID|Number]",
    "    xhdr header [range]",
    "    xpat header range pat [pat...]",
    "    xover [range]",
};

// The line as it may be logged: the password of AUTHINFO PASS is hidden.
// untrusted: the line goes through the log filter.
std::string LoggedLine(const std::string& line, const TNntpCommandLine& cmd) {
  // Only the first four argument characters are compared, without regard to case, so "authinfo
  // pass x" is replaced by the fixed text, while "authinfo user bob" is logged through the filter.
  if (cmd.command == "AUTHINFO" && UpperCase(cmd.args.substr(0, 4)) == "PASS") return "AUTHINFO PASS [...]";
  return PrintableForLog(line);
}

}  // namespace

// The table is built on the first call and shared by all connections; C++ makes that
// initialisation thread-safe, and the const reference keeps it read-only afterwards. HandleCommand
// compares names exactly and stops at the first match, so a name must be upper case and appear
// once.
const std::vector<TSrvNNTPCli::TCommand>& TSrvNNTPCli::Commands() {
  static const std::vector<TCommand> kNntpCommands = {
      {"AUTHINFO", false, &TSrvNNTPCli::CmdAuthinfo},
      {"DATE", false, &TSrvNNTPCli::CmdDate},
      {"HELP", false, &TSrvNNTPCli::CmdHelp},
      {"MODE", false, &TSrvNNTPCli::CmdMode},
      {"QUIT", false, &TSrvNNTPCli::CmdQuit},
      {"SLAVE", false, &TSrvNNTPCli::CmdSlave},
      {"CAPABILITIES", false, &TSrvNNTPCli::CmdCapabilities},
      {"STARTTLS", false, &TSrvNNTPCli::CmdStarttls},
      {"ARTICLE", true, &TSrvNNTPCli::CmdArticle},
      {"HEAD", true, &TSrvNNTPCli::CmdHead},
      {"BODY", true, &TSrvNNTPCli::CmdBody},
      {"STAT", true, &TSrvNNTPCli::CmdStat},
      {"GROUP", true, &TSrvNNTPCli::CmdGroup},
      {"LAST", true, &TSrvNNTPCli::CmdLast},
      {"NEXT", true, &TSrvNNTPCli::CmdNext},
      {"LIST", true, &TSrvNNTPCli::CmdList},
      {"LISTGROUP", true, &TSrvNNTPCli::CmdListGroup},
      {"NEWGROUPS", true, &TSrvNNTPCli::CmdNewGroups},
      {"POST", true, &TSrvNNTPCli::CmdPost},
      {"XHDR", true, &TSrvNNTPCli::CmdXhdr},
      {"XOVER", true, &TSrvNNTPCli::CmdXover},
      {"XPAT", true, &TSrvNNTPCli::CmdXpat},
      {"OVER", true, &TSrvNNTPCli::CmdOver},
      {"HDR", true, &TSrvNNTPCli::CmdHdr},
      {"NEWNEWS", true, &TSrvNNTPCli::CmdNewNews},
  };
  return kNntpCommands;
}

// ---------------------------------------------------------------------------------------------------------------
// Connection

TSrvNNTPCli::TSrvNNTPCli(std::unique_ptr<platform::TTcpConnection> socket, std::shared_ptr<TNntpStore> store,
                         std::shared_ptr<TNntpPostStore> postStore)
    : TSrvBaseCli("TSrvNNTPCli", std::move(socket)), store_(std::move(store)), postStore_(std::move(postStore)) {
  SetLimits(Settings.localLimitLineLenNntp, Settings.localLimitTextSizeNntp);
  // Counted as the last step: if anything above throws, the destructor does not run and the count
  // stays balanced.
  ++NntpConnectionCount;
}

// Gives back the store handles this connection still holds: the current group and the groups kept
// open by postings. Exceptions are caught because one leaving a destructor would end the program,
// and the counter is lowered outside the try so that a failed close cannot skip it.
TSrvNNTPCli::~TSrvNNTPCli() {
  try {
    LeaveGroup();
    if (postStore_)
      for (const auto& [group, handle] : postedGroups_) postStore_->Close(handle);
  } catch (const std::exception& e) {
    Log(kLogError, LogPrefix(".Destroy") + e.what());
  }
  groups_.clear();
  --NntpConnectionCount;
}

void TSrvNNTPCli::SendGreeting() {
  CheckClientAccess(kServiceNntp);
  const std::string product = GetVersionInfoString("ProductName", "Tolvane") + " " + GetExeVersionText();
  // Reading is the minimum right: a client with write access alone is refused too.
  if ((access_ & kAccessRead) == 0) {
    Log(kLogWarning, "Connection refused: " + ClientText());
    if (Connected()) SendResult("500 Permission denied - closing connection.");
    CloseSocket();
    Terminate();
    return;
  }
  // 200 and 201 tell the client whether posting is possible, judged here by the connection's
  // access rights and not by an account. The automatic login runs after the greeting and sends
  // nothing; its reply line goes to the log.
  SendResult(((access_ & kAccessWrite) ? "200 Tolvane-NNTP, " : "201 Tolvane-NNTP, ") + product);
  AutoLogin();
}

// Runs one command line: log it, check the limits, find the table entry, check the login, call the
// handler. A handler returning true has dealt with the reply itself; false falls through to the
// 500 reply, as does a name missing from the table.
void TSrvNNTPCli::HandleCommand(const std::string& line) {
  const TNntpCommandLine cmd = SplitNntpCommand(line);
  const std::string logged = LoggedLine(line, cmd);
  loggedLine_ = logged;
  try {
    Log(kLogInfo, "> " + logged);
    if (line.empty()) return;
    // The limits are tested before the lookup, so a line that hit one does not reach a handler.
    if (LineLimitHit()) {
      SendResult("503 Linelength-limit exceeded");
      return;
    }
    if (TextLimitHit()) {
      SendResult("503 Textsize-limit exceeded");
      return;
    }
    for (const TCommand& c : Commands()) {
      if (c.name != cmd.command) continue;
      if (c.needsLogin && account_ == -1) {
        SendResult("480 Authentication required");
        return;
      }
      // Declining leaves the loop for the common 500 reply: "MODE STREAM" finds CmdMode, which
      // returns false.
      if ((this->*c.handler)(cmd.args)) return;
      break;
    }
    Log(kLogInfo, "Unsupported NNTP-command: " + logged);
    SendResult("500 Command not implemented.");
  } catch (const std::exception& e) {
    Log(kLogError, LogPrefix(".HandleCommand.Exception") + e.what());
    Log(kLogError, LogPrefix(".HandleCommand.ErrorCommand") + logged);
  }
}

std::string TSrvNNTPCli::HandleData(const std::string& data) {
  const TDataKind kind = dataKind_;
  // Reset before the block is handled, so that an exception there cannot leave the old kind behind
  // for the next block.
  dataKind_ = TDataKind::None;
  return HandleDataBlock(kind, data);
}

void TSrvNNTPCli::BeginDataBlock(TDataKind kind) {
  dataKind_ = kind;
  EnterDataMode();
}

// Post is the one kind with a handler; any other gives an empty reply unless the text limit was
// hit. The context built here borrows from this connection (the lambdas capture this,
// recommendedMid points at a member), so it must not outlive the connection.
std::string TSrvNNTPCli::HandleDataBlock(TDataKind kind, const std::string& data) {
  if (kind != TDataKind::Post) return TextLimitHit() ? "503 Textsize-limit exceeded" : "";
  if (!postStore_) return "441 posting failed (unknown reason, see logfile)";
  TNntpPostContext ctx;
  ctx.account = account_;
  ctx.permission = [this](const std::string& group) {
    const auto it = groups_.find(group);
    // The map finds names without regard to case, so the stored key is compared again: with
    // "Local.Test" in the list, "local.test" gets permission 0.
    return it != groups_.end() && it->first == group ? it->second : 0;
  };
  ctx.remoteAddress = Socket().RemoteAddress();
  ctx.recommendedMid = &recommendedMID_;
  ctx.holdGroup = [this](const std::string& group) {
    constexpr size_t kMaxHeldGroups = 16;  // a bound on what one connection keeps open
    // A group already held is not opened twice, which would lose a handle, since the map keeps one
    // per name. At the bound the call does nothing. Held handles are closed in the destructor.
    if (postedGroups_.count(group) != 0 || postedGroups_.size() >= kMaxHeldGroups) return;
    const int32_t handle = postStore_->Open(group);
    if (handle >= 0) postedGroups_.emplace(group, handle);
  };
  ctx.textLimitHit = TextLimitHit();
  ctx.lineLimitHit = LineLimitHit();
  TNntpPost post(*postStore_);
  return post.Post(data, ctx);
}

// ---------------------------------------------------------------------------------------------------------------
// Session commands

bool TSrvNNTPCli::CmdAuthinfo(const std::string& args) {
  try {
    const std::string sub = UpperCase(args.substr(0, 4));
    // Skips the four-letter keyword and one separator: in "user bob" the name starts at index 5.
    // At most 255 characters are taken; "user" alone gives an empty value.
    const std::string value = args.size() > 5 ? TrimWhSpace(std::string_view(args).substr(5, 255)) : std::string();
    if (sub == "USER") {
      userName_ = value;
      // Naming a user drops the present login at once: until a PASS succeeds, commands that need a
      // login answer 480.
      account_ = -1;
      autoLogin_ = false;
      SendResult("381 More authentication information required");
    } else if (sub == "PASS") {
      autoLogin_ = false;
      SendResult(LoginUser(value));
    } else {
      SendResult("501 Command not supported");
    }
  } catch (const std::exception& e) {
    Log(kLogError, std::string("Nntp.Cmd_AUTHINFO-Exception: ") + e.what());
  }
  return true;
}

bool TSrvNNTPCli::CmdDate(const std::string& /*args*/) {
  SendResult("111 " + DateTimeToStamp(NowGMT()));
  return true;
}

bool TSrvNNTPCli::CmdHelp(const std::string& /*args*/) {
  SendResult("100 Implemented commands follow:");
  for (std::string_view l : kHelpLines) SendQuoted(l);
  SendResult(".");
  return true;
}

bool TSrvNNTPCli::CmdMode(const std::string& args) {
  // Any other mode is declined and so answered with 500. The reply codes below follow the same
  // access test as the greeting.
  if (UpperCase(args) != "READER") return false;
  SendResult((access_ & kAccessWrite) ? "200 ignored" : "201 ignored");
  return true;
}

bool TSrvNNTPCli::CmdQuit(const std::string& /*args*/) {
  SendResult("205 Closing connection.");
  try {
    // The reply is flushed and given time to go out before the socket closes. Terminate stands
    // outside the try, so the session ends even when closing fails.
    Flush();
    PauseMs(quitDelayMs_);
    CloseSocket();
  } catch (const std::exception& e) {
    Log(kLogDebug, std::string("Exception on .Close: ") + e.what());
  }
  Terminate();
  return true;
}

bool TSrvNNTPCli::CmdSlave(const std::string& /*args*/) {
  SendResult("202 slave status noted");
  return true;
}

// RFC 3977 with the extensions of RFC 4643 and 6048; an argument (a keyword) is ignored.
bool TSrvNNTPCli::CmdCapabilities(const std::string& /*args*/) {
  // The automatic login does not count as a login here, so AUTHINFO and STARTTLS are still listed
  // for a client running as "nntpdefault".
  const bool loggedIn = account_ != -1 && !autoLogin_;
  std::string reply = "VERSION 2\r\nREADER\r\n";
  if (mayPost_ && (access_ & kAccessWrite) != 0) reply += "POST\r\n";
  reply += "LIST ACTIVE NEWSGROUPS OVERVIEW.FMT HEADERS\r\nOVER\r\nHDR\r\nNEWNEWS\r\n";
  if (!loggedIn) reply += "AUTHINFO USER\r\n";
  if (TlsContext() && !TlsActive() && !loggedIn) reply += "STARTTLS\r\n";
  SendResult("101 Capability list:");
  SendQuotedBlock(reply);
  SendResult(".");
  return true;
}

// RFC 4642: not once the session is encrypted or the client has logged in; afterwards the session starts over
// as if just connected (the automatic login of "nntpdefault" included).
bool TSrvNNTPCli::CmdStarttls(const std::string& /*args*/) {
  if (!TlsContext()) return false;
  if (TlsActive() || (account_ != -1 && userName_ != "nntpdefault")) {
    SendResult("502 Command unavailable");
    return true;
  }
  SendResult("382 Continue with TLS negotiation");
  // On failure the session state is left as it was; true is returned because the 382 reply has
  // already gone out.
  if (!StartTls()) return true;
  // Drops what was set up before encryption: group, rights, user and offered Message-ID. account_
  // must be -1 before AutoLogin, which otherwise returns at once.
  LeaveGroup();
  groups_.clear();
  account_ = -1;
  autoLogin_ = false;
  userName_.clear();
  mayPost_ = false;
  readPatterns_.clear();
  postPatterns_.clear();
  recommendedMID_.clear();
  AutoLogin();
  return true;
}

bool TSrvNNTPCli::CmdPost(const std::string& /*args*/) {
  if (!mayPost_ || (access_ & kAccessRead) == 0 || (access_ & kAccessWrite) == 0) {
    // A login is suggested only where it could help: it does not change access_, so a connection
    // without write access gets 440 directly. With write access and an automatic login, the reply
    // is 480.
    if ((access_ & kAccessWrite) != 0 && AskForLogin()) return true;
    SendResult("440 posting not allowed");
    return true;
  }
  if (Settings.generateMID != 0) {
    // Remembered until the article arrives, when HandleDataBlock passes it on. The other branch
    // clears it so that an ID offered by an earlier POST is not used again.
    recommendedMID_ = GenerateMID(Settings.fqdn.Get());
    BeginDataBlock(TDataKind::Post);
    SendResult("340 OK, recommended ID " + recommendedMID_);
  } else {
    recommendedMID_.clear();
    BeginDataBlock(TDataKind::Post);
    SendResult("340 send article to be posted. End with <CR-LF>.<CR-LF>");
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Login and rights

void TSrvNNTPCli::AutoLogin() {
  if (account_ != -1) return;
  if (store_->UserIDOf("nntpdefault") == -1) return;
  userName_ = "nntpdefault";
  const std::string reply = LoginUser(std::string(kAutoLoginPassword));
  // Set after the attempt, because LoginUser leaves account_ at -1 when the login is rejected.
  autoLogin_ = account_ != -1;
  Log(kLogDebug, "Auto-Login \"nntpdefault\": " + reply);
}

// Drops the old group, group list and posting right first, so a failed login does not keep the
// rights of the previous account. Then come the account check, its patterns and the group list;
// the number in a 503 reply tells which of these stages failed.
std::string TSrvNNTPCli::LoginUser(const std::string& password) {
  try {
    LeaveGroup();
    groups_.clear();
    mayPost_ = false;
    recommendedMID_.clear();
  } catch (const std::exception& e) {
    Log(kLogError, std::string("NNTP.LoginUser-Exception #1: ") + e.what());
    return "503 System-error, check logfile. [1]";
  }
  if (userName_.empty()) return "482 Authentication rejected";
  try {
    account_ = store_->LoginID(userName_, password, FromLoopback());
  } catch (const std::exception& e) {
    account_ = -1;
    Log(kLogError, std::string("NNTP.LoginUser-Exception #2: ") + e.what());
    return "503 System-error, check logfile. [2]";
  }
  if (account_ == -1) {
    // With the name cleared, a further PASS without a new USER gets 482 and does not reach the
    // account check.
    userName_.clear();
    DampLoginFailure();
    return Settings.localNntpLegacyAuthCodes ? "502 No permission" : "481 Authentication failed";
  }
  try {
    // Both patterns must be loaded before ReloadGroupList, because GroupPermission reads them from
    // the members.
    postPatterns_ = store_->AccountValue(account_, "NewsPost");
    readPatterns_ = store_->AccountValue(account_, "NewsRead");
  } catch (const std::exception& e) {
    Log(kLogError, std::string("NNTP.LoginUser-Exception #3: ") + e.what());
    return "503 System-error, check logfile. [3]";
  }
  return ReloadGroupList() ? "281 Authentication accepted" : "503 System-error, check logfile. [4]";
}

bool TSrvNNTPCli::ReloadGroupList() {
  groups_.clear();
  mayPost_ = false;
  try {
    // The notice groups are filled by the system alone: readers may read them but never post to them.
    const std::vector<std::string> internal = InternalGroupNames();
    for (const std::string& group : store_->ConfiguredGroups()) {
      int permission = GroupPermission(group);
      if (permission < 1) continue;
      // Lowers post to read for internal groups, ignoring case, whatever the account's patterns
      // say. As mayPost_ is set from the lowered value, an account whose only postable groups are
      // internal may not post.
      if (permission == 2 &&
          std::any_of(internal.begin(), internal.end(), [&](const std::string& g) { return SameText(g, group); }))
        permission = 1;
      groups_.emplace(group, permission);
      if (permission == 2) mayPost_ = true;
    }
  } catch (const std::exception& e) {
    Log(kLogError, ClassName() + ".ReloadGroupList: " + e.what());
    return false;
  }
  return true;
}

// Reading comes first: an empty read pattern gives 0 even if the post pattern would match. ".*" is
// answered without the matcher where possible: read ".*" with no post pattern gives 1, and ".*"
// for both gives 2.
int TSrvNNTPCli::GroupPermission(const std::string& group) const {
  if (readPatterns_.empty()) return 0;
  if (readPatterns_ == ".*") {
    if (postPatterns_.empty()) return 1;
    if (postPatterns_ == ".*") return 2;
  } else if (!PatternsMatch(readPatterns_, group)) {
    return 0;
  }
  return PatternsMatch(postPatterns_, group) ? 2 : 1;
}

bool TSrvNNTPCli::PatternsMatch(const std::string& patterns, const std::string& group) const {
  std::string error;
  const bool match = GroupPatternsMatch(patterns, group, &error);
  // A faulty pattern is logged with the matcher's message, and the matcher's result is still what
  // is returned.
  if (!error.empty()) Log(kLogError, "Invalid group-permission: " + patterns + " Msg=" + error);
  return match;
}

// Orders by lower-cased characters, then by length, so "alt.test" comes before "alt.test.a".
// "Alt.Test" and "alt.test" are equal keys, hence one map entry. The cast to unsigned char is
// needed because tolower is undefined for negative values other than EOF.
bool TGroupNameLess::operator()(const std::string& a, const std::string& b) const {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int ca = std::tolower(static_cast<unsigned char>(a[i])), cb = std::tolower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb;
  }
  return a.size() < b.size();
}

bool TSrvNNTPCli::InGroupList(const std::string& group) const {
  const auto it = groups_.find(group);
  return it != groups_.end() && it->first == group;
}

// On false nothing was sent, and the caller must give its own refusal. That is the case after an
// explicit login, since AUTHINFO clears autoLogin_.
bool TSrvNNTPCli::AskForLogin() {
  if (!autoLogin_ || account_ == -1) return false;
  SendResult("480 Authentication required");
  return true;
}

// Asks the store afresh and compares with case, independent of the account's patterns, so a group
// missing from groups_ can still be found here.
bool TSrvNNTPCli::IsConfiguredGroup(const std::string& group) {
  const std::vector<std::string> all = store_->ConfiguredGroups();
  return std::find(all.begin(), all.end(), group) != all.end();
}

std::string TSrvNNTPCli::ListType(const TNntpStore::TGroupInfo& info, const std::string& name,
                                  const std::vector<std::string>& internal) {
  if (std::any_of(internal.begin(), internal.end(), [&](const std::string& g) { return SameText(g, name); }))
    return "n";
  return info.type;
}

// A selection is in one of three states: open (handle 0 or above), pending (name known, handle -1)
// or none. This turns pending into open on first need; an open group returns at once.
bool TSrvNNTPCli::OpenCurrentGroup() {
  if (currentGroup_ >= 0) return true;
  if (!groupPending_) return false;
  // Cleared before the open, so a group that cannot be opened is not tried again by the next
  // command.
  groupPending_ = false;
  currentGroup_ = store_->Open(currentGroupName_);
  store_->NoteSelected(currentGroupName_, false);  // after the open: the group stays in use throughout
  if (currentGroup_ < 0) currentGroupName_.clear();  // gone meanwhile: no group is selected
  return currentGroup_ >= 0;
}

// May be called with no group selected. A pending selection has no handle to close, but its note
// in the store must be withdrawn, and that needs the name before it is cleared.
void TSrvNNTPCli::LeaveGroup() {
  if (currentGroup_ >= 0) store_->Close(currentGroup_);
  if (groupPending_) store_->NoteSelected(currentGroupName_, false);
  currentGroup_ = -1;
  groupPending_ = false;
  currentGroupName_.clear();
  currentArticle_ = 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Listener

TSrvNNTP::TSrvNNTP(int port, std::shared_ptr<TNntpStore> store, std::shared_ptr<TNntpPostStore> postStore)
    : TSrvBase("TSrvNNTP", port), store_(std::move(store)), postStore_(std::move(postStore)) {
  // The address of the setting is passed, not a copy, so Settings must outlive the listener.
  SetConnectionLimit(&Settings.localLimitConnectionsNntp, "400 Service temporarily unavailable");
}

// Close runs here, while the stores and the OnGetThread override still exist; by the time the base
// destructor runs, both are gone.
TSrvNNTP::~TSrvNNTP() { Close(); }

std::unique_ptr<TSrvBaseCli> TSrvNNTP::OnGetThread(std::unique_ptr<platform::TTcpConnection> socket) {
  // Each connection receives its own shared references to the stores; postStore_ may be null, and
  // postings then fail with 441.
  return std::make_unique<TSrvNNTPCli>(std::move(socket), store_, postStore_);
}

}  // namespace tolvane
