/*
 * Runs line-based TCP servers: TSrvBase accepts connections in one thread and gives each a
 * TSrvBaseCli that lives in a thread of its own. Bytes received go into one input buffer, are cut
 * into lines at CR LF and go either to the command handler or, in data mode, into a block that
 * ends with a lone dot. Replies are queued and written in order before the thread waits for more
 * input. Stopping works from outside by a flag and a socket shutdown, after which each client
 * thread closes its own connection and the server joins it. The first part reads addresses and
 * network lists, for which IPv4 is mapped into IPv6 so that both compare alike.
 */
#include "servers/SrvBase.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "accounts/IPAccessCheck.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "platform/Process.h"
#include "platform/SocketErrors.h"
#include "servers/LocalTls.h"

namespace tolvane {

namespace {

constexpr int kSendTimeoutMs = 60000;
// How long a connection closed for a limit hit still reads away the client's remaining input.
constexpr int kLingerMs = 2000;
// Queued reply bytes above this are written at once, so a long multi-line answer needs little memory.
constexpr size_t kFlushThreshold = 64 * 1024;
// Data buffer growth: small steps up to this length, large steps beyond.
constexpr int64_t kDataGrowthSmallBelow = 128001;
constexpr int64_t kDataGrowthSmall = 16386;
constexpr int64_t kDataGrowthLarge = 163840;

// How long a connection beyond the connection limit may take to accept its one reply line.
constexpr int kBusyReplyTimeoutMs = 1000;

// Upper-case hexadecimal, padded with zeros to at least `digits` places: Hex(0x1F, 4) gives
// "001F". A wider value is not cut.
std::string Hex(uint32_t value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", digits, value);
  return buf;
}

// The inactivity setting (minutes) as a poll time-out; a negative value counts as 0.
int InactivityMs(int32_t minutes) {
  // Multiplied in 64 bits, because 35792 minutes already exceed an int of milliseconds; such
  // settings end at INT_MAX, about 24 days.
  const int64_t ms = static_cast<int64_t>(minutes) * 60000;
  return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

std::string ClientDisconnectedText(const std::string& clientText) {
  // The place holder is replaced by hand and the looked-up text is never used as a format string,
  // so a text without "%s", or with other percent signs, is logged as it stands.
  std::string text = GetText("Log", "Client.disconnected", "Client %s disconnected");
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, clientText);
  return text;
}

std::string ConnectionLostText(const std::string& clientText) {
  return GetText("Log", "Connection.lost", "Connection lost") + ":" + clientText;
}

}  // namespace

// ===============================================================================================================
// Client addresses

namespace {

// Hexadecimal digits of one IPv6 group; -1 when not 1 to 4 of them.
int HexGroup(std::string_view g) {
  // The cap of four digits also keeps the result within 16 bits, so it fits the two bytes it is
  // later split into.
  if (g.empty() || g.size() > 4) return -1;
  int v = 0;
  for (char c : g) {
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Reads exactly four decimal parts of one to three digits; leading zeros do not mean octal, so
// "010" is 10. On failure `out` may be partly filled, which is why both callers pass a local
// array.
bool ParseIPv4(std::string_view text, uint8_t* out) {
  int part = 0;
  for (size_t at = 0; part < 4; ++part) {
    // The fourth part takes all the remaining text, so a fifth part brings a dot into its digits
    // and is refused there.
    const size_t dot = part < 3 ? text.find('.', at) : text.size();
    if (dot == std::string_view::npos) return false;
    const std::string_view digits = text.substr(at, dot - at);
    if (digits.empty() || digits.size() > 3) return false;
    int v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    out[part] = static_cast<uint8_t>(v);
    at = dot + 1;
    if (part == 3 && dot != text.size()) return false;
  }
  return true;
}

// The groups of one side of "::" into `words`; a dotted IPv4 address may stand last (two words).
bool ParseIPv6Side(std::string_view side, bool last, std::vector<int>* words) {
  // An empty side is valid and adds no words: "::1" has an empty head, and "::" alone has two
  // empty sides. An empty group inside a side still fails in HexGroup.
  if (side.empty()) return true;
  for (size_t at = 0;;) {
    const size_t colon = side.find(':', at);
    const std::string_view g = side.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at);
    // The dotted form is accepted only as the last group of the address, hence `last` is false for
    // the side before "::".
    if (colon == std::string_view::npos && last && g.find('.') != std::string_view::npos) {
      uint8_t v4[4];
      if (!ParseIPv4(g, v4)) return false;
      words->push_back(v4[0] << 8 | v4[1]);
      words->push_back(v4[2] << 8 | v4[3]);
      return true;
    }
    const int v = HexGroup(g);
    if (v < 0) return false;
    words->push_back(v);
    if (colon == std::string_view::npos) return true;
    at = colon + 1;
  }
}

}  // namespace

// Gives the 16 bytes of either address family, first byte first. IPv4 takes the mapped form
// ::ffff:a.b.c.d, so callers need only one comparison. *out is written on success only.
bool ParseClientAddress(std::string_view text, std::array<uint8_t, 16>* out) {
  std::array<uint8_t, 16> a{};
  if (text.find(':') == std::string_view::npos) {
    if (!ParseIPv4(text, a.data() + 12)) return false;
    a[10] = a[11] = 0xFF;
    *out = a;
    return true;
  }
  const size_t gap = text.find("::");
  std::vector<int> head, tail;
  if (gap == std::string_view::npos) {
    if (!ParseIPv6Side(text, true, &head) || head.size() != 8) return false;
  } else {
    // Searching from gap + 1, not gap + 2, also finds the overlap in ":::" and refuses it.
    if (text.find("::", gap + 1) != std::string_view::npos) return false;
    // Seven groups at most, because "::" has to stand for at least one group of zeros.
    if (!ParseIPv6Side(text.substr(0, gap), false, &head) || !ParseIPv6Side(text.substr(gap + 2), true, &tail) ||
        head.size() + tail.size() > 7)
      return false;
  }
  for (size_t i = 0; i < head.size(); ++i) {
    a[2 * i] = static_cast<uint8_t>(head[i] >> 8);
    a[2 * i + 1] = static_cast<uint8_t>(head[i]);
  }
  for (size_t i = 0; i < tail.size(); ++i) {
    // The tail is aligned to the end and the gap keeps its zeros: for "::1" the tail has one word,
    // w is 8 - 1 + 0 = 7, and the value lands in bytes 14 and 15.
    const size_t w = 8 - tail.size() + i;
    a[2 * w] = static_cast<uint8_t>(tail[i] >> 8);
    a[2 * w + 1] = static_cast<uint8_t>(tail[i]);
  }
  *out = a;
  return true;
}

namespace {
// Compares the first `prefix` bits, highest bit of each byte first. The prefix must lie in 0 to
// 128; 0 matches every address.
bool InNetwork(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& net, int prefix) {
  for (int bit = 0; bit < prefix; ++bit) {
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((a[bit / 8] & mask) != (net[bit / 8] & mask)) return false;
  }
  return true;
}
}  // namespace

// Looks for the address in a list separated by blanks, tabs, commas or semicolons. An entry that
// cannot be read is skipped and matches nothing; an address that cannot be read is in no network,
// not even in "*".
bool AddressInNetworks(std::string_view address, std::string_view networks) {
  std::array<uint8_t, 16> a;
  if (!ParseClientAddress(address, &a)) return false;
  for (size_t at = 0; at < networks.size();) {
    const size_t end = std::min(networks.find_first_of(" ,;\t", at), networks.size());
    const std::string_view item = networks.substr(at, end - at);
    at = end + 1;
    if (item.empty()) continue;
    if (item == "*") return true;
    const size_t slash = item.find('/');
    std::array<uint8_t, 16> net;
    if (!ParseClientAddress(item.substr(0, slash), &net)) continue;
    // Decided by how the entry is written, since after parsing both families look alike: a prefix
    // after a dotted address counts IPv4 bits, one after an address with colons counts all 128.
    const bool v4 = item.substr(0, slash).find(':') == std::string_view::npos;
    int prefix = 128;
    if (slash != std::string_view::npos) {
      const std::string_view digits = item.substr(slash + 1);
      int p = 0;
      bool ok = !digits.empty() && digits.size() <= 3;
      // `ok` stops the sum at the first bad character or as soon as it passes 128.
      for (char c : digits) ok = ok && c >= '0' && c <= '9' && (p = p * 10 + (c - '0')) <= 128;
      if (!ok || (v4 && p > 32)) continue;
      prefix = v4 ? 96 + p : p;
    }
    if (InNetwork(a, net, prefix)) return true;
  }
  return false;
}

bool IsLoopbackAddress(std::string_view address) { return AddressInNetworks(address, "127.0.0.0/8 ::1"); }

// ===============================================================================================================
// TSrvBaseCli

TSrvBaseCli::TSrvBaseCli(std::string className, std::unique_ptr<platform::TTcpConnection> socket)
    : className_(std::move(className)), socket_(std::move(socket)) {
  Log(kLogDebug, className_ + ".Create");
  // Has to come before the lines below, which ask the socket for its address.
  if (!socket_) throw std::invalid_argument("TSrvBaseCli without socket");
  inactivityTimeoutMs_ = InactivityMs(Settings.localTimeoutInactivity);
  quitDelayMs_ = Settings.localTimeoutQuitDelay;
  // Put together once while the socket is open, so that the log can still name the client after
  // the connection is closed.
  clientText_ = socket_->RemoteAddress() + ":" + std::to_string(socket_->RemotePort()) + " (" +
                std::to_string(socket_->Handle()) + ")";
  Log(kLogInfo, "Client " + clientText_ + " connected");
}

TSrvBaseCli::~TSrvBaseCli() = default;

// Zero or less means no limit for ReceiveLoop's lines and for data blocks; SendAndReceive then
// still cuts an answer at kReadSize.
void TSrvBaseCli::SetLimits(int32_t lineLengthLimit, int32_t textSizeLimit) {
  lineLengthLimit_ = lineLengthLimit;
  textSizeLimit_ = textSizeLimit;
}

bool TSrvBaseCli::Connected() const { return socket_->IsOpen(); }

bool TSrvBaseCli::FromLoopback() const { return IsLoopbackAddress(socket_->RemoteAddress()); }

// `op` brings its own leading dot. A failure while asking for the handle yields a fixed text
// instead of an exception, since this is mostly called while another error is being reported.
std::string TSrvBaseCli::LogPrefix(std::string_view op) const {
  try {
    const int handle = socket_->Handle();
    if (handle < 0) return className_ + std::string(op) + "(socket closed): ";
    return className_ + std::string(op) + "(" + std::to_string(handle) + "): ";
  } catch (...) {
    return className_ + std::string(op) + "(?Socket closed?): ";
  }
}

void TSrvBaseCli::RequestTerminate() {
  {
    // The flag is set under the mutex that PauseMs holds while it tests it; otherwise the
    // notification could fall between that test and the wait, and the pause would run its full
    // time.
    std::lock_guard<std::mutex> guard(pauseMutex_);
    terminated_ = true;
  }
  pauseCv_.notify_all();
  // Only shut down here, as this is called from the thread that closes the server. The client's
  // own thread closes the socket once its loop has ended.
  socket_->Shutdown();
}

// A sleep that RequestTerminate can cut short. When the flag is already set it returns at once,
// and a spurious wake-up goes on waiting.
void TSrvBaseCli::PauseMs(int ms) {
  if (ms <= 0) return;
  std::unique_lock<std::mutex> lock(pauseMutex_);  // a condition wait needs a unique_lock
  pauseCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return terminated_.load(); });
}

