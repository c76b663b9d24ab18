#pragma once
// The local users of the system: the accounts file "Accounts.!!!" in MainDir, the one login check of every
// local server (`LoginID`), the users' rights, the decision whether a mail address belongs to a local mailbox,
// and two pieces of run-time state: the per-account mailbox locks of the POP3 server and the table of client
// addresses that recently logged in by POP3 (SMTP-after-POP3). Account 1 is the administrator; it always exists
// and receives the mail nobody else takes.
//
// Accounts file: INI text, one section per account named by its decimal ID, plus section "Common" with
// "UserIDMax" (the highest ID ever handed out; never lowered, so IDs are not reused). Only sections whose
// name is a decimal number starting with "1".."9" are accounts. Keys: "Username", "!Password", "Fullname",
// "NewsRead", "NewsPost", "Mailbox", "MailSend", "MailAddr", "Admin" ("1": may use the dashboard). Keys
// beginning with "!" are stored scrambled: EncryptString under (decimal ID + key phrase), written as upper-case
// hexadecimal. Every change is on disk before the operation returns.
//
// Stored password and its effect on LoginID: "" accepts any password; " " (a new account) and an unreadable
// entry (NoPasswordMarker) refuse every login; anything else must match exactly.
//
// Thread safety: every public method takes AccountsLock (re-entrant) for its whole run, so they may be called
// from any thread, and one operation may call another.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/IniFile.h"

namespace tolvane {

class TAccounts;

// The lock of the accounts object; re-entrant for the same thread. Order: AccountsLock -> LogLock; no other
// process-wide lock is taken inside it.
extern std::recursive_mutex AccountsLock;

// The process-wide accounts, created by the first LoadSettings and released at shut-down; null otherwise.
extern TAccounts* Accounts;

// Default of the key phrase ("accounts.keyphrase" in section "Setup"): 41 printable characters that every
// scrambled value depends on; it must not change once accounts files exist.
inline constexpr const char kDefaultAccountsKeyPhrase[] = "Tolvane:kE7#pQ2vZ9!mW4xR8&bN3@cT6$hJ1^yL5";

// BEL, NUL, CR, LF: what an empty, missing or undecryptable scrambled value reads as.
std::string NoPasswordMarker();

// Blanks and tabs removed at both ends; a leading "<" removed and the text cut before the first ">" after it.
std::string StripAddress(std::string_view text);

// Whether a user name is one of the directory names Tolvane uses itself ("Mail.Out", "News.Out", "News.Err",
// ..., and any of its directories that lies directly in MailsDir), which no account may take: its mailbox would
// be that directory.
bool IsReservedUserName(std::string_view name);

class TAccounts {
 public:
  // An account section name with its numeric ID, in file order.
  using TIdList = std::vector<std::pair<std::string, int32_t>>;

  // Opens (and keeps open) the accounts file at `fileName`; writes the default administrator when
  // "UserIDMax" is below 1. `keyPhrase` is the scrambling key phrase.
  TAccounts(std::string fileName, std::string keyPhrase);
  ~TAccounts();
  TAccounts(const TAccounts&) = delete;
  TAccounts& operator=(const TAccounts&) = delete;

  // Creates account `id` (-1: the next free ID) with a locked password and default names; returns the ID, or
  // -1 for an ID below 1 other than -1. An existing section of that ID is erased first.
  int32_t NewAccount(int32_t id = -1);
  // Erases the section of an ID that is not above UserIDMax. "UserIDMax" stays.
  bool DeleteAccount(int32_t id);
  // Writes the value (scrambled for "!" keys). Refuses, with a log line, a "Username" that is not a safe path
  // component and any plain value holding CR, LF or NUL. False when refused or not written.
  bool SetValue(int32_t id, std::string_view key, std::string_view value);
  // The value ("" when missing), unscrambled for "!" keys.
  std::string GetValue(int32_t id, std::string_view key);

