#pragma once
// TNntpPost: checks a posting received by the local NNTP server and routes it: into the news outbox for
// groups that have a posting server, and straight into the groups that have none (or, for a cancel there,
// deletes the cancelled article). Nothing is written before every check has passed.
//
// The order of work, each failure answered with its own reply line:
//   limits and empty text; header/body separator; "X-Posting-Agent" ("news.addxtolvane"); the trace header
//   of "news.addxhtrace"; From/Subject/Newsgroups, From with "@" and a later ".", a valid Date after 1980;
//   the Message-ID (the connection's recommended one, else a new one with "generate.MID") and the history
//   test; every newsgroup item (unknown groups with "local.nntp.posttounknown", the connection's permission
//   2, the group's "type" not "n"); the crossposting limits (more than 2 unknown or more than 5 groups, both
//   allowed with a one-group "Followup-To:"); the "Path:" loop test for locally stored postings; then the
//   upload, the local headers (Lines, Date, Message-ID, Path), a local cancel, or the local store with
//   "Xref:" and history entries. A posted Message-ID must have the form "<" local "@" domain ">"; a cancel
//   reaches only articles all of whose groups the connection may read and post to, and for any other it
//   answers as for an unknown Message-ID, so it tells nothing about articles the connection cannot see.
//
// Ownership: the store and the context are borrowed for one call.
// Thread safety: Post runs in the connection's thread; the store must be safe for concurrent connections.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tolvane {

// What posting needs of the rest of the system. The running server uses ProcessNntpPostStore(); tests give
// one of their own.
class TNntpPostStore {
 public:
  virtual ~TNntpPostStore() = default;
  // The configured group's name as configured (the lookup ignores case); "" when not configured.
  virtual std::string ConfiguredGroup(const std::string& name) = 0;
  // Whether a posting for the configured group goes upstream (it has a posting server).
  virtual bool HasPostServer(const std::string& group) = 0;
  // The group's "type" setting, "y" by default.
  virtual std::string GroupType(const std::string& group) = 0;
  // Whether the news history knows the Message-ID.
  virtual bool HistoryContains(const std::string& mid) = 0;
  // The stored article of the Message-ID; "" when not stored.
  virtual std::string ReadArticleByMID(const std::string& mid) = 0;
  // The group the news history names for the Message-ID (its configured name); "" when unknown.
  virtual std::string HistoryGroupOfMID(const std::string& mid) = 0;
  // Removes the article of the Message-ID from every group of its "Xref:"; false when unknown.
  virtual bool DeleteArticleByMID(const std::string& mid) = 0;
  // Article base by handle: Open gives -1 when the group cannot be opened.
  virtual int32_t Open(const std::string& group) = 0;
  virtual void Close(int32_t handle) = 0;
  virtual int32_t ReserveNumber(int32_t handle) = 0;  // -1 on failure
  virtual bool WriteArticle(int32_t handle, int32_t number, const std::string& text) = 0;
  // Makes what was written to the group durable (synced); false when that failed.
  virtual bool SyncGroup(int32_t /*handle*/) { return true; }
  // Adds the history entry (Message-ID, hash of the group, 0, number), durably; false when it could not be
  // recorded.
  virtual bool HistoryAdd(const std::string& mid, const std::string& group, int32_t number) = 0;
  // One copy of a posting written to a group.
  struct TCopy {
    std::string group;
    int32_t handle;
    int32_t number;
  };
  // Makes the written copies durable and enters each in the history under `mid`: true only when all of it
  // survives a crash. This one syncs every group (SyncGroup), then adds the entries (HistoryAdd).
  virtual bool CommitCopies(const std::string& mid, const std::vector<TCopy>& copies);
  // One news outbox file (SaveNewsToOutbox into NewsOutDir).
  virtual bool SaveToOutbox(const std::string& text, int generateMid) = 0;
  // Files the notice of a local cancel in the "cancelnotify" group.
  virtual void SaveCancelNotice(const std::string& subject, const std::string& body) = 0;
};

// The store on the process-wide remote configuration, article base, news history and notices.
// REQUIRES: those objects exist while a server uses it.
std::shared_ptr<TNntpPostStore> ProcessNntpPostStore();

// The connection's side of one posting.
struct TNntpPostContext {
  int32_t account = -1;                               // logged-in account ID
  std::function<int(const std::string&)> permission;  // the connection's group list: 0 none, 1 read, 2 post
  std::string remoteAddress;                          // the client's address, for the trace header
  std::string* recommendedMid = nullptr;              // offered by POST; used (and cleared) when the posting has none
  // Called with each local group a posting goes to: the connection keeps it open until it ends, so that
  // its postings neither open nor close (save the index of) the group each time.
  std::function<void(const std::string&)> holdGroup;
  bool textLimitHit = false;
  bool lineLimitHit = false;
};

class TNntpPost {
 public:
  explicit TNntpPost(TNntpPostStore& store) : store_(store) {}
  TNntpPost(const TNntpPost&) = delete;
  TNntpPost& operator=(const TNntpPost&) = delete;

  // Checks and routes the posting `text` (the data block as received, CR LF line ends); returns the reply
  // line. Never raises: an unexpected failure is logged and answered
  // "441 posting failed (unknown reason, see logfile)".
  std::string Post(const std::string& text, TNntpPostContext& ctx);

 private:
  std::string PostOrThrow(const std::string& text, TNntpPostContext& ctx);
  TNntpPostStore& store_;
};

// The sender address of a "From:" value as the mailbox export takes it: "???@???" for an empty value; with an
// "@", the blank-free part holding the address ("Name <a@b>" gives "<a@b>", "a@b (Name)" gives "a@b").
std::string ExportSender(const std::string& from);

}  // namespace tolvane
