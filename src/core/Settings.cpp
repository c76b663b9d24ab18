#include "core/Settings.h"

#include <charconv>
#include <cstdio>
#include <memory>

#include "core/Globals.h"
#include "core/Language.h"
#include "core/Log.h"
#include "platform/Process.h"

namespace tolvane {

TSettings Settings;
TProcessObjectHooks ProcessObjectHooks;

namespace {

std::unique_ptr<TIniFile> gSettingsFile;  // main thread creates and releases it; the object locks itself
std::atomic<bool> gLoaded{false};

constexpr const char* kSetup = "Setup";

enum class TKind { Int, Bool, Text };

// One row per key of section "Setup", in the order of the settings tables. `min`/`max` clamp where given.
struct TSettingRow {
  TSettingsPart part;
  const char* key;
  TKind kind;
  std::atomic<int32_t> TSettings::*intField;
  std::atomic<bool> TSettings::*boolField;
  TSettingText TSettings::*textField;
};

#define INT_ROW(part, key, field) \
  { TSettingsPart::part, key, TKind::Int, &TSettings::field, nullptr, nullptr }
#define BOOL_ROW(part, key, field) \
  { TSettingsPart::part, key, TKind::Bool, nullptr, &TSettings::field, nullptr }
#define TEXT_ROW(part, key, field) \
  { TSettingsPart::part, key, TKind::Text, nullptr, nullptr, &TSettings::field }

const TSettingRow kRows[] = {
    INT_ROW(General, "log.file.max", logFileMax),
    INT_ROW(General, "log.file.refresh", logFileRefresh),
    TEXT_ROW(General, "editor.app", editorApp),
    TEXT_ROW(General, "editor.params", editorParams),
    INT_ROW(General, "remote.timeout.connect", remoteTimeoutConnect),
    INT_ROW(General, "remote.timeout.command", remoteTimeoutCommand),
    BOOL_ROW(General, "main.minimizeonclose", mainMinimizeOnClose),
    BOOL_ROW(General, "main.autoactivateerrorlog", mainAutoActivateErrorLog),

    TEXT_ROW(News, "preferred.postserver", preferredPostServer),
    INT_ROW(News, "pull.limit", pullLimit),
    INT_ROW(News, "pull.limit.first", pullLimitFirst),
    INT_ROW(News, "pull.pipeline", pullPipeline),
    TEXT_ROW(News, "FQDN", fqdn),
    TEXT_ROW(News, "news.addxhtrace", newsAddXhTrace),

    TEXT_ROW(Mail, "preferred.smtpserver", preferredSmtpServer),
    BOOL_ROW(Mail, "mail.leaveonserver", mailLeaveOnServer),
    BOOL_ROW(Mail, "mail.filterbyuidl", mailFilterByUidl),
    INT_ROW(Mail, "mail.generate.MID", mailGenerateMID),
    TEXT_ROW(Mail, "mail.removemids", mailRemoveMids),
    INT_ROW(Mail, "local.smtpafterpop3.period", localSmtpAfterPop3Period),
    INT_ROW(Mail, "sendmail.attempts.max", sendmailAttemptsMax),
    BOOL_ROW(Mail, "sendmail.attempts.del", sendmailAttemptsDel),
    INT_ROW(Mail, "sendmail.connections", sendmailConnections),
    INT_ROW(Mail, "mail.filter.mailsize.ignore", mailFilterMailsizeIgnore),
    INT_ROW(Mail, "mail.filter.mailsize.kill", mailFilterMailsizeKill),
    INT_ROW(Mail, "mail.filter.mailsize.notify", mailFilterMailsizeNotify),
    INT_ROW(Mail, "mail.filter.toplines", mailFilterToplines),
    INT_ROW(Mail, "pop3.pipeline", pop3Pipeline),

    INT_ROW(Local, "local.port.nntp", localPortNntp),
    INT_ROW(Local, "local.port.pop3", localPortPop3),
    INT_ROW(Local, "local.port.smtp", localPortSmtp),
    INT_ROW(Local, "local.port.nntps", localPortNntps),
    INT_ROW(Local, "local.port.pop3s", localPortPop3s),
    INT_ROW(Local, "local.port.smtps", localPortSmtps),
    TEXT_ROW(Local, "local.tls.cert", localTlsCert),
    TEXT_ROW(Local, "local.tls.key", localTlsKey),
    TEXT_ROW(Local, "local.mail.islocaldomain", localMailIsLocalDomain),
    BOOL_ROW(Local, "local.authreq.smtp", localAuthReqSmtp),
    BOOL_ROW(Local, "local.authreq.esmtp", localAuthReqEsmtp),
    TEXT_ROW(Local, "local.smtp.sasl", localSmtpSasl),
    INT_ROW(Local, "purge.articles.keepdays", purgeArticlesKeepDays),
    INT_ROW(Local, "purge.history.keepdays", purgeHistoryKeepDays),
    INT_ROW(Local, "purge.kills.keepdays", purgeKillsKeepDays),
    INT_ROW(Local, "purge.mhistory.keepdays", purgeMHistoryKeepDays),
    BOOL_ROW(Local, "mail.addreceived", mailAddReceived),
    BOOL_ROW(Local, "mail.addxtolvane", mailAddXTolvane),
    INT_ROW(Local, "local.timeout.inactivity", localTimeoutInactivity),
    INT_ROW(Local, "local.timeout.quitdelay", localTimeoutQuitDelay),
    BOOL_ROW(Local, "local.nntp.posttounknown", localNntpPostToUnknown),
    BOOL_ROW(Local, "local.nntp.SearchUnknownMIDs", localNntpSearchUnknownMIDs),
    INT_ROW(Local, "generate.MID", generateMID),
    BOOL_ROW(Local, "news.addxtolvane", newsAddXTolvane),
    INT_ROW(Local, "local.limit.linelen.nntp", localLimitLineLenNntp),
    INT_ROW(Local, "local.limit.textsize.nntp", localLimitTextSizeNntp),
    INT_ROW(Local, "local.limit.linelen.pop3", localLimitLineLenPop3),
    INT_ROW(Local, "local.limit.textsize.pop3", localLimitTextSizePop3),
    INT_ROW(Local, "local.limit.linelen.smtp", localLimitLineLenSmtp),
    INT_ROW(Local, "local.limit.textsize.smtp", localLimitTextSizeSmtp),
    INT_ROW(Local, "local.limit.connections.nntp", localLimitConnectionsNntp),
    INT_ROW(Local, "local.limit.connections.pop3", localLimitConnectionsPop3),
    INT_ROW(Local, "local.limit.connections.smtp", localLimitConnectionsSmtp),
    INT_ROW(Local, "password.codebase", passwordCodebase),
    INT_ROW(Local, "MaxScriptPWNumber", maxScriptPWNumber),
    INT_ROW(Local, "score.loglimit", scoreLogLimit),
};

#undef INT_ROW
#undef BOOL_ROW
#undef TEXT_ROW

// A log mask: four hexadecimal digits without prefix. Missing keeps `current`; unreadable text reads as 0.
uint16_t ReadMask(const TIniFile& ini, const char* key, uint16_t current) {
  if (!ini.ValueExists(kSetup, key)) return current;
  std::string s = ini.ReadString(kSetup, key, "");
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > 0xFFFF) return 0;
  return static_cast<uint16_t>(v);
}

void ReadRow(const TIniFile& ini, const TSettingRow& row) {
  switch (row.kind) {
    case TKind::Int: {
      std::atomic<int32_t>& f = Settings.*row.intField;
      f = ini.ReadInteger(kSetup, row.key, f);
      break;
    }
    case TKind::Bool: {
      std::atomic<bool>& f = Settings.*row.boolField;
      f = ini.ReadBool(kSetup, row.key, f);
      break;
    }
    case TKind::Text: {
      TSettingText& f = Settings.*row.textField;
      f.Set(ini.ReadString(kSetup, row.key, f.Get()));
      break;
    }
  }
}

bool IsValidTraceHeader(const std::string& v) {
  if (v.empty() || v[0] != 'X') return false;
  for (char c : v)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-')) return false;
  return true;
}

void ReadGroup(const TIniFile& ini, TSettingsPart group) {
  for (const TSettingRow& row : kRows)
    if (row.part == group) ReadRow(ini, row);
  switch (group) {
    case TSettingsPart::General: {
      LogThreadMask = ReadMask(ini, "log.thread.mask", LogThreadMask);
      LogViewMask = ReadMask(ini, "log.view.mask", LogViewMask);
      LogFileMask = ReadMask(ini, "log.file.mask", LogFileMask);
      int32_t viewMax = ini.ReadInteger(kSetup, "log.view.max", LogViewMax);
      LogViewMax = viewMax < 10 ? 10 : viewMax > 9999 ? 9999 : viewMax;
      Settings.logFileRefresh = Settings.logFileRefresh & 0xFF;
      break;
    }
    case TSettingsPart::News: {
      std::string trace = Settings.newsAddXhTrace.Get();
      if (!trace.empty() && !IsValidTraceHeader(trace)) {
        Settings.newsAddXhTrace.Set("");
        Log(kLogWarning, GetText("Log", "", "Invalid news.addxhtrace-setting in Tolvane.ini!"));
      }
      break;
    }
    case TSettingsPart::Mail: {
      if (Settings.mailFilterToplines < 0) Settings.mailFilterToplines = 0;
      std::string fqdn = Settings.fqdn.Get();
      if (!fqdn.empty())
        Settings.xrefHost.Set(fqdn);
      else
        Settings.generateMID = 0;
      break;
    }
    default:
      break;
  }
}

std::string TodayDotted() {
  platform::TLocalTime t = platform::LocalTimeOf(platform::UnixNow());
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", t.day, t.month, t.year);
  return buf;
}

}  // namespace

