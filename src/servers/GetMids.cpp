/*
 * Checks Message-IDs and appends them to the fetch lists of the given servers, skipping a list
 * that already names them.
 */
#include "servers/GetMids.h"

#include <mutex>

#include "core/Globals.h"
#include "core/Log.h"
#include "core/TextLines.h"
#include "core/Utils.h"
#include "platform/FileSystem.h"
#include "store/Article.h"

namespace tolvane {

bool IsQueueableMID(std::string_view mid) {
  if (mid.size() < 3 || mid.size() > 250 || mid.front() != '<' || mid.back() != '>') return false;
  for (size_t i = 1; i + 1 < mid.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(mid[i]);
    if (c <= 32 || c >= 127 || c == '<' || c == '>') return false;
  }
  return true;
}

void QueueGetMid(const std::vector<std::string>& serverDirs, const std::string& mid, bool known) {
  const std::string line = known ? "!" + mid : mid;
  const std::string marked = "!" + mid;
  // Held across both the search and the append, so that no other holder can add the same
  // Message-ID in between.
  std::lock_guard<std::recursive_mutex> guard(GetMidsLock);
  for (const std::string& dir : serverDirs) {
    const std::string file = dir + "getmids.txt";
    std::string text;
    bool present = false;
    if (platform::FileExists(file) && platform::ReadFileText(file, &text)) {
      for (const std::string& l : SplitAnyEndLinesToNul(text)) {
        // Either form counts as present, so an unmarked entry is not upgraded when `known` is set
        // later.
        if (l == mid || l == marked) {
          present = true;
          break;
        }
      }
    }
    if (present) continue;
    // Without this the new Message-ID would be glued to the unfinished last line.
    if (!text.empty() && text.back() != '\n') AppendLineToFile(file, "");  // end a last line without line end
    AppendLineToFile(file, line);
  }
}

}  // namespace tolvane
