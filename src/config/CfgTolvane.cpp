/*
 * Loads the server, group, pull, POP3 and SMTP lists from their files and answers questions about
 * them by index or name. Each list is published as an unchanging snapshot with its lookup tables:
 * Get hands out a shared pointer, Publish swaps in a new one, and a reader keeps the snapshot it
 * took. Since each query fetches the current snapshot, an index kept across a reload may name a
 * different entry. Servers are loaded before pulls, because LoadPulls looks them up. Per-server
 * settings are read from the ini files when asked for; thread counts and message numbers are kept
 * under CounterLock.
 */
#include "config/CfgTolvane.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

#include "core/Globals.h"
#include "core/IniFile.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/TextLines.h"
#include "core/Utils.h"
#include "platform/FileSystem.h"

namespace tolvane {

TCfgTolvane* CfgTolvane = nullptr;
TServerLoginLookup ServerLoginLookup = nullptr;

namespace {

// Upper limit for the "Threads" value of a Server.ini, whatever the file says.
constexpr int kMaxThreads = 4;
constexpr int32_t kMaxFileNumber = 99999998;
// Mail file numbers reserved by one write of "mail.number.lastused".
constexpr int64_t kMailNumberBlock = 64;
constexpr size_t kMaxDescription = 255;

// Without a comma find returns npos and substr takes the whole text, so "news.example,119" and
// "news.example" both give "news.example".
std::string CutAtComma(std::string_view s) { return std::string(s.substr(0, s.find(','))); }

// Names from list files go into log lines: control bytes become "?", the length is bounded.
std::string Printable(std::string_view s) {
  std::string out(s.substr(0, 200));
  // The cast matters where char is signed: bytes from 0x80 up would be negative, fall below 0x20
  // and be replaced along with the control bytes.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

void RefuseName(const char* what, std::string_view name, const std::string& file) {
  Log(kLogWarning, std::string("Refused ") + what + " name \"" + Printable(name) + "\" in " + file +
                       ": not usable as a directory name");
}

void CreateDir(const std::string& dir) {
  // A failure is only logged, so loading goes on and the entry stays in its list without a
  // directory.
  if (!platform::DirectoryExists(dir) && !platform::ForceDirectories(dir))
    Log(kLogError, "Could not create directory " + dir);
}

// The name goes into the path unchanged, so callers pass only names that IsSafePathComponent has
// accepted, either here or when the list was loaded.
std::string ServerIniPath(const std::string& dirName) { return ServerDir + dirName + "/Server.ini"; }

}  // namespace

TCfgTolvane::TCfgTolvane(std::vector<std::string> internalGroups) : internalGroups_(std::move(internalGroups)) {
  // Each slot gets an empty list before anything is loaded, so Get returns a usable list even for
  // a file whose loading threw.
  for (TListPtr& l : lists_) l = std::make_shared<const TList>();
  LoadAll();
}

// ---- Publishing ---------------------------------------------------------------------------------------------

TCfgTolvane::TListPtr TCfgTolvane::Get(TKind kind) const {
  // The lock covers only the copy of the pointer; the list itself never changes after publishing
  // and is read without a lock.
  std::lock_guard<std::mutex> guard(listsMutex_);
  return lists_[kind];
}

void TCfgTolvane::Publish(TKind kind, TListPtr list) {
  TListPtr old;
  {
    std::lock_guard<std::mutex> guard(listsMutex_);
    old = std::move(lists_[kind]);
    lists_[kind] = std::move(list);
  }
  // `old` is freed here, outside the lock, unless a reader still holds it.
}

TCfgTolvane::TListPtr TCfgTolvane::Build(TConfigList list, bool pulls) {
  auto out = std::make_shared<TList>();
  out->list = std::move(list);
  const TConfigList& l = out->list;
  for (int i = 0; i < l.Count(); ++i) {
    // emplace keeps an existing key, so of several entries with the same name in any case the
    // first one wins: "News" at 0 and "news" at 3 both resolve to 0.
    out->firstByName.emplace(LowerCase(l.Field(i, 0)), i);
    if (pulls) {
      const std::string group = LowerCase(l.Field(i, 0));
      out->pullGroups.insert(group);
      // The separator keeps server "a" with group "bc" apart from server "ab" with group "c".
      // PullExists must build its key in exactly this form.
      out->pullPairs.insert(LowerCase(l.Field(i, 1)) + "\n" + group);
    }
  }
  return out;
}

std::shared_ptr<const TConfigList> TCfgTolvane::ServerList() const {
  TListPtr l = Get(kServers);
  // The returned pointer addresses the inner list but shares ownership of the whole snapshot, so
  // the list stays valid as long as the caller holds it, even after a reload.
  return std::shared_ptr<const TConfigList>(l, &l->list);
}
std::shared_ptr<const TConfigList> TCfgTolvane::GroupList() const {
  TListPtr l = Get(kGroups);
  return std::shared_ptr<const TConfigList>(l, &l->list);
}
std::shared_ptr<const TConfigList> TCfgTolvane::PullList() const {
  TListPtr l = Get(kPulls);
  return std::shared_ptr<const TConfigList>(l, &l->list);
}
std::shared_ptr<const TConfigList> TCfgTolvane::Pop3List() const {
  TListPtr l = Get(kPop3);
  return std::shared_ptr<const TConfigList>(l, &l->list);
}
std::shared_ptr<const TConfigList> TCfgTolvane::SmtpList() const {
  TListPtr l = Get(kSmtp);
  return std::shared_ptr<const TConfigList>(l, &l->list);
}

// ---- Loading ------------------------------------------------------------------------------------------------

std::string TCfgTolvane::Pop3DirName(const std::string& name) {
  std::string d = name;
  // A POP3 name may contain slashes, but it must become a single directory level: "mail.example/2"
  // turns into "mail.example-2".
  std::replace(d.begin(), d.end(), '/', '-');
  return d;
}

TCfgTolvane::TListPtr TCfgTolvane::LoadServers(const std::string& file, bool pop3, bool createDirs) const {
  TConfigList list;
  list.LoadFromFile(MainDir + file);
  // Runs from the end because Delete moves the later entries down; going forward would skip the
  // entry after each deleted one.
  for (int i = list.Count() - 1; i >= 0; --i) {
    const std::string name = list.Field(i, 0);
    // For POP3 the converted name is tested, since that is what becomes the directory; a slash in
    // the list entry is therefore no reason to refuse it. Refused entries leave only the list in
    // memory, not the file.
    if (!platform::IsSafePathComponent(pop3 ? Pop3DirName(name) : name)) {
      RefuseName("server", name, file);
      list.Delete(i);
    }
  }
  if (createDirs)
    for (int i = 0; i < list.Count(); ++i) {
      const std::string name = list.Field(i, 0);
      CreateDir(ServerDir + (pop3 ? Pop3DirName(name) : name) + "/");
    }
  return Build(std::move(list), false);
}

void TCfgTolvane::LoadAll() {
  try {
    // Keeps two full loads from mixing their results. LoadGroups and LoadPulls run while it is
    // held and must not lock it again, as std::mutex is not recursive.
    std::lock_guard<std::mutex> guard(loadMutex_);
    Publish(kServers, LoadServers("Server.hst", false, true));
    // This and LoadPulls catch their own exceptions, so a failure there leaves the previous list
    // published and the remaining lists are still loaded.
    LoadGroups();
    LoadPulls();
    Publish(kPop3, LoadServers("SrvPOP3.hst", true, true));
    // "admin" is the local user Pop3LocalUser falls back to, so this directory is made whatever
    // the POP3 list holds.
    CreateDir(MailsDir + "admin/");
    Publish(kSmtp, LoadServers("SrvSMTP.hst", false, true));
  } catch (const std::exception& e) {
    Log(kLogError, std::string("TCfgTolvane.LoadAll.Exception: ") + e.what());
  }
}

void TCfgTolvane::LoadGroups() {
  try {
    const std::string file = MainDir + "Groups.hst";
    TConfigList list;
    list.LoadFromFile(file);
    const int before = list.Count();
    for (const std::string& g : internalGroups_) list.Add(g);
    // The file is written only when the internal groups made the list longer, and before unusable
    // names are removed, so refused lines remain in the file.
    if (list.Count() != before && !list.SaveToFile(file)) Log(kLogError, "Could not write " + file);
    for (int i = list.Count() - 1; i >= 0; --i) {
      const std::string name = list.Field(i, 0);
      if (!platform::IsSafePathComponent(name)) {
        RefuseName("group", name, "Groups.hst");
        list.Delete(i);
      }
    }
    // The directories are made before the list is published, so a reader that sees a new group
    // does not arrive ahead of its directory.
    for (int i = 0; i < list.Count(); ++i) CreateDir(GroupsDir + list.Field(i, 0) + "/");
    Publish(kGroups, Build(std::move(list), false));
  } catch (const std::exception& e) {
    Log(kLogError, std::string("TCfgTolvane.LoadGroups.Exception: ") + e.what());
  }
}

void TCfgTolvane::LoadPulls() {
  try {
    TConfigList list;
    list.LoadFromFile(MainDir + "Pulls.hst");
    for (int i = list.Count() - 1; i >= 0; --i) {
      const std::string group = list.Field(i, 0), server = list.Field(i, 1);
      if (!platform::IsSafePathComponent(group)) {
        RefuseName("group", group, "Pulls.hst");
        list.Delete(i);
      } else if (!platform::IsSafePathComponent(server)) {
        RefuseName("server", server, "Pulls.hst");
        list.Delete(i);
      } else if (IndexOf(kServers, server, false) < 0) {
        // Such a pull is only reported and stays in the list, unlike one whose name cannot be a
        // directory. The check runs against the server list published last, which is why LoadAll
        // publishes the servers first.
        Log(kLogWarning,
            "Pulls.hst: " + Printable(list.Line(i)) + ": server " + Printable(server) + " is not in Server.hst");
      }
    }
    Publish(kPulls, Build(std::move(list), true));
  } catch (const std::exception& e) {
    Log(kLogError, std::string("TCfgTolvane.LoadPulls.Exception: ") + e.what());
  }
}

// ---- Shared helpers -----------------------------------------------------------------------------------------

int TCfgTolvane::IndexOf(TKind kind, std::string_view name, bool cutAtComma) const {
  // With cutAtComma a "name,port" text finds its server too: "News.Example,119" is looked up as
  // "news.example".
  const std::string key = LowerCase(cutAtComma ? CutAtComma(name) : std::string(name));
  // An empty name is never found, even if a line of the list has an empty first field.
  if (key.empty()) return -1;
  TListPtr l = Get(kind);
  auto it = l->firstByName.find(key);
  return it == l->firstByName.end() ? -1 : it->second;
}

bool TCfgTolvane::LoginOf(const std::string& identifier, std::string* user, std::string* password) const {
  // Both outputs are cleared first, so a caller cannot go on with a login left over from an
  // earlier call when this one finds none.
  user->clear();
  password->clear();
  if (identifier.empty()) return false;
  if (ServerLoginLookup == nullptr) return true;  // without a password store there is no entry: no login
  return ServerLoginLookup(identifier, user, password);
}

// ---- News servers -------------------------------------------------------------------------------------------

int TCfgTolvane::ServerCount() const { return Get(kServers)->list.Count(); }
std::string TCfgTolvane::ServerName(int index) const { return Get(kServers)->list.Field(index, 0); }
std::string TCfgTolvane::ServerPort(int index) const {
  std::string port = Get(kServers)->list.Field(index, 1);
  // A line without a port gives the service name instead of a number, so callers must be able to
  // resolve both.
  return port.empty() ? "nntp" : port;
}
std::string TCfgTolvane::ServerPath(int index) const {
  std::string name = ServerName(index);
  // Without this test an index that has no name would give ServerDir + "/", a path that belongs to
  // no server.
  return name.empty() ? std::string() : ServerDir + name + "/";
}
int TCfgTolvane::ServerIndex(std::string_view name) const { return IndexOf(kServers, name, true); }

bool TCfgTolvane::ServerUserPassword(int index, std::string* user, std::string* password) const {
  return LoginOf(ServerName(index), user, password);
}

bool TCfgTolvane::ServerIsReadOnly(std::string_view name) const {
  const std::string n(name);
  if (!platform::IsSafePathComponent(n)) return false;  // untrusted: pull lines, callers' names
  const std::string ini = ServerIniPath(n);
  if (!platform::FileExists(ini)) return false;
  // Only the value 1 makes a server read-only; a missing file, a missing key or another number
  // leaves it open for posting.
  return TIniFile(ini).ReadInteger("Setup", "ReadOnly", 0) == 1;
}

int TCfgTolvane::ServerAllowedThreads(int index, bool limitByJobs) const {
  const std::string name = ServerName(index);
  // One thread is the value for a server without a Server.ini. With the file, "Threads" is limited
  // to 0 to 4: 9 becomes 4, -2 becomes 0, and 0 makes ServerThreadEnter refuse every thread.
  int threads = 1;
  if (!name.empty()) {
    const std::string ini = ServerIniPath(name);
    if (platform::FileExists(ini))
      threads = std::clamp(TIniFile(ini).ReadInteger("Pull", "Threads", 1), 0, kMaxThreads);
  }
  if (limitByJobs) {
    // The counter is copied under the lock and called after its release, so it may query this
    // object, whose Get takes the same non-recursive mutex.
    std::function<int(const std::string&)> counter;
    {
      std::lock_guard<std::mutex> guard(listsMutex_);
      counter = queuedJobs_;
    }
    // Without a counter or a server name there are no jobs, so the limited result is 0. With 4
    // threads allowed and 2 jobs queued it is 2.
    const int jobs = counter && !name.empty() ? counter(name) : 0;
    threads = std::min(threads, std::max(jobs, 0));
  }
  return threads;
}

bool TCfgTolvane::ServerThreadEnter(int index) {
  const std::string name = ServerName(index);
  if (name.empty()) return false;
  const int allowed = ServerAllowedThreads(index, false);  // file read outside CounterLock
  // Test and increment happen under one hold of the lock, so two threads cannot both take the last
  // place: with 2 allowed and 1 running, one gets true and the other then finds 2 and gets false.
  // Each true must be matched by one ServerThreadLeave.
  std::lock_guard<std::recursive_mutex> guard(CounterLock);
  int i = running_.Find(name);
  if (i < 0) i = running_.Add(name);
  const int32_t count = running_.Object(i);
  if (count >= allowed) return false;
  running_.SetObject(i, count + 1);
  return true;
}

void TCfgTolvane::ServerThreadLeave(int index) {
  const std::string name = ServerName(index);
  std::lock_guard<std::recursive_mutex> guard(CounterLock);
  const int i = running_.Find(name);
  // A leave without a matching enter changes nothing, so the count cannot go below 0 and allow
  // extra threads later.
  if (i >= 0 && running_.Object(i) > 0) running_.SetObject(i, running_.Object(i) - 1);
}

int TCfgTolvane::ServerThreadCount(int index) const {
  const std::string name = ServerName(index);
  std::lock_guard<std::recursive_mutex> guard(CounterLock);
  return running_.Object(running_.Find(name));
}

void TCfgTolvane::SetQueuedJobsCounter(std::function<int(const std::string& server)> counter) {
  // The same mutex guards the copy made in ServerAllowedThreads, so the counter can be replaced
  // while other threads are asking.
  std::lock_guard<std::mutex> guard(listsMutex_);
  queuedJobs_ = std::move(counter);
}

// ---- "Server.ini" time-outs --------------------------------------------------------------------------------

namespace {
int TimeoutOf(const std::string& serverPath, const char* key, int global) {
  if (serverPath.empty()) return global;
  const std::string ini = serverPath + "Server.ini";
  if (!platform::FileExists(ini)) return global;
  // Read as text and parsed here so that a damaged value falls back to the global setting instead
  // of counting as a number.
  const std::string v = TIniFile(ini).ReadString("Setup", key, "");
  int32_t seconds = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
  // from_chars stops at the first character that does not fit, so the end must be reached as well:
  // "30" gives 30, while "30s", an empty value or one too large for 32 bits gives the global
  // time-out. 0 and negative numbers are taken as they stand.
  return v.empty() || ec != std::errc() || end != v.data() + v.size() ? global : seconds;
}
}  // namespace

int TCfgTolvane::RemoteTimeoutConnect(const std::string& serverPath) {
  return TimeoutOf(serverPath, "RemoteTimeoutConnect", Settings.remoteTimeoutConnect);
}

int TCfgTolvane::RemoteTimeoutCommand(const std::string& serverPath) {
  return TimeoutOf(serverPath, "RemoteTimeoutCommand", Settings.remoteTimeoutCommand);
}

std::string TCfgTolvane::ServerTlsValue(const TIniFile& ini, const std::string& protocol, const char* key,
                                        const std::string& def) {
  // The presence of the key in the protocol's section decides, not its value; only when it is
  // absent there does "Setup" apply, and after that the default.
  if (!protocol.empty() && ini.ValueExists(protocol, key)) return ini.ReadString(protocol, key, def);
  return ini.ReadString("Setup", key, def);
}

// ---- Groups -------------------------------------------------------------------------------------------------

int TCfgTolvane::GroupCount() const { return Get(kGroups)->list.Count(); }
std::string TCfgTolvane::GroupName(int index) const { return Get(kGroups)->list.Field(index, 0); }
std::string TCfgTolvane::GroupPath(int index) const {
  std::string name = GroupName(index);
  return name.empty() ? std::string() : GroupsDir + name + "/";
}
int TCfgTolvane::GroupIndex(std::string_view name) const { return IndexOf(kGroups, name, false); }

// ---- Pulls --------------------------------------------------------------------------------------------------

int TCfgTolvane::PullCount() const { return Get(kPulls)->list.Count(); }
std::string TCfgTolvane::PullGroup(int index) const { return Get(kPulls)->list.Field(index, 0); }
std::string TCfgTolvane::PullServer(int index) const { return Get(kPulls)->list.Field(index, 1); }

bool TCfgTolvane::HasPull(std::string_view group) const { return Get(kPulls)->pullGroups.count(LowerCase(group)) > 0; }

bool TCfgTolvane::PullExists(std::string_view server, std::string_view group) const {
  // Server first, then group, both in lower case, as Build stores them; the order is the reverse
  // of the fields in the pull list.
  return Get(kPulls)->pullPairs.count(LowerCase(server) + "\n" + LowerCase(group)) > 0;
}

bool TCfgTolvane::MayPostVia(std::string_view server, std::string_view group) const {
  return !ServerIsReadOnly(server) && PullExists(server, group);
}

// ---- POP3 and SMTP servers ----------------------------------------------------------------------------------

int TCfgTolvane::Pop3Count() const { return Get(kPop3)->list.Count(); }
std::string TCfgTolvane::Pop3Name(int index) const { return Get(kPop3)->list.Field(index, 0); }
std::string TCfgTolvane::Pop3Port(int index) const {
  std::string port = Get(kPop3)->list.Field(index, 1);
  return port.empty() ? "pop3" : port;
}
std::string TCfgTolvane::Pop3Path(int index) const {
  std::string name = Pop3Name(index);
  // Uses the same conversion as LoadServers, so the path matches the directory made at loading.
  return name.empty() ? std::string() : ServerDir + Pop3DirName(name) + "/";
}
int TCfgTolvane::Pop3Index(std::string_view name) const { return IndexOf(kPop3, name, true); }
bool TCfgTolvane::Pop3UserPassword(int index, std::string* user, std::string* password) const {
  return LoginOf(Pop3Name(index), user, password);
}
std::string TCfgTolvane::Pop3LocalUser(int index) const {
  const std::string path = Pop3Path(index);
  return path.empty() ? "admin" : TIniFile(path + "Server.ini").ReadString("POP3", "LocalUser", "admin");
}
std::string TCfgTolvane::Pop3FilterSection(int index) const {
  const std::string path = Pop3Path(index);
  return path.empty() ? "*" : TIniFile(path + "Server.ini").ReadString("POP3", "FilterSection", "*");
}

bool TCfgTolvane::Pop3LeaveOnServer(int index) const {
  const std::string path = Pop3Path(index);
  // "?" stands for "not set", so a missing value and anything other than "0" or "1" fall through
  // to the global setting.
  const std::string v = path.empty() ? "?" : TIniFile(path + "Server.ini").ReadString("POP3", "LeaveOnServer", "?");
  if (v == "1") return true;
  if (v == "0") return false;
  return Settings.mailLeaveOnServer;
}

int TCfgTolvane::SmtpCount() const { return Get(kSmtp)->list.Count(); }
std::string TCfgTolvane::SmtpName(int index) const { return Get(kSmtp)->list.Field(index, 0); }
std::string TCfgTolvane::SmtpPort(int index) const {
  std::string port = Get(kSmtp)->list.Field(index, 1);
  return port.empty() ? "smtp" : port;
}
std::string TCfgTolvane::SmtpPath(int index) const {
  std::string name = SmtpName(index);
  return name.empty() ? std::string() : ServerDir + name + "/";
}
int TCfgTolvane::SmtpIndex(std::string_view name) const { return IndexOf(kSmtp, name, true); }
bool TCfgTolvane::SmtpUserPassword(int index, std::string* user, std::string* password) const {
  return LoginOf(SmtpName(index), user, password);
}

bool TCfgTolvane::SmtpNeedsAuth(int index) const {
  const std::string path = SmtpPath(index);
  return !path.empty() && TIniFile(path + "Server.ini").ReadString("SMTP", "AUTH", "0") == "1";
}

// ---- Posting server -----------------------------------------------------------------------------------------

namespace {
// The "data.ini" files of groups asked for their posting server, one object per path: a read costs a stat
// (the object rereads the file when it changed) instead of opening and reading the file each time.
std::shared_ptr<TIniFile> GroupIniFile(const std::string& path) {
  constexpr size_t kMaxKept = 1024;
  static std::mutex lock;
  static std::map<std::string, std::shared_ptr<TIniFile>> files;  // guarded by lock
  std::lock_guard<std::mutex> guard(lock);
  const auto it = files.find(path);
  if (it != files.end()) return it->second;
  // A full map is emptied as a whole instead of tracking which entry is oldest. Callers that still
  // hold an object keep it through their shared pointer.
  if (files.size() >= kMaxKept) files.clear();
  return files.emplace(path, std::make_shared<TIniFile>(path)).first->second;
}
}  // namespace

std::vector<std::string> TCfgTolvane::WarnUnmatchedServerFilter(std::string_view serverList) const {
  std::vector<std::string> unmatched;
  // The three snapshots are taken once, so all entries are compared with the same lists even if a
  // reload happens meanwhile. The default ports below are in the same order.
  const TListPtr lists[] = {Get(kServers), Get(kPop3), Get(kSmtp)};
  const char* defaultPorts[] = {"nntp", "pop3", "smtp"};
  // The last entry has no semicolon after it: end is then set to the text's size and start moves
  // past it, which ends the loop. A trailing semicolon gives one more, empty entry, which is
  // skipped.
  for (size_t start = 0; start <= serverList.size();) {
    size_t end = serverList.find(';', start);
    if (end == std::string_view::npos) end = serverList.size();
    const std::string entry = LowerCase(TrimWhSpace(serverList.substr(start, end - start)));
    start = end + 1;
    if (entry.empty()) continue;
    bool found = false;
    // An entry must name the port too. "news.example,nntp" matches a news server line without a
    // port, because the default is filled in; "news.example" alone matches nothing.
    for (int k = 0; k < 3 && !found; ++k) {
      const TConfigList& l = lists[k]->list;
      for (int i = 0; i < l.Count() && !found; ++i)
        found = LowerCase(l.Field(i, 0) + "," + l.Field(i, 1, defaultPorts[k])) == entry;
    }
    if (found) continue;
    Log(kLogWarning, "Server list entry \"" + Printable(entry) +
                         "\" matches no server (entries are name,port as in Server.hst, SrvPOP3.hst, SrvSMTP.hst)");
    // Callers get the entry trimmed and in lower case, not as it was written.
    unmatched.push_back(entry);
  }
  return unmatched;
}

std::string TCfgTolvane::PostServer(std::string_view group, std::string* note) const {
  const std::string preferred = CutAtComma(Settings.preferredPostServer.Get());
  std::string groupSpecified;
  // The group name becomes part of a path, so an unusable one skips the file and simply has no
  // group-specified server.
  if (platform::IsSafePathComponent(group)) {
    // A missing file reads as no value.
    groupSpecified =
        CutAtComma(GroupIniFile(GroupsDir + std::string(group) + "/data.ini")->ReadString("Setup", "postserver", ""));
  }
  std::string result;
  std::string why = "(" + GetText("Log", "", "no pullserver, maybe local") + ")";
  // Choice among the group's pull servers by rank: the group-specified one, then the preferred
  // one, then the first in the list. With pulls A, B and C, B preferred and C group-specified, A
  // is taken first, B replaces it and C ends the search.
  TListPtr pulls = Get(kPulls);
  const TConfigList& l = pulls->list;
  const std::string lowerGroup = LowerCase(group);
  for (int i = 0; i < l.Count(); ++i) {
    if (LowerCase(l.Field(i, 0)) != lowerGroup) continue;
    const std::string server = l.Field(i, 1);
    // Read-only servers are left out before any ranking, so even a group-specified or preferred
    // one is not chosen. If no server remains, the result is empty and the initial note stands.
    if (ServerIsReadOnly(server)) continue;
    if (!groupSpecified.empty() && server == groupSpecified) {
      result = server;
      why = " (" + GetText("Log", "", "is group-specified postserver") + ")";
      break;
    }
    if (!preferred.empty() && server == preferred) {
      result = server;
      why = " (" + GetText("Log", "", "is preferred postserver") + ")";
      // The search may stop here only if no group-specified server is set, since a later line
      // could still name that one.
      if (groupSpecified.empty()) break;
    } else if (result.empty()) {
      result = server;
      why = " (" + GetText("Log", "", "is a pullserver for group") + ")";
      // Stops at the first usable server when nothing of higher rank is configured; otherwise it
      // is kept as a fallback while the search goes on.
      if (groupSpecified.empty() && preferred.empty()) break;
    }
  }
  Log(kLogDebug, std::string(group) + "->" + result + why);
  if (note) *note = why;
  return result;
}

// ---- Global lists -------------------------------------------------------------------------------------------

std::string TCfgTolvane::GroupDescription(std::string_view group) const {
  try {
    std::string text;
    {
      // The lock covers only the reading of the file; the search below works on the copy, so a
      // long list does not block other users of the global lists.
      std::lock_guard<std::recursive_mutex> guard(GlobalListsLock);
      if (!platform::ReadFileText(ServerDir + "alldescs.txt", &text)) return {};
    }
    const std::string lowerGroup = LowerCase(group);
    std::string description;
    ForEachLfLine(text, [&](std::string_view line) {
      const size_t sep = line.find_first_of(" \t");
      // The length is compared first, so most lines are passed over without a lower-case copy.
      // Returning true goes on to the next line, false ends the search.
      if (sep == std::string_view::npos || sep != group.size() || LowerCase(line.substr(0, sep)) != lowerGroup)
        return true;
      // Takes at most 255 bytes after the single separator found above; further blanks or tabs
      // stay part of the description.
      description = line.substr(sep + 1, kMaxDescription);
      return false;
    });
    return description;
  } catch (const std::exception&) {
    return {};
  }
}

void TCfgTolvane::SetGlobalListsChanged() {
  std::lock_guard<std::recursive_mutex> guard(GlobalListsLock);
  SettingsFile().WriteInteger("Marker", "GlobalList", 1);
}

void TCfgTolvane::SetGlobalListsUpToDate() {
  std::lock_guard<std::recursive_mutex> guard(GlobalListsLock);
  SettingsFile().WriteInteger("Marker", "GlobalList", 0);
}

bool TCfgTolvane::GlobalListsChanged() const {
  std::lock_guard<std::recursive_mutex> guard(GlobalListsLock);
  // A missing marker reads as 1, so lists that were never marked up to date count as changed.
  return SettingsFile().ReadInteger("Marker", "GlobalList", 1) != 0;
}

// ---- Message file names -------------------------------------------------------------------------------------

std::string TCfgTolvane::NewMessageFileName(const std::string& dir, const std::string& kind) {
  // Held for the whole method, so two callers cannot be given the same number.
  std::lock_guard<std::recursive_mutex> guard(CounterLock);
  TIniFile& ini = SettingsFile();
  const std::string numberKey = kind + ".number.lastused";
  const std::string ext = ReadSettingText(kind + ".ext.in");
  // The stored value is read again at each call; if it differs from the end of the reserved block,
  // the block is given up and numbering continues from the stored value.
  const int32_t stored = ini.ReadInteger("Setup", numberKey, 0);
  TNumberBlock& block = numberBlocks_[kind];
  // Inside a reserved block (and nobody changed the stored value) the next number is taken without a write.
  const bool inBlock = block.reservedUpTo == stored && block.lastUsed < stored;
  const int32_t previous = block.lastUsed;
  // With "mail" stored as 100 and no matching block, the first call takes 101 and stores 164. The
  // calls up to 164 need no write, and the next one takes 165 and stores 228. After a restart
  // within the block, numbering goes on from 165 and the unused numbers are skipped.
  int64_t number = static_cast<int64_t>(inBlock ? previous : stored) + 1;
  std::string name = dir + std::to_string(number) + "." + ext;
  // Bounded: every number from 1 to the limit is tried at most once.
  for (int64_t tries = 0; platform::FileExists(name) && tries <= kMaxFileNumber; ++tries) {
    ++number;
    if (number > kMaxFileNumber) number = 1;
    name = dir + std::to_string(number) + "." + ext;
  }
  // Remembered although the file is not created here, so the next call moves on even if the caller
  // has not written this file yet.
  block.lastUsed = static_cast<int32_t>(number);
  // A new reservation is also needed when existing files pushed the number past the end of the
  // block, or when it started again at 1 and so is no longer above the previous one.
  if (!inBlock || number <= previous || number > stored) {
    // Mail files come several per SMTP mail, each synced: their numbers are reserved kMailNumberBlock at a time,
    // so the settings file is rewritten once per block. The stored value never lies below a number handed out.
    const int64_t reserve = kind == "mail" ? kMailNumberBlock : 1;
    block.reservedUpTo = static_cast<int32_t>(std::min<int64_t>(number + reserve - 1, kMaxFileNumber + 1));
    ini.WriteInteger("Setup", numberKey, block.reservedUpTo);
  }
  return name;
}

}  // namespace tolvane
