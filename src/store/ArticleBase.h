#pragma once
// TArticleBase: the one door to the stored newsgroups for every thread. It keeps a table of open groups with a
// use count each, so a group's files are opened once however many users it has, and it holds the group's own
// lock around every single operation. On top of it SaveArticle stores one article into all the groups it
// names (numbers, "Xref:" and "X-Tolvane-Info:" headers, the history check, the fall-back to the internal
// group for unknown groups), with the operations by Message-ID, the deletion of a group, the import of an
// article, mail-to-news, and the writer of mail message files.
//
// Handles: the index of a group's entry in the table. Entries are appended when a group is opened for the
// first time and never removed, so a handle stays valid for the whole run. Every per-handle operation gives
// its neutral result (-1, empty, nothing) for an invalid handle or a group that is not open, and never throws.
//
// Thread safety: every method may be called from any thread. The table has its own lock (listLock_), held only
// while the table is searched or changed (and while a group is opened or closed); per-handle operations take
// the group's own lock for exactly one call. Lock order: ArticleSaveLock -> listLock_ -> one group lock (Close
// and the destructor take the group's lock inside listLock_; nothing takes listLock_ inside a group lock);
// ArticleSaveLock -> history chunk locks, which are taken outside listLock_ and the group locks. No thread
// holds two group locks at once through this object. SaveMessageFile holds MailboxLock (MailOutboxLock for
// MailOutDir) while it picks the name; the file is written under a temporary name that no reader lists, synced
// and renamed into place, so readers never see it half-written. The directory syncs that make the renames durable
// are shared: writers that renamed a file into the same directory while a sync ran wait for one sync together
// (TGroupCommit), so parallel SMTP sessions pay one directory sync per group of mails, not one per mail.
// The process-wide NewsHistory and CfgTolvane are used when present; they must outlive the calls.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "core/GroupCommit.h"
#include "history/NewsHistoryRecords.h"
#include "store/ArticleFile.h"

namespace tolvane {

class TArticle;
class TArticleFile;
struct TArticleSpan;
struct TIndexEntry;

// The saves of one pull into the group it holds open: that group's data and the history entries of all the
// saves are synced once, by CommitSaveBatch, instead of at every article (a pull can be redone, so its
// articles may be synced in batches; the caller moves its marks only after the commit).
struct TSaveBatch {
  TNewsHistoryRecords::TPending pending;  // history entries journaled, not yet synced
  std::vector<int32_t> handles;           // groups written and held open by the caller, not yet synced
};

class TArticleBase {
 public:
  TArticleBase() = default;
  // Closes every group still open.
  virtual ~TArticleBase();
  TArticleBase(const TArticleBase&) = delete;
  TArticleBase& operator=(const TArticleBase&) = delete;

  // ---- Opening and closing ----
  // The group's handle (its use count raised), or -1 when its files cannot be opened or the name is not a
  // safe path component (nothing is created then). A name the configured group list holds in another letter
  // case means that group (its files are those of the configured spelling); so for UseCount and DeleteGroup.
  int32_t Open(const std::string& group);
  void Close(int32_t handle);
  // The group's open handles plus the readers that selected it without opening it (NoteSelected).
  int32_t UseCount(std::string_view group) const;

  // What the group lists (LIST, NEWGROUPS) show of a group. The article base keeps it for every group opened
  // in this process: read from the open group, or as it was at the group's last close (a group changes only
  // while open). False when the group was not opened in this process yet, or was deleted since.
  struct TGroupListInfo {
    int32_t low = 1, high = 0;
    double created = 0;  // GMT
    std::string type;    // the "type" setting, "y" when missing
    std::string description;
  };
  bool GroupListInfo(const std::string& group, TGroupListInfo* info);
  // SetLastClientRead by name for a group GroupListInfo knows, open or not (kept in memory the same way).
  void NoteClientRead(const std::string& group, double value);
  // A reader selected (true) or left (false) a group GroupListInfo knows without opening it; while selected,
  // the group counts as in use (UseCount), so a purge or a delete leaves it alone as for an open group.
  void NoteSelected(const std::string& group, bool selected);
  // Enters in the process-wide NewsHistory (when there is one) the records that opens took into an index from
  // the data file alone (TArticleFile::TakeRecovered). Open does it each time; the wiring calls it once the
  // history exists, for the groups its load opened.
  void EnterRecoveredInHistory();
  // Groups with an open article file (diagnostics).
  int32_t OpenGroupCount() const;

