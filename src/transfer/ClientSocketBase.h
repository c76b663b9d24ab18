#pragma once
// The base of every connection to a remote server (NNTP, POP3, SMTP): one blocking TCP connection with the
// toolkit the protocol classes share: connect with a time-out and read the greeting, send a command line and
// read its reply (SMTP-style continued replies with flag 4), read a dot-terminated list, send raw data,
// disconnect politely. It keeps the connection state the callers poll between steps, counts BytesIn and
// BytesOut, and logs every step with the class name in front, hiding credentials.
//
// Protocol classes supply ResultOk (is LastReply a success?) and Login (the login sequence).
//
// Time-outs: TimeoutConnect (the TCP connect and the greeting) and TimeoutCommand (each piece of a reply and
// each write), in seconds, from "remote.timeout.connect" / "remote.timeout.command" of "Tolvane.ini",
// replaced by "RemoteTimeoutConnect" / "RemoteTimeoutCommand" of section "Setup" in the server's
// "Server.ini". Every wait also ends at once when StopRequest is set.
//
// A timeout or a socket error while waiting for a reply closes the connection, so a late reply is never taken
// for the answer to the next command; only the list read with flag 2 keeps it open.
//
// TLS: "TLS" of section "Setup" in the server's "Server.ini" is "none" (the default: plain text), "implicit"
// (the handshake right after the TCP connect, before the greeting) or "starttls" (the protocol's STARTTLS
// step after the greeting, before any login). "TLSVerify"=1 (default) checks the certificate chain against
// "TLSCAFile" (a PEM file) or, without one, the system store, and the server text as host name; 0 accepts
// any certificate. The handshake gets TimeoutConnect. A refused STARTTLS or a failed handshake fails the
// connection with a warning that gives the reason; there is no fallback to plain text, so no login is ever
// sent unencrypted when TLS is configured.
//
// Pipelining: SendCmds writes several commands in one write; ReadReply and ReadList then take their replies
// one by one, in order, exactly as SendCmd and SendCmdListEx would have read them.
//
// Thread safety: an object is created, used and destroyed by one worker thread; it is never shared.
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ClientSocket.h"

namespace tolvane {

class TClientSocketBase : private platform::TClientSocketEvents {
 public:
  enum TConnectionState : int32_t {
    kIdle = 0,
    kConnecting = 1,
    kConnected = 2,
    kLoggingIn = 3,
    kReady = 4,
    kDisconnected = 5,
    kFailed = 99,
  };
  // SendCmd flag: the reply may be continued ("250-..." lines before the final line).
  static constexpr int kFlagContinued = 4;
  // SendCmdListEx flags: 1 = a line that is "." once every byte outside "!".."~" is removed also ends the list;
  // 2 = the list may be announced as empty ("+OK 0 "), and a failed read does not close the connection.
  static constexpr int kFlagTolerantEnd = 1;
  static constexpr int kFlagMayBeEmpty = 2;
  // Called after each body line with the sum of (line length + 2) over the body lines so far.
  using TProgress = std::function<void(int64_t total)>;

  // `className` is the prefix of every log line ("TClientSocketNNTP"); logs className + ".Create" at Debug.
  explicit TClientSocketBase(std::string className);
  // Logs ".Destroy" at Debug and closes the socket if it is still open.
  virtual ~TClientSocketBase();
  TClientSocketBase(const TClientSocketBase&) = delete;
  TClientSocketBase& operator=(const TClientSocketBase&) = delete;

  // Connects to `server` (a dotted address or a host name) on `port` (a number or a service name) and reads
  // the greeting. False (state Idle) on any failure, and when the state is not Idle.
  bool Connect(const std::string& server, const std::string& port);
  // Sends "QUIT" when logged in (its reply is not examined) and closes the socket.
  void Disconnect();
  // Waits up to timeoutMs for at least one complete line; on failure logs a warning and, with
  // closeOnFailure, closes the socket.
  bool ReceiveData(int timeoutMs, bool closeOnFailure);

