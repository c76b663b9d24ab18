#include "accounts/Accounts.h"

#include <charconv>
#include <exception>

#include "accounts/StringCipher.h"
#include "core/Globals.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/PCRE.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"

namespace tolvane {

std::recursive_mutex AccountsLock;
TAccounts* Accounts = nullptr;

namespace {

using TGuard = std::lock_guard<std::recursive_mutex>;

constexpr const char* kCommon = "Common";
constexpr const char* kUserIdMax = "UserIDMax";

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A section name that is an account: a decimal number in [1, INT32_MAX] without sign or noise.
bool AccountSectionId(std::string_view name, int32_t* id) {
  // The first digit must be 1 to 9, so "Common", "0", "+5" and "007" are no accounts. This keeps
  // name and ID interchangeable, since sections are written with std::to_string.
  if (name.empty() || name[0] < '1' || name[0] > '9') return false;
  int32_t v = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  if (ec != std::errc() || end != name.data() + name.size()) return false;
  *id = v;
  return true;
}

bool IsRightKey(std::string_view key) {
  for (const char* k : {"NewsRead", "NewsPost", "Mailbox", "MailSend", "MailAddr", "Fullname", "Admin"})
    if (key == k) return true;
  return false;
}

std::string MailExtension() { return ReadSettingText("mail.ext.out"); }

}  // namespace

// The length is given because the text contains a NUL byte, at which a plain C string would end.
std::string NoPasswordMarker() { return std::string("\x07\0\r\n", 4); }

// Takes the address out of surrounding blanks and angle brackets: " <joe@host> " gives "joe@host".
// Without a closing ">" the rest of the text is kept.
std::string StripAddress(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (!text.empty() && text.front() == '<') {
    text.remove_prefix(1);
    size_t close = text.find('>');
    if (close != std::string_view::npos) text = text.substr(0, close);
  }
  return std::string(text);
}

// MailsDir must be set before this runs, because the administrator's mailbox directory is created
// at the end.
TAccounts::TAccounts(std::string fileName, std::string keyPhrase)
    : keyPhrase_(std::move(keyPhrase)), clock_([] { return platform::UnixNow(); }) {
  TGuard guard(AccountsLock);
  file_ = std::make_unique<TIniFile>(std::move(fileName), /*ownerOnly=*/true);  // holds the passwords
  userIdMax_ = file_->ReadInteger(kCommon, kUserIdMax, 0);
  // No valid highest ID means a new file, so the administrator is set up as account 1. NewAccount
  // raises the maximum to 1, and the values after it replace its defaults.
  if (userIdMax_ < 1) {
    userIdMax_ = 0;
    file_->WriteInteger(kCommon, kUserIdMax, userIdMax_);
    NewAccount(1);
    SetValue(1, "Username", "admin");
    SetValue(1, "!Password", "");
    SetValue(1, "Fullname", "Tolvane Administrator");
    SetValue(1, "NewsPost", ".*");
    SetValue(1, "NewsRead", ".*");
    SetValue(1, "Mailbox", "1");
    SetValue(1, "MailSend", "1");
  }
  HasMailbox(1);  // the administrator's mailbox always exists
}

TAccounts::~TAccounts() {
  TGuard guard(AccountsLock);
  file_.reset();
}

// The ID is part of the key, so accounts do not share one. A scrambled value moved to another
// account's section would be unscrambled with a different key.
std::string TAccounts::KeyMaterial(int32_t id) const { return std::to_string(id) + keyPhrase_; }

// The cipher's bytes are stored as two hex digits each, 0x3F as "3F", so that control characters
// and line breaks never reach the INI file.
std::string TAccounts::ScrambleValue(int32_t id, std::string_view plain) const {
  static const char kDigits[] = "0123456789ABCDEF";
  const std::string cipher = EncryptString(KeyMaterial(id), plain);
  std::string hex;
  hex.reserve(cipher.size() * 2);
  for (unsigned char c : cipher) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

// Every failure gives the marker and never an empty text, because an empty password would admit
// anyone. A missing entry, which is read as "", therefore locks the account.
std::string TAccounts::UnscrambleValue(int32_t id, std::string_view stored) const {
  std::string bytes;
  bytes.reserve(stored.size() / 2);
  for (size_t i = 0; i + 1 < stored.size(); i += 2) {
    const int hi = HexValue(stored[i]), lo = HexValue(stored[i + 1]);
    // A pair with a character that is not a hex digit becomes a zero byte, and an odd last digit
    // is ignored.
    bytes += static_cast<char>(hi < 0 || lo < 0 ? 0 : hi * 16 + lo);
  }
  if (bytes.empty()) return NoPasswordMarker();
  std::string plain;
  if (!DecryptString(KeyMaterial(id), bytes, &plain)) return NoPasswordMarker();
  return plain;
}

int32_t TAccounts::UserIDMax() {
  TGuard guard(AccountsLock);
  return userIdMax_;
}

// With -1 the new ID is one above the highest ever used. Deleting an account does not lower that
// maximum, so its ID is not handed out again this way.
int32_t TAccounts::NewAccount(int32_t id) {
  TGuard guard(AccountsLock);
  if (id == -1) id = userIdMax_ + 1;
  if (id < 1) return -1;
  const std::string section = std::to_string(id);
  // An ID in the used range may still have a section, whose old rights and addresses must not pass
  // to the new account.
  if (id <= userIdMax_) file_->EraseSection(section);
  SetValue(id, "Username", GetText("Accounts", "Newuser.Name", "newuser") + section);
  // A single space is the locked state: LoginID refuses the account until a password is set.
  SetValue(id, "!Password", " ");
  SetValue(id, "Fullname", GetText("Accounts", "Newuser.FullNameNr", "New User #") + section);
  if (id > userIdMax_) {
    userIdMax_ = id;
    file_->WriteInteger(kCommon, kUserIdMax, userIdMax_);
  }
  return id;
}

// Erases only the section. The checks for the administrator and for remaining mails, and the
// removal of the directory, are in RemoveAccount.
bool TAccounts::DeleteAccount(int32_t id) {
  TGuard guard(AccountsLock);
  if (id < 1 || id > userIdMax_) return false;
  return file_->EraseSection(std::to_string(id));
}

bool TAccounts::SetValue(int32_t id, std::string_view key, std::string_view value) {
  TGuard guard(AccountsLock);
  try {
    const bool scrambled = !key.empty() && key[0] == '!';
    if (!scrambled && value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      Log(kLogError, "Account.SetValue: line break in value of " + std::string(key) + " refused");
      return false;
    }
    if (SameText(key, "Username") &&
        (!platform::IsSafePathComponent(value) || value.size() > kMaxUserNameLength || IsReservedUserName(value))) {
      Log(kLogError, "Account.SetValue: user name \"" + std::string(value) +
                         "\" refused (it cannot be the name of a mailbox directory)");
      return false;
    }
    return file_->WriteString(std::to_string(id), key, scrambled ? ScrambleValue(id, value) : std::string(value));
  } catch (const std::exception& e) {
    Log(kLogError, std::string("Account.SetValue.Exception: ") + e.what());
    return false;
  }
}

// A missing key reads as "", but a missing key beginning with "!" reads as the no-password marker.
std::string TAccounts::GetValue(int32_t id, std::string_view key) {
  TGuard guard(AccountsLock);
  try {
    std::string v = file_->ReadString(std::to_string(id), key, "");
    if (!key.empty() && key[0] == '!') v = UnscrambleValue(id, v);
    return v;
  } catch (const std::exception& e) {
    Log(kLogError, std::string("Account.GetValue.Exception: ") + e.what());
    return {};
  }
}

// The list is a copy, so callers can change accounts while they go through it. If reading throws,
// it holds only what was collected so far.
void TAccounts::SnapshotOfIDs(TIdList* list) {
  TGuard guard(AccountsLock);
  list->clear();
  try {
    for (const std::string& name : file_->ReadSections()) {
      int32_t id = 0;
      if (AccountSectionId(name, &id)) list->emplace_back(name, id);
    }
  } catch (const std::exception& e) {
    Log(kLogError, std::string("Account.SnapshotOfIDs.Exception: ") + e.what());
  }
}

bool TAccounts::Exists(int32_t id) {
  TGuard guard(AccountsLock);
  TIdList ids;
  SnapshotOfIDs(&ids);
  for (const auto& [name, i] : ids)
    if (i == id) return true;
  return false;
}

// Compares with each account in the order of the file's sections and returns the first match, or
// -1.
int32_t TAccounts::UserIDOf(std::string_view name) {
  TGuard guard(AccountsLock);
  if (name.empty()) return -1;  // an account that lost its user name is nobody's login
  try {
    TIdList ids;
    SnapshotOfIDs(&ids);
    for (const auto& [section, id] : ids)
      if (SameText(GetValue(id, "Username"), name)) return id;
  } catch (const std::exception& e) {
    Log(kLogError, std::string("Account.UserIDOf.Exception: ") + e.what());
  }
  return -1;
}

bool IsReservedUserName(std::string_view name) {
  // The directories Tolvane keeps below MailsDir (the mail outbox by default) and the names of its own
  // directories anywhere, compared ignoring case: a mailbox of that name would read or fill them.
  for (const char* reserved : {"Mail.Out", "News.Out", "News.Err"})
    if (SameText(name, reserved)) return true;
  for (const std::string* dir : {&MainDir, &ScriptsDir, &ModulesDir, &LogsDir, &ServerDir, &GroupsDir, &MailsDir,
                                 &NewsOutDir, &MailOutDir, &NewsErrDir})
    if (!dir->empty() && !MailsDir.empty() && SameText(*dir, MailsDir + std::string(name) + "/")) return true;
  return false;
}

int32_t TAccounts::LoginID(std::string_view name, std::string_view password, bool fromLoopback) {
  TGuard guard(AccountsLock);
  const int32_t id = UserIDOf(name);
  if (id == -1) return -1;
  const std::string stored = GetValue(id, "!Password");
  if (stored == " " || stored == NoPasswordMarker()) return -1;
  if (stored.empty() && id == 1 && !fromLoopback) return -1;
  if (!stored.empty() && stored != password) return -1;
  return id;
}

std::string TAccounts::MailboxPath(int32_t id) {
  TGuard guard(AccountsLock);
  const std::string name = GetValue(id, "Username");
  if (name.empty()) return {};
  if (!platform::IsSafePathComponent(name) || IsReservedUserName(name)) {
    Log(kLogError, "Account " + std::to_string(id) + ": user name \"" + name +
                       "\" is not usable as a mailbox directory; the account has no mailbox");
    return {};
  }
  return MailsDir + name + "/";
}

// Besides answering, this creates the directory of an account with the right and tries to remove
// that of an account without it. Account 1 has the right whatever its "Mailbox" value says.
bool TAccounts::HasMailbox(int32_t id) {
  TGuard guard(AccountsLock);
  if (id < 1) return false;
  const std::string path = MailboxPath(id);
  if (id == 1 || GetValue(id, "Mailbox") == "1") {
    if (path.empty()) return false;
    // A failed creation is only logged and the answer stays true, as it tells of the right.
    // MailboxMissing looks at the directory itself.
    if (!platform::DirectoryExists(path) && !platform::ForceDirectories(path))
      Log(kLogError, "Mailbox directory " + path + " could not be created");
    return true;
  }
  if (!path.empty() && platform::DirectoryExists(path) && !platform::RemoveDirectory(path)) {
    std::string text = GetText("Accounts", "Mailbox_undeleteble", "Mailbox \"%s\" could not be deleted!");
    const size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, GetValue(id, "Username"));
    Log(kLogWarning, text);
  }
  return false;
}

// Does not wait: locking returns false if the mailbox is already locked, and unlocking returns
// false if it was not, so the caller must look at the result.
bool TAccounts::LockMailbox(int32_t id, bool lock) {
  TGuard guard(AccountsLock);
  if (lock) return mailboxLocks_.insert(id).second;
  return mailboxLocks_.erase(id) > 0;
}

// Returns whether the address is local, with the receiving account in id. The kind is 1 for a
// domain ending in ".invalid", 2 when the administrator stands in for an unknown user, else 0.
// Addresses listed in "MailAddr" go first, and only without such a match does the domain decide.
bool TAccounts::IsLocalMailAddress(std::string_view address, int32_t* id, int* kind) {
  TGuard guard(AccountsLock);
  const std::string addr = StripAddress(address);
  *kind = 0;
  *id = -1;
  bool result = false;

  TIdList ids;
  SnapshotOfIDs(&ids);
  for (const auto& [section, account] : ids) {
    // Accounts without a mailbox cannot receive mail, so their listed addresses are passed over.
    if (!HasMailbox(account)) continue;
    const std::string list = GetValue(account, "MailAddr");
    size_t pos = 0;
    while (pos < list.size()) {
      while (pos < list.size() && list[pos] == ' ') ++pos;
      size_t end = list.find(' ', pos);
      if (end == std::string::npos) end = list.size();
      // Only blanks were left at the end of the list.
      if (end == pos) break;
      if (SameText(std::string_view(list).substr(pos, end - pos), addr)) {
        result = true;
        *id = account;  // a later account listing the same address takes it
        break;
      }
      pos = end;
    }
  }
  if (*id != -1) return result;

  std::string localPart = addr, domain;
  bool local = false;
  const size_t at = addr.find('@');
  if (at == std::string::npos) {
    local = true;
  } else {
    localPart = addr.substr(0, at);
    domain = addr.substr(at + 1, 255);
    if (EndsWith(domain, ".invalid")) {
      local = true;
      *kind = 1;
    } else {
      local = IsLocalDomain(domain);
    }
  }
  if (local) {
    // For "nobody@box" the domain has no dot and is local. If there is no such user, the mail goes
    // to account 1 with kind 2, while "postmaster@box" goes there with kind 0.
    result = true;
    *id = UserIDOf(localPart);
    if (*id == -1 &&
        (localPart == "postmaster" || localPart == "abuse" || localPart == "usenet" || localPart == "news"))
      *id = 1;
    // A user without a mailbox is treated like an unknown one. An ID of -1 passes through
    // unharmed, since HasMailbox answers false below 1.
    if (*id != 1 && !HasMailbox(*id)) *id = -1;
    if (*id == -1) {
      *id = 1;
      if (*kind != 1) *kind = 2;
    }
  }
  return result;
}

bool TAccounts::IsLocalDomain(std::string_view domain) {
  TGuard guard(AccountsLock);
  if (domain.empty() || domain.find('.') == std::string_view::npos) return true;
  if (EndsWith(domain, ".invalid")) return true;
  const std::string setting = Settings.localMailIsLocalDomain.Get();
  if (setting.empty()) return false;
  // The parentheses make the anchors hold for every alternative: "a|b" becomes "^(a|b)$", where
  // "^a|b$" would also match longer names.
  const std::string expression = "^(" + setting + ")$";
  try {
    TPCRE re(false, kPcreCaseless);
    // An expression that cannot be used throws, which is logged below and makes the domain not
    // local.
    return re.Match(expression, domain);
  } catch (const std::exception& e) {
    std::string text = GetText("Log", "Error.LocalDomain_failed", "IsLocalDomain failed for %s: %s");
    size_t p = text.find("%s");
    if (p != std::string::npos) {
      text.replace(p, 2, expression);
      // The search goes on behind the inserted expression, so a "%s" inside it is not taken for
      // the second placeholder.
      p = text.find("%s", p + expression.size());
      if (p != std::string::npos) text.replace(p, 2, e.what());
    }
    Log(kLogError, text);
    return false;
  }
}

void TAccounts::LogAuthLogin(const std::string& address) {
  TGuard guard(AccountsLock);
  const int64_t now = clock_();
  // Stores when the login expires, not when it happened. At time 1000 with a period of 600 it is
  // valid up to and including 1600. A new login from the same address replaces the old time.
  pop3Logins_[address] = now + Settings.localSmtpAfterPop3Period;
  // Expired entries are dropped at each login, so addresses that never come back do not pile up.
  for (auto it = pop3Logins_.begin(); it != pop3Logins_.end();)
    it = it->second < now ? pop3Logins_.erase(it) : std::next(it);
}

bool TAccounts::IsAuthLoginValid(const std::string& address) {
  TGuard guard(AccountsLock);
  auto it = pop3Logins_.find(address);
  if (it == pop3Logins_.end()) return false;
  if (it->second < clock_()) {
    pop3Logins_.erase(it);
    return false;
  }
  return true;
}

// Replaces the time source of the login expiry, so that tests can move time without waiting.
void TAccounts::SetClockForTests(std::function<int64_t()> clock) {
  TGuard guard(AccountsLock);
  clock_ = std::move(clock);
}

// Counts files with the configured extension, in any case. The name must be longer than the
// extension, so a file called just ".msg" does not count.
int TAccounts::MailFileCount(int32_t id) {
  const std::string path = MailboxPath(id);
  if (path.empty() || !platform::DirectoryExists(path)) return 0;
  const std::string suffix = "." + MailExtension();
  int n = 0;
  for (const std::string& name : platform::ListDirectory(path))
    if (name.size() > suffix.size() && SameText(std::string_view(name).substr(name.size() - suffix.size()), suffix) &&
        platform::FileExists(path + name))
      ++n;
  return n;
}

int32_t TAccounts::AddAccount(std::string_view name, int32_t modelId, std::string* refusal) {
  TGuard guard(AccountsLock);
  if (!platform::IsSafePathComponent(name) || name.find_first_of("\r\n") != std::string_view::npos ||
      IsReservedUserName(name)) {
    *refusal = GetText("Accounts", "", "Username is not usable as a mailbox name!");
    return -1;
  }
  if (name.size() > kMaxUserNameLength) {
    *refusal = GetText("Accounts", "", "Username is too long (at most 64 bytes)!");
    return -1;
  }
  if (!IsUnusedName(name)) {
    *refusal = GetText("Accounts", "", "Username has to be unique!");
    return -1;
  }
  if (modelId > 0 && !Exists(modelId)) {
    *refusal = "No account " + std::to_string(modelId);
    return -1;
  }
  const int32_t id = NewAccount(-1);
  SetValue(id, "Username", name);
  if (modelId > 0)
    for (const char* key : {"NewsPost", "NewsRead", "Mailbox", "MailSend"}) SetValue(id, key, GetValue(modelId, key));
  if (MailboxMissing(id, refusal)) {
    DeleteAccount(id);
    return -1;
  }
  Log(kLogInfo, "Account " + std::to_string(id) + " \"" + PrintableForLog(name) + "\" added");
  return id;
}

bool TAccounts::RemoveAccount(int32_t id, std::string* refusal) {
  TGuard guard(AccountsLock);
  if (id == 1) {
    *refusal = GetText("Accounts", "", "Administrator-account can't be deleted!");
    return false;
  }
  if (!Exists(id)) {
    *refusal = "No account " + std::to_string(id);
    return false;
  }
  // This must come before the mailbox right is withdrawn below, as that step removes the
  // directory.
  if (MailFileCount(id) > 0) {
    *refusal = GetText("Accounts", "", "Account still has mails and can't be deleted!");
    return false;
  }
  const std::string name = GetValue(id, "Username");
  // With the right withdrawn, HasMailbox removes the directory. This has to happen before the
  // section is erased, because the path is built from the user name stored there.
  SetValue(id, "Mailbox", "0");
  HasMailbox(id);
  if (!DeleteAccount(id)) {
    *refusal = "The accounts file could not be written";
    return false;
  }
  Log(kLogInfo, "Account " + std::to_string(id) + " \"" + PrintableForLog(name) + "\" deleted");
  return true;
}

bool TAccounts::SetRight(int32_t id, std::string_view key, std::string_view value, std::string* refusal) {
  TGuard guard(AccountsLock);
  if (!IsRightKey(key)) {
    *refusal = "Unknown right " + std::string(key);
    return false;
  }
  if (!Exists(id)) {
    *refusal = "No account " + std::to_string(id);
    return false;
  }
  // The yes/no rights are stored as "1" or "0", whichever boolean word the caller used.
  std::string stored(value);
  if (key == "Mailbox" || key == "MailSend") {
    bool on = false;
    if (!ParseIniBool(value, &on)) {
      *refusal = std::string(key) + " takes 1/0, yes/no, true/false or on/off, not " + std::string(value);
      return false;
    }
    stored = on ? "1" : "0";
  }
  const std::string old = GetValue(id, key);
  if (!SetValue(id, key, stored)) {
    *refusal = "Value refused";
    return false;
  }
  if (key == "Mailbox" && MailboxMissing(id, refusal)) {
    SetValue(id, key, old);
    HasMailbox(id);
    return false;
  }
  return true;
}

// True only if the account should have a mailbox and its directory is not there. HasMailbox is
// called first because it tries to create the directory.
bool TAccounts::MailboxMissing(int32_t id, std::string* refusal) {
  TGuard guard(AccountsLock);
  const bool has = HasMailbox(id);
  if (id != 1 && GetValue(id, "Mailbox") != "1") return false;
  const std::string path = MailboxPath(id);
  if (has && platform::DirectoryExists(path)) return false;
  *refusal =
      "Mailbox directory " + (path.empty() ? "of account " + std::to_string(id) : path) + " could not be created";
  return true;
}

bool TAccounts::WarnIfAdministratorOpen(bool othersAdmitted) {
  TGuard guard(AccountsLock);
  if (!othersAdmitted || !GetValue(1, "!Password").empty()) return false;
  std::string text = GetText("Log", "Warning.AdminWithoutPassword",
                             "The administrator account has no password: it is accepted without one only from this "
                             "computer; set one with \"tolvanectl account passwd %s\"!");
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, GetValue(1, "Username"));
  Log(kLogWarning, text);
  return true;
}

}  // namespace tolvane
