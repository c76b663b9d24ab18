#pragma once
// TThreadPurge: the purge task. It removes what has outlived its keep time, by option bits: articles of the
// groups (1), news history entries (2), kill log lines (4) and mail history entries (8); 65535 purges all.
// A group that a reader or a pull holds open is not purged under them: it is delayed once, waited for a
// second, and skipped with a message when it is still in use. MaintenanceCount is raised for the life of the
// task, so that a close request is refused meanwhile.
//
// Uses the process-wide ArticleBase, CfgTolvane, NewsHistory and MailHistory when present; shut-down waits for
// the task before it releases them. Thread safety: as TTaskThread.
#include <cstdint>
#include <string>

#include "transfer/TaskThread.h"

namespace tolvane {

class TThreadPurge : public TTaskThread {
 public:
  enum : int32_t { kArticles = 1, kNewsHistory = 2, kKillLog = 4, kMailHistory = 8, kAll = 65535 };

  // `group` empty purges all configured groups; otherwise only that one (compared without regard to case).
  TThreadPurge(std::string group, int32_t options);
  ~TThreadPurge() override;

  // Removes the lines of "Kills.log" in GroupsDir whose Date column is more than `keepDays` whole days before
  // now (a line without a readable date counts as very old); none when keepDays is 0 or less. Holds LogLock,
  // under which the pull appends to the file. Logs and returns the count.
  static int32_t PurgeKillsLog(int32_t keepDays);

 protected:
  void Execute() override;

 private:
  void PurgeArticles();
  // Opens, purges and closes one group through the article base.
  static void PurgeGroup(const std::string& group);

  const std::string group_;
  const int32_t options_;
};

}  // namespace tolvane
