/*
 * Builds the process-wide store objects on a temporary main directory and takes them down again.
 * The constructor goes from files to names to objects: the group list is written, the internal
 * group names are read, and then configuration, article base and history are created. Release runs
 * with the history first.
 */
#include "support/NewsStore.h"

#include "app/ProcessObjects.h"
#include "config/CfgTolvane.h"
#include "core/Globals.h"
#include "core/Settings.h"
#include "history/NewsHistoryRecords.h"
#include "platform/FileSystem.h"
#include "store/ArticleBase.h"
#include "store/Notices.h"

namespace tolvane::test {

TNewsStore::TNewsStore(const std::vector<std::string>& groups, int chunkBits, const std::string& ini)
    : dir_(std::make_unique<TTestMainDir>(ini)) {
  std::string list;
  for (const std::string& g : groups) list += g + "\r\n";
  (void)platform::WriteFileAtomic(MainDir + "Groups.hst", list);
  ReleaseSettingsFile();  // a settings file of an earlier test would point elsewhere
  // Must come before the next line, which passes the names just read to the configuration.
  ReadInternalGroupNames(SettingsFile());
  CfgTolvane = new TCfgTolvane(InternalGroupNames());
  ArticleBase = new TArticleBase();
  NewsHistory = new TNewsHistoryRecords(GroupsDir, chunkBits);
}

TNewsStore::~TNewsStore() {
  ReleaseProcessObjects();  // history (saved), article base, configuration
  ReleaseSettingsFile();
}

void TNewsStore::ReopenHistory(int chunkBits) {
  delete NewsHistory;
  // Cleared so that the global does not point to a deleted object while the new history is being
  // constructed.
  NewsHistory = nullptr;
  NewsHistory = new TNewsHistoryRecords(GroupsDir, chunkBits);
}

void TNewsStore::Restart(int chunkBits) {
  // The history goes before the article base and comes back after it; the configuration stays as
  // it is.
  delete NewsHistory;
  NewsHistory = nullptr;
  delete ArticleBase;
  ArticleBase = new TArticleBase();
  NewsHistory = new TNewsHistoryRecords(GroupsDir, chunkBits);
}

std::string MakeArticle(const std::string& newsgroups, const std::string& mid, const std::string& body) {
  std::string text = "From: tester@example.invalid\r\nSubject: test\r\nNewsgroups: " + newsgroups + "\r\n";
  if (!mid.empty()) text += "Message-ID: " + mid + "\r\n";
  text += "\r\n" + body + "\r\n";
  return text;
}

}  // namespace tolvane::test
