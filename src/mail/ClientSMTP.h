#pragma once
// TClientSMTP: sends mail outbox files through one remote SMTP server for the length of one connection.
//
// Outbox file (CR LF lines): the envelope, lines beginning with "!", then the mail text as the local SMTP
// server stored it. The envelope ends at the first line that does not begin with "!".
//   "!MAIL FROM: " + sender            the envelope sender
//   "!RCPT TO: " + recipient           a recipient still to be delivered
//   "!X-OK: RCPT TO: " + recipient     a recipient a remote server accepted in an earlier attempt
//   "!X-REFUSED: RCPT TO: " + recipient  a recipient a remote server refused for good (a 5xx reply)
//   any other "!" line                 ignored
// The commands go out as "MAIL FROM:<sender>" and "RCPT TO:<recipient>" (no blank after the colon; angle
// brackets added when the stored address has none).
//
// After a failed attempt the file is renamed to number + "-" + attempts + "." + "mail.ext.out"; after the
// last allowed attempt ("sendmail.attempts.max") to number + "-" + attempts + ".err" (or deleted with
// "sendmail.attempts.del"). Every failed attempt sends the sender a notice with the transcript; giving up
// sends one to the administrator. Each file's result is appended to "MailOut.log".
//
// A recipient refused with 450, 451 or 452 is tried again at the next attempt; one refused with any 5xx is
// refused for good (its notice goes to the sender once) while the others get the mail. A file with nobody
// left to send to is finished: removed once delivered, else given up at once.
//
// No recipient gets a mail twice: once the end of data is accepted, the recipients accepted in that
// transaction are stored as "!X-OK:" lines (the file rewritten atomically) before the file is renamed.
//
// Thread safety: created, used and destroyed by one sending thread, which holds SmtpSendLock; only that
// thread renames or deletes outbox files.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "mail/ClientSocketSMTP.h"

namespace tolvane {

class TClientSMTP {
 public:
  // SendMailFile results.
  enum TSendStatus : int {
    kNothingSent = 0,     // no data line, or the end of data was refused
    kSent = 1,            // sent to all recipients
    kSomeRefused = 2,     // sent, but at least one recipient was refused
    kAborted = 3,         // the remote transaction was reset with RSET
    kConnectionLost = 4,  // the connection is not usable (also: file missing, not logged in)
  };

  // The server's directory (ServerDir + server + "/") is created when missing.
  TClientSMTP(std::string server, std::string password, std::string user, std::string port);
  ~TClientSMTP();
  TClientSMTP(const TClientSMTP&) = delete;
  TClientSMTP& operator=(const TClientSMTP&) = delete;

  // Connects and logs in (a failed login is logged); writes the greeting to the server's "greeting.txt".
  void Connect();
  // The connection state (0 without a connection).
  int32_t State() const;
  // Sends QUIT when logged in, closes and frees the connection (errors ignored).
  void Disconnect();

  TSendStatus SendMailFile(const std::string& fileName);
  // Sends the file and then renames, rewrites or deletes it, notifies and logs; false when the connection is
  // not usable any more (the caller stops sending over it). A sent file's removal is synced with others
  // (SyncOutbox).
  bool SendOutboxFile(const std::string& fileName);

  // The envelope command as it goes out: "MAIL FROM:" / "RCPT TO:" directly followed by the address in angle
  // brackets; any other command unchanged.
  static std::string WireCommand(const std::string& command);
  // The outbox name of the next attempt, or of the given-up file: the name of `fileName` without its path
  // and without "." + `ext`, split at its first "-" into base and attempts (up to three digits, 0 when not a
  // number). *attempts gets the attempts made before this one.
  static std::string BaseName(const std::string& fileName, const std::string& ext, int32_t* attempts);

  // A client for another connection to the same server with the same login (not connected yet; it leaves
  // the greeting file to this one).
  std::unique_ptr<TClientSMTP> Twin() const;
  // Makes the removals of sent files durable: they are synced together, every kRemovalsPerSync files and at
  // the latest when the client is destroyed (a crash before may send those files once more).
  void SyncOutbox();
  static constexpr int kRemovalsPerSync = 64;

  TClientSocketSMTP* Connection() { return connection_.get(); }

 private:
  std::string Prefix() const { return "[" + server_ + ", SMTP] "; }
  // Sends RSET after an aborted command: kAborted when it was accepted, else kConnectionLost.
  TSendStatus Reset();
  // Removes a finished file (sent, or given up with "sendmail.attempts.del"); the removal is synced with
  // others (SyncOutbox).
  void RemoveSentFile(const std::string& path);
  void FailureNotice(const std::string& sender, const std::string& fileName, const std::string& transcript,
                     const std::string& headerLines);

  const std::string server_;
  const std::string port_;
  const std::string user_;
  const std::string password_;
  std::unique_ptr<TClientSocketSMTP> connection_;
  const std::string serverDir_;  // "" when the server name is no usable directory name
  bool recipientsLeft_ = true;   // after SendMailFile: the file still names a recipient to send to
  bool writesGreeting_ = true;   // false for a twin
  int unsyncedRemovals_ = 0;
  std::string unsyncedDir_;      // the directory of those removals
};

}  // namespace tolvane
