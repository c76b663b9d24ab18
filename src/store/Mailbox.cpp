#include "store/Mailbox.h"

#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "core/Settings.h"
#include "core/Utils.h"
#include "platform/FileSystem.h"
#include "store/Article.h"

namespace tolvane {

std::string MailReadExtension() { return ReadSettingText("mail.ext.out"); }

std::vector<std::string> ListMailFiles(const std::string& dir, std::string_view extension) {
  const std::string suffix = "." + std::string(extension);
  std::vector<std::string> files;
  for (const std::string& name : platform::ListDirectory(dir)) {
    if (name.size() <= suffix.size() || name[0] == '.') continue;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    std::string path = dir + name;
    if (!platform::FileExists(path)) continue;  // not for a directory
    files.push_back(std::move(path));
  }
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

}  // namespace tolvane
