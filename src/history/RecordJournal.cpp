/*
 * Appends fixed-size, checksummed records to a single file and plays them back after a restart.
 * Append writes at the end of the intact records under lock_ and hands out a ticket; Commit, or
 * the thread behind SyncAhead, turns tickets into a data sync that runs outside that lock.
 * BeginSave moves the synced journal aside under the next number and starts a new one, and EndSave
 * deletes the numbered files once the table is saved. Replay and OpenLocked share one scan, so
 * both agree on where the intact part of a file ends.
 */
#include "history/RecordJournal.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/ByteOrder.h"
#include "core/Utils.h"
#include "platform/DataFile.h"
#include "platform/FileSystem.h"

namespace tolvane {

namespace {

constexpr size_t kHeadSize = 4;
constexpr size_t kCheckSize = 4;

uint32_t Check(const uint8_t* bytes, size_t n) {
  return StrCrc32(std::string_view(reinterpret_cast<const char*>(bytes), n));
}

// Length of the intact records at the start of `bytes`.
size_t IntactLength(std::string_view bytes, size_t recordSize,
                    const std::function<void(uint8_t, const uint8_t*)>* apply) {
  // With 16-byte records a journal record takes 4 + 16 + 4 = 24 bytes; a 60-byte file holding two
  // good ones yields 48. The scan stops at the first bad record and never looks behind it. A null
  // `apply` only measures.
  const size_t size = kHeadSize + recordSize + kCheckSize;
  size_t at = 0;
  for (; at + size <= bytes.size(); at += size) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    if ((p[0] != TRecordJournal::kAdd && p[0] != TRecordJournal::kRemove) || p[1] != 0 || p[2] != 0 || p[3] != 0) break;
    if (GetLE32(p + kHeadSize + recordSize) != Check(p, kHeadSize + recordSize)) break;
    if (apply != nullptr) (*apply)(p[0], p + kHeadSize);
  }
  return at;
}

}  // namespace

// At least 1, because the size is later cast to size_t, where a negative value would become huge.
TRecordJournal::TRecordJournal(std::string path, int32_t recordSize)
    : path_(std::move(path)), recordSize_(std::max(recordSize, 1)) {}

// The thread is moved out under the lock but joined after it is released: the loop needs
// aheadLock_ to see the stop flag, so joining while holding it would deadlock.
TRecordJournal::~TRecordJournal() {
  std::thread ahead;
  {
    std::lock_guard<std::mutex> guard(aheadLock_);
    aheadStop_ = true;
    ahead = std::move(ahead_);
  }
  aheadWake_.notify_all();
  if (ahead.joinable()) ahead.join();
}

void TRecordJournal::SyncAhead() {
  uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!file_ || size_ == 0) return;
  }
  ticket = commit_.Issue();
  {
    std::lock_guard<std::mutex> guard(aheadLock_);
    if (aheadStop_) return;
    // Requests made while a sync runs collapse into one: if 5 is being synced and 6, 7 and 8 are
    // asked for, the next round takes just 8.
    aheadWanted_ = std::max(aheadWanted_, ticket);
    if (!ahead_.joinable()) ahead_ = std::thread([this] { SyncAheadLoop(); });
  }
  aheadWake_.notify_one();
}

void TRecordJournal::SyncAheadLoop() {
  uint64_t done = 0;
  std::unique_lock<std::mutex> guard(aheadLock_);
  for (;;) {
    aheadWake_.wait(guard, [&] { return aheadStop_ || aheadWanted_ > done; });
    // Stop wins over a waiting request, so the destructor waits for the running sync at most.
    if (aheadStop_) return;
    const uint64_t ticket = aheadWanted_;
    guard.unlock();
    (void)Commit(ticket);  // a failure is the waiters' answer: their Commit reports it
    // Set after a failed sync too; otherwise the wait above would return at once for the same
    // ticket, over and over.
    done = ticket;
    guard.lock();
  }
}

// For "Hist.jnl" the name "Hist.jnl.12" gives 12, while "Hist.jnl.1x", "Hist.jnl.0" and numbers
// too big for int32_t are passed over. Sorting by number puts 2 before 10, which sorting the names
// would not.
std::vector<int32_t> TRecordJournal::Generations() const {
  const std::string dir = platform::ExtractFilePath(path_);
  const std::string prefix = platform::ExtractFileName(path_) + ".";
  std::vector<int32_t> out;
  for (const std::string& name : platform::ListDirectory(dir)) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    int32_t g = 0;
    const char* first = name.data() + prefix.size();
    const char* last = name.data() + name.size();
    auto [ptr, ec] = std::from_chars(first, last, g);
    if (ec == std::errc() && ptr == last && g > 0) out.push_back(g);
  }
  std::sort(out.begin(), out.end());
  return out;
}

int64_t TRecordJournal::Replay(const std::function<void(uint8_t op, const uint8_t* record)>& apply,
                               std::vector<std::string>* damage) {
  std::vector<std::string> files;
  for (int32_t g : Generations()) files.push_back(GenerationPath(g));
  files.push_back(path_);
  int64_t applied = 0;
  const size_t size = kHeadSize + static_cast<size_t>(recordSize_) + kCheckSize;
  const std::function<void(uint8_t, const uint8_t*)> counting = [&](uint8_t op, const uint8_t* record) {
    apply(op, record);
    ++applied;
  };
  for (const std::string& file : files) {
    std::string bytes;
    // A missing file is no damage: the journal does not exist before its first open.
    if (!platform::FileExists(file)) continue;
    if (!platform::ReadFileText(file, &bytes)) {
      if (damage != nullptr) damage->push_back(file + ": cannot be read");
      continue;
    }
    // Damage ends this file only; the files after it are still replayed.
    const size_t intact = IntactLength(bytes, static_cast<size_t>(recordSize_), &counting);
    if (intact < bytes.size() && damage != nullptr) {
      damage->push_back(file + ": damaged record at offset " + std::to_string(intact) + ", " +
                        std::to_string(bytes.size() - intact) + " bytes left out (" +
                        std::to_string((bytes.size() - intact) / size) + " whole records)");
    }
  }
  return applied;
}

