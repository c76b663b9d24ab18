#pragma once
// The settings of "Tolvane.ini" that LoadSettings reads into process-wide values, by parts.
// Readers in any thread read the values directly; a reload changes them in place while connections and tasks
// run, and each reader uses the value it reads at that moment (numbers are atomics, texts are copied out
// under a small lock so a reader never sees a text half replaced).
#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/IniFile.h"

namespace tolvane {

enum class TSettingsPart { All = 0, General = 1, News = 2, Mail = 3, Local = 4 };

// A text setting that may be replaced by a reload while other threads read it.
class TSettingText {
 public:
  explicit TSettingText(std::string v = {}) : value_(std::move(v)) {}
  TSettingText(const TSettingText&) = delete;
  TSettingText& operator=(const TSettingText&) = delete;
  std::string Get() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return value_;
  }
  void Set(std::string v) {
    std::lock_guard<std::mutex> guard(mutex_);
    value_ = std::move(v);
  }

 private:
  mutable std::mutex mutex_;
  std::string value_;  // guarded by mutex_
};

// The values LoadSettings reads, one field per row of the settings table (Settings.cpp), which gives each key
// its type, default, bounds and meaning; a field holds its row's default until the first LoadSettings.
// A new key: a field here and a row in the table, nothing else.
struct TSettings {
  // General
  TSettingText logLevel;
  std::atomic<int32_t> logFileMax;
  std::atomic<int32_t> logFileRefresh;
  TSettingText editorApp;
  TSettingText editorParams;
  std::atomic<int32_t> remoteTimeoutConnect;
  std::atomic<int32_t> remoteTimeoutCommand;
  std::atomic<bool> mainMinimizeOnClose;
  std::atomic<bool> mainAutoActivateErrorLog;
  std::atomic<int32_t> scriptListMaxItems;
  // News
  TSettingText preferredPostServer;
  std::atomic<int32_t> pullLimit;
  std::atomic<int32_t> pullLimitFirst;
  std::atomic<int32_t> pullPipeline;
  TSettingText fqdn;
  TSettingText newsAddXhTrace;
  // Mail
  TSettingText preferredSmtpServer;
  std::atomic<bool> mailLeaveOnServer;
  std::atomic<bool> mailFilterByUidl;
  std::atomic<int32_t> mailGenerateMID;
  TSettingText mailRemoveMids;
  std::atomic<int32_t> localSmtpAfterPop3Period;
  std::atomic<int32_t> sendmailAttemptsMax;
  std::atomic<bool> sendmailAttemptsDel;
  std::atomic<int32_t> sendmailConnections;
  std::atomic<int32_t> mailFilterMailsizeIgnore;
  std::atomic<int32_t> mailFilterMailsizeKill;
  std::atomic<int32_t> mailFilterMailsizeNotify;
  std::atomic<int32_t> mailFilterToplines;
  std::atomic<int32_t> pop3Pipeline;
  // `XrefHost`, the host name of "Xref:" headers: no key of its own; the Mail part sets it from "FQDN".
  TSettingText xrefHost{"localhost"};
  // Local
  std::atomic<int32_t> localPortNntp;
  std::atomic<int32_t> localPortPop3;
  std::atomic<int32_t> localPortSmtp;
  std::atomic<int32_t> localPortNntps;
  std::atomic<int32_t> localPortPop3s;
  std::atomic<int32_t> localPortSmtps;
  TSettingText localTlsCert;
  TSettingText localTlsKey;
  TSettingText localMailIsLocalDomain;
  std::atomic<bool> localAuthReqSmtp;
  std::atomic<bool> localAuthReqEsmtp;
  TSettingText localSmtpSasl;
  TSettingText localSmtpRelayNetworks;
  std::atomic<bool> localSmtpPlainAuth;
  std::atomic<int32_t> localLimitRecipientsSmtp;
  std::atomic<int32_t> purgeArticlesKeepDays;
  std::atomic<int32_t> purgeHistoryKeepDays;
  std::atomic<int32_t> purgeKillsKeepDays;
  std::atomic<int32_t> purgeMHistoryKeepDays;
  std::atomic<bool> mailAddReceived;
  std::atomic<bool> mailAddXTolvane;
  std::atomic<int32_t> localTimeoutInactivity;
  std::atomic<int32_t> localTimeoutQuitDelay;
  std::atomic<bool> localNntpPostToUnknown;
  std::atomic<bool> localNntpSearchUnknownMIDs;
  std::atomic<bool> localNntpLegacyAuthCodes;
  std::atomic<bool> localIpv6;
  std::atomic<int32_t> generateMID;
  std::atomic<bool> newsAddXTolvane;
  std::atomic<int32_t> localLimitLineLenNntp;
  std::atomic<int32_t> localLimitTextSizeNntp;
  std::atomic<int32_t> localLimitLineLenPop3;
  std::atomic<int32_t> localLimitTextSizePop3;
  std::atomic<int32_t> localLimitLineLenSmtp;
  std::atomic<int32_t> localLimitTextSizeSmtp;
  std::atomic<int32_t> localLimitConnectionsNntp;
  std::atomic<int32_t> localLimitConnectionsPop3;
  std::atomic<int32_t> localLimitConnectionsSmtp;
  std::atomic<int32_t> localLimitConnectionsPerIp;
  std::atomic<int32_t> passwordCodebase;
  std::atomic<int32_t> maxScriptPWNumber;
  std::atomic<int32_t> scoreLogLimit;
  std::atomic<int32_t> uiPort;
  TSettingText uiBind;
  std::atomic<int32_t> uiSessionMinutes;
  std::atomic<int32_t> uiPromptSeconds;
  std::atomic<int32_t> historyChunkBits;
};

