#pragma once
// The settings of "Tolvane.ini" that LoadSettings reads into process-wide values, by parts.
// Readers in any thread read the values directly; a reload changes them in place while connections and tasks
// run, and each reader uses the value it reads at that moment (numbers are atomics, texts are copied out
// under a small lock so a reader never sees a text half replaced).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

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

struct TSettings {
  // General
  std::atomic<int32_t> logFileMax{14};
  std::atomic<int32_t> logFileRefresh{5};  // tenths of a second, kept in 8 bits
  TSettingText editorApp{"notepad.exe"};
  TSettingText editorParams{"%1"};
  std::atomic<int32_t> remoteTimeoutConnect{120};
  std::atomic<int32_t> remoteTimeoutCommand{120};
  std::atomic<bool> mainMinimizeOnClose{false};
  std::atomic<bool> mainAutoActivateErrorLog{false};
  // News
  TSettingText preferredPostServer;
  std::atomic<int32_t> pullLimit{-100};
  std::atomic<int32_t> pullLimitFirst{100};
  std::atomic<int32_t> pullPipeline{8};  // ARTICLE requests a pull keeps in flight (1: one at a time)
  TSettingText fqdn;
  TSettingText newsAddXhTrace;
  // Mail
  TSettingText preferredSmtpServer;
  std::atomic<bool> mailLeaveOnServer{true};
  std::atomic<bool> mailFilterByUidl{false};
  std::atomic<int32_t> mailGenerateMID{0};
  TSettingText mailRemoveMids;
  std::atomic<int32_t> localSmtpAfterPop3Period{300};
  std::atomic<int32_t> sendmailAttemptsMax{10};
  std::atomic<bool> sendmailAttemptsDel{false};
  std::atomic<int32_t> sendmailConnections{4};  // connections to one relay while the outbox is sent (1 to 20)
  std::atomic<int32_t> mailFilterMailsizeIgnore{0};
  std::atomic<int32_t> mailFilterMailsizeKill{0};
  std::atomic<int32_t> mailFilterMailsizeNotify{0};
  std::atomic<int32_t> mailFilterToplines{20};
  std::atomic<int32_t> pop3Pipeline{8};  // RETR/DELE window when the server offers PIPELINING; 1 = one at a time
  TSettingText xrefHost{"localhost"};    // `XrefHost`: host name of "Xref:" headers
  // Local
  std::atomic<int32_t> localPortNntp{119};
  std::atomic<int32_t> localPortPop3{110};
  std::atomic<int32_t> localPortSmtp{25};
  // Implicit-TLS ports (0: none), opened only when the local servers have a certificate.
  std::atomic<int32_t> localPortNntps{563};
  std::atomic<int32_t> localPortPop3s{995};
  std::atomic<int32_t> localPortSmtps{465};
  // Certificate chain and private key (PEM files) of the local servers; both set: STARTTLS/STLS are offered.
  TSettingText localTlsCert;
  TSettingText localTlsKey;
  TSettingText localMailIsLocalDomain{".*tolvane|\\[?127\\.0\\.0\\.1\\]?|.*invalid"};
  std::atomic<bool> localAuthReqSmtp{false};
  std::atomic<bool> localAuthReqEsmtp{false};
  TSettingText localSmtpSasl{"LOGIN"};
  std::atomic<int32_t> purgeArticlesKeepDays{7};
  std::atomic<int32_t> purgeHistoryKeepDays{7};
  std::atomic<int32_t> purgeKillsKeepDays{7};
  std::atomic<int32_t> purgeMHistoryKeepDays{14};
  std::atomic<bool> mailAddReceived{true};
  std::atomic<bool> mailAddXTolvane{true};
  std::atomic<int32_t> localTimeoutInactivity{60};
  std::atomic<int32_t> localTimeoutQuitDelay{100};
  std::atomic<bool> localNntpPostToUnknown{false};
  std::atomic<bool> localNntpSearchUnknownMIDs{true};
  std::atomic<int32_t> generateMID{0};
  std::atomic<bool> newsAddXTolvane{true};
  std::atomic<int32_t> localLimitLineLenNntp{1000};
  std::atomic<int32_t> localLimitTextSizeNntp{2097152};
  std::atomic<int32_t> localLimitLineLenPop3{1000};
  std::atomic<int32_t> localLimitTextSizePop3{2097152};
  std::atomic<int32_t> localLimitLineLenSmtp{1000};
  std::atomic<int32_t> localLimitTextSizeSmtp{2097152};
  // Connections a local server serves at once; 0 or less means no limit.
  std::atomic<int32_t> localLimitConnectionsNntp{200};
  std::atomic<int32_t> localLimitConnectionsPop3{200};
  std::atomic<int32_t> localLimitConnectionsSmtp{200};
  std::atomic<int32_t> passwordCodebase{0};
  std::atomic<int32_t> maxScriptPWNumber{30};
  std::atomic<int32_t> scoreLogLimit{-9999};
  // Read only by the first LoadSettings.
  std::atomic<int32_t> historyChunkBits{4};
};

extern TSettings Settings;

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

// Reads the keys of the part into Settings (a missing key keeps the value in force) and, on the first call,
// creates the process-wide objects through ProcessObjectHooks. Main thread.
void LoadSettings(TSettingsPart part);
// True once the first LoadSettings has run (and until shut-down released the objects).
bool SettingsLoaded();

// Restores every value of Settings and the log masks to the built-in defaults and forgets that settings were
// loaded (tests only).
void ResetSettingsForTests();

}  // namespace tolvane
