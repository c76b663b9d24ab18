/*
 * Drives the [Setup] section of Tolvane.ini from one table, in which a row joins a key to its
 * type, default, bounds and target variable. Defaults go into the targets during static
 * initialisation; LoadSettings later overwrites them part by part through ReadGroup and ReadRow.
 * Rows without a target are read from the file object when ReadSettingInteger, ReadSettingBool or
 * ReadSettingText asks for them. Loading, reporting and single-value checks share the parsers
 * IntegerOf, BoolOf and MaskOf, so they agree on what a text means. The shared state is Settings,
 * the log variables, the file object behind SettingsFile and gLoaded, which separates the first
 * load from a reload.
 */
#include "core/Settings.h"

#include <charconv>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "core/Globals.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "platform/Process.h"

namespace tolvane {

// The table below stores addresses of fields of this object, so it has to stay at the same place
// for the whole run.
TSettings Settings;
// Callbacks through which LoadSettings reaches the rest of the program. Each is tested for null
// before the call, so a program that sets none of them can still load settings.
TProcessObjectHooks ProcessObjectHooks;

namespace {

std::unique_ptr<TIniFile> gSettingsFile;  // main thread creates and releases it; the object locks itself
// Turns true in the first LoadSettings, after the create hook has run but before the Loaded rows
// are read. It therefore says that the process objects were created, not that the values of the
// file are in place.
std::atomic<bool> gLoaded{false};

constexpr const char* kSetup = "Setup";

// The whole int32_t range: with these bounds the range test in IntegerOf can't fail, so no
// separate flag for "unbounded" is needed.
constexpr int32_t kNoMin = INT32_MIN, kNoMax = INT32_MAX;

// Row forms. Integers give default, lowest and highest value; (kNoMin, kNoMax) leaves them unbounded.
#define INT_ROW(part, key, field, def, min, max, meaning)                                                  \
  {                                                                                                        \
    key, TSettingsPart::part, TSettingType::Integer, TSettingUse::Loaded, def, nullptr, min, max, meaning, \
        &Settings.field, nullptr, nullptr, nullptr                                                         \
  }
// The default is kept as 1 or 0 in the number member, which lets ApplyDefaults and DefaultText
// treat it like an integer. The last four initialisers are the targets in the order integer,
// boolean, text, mask; a row sets the one that fits its type, because ReadRow picks the pointer by
// type without testing it.
#define BOOL_ROW(part, key, field, def, meaning)                                                               \
  {                                                                                                            \
    key, TSettingsPart::part, TSettingType::Boolean, TSettingUse::Loaded, def ? 1 : 0, nullptr, 0, 1, meaning, \
        nullptr, &Settings.field, nullptr, nullptr                                                             \
  }
#define TEXT_ROW(part, key, field, def, meaning)                                                                 \
  {                                                                                                              \
    key, TSettingsPart::part, TSettingType::Text, TSettingUse::Loaded, 0, def, kNoMin, kNoMax, meaning, nullptr, \
        nullptr, &Settings.field, nullptr                                                                        \
  }
// The target is a variable outside Settings, passed by name. The bounds are there for readers of
// the table; MaskOf applies the limit 0xFFFF itself.
#define MASK_ROW(part, key, variable, def, meaning)                                                               \
  {                                                                                                               \
    key, TSettingsPart::part, TSettingType::Mask, TSettingUse::Loaded, def, nullptr, 0, 0xFFFF, meaning, nullptr, \
        nullptr, nullptr, &variable                                                                               \
  }
// Keys their users read whenever they need them (ReadSetting...); a Text default of null is built into the
// user (a secret that is no setting of its own).
#define AT_USE_INT(part, key, def, min, max, meaning)                                                              \
  {                                                                                                                \
    key, TSettingsPart::part, TSettingType::Integer, TSettingUse::AtUse, def, nullptr, min, max, meaning, nullptr, \
        nullptr, nullptr, nullptr                                                                                  \
  }
// All four targets are null, so ApplyDefaults passes over the row, and the use AtUse keeps it away
// from ReadRow, which would write through a null pointer.
#define AT_USE_BOOL(part, key, def, meaning)                                                                           \
  {                                                                                                                    \
    key, TSettingsPart::part, TSettingType::Boolean, TSettingUse::AtUse, def ? 1 : 0, nullptr, 0, 1, meaning, nullptr, \
        nullptr, nullptr, nullptr                                                                                      \
  }
// Null and "" are different defaults here. Null makes DefaultText answer "(built in)" and makes
// SettingsNotDefault hide the value, so a key that holds a secret must keep the null.
#define AT_USE_TEXT(part, key, def, meaning)                                                                    \
  {                                                                                                             \
    key, TSettingsPart::part, TSettingType::Text, TSettingUse::AtUse, 0, def, kNoMin, kNoMax, meaning, nullptr, \
        nullptr, nullptr, nullptr                                                                               \
  }

// clang-format off
const TSettingKey kRows[] = {
    // General
    MASK_ROW(General, "log.thread.mask", LogThreadMask, 0xC884, "log levels shown in the thread list (hexadecimal; error 8000, warning 4000, system 0800, info 0080, detail 0040, debug 0008, status 0004)"),
    MASK_ROW(General, "log.view.mask", LogViewMask, 0xC880, "log levels shown in the on-screen log (hexadecimal, as log.thread.mask)"),
    MASK_ROW(General, "log.file.mask", LogFileMask, 0xC8C0, "log levels written to the log file (hexadecimal, as log.thread.mask)"),
    TEXT_ROW(General, "log.level", logLevel, "", "error, warning, info, detail or debug: the file and view masks show that level and those above it, where their own keys are not set"),
    INT_ROW(General, "log.file.max", logFileMax, 14, 0, kNoMax, "log files kept besides the current 0.log"),
    {"log.view.max", TSettingsPart::General, TSettingType::Integer, TSettingUse::Loaded, 500, nullptr, 10, 9999,
     "lines kept in the on-screen log", &LogViewMax, nullptr, nullptr, nullptr},
    INT_ROW(General, "log.file.refresh", logFileRefresh, 5, 1, 255, "period of the main timer, in tenths of a second"),
    TEXT_ROW(General, "editor.app", editorApp, "notepad.exe", "program that opens files the operator edits"),
    TEXT_ROW(General, "editor.params", editorParams, "%1", "its parameters; %1 becomes the file name in double quotes"),
    INT_ROW(General, "remote.timeout.connect", remoteTimeoutConnect, 120, 1, 3600, "seconds to wait for a connection to a remote server"),
    INT_ROW(General, "remote.timeout.command", remoteTimeoutCommand, 120, 1, 3600, "seconds to wait for a reply of a remote server"),
    BOOL_ROW(General, "main.minimizeonclose", mainMinimizeOnClose, false, "closing the window minimises instead"),
    BOOL_ROW(General, "main.autoactivateerrorlog", mainAutoActivateErrorLog, false, "bring the warning and error list to the front when it gets a line"),
    INT_ROW(General, "script.list.maxitems", scriptListMaxItems, 1000000, 1, kNoMax, "entries one script list may hold; a script that wants more ends with an error"),
    AT_USE_BOOL(General, "main.AskIfOutboxNotEmpty", false, "ask before closing while an outbox holds files"),
    AT_USE_TEXT(General, "Language", "", "language of the texts (empty: English)"),
    AT_USE_TEXT(General, "Language.cached", "1", "1: keep the language texts in memory"),
    AT_USE_TEXT(General, "Language.Update.en.dat", "0", "1: write the English texts used to en.dat"),

    // News
    TEXT_ROW(News, "preferred.postserver", preferredPostServer, "", "remote server that takes postings to groups pulled from several servers"),
    INT_ROW(News, "pull.limit", pullLimit, -100, kNoMin, kNoMax, "articles per group and pull: positive takes the newest, negative the oldest, 0 all"),
    INT_ROW(News, "pull.limit.first", pullLimitFirst, 100, kNoMin, kNoMax, "the same for the first pull of a group"),
    INT_ROW(News, "pull.pipeline", pullPipeline, 8, 1, 64, "ARTICLE requests a pull keeps in flight (1: one at a time)"),
    TEXT_ROW(News, "FQDN", fqdn, "", "host name of generated Message-IDs and of Xref headers"),
    TEXT_ROW(News, "news.addxhtrace", newsAddXhTrace, "", "name of a trace header added to postings (X followed by letters and -; empty: none)"),
    AT_USE_TEXT(News, "news.ext.in", "msg", "extension of new files in the news outbox"),
    AT_USE_TEXT(News, "news.ext.out", "msg", "extension of the news outbox files that are sent"),
    AT_USE_INT(News, "news.number.lastused", 0, kNoMin, kNoMax, "last news message file number used (kept by Tolvane)"),

    // Mail
    TEXT_ROW(Mail, "preferred.smtpserver", preferredSmtpServer, "", "remote SMTP server that sends the mail outbox"),
    BOOL_ROW(Mail, "mail.leaveonserver", mailLeaveOnServer, true, "leave fetched mails on the POP3 server"),
    BOOL_ROW(Mail, "mail.filterbyuidl", mailFilterByUidl, false, "read for older settings files; the mail history now always decides, so a mail is fetched once whether left on the server or not"),
    INT_ROW(Mail, "mail.generate.MID", mailGenerateMID, 0, 0, 1, "1: add a Message-ID to a mail that has none"),
    TEXT_ROW(Mail, "mail.removemids", mailRemoveMids, "", "comma-separated Message-ID domains whose Message-ID header is removed from mails"),
    INT_ROW(Mail, "local.smtpafterpop3.period", localSmtpAfterPop3Period, 300, 0, 86400, "seconds a POP3 login opens the local SMTP server to its address"),
    INT_ROW(Mail, "sendmail.attempts.max", sendmailAttemptsMax, 10, 1, 1000, "attempts to send an outbox mail before it is given up"),
    BOOL_ROW(Mail, "sendmail.attempts.del", sendmailAttemptsDel, false, "delete a mail that is given up (else it is kept as .err)"),
    INT_ROW(Mail, "sendmail.connections", sendmailConnections, 4, 1, 20, "connections to one relay while the mail outbox is sent"),
    INT_ROW(Mail, "mail.filter.mailsize.ignore", mailFilterMailsizeIgnore, 0, 0, kNoMax, "bytes above which a mail is left on the server (0: off)"),
    INT_ROW(Mail, "mail.filter.mailsize.kill", mailFilterMailsizeKill, 0, 0, kNoMax, "bytes above which a mail is deleted on the server (0: off)"),
    INT_ROW(Mail, "mail.filter.mailsize.notify", mailFilterMailsizeNotify, 0, 0, kNoMax, "bytes above which the operator is told of a mail once (0: off)"),
    INT_ROW(Mail, "mail.filter.toplines", mailFilterToplines, 20, 0, 10000, "body lines the mail filters read with TOP"),
    INT_ROW(Mail, "pop3.pipeline", pop3Pipeline, 8, 1, 64, "RETR and DELE requests in flight when the POP3 server offers PIPELINING (1: one at a time)"),
    AT_USE_TEXT(Mail, "mail.ext.in", "msg", "extension of new mail files"),
    AT_USE_TEXT(Mail, "mail.ext.out", "msg", "extension of mail files that are read and sent"),
    AT_USE_INT(Mail, "mail.number.lastused", 0, kNoMin, kNoMax, "last mail message file number used (kept by Tolvane)"),

    // Local
    INT_ROW(Local, "local.port.nntp", localPortNntp, 119, 1, 65535, "port of the local NNTP server"),
    INT_ROW(Local, "local.port.pop3", localPortPop3, 110, 1, 65535, "port of the local POP3 server"),
    INT_ROW(Local, "local.port.smtp", localPortSmtp, 25, 1, 65535, "port of the local SMTP server"),
    INT_ROW(Local, "local.port.nntps", localPortNntps, 563, 0, 65535, "implicit-TLS port of the local NNTP server, opened with a certificate (0: none)"),
    INT_ROW(Local, "local.port.pop3s", localPortPop3s, 995, 0, 65535, "implicit-TLS port of the local POP3 server, opened with a certificate (0: none)"),
    INT_ROW(Local, "local.port.smtps", localPortSmtps, 465, 0, 65535, "implicit-TLS port of the local SMTP server, opened with a certificate (0: none)"),
    TEXT_ROW(Local, "local.tls.cert", localTlsCert, "", "certificate chain of the local servers (PEM file); with local.tls.key STARTTLS and STLS are offered"),
    TEXT_ROW(Local, "local.tls.key", localTlsKey, "", "private key of the local servers (PEM file)"),
    TEXT_ROW(Local, "local.mail.islocaldomain", localMailIsLocalDomain, ".*tolvane|\\[?127\\.0\\.0\\.1\\]?|.*invalid", "regular expression of the mail domains delivered locally"),
    BOOL_ROW(Local, "local.authreq.smtp", localAuthReqSmtp, false, "the local SMTP server takes mail only after a login or a POP3 login (SMTP after POP3)"),
    BOOL_ROW(Local, "local.authreq.esmtp", localAuthReqEsmtp, false, "the local SMTP server takes mail only after AUTH"),
    TEXT_ROW(Local, "local.smtp.sasl", localSmtpSasl, "LOGIN", "SASL mechanisms the local SMTP server offers, separated by blanks"),
    TEXT_ROW(Local, "local.smtp.relay.networks", localSmtpRelayNetworks, "127.0.0.0/8 ::1", "networks whose clients may send mail for remote recipients without a login, besides this machine (addresses or address/prefix, separated by blanks or commas; * for every address)"),
    BOOL_ROW(Local, "local.smtp.plainauth", localSmtpPlainAuth, true, "the local SMTP server offers AUTH on a connection without TLS (0: only after STARTTLS, while a certificate is set)"),
    INT_ROW(Local, "local.limit.recipients.smtp", localLimitRecipientsSmtp, 100, 0, kNoMax, "recipients of one mail to the local SMTP server; further ones get 452 (0: no limit)"),
    INT_ROW(Local, "purge.articles.keepdays", purgeArticlesKeepDays, 7, kNoMin, kNoMax, "days articles are kept (0 or less: for ever; a group may set its own)"),
    INT_ROW(Local, "purge.history.keepdays", purgeHistoryKeepDays, 7, kNoMin, kNoMax, "days news history entries are kept (0 or less: for ever)"),
    INT_ROW(Local, "purge.kills.keepdays", purgeKillsKeepDays, 7, kNoMin, kNoMax, "days lines of Kills.log are kept"),
    INT_ROW(Local, "purge.mhistory.keepdays", purgeMHistoryKeepDays, 14, kNoMin, kNoMax, "days mail history entries are kept (0 or less: for ever)"),
    BOOL_ROW(Local, "mail.addreceived", mailAddReceived, true, "add a Received header to mails taken by the local SMTP server"),
    BOOL_ROW(Local, "mail.addxtolvane", mailAddXTolvane, true, "add the X-Tolvane-Info header to mails"),
    INT_ROW(Local, "local.timeout.inactivity", localTimeoutInactivity, 60, 1, 1440, "minutes a local client may stay silent before it is disconnected"),
    INT_ROW(Local, "local.timeout.quitdelay", localTimeoutQuitDelay, 100, 0, 10000, "milliseconds between the reply to QUIT and the close"),
    BOOL_ROW(Local, "local.nntp.posttounknown", localNntpPostToUnknown, false, "the local NNTP server takes postings to groups it does not have"),
    BOOL_ROW(Local, "local.nntp.SearchUnknownMIDs", localNntpSearchUnknownMIDs, true, "an unknown Message-ID is searched in every group"),
    BOOL_ROW(Local, "local.nntp.legacyauthcodes", localNntpLegacyAuthCodes, false, "a refused login answers 502 instead of 481"),
    BOOL_ROW(Local, "local.ipv6", localIpv6, true, "the local servers also listen on \"::\" (IPv6) beside IPv4"),
    INT_ROW(Local, "generate.MID", generateMID, 0, 0, 1, "1: the local NNTP server gives postings without one a Message-ID (needs FQDN)"),
    BOOL_ROW(Local, "news.addxtolvane", newsAddXTolvane, true, "add an X-Posting-Agent header to postings"),
    INT_ROW(Local, "local.limit.linelen.nntp", localLimitLineLenNntp, 1000, 1, kNoMax, "longest command line of the local NNTP server, in bytes"),
    INT_ROW(Local, "local.limit.textsize.nntp", localLimitTextSizeNntp, 2097152, 1, kNoMax, "largest posting of the local NNTP server, in bytes"),
    INT_ROW(Local, "local.limit.linelen.pop3", localLimitLineLenPop3, 1000, 1, kNoMax, "longest command line of the local POP3 server, in bytes"),
    INT_ROW(Local, "local.limit.textsize.pop3", localLimitTextSizePop3, 2097152, 1, kNoMax, "largest text the local POP3 server takes, in bytes"),
    INT_ROW(Local, "local.limit.linelen.smtp", localLimitLineLenSmtp, 1000, 1, kNoMax, "longest command line of the local SMTP server, in bytes"),
    INT_ROW(Local, "local.limit.textsize.smtp", localLimitTextSizeSmtp, 2097152, 1, kNoMax, "largest mail of the local SMTP server, in bytes"),
    INT_ROW(Local, "local.limit.connections.nntp", localLimitConnectionsNntp, 200, 0, kNoMax, "connections the local NNTP server serves at once (0: no limit)"),
    INT_ROW(Local, "local.limit.connections.pop3", localLimitConnectionsPop3, 200, 0, kNoMax, "connections the local POP3 server serves at once (0: no limit)"),
    INT_ROW(Local, "local.limit.connections.smtp", localLimitConnectionsSmtp, 200, 0, kNoMax, "connections the local SMTP server serves at once (0: no limit)"),
    INT_ROW(Local, "local.limit.connections.perip", localLimitConnectionsPerIp, 20, 0, kNoMax, "connections one client address may have at once with each local server (0: no limit)"),
    INT_ROW(Local, "password.codebase", passwordCodebase, 0, 0, 2, "key of the password store: 0 machine, system and user; 1 without the user; 2 neither machine nor user"),
    INT_ROW(Local, "MaxScriptPWNumber", maxScriptPWNumber, 30, 0, 1000, "password slots $1 ... for scripts and the control socket"),
    INT_ROW(Local, "score.loglimit", scoreLogLimit, -9999, kNoMin, kNoMax, "killed articles scored below this go to the debug log only, not to Kills.log"),
    INT_ROW(Local, "ui.port", uiPort, 8119, 0, 65535, "port of the dashboard on 127.0.0.1 and ::1 (0: off)"),
    TEXT_ROW(Local, "ui.bind", uiBind, "", "another address the dashboard listens on, only over HTTPS with local.tls.cert and local.tls.key"),
    INT_ROW(Local, "ui.session.minutes", uiSessionMinutes, 480, 1, 100000, "minutes a login to the dashboard lasts"),
    INT_ROW(Local, "ui.prompt.seconds", uiPromptSeconds, 120, 1, 86400, "seconds a question waits for an answer on the dashboard before it gets the unattended answer"),
    {"history.chunkbits", TSettingsPart::Local, TSettingType::Integer, TSettingUse::FirstLoad, 4, nullptr, 0, 8,
     "the news history is kept in 2^n files (read at start only)", &Settings.historyChunkBits, nullptr, nullptr, nullptr},
    AT_USE_BOOL(Local, "local.autostart.nntp", true, "start the local NNTP server with Tolvane"),
    AT_USE_BOOL(Local, "local.autostart.pop3", true, "start the local POP3 server with Tolvane"),
    AT_USE_BOOL(Local, "local.autostart.smtp", true, "start the local SMTP server with Tolvane"),
    AT_USE_BOOL(Local, "local.filemode.group", false,
                "let the group read what Tolvane creates (0750/0640; else 0700/0600; read at start)"),
    AT_USE_TEXT(Local, "internalgroup.default", "internal.misc", "internal group of the notices to the operator"),
    AT_USE_TEXT(Local, "internalgroup.postok", "", "internal group of copies of sent postings (empty: internalgroup.default)"),
    AT_USE_TEXT(Local, "internalgroup.posterrors", "", "internal group of postings that failed (empty: internalgroup.default)"),
    AT_USE_TEXT(Local, "internalgroup.statistics", "", "internal group of the daily statistics (empty: internalgroup.default)"),
    AT_USE_TEXT(Local, "internalgroup.cancelnotify", "", "internal group of cancel notices (empty: internalgroup.default)"),
    AT_USE_TEXT(Local, "internalgroup.newgroups", "", "internal group of new-group lists (empty: internalgroup.default)"),
    AT_USE_TEXT(Local, "internalgroup.unknowngroup", "", "internal group of postings to unknown groups (empty: internalgroup.default)"),
    AT_USE_TEXT(Local, "internalgroup.pullerrors", "", "internal group of pull errors (empty: internalgroup.default)"),
    AT_USE_TEXT(Local, "accounts.keyphrase", nullptr, "key phrase of the scrambled values in the accounts file; never change it while accounts exist"),
    AT_USE_TEXT(Local, "password.entryname.alphabet", nullptr, "alphabet of the entry names of the password store"),
    AT_USE_TEXT(Local, "password.entryname.filler", nullptr, "filler character of the entry names of the password store"),
    AT_USE_TEXT(Local, "password.machinekey.placeholder", nullptr, "word standing for the machine and user in the password store's key"),
    AT_USE_TEXT(Local, "password.machinekey.placeholder.version", nullptr, "word standing for the system version in the password store's key"),
    AT_USE_TEXT(Local, "password.machinekey.fixedword", nullptr, "fixed word of the password store's key"),
    AT_USE_TEXT(Local, "ras.provider", "", "dial-up connection used when a script names none"),
};
// clang-format on

#undef INT_ROW
#undef BOOL_ROW
#undef TEXT_ROW
#undef MASK_ROW
#undef AT_USE_INT
#undef AT_USE_BOOL
#undef AT_USE_TEXT

// Four upper-case digits with leading zeros: 0xC880 gives "C880" and 0 gives "0000". Cutting the
// value to 16 bits keeps the text at four characters, which fit the buffer with their terminator.
std::string HexMask(int32_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(v) & 0xFFFF);
  return buf;
}

// Puts the defaults of the loaded rows into their values.
void ApplyDefaults() {
  // The pointers decide, not the row's type or use: the FirstLoad row gets its default here as
  // well, and a row with four null pointers changes nothing.
  for (const TSettingKey& row : kRows) {
    if (row.integer != nullptr) *row.integer = row.number;
    if (row.boolean != nullptr) *row.boolean = row.number != 0;
    // A text target can't hold null, so a null default would be stored as an empty text.
    if (row.textValue != nullptr) row.textValue->Set(row.text != nullptr ? row.text : "");
    if (row.mask != nullptr) *row.mask = static_cast<uint16_t>(row.number);
  }
}

// Objects of one source file are initialised in the order of their definitions, so this line must
// stay below Settings and the table. Moved above Settings, the defaults would be written into an
// object not yet constructed. The comma expression runs the function for its effect; the value
// true only gives the variable something to hold.
const bool gDefaultsApplied = (ApplyDefaults(), true);  // after Settings, which is defined above in this file

// Declared ahead because WarnValue needs it before its definition further down.
std::string ProblemText(std::string_view section, std::string_view key, std::string_view value,
                        std::string_view problem, std::string_view used);

void WarnValue(const TSettingKey& row, std::string_view value, std::string_view problem, std::string_view used) {
  Log(kLogWarning, ProblemText(kSetup, row.key, value, problem, used));
}

// The value of an Integer row read from `text`, clamped to the bounds; *problem says what was wrong.
int32_t IntegerOf(const TSettingKey& row, std::string_view text, std::string* problem) {
  // *problem is written only when something is wrong. Callers pass an empty string and take "still
  // empty" as "read well", so a string must not be reused from one row to the next without
  // clearing it.
  int32_t v = 0;
  if (!ParseIniInteger(text, &v)) {
    *problem = "not a number";
    // Text that is no number gives the default, not a bound, since it says nothing about which way
    // the operator meant to go.
    return row.number;
  }
  // A readable number outside the bounds goes to the nearer bound, not to the default. For
  // sendmail.connections (default 4, bounds 1 to 20) the text 50 gives 20 and 0 gives 1.
  if (v < row.min || v > row.max) {
    *problem = "outside " + std::to_string(row.min) + ".." + std::to_string(row.max);
    return v < row.min ? row.min : row.max;
  }
  return v;
}

// Works like IntegerOf without bounds: an unreadable word leaves the row's default in force and
// fills *problem, a readable one leaves *problem alone.
bool BoolOf(const TSettingKey& row, std::string_view text, std::string* problem) {
  bool v = false;
  if (!ParseIniBool(text, &v)) {
    *problem = "not a boolean (1/0, yes/no, true/false, on/off)";
    return row.number != 0;
  }
  return v;
}

// A log mask: four hexadecimal digits without prefix; unreadable text reads as 0.
uint16_t MaskOf(std::string_view text, std::string* problem) {
  // Wider than the 16-bit result on purpose of the test below: 10000 is read as 0x10000 and
  // refused, where a uint16_t cast would have turned it into 0.
  unsigned v = 0;
  std::string_view t = TrimView(text);
  // With base 16 std::from_chars takes upper and lower case but no prefix. For "0xC884" it reads
  // the 0, stops at the x and leaves end short of the end of the text, which the next test
  // reports.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 16);
  // The whole trimmed text has to be used up. Fewer than four digits pass: "80" reads as 0x0080.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || v > 0xFFFF) {
    *problem = "not a hexadecimal mask";
    // Unlike the other types, a bad mask does not fall back to the row's default. It becomes 0,
    // which selects no level, and the warning then names 0000 as the value used.
    return 0;
  }
  return static_cast<uint16_t>(v);
}

