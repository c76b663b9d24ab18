/*
 * Delivers outbox files through TClientSMTP to a scripted SMTP server and compares the commands
 * and text the server received with what is left in MailOutDir. An outbox file starts with
 * envelope lines marked "!", followed by the mail itself. Its name shows the outcome of
 * SendOutboxFile: 5.msg disappears when nothing is left to deliver, becomes 5-1.msg after a failed
 * or partial attempt, and ends as .err after the last one. Two cases call SendMailFile instead to
 * see the exact status. What the script recorded may be read only after the server has been
 * joined.
 */
#include "mail/ClientSMTP.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/ProcessObjects.h"
#include "core/Globals.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "support/ClientTest.h"
#include "support/ScriptedServer.h"

namespace tolvane {
namespace {

using test::TScriptedPeer;
using test::TScriptedServer;

// An SMTP server script: the greeting (sent in the pieces given, with a pause between them), then a reply for
// each command from `answer` (default 250), DATA answered with 354 and the text read up to ".".
struct TSmtpScript {
  std::vector<std::string> greeting = {"220 fake ESMTP\r\n"};
  std::function<std::string(const std::string&)> answer;  // "" for the default; "close" closes at once
  std::string dataReply = "250 queued\r\n";
  // Compared with the number of lines read so far, so -1 never matches and the whole text is read.
  int closeAfterDataLines = -1;  // close instead of reading the whole text
  std::vector<std::string> commands;
  std::vector<std::string> data;  // the lines between DATA and ".", as received

