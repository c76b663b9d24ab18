/*
 * Keeps logins as encrypted name/value lines in two lists: one mirrors the file on disk, the other
 * holds values for the current run. A lookup turns the identifier into a short line name, tries
 * the run's list before the file's list, then decrypts the hexadecimal value and splits it at its
 * tabs. Storing goes the opposite way, and a change to the file's list counts only once the whole
 * file has been written. Both directions rebuild the machine key from the current settings, so a
 * value decodes only under the conditions it was stored with. One lock guards the two lists;
 * prompts are made after it has been released.
 */
#include "accounts/PasswordFile.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <exception>

#include "accounts/StringCipher.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Prompt.h"
#include "core/Settings.h"
#include "core/TextLines.h"
#include "core/Utils.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"

namespace tolvane {

TPasswordFile* PasswordFile = nullptr;

namespace {

// A 32-bit checksum cut into five-bit digits needs at most seven of them (7 * 5 = 35), so padding
// to this length makes all names equally long.
constexpr size_t kMinNameLength = 7;
// Applied by Decode, in bytes: a longer password in the plain text comes back as its first 255.
constexpr size_t kMaxPasswordLength = 255;

bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// EntryName picks characters with a five-bit index, hence exactly 32. The comparison ignores case
// because the lists look names up that way: with both "a" and "A" in the alphabet, two different
// checksums could find the same line.
bool ValidAlphabet(const std::string& a) {
  if (a.size() != 32) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!IsAlnum(a[i])) return false;
    for (size_t j = 0; j < i; ++j)
      if (SameText(a.substr(i, 1), a.substr(j, 1))) return false;
  }
  return true;
}

// The test for empty is needed on its own, since all_of is true for an empty range.
bool ValidWord(const std::string& w) { return !w.empty() && std::all_of(w.begin(), w.end(), IsAlnum); }

std::string ToHexUpper(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// untrusted: the value field of "Password.!!!". False for odd lengths and non-hexadecimal pairs.
bool FromHex(std::string_view hex, std::string* out) {
  // An even length also guarantees that the pair read at i lies inside the text. Empty input
  // passes and gives empty bytes.
  if (hex.size() % 2 != 0) return false;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    // from_chars stops without an error at the first character it can't use: "1G" yields 1 with
    // end one character early. Comparing end with the pair's end rejects such a half-read pair.
    if (ec != std::errc() || end != hex.data() + i + 2) return false;
    bytes += static_cast<char>(v);
  }
  *out = std::move(bytes);
  return true;
}