// Reads one row into its value: the default when the key is missing.
void ReadRow(const TIniFile& ini, const TSettingKey& row) {
  // Presence is asked for separately because a key with an empty value is not a missing key:
  // "editor.app=" stores an empty text, while leaving the line out stores notepad.exe.
  const bool present = ini.ValueExists(kSetup, row.key);
  const std::string text = present ? ini.ReadString(kSetup, row.key, "") : std::string();
  std::string problem;
  // Writes through the pointer that belongs to the type, without a null test. Only rows with a
  // target may come here; the callers see to it by picking rows whose use is Loaded or FirstLoad.
  switch (row.type) {
    case TSettingType::Integer: {
      // A missing key skips the parser, so it takes the default without a warning.
      const int32_t v = present ? IntegerOf(row, text, &problem) : row.number;
      *row.integer = v;
      // The warning gives the value after clamping, so the log shows what the program really works
      // with.
      if (!problem.empty()) WarnValue(row, text, problem, std::to_string(v));
      break;
    }
    case TSettingType::Boolean: {
      const bool v = present ? BoolOf(row, text, &problem) : row.number != 0;
      *row.boolean = v;
      if (!problem.empty()) WarnValue(row, text, problem, v ? "1" : "0");
      break;
    }
    case TSettingType::Text:
      // Any text is stored as it stands. The two text keys with rules of their own, log.level and
      // news.addxhtrace, are checked afterwards in ReadGroup.
      row.textValue->Set(present ? text : std::string(row.text != nullptr ? row.text : ""));
      break;
    case TSettingType::Mask: {
      const uint16_t v = present ? MaskOf(text, &problem) : static_cast<uint16_t>(row.number);
      *row.mask = v;
      if (!problem.empty()) WarnValue(row, text, problem, HexMask(v));
      break;
    }
  }
}

