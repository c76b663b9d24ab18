#pragma once
// The local NNTP server: news readers list, select and read the stored newsgroups (and post, see POST).
//
// TSrvNNTP is the listener; every accepted connection gets a TSrvNNTPCli in a thread of its own. A connection
// is admitted by the IP access check (read, or read and write), logged in automatically as "nntpdefault" when
// that account exists, or by AUTHINFO USER/PASS; the account's "NewsRead"/"NewsPost" patterns give the groups
// it sees. Commands are looked up in one table (kNntpCommands) that also says which need a login; the table is
// the reference of what the server accepts.
//
// Adding a command that takes a data block (POST): give it a table entry, let its handler call
// BeginDataBlock(kind) after its first reply; the frame collects the lines up to "." and HandleData hands the
// block to the handler of that kind (HandleDataBlock), whose reply line is sent.
//
// Ownership: the server holds the store (shared with the connections, which keep it alive). Each client owns
// its group list and closes its current group when it ends.
// Thread safety: TSrvNNTP as TSrvBase; a TSrvNNTPCli runs only in its own thread. NntpConnectionCount (core)
// counts the live connections atomically.
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "servers/NntpParse.h"
#include "servers/NntpPost.h"
#include "servers/NntpStore.h"
#include "servers/OverviewCache.h"
#include "servers/SrvBase.h"
#include "store/Article.h"

namespace tolvane {

// Group names in the order of the connection's group list: without regard to case.
struct TGroupNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

class TSrvNNTPCli : public TSrvBaseCli {
 public:
  // `postStore` receives the postings; without one every posting is answered as failed.
  TSrvNNTPCli(std::unique_ptr<platform::TTcpConnection> socket, std::shared_ptr<TNntpStore> store,
              std::shared_ptr<TNntpPostStore> postStore = nullptr);
  ~TSrvNNTPCli() override;

  // Password used by the automatic login of "nntpdefault": it logs in when that account has no password.
  static constexpr std::string_view kAutoLoginPassword = "\x01";

  // One entry of the command table.
  struct TCommand {
    std::string_view name;  // upper case
    bool needsLogin;
    // Runs the command with its arguments; false declines ("500 Command not implemented.").
    bool (TSrvNNTPCli::*handler)(const std::string& args);
  };
  static const std::vector<TCommand>& Commands();

 protected:
  void SendGreeting() override;
  void HandleCommand(const std::string& line) override;
  std::string HandleData(const std::string& data) override;

  // What the data block being received belongs to.
  enum class TDataKind { None, Post };
  // Enters data mode for a block of `kind`; its end goes to HandleDataBlock.
  void BeginDataBlock(TDataKind kind);
  // The reply line for a complete data block (or the part received when a limit was hit).
  virtual std::string HandleDataBlock(TDataKind kind, const std::string& data);

 private:
  // ---- Session (SrvNNTP.cpp) ----
  bool CmdAuthinfo(const std::string& args);
  bool CmdDate(const std::string& args);
  bool CmdHelp(const std::string& args);
  bool CmdMode(const std::string& args);
  bool CmdQuit(const std::string& args);
  bool CmdSlave(const std::string& args);
  bool CmdCapabilities(const std::string& args);
  // Offered only while the local servers have a certificate (otherwise declined as an unknown command).
  bool CmdStarttls(const std::string& args);
  bool CmdPost(const std::string& args);
  // Runs the login with the stored user name; returns the reply line.
  std::string LoginUser(const std::string& password);
  void AutoLogin();
  // Rebuilds the group list from the account's patterns; false on an unexpected failure.
  bool ReloadGroupList();
  // 0 none, 1 read, 2 read and post.
  int GroupPermission(const std::string& group) const;
  bool PatternsMatch(const std::string& patterns, const std::string& group) const;
  void LeaveGroup();
  // Opens the group selected by GROUP when that was answered without opening it; false when no group is
  // selected (or it cannot be opened any more).
  bool OpenCurrentGroup();
  // Makes the group current with its first article; sends "411 no such news group" and returns false when the
  // group is not in the connection's list or cannot be opened.
  bool SelectGroup(const std::string& name);
  // The exact (case-sensitive) name is in the group list.
  bool InGroupList(const std::string& group) const;
  // While the reader is logged in only automatically ("nntpdefault"), a command refused for want of rights
  // answers "480 Authentication required" so that the client may log in for more: true when that was sent.
  bool AskForLogin();
  // The group is configured (whether this connection may read it or not).
  bool IsConfiguredGroup(const std::string& group);
  // The "type" shown by the group lists: "n" for the internal groups, else the group's setting.
  static std::string ListType(const TNntpStore::TGroupInfo& info, const std::string& name,
                              const std::vector<std::string>& internal);

