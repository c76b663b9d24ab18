#pragma once
// The frame of the local line-protocol servers (NNTP, POP3, SMTP).
//
// TSrvBase listens on a TCP port and gives every accepted connection a thread of its own that runs one
// TSrvBaseCli (or a derived client). The client thread cuts the byte stream into CRLF lines, hands each line to
// HandleCommand in command mode, or collects the lines of a data block (dot-unstuffed) until a lone "." and hands
// the block to HandleData, enforces the line-length and text-size limits and closes idle connections.
// Untrusted input is bounded whatever the reads look like: a zero byte is dropped on its own, the line-length
// limit holds however TCP cuts a line (a limit hit inside a data block is answered by the data handler before
// the close), the inactivity time-out runs from the last complete line (trickled bytes do not keep a
// connection), and a server may limit its concurrent connections (SetConnectionLimit).
// On its own the frame speaks a small "+"/"-" protocol with DATA, HELP and QUIT.
//
// Deriving a server:
//   class TSrvFooCli : public TSrvBaseCli {          // per connection
//     TSrvFooCli(std::unique_ptr<platform::TTcpConnection> s) : TSrvBaseCli("TSrvFooCli", std::move(s)) {
//       SetLimits(Settings.localLimitLineLenFoo, Settings.localLimitTextSizeFoo); }
//     void SendGreeting() override; void HandleCommand(const std::string&) override;
//     std::string HandleData(const std::string&) override; };
//   class TSrvFoo : public TSrvBase {                 // the listener
//     TSrvFoo(int port) : TSrvBase("TSrvFoo", port) {}
//     ~TSrvFoo() override { Close(); }                // REQUIRED: stop the threads before the derived part goes
//     std::unique_ptr<TSrvBaseCli> OnGetThread(std::unique_ptr<platform::TTcpConnection> s) override {
//       return std::make_unique<TSrvFooCli>(std::move(s)); } };
//
// Ownership and lifetime: the server owns its listener, its accept thread and all client threads. A client object
// lives in its own thread and is destroyed there when the connection ends. Close() (and the destructor) stops
// accepting, shuts every client socket down, and joins every thread, so after it returns no thread of this server
// runs and no client object exists. Open() may be called again afterwards.
//
// Thread safety: Open, Close and the destructor from one controlling thread (the main thread); Port, Active and
// ClientCount from any thread. OnGetThread runs in the accept thread. Every TSrvBaseCli operation runs in the
// client's own thread, except RequestTerminate.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/Socket.h"
#include "servers/LocalServer.h"

namespace tolvane {

class TSrvBase;

// untrusted: a client address as the socket names it ("127.0.0.1", "::1", "::ffff:10.0.0.1"), as 16 bytes (an
// IPv4 address in its IPv4-mapped IPv6 form). False for anything else.
bool ParseClientAddress(std::string_view text, std::array<uint8_t, 16>* out);
// 127.0.0.0/8, ::1 and 127.x.x.x mapped into IPv6.
bool IsLoopbackAddress(std::string_view address);
// Whether the address lies in one of the networks of `networks`: items separated by blanks or commas, each an
// address, an address + "/" + prefix length ("192.168.0.0/16", "fd00::/8"), or "*" for every address. Items
// that are no network are skipped.
bool AddressInNetworks(std::string_view address, std::string_view networks);

class TSrvBaseCli {
 public:
  // Connection start: logs ".Create", sets the base limits, builds the client text and logs "Client ... connected".
  // `className` names the most derived class in log lines. Runs in the accept thread.
  TSrvBaseCli(std::string className, std::unique_ptr<platform::TTcpConnection> socket);
  virtual ~TSrvBaseCli();
  TSrvBaseCli(const TSrvBaseCli&) = delete;
  TSrvBaseCli& operator=(const TSrvBaseCli&) = delete;

  // The thread body: greeting, the receive loop, and the connection end. Never raises.
  void Execute() noexcept;
  // Asks the thread to end: sets the terminate flag and shuts the socket down so every wait returns at once.
  // Any thread.
  void RequestTerminate();

  // How long the TLS handshake of an implicit-TLS connection may take before the connection is closed.
  static constexpr int kImplicitTlsHandshakeMs = 10000;
  // Base defaults of the two limits.
  static constexpr int32_t kDefaultLineLengthLimit = 1000;
  static constexpr int32_t kDefaultTextSizeLimit = 1000000;
  // Longest single read from the socket for SendAndReceive.
  static constexpr size_t kReadSize = 1024;
  // Longest single read of the receive loop: a posting of a few KB comes in one read (only the part a read
  // fills is ever touched).
  static constexpr size_t kReceiveSize = 16 * 1024;

 protected:
  // The three operations a protocol supplies.
  // Called once when the thread starts. Base: access 0xFFFF and "+ Base-server ready.".
  virtual void SendGreeting();
  // Called with a complete data block (or the part collected when the text-size limit was hit); returns the reply
  // line, "" for none. Base: "+ Data received" / "- Limit exceeded" / "" when the socket is gone.
  virtual std::string HandleData(const std::string& data);
  // Called with one command line without its CRLF (cut at the line-length limit when LineLimitHit()).
  virtual void HandleCommand(const std::string& line);