// The warning of a row's value, "" when it reads well; *used gets the value in force.
std::string ValueProblem(const TSettingKey& row, std::string_view text, std::string* used) {
  // Uses the same parsers as ReadRow but writes to no setting, so a file can be examined without
  // changing the running program. As no target is touched, it also works for rows that are read at
  // use. A text has no problem at this level and is handed back unchanged in *used.
  std::string problem;
  switch (row.type) {
    case TSettingType::Integer:
      *used = std::to_string(IntegerOf(row, text, &problem));
      break;
    case TSettingType::Boolean:
      *used = BoolOf(row, text, &problem) ? "1" : "0";
      break;
    case TSettingType::Mask:
      *used = HexMask(MaskOf(text, &problem));
      break;
    case TSettingType::Text:
      *used = std::string(text);
      break;
  }
  return problem;
}

std::string ProblemText(std::string_view section, std::string_view key, std::string_view value,
                        std::string_view problem, std::string_view used) {
  // Example: the value 100 for pull.pipeline, whose bounds are 1 to 64, gives "Tolvane.ini:
  // [Setup] pull.pipeline=100: outside 1..64; 64 used". An empty `used` drops the part from the
  // semicolon on, as for unknown keys, where no value comes into force.
  return "Tolvane.ini: [" + std::string(section) + "] " + std::string(key) + "=" + std::string(value) + ": " +
         std::string(problem) + (used.empty() ? "" : "; " + std::string(used) + " used");
}