// Reports the error and marks the client as ending, but leaves the socket open: the caller closes
// it, or ConnectionEnd does.
void TSrvBaseCli::OnSocketError(int code) {
  Log(kLogWarning, LogPrefix(".ClientSocketError") + std::to_string(code) + " " + platform::WinsockErrorName(code));
  Terminate();
}

void TSrvBaseCli::CloseSocket() {
  // Closing alone would lose the replies still in the queue.
  Flush();
  socket_->Close();
}

// Ends a connection whose client may still be sending. Closing a TCP socket with unread input can
// cause a reset, and that can destroy the last reply before the client has read it; so only the
// sending side is shut first and the input is read away for a while.
void TSrvBaseCli::LingeringClose() {
  Flush();
  if (!socket_->IsOpen()) return;
  socket_->ShutdownWrite();
  const int64_t deadline = platform::MonotonicMs() + kLingerMs;
  char sink[16 * 1024];
  while (!terminated_) {
    // One deadline covers the whole loop, so a client that keeps sending cannot stretch it.
    const int64_t left = deadline - platform::MonotonicMs();
    if (left <= 0) break;
    int err = 0;
    if (socket_->WaitReadable(static_cast<int>(left), &err) != platform::TTcpConnection::TWait::kReady) break;
    if (socket_->Read(sink, sizeof sink, &err) <= 0) break;
  }
  socket_->Close();
}