  // ---- Per-handle operations (neutral result for an invalid handle) ----
  int32_t ArticleCount(int32_t handle);
  std::string GroupName(int32_t handle) const;
  int32_t LocalMin(int32_t handle);
  int32_t LocalMax(int32_t handle);
  std::string ReadArticle(int32_t handle, int32_t number);
  // Up to `limit` bytes (0: all); `limit` returns the stored length.
  std::string ReadArticlePart(int32_t handle, int32_t number, int32_t& limit);
  // TArticleFile::ReadBatch of the handle's group; to + 1 (nothing read) for an invalid handle.
  int64_t ReadBatch(int32_t handle, int32_t from, int32_t to, int32_t limit, size_t maxBytes, std::string* text,
                    std::vector<TArticleSpan>* spans);
  // TArticleFile::IndexEntries of the handle's group, and in *key what tells the group's files from those of
  // any other group in this process (its path); false (nothing) for an invalid handle.
  bool IndexEntries(int32_t handle, int32_t from, int32_t to, std::vector<TIndexEntry>* out, std::string* key);
  int32_t ReserveNumber(int32_t handle);
  // TArticleFile::DeletedNumbers of the handle's group (empty for an invalid handle).
  std::vector<int32_t> DeletedNumbers(int32_t handle);
  // The number stored under, 0 when nothing was stored, -1 for an invalid handle. Virtual so that tests can
  // make a write fail.
  virtual int32_t WriteArticle(int32_t handle, int32_t number, std::string_view text);
  void DeleteArticle(int32_t handle, int32_t number);
  int32_t IndexOf(int32_t handle, int32_t number);
  double Created(int32_t handle);
  int32_t ServerMin(int32_t handle, std::string_view server);
  int32_t ServerMax(int32_t handle, std::string_view server);
  void SetServerMin(int32_t handle, std::string_view server, int32_t value);
  void SetServerMax(int32_t handle, std::string_view server, int32_t value);
  void SetFirstPullDone(int32_t handle, std::string_view server);
  int32_t PullLimit(int32_t handle, std::string_view server);
  double LastClientRead(int32_t handle);
  void SetLastClientRead(int32_t handle, double value);
  std::string GroupSetting(int32_t handle, std::string_view key, std::string_view def);
  std::string Description(int32_t handle);
  void SetDescription(int32_t handle, std::string_view text);
  // Compaction with the keep time; the group stays open (compacted) for the users that hold it.
  void Purge(int32_t handle);
  // Syncs the group's data written so far to the disk (concurrent callers share one sync); false when that
  // failed or the handle is invalid.
  bool SyncData(int32_t handle);
  // Flushes the handle's group (its data synced, its index and ranges written) and calls `use` while holding
  // the group's lock, so the group's files form one consistent set until `use` returns (the backup copies
  // them then). False when the handle is invalid or the flush failed (`use` is not called then).
  bool HoldFlushed(int32_t handle, const std::function<void()>& use);
  // TArticleFile::Flush of the handle's group: data synced, then the index and every range (the server marks
  // included) written; false when that failed or the handle is invalid.
  bool Flush(int32_t handle);
  // TArticleFile::StartWriteback of the handle's group (nothing for an invalid handle).
  void StartWriteback(int32_t handle);

  // ---- By Message-ID (through the news history) ----
  std::string ReadArticleByMID(std::string_view mid);
  // Deletes the copy the history names and every copy listed in its "Xref:"; false when unknown or when the
  // named group cannot be opened (nothing is changed then).
  bool DeleteArticleByMID(std::string_view mid);

  // ---- Groups ----
  // 0 deleted; 255 in use; 254 directory not removable; 247 error (also for an unsafe name).
  int32_t DeleteGroup(const std::string& group);

  // ---- Saving ----
  // Stores the article in every target group (see the .cpp for the steps). `currentGroup`/`currentHandle`:
  // a group the caller holds open ("" and -1 for none). `newsgroups` (when not empty) replaces the
  // "Newsgroups:" header as the list of targets. The article is changed (headers added). True when stored.
  // With `batch`, the current group's data and the history entries are synced later by CommitSaveBatch.
  // *outcome (when given) tells a known Message-ID (a duplicate) from a save that failed (a write, a sync,
  // the history's journal, no group to store in): a failed one may be tried again, a duplicate need not.
  // Unless the history is ignored, the Message-ID is claimed for the save (TMessageIdClaim).
  enum class TSaveOutcome { kStored, kKnown, kFailed };
  bool SaveArticle(TArticle& article, const std::string& currentGroup, int32_t currentHandle,
                   std::string_view newsgroups, bool ignoreHistory, std::string_view scoreText,
                   TSaveBatch* batch = nullptr, TSaveOutcome* outcome = nullptr);
  // Syncs the batch's groups, then its history entries; false (the entries taken back) when a sync failed.
  bool CommitSaveBatch(TSaveBatch& batch);
  // The one durable write of an article stored in several groups, for a posting, a pulled article and every
  // other save: the data written to the groups of `handles` and the history entries journaled in `pending`
  // are made durable together (write-out started for all, the journal synced beside the group syncs). True
  // only when all of it survives a crash; when a group sync fails the entries are taken back. REQUIRES: a
  // caller that journaled entries holds NewsHistory->HoldSave() from the first entry to the return.
  bool CommitWrites(const std::vector<int32_t>& handles, TNewsHistoryRecords::TPending& pending);
  bool ImportArticle(std::string_view text, std::string_view newsgroups, bool ignoreHistory, bool noArchive);
  bool SaveMailToNews(std::string_view newsgroups, std::string_view mailText);