  void Serve(TScriptedPeer& p) {
    for (const std::string& piece : greeting) {
      p.Send(piece);
      // Without the pause the pieces could easily reach the client in one read, and the split
      // greeting would test nothing.
      platform::SleepMs(30);
    }
    for (int i = 0; i < 1000; ++i) {
      bool closed = false;
      const std::string cmd = p.ReadLine(5000, &closed);
      if (closed) return;
      // Recorded before it is answered, so refused commands and the one that triggers "close" are
      // in the list too.
      commands.push_back(cmd);
      std::string reply = answer ? answer(cmd) : "";
      if (reply == "close") {
        p.Close();
        return;
      }
      // A scripted reply to DATA skips the reading of text below. That suits a refusal; after a
      // scripted 354 the mail's lines would be taken for commands.
      if (!reply.empty()) {
        p.Send(reply);
        continue;
      }
      if (cmd == "QUIT") {
        p.Send("221 bye\r\n");
        return;
      }
      if (cmd != "DATA") {
        p.Send("250 ok\r\n");
        continue;
      }
      p.Send("354 go ahead\r\n");
      for (int n = 0; n < 100000; ++n) {
        // Tested before the read: with 1, the first line is received and recorded, and the
        // connection closes in place of the second.
        if (n == closeAfterDataLines) {
          p.Close();
          return;
        }
        const std::string line = p.ReadLine(5000, &closed);
        if (closed) return;
        // Only a lone dot ends the text. Stuffed lines are recorded with their extra dot, so a
        // test can see the stuffing.
        if (line == ".") break;
        data.push_back(line);
      }
      p.Send(dataReply);
    }
  }
};

class ClientSMTPTest : public test::TClientTest {
 protected:
  void TearDown() override {
    TClientTest::TearDown();
    // The setting is global; the last-attempt case lowers it to 3.
    Settings.sendmailAttemptsMax = 10;
  }
  std::string WriteOutbox(const std::string& name, const std::string& text) {
    const std::string path = MailOutDir + name;
    EXPECT_TRUE(platform::WriteFileAtomic(path, text));
    return path;
  }
  static std::string Read(const std::string& path) {
    std::string text;
    // The marker makes a missing file differ from an empty one when contents are compared.
    return platform::ReadFileText(path, &text) ? text : "(missing)";
  }
  // Sends the outbox files in order over one connection; the results of SendOutboxFile.
  std::vector<bool> Send(TSmtpScript& script, const std::vector<std::string>& files) {
    TScriptedServer srv([&](TScriptedPeer& p) { script.Serve(p); });
    TClientSMTP client("127.0.0.1", "", "", srv.portText());
    client.Connect();
    EXPECT_EQ(client.State(), TClientSocketBase::kReady);
    std::vector<bool> results;
    for (const std::string& f : files) {
      // Once the connection is unusable the remaining files are not tried, so the result can be
      // shorter than `files`. An entry of true means that the connection can take another file,
      // not that the mail was delivered.
      if (client.State() != TClientSocketBase::kReady) break;
      results.push_back(client.SendOutboxFile(f));
    }
    client.Disconnect();
    // Join comes after Disconnect, because Serve ends on QUIT or a closed connection, and before
    // the caller reads the script's records.
    EXPECT_TRUE(srv.Join());
    return results;
  }
  std::vector<std::string> AdminMails() {
    std::vector<std::string> out;
    for (const std::string& name : platform::ListDirectory(MailsDir + "admin/"))
      if (name.size() > 4 && name.substr(name.size() - 4) == ".msg") out.push_back(Read(MailsDir + "admin/" + name));
    return out;
  }
};

// The stored form has a space after the colon, which the commands on the wire do not have.
const char kTwoRecipients[] =
    "!MAIL FROM: <me@example.org>\r\n!RCPT TO: <good@example.com>\r\n!RCPT TO: <bad@example.com>\r\n"
    "Subject: hi\r\n\r\nbody\r\n";

TEST(ClientSMTPNames, WireCommandAndAttempts) {
  struct Row {
    const char* stored;
    const char* wire;
  };
  // The verb is put in capitals, the space after the colon and trailing blanks go, and a bare
  // address gets brackets that close before any parameter: "RCPT TO: c@d NOTIFY=NEVER" becomes
  // "RCPT TO:<c@d> NOTIFY=NEVER". An empty sender "<>" is kept, and a line with no address or no
  // colon passes through unchanged.
  const Row rows[] = {
      {"MAIL FROM: <a@b>", "MAIL FROM:<a@b>"},
      {"MAIL FROM:<a@b>", "MAIL FROM:<a@b>"},
      {"mail from: a@b", "MAIL FROM:<a@b>"},
      {"RCPT TO:  <c@d> \t", "RCPT TO:<c@d>"},
      {"RCPT TO: c@d NOTIFY=NEVER", "RCPT TO:<c@d> NOTIFY=NEVER"},
      {"MAIL FROM: <>", "MAIL FROM:<>"},
      {"MAIL FROM:", "MAIL FROM:"},
      {"MAIL <a@b>", "MAIL <a@b>"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.stored);
    EXPECT_EQ(TClientSMTP::WireCommand(r.stored), r.wire);
  }
  struct Name {
    const char* file;
    const char* base;
    int attempts;
  };
  // The base ends at the first dash whatever follows it. At most three digits count, so 1234 gives
  // 123, while "-x" and "-2-3" are no valid count and give 0. The extension matches in either
  // case.
  const Name names[] = {{"/o/17.msg", "17", 0},       {"/o/17-1.msg", "17", 1},      {"/o/17-9.MSG", "17", 9},
                        {"/o/17-123.msg", "17", 123}, {"/o/17-1234.msg", "17", 123}, {"/o/17-x.msg", "17", 0},
                        {"/o/17-2-3.msg", "17", 0}};
  for (const Name& n : names) {
    SCOPED_TRACE(n.file);
    // Starts at a value no row expects, so a call that leaves the count unset fails even where 0
    // is right.
    int32_t attempts = -7;
    EXPECT_EQ(TClientSMTP::BaseName(n.file, "msg", &attempts), n.base);
    EXPECT_EQ(attempts, n.attempts);
  }
}

// Every code that refuses one recipient lets the mail go to the others: 450-452 keep that recipient for the
// next attempt, any 5xx refuses it for good (the file is done once the others have the mail); any other code
// aborts with RSET.
TEST_F(ClientSMTPTest, RecipientRefusalCodes) {
  for (const char* code : {"450", "451", "452"}) {
    SCOPED_TRACE(code);
    const std::string f = WriteOutbox("5.msg", kTwoRecipients);
    TSmtpScript script;
    script.answer = [&](const std::string& cmd) {
      // Compares the whole wire command, so only the second recipient is refused; the empty string
      // leaves everything else to the default reply.
      return cmd == "RCPT TO:<bad@example.com>" ? std::string(code) + " no\r\n" : std::string();
    };
    EXPECT_EQ(Send(script, {f}), std::vector<bool>{true});
    // The recipient who has the mail is set apart with X-OK, while the refused one keeps its plain
    // line for the next attempt.
    EXPECT_EQ(Read(MailOutDir + "5-1.msg"),
              "!MAIL FROM: <me@example.org>\r\n!X-OK: RCPT TO: <good@example.com>\r\n!RCPT TO: <bad@example.com>\r\n"
              "Subject: hi\r\n\r\nbody\r\n");
    EXPECT_EQ(script.data, (std::vector<std::string>{"Subject: hi", "", "body"}));
    // The next code starts again from 5.msg and must not find the result of this one.
    platform::RemoveFile(MailOutDir + "5-1.msg");
  }
  for (const char* code : {"500", "501", "503", "550", "551", "552", "553", "554", "571"}) {
    SCOPED_TRACE(code);
    const std::string f = WriteOutbox("5.msg", kTwoRecipients);
    TSmtpScript script;
    script.answer = [&](const std::string& cmd) {
      return cmd == "RCPT TO:<bad@example.com>" ? std::string(code) + " no\r\n" : std::string();
    };
    EXPECT_EQ(Send(script, {f}), std::vector<bool>{true});
    EXPECT_EQ(script.data, (std::vector<std::string>{"Subject: hi", "", "body"}));
    // No second attempt is kept for the refused recipient, so neither 5.msg nor 5-1.msg remains.
    EXPECT_TRUE(platform::ListDirectory(MailOutDir).empty());
  }
  // Neither a 2xx code other than the usual ones nor a reply that is no number may pass for an
  // accepted recipient.
  for (const char* code : {"421", "200", "abc"}) {
    SCOPED_TRACE(code);
    const std::string f = WriteOutbox("6.msg", kTwoRecipients);
    TSmtpScript script;
    script.answer = [&](const std::string& cmd) {
      return cmd == "RCPT TO:<bad@example.com>" ? std::string(code) + " no\r\n" : std::string();
    };
    // True although nothing was delivered: after RSET the same connection can still take another
    // mail.
    EXPECT_EQ(Send(script, {f}), std::vector<bool>{true});
    EXPECT_EQ(script.commands.back(), "QUIT");
    // The good recipient was already accepted at this point, so RSET has to drop the begun
    // transaction before QUIT.
    EXPECT_EQ(script.commands[script.commands.size() - 2], "RSET");
    EXPECT_TRUE(script.data.empty());
    EXPECT_EQ(Read(MailOutDir + "6-1.msg"), kTwoRecipients);  // nothing was delivered: the envelope stays
    platform::RemoveFile(MailOutDir + "6-1.msg");
  }
}

// Continued replies and a continued greeting arriving in pieces: every reply is matched to its command.
TEST_F(ClientSMTPTest, RepliesSplitOverReadsAndContinuedOverLines) {
  const std::string f = WriteOutbox("7.msg", kTwoRecipients);
  TSmtpScript script;
  // The first piece breaks off inside a line and the second ends that line and adds a whole one.
  // Only "220 last", with a space after the code, completes the greeting.
  script.greeting = {"220-fake", " ESMTP\r\n220-second line\r\n", "220 last\r\n"};
  script.answer = [](const std::string& cmd) -> std::string {
    // A client that took the first line for the whole reply would read the next two as answers to
    // later commands.
    if (cmd.rfind("RCPT TO:<bad", 0) == 0) return "450-no such\r\n450-user here\r\n450 really\r\n";
    if (cmd.rfind("HELO", 0) == 0) return "250-fake\r\n250-more\r\n250 done\r\n";
    return "";
  };
  script.dataReply = "250-accepted\r\n250 queued as 1\r\n";
  EXPECT_EQ(Send(script, {f}), std::vector<bool>{true});
  EXPECT_EQ(script.commands.size(), 6u);  // HELO MAIL RCPT RCPT DATA QUIT
  // The 450 recipient is still open, so the file stays for a second attempt.
  EXPECT_TRUE(platform::FileExists(MailOutDir + "7-1.msg"));
  const std::string log = dir_.ReadLog();
  // The log carries the last line of the continued reply.
  EXPECT_NE(log.find("SendMail failed: RCPT TO:<bad@example.com> -> 450 really"), std::string::npos) << log;
}

// A dot line is stuffed; a connection lost in the middle of the text keeps the whole envelope and stops.
TEST_F(ClientSMTPTest, DotStuffingAndConnectionLostInData) {
  // The text holds a line with a lone dot, which would end the mail early if it were sent as it
  // is. The "!" line comes after the header and therefore belongs to the text.
  const std::string text =
      "!MAIL FROM: <me@example.org>\r\n!RCPT TO: <a@example.com>\r\nSubject: x\r\n\r\n.\r\n"
      "..two\r\n!not envelope\r\n";
  const std::string f = WriteOutbox("8.msg", text);
  TSmtpScript script;
  EXPECT_EQ(Send(script, {f}), std::vector<bool>{true});
  // Each line that starts with a dot gains one: "." arrives as ".." and "..two" as "...two".
  EXPECT_EQ(script.data, (std::vector<std::string>{"Subject: x", "", "..", "...two", "!not envelope"}));
  EXPECT_FALSE(platform::FileExists(f));

  const std::string g = WriteOutbox("9.msg", kTwoRecipients);
  const std::string h = WriteOutbox("10.msg", kTwoRecipients);
  TSmtpScript dropping;
  dropping.closeAfterDataLines = 1;
  // One result for two files: the first send loses the connection, and Send stops before the
  // second.
  EXPECT_EQ(Send(dropping, {g, h}), std::vector<bool>{false});
  // Both recipients had been accepted, yet neither is marked X-OK: without a reply to the end of
  // data nobody counts as served. The attempt itself is counted in the name.
  EXPECT_EQ(Read(MailOutDir + "9-1.msg"), kTwoRecipients);
  EXPECT_EQ(Read(h), kTwoRecipients);  // not tried over the dead connection
  const std::vector<std::string> notices = AdminMails();
  // The file that was not tried causes no notice of its own.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("| \".\" (end of data)"), std::string::npos) << notices[0];
}

// A file without a mail text, a refused end of data and a refused DATA: each counts as a failed attempt.
TEST_F(ClientSMTPTest, EnvelopeOnlyAndRefusedData) {
  const std::string f = WriteOutbox("11.msg", "!MAIL FROM: <me@example.org>\r\n!RCPT TO: <a@example.com>\r\n");
  TSmtpScript script;
  EXPECT_EQ(Send(script, {f}), std::vector<bool>{false});  // status 0 counts as an unusable connection
  EXPECT_TRUE(platform::FileExists(MailOutDir + "11-1.msg"));
  ASSERT_EQ(script.commands.size(), 3u);  // no DATA, and no QUIT over the connection given up
  EXPECT_EQ(script.commands[0].substr(0, 5), "EHLO ");
  EXPECT_EQ(script.commands[1], "MAIL FROM:<me@example.org>");
  EXPECT_EQ(script.commands[2], "RCPT TO:<a@example.com>");

  const std::string g = WriteOutbox("12.msg", kTwoRecipients);
  const std::string h = WriteOutbox("13.msg", kTwoRecipients);
  TSmtpScript refusing;
  refusing.answer = [](const std::string& cmd) { return cmd == "DATA" ? std::string("554 no data\r\n") : ""; };
  // A refused DATA leaves the connection usable, so the second file is tried over it and fails in
  // the same way.
  EXPECT_EQ(Send(refusing, {g, h}), (std::vector<bool>{true, true}));
  EXPECT_TRUE(platform::FileExists(MailOutDir + "12-1.msg"));
  EXPECT_TRUE(platform::FileExists(MailOutDir + "13-1.msg"));
}

// A server that offers PIPELINING gets the envelope and DATA in one go; each reply is judged as in the
// one-at-a-time dialogue. A refused sender resets after every reply is read; a DATA answered 354 although no
// recipient was accepted leaves no way to cancel the text but to close the connection.
TEST_F(ClientSMTPTest, PipelinedEnvelope) {
  struct Row {
    const char* what;
    std::function<std::string(const std::string&)> answer;
    TClientSMTP::TSendStatus status;
    // The number of text lines the server received; kTwoRecipients has three: the subject, the
    // empty line and the body.
    size_t dataLines;
    std::vector<std::string> commands;  // after EHLO
  };
  // A null argument leaves that command to the default reply. The returned function outlives this
  // call, so it copies the pointers, which point to string literals.
  auto refusing = [](const char* mail, const char* rcpt, const char* data) {
    return [=](const std::string& cmd) -> std::string {
      if (cmd.rfind("MAIL", 0) == 0 && mail) return mail;
      if (cmd.rfind("RCPT", 0) == 0 && rcpt) return rcpt;
      if (cmd == "DATA" && data) return data;
      return "";
    };
  };
  const std::vector<std::string> envelope = {"MAIL FROM:<me@example.org>", "RCPT TO:<good@example.com>",
                                             "RCPT TO:<bad@example.com>", "DATA"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = envelope;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // The server sees all four envelope commands in each row, even after a refused sender, because
  // they are sent before any reply is read. In the last row the server waits for text after its
  // 354 and would take RSET for a line of the mail, so nothing follows the envelope, not even
  // QUIT.
  const Row rows[] = {
      {"accepted", refusing(nullptr, nullptr, nullptr), TClientSMTP::kSent, 3, with({"QUIT"})},
      {"sender refused", refusing("553 no\r\n", "503 no sender\r\n", "503 no recipients\r\n"),
       TClientSMTP::kAborted, 0, with({"RSET", "QUIT"})},
      {"no recipient, yet 354", refusing(nullptr, "450 later\r\n", nullptr), TClientSMTP::kConnectionLost, 0,
       envelope},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string f = WriteOutbox("20.msg", kTwoRecipients);
    TSmtpScript script;
    script.answer = [&](const std::string& cmd) -> std::string {
      if (cmd.rfind("EHLO ", 0) == 0) return "250-fake\r\n250-PIPELINING\r\n250 8BITMIME\r\n";
      return r.answer(cmd);
    };
    TScriptedServer srv([&](TScriptedPeer& p) { script.Serve(p); });
    TClientSMTP client("127.0.0.1", "", "", srv.portText());
    client.Connect();
    // Without this check the rows could run one command at a time and no longer test pipelining.
    ASSERT_TRUE(client.Connection()->Pipelining());
    EXPECT_EQ(client.SendMailFile(f), r.status);
    client.Disconnect();
    EXPECT_TRUE(srv.Join());
    // Skips the EHLO, which the check of Pipelining() above has shown to be there.
    EXPECT_EQ(std::vector<std::string>(script.commands.begin() + 1, script.commands.end()), r.commands);
    EXPECT_EQ(script.data.size(), r.dataLines);
    platform::RemoveFile(f);
  }
}

// No usable session: nothing is sent and the file keeps its name and its envelope.
TEST_F(ClientSMTPTest, NoSessionLeavesTheFileAlone) {
  // Keeps the wait for the silent server short.
  Settings.remoteTimeoutConnect = 1;
  struct Row {
    const char* what;
    std::function<void(TScriptedPeer&)> serve;
    int32_t state;
    const char* logged;
  };
  // The state tells how far the session got: a server that refuses both greetings is still
  // connected, so the client stays in kLoggingIn, while no greeting or a closed connection leaves
  // it idle.
  const Row rows[] = {
      {"silent greeting", [](TScriptedPeer& p) { (void)p.WaitClosed(5000); }, TClientSocketBase::kIdle,
       "Connection to 127.0.0.1 failed!"},
      {"EHLO and HELO refused",
       [](TScriptedPeer& p) {
         p.Send("220 x\r\n");
         (void)p.ReadLine();
         // Refusing EHLO alone does not fail the login, as the client falls back to HELO. The
         // logged reply is therefore the 554 to the second command.
         p.Send("500 what\r\n");
         (void)p.ReadLine();
         p.Send("554 go away\r\n");
         (void)p.WaitClosed(5000);
       },
       TClientSocketBase::kLoggingIn, "Login failed  (\"554 go away\")"},
      {"closed after the greeting",
       [](TScriptedPeer& p) {
         p.Send("220 x\r\n");
         (void)p.ReadLine();
         // No reply ever comes, so the 999 in the logged text is the client's own and not sent by
         // the server.
         p.Close();
       },
       TClientSocketBase::kIdle, "Login failed  (\"999 (timeout or connection lost)\")"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string f = WriteOutbox("14.msg", kTwoRecipients);
    TScriptedServer srv(r.serve);
    TClientSMTP client("127.0.0.1", "", "", srv.portText());
    client.Connect();
    EXPECT_EQ(client.State(), r.state);
    EXPECT_EQ(client.SendMailFile(f), TClientSMTP::kConnectionLost);
    client.Disconnect();
    EXPECT_TRUE(srv.Join());
    // The name is still 14.msg, so a failed session does not use up one of the file's attempts.
    EXPECT_EQ(Read(f), kTwoRecipients);
    // The three expected texts differ, so no row can pass on an entry written for an earlier one.
    EXPECT_NE(dir_.ReadLog().find(r.logged), std::string::npos) << dir_.ReadLog();
  }
}

TEST_F(ClientSMTPTest, LastAttemptEndsAsErrFileWithTheAdministratorsNotice) {
  Settings.sendmailAttemptsMax = 3;
  // The name already counts two attempts, so this one is the third and reaches the limit of 3.
  const std::string f = WriteOutbox("15-2.msg", kTwoRecipients);
  TSmtpScript script;
  script.answer = [](const std::string& cmd) { return cmd.rfind("MAIL", 0) == 0 ? std::string("553 no\r\n") : ""; };
  // True even for the last failure, since refusing the sender leaves the connection usable.
  EXPECT_EQ(Send(script, {f}), std::vector<bool>{true});
  // Only the extension changes: the count stays at 2, and the envelope is kept whole.
  EXPECT_EQ(Read(MailOutDir + "15-2.err"), kTwoRecipients);
  std::string all;
  // The notices are joined, so the checks do not depend on their number or order.
  for (const std::string& m : AdminMails()) all += m;
  EXPECT_NE(all.find("Subject: [Tolvane] Mail-delivery aborted!"), std::string::npos) << all;
  EXPECT_NE(all.find("After 3 attempts, an undeliverable mail was renamed to:\r\n\r\n> " + MailOutDir + "15-2.err"),
            std::string::npos);
  std::string log;
  ASSERT_TRUE(platform::ReadFileText(LogsDir + "MailOut.log", &log));
  // The delivery log names the file as it was before the change to .err.
  EXPECT_NE(log.find(" File=15-2.msg Server=127.0.0.1,"), std::string::npos) << log;
  EXPECT_NE(log.find(" Result=999 Delivery failed; no further attempts.\r\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace tolvane