std::string HexNoLeadingZeros(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%X", static_cast<unsigned>(v));
  return buf;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

// ---- Key material -------------------------------------------------------------------------------------------

TPasswordKeyMaterial TPasswordKeyMaterial::Defaults() {
  return {"ABCDEFGHJKLMNPQRSTUVWXYZ23456789", "0", "Common", "AnyOS", "Tolvane"};
}

TPasswordKeyMaterial TPasswordKeyMaterial::FromSettings(const TIniFile& settings) {
  TPasswordKeyMaterial m = Defaults();
  // A field changes only when its key exists and the value passes its check, so each field keeps
  // its default independently of the others.
  auto read = [&settings](const char* key, std::string* field, auto valid) {
    if (!settings.ValueExists("Setup", key)) return;
    std::string v = settings.ReadString("Setup", key, *field);
    if (valid(v))
      *field = v;
    else
      Log(kLogWarning, std::string("Invalid ") + key + "-setting in Tolvane.ini!");
  };
  read("password.entryname.alphabet", &m.alphabet, ValidAlphabet);
  // Taken after the alphabet has been read, so that the filler is checked against the alphabet in
  // force and not against the default one. The two reads must stay in this order.
  const std::string alphabet = m.alphabet;
  read("password.entryname.filler", &m.filler, [&alphabet](const std::string& f) {
    if (f.size() != 1 || !IsAlnum(f[0])) return false;
    for (char c : alphabet)
      if (SameText(std::string_view(&c, 1), f)) return false;
    return true;
  });
  read("password.machinekey.placeholder", &m.hostPlaceholder, ValidWord);
  read("password.machinekey.placeholder.version", &m.versionPlaceholder, ValidWord);
  read("password.machinekey.fixedword", &m.fixedWord, ValidWord);
  return m;
}

// ---- Name/value list ----------------------------------------------------------------------------------------

int TPasswordFile::TNameValueList::IndexOf(std::string_view name) const {
  // The first matching line wins. Lines without "=" can't match, which is how foreign lines
  // survive in the list untouched.
  for (size_t i = 0; i < lines_.size(); ++i) {
    const std::string& line = lines_[i];
    size_t eq = line.find('=');
    if (eq != std::string::npos && SameText(std::string_view(line).substr(0, eq), name)) return static_cast<int>(i);
  }
  return -1;
}

bool TPasswordFile::TNameValueList::Find(std::string_view name, std::string* value) const {
  // The value starts after the first "=", so further equals signs belong to it.
  int i = IndexOf(name);
  if (i < 0) return false;
  *value = lines_[i].substr(lines_[i].find('=') + 1);
  return true;
}

void TPasswordFile::TNameValueList::Set(std::string_view name, std::string_view value) {
  std::string line = std::string(name) + "=" + std::string(value);
  // A known name is replaced where it stands and a new one goes to the end, which keeps the order
  // of the file's other lines.
  int i = IndexOf(name);
  if (i < 0)
    lines_.push_back(std::move(line));
  else
    lines_[i] = std::move(line);
}

void TPasswordFile::TNameValueList::Remove(std::string_view name) {
  const int i = IndexOf(name);
  if (i >= 0) lines_.erase(lines_.begin() + i);
}

// ---- Store --------------------------------------------------------------------------------------------------

namespace {
// A store with an unusable alphabet or filler would name entries wrongly; it falls back to the defaults.
TPasswordKeyMaterial Usable(TPasswordKeyMaterial m) {
  // EntryName reads alphabet positions 0 to 31 and filler[0] without checking, so both lengths
  // must hold before material_ becomes const. One bad part replaces the whole material, words
  // included.
  if (!ValidAlphabet(m.alphabet) || m.filler.size() != 1) m = TPasswordKeyMaterial::Defaults();
  return m;
}
}  // namespace

TPasswordFile::TPasswordFile(std::string fileName, TPasswordKeyMaterial material)
    : fileName_(std::move(fileName)), material_(Usable(std::move(material))) {
  std::string text;
  // A file that can't be read leaves both lists empty; LoadEntry then reports every identifier as
  // needing no login until something is stored.
  if (!platform::ReadFileText(fileName_, &text)) return;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  fileList_.SetLines(SplitLfLines(text));
}

std::string TPasswordFile::EntryName(std::string_view identifier) const {
  uint32_t v = StrCrc32(identifier);
  std::string name;
  // With the default material a checksum of 33 gives digit 1 ("B"), then 33 >> 5 = 1 gives "B"
  // again, and padding makes "00000BB". The loop tests at its end so that a checksum of 0 still
  // yields one digit: "000000A".
  do {
    name += material_.alphabet[v & 31];
    v >>= 5;
  } while (v != 0);
  if (name.size() < kMinNameLength) name.insert(0, kMinNameLength - name.size(), material_.filler[0]);
  return name;
}

// The pieces are joined without separators, and their order is part of the key. Changing the
// order, or a piece's spelling, makes existing entries undecodable.
std::string TPasswordFile::MachineKey() const {
  const int codebase = Settings.passwordCodebase;
  std::string key;
  if (codebase > 1) {
    key += material_.hostPlaceholder;
    key += material_.versionPlaceholder;
  } else {
    key += platform::HostName();
    // Kernel 6.1.10 adds "A16": patch 10 as "A", then minor 1, then major 6. If the numbers can't
    // be read, nothing is added.
    int major = 0, minor = 0, patch = 0;
    // The order of the pieces is build, minor, platform, major; Linux has no platform number.
    if (platform::KernelVersionNumbers(&major, &minor, &patch))
      key += HexNoLeadingZeros(patch) + HexNoLeadingZeros(minor) + HexNoLeadingZeros(major);
  }
  key += codebase != 0 ? material_.hostPlaceholder : platform::UserName();
  key += material_.fixedWord;
  return key;
}

// The entry's text is copied out under the lock and decrypted after it is released. The run's list
// is asked first, so an answer typed earlier in this run hides the value in the file.
bool TPasswordFile::LoadEntry(const std::string& identifier, std::string* user, std::string* password) {
  try {
    Log(kLogDebug, "Loading username/password for " + identifier);
    user->clear();
    password->clear();
    const std::string name = EntryName(identifier);
    std::string hex;
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      if (!tempList_.Find(name, &hex)) {
        Log(kLogDebug, Quoted(identifier) + " not in TempList, trying FileList.");
        if (!fileList_.Find(name, &hex)) {
          Log(kLogDebug, Quoted(identifier) + " not in FileList, assume \"not needed\".");
          return true;
        }
      }
    }
    // The "?" put into both results doesn't lead to a question: the false result makes
    // GetUsernamePassword give up before it looks at them.
    auto fail = [&](const char* why) {
      Log(kLogDebug, "PWDecode for " + Quoted(identifier) + " failed" + why + ".");
      *user = "?";
      *password = "?";
      return false;
    };
    std::string cipher, text;
    if (!FromHex(hex, &cipher) || !DecryptString(MachineKey(), cipher, &text) || text.empty()) return fail("");
    // The separators are looked for here, ahead of Decode, so that the log can say which part of
    // the entry is missing.
    const size_t tab = text.find('\t');
    if (tab == std::string::npos) return fail(" (no ID)");
    if (text.find('\t', tab + 1) == std::string::npos) return fail(" (no U/PW)");
    std::string id;
    (void)Decode(hex, &id, user, password);
    return true;
  } catch (const std::exception& e) {
    Log(kLogError, std::string("LoadEntry.Exception: ") + e.what());
    *user = "?";
    *password = "?";
    return false;
  }
}

