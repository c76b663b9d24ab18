#pragma once
// The remote configuration: which news, POP3 and SMTP servers exist, which newsgroups exist locally and which
// group is pulled from which news server, with the questions the transfer code asks about them all the time.
// It also owns the per-server directories and "Server.ini" keys, the running job threads per news server,
// the global-lists marker, group descriptions from "alldescs.txt" and the numbering of new message files.
//
// Files (in MainDir): "Server.hst" (name,port; port "nntp"), "Groups.hst" (group name before a ","),
// "Pulls.hst" (group,server), "SrvPOP3.hst" (name,port; port "pop3"; a "/" + text suffix is part of the
// name), "SrvSMTP.hst" (name,port; port "smtp"). Each is a TConfigList: sorted, duplicate lines ignored,
// entries addressed by their index in that order.
// Directories: news and SMTP servers ServerDir + name + "/", POP3 servers ServerDir + name with "/" made "-"
// + "/", groups GroupsDir + name + "/". Names that are not safe path components are refused when the lists
// load (logged as a warning, left out of the list, no directory created).
//
// Thread safety: every public method may be called from any thread. The lists are immutable snapshots
// replaced as a whole by the loads (main thread); a reader works on the snapshot it took, so a reload never
// changes or frees a list under it. Index-based queries answer from the snapshot current at each call: a
// caller that walks the indices takes one snapshot with ServerList() & co. The running-threads list and the
// message file numbering hold CounterLock, login lookups PasswordLock, the global-lists marker and
// "alldescs.txt" GlobalListsLock.
// Lock order: lists_ mutex is a leaf (nothing is taken inside it).
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/ConfigList.h"
#include "core/IniFile.h"

namespace tolvane {

class TCfgTolvane {
 public:
  // Creates the lists and loads everything (LoadAll). `internalGroups` are the names of the internal groups,
  // added to the group list at every load.
  explicit TCfgTolvane(std::vector<std::string> internalGroups = {});
  TCfgTolvane(const TCfgTolvane&) = delete;
  TCfgTolvane& operator=(const TCfgTolvane&) = delete;

  // ---- Loading (main thread) ----
  // Loads all five lists and creates the directories of servers, groups, POP3 servers, "admin" in MailsDir and
  // SMTP servers.
  void LoadAll();
  // "Groups.hst" plus the internal groups; writes the file back when that added a line.
  void LoadGroups();
  void LoadPulls();

  // Snapshots of the whole lists, valid as long as the caller holds them.
  std::shared_ptr<const TConfigList> ServerList() const;
  std::shared_ptr<const TConfigList> GroupList() const;
  std::shared_ptr<const TConfigList> PullList() const;
  std::shared_ptr<const TConfigList> Pop3List() const;
  std::shared_ptr<const TConfigList> SmtpList() const;

  // ---- News servers ----
  int ServerCount() const;
  std::string ServerName(int index) const;  // "" out of range
  std::string ServerPort(int index) const;  // "nntp" when missing or out of range
  std::string ServerPath(int index) const;  // "" out of range
  // The text before a "," is taken; case-insensitive; -1 when absent.
  int ServerIndex(std::string_view name) const;
  // Login for the server from the password store (under PasswordLock); empty when none is needed; false when
  // one is needed but cannot be had (the question was cancelled, the entry cannot be decoded).
  bool ServerUserPassword(int index, std::string* user, std::string* password) const;
  // True when the server's "Server.ini" exists and has "ReadOnly"=1 in section "Setup".
  bool ServerIsReadOnly(std::string_view name) const;
  // "Threads" of section "Pull" (default 1, clamped to 0..4; 1 without "Server.ini"); with limitByJobs at most
  // the number of jobs queued for the server.
  int ServerAllowedThreads(int index, bool limitByJobs) const;
  // Under CounterLock: one more running job thread for the server if below its allowed threads.
  bool ServerThreadEnter(int index);
  void ServerThreadLeave(int index);
  int ServerThreadCount(int index) const;
  // The news-job list tells how many jobs are queued for a server (used by ServerAllowedThreads). Until one is
  // set no jobs count as queued.
  void SetQueuedJobsCounter(std::function<int(const std::string& server)> counter);

  // ---- "Server.ini" of any server directory (ServerPath, Pop3Path, SmtpPath) ----
  // "RemoteTimeoutConnect" / "RemoteTimeoutCommand" of section "Setup" in seconds; an empty, missing or
  // non-numeric value gives the global "remote.timeout.connect" / "remote.timeout.command".
  static int RemoteTimeoutConnect(const std::string& serverPath);
  static int RemoteTimeoutCommand(const std::string& serverPath);
  // A TLS key ("TLS", "TLSVerify", "TLSCAFile") for one protocol: from the protocol's own section ("NNTP",
  // "POP3", "SMTP"; none when `protocol` is empty) when the key stands there, else from section "Setup", else
  // `def`. One host name may so serve several protocols with their own TLS.
  static std::string ServerTlsValue(const TIniFile& ini, const std::string& protocol, const char* key,
                                    const std::string& def);