// Key names accepted in [Directories]. The list serves the search for unknown keys; the values
// behind the names are not checked here. A new key of that section has to be added, or
// SettingsFileProblems reports it.
constexpr const char* kDirectoryKeys[] = {"Main",   "Scripts", "Modules",  "Logs",     "Server",
                                          "Groups", "Mails",   "News.Out", "News.Err", "Mail.Out"};
// The same for [Stats]. LoadSettings itself reads and writes LastInfoMsg, the date of the last
// daily statistics.
constexpr const char* kStatsKeys[] = {"LastInfoMsg", "Load", "Hist", "Kill"};

// Warnings for the keys of `section` that are not `known` (or, for "Setup", not rows of the table).
void UnknownKeys(const TIniFile& ini, const char* section, std::span<const char* const> known,
                 std::vector<std::string>* out) {
  for (const std::string& key : ini.ReadSection(section)) {
    // An empty `known` is the sign to search the table instead. A section other than Setup must
    // therefore pass a list with at least one name, or its keys would be compared with the Setup
    // rows.
    bool found = known.empty() ? FindSettingKey(key) != nullptr : false;
    for (const char* k : known) found = found || SameText(k, key);
    if (!found) out->push_back(ProblemText(section, key, ini.ReadString(section, key, ""), "unknown key", ""));
  }
}