// The caller holds lock_. file_ and size_ change only at the end, so a failed open leaves both as
// they were.
bool TRecordJournal::OpenLocked(std::string* error) {
  auto file = std::make_shared<platform::TDataFile>();
  if (!file->Open(path_, platform::TDataFile::TAccess::kReadWrite, false, true)) {
    if (error != nullptr) *error = path_ + ": " + file->LastError();
    return false;
  }
  // Appends go after the intact records; a torn tail is overwritten by the next one.
  int64_t size = file->Size();
  std::string bytes;
  if (size > 0 && platform::ReadFileText(path_, &bytes)) {
    size = static_cast<int64_t>(IntactLength(bytes, static_cast<size_t>(recordSize_), nullptr));
  } else if (size > 0) {
    if (error != nullptr) *error = path_ + ": cannot be read";
    return false;
  }
  if (size < 0) size = 0;
  // Cutting matters when good records follow a damaged one. With three 24-byte records and the
  // second damaged, the next append fills bytes 24 to 47; without the cut the old third record
  // would then be replayed after the newer one.
  if (size < file->Size() && !file->Truncate(size)) {
    if (error != nullptr) *error = path_ + ": " + file->LastError();
    return false;
  }
  file_ = std::move(file);
  size_ = size;
  return true;
}

bool TRecordJournal::Open(std::string* error) {
  std::lock_guard<std::mutex> guard(lock_);
  return OpenLocked(error);
}

// `record` must point to recordSize_ readable bytes. The bytes are built before the lock is taken,
// so other threads wait for the write alone.
uint64_t TRecordJournal::Append(uint8_t op, const uint8_t* record, std::string* error) {
  const size_t n = static_cast<size_t>(recordSize_);
  std::string bytes(kHeadSize + n + kCheckSize, '\0');
  auto* p = reinterpret_cast<uint8_t*>(bytes.data());
  p[0] = op;
  std::memcpy(p + kHeadSize, record, n);
  PutLE32(p + kHeadSize + n, Check(p, kHeadSize + n));
  std::lock_guard<std::mutex> guard(lock_);
  if (!file_ && !OpenLocked(error)) return 0;
  // A positioned write at the end of the intact records: a write that fails half-way is overwritten by the
  // next append, so a failure never leaves a gap in front of later records.
  if (!file_->WriteAt(size_, bytes)) {
    if (error != nullptr) *error = path_ + ": " + file_->LastError();
    return 0;
  }
  size_ += static_cast<int64_t>(bytes.size());
  // Issued after the write and still under lock_, so a ticket never stands for bytes that are not
  // yet in the file, and tickets follow the order of the records.
  return commit_.Issue();
}

bool TRecordJournal::Commit(uint64_t ticket) {
  return commit_.Wait(ticket, [this] {
    std::shared_ptr<platform::TDataFile> file;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // The copy keeps the file object alive when BeginSave replaces file_ during the sync, and
      // lets appends go on meanwhile.
      file = file_;
    }
    return file != nullptr && file->DataSync();
  });
}

void TRecordJournal::StartWriteback() {
  std::lock_guard<std::mutex> guard(lock_);
  if (file_) file_->StartWriteback();
}

// Holds lock_ throughout, so no append can slip in between the sync and the rename.
int32_t TRecordJournal::BeginSave(std::string* error) {
  std::lock_guard<std::mutex> guard(lock_);
  const std::vector<int32_t> generations = Generations();
  const int32_t top = generations.empty() ? 0 : generations.back();
  // Nothing new to move, but files left by an earlier unfinished save are still covered. A size
  // above zero also implies an open file, which the sync below relies on.
  if (size_ == 0) return top;
  if (!file_->DataSync()) {
    if (error != nullptr) *error = path_ + ": " + file_->LastError();
    return -1;
  }
  const int32_t next = top + 1;
  if (!platform::RenameFile(path_, GenerationPath(next))) {
    if (error != nullptr) *error = path_ + ": cannot be moved aside";
    return -1;
  }
  // Everything appended so far is synced in the file moved aside.
  commit_.MarkSynced();
  file_.reset();
  size_ = 0;
  if (!OpenLocked(error)) return next;  // the next append tries again
  // Makes the rename and the new file's name durable. A failure is reported in *error, yet the
  // generation stays valid.
  if (!platform::SyncDirectory(platform::ExtractFilePath(path_)) && error != nullptr)
    *error = path_ + ": cannot sync its directory";
  return next;
}

// Goes from the oldest up, so an interruption leaves the newer files, still in order. Generations
// start at 1, so 0 or -1 removes nothing.
void TRecordJournal::EndSave(int32_t generation) {
  bool removed = false;
  for (int32_t g : Generations()) {
    if (g > generation) break;
    removed = platform::RemoveFile(GenerationPath(g)) || removed;
  }
  if (removed) (void)platform::SyncDirectory(platform::ExtractFilePath(path_));
}

int64_t TRecordJournal::Size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return size_;
}

}  // namespace tolvane