bool TPasswordFile::Decode(const std::string& hex, std::string* identifier, std::string* user,
                           std::string* password) const {
  std::string cipher, text;
  if (!FromHex(hex, &cipher) || !DecryptString(MachineKey(), cipher, &text)) return false;
  // Only the first two tabs separate, so a password may contain tabs itself: "news", tab, "joe",
  // tab, "a", tab, "b" gives the password "a", tab, "b". The results are written after both tabs
  // are found, so a failure leaves them as they were.
  const size_t first = text.find('\t');
  if (first == std::string::npos) return false;
  const size_t second = text.find('\t', first + 1);
  if (second == std::string::npos) return false;
  *identifier = text.substr(0, first);
  *user = text.substr(first + 1, second - first - 1);
  *password = text.substr(second + 1, kMaxPasswordLength);
  return true;
}

// The password comes before the user here, the reverse of LoadEntry. All are strings, so the
// compiler doesn't notice swapped arguments.
bool TPasswordFile::StoreEntry(bool toFile, const std::string& identifier, const std::string& password,
                               const std::string& user) {
  try {
    const std::string name = EntryName(identifier);
    const std::string value = ToHexUpper(EncryptString(MachineKey(), identifier + "\t" + user + "\t" + password));
    // EncryptString reports failure as empty text, which becomes an empty value; storing it would
    // replace a usable entry with one that can't be decoded.
    if (value.empty()) {
      Log(kLogError, "StoreEntry: could not encrypt the entry for " + Quoted(identifier));
      return false;
    }
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!toFile) {
      tempList_.Set(name, value);
      return true;
    }
    const std::vector<std::string> before = fileList_.Lines();
    fileList_.Set(name, value);
    if (!SaveLocked()) {
      fileList_.SetLines(before);  // memory keeps what the file holds
      Log(kLogError, "StoreEntry: could not write " + fileName_);
      return false;
    }
    // Done after the file has been written: when writing fails, the value given for this run stays
    // in force.
    tempList_.Remove(name);
    return true;
  } catch (const std::exception& e) {
    Log(kLogError, std::string("StoreEntry.Exception: ") + e.what());
    return false;
  }
}

