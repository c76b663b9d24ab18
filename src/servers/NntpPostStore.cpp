// The posting store on the process-wide objects: remote configuration, article base, news history and the
// internal notices.
#include <memory>
#include <vector>

#include "config/CfgTolvane.h"
#include "core/Globals.h"
#include "history/NewsHistoryRecords.h"
#include "servers/NewsOutbox.h"
#include "servers/NntpPost.h"
#include "store/ArticleBase.h"
#include "store/Notices.h"

namespace tolvane {

namespace {

class TProcessNntpPostStore : public TNntpPostStore {
 public:
  std::string ConfiguredGroup(const std::string& name) override {
    if (CfgTolvane == nullptr) return "";
    // One snapshot for the lookup and the name, so a reload between them cannot mix two lists.
    const auto groups = CfgTolvane->GroupList();
    const int index = groups->IndexOfName(name);
    return index < 0 ? std::string() : groups->Field(index, 0);
  }
  bool HasPostServer(const std::string& group) override {
    return CfgTolvane != nullptr && !CfgTolvane->PostServer(group).empty();
  }
  std::string GroupType(const std::string& group) override {
    if (ArticleBase == nullptr) return "y";
    const int32_t handle = ArticleBase->Open(group);
    if (handle < 0) return "y";
    std::string type = ArticleBase->GroupSetting(handle, "type", "y");
    ArticleBase->Close(handle);
    return type;
  }
  bool HistoryContains(const std::string& mid) override {
    return NewsHistory != nullptr && NewsHistory->ContainsMID(mid);
  }
  std::string ReadArticleByMID(const std::string& mid) override {
    return ArticleBase == nullptr ? std::string() : ArticleBase->ReadArticleByMID(mid);
  }
  std::string HistoryGroupOfMID(const std::string& mid) override {
    std::string group;
    int32_t number = 0;
    if (NewsHistory == nullptr || !NewsHistory->LocateMID(mid, group, number)) return "";
    return group;
  }
  bool DeleteArticleByMID(const std::string& mid) override {
    return ArticleBase != nullptr && ArticleBase->DeleteArticleByMID(mid);
  }
  int32_t Open(const std::string& group) override { return ArticleBase == nullptr ? -1 : ArticleBase->Open(group); }
  void Close(int32_t handle) override {
    if (ArticleBase != nullptr) ArticleBase->Close(handle);
  }
  int32_t ReserveNumber(int32_t handle) override {
    return ArticleBase == nullptr ? -1 : ArticleBase->ReserveNumber(handle);
  }
  bool WriteArticle(int32_t handle, int32_t number, const std::string& text) override {
    return ArticleBase != nullptr && ArticleBase->WriteArticle(handle, number, text) > 0;
  }
  bool SyncGroup(int32_t handle) override { return ArticleBase != nullptr && ArticleBase->SyncData(handle); }
  bool HistoryAdd(const std::string& mid, const std::string& group, int32_t number) override {
    return NewsHistory == nullptr || NewsHistory->AddEntry(mid, TNewsHistoryRecords::GroupHash(group), 0, number) >= 0;
  }
  // The entries are journaled first, then the groups and the journal are made durable together by the store's
  // one durable write; until the data is synced no history save may write the entries into the chunk files.
  bool CommitCopies(const std::string& mid, const std::vector<TCopy>& copies) override {
    if (ArticleBase == nullptr) return false;
    if (NewsHistory == nullptr) return TNntpPostStore::CommitCopies(mid, copies);
    TNewsHistoryRecords::TPending pending;
    bool journaled = true;
    std::vector<int32_t> handles;
    const auto hold = NewsHistory->HoldSave();
    for (const TCopy& c : copies) {
      journaled = NewsHistory->AddEntry(mid, TNewsHistoryRecords::GroupHash(c.group), 0, c.number, &pending) >= 0 &&
                  journaled;
      handles.push_back(c.handle);
    }
    return ArticleBase->CommitWrites(handles, pending) && journaled;
  }
  bool SaveToOutbox(const std::string& text, int generateMid) override {
    return SaveNewsToOutbox(NewsOutDir, text, generateMid);
  }
  void SaveCancelNotice(const std::string& subject, const std::string& body) override {
    (void)SaveInfoNotice(TInternalGroupKind::CancelNotify, subject, body);
  }
};

}  // namespace

std::shared_ptr<TNntpPostStore> ProcessNntpPostStore() { return std::make_shared<TProcessNntpPostStore>(); }

}  // namespace tolvane
