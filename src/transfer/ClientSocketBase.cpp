#include "transfer/ClientSocketBase.h"

#include <algorithm>
#include <exception>
#include <typeinfo>

#include "config/CfgTolvane.h"
#include "core/Globals.h"
#include "core/IniFile.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "platform/FileSystem.h"
#include "platform/NetNames.h"
#include "platform/SocketErrors.h"

namespace tolvane {

namespace {

// Bytes taken per read. Larger than a line so a long list is split as it arrives in few system calls.
constexpr size_t kReadChunk = 64 * 1024;
// untrusted: what a remote server sends is bounded. A line longer than this (no line feed in sight) and a list
// of more bytes than this end the reply: the connection is closed, as after a lost reply.
constexpr size_t kMaxReplyLine = 4 * 1024 * 1024;
constexpr int64_t kMaxListBytes = 512LL * 1024 * 1024;
// Time-outs above a day are taken as a day (a negative one as 0), so no wait is endless or overflows.
constexpr int32_t kMaxTimeoutSeconds = 86400;

// True when at least one of the three log outputs takes this level, so AddReceived can skip
// building the text otherwise.
bool LogWanted(uint16_t level) {
  return ((LogViewMask.load() | LogFileMask.load() | LogThreadMask.load()) & level) != 0;
}

// A chunk of received bytes as the Debug line shows it: at most 114 bytes and " [...]" beyond 120.
std::string LoggedChunk(std::string_view chunk) {
  // The cut text is as long as the limit: 114 bytes plus the 6 of " [...]" make 120, so a chunk of
  // 120 bytes is shown whole and one of 121 is cut.
  if (chunk.size() <= 120) return PrintableForLog(chunk);
  return PrintableForLog(chunk.substr(0, 114)) + " [...]";
}

// The log text of a hidden command.
std::string HiddenCommand(const std::string& command) {
  // Only the keyword is kept: "PASS abc" is logged as "PASS [...]". The comparison is
  // case-sensitive, and a command that matches no prefix is replaced as a whole.
  for (std::string_view prefix : {"USER ", "PASS ", "AUTHINFO USER ", "AUTHINFO PASS "}) {
    if (command.compare(0, prefix.size(), prefix) == 0) return std::string(prefix) + "[...]";
  }
  return "[...authorization...]";
}

// Whether the text sorts, byte by byte, between "0" and "99" inclusive: the test that tells a dotted address
// from a host name and a port number from a service name.
bool SortsAsNumber(std::string_view text) { return text >= std::string_view("0") && text <= std::string_view("99"); }

// An empty text is not a number, so Connect treats an empty port as a service name.
bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the line is "." once every byte outside "!".."~" is removed.
bool IsDotWhenPrintable(std::string_view line) {
  int printable = 0;
  for (char c : line) {
    if (c < '!' || c > '~') continue;
    if (c != '.' || ++printable > 1) return false;
  }
  return printable == 1;
}

}  // namespace

TClientSocketBase::TClientSocketBase(std::string className) : className_(std::move(className)), socket_(this) {
  Log(kLogDebug, className_ + ".Create");
}

// An exception must not leave a destructor, so a failing close is swallowed. No QUIT is sent here;
// that is done by Disconnect.
TClientSocketBase::~TClientSocketBase() {
  Log(kLogDebug, className_ + ".Destroy");
  try {
    if (socket_.Active()) socket_.Close();
  } catch (...) {
  }
}

// ---- Socket events ------------------------------------------------------------------------------------------

void TClientSocketBase::OnLookup() {
  Log(kLogDebug, className_ + ".OnLookup");
  state_ = kConnecting;
}

void TClientSocketBase::OnConnecting() {
  Log(kLogDebug, className_ + ".OnConnecting");
  state_ = kConnecting;
}

void TClientSocketBase::OnConnect() {
  Log(kLogDebug, className_ + ".OnConnect");
  state_ = kConnected;
}

// The state becomes kIdle only when the socket already reports itself inactive; otherwise it stays
// kDisconnected, and Connect would refuse to start.
void TClientSocketBase::OnDisconnect() {
  Log(kLogDebug, className_ + ".OnDisconnect");
  state_ = kDisconnected;
  if (!socket_.Active()) state_ = kIdle;
}

void TClientSocketBase::OnError(int winsockCode) {
  Log(kLogWarning,
      className_ + ".OnError " + std::to_string(winsockCode) + " " + platform::WinsockErrorName(winsockCode));
  lastErrorCode_ = winsockCode;
  state_ = kFailed;
  CloseSocket();
}

// Used on error paths and inside event handling, so it does not throw. It does not set state_
// itself.
void TClientSocketBase::CloseSocket() {
  try {
    if (socket_.Active()) socket_.Close();
  } catch (...) {
  }
}

void TClientSocketBase::LogException(std::string_view key, std::string_view def, const std::exception& e) const {
  Log(kLogError, FillText(GetText("Log", key, def), {server_}));
  Log(kLogError, std::string("Exception[") + typeid(e).name() + "] " + e.what());
}

// ---- Connect / Disconnect -----------------------------------------------------------------------------------

std::string TClientSocketBase::ServerSettingsDir() const {
  // The server name becomes a directory name here. When it cannot serve as one path component the
  // result is empty, and ReadTlsSettings then keeps its defaults.
  return platform::IsSafePathComponent(server_) ? ServerDir + server_ + "/" : std::string();
}

bool TClientSocketBase::Connect(const std::string& server, const std::string& port) {
  server_ = server;
  port_ = port;
  // A missing or unusable per-server value keeps the global one; the range keeps the waits finite.
  const std::string dir = ServerSettingsDir();
  timeoutConnect_ = std::clamp(TCfgTolvane::RemoteTimeoutConnect(dir), 0, kMaxTimeoutSeconds);
  timeoutCommand_ = std::clamp(TCfgTolvane::RemoteTimeoutCommand(dir), 0, kMaxTimeoutSeconds);
  Log(kLogDebug, className_ + ".Connect " + server + " " + port);
  if (state_ != kIdle) return false;
  ReadTlsSettings(dir);
  if (tlsMode_ == TTlsMode::kInvalid) {
    Log(kLogWarning, className_ + ": " + server + ": invalid TLS value in Server.ini (none, implicit or starttls)");
    Log(kLogWarning, FillText(GetText("Log", "Connection.Failed", "Connection to %s failed!"), {server_}));
    return false;
  }

  bool ok = false;
  try {
    // A server text that begins like a number is a dotted address; one that then does not parse as an
    // address (a host name beginning with a digit) is looked up as a name.
    socket_.SetHost("");
    socket_.SetAddress("");
    uint32_t address = 0;
    if (SortsAsNumber(server) && platform::DottedToAddress(server, &address)) {
      socket_.SetAddress(server);
    } else {
      socket_.SetHost(server);
    }
    // A port of digits is a number (also "990", which sorts above "99"); anything else a service name.
    if (AllDigits(port) || (SortsAsNumber(port) && !port.empty())) {
      socket_.SetService("");
      socket_.SetPort(SafeStrToInt(port));
    } else {
      socket_.SetService(port);
      socket_.SetPort(0);
    }
    lines_.clear();
    buffer_.clear();
    lastErrorCode_ = 0;
    bool received = socket_.Open(timeoutConnect_ * 1000) && socket_.Active() &&
                    (tlsMode_ != TTlsMode::kImplicit || StartTls()) && ReceiveData(timeoutConnect_ * 1000, true);
    while (received && GreetingContinues(lines_.back())) received = ReceiveData(timeoutConnect_ * 1000, true);
    if (received) {
      std::string first = std::move(lines_.front());
      lastReply_ = lines_.size() > 1 ? first + "[...]" + lines_.back() : first;
      lines_.clear();
      buffer_.clear();
      greeting_ = lastReply_;
      ok = true;
    }
    if (ok && tlsMode_ == TTlsMode::kStartTls) {
      state_ = kLoggingIn;
      const bool agreed = RequestStartTls();
      if (!agreed && socket_.Active())
        Log(kLogWarning, className_ + ": " + server_ + " refused STARTTLS: " + PrintableForLog(lastReply_));
      // Lines after the go-ahead came in plain text (and may have been injected): they are never replies.
      lines_.clear();
      buffer_.clear();
      ok = agreed && StartTls();
      if (ok) {
        state_ = kConnected;
        lastReply_ = greeting_;  // the login reads the greeting's reply as without TLS
      }
    }
  } catch (const std::exception& e) {
    LogException("Connecting.Error", "Exception connecting to %s:", e);
  }
  if (ok) return true;
  // Beside the specified text: where it tried to connect and what the system said.
  Log(kLogWarning, FillText(GetText("Log", "Connection.Failed", "Connection to %s failed!"), {server_}) + " (" +
                       server_ + ":" + port_ +
                       (lastErrorCode_ != 0 ? ": " + platform::WinsockErrorText(lastErrorCode_) : std::string()) + ")");
  CloseSocket();
  state_ = kIdle;
  return false;
}

void TClientSocketBase::ReadTlsSettings(const std::string& dir) {
  tlsMode_ = TTlsMode::kNone;
  tlsVerify_ = true;
  tlsCaFile_.clear();
  if (dir.empty() || !platform::FileExists(dir + "Server.ini")) return;
  TIniFile ini(dir + "Server.ini");
  // The protocol's own section ("[NNTP]", "[POP3]", "[SMTP]") before "[Setup]": the class name ends with it.
  std::string protocol;
  for (const char* p : {"NNTP", "POP3", "SMTP"})
    if (className_.ends_with(p)) protocol = p;
  auto value = [&](const char* key, const char* def) {
    return TrimWhSpace(TCfgTolvane::ServerTlsValue(ini, protocol, key, def));
  };
  const std::string mode = LowerCase(value("TLS", "none"));
  if (mode == "implicit") {
    tlsMode_ = TTlsMode::kImplicit;
  } else if (mode == "starttls") {
    tlsMode_ = TTlsMode::kStartTls;
  } else if (mode != "none" && !mode.empty()) {
    tlsMode_ = TTlsMode::kInvalid;  // never plain text in place of a TLS the operator asked for
  }
  tlsVerify_ = value("TLSVerify", "1") != "0";
  tlsCaFile_ = value("TLSCAFile", "");
}

// A context that cannot be created and a failed handshake end the same way: the reason is logged
// and the socket closed, so no caller can go on in plain text.
bool TClientSocketBase::StartTls() {
  std::string reason;
  auto context = platform::TTlsContext::CreateClient(tlsCaFile_, tlsVerify_, &reason);
  if (context && socket_.StartTls(context, server_, timeoutConnect_ * 1000, &reason)) {
    Log(kLogInfo, className_ + ": TLS with " + server_ + ": " + socket_.TlsDescription() +
                      (tlsVerify_ ? "" : " (certificate not verified)"));
    return true;
  }
  Log(kLogWarning, className_ + ": TLS with " + server_ + " failed: " + reason);
  CloseSocket();
  return false;
}

void TClientSocketBase::Disconnect() {
  Log(kLogDebug, className_ + ".Disconnect");
  // SendCmd waits for the reply to QUIT, up to the command time-out, and closes the socket itself
  // when none comes; hence the second test of Active().
  if (CanSend()) SendCmd("QUIT");
  if (socket_.Active()) {
    Log(kLogDebug, "Close: " + socket_.Host() + "," + socket_.Address() + ":" + socket_.Service() + "," +
                       std::to_string(socket_.Port()));
    CloseSocket();
  }
}

// ---- Receiving ----------------------------------------------------------------------------------------------

void TClientSocketBase::AddReceived(const char* data, size_t size) {
  CounterAdd(TCounter::BytesIn, static_cast<int32_t>(size));
  if (LogWanted(kLogDebug)) Log(kLogDebug, className_ + ".Received: " + LoggedChunk(std::string_view(data, size)));
  std::string_view chunk(data, size);
  // Lines may be split anywhere between chunks. "220 o" followed by "k\r\n21" first leaves "220 o"
  // in buffer_, then queues "220 ok" and leaves "21" for the next chunk.
  for (;;) {
    const size_t lf = chunk.find('\n');
    if (lf == std::string_view::npos) break;
    std::string line;
    if (buffer_.empty()) {
      line.assign(chunk.data(), lf);
    } else {
      line = std::move(buffer_);
      // A moved-from string has an unspecified value, so it is emptied before new bytes are
      // appended to it.
      buffer_.clear();
      line.append(chunk.data(), lf);
    }
    while (!line.empty() && line.back() == '\r') line.pop_back();
    lines_.push_back(std::move(line));
    chunk.remove_prefix(lf + 1);
  }
  buffer_.append(chunk);
}

bool TClientSocketBase::ReceiveData(int timeoutMs, bool closeOnFailure) {
  bool ok = false;
  try {
    if (readBuffer_.size() < kReadChunk) readBuffer_.resize(kReadChunk);
    std::string& chunk = readBuffer_;
    for (;;) {
      if (!socket_.Active() || StopRequest || state_ == kFailed) break;
      if (socket_.WaitReadable(timeoutMs) != platform::TClientSocket::TWait::kReady) break;
      const long n = socket_.Read(chunk.data(), chunk.size());
      if (n == platform::TClientSocket::kNoData) continue;
      if (n <= 0) break;
      AddReceived(chunk.data(), static_cast<size_t>(n));
      if (buffer_.size() > kMaxReplyLine) {
        Log(kLogWarning, className_ + ": " + server_ + " sent a line of more than " + std::to_string(kMaxReplyLine) +
                             " bytes");
        lines_.clear();
        buffer_.clear();
        closeOnFailure = true;
        break;
      }
      if (!lines_.empty()) {
        ok = true;
        break;
      }
    }
  } catch (const std::exception& e) {
    LogException("ReceivingData.Error", "Exception receiving data from %s:", e);
  }
  if (!ok) {
    Log(kLogWarning, FillText(GetText("Log", "ReceivingData.failed", "Receiving data from %s failed"), {server_}));
    if (closeOnFailure) CloseSocket();
  }
  return ok;
}

// ---- Sending ------------------------------------------------------------------------------------------------

void TClientSocketBase::SendData(std::string_view data) {
  try {
    while (!data.empty() && CanSend()) {
      // A write may take only part of the data; the loop sends the remainder.
      const long n = socket_.Write(data.data(), data.size(), timeoutCommand_ * 1000);
      if (n < 0) break;  // the error event closed the socket
      CounterAdd(TCounter::BytesOut, static_cast<int32_t>(n));
      data.remove_prefix(static_cast<size_t>(n));
    }
  } catch (const std::exception& e) {
    LogException("SendingData.Error", "Exception sending data to %s:", e);
  }
}

void TClientSocketBase::SendCmd(const std::string& command, int flags, bool hide) {
  lastCommand_ = command;
  // Cleared before the CanSend test, so a command that could not be sent leaves an empty reply
  // instead of the previous one. GetNewArticles relies on this to detect a missing reply.
  lastReply_.clear();
  replyLines_.clear();
  if (!CanSend()) return;
  Log(kLogDetail, className_ + " > " + (hide ? HiddenCommand(command) : PrintableForLog(command)));
  SendData(command + "\r\n");
  ReadReply(command, flags);
}

// Writes only. The caller must then read one reply per command, in the same order, with any list
// that follows it, as RunPipelined does.
void TClientSocketBase::SendCmds(const std::vector<std::string>& commands) {
  if (!CanSend() || commands.empty()) return;
  std::string data;
  for (const std::string& command : commands) {
    Log(kLogDetail, className_ + " > " + PrintableForLog(command));
    data += command;
    data += "\r\n";
  }
  SendData(data);
}

void TClientSocketBase::ReadReply(const std::string& command, int flags) {
  // Recorded again because a pipelined command was written earlier, and others may have been sent
  // since.
  lastCommand_ = command;
  lastReply_.clear();
  replyLines_.clear();
  bool complete = false;
  try {
    while (socket_.Active() && CanSend()) {
      // Lines already queued are used before the socket is read; with pipelining, one chunk can
      // hold several replies.
      if (lines_.empty()) {
        if (!ReceiveData(timeoutCommand_ * 1000, true)) break;
        continue;
      }
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      if (!(flags & kFlagContinued)) {
        lastReply_ = std::move(line);
        complete = true;
        break;
      }
      // The gathered text begins with the most recent line, so its code is that of the final line.
      const bool more = line.size() >= 4 && line[3] == '-';
      // "250-SIZE" followed by "250 OK" gives "250 OK\r\n250-SIZE".
      lastReply_ = lastReply_.empty() ? std::move(line) : line + "\r\n" + lastReply_;
      if (!more) {
        complete = true;
        break;
      }
    }
  } catch (const std::exception& e) {
    LogException("SendingCommand.Error", "Exception sending command to %s:", e);
  }
  if (complete) {
    Log(kLogDetail, className_ + " < " + PrintableForLog(lastReply_));
  } else {
    // A partial reply is discarded and the connection closed; otherwise the late remainder would
    // be taken as the reply to the next command.
    lastReply_.clear();
    CloseSocket();
  }
}

void TClientSocketBase::SendCmdListEx(const std::string& command, int flags, const TProgress& progress) {
  SendCmd(command, 0, false);
  // A refused command is followed by no list, so reading on would only wait for the time-out. The
  // flags apply to the list alone, as SendCmd above gets 0.
  if (!CanSend() || !ResultOk()) return;
  ReadList(flags, progress);
}

void TClientSocketBase::ReadList(int flags, const TProgress& progress) {
  if ((flags & kFlagMayBeEmpty) && UpperCase(std::string_view(lastReply_).substr(0, 6)) == "+OK 0 " && lines_.empty() &&
      buffer_.empty()) {
    return;
  }
  bool ended = false;
  int64_t total = 0;
  try {
    while (socket_.Active() && CanSend()) {
      if (lines_.empty()) {
        if (!ReceiveData(timeoutCommand_ * 1000, !(flags & kFlagMayBeEmpty))) break;
        continue;
      }
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      if (line == ".") {
        ended = true;
        break;
      }
      if (flags & kFlagTolerantEnd) {
        if (IsDotWhenPrintable(line)) {
          ended = true;
          lines_.clear();
          buffer_.clear();
          break;
        }
      }
      if (line.size() >= 2 && line[0] == '.' && line[1] == '.') line.erase(0, 1);
      total += static_cast<int64_t>(line.size()) + 2;
      if (total > kMaxListBytes) {
        Log(kLogWarning, className_ + ": " + server_ + " sent a list of more than " + std::to_string(kMaxListBytes) +
                             " bytes");
        replyLines_.clear();
        CloseSocket();
        return;
      }
      replyLines_.push_back(std::move(line));
      if (progress) progress(total);
    }
  } catch (const std::exception& e) {
    LogException("ReceivingList.Error", "Exception receiving list from %s:", e);
  }
  if (!ended && !(flags & kFlagMayBeEmpty)) CloseSocket();
}

}  // namespace tolvane