  // Replies. Reply lines are collected and written in one go when the handler returns, when the frame waits for
  // input, or on Flush(); a large collection is written early.
  // Logs "< " + text (Info; a lone "." at Detail) and queues text + CRLF.
  void SendResult(std::string_view text);
  // Queues one line of a multi-line answer with dot-stuffing; not logged.
  void SendQuoted(std::string_view line);
  // Queues lines of a multi-line answer that are already dot-stuffed and end with CRLF; not logged.
  void SendQuotedBlock(std::string_view lines);
  // Writes the text unchanged (after what is queued); 60 s per write; a failure drops the rest and closes.
  void SendData(std::string_view text);
  // SendResult(text), then returns the client's next line (without its CRLF; cut at the line-length limit): taken
  // from what has already arrived when the client sent it with the command, else waited for up to the inactivity
  // time-out. "" on time-out (the thread ends) or a lost connection.
  std::string SendAndReceive(std::string_view text);
  // Writes the queued replies now.
  void Flush();

  // TLS. The context of the local servers (null: none configured, STARTTLS/STLS are not offered).
  std::shared_ptr<const platform::TTlsContext> TlsContext() const;
  bool TlsActive() const { return socket_->TlsActive(); }
  // STARTTLS/STLS after its "go ahead" reply was queued: writes the queued replies, discards what the client
  // sent after the command (RFC 3207/8143: nothing pipelined in plain text survives), and runs the server side
  // of the handshake within the inactivity time-out. True when the session is encrypted; otherwise the reason is
  // logged as a warning, the connection is closed and the thread ends. The caller resets its session state.
  bool StartTls();

  // Asks the process-wide IP access check for the client's address and `service` (0x0001 NNTP, 0x0010 POP3,
  // 0x0100 SMTP), stores the answer in access_ and logs the question and answer at Debug.
  void CheckClientAccess(uint16_t service);

  // Login damping, the same in every server: call once for each refused login, before its reply is sent. After
  // kFreeLoginFailures refused logins on this connection each further one waits kLoginFailureDelayMs (less when
  // the server shuts down) and is logged as a warning with the client's address.
  void DampLoginFailure();
  static constexpr int kFreeLoginFailures = 3;
  static constexpr int kLoginFailureDelayMs = 2000;

  // Logs "> " + `shown` at Info through the log's printable filter: a command line is untrusted, and a control
  // byte in it (a bare LF) must not start a line of its own in the log. `shown` has its secrets hidden already.
  void LogCommand(std::string_view shown);

  // Class name + op (with its leading ".") + "(" + socket handle + "): ", or "(socket closed): " when it is gone.
  std::string LogPrefix(std::string_view op) const;

  // Switches to data mode with an empty data buffer.
  void EnterDataMode();
  // Closes the socket (queued replies are written first).
  void CloseSocket();
  // Marks the thread to end after the current line.
  void Terminate() { terminated_ = true; }
  bool Terminated() const { return terminated_; }
  bool Connected() const;
  // Whether the client connects from this machine (a loopback address).
  bool FromLoopback() const;
  // Waits `ms` milliseconds, less when the server is shutting down (QUIT delay and the like).
  void PauseMs(int ms);
  // Sets both limits; 0 or less means no limit.
  void SetLimits(int32_t lineLengthLimit, int32_t textSizeLimit);

  const std::string& ClassName() const { return className_; }
  const std::string& ClientText() const { return clientText_; }
  bool LineLimitHit() const { return lineLimitHit_; }
  bool TextLimitHit() const { return textLimitHit_; }
  // For a command line that hit a limit: sends `code` + " Textsize-limit exceeded" (or, for the line length alone,
  // " Linelength-limit exceeded") and returns true; false when no limit was hit.
  bool RefuseOverLimit(std::string_view code);
  bool CommandMode() const { return commandMode_; }
  platform::TTcpConnection& Socket() { return *socket_; }

  uint32_t access_ = 0;  // result of the last CheckClientAccess: bit 0 read, bit 1 write
  // The inactivity time-out in milliseconds, read from the settings at connection start.
  int inactivityTimeoutMs_ = 0;
  // The pause between the QUIT reply and the close in milliseconds, read from the settings at connection start.
  int quitDelayMs_ = 0;

 private:
  // Socket error of a read or write: logged as ".ClientSocketError" warning; the thread ends.
  void OnSocketError(int code);
  void ReceiveLoop();
  // Appends what a read delivered to the input buffer, without its zero bytes.
  void AppendInput(const char* bytes, size_t n);
  // Cuts the complete lines out of the input buffer and dispatches them; false when the thread should end.
  bool ProcessInput();
  void DispatchLine(std::string& line);
  void AppendDataLine(std::string_view line);
  void DeliverData();
  void ConnectionEnd();
  // Writes the queued replies, ends the sending side and reads away what the client still sends (for a short
  // while), so that the last reply is not destroyed by a reset; then closes.
  void LingeringClose();