extern TSettings Settings;

enum class TSettingType { Integer, Boolean, Text, Mask };

// When a key is read.
enum class TSettingUse {
  Loaded,     // by LoadSettings, with its part
  FirstLoad,  // by the first LoadSettings only
  AtUse,      // by its user, from SettingsFile(), whenever it needs the value (ReadSetting...)
};

// One key of section "Setup" of "Tolvane.ini": the only description of it. The manual page, the configuration
// check and the configuration pages are made from these rows.
struct TSettingKey {
  const char* key;
  TSettingsPart part;  // the part that reads it (Loaded), or the part it belongs to
  TSettingType type;
  TSettingUse use;
  int32_t number;       // the default of an Integer, Boolean (0 or 1) or Mask
  const char* text;     // the default of a Text
  int32_t min, max;     // Integer: a value outside is read as the nearer bound
  const char* meaning;  // one line, for people
  // Where LoadSettings puts the value (by type; none for AtUse).
  std::atomic<int32_t>* integer;
  std::atomic<bool>* boolean;
  TSettingText* textValue;
  std::atomic<uint16_t>* mask;

  // The default as written in the file ("119", "1", "C880", "LOGIN").
  std::string DefaultText() const;
  bool Bounded() const { return min != INT32_MIN || max != INT32_MAX; }
};

// What is wrong with `text` as the value of the row ("not a number", "outside 1..65535", ...); "" when it reads
// as the row's type within its bounds. For writers of the settings file (the configuration methods).
std::string SettingValueProblem(const TSettingKey& row, std::string_view text);

// Every row of the table, in table order (by part).
std::span<const TSettingKey> SettingKeys();
// The row of `key` (compared without regard to case), or null.
const TSettingKey* FindSettingKey(std::string_view key);

// The mistakes in "Tolvane.ini" as warning texts: in section "Setup" each value that does not read as its key's
// type or lies outside its bounds (with the value used instead) and each key that is not in the table; keys of
// "Directories" and "Stats" that do not exist.
std::vector<std::string> SettingsFileProblems(const TIniFile& ini);
// The keys of section "Setup" whose value in force differs from the default, as "key=value", in table order.
std::vector<std::string> SettingsNotDefault(const TIniFile& ini);

// A key read at its point of use, from SettingsFile() with the table's default and bounds (no warning: the
// configuration check names mistakes). REQUIRES: `key` is a row of that type.
int32_t ReadSettingInteger(std::string_view key);
bool ReadSettingBool(std::string_view key);
std::string ReadSettingText(std::string_view key);

// The settings-file object ("Tolvane.ini" in MainDir), open for the whole run. Created on first use (the first
// LoadSettings), released by ReleaseSettingsFile at the end of shut-down.
TIniFile& SettingsFile();
void ReleaseSettingsFile();

// What LoadSettings does with the process-wide objects of the layers above this one (remote configuration,
// article base, histories, accounts ...). The wiring fills them in when it is linked into a program; a hook
// left empty is skipped.
struct TProcessObjectHooks {
  void (*create)() = nullptr;      // the first LoadSettings, before the keys are read
  void (*reload)() = nullptr;      // every later LoadSettings
  void (*createLate)() = nullptr;  // every LoadSettings, after create or reload
  // The counts logged for the part; adds to `statistics` (the daily statistics text) when it is not null.
  void (*logCounts)(TSettingsPart part, std::string* statistics) = nullptr;
  // Files the daily statistics notice.
  void (*storeStatistics)(const std::string& statistics) = nullptr;
};
extern TProcessObjectHooks ProcessObjectHooks;

// Reads the keys of the part into Settings and, on the first call, creates the process-wide objects through
// ProcessObjectHooks. A missing key gets its default; a value that does not read as its type gets the default,
// one outside its bounds the nearest bound, each with a warning naming the key. Main thread.
void LoadSettings(TSettingsPart part);
// True once the first LoadSettings has run (and until shut-down released the objects).
bool SettingsLoaded();

// Restores every value of Settings and the log masks to the built-in defaults and forgets that settings were
// loaded (tests only).
void ResetSettingsForTests();

}  // namespace tolvane