std::shared_ptr<const platform::TTlsContext> TSrvBaseCli::TlsContext() const { return LocalTlsContext(); }

bool TSrvBaseCli::StartTls() {
  // Replies queued so far belong to the plain-text dialogue and have to leave before the handshake
  // begins.
  Flush();
  // untrusted: whatever came after the command was sent in plain text and is dropped unseen.
  inputBuffer_.clear();
  scanFrom_ = 0;
  inputPos_ = 0;
  std::string reason = "no certificate";
  const auto context = TlsContext();
  // A connection on an implicit-TLS port must finish its handshake soon: it holds a thread and a slot before it
  // has said anything.
  const int handshakeMs = implicitTls_ && !TlsActive() && !greeted_
                              ? std::min(inactivityTimeoutMs_, kImplicitTlsHandshakeMs)
                              : inactivityTimeoutMs_;
  if (Connected() && context && socket_->StartTls(context, "", handshakeMs, &reason)) {
    Log(kLogInfo, LogPrefix(".StartTls") + socket_->TlsDescription());
    lineDeadline_ = platform::MonotonicMs() + inactivityTimeoutMs_;
    return true;
  }
  Log(kLogWarning, "TLS handshake failed (" + reason + "):" + clientText_);
  // After a failed handshake there is no return to plain text. For an implicit-TLS connection the
  // false result makes Execute skip the greeting and the receive loop.
  socket_->Close();
  Terminate();
  return false;
}

