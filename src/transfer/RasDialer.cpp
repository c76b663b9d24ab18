/*
 * Opens and closes a dial-up line through an exchangeable provider and logs what passed over it.
 * dialLock_ lets one dial or hang-up run at a time, while fieldsLock_ is held only for short
 * accesses to the fields, so the state can be read during a long dial. Dial notes the time and the
 * global counters once the line is up, and HangUpLocked has WriteStatistics log the differences
 * before it gives up the handle. Without a provider, calls to the line return an error or an empty
 * result.
 */
#include "transfer/RasDialer.h"

#include <cstdio>
#include <exception>

#include "accounts/PasswordFile.h"
#include "core/Globals.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "platform/FileSystem.h"
#include "platform/NetNames.h"
#include "platform/Process.h"
#include "platform/ProgramOutput.h"
#include "transfer/RasNmcli.h"

namespace tolvane {

TRasDialer* RasDialer = nullptr;

namespace {

constexpr int kStatusPollMs = 250;
constexpr int kMaxDialWaitMs = 120000;
constexpr int32_t kRasErrorRequestTimeout = 638;  // the line did not come up in time (or the wait was stopped)
constexpr size_t kMaxEntries = 32;

std::string FormatNumber(const char* format, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

std::string Label(const char* key, const char* def) { return GetText("Log", key, def); }

// The 32-bit counters wrap; so do their sums and differences here.
int32_t Wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
int32_t BytesNow() {
  // Added in 64 bits and then cut to the low 32, so 2147483647 plus 1 gives -2147483648 instead of
  // a signed overflow.
  return Wrap(static_cast<int64_t>(CounterGet(TCounter::BytesIn)) + CounterGet(TCounter::BytesOut));
}

}  // namespace

TRasDialer::TRasDialer(std::unique_ptr<TRasProvider> provider) : provider_(std::move(provider)) {}

TRasDialer::~TRasDialer() = default;

void TRasDialer::SetLastError(int32_t code) {
  std::lock_guard<std::mutex> guard(fieldsLock_);
  lastError_ = code;
}

int32_t TRasDialer::LastError() const {
  std::lock_guard<std::mutex> guard(fieldsLock_);
  return lastError_;
}

bool TRasDialer::IsDialed() const {
  std::lock_guard<std::mutex> guard(fieldsLock_);
  return connection_ != 0;
}

std::string TRasDialer::IPAddressText() const {
  std::lock_guard<std::mutex> guard(fieldsLock_);
  return ipText_;
}

int32_t TRasDialer::Dial(const std::string& entry, const std::string& user, const std::string& password) {
  std::lock_guard<std::recursive_mutex> dial(dialLock_);
  int32_t result = -1;
  // This value remains when Dial gives up before reaching the provider, as it does without a
  // provider or a login.
  SetLastError(-1);
  if (!provider_) {
    Log(kLogError, GetText("Log", "Error.RasDial.RASnotInstalled", "Ras.Dial failed: RAS not installed."));
    return -1;
  }
  try {
    // The old line is closed before entryName_ changes, because its statistics are logged under
    // the old name.
    if (IsDialed()) (void)HangUpLocked();
    {
      std::lock_guard<std::mutex> guard(fieldsLock_);
      entryName_ = entry;
    }
    std::string u = user, p = password;
    // The stored login fills only the part the caller left empty: a given user name with no
    // password is used with the stored password. PasswordLock is released before the dialing
    // starts.
    if (u.empty() || p.empty()) {
      std::lock_guard<std::recursive_mutex> passwords(PasswordLock);
      std::string storedUser, storedPassword;
      if (PasswordFile == nullptr || !PasswordFile->GetUsernamePassword(entry, &storedUser, &storedPassword) ||
          (storedUser.empty() && storedPassword.empty()))
        return -1;
      if (u.empty()) u = storedUser;
      if (p.empty()) p = storedPassword;
    }
    Log(kLogInfo, GetText("Log", "Info.Dialing", "Dialing ..."));
    int64_t handle = 0;
    const int32_t rc = provider_->Dial(entry, u, p, &handle);
    if (rc != 0) {
      SetLastError(rc);
      result = rc;
      Log(kLogError, FillText(GetText("Log", "Error.RASDial.ErrorOnDialing", "Error %s dialing RAS-connection."),
                              {std::to_string(rc)}));
      const std::string text = provider_->ErrorText(rc);
      if (!text.empty())
        Log(kLogError, GetText("Log", "Error.RASDial.Error", "RAS-Error") + " " + std::to_string(rc) + ": " + text);
      // A failed dial may still hand back a handle, which is closed here because connection_ has
      // not received it and no later hang-up would know it.
      if (handle != 0) (void)provider_->HangUp(handle);
      return rc;
    }
    SetLastError(0);
    result = 0;
    {
      // Set before the line is up, so IsDialed is already true while the loop below waits; the
      // failure path resets it to 0.
      std::lock_guard<std::mutex> guard(fieldsLock_);
      connection_ = handle;
    }
    // The state is asked for every 250 ms until 120000 ms of pauses have added up, which is 480
    // pauses; time spent in the provider's calls is not counted. A line found connected wins over
    // a stop request or the time limit in the same turn.
    for (int waited = 0;; waited += kStatusPollMs) {
      int32_t state = 0, error = 0;
      const int32_t query = provider_->ConnectStatus(handle, &state, &error);
      // A failed query comes first, since the error it should have filled in then means nothing.
      int32_t code = query != 0 ? query : error;
      if (code == 0) {
        Log(kLogDebug, GetText("Log", "Debug.RasDial.ConnState", "RasConnState") + "=" + std::to_string(state));
        if (state == kRasConnected) break;
        if (StopRequest || waited >= kMaxDialWaitMs) code = kRasErrorRequestTimeout;
      }
      if (code != 0) {
        // The first key stands for a status query that failed, the second for an error of the line
        // itself, the time limit included.
        const char* key = query != 0 ? "Error.RasDial.ErrorAonDialing" : "Error.RasDial.ErrorBonDialing";
        Log(kLogError, FillText(GetText("Log", key, "Error.A %s on dialing RAS-connection."), {std::to_string(code)}));
        (void)provider_->HangUp(handle);
        {
          std::lock_guard<std::mutex> guard(fieldsLock_);
          connection_ = 0;
        }
        SetLastError(code);
        return code;
      }
      platform::SleepMs(kStatusPollMs);
    }
    const std::string ip = provider_->ConnectionIP(handle);
    uint32_t address = 0;
    // An address that is missing or cannot be parsed does not fail the dial: the line stays up and
    // both address fields are emptied.
    const bool haveIp = !ip.empty() && platform::DottedToAddress(ip, &address);
    {
      std::lock_guard<std::mutex> guard(fieldsLock_);
      // These are the starting values that WriteStatistics subtracts, taken together under the
      // lock so that they belong to the same moment.
      connectedAt_ = NowLocal();
      bytesAtConnect_ = BytesNow();
      articlesAtConnect_ = CounterGet(TCounter::NewsLoaded);
      mailsAtConnect_ = CounterGet(TCounter::MailsIn);
      ipText_ = haveIp ? ip : std::string();
      ip_ = haveIp ? address : 0;
    }
    if (haveIp)
      Log(kLogInfo, FillText(GetText("Log", "Info.RAS_PPP-IP", "RAS PPP-IP = %s (%s)"), {ip, AddressToName(address)}));
  } catch (const std::exception& e) {
    // An exception after a successful dial must not be reported as success, so 0 becomes -2, while
    // a code already set is kept.
    if (result == 0) result = -2;
    if (LastError() == 0) SetLastError(-2);
    Log(kLogError, std::string("RasDynDial-Exception: ") + e.what());
  }
  return result;
}

std::string TRasDialer::StatisticsText(double seconds, int32_t mails, int32_t articles, int32_t bytes,
                                       const std::string& entry) {
  // The negated test also catches NaN. Together with zero and negative spans, as after the clock
  // was set back, it becomes 0.01, so the divisions below never divide by zero. For 30 articles,
  // no mails and 5000 bytes in 10 seconds, the rates read 3.0 and 500.
  if (!(seconds >= 0.01)) seconds = 0.01;
  return " " + Label("Info.ConnectionStats.Secs", "Secs") + "=" + FormatNumber("%.0f", seconds) + " " +
         Label("Info.ConnectionStats.Mails", "Mails") + "=" + std::to_string(mails) + " " +
         Label("Info.ConnectionStats.Arts", "Arts") + "=" + std::to_string(articles) + " " +
         Label("Info.ConnectionStats.Art/Secs", "A/s") + "=" +
         FormatNumber("%.1f", (static_cast<double>(articles) + mails) / seconds) + " " +
         Label("Info.ConnectionStats.Byte", "Bytes") + "=" + std::to_string(bytes) + " " +
         Label("Info.ConnectionStats.Byte/Secs", "B/s") + "=" + FormatNumber("%.0f", bytes / seconds) + " " +
         Label("Info.ConnectionStats.RAS", "RAS") + "=" + entry;
}

void TRasDialer::WriteStatistics() {
  try {
    double seconds;
    int32_t bytes, articles, mails;
    std::string entry;
    {
      std::lock_guard<std::mutex> guard(fieldsLock_);
      // The difference of two times is in days: half a day gives 43200 seconds.
      seconds = (NowLocal() - connectedAt_) * 86400.0;
      // Wrapping the difference gives the right amount even if the counter wrapped meanwhile: from
      // 2147483640 to -2147483640 is 16 bytes.
      bytes = Wrap(static_cast<int64_t>(BytesNow()) - bytesAtConnect_);
      articles = Wrap(static_cast<int64_t>(CounterGet(TCounter::NewsLoaded)) - articlesAtConnect_);
      mails = Wrap(static_cast<int64_t>(CounterGet(TCounter::MailsIn)) - mailsAtConnect_);
      entry = entryName_;
    }
    const std::string text = StatisticsText(seconds, mails, articles, bytes, entry);
    Log(kLogInfo, GetText("Log", "Info.ConnectionStats", "Connection-stats") + ":" + text);
    const TDateTimeParts t = DecodeDateTime(NowLocal());
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    (void)platform::AppendToFile(LogsDir + "RasDial.log", stamp + text + "\r\n");
  } catch (...) {
    // The statistics never stop a hang-up.
  }
}

int32_t TRasDialer::HangUp() {
  std::lock_guard<std::recursive_mutex> dial(dialLock_);
  return HangUpLocked();
}

int32_t TRasDialer::HangUpLocked() {
  {
    std::lock_guard<std::mutex> guard(fieldsLock_);
    // The address is forgotten first, whether or not the hang-up then succeeds.
    ipText_.clear();
    ip_ = 0;
  }
  if (!provider_) return -1;
  try {
    // Must come before connection_ is cleared and without fieldsLock_ held, since WriteStatistics
    // takes that non-recursive lock itself. A line dialed elsewhere has no starting values and
    // gets no statistics.
    if (IsDialed()) WriteStatistics();
    int64_t handle;
    {
      std::lock_guard<std::mutex> guard(fieldsLock_);
      handle = connection_;
      // Cleared before the provider is asked, so IsDialed is false even when the hang-up fails. A
      // further HangUp can then still find the line through ActiveConnection.
      connection_ = 0;
    }
    if (handle == 0) handle = ActiveConnection(nullptr);  // a line dialed outside the program is closed too
    if (handle == 0) {
      Log(kLogInfo, GetText("Log", "Info.RASHangupIgnoredNoConnection", "RAS-hangup ignored; no connection"));
      return 0;
    }
    const int32_t rc = provider_->HangUp(handle);
    if (rc != 0) {
      SetLastError(rc);
      Log(kLogError, "Error " + std::to_string(rc) + " closing RAS-connection.");
      return rc;
    }
    Log(kLogInfo, GetText("Log", "Info.RAS.closed", "RAS-connection closed."));
    return 0;
  } catch (const std::exception& e) {
    SetLastError(-2);
    Log(kLogError, std::string("RasDynHangup-Exception: ") + e.what());
    return -2;
  }
}

int64_t TRasDialer::ActiveConnection(std::string* entry) const {
  if (entry != nullptr) entry->clear();
  if (!provider_) return 0;
  try {
    const std::vector<TRasConnection> connections = provider_->Connections();
    // Only the first connection in the provider's list is considered. A result of 0 means no
    // connected line and is also the answer when the provider throws.
    if (connections.empty() || connections.front().state != kRasConnected) return 0;
    if (entry != nullptr) *entry = connections.front().entry;
    return connections.front().handle;
  } catch (const std::exception&) {
    return 0;
  }
}

bool TRasDialer::IsConnected() const { return ActiveConnection(nullptr) != 0; }

// The result says whether there is a provider, not whether the listing worked: an exception gives
// true with an empty list. At most 32 names are returned.
bool TRasDialer::Entries(std::vector<std::string>* names) const {
  names->clear();
  if (!provider_) return false;
  try {
    *names = provider_->Entries();
    if (names->size() > kMaxEntries) names->resize(kMaxEntries);
  } catch (const std::exception&) {
    names->clear();
  }
  return true;
}

std::string TRasDialer::ErrorText(int32_t code) const {
  if (!provider_) return {};
  try {
    return provider_->ErrorText(code);
  } catch (const std::exception&) {
    return {};
  }
}

std::string TRasDialer::ConnectionIP(int64_t handle) const {
  if (!provider_ || handle == 0) return {};
  try {
    return provider_->ConnectionIP(handle);
  } catch (const std::exception&) {
    return {};
  }
}

// The base class is initialised first, so the thread name reads entry before entry_ takes the
// string over. The dialer is not owned and must outlive the thread.
TThreadRasDial::TThreadRasDial(TRasDialer& dialer, std::string entry, std::string user, std::string password,
                               std::function<void(int32_t)> done)
    : TBaseThread("{rasdial " + PrintableForLog(entry) + "}"),
      dialer_(dialer),
      entry_(std::move(entry)),
      user_(std::move(user)),
      password_(std::move(password)),
      done_(std::move(done)) {}

void TThreadRasDial::Execute() {
  int32_t result = -2;
  try {
    result = dialer_.Dial(entry_, user_, password_);
  } catch (const std::exception& e) {
    Log(kLogDebug, std::string("OLE-RasDial failed: ") + e.what());
  }
  // Reached after a caught exception too, then with -2, and it runs on this thread.
  done_(result);
}

std::unique_ptr<TRasProvider> CreateConfiguredRasProvider() {
  const std::string name = Trim(ReadSettingText("ras.provider"));
  // No provider is a valid outcome: a TRasDialer given nullptr reports on Dial that RAS is not
  // installed.
  if (name.empty()) return nullptr;
  if (SameText(name, "nmcli")) {
    const std::string program = platform::FindProgramInPath("nmcli");
    if (!program.empty()) return std::make_unique<TNmcliRasProvider>(program);
    Log(kLogWarning, "ras.provider: the program nmcli was not found");
    return nullptr;
  }
  Log(kLogWarning, "ras.provider: unknown dial-up provider \"" + PrintableForLog(name) + "\"");
  return nullptr;
}

bool ResolveLoginSlot(std::string* user, std::string* password) {
  // Only a user name starting with "$" and without a password is looked up, with the whole name,
  // such as "$1", as the key. Any other login passes unchanged. When the lookup fails, both
  // strings keep their values and the result is false.
  if (user->empty() || (*user)[0] != '$' || !password->empty()) return true;
  std::string u, p;
  if (PasswordFile != nullptr && PasswordFile->GetUsernamePassword(*user, &u, &p) && !(u.empty() && p.empty())) {
    *user = u;
    *password = p;
    return true;
  }
  Log(kLogWarning, FillText(GetText("Log", "Warning.PW$XX.MissingUsernamePW", "Missing username/password for \"%s\"!"),
                            {PrintableForLog(*user)}));
  return false;
}

}  // namespace tolvane
