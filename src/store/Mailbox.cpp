#include "store/Mailbox.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "core/Settings.h"
#include "core/Utils.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "store/Article.h"

namespace tolvane {

std::string MailReadExtension() { return ReadSettingText("mail.ext.out"); }

namespace {

// The decimal number a file name begins with; UINT64_MAX (last) for a name without one.
uint64_t LeadingNumber(std::string_view name) {
  uint64_t n = 0;
  size_t i = 0;
  for (; i < name.size() && i < 19 && name[i] >= '0' && name[i] <= '9'; ++i) n = n * 10 + (name[i] - '0');
  return i == 0 ? UINT64_MAX : n;
}

}  // namespace

std::vector<TMailFileEntry> ListMailbox(const std::string& dir, std::string_view extension) {
  struct TSorted {
    uint64_t number;
    std::string name;
    platform::TFileIdentity identity;
  };
  std::vector<TSorted> found;
  for (auto& [name, identity] : platform::ListFilesWithIdentity(dir, "." + std::string(extension))) {
    const uint64_t number = LeadingNumber(name);
    found.push_back({number, std::move(name), identity});
  }
  std::sort(found.begin(), found.end(), [](const TSorted& a, const TSorted& b) {
    return a.number != b.number ? a.number < b.number : a.name < b.name;
  });
  std::vector<TMailFileEntry> out;
  out.reserve(found.size());
  for (TSorted& f : found) out.push_back({dir + f.name, f.identity});
  return out;
}

std::vector<std::string> ListMailFiles(const std::string& dir, std::string_view extension) {
  std::vector<std::string> files;
  for (TMailFileEntry& e : ListMailbox(dir, extension)) files.push_back(std::move(e.path));
  return files;
}

int64_t MailFileSize(const std::string& path) {
  const int64_t size = platform::FileSizeNotDirectory(path);
  return size < 0 ? 0 : size;
}

std::string MailUidl(std::string_view text) {
  // Only the header is split into lines: the body of a large mail is not looked at.
  size_t headerEnd = text.size();
  for (std::string_view sep : {std::string_view("\r\n\r\n"), std::string_view("\n\n")}) {
    const size_t at = text.find(sep);
    if (at != std::string_view::npos && at < headerEnd) headerEnd = at;
  }
  if (text.substr(0, 2) == "\r\n" || text.substr(0, 1) == "\n") headerEnd = 0;
  const std::string uidl = TArticle(text.substr(0, headerEnd)).GetOurXHeader("UIDL");
  if (!uidl.empty()) return uidl;
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X", StrCrc32(text));
  return hex;
}

namespace {

struct TUidlEntry {
  platform::TFileIdentity identity;
  std::string uidl;
};
// Bounded: when full, the cache starts over (entries of removed files are not tracked one by one).
constexpr size_t kMaxCachedUidls = 200000;
std::mutex gUidlMutex;
std::unordered_map<std::string, TUidlEntry> gUidls;  // guarded by gUidlMutex: path -> entry

}  // namespace

bool MailFileUidl(const std::string& path, std::string* uidl) {
  platform::TFileIdentity identity;
  if (!platform::FileIdentityOf(path, &identity)) return false;
  {
    std::lock_guard<std::mutex> guard(gUidlMutex);
    const auto it = gUidls.find(path);
    if (it != gUidls.end() && it->second.identity == identity) {
      *uidl = it->second.uidl;
      return true;
    }
  }
  std::string text;
  if (!platform::ReadFileText(path, &text)) return false;
  platform::TFileIdentity after;
  std::string id = MailUidl(text);
  // Only an id of a file that did not change while it was read is remembered.
  if (platform::FileIdentityOf(path, &after) && after == identity &&
      static_cast<int64_t>(text.size()) == identity.size) {
    std::lock_guard<std::mutex> guard(gUidlMutex);
    if (gUidls.size() >= kMaxCachedUidls) gUidls.clear();
    gUidls[path] = {identity, id};
  }
  *uidl = std::move(id);
  return true;
}

namespace {

struct TIndexLine {
  std::string name;
  int64_t size = -1, mtimeNs = 0;
  uint64_t inode = 0;
  std::string uidl;
};

struct TIndexFile {
  std::string extension;   // of the header line
  int64_t dirTimeNs = -1;  // of the header line; -1 without one
  bool clean = false;      // every line parsed and the file ended with a line end
  std::vector<TIndexLine> lines;
};

bool ParseI64(std::string_view t, int64_t* out) {
  if (t.empty() || t.size() > 19) return false;
  int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// Splits a line at its tabs into at most `n` fields; the number found.
size_t SplitTabs(std::string_view line, std::string_view* f, size_t n) {
  size_t at = 0, k = 0;
  for (; k < n; ++k) {
    const size_t tab = k + 1 < n ? line.find('\t', at) : line.size();
    if (tab == std::string_view::npos) {
      f[k++] = line.substr(at);
      break;
    }
    f[k] = line.substr(at, tab - at);
    at = tab + 1;
  }
  return k;
}

// untrusted: the index file is ours, but may be damaged or stale; a line that does not parse is skipped.
TIndexFile ReadIndexFile(const std::string& dir) {
  TIndexFile out;
  std::string text;
  if (!platform::ReadFileText(MailboxIndexPath(dir), &text)) return out;
  out.clean = true;
  size_t pos = 0;
  if (text.size() > 1 && text[0] == '#') {
    const size_t end = text.find("\r\n");
    std::string_view f[2];
    if (end == std::string::npos || SplitTabs(std::string_view(text).substr(1, end - 1), f, 2) != 2 ||
        !ParseI64(f[1], &out.dirTimeNs)) {
      out.dirTimeNs = -1;
      out.clean = false;
    }
    out.extension = std::string(f[0]);
    pos = end == std::string::npos ? text.size() : end + 2;
  }
  while (pos < text.size()) {
    const size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) {  // a cut last line is not used
      out.clean = false;
      break;
    }
    const std::string_view line(text.data() + pos, end - pos);
    pos = end + 2;
    std::string_view f[5];
    TIndexLine l;
    int64_t inode = 0;
    if (SplitTabs(line, f, 5) != 5 || f[0].empty() || f[4].empty() || f[4].find('\t') != std::string_view::npos ||
        !ParseI64(f[1], &l.size) || !ParseI64(f[2], &l.mtimeNs) || !ParseI64(f[3], &inode)) {
      out.clean = false;
      continue;
    }
    l.name = std::string(f[0]);
    l.inode = static_cast<uint64_t>(inode);
    l.uidl = std::string(f[4]);
    out.lines.push_back(std::move(l));
  }
  return out;
}

bool Indexable(std::string_view s) { return !s.empty() && s.find_first_of("\t\r\n") == std::string_view::npos; }

// A directory time younger than this is not recorded: a file renamed in within the same clock tick would not
// change it.
constexpr int64_t kTrustedDirAgeNs = 2'000'000'000;

}  // namespace

std::string MailboxIndexPath(const std::string& dir) {
  std::string d = dir;
  while (!d.empty() && d.back() == '/') d.pop_back();
  const size_t slash = d.rfind('/');
  return d.substr(0, slash + 1) + "." + d.substr(slash + 1) + kMailboxIndexSuffix;
}

TMailboxListing ListMailboxIndexed(const std::string& dir, std::string_view extension) {
  TMailboxListing listing;
  const int64_t dirTime = platform::DirectoryModifiedNs(dir);
  TIndexFile index = ReadIndexFile(dir);
  if (dirTime > 0 && index.clean && index.dirTimeNs == dirTime && index.extension == extension) {
    listing.dirTimeNs = dirTime;
    listing.entries.reserve(index.lines.size());
    listing.uidls.reserve(index.lines.size());
    for (TIndexLine& l : index.lines) {
      platform::TFileIdentity id;
      id.inode = l.inode;
      id.size = l.size;
      id.mtimeNs = l.mtimeNs;
      listing.entries.push_back({dir + l.name, id});
      listing.uidls.push_back(std::move(l.uidl));
    }
    return listing;
  }
  const bool trusted = dirTime > 0 && platform::UnixNowMs() * 1000000 - dirTime > kTrustedDirAgeNs;
  listing.dirTimeNs = trusted ? dirTime : 0;
  listing.entries = ListMailbox(dir, extension);
  return listing;
}

void MailboxUidls(const std::string& dir, std::string_view extension, TMailboxListing* listing) {
  if (listing->uidls.size() == listing->entries.size() && !listing->entries.empty()) return;
  const std::vector<TMailFileEntry>& entries = listing->entries;
  TIndexFile index = ReadIndexFile(dir);
  std::unordered_map<std::string_view, TIndexLine*> byName;
  for (TIndexLine& l : index.lines) byName[l.name] = &l;
  std::vector<std::string>& uidls = listing->uidls;
  uidls.assign(entries.size(), std::string());
  bool changed = !index.clean || index.lines.size() != entries.size() || index.dirTimeNs != listing->dirTimeNs ||
                 index.extension != extension;
  for (size_t i = 0; i < entries.size(); ++i) {
    const TMailFileEntry& e = entries[i];
    const std::string name = platform::ExtractFileName(e.path);
    const auto it = byName.find(name);
    if (it != byName.end() && it->second->size == e.identity.size && it->second->mtimeNs == e.identity.mtimeNs &&
        it->second->inode == e.identity.inode) {
      uidls[i] = std::move(it->second->uidl);
    } else {
      changed = true;
      if (!MailFileUidl(e.path, &uidls[i])) uidls[i].clear();
    }
  }
  if (!changed) return;
  std::string text = "#" + std::string(extension) + "\t" + std::to_string(listing->dirTimeNs) + "\r\n";
  text.reserve(entries.size() * 64);
  for (size_t i = 0; i < entries.size(); ++i) {
    const TMailFileEntry& e = entries[i];
    const std::string name = platform::ExtractFileName(e.path);
    if (Indexable(name) && Indexable(uidls[i]))
      text += name + "\t" + std::to_string(e.identity.size) + "\t" + std::to_string(e.identity.mtimeNs) + "\t" +
              std::to_string(e.identity.inode) + "\t" + uidls[i] + "\r\n";
  }
  // A cache: written whole under a temporary name and renamed, without a sync of its own (beside the mailbox,
  // so that the mailbox directory's time stays what the index records).
  const std::string path = MailboxIndexPath(dir), tmp = path + ".tmp";
  if (!platform::WriteFileNoSync(tmp, text) || !platform::RenameFile(tmp, path)) (void)platform::RemoveFile(tmp);
}

}  // namespace tolvane
