#pragma once
// ControlBackup(file): a tar archive of MainDir written while Tolvane runs, answered when it is complete with
// {"file", "bytes"} or {"error"}. The copy is consistent: no article is stored while it is taken (the article
// saves wait on ArticleSaveLock, briefly), each group is flushed and held while its files are copied, the
// mail history is saved, and the news history's chunks go last with the journal of every change since their
// last save (no save runs meanwhile), so a restored store replays the journal at its first start. The control
// socket, the lock file and temporaries are left out; directories configured outside MainDir are not
// included. Refused while a purge or rebuild runs. The archive is written under a temporary name and renamed.
// Main thread only (the copy runs in a worker thread of its own).
namespace tolvane {

class TControlServer;

void RegisterBackupMethod(TControlServer& control);

}  // namespace tolvane