  // ---- Groups ----
  int GroupCount() const;
  std::string GroupName(int index) const;
  std::string GroupPath(int index) const;
  int GroupIndex(std::string_view name) const;  // exact name, case-insensitive; -1 when absent

  // ---- Pulls ----
  int PullCount() const;
  std::string PullGroup(int index) const;
  std::string PullServer(int index) const;
  bool HasPull(std::string_view group) const;
  bool PullExists(std::string_view server, std::string_view group) const;
  // False for a read-only server, else PullExists.
  bool MayPostVia(std::string_view server, std::string_view group) const;

  // ---- POP3 servers ----
  int Pop3Count() const;
  std::string Pop3Name(int index) const;
  std::string Pop3Port(int index) const;  // "pop3" by default
  std::string Pop3Path(int index) const;
  int Pop3Index(std::string_view name) const;  // text before ","; -1 for none or an empty name
  bool Pop3UserPassword(int index, std::string* user, std::string* password) const;
  std::string Pop3LocalUser(int index) const;      // "LocalUser" of section "POP3", default "admin"
  std::string Pop3FilterSection(int index) const;  // "FilterSection" of section "POP3", default "*"
  // "LeaveOnServer" of section "POP3": "1" or "0"; "?" (the default) and anything else give the global
  // "mail.leaveonserver".
  bool Pop3LeaveOnServer(int index) const;

  // ---- SMTP servers ----
  int SmtpCount() const;
  std::string SmtpName(int index) const;
  std::string SmtpPort(int index) const;  // "smtp" by default
  std::string SmtpPath(int index) const;
  int SmtpIndex(std::string_view name) const;
  bool SmtpUserPassword(int index, std::string* user, std::string* password) const;
  bool SmtpNeedsAuth(int index) const;  // "AUTH" of section "SMTP" is "1"

  // A server list of a transfer ("name,port" entries separated by ";") may name a server that is in no list
  // ("127.0.0.1" without its port): each such entry is logged as a warning, and returned.
  std::vector<std::string> WarnUnmatchedServerFilter(std::string_view serverList) const;

  // The news server through which a posting for `group` goes ("" for none) and the note explaining the
  // choice; logged at Debug.
  std::string PostServer(std::string_view group, std::string* note = nullptr) const;

  // The description of `group` from "alldescs.txt" in ServerDir (at most 255 characters); "" when unknown.
  std::string GroupDescription(std::string_view group) const;

  // Global-lists marker ("GlobalList" of section "Marker" in the settings file), under GlobalListsLock.
  void SetGlobalListsChanged();
  void SetGlobalListsUpToDate();
  bool GlobalListsChanged() const;  // a missing marker counts as changed

  // A new, unused message file name in `dir` (with trailing "/") for `kind` "news" or "mail", counted by
  // kind + ".number.lastused" and given the extension kind + ".ext.in" (default "msg"); under CounterLock.
  std::string NewMessageFileName(const std::string& dir, const std::string& kind);

 private:
  // One published list with its lookup tables (lower-case names).
  struct TList {
    TConfigList list;
    std::unordered_map<std::string, int> firstByName;  // field 0 -> first index in list order
    std::unordered_set<std::string> pullGroups;        // pulls only: groups
    std::unordered_set<std::string> pullPairs;         // pulls only: server + "\n" + group
  };
  using TListPtr = std::shared_ptr<const TList>;
  enum TKind { kServers, kGroups, kPulls, kPop3, kSmtp, kKinds };

  TListPtr Get(TKind kind) const;
  void Publish(TKind kind, TListPtr list);
  static TListPtr Build(TConfigList list, bool pulls);
  // Loads a server list file, refusing unsafe names; creates each server's directory when `createDirs`.
  TListPtr LoadServers(const std::string& file, bool pop3, bool createDirs) const;
  int IndexOf(TKind kind, std::string_view name, bool cutAtComma) const;
  bool LoginOf(const std::string& identifier, std::string* user, std::string* password) const;
  static std::string Pop3DirName(const std::string& name);

  const std::vector<std::string> internalGroups_;
  mutable std::mutex listsMutex_;
  TListPtr lists_[kKinds];                             // guarded by listsMutex_
  std::function<int(const std::string&)> queuedJobs_;  // guarded by listsMutex_
  std::mutex loadMutex_;                               // serializes the loads
  TConfigList running_;                                // guarded by CounterLock: server -> running threads
  // Message file numbers handed out from the block last reserved in the settings file, per kind.
  struct TNumberBlock {
    int32_t lastUsed = -1;
    int32_t reservedUpTo = -1;  // the value written to kind + ".number.lastused"
  };
  std::map<std::string, TNumberBlock> numberBlocks_;  // guarded by CounterLock
};

// The process-wide remote configuration: created by the first LoadSettings, reloaded by later ones, released
// at shut-down.
extern TCfgTolvane* CfgTolvane;

// How the server logins are found in the password store, which lives above this layer: fills `user` and
// `password` for the identifier, false when it has none. Filled in by the wiring; while it is empty no server
// has a login.
using TServerLoginLookup = bool (*)(const std::string& identifier, std::string* user, std::string* password);
extern TServerLoginLookup ServerLoginLookup;

}  // namespace tolvane