  virtual bool ResultOk() const = 0;
  // Writes all of data (state LoggingIn or Ready only); a failed write closes the socket.
  virtual void SendData(std::string_view data);
  // Sends one command line and reads its reply into LastReply ("" when none came; the socket is closed then).
  // With `hide`, the log shows "[...authorization...]" or "USER [...]" and the like.
  virtual void SendCmd(const std::string& command, int flags = 0, bool hide = false);
  void SendCmdList(const std::string& command, int flags) { SendCmdListEx(command, flags, nullptr); }
  // SendCmd, then with a success reply the dot-terminated list into ReplyLines (dot-unstuffed, without ".").
  virtual void SendCmdListEx(const std::string& command, int flags, const TProgress& progress);
  virtual bool Login(const std::string& user, const std::string& password) = 0;

  // Pipelining: writes every command (each + CR LF) in one write and logs each; no reply is read.
  void SendCmds(const std::vector<std::string>& commands);
  // Reads the reply of a command already sent, as SendCmd does after sending (LastCommand = command).
  void ReadReply(const std::string& command, int flags = 0);
  // Reads the list that follows a success reply, as SendCmdListEx does after SendCmd.
  void ReadList(int flags, const TProgress& progress);

  const std::string& ClassName() const { return className_; }
  const std::string& Server() const { return server_; }
  const std::string& Port() const { return port_; }
  int32_t TimeoutConnect() const { return timeoutConnect_; }
  int32_t TimeoutCommand() const { return timeoutCommand_; }
  const std::string& Greeting() const { return greeting_; }
  int32_t ConnectionState() const { return state_; }
  const std::string& LastCommand() const { return lastCommand_; }
  const std::string& LastReply() const { return lastReply_; }
  const std::vector<std::string>& ReplyLines() const { return replyLines_; }
  std::vector<std::string> TakeReplyLines() { return std::move(replyLines_); }
  // kInvalid: a "TLS" value not understood; Connect then fails.
  enum class TTlsMode { kNone, kImplicit, kStartTls, kInvalid };
  // The TLS mode read by the last Connect.
  TTlsMode TlsMode() const { return tlsMode_; }
  bool TlsActive() const { return socket_.TlsActive(); }
  // True while the TCP connection is open.
  bool SocketConnected() const { return socket_.Active(); }
  // True in the states in which commands are sent and replies read (LoggingIn, Ready).
  bool CanSend() const { return state_ == kLoggingIn || state_ == kReady; }

 protected:
  void SetConnectionState(int32_t state) { state_ = state; }
  void SetLastReply(std::string reply) { lastReply_ = std::move(reply); }
  // Closes the socket (if open), ignoring errors.
  void CloseSocket();
  // The directory whose "Server.ini" may replace the time-outs: ServerDir + server + "/" ("" for a server
  // text that is not a safe directory name). POP3 servers keep theirs under another name.
  virtual std::string ServerSettingsDir() const;
  // Whether a greeting line is followed by more lines of the same greeting (SMTP's "220-..."); Connect then
  // reads on until the final line, so no greeting line is ever taken for the reply to the first command.
  virtual bool GreetingContinues(std::string_view /*line*/) const { return false; }
  // The protocol's STARTTLS command after the greeting (state LoggingIn while it runs): true when the server
  // agreed to start TLS. Base: no STARTTLS (false).
  virtual bool RequestStartTls() { return false; }

 private:
  // platform::TClientSocketEvents
  void OnLookup() override;
  void OnConnecting() override;
  void OnConnect() override;
  void OnDisconnect() override;
  void OnError(int winsockCode) override;

  void AddReceived(const char* data, size_t size);
  // Reads the TLS keys of "Server.ini" in `dir`.
  void ReadTlsSettings(const std::string& dir);
  // The handshake on the open connection; false (warning logged) when it failed.
  bool StartTls();
  void LogException(std::string_view key, std::string_view def, const std::exception& e) const;

  const std::string className_;
  platform::TClientSocket socket_;
  int lastErrorCode_ = 0;  // the Windows Sockets code of the last OnError of a connect, 0 for none
  std::string server_, port_;
  std::string buffer_;             // received bytes not yet ended by a line feed
  std::string readBuffer_;         // the space each read goes into
  std::deque<std::string> lines_;  // complete lines not yet consumed, oldest first
  int32_t timeoutConnect_ = 120;
  int32_t timeoutCommand_ = 120;
  TTlsMode tlsMode_ = TTlsMode::kNone;
  bool tlsVerify_ = true;
  std::string tlsCaFile_;
  std::string greeting_;
  int32_t state_ = kIdle;
  std::string lastCommand_;
  std::string lastReply_;
  std::vector<std::string> replyLines_;
};

}  // namespace tolvane
