// The NNTP server's store on the process-wide objects: accounts, remote configuration, article base and
// news history. An object that does not exist (yet) gives the neutral answer.
#include <memory>
#include <mutex>
#include <unordered_map>

#include "accounts/Accounts.h"
#include "config/CfgTolvane.h"
#include "config/ConfigList.h"
#include "core/Globals.h"
#include "core/TextLines.h"
#include "core/Utils.h"
#include "history/NewsHistoryRecords.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "servers/NntpStore.h"
#include "store/Article.h"
#include "store/ArticleBase.h"

namespace tolvane {

namespace {

// The descriptions of the servers' groups ("alldescs.txt" in ServerDir: name, blank or TAB, description), read
// again only when the file changed. For the groups whose own settings hold no description.
class TServerDescriptions {
 public:
  std::string Of(const std::string& group) {
    const std::string path = ServerDir + "alldescs.txt";
    std::lock_guard<std::recursive_mutex> lists(GlobalListsLock);
    std::lock_guard<std::mutex> guard(mutex_);
    // The file is looked at again at most once a second (a LIST NEWSGROUPS asks for every group).
    const int64_t now = platform::MonotonicMs();
    if (checkedMs_ != 0 && now - checkedMs_ < 1000) return Find(group);
    checkedMs_ = now;
    const int64_t size = platform::FileSize(path), modified = platform::FileModifiedUnix(path);
    if (size != size_ || modified != modified_) {
      size_ = size;
      modified_ = modified;
      descs_.clear();
      std::string text;
      if (size > 0 && platform::ReadFileText(path, &text)) {
        for (const std::string& line : SplitAnyEndLinesToNul(text)) {
          const size_t sep = line.find_first_of(" \t");
          if (sep == 0 || sep == std::string::npos) continue;
          // The first line of a name counts, as the configuration's own look-up takes it.
          descs_.try_emplace(LowerCase(line.substr(0, sep)), TrimWhSpace(std::string_view(line).substr(sep + 1, 255)));
        }
      }
    }
    return Find(group);
  }

 private:
  std::string Find(const std::string& group) const {  // REQUIRES: mutex_ held
    const auto it = descs_.find(LowerCase(group));
    return it == descs_.end() ? std::string() : it->second;
  }

  std::mutex mutex_;
  int64_t checkedMs_ = 0;  // guarded by mutex_: when the file's stamp was last looked at
  int64_t size_ = -2, modified_ = 0;                      // guarded by mutex_: the file the map was read from
  std::unordered_map<std::string, std::string> descs_;  // guarded by mutex_
};

class TProcessNntpStore : public TNntpStore {
 public:
  int32_t UserIDOf(const std::string& name) override { return Accounts ? Accounts->UserIDOf(name) : -1; }
  int32_t LoginID(const std::string& name, const std::string& password, bool fromLoopback) override {
    return Accounts ? Accounts->LoginID(name, password, fromLoopback) : -1;
  }
  std::string AccountValue(int32_t id, const std::string& key) override {
    return Accounts ? Accounts->GetValue(id, key) : std::string();
  }

  std::vector<std::string> ConfiguredGroups() override {
    std::vector<std::string> out;
    if (!CfgTolvane) return out;
    // Holding the list keeps Count and Field on the same snapshot if the configuration is reloaded
    // during the loop.
    const std::shared_ptr<const TConfigList> list = CfgTolvane->GroupList();
    out.reserve(static_cast<size_t>(list->Count()));
    for (int i = 0; i < list->Count(); ++i) out.push_back(list->Field(i, 0));
    return out;
  }
  std::vector<std::string> NewsServerDirs() override {
    std::vector<std::string> out;
    if (!CfgTolvane) return out;
    for (int i = 0, n = CfgTolvane->ServerCount(); i < n; ++i) {
      const std::string path = CfgTolvane->ServerPath(i);
      // Servers without a path are left out, so a position in the result need not be the server's
      // index: with paths "a/", "" and "c/", position 1 holds server 2.
      if (!path.empty()) out.push_back(path);
    }
    return out;
  }

  int32_t Open(const std::string& group) override { return ArticleBase ? ArticleBase->Open(group) : -1; }
  void Close(int32_t h) override {
    if (ArticleBase) ArticleBase->Close(h);
  }
  int32_t Low(int32_t h) override { return ArticleBase ? ArticleBase->LocalMin(h) : -1; }
  int32_t High(int32_t h) override { return ArticleBase ? ArticleBase->LocalMax(h) : -1; }
  std::string Read(int32_t h, int32_t number, int32_t* limit) override {
    return ArticleBase ? ArticleBase->ReadArticlePart(h, number, *limit) : std::string();
  }
  int64_t ReadBatch(int32_t h, int32_t from, int32_t to, int32_t limit, size_t maxBytes, std::string* text,
                    std::vector<TArticleSpan>* spans) override {
    return ArticleBase ? ArticleBase->ReadBatch(h, from, to, limit, maxBytes, text, spans)
                       : static_cast<int64_t>(to) + 1;
  }
  int32_t IndexOf(int32_t h, int32_t number) override { return ArticleBase ? ArticleBase->IndexOf(h, number) : -1; }
  bool IndexEntries(int32_t h, int32_t from, int32_t to, std::vector<TIndexEntry>* out, std::string* key,
                    uint64_t* changes) override {
    *changes = StoredRecordChanges();  // before the entries, so that a change after them is seen later
    return ArticleBase && ArticleBase->IndexEntries(h, from, to, out, key);
  }
  bool ListInfo(const std::string& group, TGroupInfo* info) override {
    TArticleBase::TGroupListInfo kept;
    if (!ArticleBase || !ArticleBase->GroupListInfo(group, &kept)) return false;
    info->low = kept.low;
    info->high = kept.high;
    info->created = kept.created;
    info->type = std::move(kept.type);
    info->description = std::move(kept.description);
    return true;
  }
  std::string ServerDescription(const std::string& group) override { return serverDescs_.Of(group); }
  void NoteClientRead(const std::string& group, double localTime) override {
    if (ArticleBase) ArticleBase->NoteClientRead(group, localTime);
  }
  void NoteSelected(const std::string& group, bool selected) override {
    if (ArticleBase) ArticleBase->NoteSelected(group, selected);
  }
  double Created(int32_t h) override { return ArticleBase ? ArticleBase->Created(h) : -1; }
  void SetLastClientRead(int32_t h, double localTime) override {
    if (ArticleBase) ArticleBase->SetLastClientRead(h, localTime);
  }
  std::string GroupSetting(int32_t h, const std::string& key, const std::string& def) override {
    return ArticleBase ? ArticleBase->GroupSetting(h, key, def) : std::string();
  }
  std::string Description(int32_t h) override { return ArticleBase ? ArticleBase->Description(h) : std::string(); }

  bool LocateMID(const std::string& mid, std::string* group, int32_t* number) override {
    return NewsHistory && NewsHistory->LocateMID(mid, *group, *number);
  }
  bool ContainsMID(const std::string& mid) override { return NewsHistory && NewsHistory->ContainsMID(mid); }

 private:
  TServerDescriptions serverDescs_;
};

}  // namespace

// The first call builds the store, and callers arriving meanwhile wait in call_once. Later calls
// share that one object, which is possible because it has no state of its own.
std::shared_ptr<TNntpStore> ProcessNntpStore() {
  static std::once_flag once;
  static std::shared_ptr<TNntpStore> store;
  std::call_once(once, [] { store = std::make_shared<TProcessNntpStore>(); });
  return store;
}

}  // namespace tolvane
