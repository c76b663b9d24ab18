#pragma once
// TNntpStore: everything the local NNTP server needs of the rest of the system, in one narrow interface: the
// accounts (login and rights), the configured group and server lists, the article base (groups by handle) and
// the news history. The running system uses the implementation on the process-wide objects
// (ProcessNntpStore); tests give the server a store of their own.
//
// Handles are those of the article base: Open gives a handle (or -1) that stays valid until the matching
// Close; every per-handle call with an invalid handle returns the neutral value noted.
//
// Thread safety: every method may be called from any client thread at once; implementations lock inside.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/ArticleFile.h"

namespace tolvane {

class TNntpStore {
 public:
  virtual ~TNntpStore() = default;

  // ---- Accounts ----
  // The ID of the account with this user name (any case), -1 when none.
  virtual int32_t UserIDOf(const std::string& name) = 0;
  // The shared login check: the account ID, or -1 when the login is refused.
  virtual int32_t LoginID(const std::string& name, const std::string& password, bool fromLoopback) = 0;
  // A key of the account ("NewsRead", "NewsPost"); "" when missing.
  virtual std::string AccountValue(int32_t id, const std::string& key) = 0;

  // ---- Configuration ----
  // The configured group list, in its order.
  virtual std::vector<std::string> ConfiguredGroups() = 0;
  // The directory of every configured news server, each ending with "/".
  virtual std::vector<std::string> NewsServerDirs() = 0;

  // ---- Article base ----
  virtual int32_t Open(const std::string& group) = 0;  // -1 when the group cannot be opened
  virtual void Close(int32_t handle) = 0;              // invalid handles are ignored
  virtual int32_t Low(int32_t handle) = 0;             // "Local.Min"; -1
  virtual int32_t High(int32_t handle) = 0;            // "Local.Max"; -1
  // The article text, or at most `*limit` bytes of it when 0 < *limit; *limit becomes the stored length.
  // "" when there is no such article.
  virtual std::string Read(int32_t handle, int32_t number, int32_t* limit) = 0;
  // The articles from..to of the group, each as Read(handle, number, limit) gives it (empty ones left out),
  // in number order, until about maxBytes of text (see TArticleFile::ReadBatch); the number to go on from.
  // This default reads them one by one.
  virtual int64_t ReadBatch(int32_t handle, int32_t from, int32_t to, int32_t limit, size_t maxBytes, std::string* text,
                            std::vector<TArticleSpan>* spans) {
    text->clear();
    spans->clear();
    for (int64_t n = from; n <= to; ++n) {
      if (text->size() >= maxBytes) return n;
      const auto number = static_cast<int32_t>(n);
      if (IndexOf(handle, number) < 0) continue;
      int32_t stored = limit;
      const std::string t = Read(handle, number, &stored);
      if (t.empty()) continue;
      spans->push_back({number, static_cast<uint32_t>(text->size()), static_cast<uint32_t>(t.size()), stored});
      text->append(t);
    }
    return static_cast<int64_t>(to) + 1;
  }
  // Index entry of the number; -1 when it has none.
  virtual int32_t IndexOf(int32_t handle, int32_t number) = 0;
  // For the overview kept in memory (TOverviewCache): the index entries of from..to and the key of the group's
  // files, with StoredRecordChanges() taken before them in *changes. False when this store has none (then no
  // overview is kept); this default.
  virtual bool IndexEntries(int32_t /*handle*/, int32_t /*from*/, int32_t /*to*/, std::vector<TIndexEntry>* /*out*/,
                            std::string* /*key*/, uint64_t* /*changes*/) {
    return false;
  }
  // What the group lists show of a group, without opening it when the store keeps it: false when the
  // caller must open the group and ask per handle (this default).
  struct TGroupInfo {
    int32_t low = 1, high = 0;
    double created = 0;  // GMT
    std::string type;    // "y" when the group has no "type" setting
    std::string description;
  };
  virtual bool ListInfo(const std::string& /*group*/, TGroupInfo* /*info*/) { return false; }
  // SetLastClientRead for a group not open here, after ListInfo answered for it (this default: nothing).
  virtual void NoteClientRead(const std::string& /*group*/, double /*localTime*/) {}
  // A group answered by ListInfo is selected (true) or left (false) by this connection without being open
  // here; a selected group counts as in use for maintenance (this default: nothing).
  virtual void NoteSelected(const std::string& /*group*/, bool /*selected*/) {}
  virtual double Created(int32_t handle) = 0;  // GMT date-time; -1
  virtual void SetLastClientRead(int32_t handle, double localTime) = 0;
  // A "Setup" key of the group's settings; "" for an invalid handle.
  virtual std::string GroupSetting(int32_t handle, const std::string& key, const std::string& def) = 0;
  virtual std::string Description(int32_t handle) = 0;
  // The description the servers' group lists give a group, for one without a description of its own ("" when
  // none; this default).
  virtual std::string ServerDescription(const std::string& /*group*/) { return {}; }

  // ---- News history ----
  // Group and number of a stored copy; false when unknown or its group is no longer configured (then *number
  // may still be set).
  virtual bool LocateMID(const std::string& mid, std::string* group, int32_t* number) = 0;
  virtual bool ContainsMID(const std::string& mid) = 0;
};

// The store on the process-wide accounts, configuration, article base and news history.
// REQUIRES: those objects exist while a server uses it (they are released only after the servers at shut-down).
std::shared_ptr<TNntpStore> ProcessNntpStore();

}  // namespace tolvane
