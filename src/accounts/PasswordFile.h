#pragma once
// The store of user names and passwords that Tolvane needs as a client: for remote news, POP3 and SMTP
// servers (under the server name), dial-up connections (under the connection name) and the numbered slots
// "$1", "$2", ... of scripts and the automation object.
//
// File "Password.!!!" in MainDir, one entry per line ("name=value", CR LF), loaded completely when the store
// is created and rewritten completely (atomically, mode 0600) after each change:
//   name  = EntryName(identifier): StrCrc32 of the identifier in base 32 over the store's own alphabet, least
//           significant five bits first, padded at the front with the filler character to 7 characters;
//   value = upper-case hexadecimal of EncryptString(MachineKey(), identifier TAB user TAB password).
// A user name or password of exactly "?" means "ask the user when needed"; empty user and password mean the
// server needs no login. Entries are never removed; clearing one stores empty values. Lines that are not
// entries are kept as they are.
//
// MachineKey() is built each time it is needed: host name, kernel version numbers, user name and a fixed word;
// "password.codebase" 1 puts a placeholder word in place of the user, 2 also in place of host and version.
// The alphabet, filler, placeholder words and fixed word are key material read from section "Setup" of the
// settings file when the store is created (TPasswordKeyMaterial); once entries exist they must not change.
//
// Thread safety: every public method may be called from any thread; the store serializes itself with its own
// lock. Asking the user (GetUsernamePassword) happens outside that lock. Passwords never reach the log.
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/IniFile.h"

namespace tolvane {

struct TPasswordKeyMaterial {
  std::string alphabet;            // 32 distinct letters and digits (case-insensitively distinct)
  std::string filler;              // one letter or digit outside the alphabet
  std::string hostPlaceholder;     // stands for host name (codebase 2) and user name (codebase 1 and 2)
  std::string versionPlaceholder;  // stands for the system version numbers (codebase 2)
  std::string fixedWord;           // ends every machine key

  static TPasswordKeyMaterial Defaults();
  // Reads the five "Setup" keys ("password.entryname.alphabet", "password.entryname.filler",
  // "password.machinekey.placeholder", "password.machinekey.placeholder.version",
  // "password.machinekey.fixedword"); a missing or invalid value gives the default (invalid ones with a
  // warning in the log).
  static TPasswordKeyMaterial FromSettings(const TIniFile& settings);
};

class TPasswordFile {
 public:
  // Creates both lists and loads `fileName` when it exists.
  explicit TPasswordFile(std::string fileName, TPasswordKeyMaterial material = TPasswordKeyMaterial::Defaults());
  TPasswordFile(const TPasswordFile&) = delete;
  TPasswordFile& operator=(const TPasswordFile&) = delete;

  std::string EntryName(std::string_view identifier) const;
  // Uses Settings.passwordCodebase as in force at the call.
  std::string MachineKey() const;

  // True with the stored user and password (both empty when there is no entry: no login needed). False with
  // both set to "?" when the entry cannot be decoded (other machine, user or codebase; damaged file).
  bool LoadEntry(const std::string& identifier, std::string* user, std::string* password);
  // toFile: sets the entry in the file list and rewrites "Password.!!!" (and forgets a value given for this run
  // only, which would hide the stored one); otherwise only for this run. False when it could not be stored.
  bool StoreEntry(bool toFile, const std::string& identifier, const std::string& password, const std::string& user);
  // LoadEntry, then asks (prompt service) for a user name or password of "?" and remembers the answers for the
  // rest of the run. False: no usable login (undecodable entry or question cancelled), the caller gives up.
  bool GetUsernamePassword(const std::string& identifier, std::string* user, std::string* password);

  // The two texts a configuration list shows for an entry: "{NONE}" for empty, "{ASK}" for "?", else "{SET}";
  // for identifiers beginning with "$" the user name itself in double quotes.
  static std::pair<std::string, std::string> DisplayTexts(const std::string& identifier, const std::string& user,
                                                          const std::string& password);
  // The configuration lines identifier + "," + user text + "," + password text: each dial-up connection
  // (sorted by name), then the slots "$1" to "$" + "MaxScriptPWNumber". Undecodable entries show "{NONE}".
  std::vector<std::string> ConfigurationLines(std::vector<std::string> dialupNames);

  // The logins stored in the file that decode with this machine key and are not cleared (empty user and
  // password): identifier and user name ("?" when it is to be asked), in file order. Never the passwords.
  std::vector<std::pair<std::string, std::string>> StoredLogins();

  const std::string& FileName() const { return fileName_; }

 private:
  // Name/value lines with case-insensitive name lookup; the order of the lines is kept.
  class TNameValueList {
   public:
    void SetLines(std::vector<std::string> lines) { lines_ = std::move(lines); }
    const std::vector<std::string>& Lines() const { return lines_; }
    bool Find(std::string_view name, std::string* value) const;
    void Set(std::string_view name, std::string_view value);
    void Remove(std::string_view name);

   private:
    int IndexOf(std::string_view name) const;
    std::vector<std::string> lines_;
  };

  bool SaveLocked();
  // The identifier, user and password of an entry's value; false when it does not decode.
  bool Decode(const std::string& hex, std::string* identifier, std::string* user, std::string* password) const;

  const std::string fileName_;
  const TPasswordKeyMaterial material_;
  mutable std::recursive_mutex lock_;
  TNameValueList fileList_;  // guarded by lock_: entries of the file
  TNameValueList tempList_;  // guarded by lock_: entries given or asked during this run, never written
};

// The process-wide password store: created by the first LoadSettings, released at shut-down.
extern TPasswordFile* PasswordFile;

}  // namespace tolvane