TIniFile& SettingsFile() {
  if (!gSettingsFile) gSettingsFile = std::make_unique<TIniFile>(MainDir + "Tolvane.ini");
  return *gSettingsFile;
}

void ReleaseSettingsFile() { gSettingsFile.reset(); }

bool SettingsLoaded() { return gLoaded; }

void LoadSettings(TSettingsPart part) {
  Log(kLogInfo, GetText("Log", "", "Loading configuration ..."));
  TIniFile& ini = SettingsFile();
  if (!gLoaded) {
    Settings.historyChunkBits = ini.ReadInteger(kSetup, "history.chunkbits", Settings.historyChunkBits);
    if (ProcessObjectHooks.create != nullptr) ProcessObjectHooks.create();
    gLoaded = true;
  } else {
    ReopenLogFile();
    if (ProcessObjectHooks.reload != nullptr) ProcessObjectHooks.reload();
  }
  if (ProcessObjectHooks.createLate != nullptr) ProcessObjectHooks.createLate();

  const std::string today = TodayDotted();
  const bool statisticsDue = ini.ReadString("Stats", "LastInfoMsg", "") != today;
  if (statisticsDue) part = TSettingsPart::All;

  for (TSettingsPart group : {TSettingsPart::General, TSettingsPart::News, TSettingsPart::Mail, TSettingsPart::Local})
    if (part == TSettingsPart::All || part == group) ReadGroup(ini, group);

  std::string statistics;
  if (ProcessObjectHooks.logCounts != nullptr)
    ProcessObjectHooks.logCounts(part, statisticsDue ? &statistics : nullptr);
  if (statisticsDue) {
    ini.WriteString("Stats", "LastInfoMsg", today);
    if (ProcessObjectHooks.storeStatistics != nullptr) ProcessObjectHooks.storeStatistics(statistics);
  }
  Log(kLogInfo, GetText("Log", "", "Configuration loaded"));
}

void ResetSettingsForTests() {
  Settings.~TSettings();
  new (&Settings) TSettings();
  LogViewMask = 0xC880;
  LogFileMask = 0xC8C0;
  LogThreadMask = 0xC884;
  LogViewMax = 500;
  gLoaded = false;
  gSettingsFile.reset();
}

}  // namespace tolvane
