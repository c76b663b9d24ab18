#include "store/Mailbox.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "core/Settings.h"
#include "core/Utils.h"
#include "platform/FileSystem.h"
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
  const std::string suffix = "." + std::string(extension);
  struct TSorted {
    uint64_t number;
    std::string name;
    TMailFileEntry entry;
  };
  std::vector<TSorted> found;
  for (std::string& name : platform::ListDirectory(dir)) {
    if (name.size() <= suffix.size() || name[0] == '.') continue;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    TMailFileEntry e{dir + name, {}};
    if (!platform::FileIdentityOf(e.path, &e.identity)) continue;  // gone, or a directory
    const uint64_t number = LeadingNumber(name);
    found.push_back({number, std::move(name), std::move(e)});
  }
  std::sort(found.begin(), found.end(), [](const TSorted& a, const TSorted& b) {
    return a.number != b.number ? a.number < b.number : a.name < b.name;
  });
  std::vector<TMailFileEntry> out;
  out.reserve(found.size());
  for (TSorted& f : found) out.push_back(std::move(f.entry));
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
  int64_t size = -1, mtimeNs = 0;
  uint64_t inode = 0;
  std::string uidl;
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

// untrusted: the index file is ours, but may be damaged or stale; a line that does not parse is skipped.
std::unordered_map<std::string, TIndexLine> ReadIndex(const std::string& dir) {
  std::unordered_map<std::string, TIndexLine> out;
  std::string text;
  if (!platform::ReadFileText(dir + kMailboxIndexName, &text)) return out;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) break;  // a cut last line is not used
    const std::string_view line(text.data() + pos, end - pos);
    pos = end + 2;
    std::string_view f[5];
    size_t at = 0, n = 0;
    for (; n < 5; ++n) {
      const size_t tab = n < 4 ? line.find('\t', at) : line.size();
      if (tab == std::string_view::npos) break;
      f[n] = line.substr(at, tab - at);
      at = tab + 1;
    }
    TIndexLine l;
    int64_t inode = 0;
    if (n != 5 || f[0].empty() || f[4].empty() || f[4].find('\t') != std::string_view::npos ||
        !ParseI64(f[1], &l.size) || !ParseI64(f[2], &l.mtimeNs) || !ParseI64(f[3], &inode))
      continue;
    l.inode = static_cast<uint64_t>(inode);
    l.uidl = std::string(f[4]);
    out[std::string(f[0])] = std::move(l);
  }
  return out;
}

bool Indexable(std::string_view s) { return !s.empty() && s.find_first_of("\t\r\n") == std::string_view::npos; }

}  // namespace

std::vector<std::string> MailboxUidls(const std::string& dir, const std::vector<TMailFileEntry>& entries) {
  std::unordered_map<std::string, TIndexLine> index = ReadIndex(dir);
  std::vector<std::string> uidls(entries.size());
  bool changed = index.size() != entries.size();
  std::string text;
  text.reserve(entries.size() * 64);
  for (size_t i = 0; i < entries.size(); ++i) {
    const TMailFileEntry& e = entries[i];
    const std::string name = platform::ExtractFileName(e.path);
    const auto it = index.find(name);
    if (it != index.end() && it->second.size == e.identity.size && it->second.mtimeNs == e.identity.mtimeNs &&
        it->second.inode == e.identity.inode) {
      uidls[i] = it->second.uidl;
    } else {
      changed = true;
      if (!MailFileUidl(e.path, &uidls[i])) uidls[i].clear();
    }
    if (Indexable(name) && Indexable(uidls[i]))
      text += name + "\t" + std::to_string(e.identity.size) + "\t" + std::to_string(e.identity.mtimeNs) + "\t" +
              std::to_string(e.identity.inode) + "\t" + uidls[i] + "\r\n";
  }
  if (changed) {
    // A cache: written whole under a temporary name and renamed, without a sync of its own.
    const std::string path = dir + kMailboxIndexName, tmp = path + ".tmp";
    if (!platform::WriteFileNoSync(tmp, text) || !platform::RenameFile(tmp, path)) (void)platform::RemoveFile(tmp);
  }
  return uidls;
}

}  // namespace tolvane