// From the next line on, DispatchLine collects lines into the data buffer instead of running them
// as commands, until a line with a single dot arrives.
void TSrvBaseCli::EnterDataMode() {
  commandMode_ = false;
  dataBuffer_.clear();
  dataLength_ = 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Sending

bool TSrvBaseCli::RefuseOverLimit(std::string_view code) {
  // When both limits were hit, the text size is the one named. A true result means the refusal is
  // already queued and the caller has nothing more to answer.
  if (!textLimitHit_ && !lineLimitHit_) return false;
  SendResult(std::string(code) + (textLimitHit_ ? " Textsize-limit exceeded" : " Linelength-limit exceeded"));
  return true;
}

// Only queues the line. It goes out with the next Flush, at the latest before ReceiveLoop waits
// again, so several replies share one write. The lone dot that ends a multi-line answer is logged
// at the detail level.
void TSrvBaseCli::SendResult(std::string_view text) {
  Log(text == "." ? kLogDetail : kLogInfo, "< " + PrintableForLog(text));
  output_.append(text).append("\r\n");
  if (output_.size() >= kFlushThreshold) Flush();
}

void TSrvBaseCli::SendQuoted(std::string_view line) {
  // Doubles a leading dot, so that a text line "." is sent as ".." and the client does not take it
  // for the end of the answer.
  if (!line.empty() && line.front() == '.') output_.push_back('.');
  output_.append(line).append("\r\n");
  if (output_.size() >= kFlushThreshold) Flush();
}

// Takes lines exactly as they are to go out: the caller must have doubled the leading dots and
// ended each line with CR LF, as nothing is added here.
void TSrvBaseCli::SendQuotedBlock(std::string_view lines) {
  output_.append(lines);
  if (output_.size() >= kFlushThreshold) Flush();
}

void TSrvBaseCli::Flush() {
  if (output_.empty()) return;
  // The queue is emptied before SendData is called, because SendData flushes a queue that is not
  // empty and the two would call each other without end.
  std::string pending;
  pending.swap(output_);
  SendData(pending);
}

void TSrvBaseCli::SendData(std::string_view text) {
  if (!output_.empty()) {
    // Keep the order: queued replies go first, in the same write when the whole is small.
    if (output_.size() + text.size() <= kFlushThreshold) {
      // The inner call finds the queue empty and goes straight to the write, so this nests one
      // level only.
      output_.append(text);
      std::string pending;
      pending.swap(output_);
      SendData(pending);
      return;
    }
    Flush();
  }
  // On a closed connection the text is dropped without an error; callers that need to know ask
  // Connected().
  if (text.empty() || !Connected()) return;
  WriteHeldLogFileLines();  // what the log says of this reply is in the file before the reply goes out
  int err = 0;
  if (socket_->WriteAll(text, kSendTimeoutMs, &err)) return;
  // The rest of the reply is lost; a half-sent reply would garble the dialogue, so the connection ends.
  if (!terminated_) {
    // The code for an expired wait is logged as a time-out and does not pass through
    // OnSocketError; both cases end in the close below.
    if (err == 10060) {
      Log(kLogDebug, LogPrefix(".SendData") + "timeout (" + std::to_string(kSendTimeoutMs) + " ms)");
    } else {
      Log(kLogDebug, LogPrefix(".SendData") + "socket error " + std::to_string(err));
      OnSocketError(err);
    }
  }
  output_.clear();
  socket_->Close();
  Terminate();
}

// Lets a command handler ask the client something in mid-command. It runs in the client's thread
// and takes the next line from the same buffer as ProcessInput, which goes on from the inputPos_
// left here. The answer comes without CR LF. An empty result can be an empty line or a lost
// connection, so the caller has to check Connected() to tell them apart.
std::string TSrvBaseCli::SendAndReceive(std::string_view text) {
  SendResult(text);
  Flush();
  try {
    // Without a line limit, kReadSize still bounds what one answer can make the buffer hold.
    const size_t limit = lineLengthLimit_ > 0 ? static_cast<size_t>(lineLengthLimit_) : kReadSize;
    // The answer may already be here: a client that pipelines its answers sends them with the command.
    for (;;) {
      const size_t crlf = inputBuffer_.find("\r\n", inputPos_);
      if (crlf != std::string::npos || inputBuffer_.size() - inputPos_ > limit) {
        // An answer over the limit is cut, and the rest stays as input: with a limit of 10 and 15
        // bytes before the CR LF, 10 are returned and the other 5 begin the next line.
        const size_t end = crlf != std::string::npos ? std::min(crlf, inputPos_ + limit) : inputPos_ + limit;
        std::string answer = inputBuffer_.substr(inputPos_, end - inputPos_);
        inputPos_ = crlf != std::string::npos && end == crlf ? crlf + 2 : end;
        scanFrom_ = inputPos_;
        lineDeadline_ = platform::MonotonicMs() + inactivityTimeoutMs_;
        return answer;
      }
      if (!Connected() || terminated_) return {};
      int err = 0;
      const platform::TTcpConnection::TWait w = socket_->WaitReadable(inactivityTimeoutMs_, &err);
      if (terminated_) return {};
      if (w == platform::TTcpConnection::TWait::kTimeout) {
        Log(kLogWarning, "Connection closed (timeout):" + clientText_);
        CloseSocket();
        Terminate();
        return {};
      }
      char buffer[kReadSize];
      // A failed wait is treated like a failed read, with the error code the wait has set.
      const long n = w == platform::TTcpConnection::TWait::kReady ? socket_->Read(buffer, sizeof buffer, &err) : -1;
      if (n <= 0) {
        if (terminated_) return {};
        if (n < 0) OnSocketError(err);
        Log(kLogWarning, ConnectionLostText(clientText_));
        CloseSocket();
        return {};
      }
      AppendInput(buffer, static_cast<size_t>(n));
    }
  } catch (const std::exception& e) {
    Log(kLogError, std::string("ReceiveData.Exception: ") + e.what());
    return {};
  }
}

void TSrvBaseCli::AppendInput(const char* bytes, size_t n) {
  // untrusted: the client's bytes. A zero byte is dropped on its own; the bytes after it stay.
  const size_t from = inputBuffer_.size();
  inputBuffer_.append(bytes, n);
  // Only the new bytes are searched, as earlier ones were filtered when they arrived.
  inputBuffer_.erase(std::remove(inputBuffer_.begin() + static_cast<std::ptrdiff_t>(from), inputBuffer_.end(), '\0'),
                     inputBuffer_.end());
}

// The first kFreeLoginFailures failures of a connection pass without delay; each later one holds
// up this client's thread alone. A closing server ends the pause early.
void TSrvBaseCli::DampLoginFailure() {
  if (++loginFailures_ <= kFreeLoginFailures) return;
  Log(kLogWarning, LogPrefix(".Login") + "login failure " + std::to_string(loginFailures_) + " from " + clientText_ +
                       ", answered after " + std::to_string(kLoginFailureDelayMs / 1000) + " s");
  Flush();  // what is queued goes out before the pause
  PauseMs(kLoginFailureDelayMs);
}

void TSrvBaseCli::LogCommand(std::string_view shown) { Log(kLogInfo, "> " + PrintableForLog(shown)); }

// ---------------------------------------------------------------------------------------------------------------
// Access

void TSrvBaseCli::CheckClientAccess(uint16_t service) {
  if (socket_->RemoteIsIPv6()) {
    access_ = IPAccessCheck()->GetAccess6(socket_->RemoteIPv6(), service);
    Log(kLogDebug, LogPrefix(".CheckClientAccess") + socket_->RemoteAddress() + ", 0x" + Hex(service, 4) + " -> 0x" +
                       Hex(access_, 1));
    return;
  }
  const uint32_t addressNet = socket_->RemoteIPv4();
  unsigned char octets[4];
  std::memcpy(octets, &addressNet, sizeof octets);  // network byte order: first octet first in memory
  const uint32_t address = static_cast<uint32_t>(octets[0]) << 24 | static_cast<uint32_t>(octets[1]) << 16 |
                           static_cast<uint32_t>(octets[2]) << 8 | octets[3];
  access_ = IPAccessCheck()->GetAccess(addressNet, service);
  Log(kLogDebug,
      LogPrefix(".CheckClientAccess") + "0x" + Hex(address, 8) + ", 0x" + Hex(service, 4) + " -> 0x" + Hex(access_, 1));
}

// ---------------------------------------------------------------------------------------------------------------
// The base protocol

void TSrvBaseCli::SendGreeting() {
  // The base protocol sets every access bit without asking CheckClientAccess.
  access_ = 0xFFFF;
  SendResult("+ Base-server ready.");
}

// Gets the whole block from DeliverData, which sends the returned text as the reply; an empty
// string sends nothing.
std::string TSrvBaseCli::HandleData(const std::string& /*data*/) {
  if (lineLimitHit_ || textLimitHit_) return "- Limit exceeded";
  if (Connected()) return "+ Data received";
  return {};
}

// An exception from a command is logged and goes no further, so the connection carries on with the
// next line.
void TSrvBaseCli::HandleCommand(const std::string& line) {
  try {
    LogCommand(line);
    // A line cut at the limit is answered here but never run as a command; ProcessInput closes the
    // connection after the return.
    if (lineLimitHit_ || textLimitHit_) {
      SendResult("- Limit exceeded");
    } else if (SameText(line, "QUIT")) {
      SendResult("+ BYE");
      // The farewell is sent before the pause, which gives the client time to read it and close
      // first.
      Flush();
      PauseMs(quitDelayMs_);
      CloseSocket();
      Terminate();
    } else if (SameText(line, "DATA")) {
      EnterDataMode();
      SendResult("+ Ready to receive data; end with CRLF.CRLF");
    } else if (SameText(line, "HELP")) {
      SendResult("+ List follows");
      SendQuoted("DATA");
      SendQuoted("HELP");
      SendQuoted("QUIT");
      SendResult(".");
    } else {
      SendResult("- Unknown command: " + line);
    }
  } catch (const std::exception& e) {
    Log(kLogDebug, LogPrefix(".HandleCommand.Exception") + e.what());
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The thread body

void TSrvBaseCli::Execute() noexcept {
  // The file lines of each command are written in one piece, just before its reply (SendData) or before the
  // connection waits for more.
  HoldLogFileLines(true);
  try {
    // On an implicit-TLS port the handshake comes before the greeting. When it fails, only
    // ConnectionEnd is left to do.
    if (!implicitTls_ || StartTls()) {
      greeted_ = true;
      try {
        SendGreeting();
        Flush();
      } catch (const std::exception& e) {
        Log(kLogWarning, "Connection failed (SendGreeting):" + clientText_);
        Log(kLogWarning, std::string("ERROR: ") + e.what());
      }
      threadStatusName_ = "(client " + platform::ThreadIdHex() + ")";
      ThreadStatusSet(threadStatusName_, clientText_);
      ReceiveLoop();
    }
  } catch (const std::exception& e) {
    Log(kLogDebug, LogPrefix(".Execute.Exception") + e.what());
  } catch (...) {
    Log(kLogDebug, LogPrefix(".Execute.Exception") + "unknown exception");
  }
  // Runs however the session ended, and has its own handler because an exception leaving this
  // noexcept function would end the process.
  try {
    ConnectionEnd();
  } catch (...) {
    // The log never raises; nothing else here can.
  }
  HoldLogFileLines(false);
}

void TSrvBaseCli::ReceiveLoop() {
  char buffer[kReceiveSize];
  lineDeadline_ = platform::MonotonicMs() + inactivityTimeoutMs_;
  while (!terminated_ && Connected()) {
    // Everything the handlers queued has to go out before the read below blocks; otherwise the
    // client would wait for a reply while the server waits for the client.
    Flush();
    WriteHeldLogFileLines();
    if (terminated_ || !Connected()) break;
    int err = 0;
    // The time-out runs from the last complete line, so a client that trickles bytes is not kept alive by them.
    const int64_t left = std::max<int64_t>(0, lineDeadline_ - platform::MonotonicMs());
    platform::TTcpConnection::TWait w = platform::TTcpConnection::TWait::kReady;
    const long n = socket_->ReadWithin(buffer, kReceiveSize, static_cast<int>(left), &err, &w);
    if (terminated_) break;  // the server is closing: end without a word
    if (w == platform::TTcpConnection::TWait::kTimeout) {
      if (lineDeadline_ - platform::MonotonicMs() > 0) continue;  // the wait ended early: wait on
      Log(kLogWarning, "Connection closed (timeout):" + clientText_);
      CloseSocket();
      Terminate();
      break;
    }
    if (w == platform::TTcpConnection::TWait::kError) {
      OnSocketError(err);
      break;
    }
    if (n <= 0) {
      if (terminated_) break;
      // Zero means that the client closed its side in an orderly way; only a negative count
      // carries an error code.
      if (n < 0) OnSocketError(err);
      Log(kLogWarning, ConnectionLostText(clientText_));
      CloseSocket();
      Terminate();
      break;
    }
    AppendInput(buffer, static_cast<size_t>(n));
    if (!ProcessInput()) break;
  }
}

// Handles all complete lines in the buffer, so a client may send several commands at once, and
// leaves an unfinished line for the next read. False means the connection has ended and
// ReceiveLoop must stop.
bool TSrvBaseCli::ProcessInput() {
  inputPos_ = 0;
  bool goOn = true;
  // npos stands for no limit: a length compared with it below always fits.
  const size_t limit = lineLengthLimit_ > 0 ? static_cast<size_t>(lineLengthLimit_) : std::string::npos;
  while (!terminated_) {
    std::string line;
    const size_t pos = inputPos_;
    // scanFrom_ skips the part already searched in vain, so a long line that arrives in many small
    // reads is not searched from its start each time.
    const size_t crlf = inputBuffer_.find("\r\n", std::max(scanFrom_, pos));
    // The bytes of the line so far when it is not complete yet (a CR at the end may begin its CRLF).
    const size_t open = inputBuffer_.size() - pos - (inputBuffer_.size() > pos && inputBuffer_.back() == '\r' ? 1 : 0);
    // A line of exactly the limit is still accepted. With a limit of 5, "HELLO" plus a CR has open
    // = 5 and waits for its LF, while "HELLOX" has open = 6 and is cut at once.
    if (crlf != std::string::npos && crlf - pos <= limit) {
      line.assign(inputBuffer_, pos, crlf - pos);
      inputPos_ = crlf + 2;
    } else if (limit != std::string::npos && (crlf != std::string::npos || open > limit)) {
      // Too long, however the reads have cut it: the first limit bytes are the line.
      lineLimitHit_ = true;
      line.assign(inputBuffer_, pos, limit);
      inputPos_ = pos + limit;
    } else {
      // No complete line; a CR at the very end may pair with the LF of the next read.
      scanFrom_ = inputBuffer_.empty() ? 0 : std::max(pos, inputBuffer_.size() - 1);
      break;
    }
    scanFrom_ = inputPos_;
    // The handler may take more input (SendAndReceive) or drop it (StartTls); inputPos_ follows.
    DispatchLine(line);
    // Set after the handler has returned, so that the time a long command takes does not count
    // against the client.
    lineDeadline_ = platform::MonotonicMs() + inactivityTimeoutMs_;
    // The handler may have closed the connection itself, as QUIT does; lines still in the buffer
    // are then not run.
    if (!Connected()) {
      Terminate();
      goOn = false;
      break;
    }
    if (lineLimitHit_ || textLimitHit_) {
      Log(kLogWarning, LogPrefix(".Recv") + "Connection terminated: " +
                           (textLimitHit_ ? "textsize-limit exceeded" : "linelength-limit exceeded"));
      // The client may be in the middle of sending a large block, hence the lingering form of the
      // close.
      LingeringClose();
      Terminate();
      goOn = false;
      break;
    }
  }
  // Handled lines are erased together, as erasing them one by one would move the rest of the
  // buffer each time.
  const size_t used = std::min(inputPos_, inputBuffer_.size());
  inputBuffer_.erase(0, used);
  // Moves the search position along with the bytes: with 40 erased, a position of 57 becomes 17.
  scanFrom_ = scanFrom_ > used ? scanFrom_ - used : 0;
  inputPos_ = 0;
  return goOn && !terminated_;
}

void TSrvBaseCli::DispatchLine(std::string& line) {
  if (commandMode_) {
    HandleCommand(line);
    return;
  }
  if (line == ".") {
    // Switched back before the handler runs, so a handler that calls EnterDataMode for another
    // block is not overruled afterwards.
    commandMode_ = true;
    DeliverData();
    return;
  }
  // Undoes the client's dot doubling: "..x" becomes ".x". A line with a single leading dot and
  // more text stays as it is.
  if (line.size() >= 2 && line[0] == '.' && line[1] == '.') line.erase(0, 1);
  AppendDataLine(line);
  // The length includes the CR LF of each line: with a limit of 10, lines of 5 and 3 characters
  // count 7 + 5 = 12 and hit it. The line that goes over is already part of the block.
  if (textSizeLimit_ > 0 && dataLength_ > textSizeLimit_) textLimitHit_ = true;
  // A limit hit ends the block here: the handler answers for the part received, then the connection closes.
  if (textLimitHit_ || lineLimitHit_) DeliverData();
}

void TSrvBaseCli::AppendDataLine(std::string_view line) {
  const int64_t need = static_cast<int64_t>(line.size()) + 2;
  // During a block the size of dataBuffer_ is the room made ready, and only its first dataLength_
  // bytes are data.
  const int64_t room = static_cast<int64_t>(dataBuffer_.size()) - dataLength_;
  if (room < need) {
    int64_t grown = dataLength_ < kDataGrowthSmallBelow
                        ? dataLength_ + static_cast<int64_t>(line.size()) + kDataGrowthSmall
                        : dataLength_ + kDataGrowthLarge;
    // A single line can be longer than the large growth step. In the usual case the step decides:
    // a first line of 100 characters makes 16486 bytes of room although it needs 102.
    grown = std::max(grown, dataLength_ + need);
    dataBuffer_.resize(static_cast<size_t>(grown));
  }
  char* at = dataBuffer_.data() + dataLength_;
  std::memcpy(at, line.data(), line.size());
  at[line.size()] = '\r';
  at[line.size() + 1] = '\n';
  dataLength_ += need;
}

void TSrvBaseCli::DeliverData() {
  // Cuts off the unused room, so that the handler sees only bytes that were received.
  dataBuffer_.resize(static_cast<size_t>(dataLength_));
  std::string reply = HandleData(dataBuffer_);
  std::string().swap(dataBuffer_);  // release the room of a large block
  dataLength_ = 0;
  if (!reply.empty()) SendResult(reply);
}

void TSrvBaseCli::ConnectionEnd() {
  // Goes through CloseSocket, so replies still queued at the end of the loop are sent.
  if (socket_->IsOpen()) CloseSocket();
  // The name is empty when the session ended before it reached the receive loop.
  if (!threadStatusName_.empty()) ThreadStatusRemove(threadStatusName_);
  Log(kLogInfo, ClientDisconnectedText(clientText_));
  std::string().swap(dataBuffer_);
  std::string().swap(inputBuffer_);
  Log(kLogDebug, className_ + ".Destroy");
  ThreadStatusRemove(platform::ThreadIdHex());
}

// ===============================================================================================================
// TSrvBase

TSrvBase::TSrvBase(std::string className, int port) : className_(std::move(className)), port_(port) {
  Log(kLogDebug, className_ + ".Create(" + std::to_string(port) + ")");
}

TSrvBase::~TSrvBase() {
  Log(kLogDebug, className_ + ".Destroy");
  // The accept thread and the client threads use this object, so they must have ended before its
  // members go.
  Close();
}

// While open, the port really bound is given; it differs from the configured one when that is 0
// and the system chooses.
int TSrvBase::Port() const { return active_ ? boundPort_.load() : port_; }

// Slots that have finished but still wait to be joined do not count.
int TSrvBase::ClientCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return static_cast<int>(
      std::count_if(slots_.begin(), slots_.end(), [](const TClientSlot& s) { return !s.finished; }));
}

// Does nothing when already open. A listener or thread that cannot be started raises
// std::runtime_error and leaves the server closed.
void TSrvBase::Open() {
  if (active_) return;
  std::string error;
  if (!listener_.Open(port_, Settings.localIpv6, &error)) throw std::runtime_error(error);
  boundPort_ = listener_.Port();
  // Must be reset before the thread starts: after an earlier Close it is still true, and
  // AcceptLoop would end at once.
  stopping_ = false;
  try {
    acceptThread_ = std::thread(&TSrvBase::AcceptLoop, this);
  } catch (const std::system_error& e) {
    listener_.Close();
    throw std::runtime_error(std::string("accept thread: ") + e.what());
  }
  active_ = true;
}

void TSrvBase::Close() {
  if (acceptThread_.joinable()) {
    stopping_ = true;
    // The accept thread waits without a time limit, so the flag alone would not be noticed.
    listener_.Wake();
    // Joined before the clients are ended, because until then it could still add a slot that the
    // loop below would miss.
    acceptThread_.join();
  }
  listener_.Close();
  active_ = false;
  std::list<TClientSlot> all;
  {
    // Under the mutex, a client found here cannot be destroyed during the call: RunClient needs
    // the same mutex to take it out of its slot.
    std::lock_guard<std::mutex> guard(mutex_);
    for (TClientSlot& slot : slots_) {
      if (slot.client) slot.client->RequestTerminate();
    }
    // The nodes keep their addresses, so the client threads still reach their slots.
    all.splice(all.end(), slots_);
  }
  // Joined without the mutex, since each client thread locks it again before it ends and would
  // otherwise never finish.
  for (TClientSlot& slot : all) {
    if (slot.thread.joinable()) slot.thread.join();
  }
}

std::unique_ptr<TSrvBaseCli> TSrvBase::OnGetThread(std::unique_ptr<platform::TTcpConnection> socket) {
  return std::make_unique<TSrvBaseCli>("TSrvBaseCli", std::move(socket));
}

void TSrvBase::AcceptLoop() {
  int lastError = 0;
  while (!stopping_) {
    bool woken = false;
    int err = 0;
    std::unique_ptr<platform::TTcpConnection> connection = listener_.Accept(-1, &woken, &err);
    if (stopping_) break;
    // A wake-up without a stop request comes from a client thread that has finished and waits to
    // be joined.
    if (woken) {
      ReapFinished();
      continue;
    }
    if (!connection) {
      if (err != 0) {
        // A lasting error is logged once and not every 100 ms; a successful accept resets
        // lastError, so that the same error is reported again later.
        if (err != lastError) {
          Log(kLogWarning, className_ + ".Accept: " + std::to_string(err) + " " + platform::WinsockErrorName(err));
          lastError = err;
        }
        platform::SleepMs(100);  // e.g. out of descriptors: give the running connections time to end
      }
      continue;
    }
    lastError = 0;
    StartClient(std::move(connection));
  }
  ThreadStatusRemove(platform::ThreadIdHex());
}

void TSrvBase::SetConnectionLimit(const std::atomic<int32_t>* limit, std::string busyReply) {
  // The pointer is kept and read for every new connection, so a changed limit applies at once, and
  // the value must outlive this server. Null switches off the limit per address too.
  connectionLimit_ = limit;
  busyReply_ = std::move(busyReply);
}

void TSrvBase::CountClients(const std::string& address, int* all, int* fromAddress) const {
  std::lock_guard<std::mutex> guard(mutex_);
  *all = *fromAddress = 0;
  for (const TClientSlot& s : slots_) {
    if (s.finished) continue;
    ++*all;
    if (s.address == address) ++*fromAddress;
  }
}

// Runs in the accept thread before a client object exists. The new connection is not yet counted:
// with a limit of 10, ten are served and the eleventh is refused. True means the socket has been
// answered and closed.
bool TSrvBase::RefuseWhenBusy(platform::TTcpConnection& socket) {
  const int32_t limit = connectionLimit_ != nullptr ? connectionLimit_->load() : 0;
  const int32_t perAddress = connectionLimit_ != nullptr ? Settings.localLimitConnectionsPerIp.load() : 0;
  int all = 0, fromAddress = 0;
  CountClients(socket.RemoteAddress(), &all, &fromAddress);
  const bool overall = limit > 0 && all >= limit;
  const bool own = !overall && perAddress > 0 && fromAddress >= perAddress;
  // Falling below a limit ends the run of refusals, so the next time it is reached is logged
  // again.
  if (!overall) refusing_ = false;
  if (!own) refusedAddress_.clear();
  if (!overall && !own) return false;
  const std::string client = socket.RemoteAddress() + ":" + std::to_string(socket.RemotePort());
  // Once per run of refusals, so a flood of connections cannot flood the log.
  if (overall && !refusing_) {
    Log(kLogWarning,
        className_ + ": " + std::to_string(limit) + " connections, refusing further ones (" + client + ")");
    refusing_ = true;
  } else if (own && refusedAddress_ != socket.RemoteAddress()) {
    Log(kLogWarning, className_ + ": " + std::to_string(perAddress) + " connections from " + socket.RemoteAddress() +
                         ", refusing further ones (" + client + ")");
    refusedAddress_ = socket.RemoteAddress();
  }
  int err = 0;
  // No other connection is accepted during this write, hence its short time-out; a failure does
  // not matter, as the socket is closed next.
  if (!busyReply_.empty()) (void)socket.WriteAll(busyReply_ + "\r\n", kBusyReplyTimeoutMs, &err);
  socket.Close();
  return true;
}

void TSrvBase::StartClient(std::unique_ptr<platform::TTcpConnection> socket) {
  if (RefuseWhenBusy(*socket)) return;
  Log(kLogDebug, className_ + ".OnGetThread");
  std::unique_ptr<TSrvBaseCli> client;
  try {
    client = OnGetThread(std::move(socket));
  } catch (const std::exception& e) {
    Log(kLogError, className_ + ".OnGetThread.Exception: " + e.what());
    return;
  }
  if (!client) return;
  client->implicitTls_ = implicitTls_;
  // Copied into the slot, because the connection counts still read it there while RunClient is
  // already destroying the client.
  std::string address = client->socket_->RemoteAddress();
  // Held until the thread is stored in its slot. RunClient begins by locking the same mutex, so
  // the slot cannot be finished and reaped before there is a thread to join.
  std::lock_guard<std::mutex> guard(mutex_);
  slots_.emplace_back();
  // The thread keeps this pointer for its whole life; a std::list never moves its elements, even
  // when they are spliced into another list.
  TClientSlot* slot = &slots_.back();
  slot->client = std::move(client);
  slot->address = std::move(address);
  try {
    slot->thread = std::thread(&TSrvBase::RunClient, this, slot);
  } catch (const std::system_error& e) {
    Log(kLogError, className_ + ".OnGetThread.Exception: " + e.what());
    slots_.pop_back();  // closes the connection
  }
}

void TSrvBase::RunClient(TClientSlot* slot) {
  TSrvBaseCli* client = nullptr;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    client = slot->client.get();
  }
  // Lasts as long as the connection, so the mutex is not held here.
  client->Execute();
  std::unique_ptr<TSrvBaseCli> own;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Once taken out, Close no longer finds the client, and it can be destroyed without the mutex.
    own = std::move(slot->client);
  }
  own.reset();  // the client object ends in its own thread
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Set last, after the client is gone, because from here on the accept thread may join this
    // thread and drop the slot.
    slot->finished = true;
  }
  listener_.Wake();  // the accept thread joins this thread
}

// Finished slots are moved out under the mutex and joined after it is released, so counting and
// ending clients need not wait for a join.
void TSrvBase::ReapFinished() {
  std::list<TClientSlot> done;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto it = slots_.begin(); it != slots_.end();) {
      // Taken before the splice, after which `it` belongs to the other list and its successor is
      // no longer the one in slots_.
      auto next = std::next(it);
      if (it->finished) done.splice(done.end(), slots_, it);
      it = next;
    }
  }
  for (TClientSlot& slot : done) {
    if (slot.thread.joinable()) slot.thread.join();
  }
}

}  // namespace tolvane
