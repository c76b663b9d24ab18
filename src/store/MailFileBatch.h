#pragma once
// Mail files written in batches: Add writes each file under a temporary name that no reader lists, without
// waiting for the disk; Commit syncs every pending file (the syncs run side by side, so they share the file
// system's journal commits instead of paying one each), renames them into place, syncs each directory once
// and starts the "Actions" program of kind 0 "in" for each. A file is complete and durable before its name
// appears, as with TArticleBase::SaveMessageFile; a crash before Commit leaves only temporary files.
//
// Keyed files (a fetched mail's unique-id key of the mail history): the temporary name is the final name +
// "." + the key's digest (32 hexadecimal digits) + ".tmp". Commit makes the files and their temporary names
// durable, then adds the keys of the files in place to the mail history and saves it (the commit point), and
// only then renames. A crash before the history is saved leaves temporary files whose keys the history does
// not know, so the mail is fetched again and nothing is stored twice; a crash after it leaves files that
// Recover (at start, before any fetch) puts in place. So a key in the history always means a stored mail.
//
// For a fetch that stores many mails and may delete them on the server only once they are durable.
// Thread safety: one object belongs to one thread; file names come from the process-wide configuration under
// MailboxLock; the mail history locks itself.
#include <cstddef>
#include <future>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

class TMailFileBatch {
 public:
  TMailFileBatch() = default;
  // Removes the temporary files of a batch that was never committed.
  ~TMailFileBatch();
  TMailFileBatch(const TMailFileBatch&) = delete;
  TMailFileBatch& operator=(const TMailFileBatch&) = delete;

  // Writes a new mail file into `directory` (ending with "/"); its index in this batch, or -1 (logged) when
  // it could not be written. `key`: the mail history key that Commit adds once the file is durable ("": none).
  int Add(const std::string& directory, std::string_view text, const std::string& key = "");
  // Makes every file added since the last Commit durable and visible; the result tells for each index
  // whether its file is in place. The batch is empty afterwards.
  std::vector<bool> Commit();
  // The same on a thread of its own, so that the caller goes on meanwhile; the batch is empty at once and may
  // take the next files. The future's destructor waits for the commit.
  std::future<std::vector<bool>> CommitAsync();
  size_t Pending() const { return files_.size(); }

  // The temporary files a crash left in `directory`: keyed ones whose key the mail history holds are put in
  // place (the mail was committed), every other one is removed. Returns the number put in place.
  static int Recover(const std::string& directory);

 private:
  struct TFile {
    std::string name;  // the final name
    std::string key;   // the mail history key, "" for none
    std::string temp;  // the temporary name
    bool ok = true;
  };
  static std::vector<bool> CommitFiles(std::vector<TFile>& files);
  std::vector<TFile> files_;
};

}  // namespace tolvane