// A wrong key or type is a mistake in the calling code, not in the operator's file, so it throws
// instead of returning a default. The type is that of the row, not the look of the value:
// Language.cached holds "1" but is a Text row, and ReadSettingBool would throw for it.
const TSettingKey& RowOf(std::string_view key, TSettingType type) {
  const TSettingKey* row = FindSettingKey(key);
  if (row == nullptr || row->type != type) throw std::logic_error("no settings row " + std::string(key));
  return *row;
}

// The file and view mask of a named level; false for another word.
bool LogLevelMask(std::string_view name, uint16_t* mask) {
  // Each mask contains the ones before it. With the bits listed at log.thread.mask, info is 8000 +
  // 4000 + 0800 + 0080 = C880; detail adds 0040 and debug adds 0008. The system level 0800 comes
  // in with info, and the status bit 0004 belongs to none of the words.
  static constexpr std::pair<const char*, uint16_t> kLevels[] = {
      {"error", 0x8000}, {"warning", 0xC000}, {"info", 0xC880}, {"detail", 0xC8C0}, {"debug", 0xC8C8}};
  for (const auto& [word, m] : kLevels)
    if (SameText(TrimView(name), word)) return *mask = m, true;
  // *mask is left untouched for an unknown word; the caller must look at the result before using
  // it.
  return false;
}

