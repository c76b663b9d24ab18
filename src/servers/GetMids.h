#pragma once
// The queue of Message-IDs that news readers asked for and the store does not hold: "getmids.txt" in the
// directory of each news server, one Message-ID per line, "!" in front to fetch it even though the history
// knows it. The next pull from that server fetches them.
//
// Thread safety: any thread; every update of a file is done under GetMidsLock, so two connections adding at
// once never lose a line.
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// A Message-ID that may go into the file: "<" ... ">" of printable ASCII without blanks, and no further angle
// brackets; at most 250 characters.
bool IsQueueableMID(std::string_view mid);

// Adds the line ("!" + mid when `known`) to "getmids.txt" in every directory, unless the file already holds
// the Message-ID with or without "!". REQUIRES: IsQueueableMID(mid).
void QueueGetMid(const std::vector<std::string>& serverDirs, const std::string& mid, bool known);

}  // namespace tolvane
