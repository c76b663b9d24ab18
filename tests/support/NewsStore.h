#pragma once
// A news store for one test: a temporary MainDir with the given groups in "Groups.hst" (plus the internal
// groups), and the process-wide remote configuration, article base and news history set up on it, released in
// the shut-down order at the end.
#include <memory>
#include <string>
#include <vector>

#include "support/TestMainDir.h"

namespace tolvane::test {

class TNewsStore {
 public:
  explicit TNewsStore(const std::vector<std::string>& groups, int chunkBits = 4, const std::string& ini = "");
  ~TNewsStore();
  TNewsStore(const TNewsStore&) = delete;
  TNewsStore& operator=(const TNewsStore&) = delete;

  const TTestMainDir& dir() const { return *dir_; }
  // Releases and creates the news history again (loading or rebuilding its files).
  void ReopenHistory(int chunkBits);
  // Releases the history and the article base and creates both again.
  void Restart(int chunkBits);

 private:
  std::unique_ptr<TTestMainDir> dir_;
};

// A minimal article text (CR LF) for the groups with the Message-ID (omitted when empty).
std::string MakeArticle(const std::string& newsgroups, const std::string& mid, const std::string& body = "Body");

}  // namespace tolvane::test