// The text becomes the name of a header, so characters that would end or split the name, such as a
// colon, a blank or a line break, must not pass. X-Trace is accepted; x-trace fails on its first
// letter and X-Trace2 on the digit.
bool IsValidTraceHeader(const std::string& v) {
  if (v.empty() || v[0] != 'X') return false;
  for (char c : v)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-')) return false;
  return true;
}

// Works in two passes: first the Loaded rows of the part go into their targets, then the switch
// applies rules that depend on the values just stored. `group` has to be one of the four single
// parts; no row carries All, so passing All would read nothing.
void ReadGroup(const TIniFile& ini, TSettingsPart group) {
  if (group == TSettingsPart::General) {  // once per reload of everything
    std::vector<std::string> unknown;
    UnknownKeys(ini, kSetup, {}, &unknown);
    for (const std::string& w : unknown) Log(kLogWarning, w);
  }
  for (const TSettingKey& row : kRows)
    if (row.part == group && row.use == TSettingUse::Loaded) ReadRow(ini, row);
  // Must follow the loop above, which would otherwise overwrite the corrections made here with the
  // plain values of the file.
  switch (group) {
    case TSettingsPart::General: {
      const std::string level = Settings.logLevel.Get();
      uint16_t mask = 0;
      // Without log.level the masks stay as their own rows have just set them.
      if (level.empty()) break;
      if (!LogLevelMask(level, &mask)) {
        Log(kLogWarning,
            ProblemText(kSetup, "log.level", level, "not error, warning, info, detail or debug", "the masks"));
        break;
      }
      // The presence of the key in the file decides, not the mask's value, because ReadRow has
      // already filled in a default for a missing key. With log.level=debug and log.file.mask=C880
      // the file mask stays C880 and the view mask becomes C8C8. The thread mask does not follow
      // log.level.
      if (!ini.ValueExists(kSetup, "log.file.mask")) LogFileMask = mask;
      if (!ini.ValueExists(kSetup, "log.view.mask")) LogViewMask = mask;
      break;
    }
    case TSettingsPart::News: {
      std::string trace = Settings.newsAddXhTrace.Get();
      if (!trace.empty() && !IsValidTraceHeader(trace)) {
        // Cleared in memory only, which means no trace header is added; the line in the file stays
        // as the operator wrote it.
        Settings.newsAddXhTrace.Set("");
        Log(kLogWarning, GetText("Log", "", "Invalid news.addxhtrace-setting in Tolvane.ini!"));
      }
      break;
    }
    case TSettingsPart::Mail: {
      // FQDN is a row of the News part, so News has to be read before Mail. When Mail alone is
      // reloaded, this is the value from the last time News was read.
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

// Day, month and year of the local time, padded to ten characters such as 07.03. followed by the
// year. LoadSettings compares it as text with the stored date, so a changed format would make the
// statistics due once more on the same day.
std::string TodayDotted() {
  platform::TLocalTime t = platform::LocalTimeOf(platform::UnixNow());
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", t.day, t.month, t.year);
  return buf;
}

}  // namespace

// Created at the first call, so MainDir has to be set by then; a later change of MainDir has no
// effect until the object is released. MainDir must end with a path separator, since the file name
// is simply appended.
TIniFile& SettingsFile() {
  if (!gSettingsFile) gSettingsFile = std::make_unique<TIniFile>(MainDir + "Tolvane.ini");
  return *gSettingsFile;
}

// References handed out by SettingsFile dangle after this. A later call of SettingsFile builds a
// new object.
void ReleaseSettingsFile() { gSettingsFile.reset(); }

bool SettingsLoaded() { return gLoaded; }

// Runs at start and again for each reload. The order is: process objects, date check, rows, counts
// and statistics. A first call for a single part leaves the other parts at their defaults, unless
// the daily statistics widen it to everything.
void LoadSettings(TSettingsPart part) {
  Log(kLogInfo, GetText("Log", "", "Loading configuration ..."));
  TIniFile& ini = SettingsFile();
  // FirstLoad rows are read before the create hook, so the objects made there find
  // historyChunkBits set. The Loaded rows follow later; during the first create hook they still
  // hold their defaults. On a reload the FirstLoad rows are left alone.
  if (!gLoaded) {
    for (const TSettingKey& row : kRows)
      if (row.use == TSettingUse::FirstLoad) ReadRow(ini, row);
    if (ProcessObjectHooks.create != nullptr) ProcessObjectHooks.create();
    // Set after the hook: if creating the objects throws, the flag stays false and the next call
    // starts again as a first load.
    gLoaded = true;
  } else {
    ReopenLogFile();
    if (ProcessObjectHooks.reload != nullptr) ProcessObjectHooks.reload();
  }
  // Called on the first load and on every reload alike, so the hook has to cope with objects that
  // it has already made.
  if (ProcessObjectHooks.createLate != nullptr) ProcessObjectHooks.createLate();

  const std::string today = TodayDotted();
  // A missing date reads as "", which equals no date, so a new settings file makes the statistics
  // due at once.
  const bool statisticsDue = ini.ReadString("Stats", "LastInfoMsg", "") != today;
  // The first load of a day reads everything even if the caller asked for one part. The changed
  // `part` is also what the logCounts hook gets to see.
  if (statisticsDue) part = TSettingsPart::All;

  // The order matters: General comes first so that the log masks are in force for the warnings of
  // the other parts, and News comes before Mail, which uses FQDN.
  for (TSettingsPart group : {TSettingsPart::General, TSettingsPart::News, TSettingsPart::Mail, TSettingsPart::Local})
    if (part == TSettingsPart::All || part == group) ReadGroup(ini, group);

  // Filled by the logCounts hook, which gets a null pointer instead when no statistics are due and
  // must allow for it.
  std::string statistics;
  if (ProcessObjectHooks.logCounts != nullptr)
    ProcessObjectHooks.logCounts(part, statisticsDue ? &statistics : nullptr);
  if (statisticsDue) {
    // The date is recorded before the text is handed on, so the day counts as done even if the
    // storing hook throws.
    ini.WriteString("Stats", "LastInfoMsg", today);
    if (ProcessObjectHooks.storeStatistics != nullptr) ProcessObjectHooks.storeStatistics(statistics);
  }
  Log(kLogInfo, GetText("Log", "", "Configuration loaded"));
}

void ResetSettingsForTests() {
  // Destroys the object and builds a new one in the same memory, which keeps the field addresses
  // in the table valid. No other thread may use Settings meanwhile.
  Settings.~TSettings();
  new (&Settings) TSettings();
  // The constructor knows nothing of the table, so the defaults have to be applied again. This
  // also resets the log masks and LogViewMax, which live outside Settings. The hooks keep their
  // values.
  ApplyDefaults();
  gLoaded = false;
  gSettingsFile.reset();
}

// Must spell a value just as ValueProblem spells *used, for SettingsNotDefault compares the two as
// strings: a boolean is "1" or "0" and a mask has four hexadecimal digits.
std::string TSettingKey::DefaultText() const {
  switch (type) {
    case TSettingType::Integer:
    case TSettingType::Boolean:
      return std::to_string(number);
    case TSettingType::Mask:
      return HexMask(number);
    case TSettingType::Text:
      return text != nullptr ? text : "(built in)";
  }
  return {};
}

// Examines the file without loading it: first the values of known keys in file order, then the
// unknown keys of three sections. The result is empty when there is nothing to report.
std::vector<std::string> SettingsFileProblems(const TIniFile& ini) {
  std::vector<std::string> out;
  for (const std::string& key : ini.ReadSection(kSetup)) {
    const TSettingKey* row = FindSettingKey(key);
    // Unknown keys are gathered by UnknownKeys below; reporting them here too would list them
    // twice.
    if (row == nullptr) continue;
    const std::string text = ini.ReadString(kSetup, key, "");
    std::string used;
    const std::string problem = ValueProblem(*row, text, &used);
    if (!problem.empty()) out.push_back(ProblemText(kSetup, key, text, problem, used));
    uint16_t mask = 0;
    // FindSettingKey returns an address inside the one table, so equal pointers mean the same row,
    // however the key is spelled in the file. These two keys are Text rows, for which ValueProblem
    // finds nothing, so no value is reported twice.
    if (row == FindSettingKey("news.addxhtrace") && !text.empty() && !IsValidTraceHeader(text))
      out.push_back(ProblemText(kSetup, key, text, "not X followed by letters and -", "nothing"));
    if (row == FindSettingKey("log.level") && !text.empty() && !LogLevelMask(text, &mask))
      out.push_back(ProblemText(kSetup, key, text, "not error, warning, info, detail or debug", "the masks"));
  }
  UnknownKeys(ini, kSetup, {}, &out);
  UnknownKeys(ini, "Directories", kDirectoryKeys, &out);
  UnknownKeys(ini, "Stats", kStatsKeys, &out);
  return out;
}

// Compares the value in force, not the text written. A boolean with default 1 that is set to "yes"
// is left out, and local.port.nntp=70000 is listed as 65535. An unreadable number falls back to
// the default and is therefore not listed.
std::vector<std::string> SettingsNotDefault(const TIniFile& ini) {
  std::vector<std::string> out;
  for (const TSettingKey& row : kRows) {
    // A missing key has its default by definition. It must be skipped here, since the empty text
    // would be parsed as if it had been written in the file.
    if (!ini.ValueExists(kSetup, row.key)) continue;
    std::string used;
    (void)ValueProblem(row, ini.ReadString(kSetup, row.key, ""), &used);
    // A key whose default is built into its user holds key material: that it is set is all that is shown.
    if (row.type == TSettingType::Text && row.text == nullptr)
      out.push_back(std::string(row.key) + "=(set, not shown)");
    else if (used != row.DefaultText())
      out.push_back(std::string(row.key) + "=" + used);
  }
  return out;
}

// A view of the static table, not a copy; it stays valid as long as the program runs.
std::span<const TSettingKey> SettingKeys() { return kRows; }

// Searches row by row and returns the first match, so a key should stand in the table once. The
// pointer refers to the static table and may be kept; an unknown key gives null.
const TSettingKey* FindSettingKey(std::string_view key) {
  for (const TSettingKey& row : kRows)
    if (SameText(row.key, key)) return &row;
  return nullptr;
}

// Asks the file object at each call, so a changed value takes effect without LoadSettings. The
// row's use is not checked: for a Loaded row this gives the value of the file, which may differ
// from the field in Settings.
int32_t ReadSettingInteger(std::string_view key) {
  const TSettingKey& row = RowOf(key, TSettingType::Integer);
  const std::string text = SettingsFile().ReadString(kSetup, key, "");
  // An empty value counts as missing here and gives the default.
  if (text.empty()) return row.number;
  // The problem text is dropped, so a bad value causes no log line at each read.
  // SettingsFileProblems reports it instead.
  std::string problem;
  return IntegerOf(row, text, &problem);
}

// As ReadSettingInteger: an empty "local.autostart.nntp=" gives the default true, and an
// unreadable word gives the default without a warning.
bool ReadSettingBool(std::string_view key) {
  const TSettingKey& row = RowOf(key, TSettingType::Boolean);
  const std::string text = SettingsFile().ReadString(kSetup, key, "");
  if (text.empty()) return row.number != 0;
  std::string problem;
  return BoolOf(row, text, &problem);
}

std::string ReadSettingText(std::string_view key) {
  const TSettingKey& row = RowOf(key, TSettingType::Text);
  // A row with a null default yields "" when the key is missing, and the caller then has to supply
  // its built-in value.
  return SettingsFile().ReadString(kSetup, key, row.text != nullptr ? row.text : "");
}

// Judges a single text for a row without a file and without changing a setting. An empty result
// means that the value can be taken as it stands; a number that would be clamped counts as a
// problem.
std::string SettingValueProblem(const TSettingKey& row, std::string_view text) {
  std::string problem;
  switch (row.type) {
    case TSettingType::Integer:
      (void)IntegerOf(row, text, &problem);
      break;
    case TSettingType::Boolean:
      (void)BoolOf(row, text, &problem);
      break;
    case TSettingType::Mask:
      (void)MaskOf(text, &problem);
      break;
    case TSettingType::Text:
      // An ini file holds one key per line, so what follows a line break would be read back as a
      // line of its own.
      if (text.find_first_of("\r\n") != std::string_view::npos) problem = "a line break in the value";
      break;
  }
  return problem;
}

}  // namespace tolvane