  // ---- Reading (SrvNNTPRead.cpp) ----
  bool CmdArticle(const std::string& args);
  bool CmdHead(const std::string& args);
  bool CmdBody(const std::string& args);
  bool CmdStat(const std::string& args);
  bool CmdGroup(const std::string& args);
  bool CmdLast(const std::string& args);
  bool CmdNext(const std::string& args);
  bool CmdList(const std::string& args);
  bool CmdListGroup(const std::string& args);
  bool CmdNewGroups(const std::string& args);
  bool CmdXover(const std::string& args);
  bool CmdXhdr(const std::string& args);
  bool CmdXpat(const std::string& args);
  bool CmdOver(const std::string& args);
  bool CmdHdr(const std::string& args);
  bool CmdNewNews(const std::string& args);

  enum class TPart { Article, Head, Body, Stat };
  void SendArticle(TPart part, const std::string& args);
  void ArticleByMID(TPart part, const std::string& mid);
  // The 430 reply for a Message-ID that is not stored, queueing it for the next pull when that is on.
  void MissingMID(const std::string& mid);
  void SendArticleText(TPart part, int32_t number, const std::string& mid, const std::string& text);
  bool MovePointer(int step);
  // One list line per group of the group list that can be opened and that `filter` (when given) lets in;
  // `line`(name, info) gives it ("" leaves it out). The info comes from the store where it keeps it, else
  // from the group opened for it.
  template <typename F>
  void SendGroupLines(const TWildmatList* filter, F&& line);
  // The header of an article for LAST/NEXT/XHDR/XPAT (read in full only when it is longer than the first part);
  // false when the article does not exist. *text holds what was read, *size the stored length.
  bool ReadHeader(int32_t number, TArticle* head, std::string* text, int32_t* size);
  // Checks the current group and finds the range of XOVER/XHDR; false when a reply was sent.
  bool OverviewRange(const std::string& rangeText, TNntpRange* range);
  // OVER and HDR: the range as RFC 3977 answers it (501 bad syntax, 423 no article in it); false when a reply
  // was sent.
  bool StrictRange(const std::string& rangeText, TNntpRange* range);
  // The overview lines of the range, from the kept lines where they are held (XOVER and OVER).
  void SendOverview(const TNntpRange& range);
  // For OVER and HDR by Message-ID: calls fn(handle, number) with the stored article's group open (closed
  // afterwards, also when fn throws); false after a 430 reply.
  bool WithArticleByMID(const std::string& mid, const std::function<void(int32_t, int32_t)>& fn);
  // Calls fn(number, value of header `name`) for every readable article of the range in the current group.
  // The overview lines (with CR LF) of the articles from..to of the current group, made from the articles.
  void OverviewLines(int32_t handle, int32_t from, int32_t to, std::vector<TOverviewCache::TMade>* made);
  // `name` with its colon, or the metadata ":bytes" and ":lines".
  void ForEachHeaderValue(int32_t handle, const TNntpRange& range, const std::string& name,
                          const std::function<void(int32_t, const std::string&)>& fn);

  std::shared_ptr<TNntpStore> store_;
  std::shared_ptr<TNntpPostStore> postStore_;
  int32_t account_ = -1;
  std::string userName_;
  int32_t currentGroup_ = -1;  // article base handle
  std::string currentGroupName_;
  bool groupPending_ = false;  // currentGroupName_ is selected but not opened yet (currentGroup_ -1)
  bool autoLogin_ = false;  // the account was logged in automatically ("nntpdefault")
  int32_t currentArticle_ = 0;
  bool mayPost_ = false;
  std::map<std::string, int, TGroupNameLess>
      groups_;                                   // readable groups with their permission (1 read, 2 read and post)
  std::string recommendedMID_;                   // offered by the last POST
  std::map<std::string, int32_t> postedGroups_;  // local groups posted to, held open (handles) until the end
  std::string readPatterns_;
  std::string postPatterns_;
  TDataKind dataKind_ = TDataKind::None;
  std::string loggedLine_;  // the command being handled, as it may be logged
};

class TSrvNNTP : public TSrvBase {
 public:
  TSrvNNTP(int port, std::shared_ptr<TNntpStore> store, std::shared_ptr<TNntpPostStore> postStore = nullptr);
  ~TSrvNNTP() override;

 protected:
  std::unique_ptr<TSrvBaseCli> OnGetThread(std::unique_ptr<platform::TTcpConnection> socket) override;

 private:
  std::shared_ptr<TNntpStore> store_;
  std::shared_ptr<TNntpPostStore> postStore_;
};

}  // namespace tolvane