  // ---- Mail message files ----
  // Writes `text` unchanged as a new mail file in `directory` (temporary name, synced, renamed into place, the
  // directory synced) and starts the "Actions" program of kind 0 "in", 1 "out" or 2 "internal". True when the
  // file is durable in place; on false no file of it is left.
  bool SaveMessageFile(std::string directory, std::string text, bool generateMID, int32_t kind);
  // Starts the "Actions" program of kind 0 "in", 1 "out" or 2 "internal" for a mail file just written.
  static void StartMailAction(int32_t kind, const std::string& fileName);
  // Drops the "Message-ID:" header line when its domain is listed in "mail.removemids".
  static void RemoveListedMID(std::string& mailText);

 private:
  struct TOpenArtFile {
    std::shared_ptr<TArticleFile> file;  // guarded by listLock_; absent while the group is closed
    int32_t useCount = 0;                // guarded by listLock_
    int32_t selectedCount = 0;           // guarded by listLock_: readers that selected the group unopened
    std::string name;                    // fixed once appended
    bool listed = false;                 // guarded by listLock_: `list` holds the group as at its last close
    TGroupListInfo list;                 // guarded by listLock_
    int32_t openMin = 0, openMax = 0;    // guarded by listLock_: the ranges when the file was opened
    // The last client read time not written yet (0: none): a hint, written to "data.ini" when the group is
    // closed after a save or purge changed its ranges, and when the article base ends; never synced alone.
    double pendingRead = 0;  // guarded by listLock_
  };
  // The open article file of a handle (shared, so a concurrent Close cannot free it under the caller).
  std::shared_ptr<TArticleFile> FileOf(int32_t handle) const;
  int32_t FindLocked(std::string_view group) const;  // REQUIRES: listLock_ held
  // Writes the entry's pending read time to its open group.  REQUIRES: listLock_ held.
  void WritePendingReadLocked(TOpenArtFile& e);
  // The list values of an open group.  REQUIRES: the file's lock held.
  static void ListInfoOf(TArticleFile& f, TGroupListInfo* info);
  int32_t OpenEntry(const std::string& group);
  struct TRecovered {
    uint32_t groupHash;
    TRecoveredRecord record;
  };
  // The shared syncs of one mail directory (created on first use, kept for the whole run).
  TGroupCommit& DirectoryCommit(const std::string& directory);

  mutable std::recursive_mutex listLock_;
  std::vector<std::unique_ptr<TOpenArtFile>> entries_;  // guarded by listLock_; only ever appended
  std::unordered_map<std::string, int32_t> entryIndex_;  // guarded by listLock_: name -> index of entries_
  std::mutex recoveredLock_;
  std::vector<TRecovered> recovered_;  // guarded by recoveredLock_: not yet entered in the history
  std::mutex dirCommitsLock_;
  std::map<std::string, std::unique_ptr<TGroupCommit>> dirCommits_;  // guarded by dirCommitsLock_; only grows
};

// The process-wide article base: created by the first LoadSettings, released at shut-down.
extern TArticleBase* ArticleBase;

// Walks every stored article of the configured groups of the process-wide ArticleBase and CfgTolvane (nothing
// when either is absent), in group-list and number order, for the history rebuild. Every group is opened for
// the walk and closed after it; what cannot be opened, read or parsed is logged and skipped.
void WalkStoredArticles(const TStoredArticleVisitor& visit);
// NewsHistoryCopyCheck on the process-wide ArticleBase and CfgTolvane (every copy -1 when either is absent):
// each group with a hash asked about is opened once (which recovers what a crash left after its index).
std::vector<int8_t> CheckStoredCopies(const std::vector<TStoredCopy>& copies);

}  // namespace tolvane