  friend class TSrvBase;  // sets implicitTls_

  const std::string className_;
  std::unique_ptr<platform::TTcpConnection> socket_;
  bool implicitTls_ = false;             // the handshake comes before the greeting (the implicit-TLS ports)
  bool greeted_ = false;                 // the greeting has been sent
  int loginFailures_ = 0;                // refused logins on this connection
  std::atomic<bool> terminated_{false};  // set by this thread, or by RequestTerminate from the server
  std::mutex pauseMutex_;
  std::condition_variable pauseCv_;  // woken by RequestTerminate

  bool commandMode_ = true;
  std::string inputBuffer_;  // received bytes not yet cut into lines
  size_t inputPos_ = 0;      // start of the input not yet consumed (moved by SendAndReceive and StartTls too)
  size_t scanFrom_ = 0;      // input buffer offset up to which no CRLF exists
  std::string dataBuffer_;   // the data block; its size is the allocated room, dataLength_ the part in use
  int64_t dataLength_ = 0;   // 64-bit: a block without a text-size limit may pass 2 GiB
  std::string clientText_;
  int32_t lineLengthLimit_ = kDefaultLineLengthLimit;
  int32_t textSizeLimit_ = kDefaultTextSizeLimit;
  bool lineLimitHit_ = false;
  bool textLimitHit_ = false;
  std::string output_;        // queued reply bytes
  int64_t lineDeadline_ = 0;  // monotonic ms: the inactivity time-out, counted from the last complete line
  std::string threadStatusName_;
};

class TSrvBase : public TLocalServer {
 public:
  // Logs ".Create(" + port + ")" at Debug. The listener opens with Open(). `className` names the most derived class.
  TSrvBase(std::string className, int port);
  // Logs ".Destroy" and closes. REQUIRES: a derived server calls Close() in its own destructor.
  ~TSrvBase() override;
  TSrvBase(const TSrvBase&) = delete;
  TSrvBase& operator=(const TSrvBase&) = delete;

  // Opens the listener and starts accepting. Raises std::runtime_error with the system's reason when the port
  // cannot be bound. No effect when already active.
  void Open();
  // Stops accepting, ends every client connection and waits for all threads. Idempotent.
  void Close();
  // Every connection of this server starts with the TLS handshake (the implicit-TLS ports). Call before Open.
  void SetImplicitTls(bool on) { implicitTls_ = on; }
  bool Active() const override { return active_; }
  // The bound port (the free port chosen for port 0); the configured port while not active.
  int Port() const;
  // Connections whose thread has not finished yet.
  int ClientCount() const;
  const std::string& ClassName() const { return className_; }

 protected:
  // A new client of the server's own client class for an accepted socket. Runs in the accept thread.
  virtual std::unique_ptr<TSrvBaseCli> OnGetThread(std::unique_ptr<platform::TTcpConnection> socket);
  // The most connections served at once (the setting is read at each accept; 0 or less means no limit), and the
  // protocol's "service temporarily unavailable" line that a connection beyond it gets before it is closed.
  // Call in the derived constructor. The setting must outlive the server. Whatever the server, one client
  // address gets at most "local.limit.connections.perip" connections at once (0 or less: no limit) and the
  // same reply beyond.
  void SetConnectionLimit(const std::atomic<int32_t>* limit, std::string busyReply);

 private:
  struct TClientSlot {
    std::unique_ptr<TSrvBaseCli> client;  // guarded by mutex_; moved out by the client thread at its end
    std::string address;                  // the client's address (constant)
    std::thread thread;                   // joined by the accept thread (reaping) or by Close
    bool finished = false;                // guarded by mutex_
  };

  void AcceptLoop();
  // Answers and closes a connection beyond the connection limits; false when it may be served.
  bool RefuseWhenBusy(platform::TTcpConnection& socket);
  // Running connections in all, and of `address`.
  void CountClients(const std::string& address, int* all, int* fromAddress) const;
  void StartClient(std::unique_ptr<platform::TTcpConnection> socket);
  void RunClient(TClientSlot* slot);
  void ReapFinished();

  const std::string className_;
  const int port_;
  platform::TTcpListener listener_;  // opened and closed by the controlling thread while no accept thread runs
  std::thread acceptThread_;
  std::atomic<bool> active_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int> boundPort_{0};
  const std::atomic<int32_t>* connectionLimit_ = nullptr;  // set before Open
  std::string busyReply_;                                  // set before Open
  bool implicitTls_ = false;                               // set before Open
  bool refusing_ = false;       // accept thread only: the last connection was refused for the overall limit
  std::string refusedAddress_;  // accept thread only: the address last refused for the per-address limit

  mutable std::mutex mutex_;
  std::list<TClientSlot> slots_;  // guarded by mutex_
};

}  // namespace tolvane
