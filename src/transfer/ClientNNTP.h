#pragma once
// The client of one remote news server for the length of one connection: connects and logs in, keeps the
// server's informational files up to date in its directory (greeting, help, overview format, group list,
// descriptions), learns about new groups, pulls the new articles of one subscribed group at a time into the
// store (pull limits, history check, score file, "Kills.log"), fetches the articles queued by Message-ID in
// "getmids.txt", and posts articles ("NewsOut.log").
//
// Speed: the ARTICLE requests of a pull and of the Message-ID queue are pipelined, up to "pull.pipeline"
// (default 8) in flight; 1 gives a strict one-at-a-time dialogue. Every decision and every effect (counters,
// log lines, "Kills.log", stored articles, marks) is taken in candidate order exactly as one at a time would:
// a request is only sent ahead for a candidate whose outcome does not depend on the ones before it, and
// replies still in flight when a pull ends early are read and dropped.
//
// Durability: a group's pulled articles and their history entries are saved as one batch and synced once,
// before the group's low mark moves past them; when that sync fails the mark stays and the entries are taken
// back (a pull can be redone; a crash refetches rather than skips).
//
// Files: ServerDir + server + "/" holds "greeting.txt", "help.txt", "overview.txt", "groups.txt",
// "grpdescs.txt", "getmids.txt" and "Server.ini"; "alldescs.txt" is in ServerDir, "Kills.log" in GroupsDir,
// "NewsOut.log" in LogsDir.
//
// Thread safety: one object belongs to one transfer thread. It uses the process-wide ArticleBase,
// NewsHistory and CfgTolvane (when present), which must outlive it. "Kills.log" is appended under LogLock,
// "alldescs.txt" under GlobalListsLock, "getmids.txt" is read and rewritten under GetMidsLock.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "filters/XOverRec.h"
#include "transfer/ClientSocketNNTP.h"

namespace tolvane {

class TFiltersNews;
struct TSaveBatch;

class TClientNNTP {
 public:
  // Creates the server's directory when missing and loads the score file ("Scores.hst" in MainDir).
  TClientNNTP(std::string server, std::string port, std::string user, std::string password);
  ~TClientNNTP();  // disconnects
  TClientNNTP(const TClientNNTP&) = delete;
  TClientNNTP& operator=(const TClientNNTP&) = delete;

  // The connection's state; 0 (Idle) without a connection.
  int32_t State() const;
  // Drops an existing connection, connects, logs in; writes "greeting.txt". True when the state is then
  // LoggingIn or Ready (a server that refused MODE READER is still used).
  bool Connect();
  void Disconnect();

  void GetServerInfos();
  void GetNewGroups();
  // Pulls the new articles of `group`, which the caller holds open in the article base under `handle`.
  void GetNewArticles(const std::string& group, int32_t handle);
  void GetListOfMIDs();
  // Posts one article; *reply is the server's last reply. True when the server answered 240.
  bool PostArticle(const std::string& fileName, const std::string& text, std::string* reply);

  const std::string& ServerName() const { return server_; }
  const std::string& ServerDirectory() const { return serverDir_; }
  TClientSocketNNTP* Connection() { return conn_.get(); }

 private:
  bool Usable() const;  // a connection in state LoggingIn or Ready
  void LoadListToFile(const std::string& command, const std::string& fileName);
  int PipelineWindow() const;
  // Makes the articles of the batch durable (before a mark moves past them); false (logged) when that failed.
  bool SyncGroup(TSaveBatch& batch);

  const std::string server_, port_, user_, password_;
  std::unique_ptr<TClientSocketNNTP> conn_;
  const std::string serverDir_;
  std::unique_ptr<TFiltersNews> scores_;
  // The overview columns read into the overview record: a count, then the column codes (72 = column 8 with
  // the flag 64: the Xref column begins with "Xref: ").
  const TXOverMap overviewMap_ = kXOverMapDefault;
};

}  // namespace tolvane