  void SnapshotOfIDs(TIdList* list);
  // The first account (file order) whose user name equals `name` ignoring case; -1 when none or `name` is "".
  int32_t UserIDOf(std::string_view name);
  bool IsUnusedName(std::string_view name) { return UserIDOf(name) == -1; }
  // untrusted: name and password from a local client. The account ID, or -1 when the login is refused.
  // `fromLoopback`: the client connects from this machine. The administrator without a password (any password
  // accepted) is let in only then; from any other address it needs its password first.
  int32_t LoginID(std::string_view name, std::string_view password, bool fromLoopback = true);

  // MailsDir + user name + "/"; "" for an account without a user name or with one that is not a safe path
  // component (logged).
  std::string MailboxPath(int32_t id);
  // Whether the account has a mailbox; makes its directory exist, or removes it when empty if it has none.
  bool HasMailbox(int32_t id);
  // Takes (lock) or releases the POP3 mailbox lock of an account; false when already taken / not taken.
  bool LockMailbox(int32_t id, bool lock);

  // Whether the address is delivered locally, to *id, with *kind 0 (its own account), 1 (".invalid" domain,
  // the administrator) or 2 (local but no account with a mailbox: the administrator).
  bool IsLocalMailAddress(std::string_view address, int32_t* id, int* kind);
  bool IsLocalDomain(std::string_view domain);

  // SMTP-after-POP3: remembers a POP3 login of the IPv4 address; asks whether it has not expired yet.
  void LogAuthLogin(const std::string& address);
  bool IsAuthLoginValid(const std::string& address);

  std::string ScrambleValue(int32_t id, std::string_view plain) const;
  std::string UnscrambleValue(int32_t id, std::string_view stored) const;

  int32_t UserIDMax();

  // The longest user name accepted, in bytes.
  static constexpr size_t kMaxUserNameLength = 64;

  // --- The rules the account tools follow (operator commands, a future dialog). Each refusal gives its text.
  // A new account named `name`, with the rights of `modelId` when that is an account (0: none). -1 when refused,
  // also when the account should have a mailbox whose directory cannot be created (nothing is added then).
  int32_t AddAccount(std::string_view name, int32_t modelId, std::string* refusal);
  // Deletes an account unless it is the administrator or its mailbox still holds message files.
  bool RemoveAccount(int32_t id, std::string* refusal);
  // Sets one right ("NewsRead", "NewsPost", "Mailbox", "MailSend", "MailAddr", "Fullname", "Admin": "1" gives
  // the administrator's rights on the dashboard); a changed
  // "Mailbox" right is followed by HasMailbox. False (with the refusal) for another key, a refused value, or a
  // mailbox whose directory cannot be created (the right keeps its old value then).
  bool SetRight(int32_t id, std::string_view key, std::string_view value, std::string* refusal);
  // Whether the account should have a mailbox and its directory cannot be made (HasMailbox is called); the
  // refusal names the directory.
  bool MailboxMissing(int32_t id, std::string* refusal);
  // Whether the section of the ID is an account.
  bool Exists(int32_t id);

  // Logs the start-up warning when the administrator has no password and `othersAdmitted` (the IP access
  // rules let addresses other than loopback in, which cannot log in as the administrator then). Returns
  // whether it warned.
  bool WarnIfAdministratorOpen(bool othersAdmitted);

  // Tests: replaces the clock of the SMTP-after-POP3 table (Unix seconds).
  void SetClockForTests(std::function<int64_t()> clock);

 private:
  std::string KeyMaterial(int32_t id) const;
  // Number of files in the account's mailbox that readers take as mails.
  int MailFileCount(int32_t id);

  std::unique_ptr<TIniFile> file_;  // guarded by AccountsLock
  const std::string keyPhrase_;
  int32_t userIdMax_ = 0;                      // guarded by AccountsLock
  std::set<int32_t> mailboxLocks_;             // guarded by AccountsLock
  std::map<std::string, int64_t> pop3Logins_;  // guarded by AccountsLock: address -> expiry (Unix seconds)
  std::function<int64_t()> clock_;             // guarded by AccountsLock
};

}  // namespace tolvane
