/*
 * Runs one purge task: Execute goes through the steps chosen by the option bits in a fixed order,
 * articles, news history, mail history and then the kill log, and looks for a stop request between
 * them. Articles are purged group by group in two passes, the second for groups found in use
 * during the first. The kill log step is static and depends on no task state, only on the number
 * of days it is given.
 */
#include "maintenance/ThreadPurge.h"

#include <cmath>
#include <exception>
#include <mutex>
#include <vector>

#include "config/CfgTolvane.h"
#include "core/DateTime.h"
#include "core/Globals.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/TextLines.h"
#include "core/Utils.h"
#include "history/MailHistoryRecords.h"
#include "history/NewsHistoryRecords.h"
#include "platform/FileSystem.h"
#include "store/ArticleBase.h"

namespace tolvane {

namespace {

std::string DisplayNameFor(const std::string& group) {
  if (group.empty()) return GetText("Log", "Thread.PurgeAllGroups", "{purge all groups}");
  // untrusted: a single group's name may come from a control client or a script.
  return FillText(GetText("Log", "Thread.PurgeSingleGroup", "{purge %s}"), {PrintableForLog(group)});
}

}  // namespace

// The base class is initialised before the members, so DisplayNameFor still sees the full name
// before it is moved into group_.
TThreadPurge::TThreadPurge(std::string group, int32_t options)
    : TTaskThread(DisplayNameFor(group)), group_(std::move(group)), options_(options) {
  // Counted from construction, not from Execute, so the task is already visible before its thread
  // runs; the destructor takes it back.
  ++MaintenanceCount;
}

TThreadPurge::~TThreadPurge() { --MaintenanceCount; }

void TThreadPurge::Execute() {
  LogStart("Thread.Start");
  // The bits combine: options 5 (1 + 4) runs the article and kill log steps only. PurgeArticles
  // checks for a stop itself, before each group.
  if ((options_ & kArticles) != 0) PurgeArticles();
  if ((options_ & kNewsHistory) != 0 && !StopWanted() && NewsHistory != nullptr) NewsHistory->Purge();
  if ((options_ & kMailHistory) != 0 && !StopWanted() && MailHistory != nullptr) (void)MailHistory->PurgeMailHistory();
  if ((options_ & kKillLog) != 0 && !StopWanted()) (void)PurgeKillsLog(Settings.purgeKillsKeepDays);
  LogEnd("Thread.End");
}

void TThreadPurge::PurgeGroup(const std::string& group) {
  const int32_t handle = ArticleBase->Open(group);
  if (handle < 0) {
    tolvane::Log(kLogError, "Could not open " + group + "!");
    return;
  }
  ArticleBase->Purge(handle);
  ArticleBase->Close(handle);
}

void TThreadPurge::PurgeArticles() {
  if (ArticleBase == nullptr || CfgTolvane == nullptr) return;
  const auto groups = CfgTolvane->GroupList();
  std::vector<std::string> delayed;
  for (int i = 0; i < groups->Count() && !StopWanted(); ++i) {
    const std::string name = groups->Field(i, 0);
    // With a single group set, the loop still walks the configured list, so a name that is not
    // configured purges nothing, and the configured spelling is the one passed on.
    if (!group_.empty() && !SameText(name, group_)) continue;
    if (ArticleBase->UseCount(name) > 0) {
      Log(kLogInfo, FillText(GetText("Log", "Info.GroupdelayedIsInUse", "%s delayed: group is in use."), {name}));
      delayed.push_back(name);
      continue;
    }
    PurgeGroup(name);
  }
  for (const std::string& name : delayed) {
    // Each delayed group gets its own wait, so three of them add about three seconds. A stop
    // during a wait drops the rest without a message.
    if (!SleepUnlessStopped(1000)) break;
    if (ArticleBase->UseCount(name) > 0) {
      Log(kLogInfo, FillText(GetText("Log", "Info.GroupskippedStillInUse", "%s skipped: group still in use."), {name}));
      continue;
    }
    PurgeGroup(name);
  }
}

int32_t TThreadPurge::PurgeKillsLog(int32_t keepDays) {
  int32_t purged = 0;
  try {
    const std::string path = GroupsDir + "Kills.log";
    // Held from the read to the rewrite, so that a line appended in between is not lost when the
    // file is replaced.
    std::lock_guard<std::recursive_mutex> guard(LogLock);
    std::string text;
    if (platform::FileExists(path) && platform::ReadFileText(path, &text)) {
      const TDateTime now = NowGMT();
      TParser fields;
      std::vector<std::string> kept;
      for (std::string& line : SplitLfLines(text)) {
        fields.Parse(line, '\t');
        // untrusted: the Date column comes from a remote server's overview line; unreadable counts as 1980.
        const double age = std::floor(now - RfcDateToDateTimeGMT(fields.Item(6, "")));
        if (keepDays > 0 && age > keepDays)
          ++purged;
        else
          kept.push_back(std::move(line));
      }
      // With nothing to remove the file is left untouched.
      if (purged > 0) {
        std::string out;
        for (const std::string& line : kept) out += line + "\r\n";
        if (!platform::WriteFileAtomic(path, out)) {
          tolvane::Log(kLogError, GetText("Log", "Error", "Error") + ": " + path + " could not be written");
          // The old lines were not replaced, so the message and the result report 0.
          purged = 0;
        }
      }
    }
  } catch (const std::exception& e) {
    tolvane::Log(kLogError, std::string("PurgeKillsLog.Exception: ") + e.what());
  }
  const std::string text = GetText("Log", "Info.PurgeKillsLog.result", "Purge Kills.log (%sd): %s entries purged.");
  tolvane::Log(kLogInfo, FillText(text, {std::to_string(keepDays), std::to_string(purged)}));
  return purged;
}

}  // namespace tolvane