std::vector<std::pair<std::string, std::string>> TPasswordFile::StoredLogins() {
  std::vector<std::pair<std::string, std::string>> out;
  // Held for the whole loop, decryption included, because the loop walks the list itself and not a
  // copy.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (const std::string& line : fileList_.Lines()) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string identifier, user, password;
    // An entry is listed under the name it is stored at: a value moved to another line is not a login.
    if (!Decode(line.substr(eq + 1), &identifier, &user, &password) ||
        !SameText(EntryName(identifier), std::string_view(line).substr(0, eq)))
      continue;
    if (user.empty() && password.empty()) continue;
    out.emplace_back(std::move(identifier), std::move(user));
  }
  return out;
}

// The caller holds lock_. Lines that are no entries are written back too, since the file is
// replaced as a whole.
bool TPasswordFile::SaveLocked() {
  std::string text;
  for (const std::string& line : fileList_.Lines()) text += line + "\r\n";
  return platform::WriteFileAtomicPrivate(fileName_, text);
}

bool TPasswordFile::GetUsernamePassword(const std::string& identifier, std::string* user, std::string* password) {
  if (!LoadEntry(identifier, user, password)) return false;
  bool asked = false;
  if (*user == "?") {
    // The answer goes into a variable of its own, so a cancelled question leaves the caller's "?"
    // in place.
    std::string answer;
    if (!InputText(identifier, GetText("General", "Username", "Username") + ":", &answer)) return false;
    *user = answer;
    asked = true;
  }
  if (*password == "?") {
    std::string answer;
    if (!InputPassword(identifier, GetText("General", "Password", "Password") + ":", &answer)) return false;
    *password = answer;
    asked = true;
  }
  // Reached after both questions are answered, so cancelling the second one remembers nothing of
  // the first. The result is ignored because the caller has its login even if it can't be
  // remembered.
  if (asked) StoreEntry(false, identifier, *password, *user);
  return true;
}

std::pair<std::string, std::string> TPasswordFile::DisplayTexts(const std::string& identifier, const std::string& user,
                                                                const std::string& password) {
  auto text = [](const std::string& v) {
    if (v.empty()) return GetText("General", "PW.None", "{NONE}");
    if (v == "?") return GetText("General", "PW.Ask", "{ASK}");
    return GetText("General", "PW.Set", "{SET}");
  };
  std::string userText = text(user);
  // For "$1" with user "joe" the list shows the quoted name, while a server with the same user
  // shows the text for a set value. The password itself is not shown in either case.
  if (!user.empty() && user != "?" && !identifier.empty() && identifier[0] == '$') userText = Quoted(user);
  return {userText, text(password)};
}

std::vector<std::string> TPasswordFile::ConfigurationLines(std::vector<std::string> dialupNames) {
  std::sort(dialupNames.begin(), dialupNames.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
  });
  const int slots = Settings.maxScriptPWNumber;
  // The slots are added after sorting, so they stay in numeric order; sorted as text, "$10" would
  // come before "$2".
  for (int i = 1; i <= slots; ++i) dialupNames.push_back("$" + std::to_string(i));
  std::vector<std::string> lines;
  for (const std::string& id : dialupNames) {
    std::string user, password;
    // A failed load has set both to "?", which would be shown as "ask"; clearing them shows "none"
    // instead.
    if (!LoadEntry(id, &user, &password)) user.clear(), password.clear();
    auto [u, p] = DisplayTexts(id, user, password);
    lines.push_back(id + "," + u + "," + p);
  }
  return lines;
}

}  // namespace tolvane
