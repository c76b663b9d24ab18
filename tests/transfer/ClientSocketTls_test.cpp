// TLS of the connections to remote servers: "TLS" = implicit / starttls of "Server.ini", the STARTTLS steps of
// the NNTP, POP3 and SMTP clients, verification failures, and servers that refuse or do not speak TLS.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/Globals.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "mail/ClientSocketPOP3.h"
#include "mail/ClientSocketSMTP.h"
#include "platform/FileSystem.h"
#include "platform/Tls.h"
#include "support/ScriptedServer.h"
#include "support/TestCerts.h"
#include "support/TestMainDir.h"
#include "transfer/ClientSocketNNTP.h"

namespace tolvane {
namespace {

using test::TScriptedPeer;
using test::TScriptedServer;

class ClientSocketTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::TestCertDir().empty()) GTEST_SKIP() << "the openssl program is missing or failed";
    LogFileMask = 0xFFFF;
    Settings.remoteTimeoutConnect = 5;
    Settings.remoteTimeoutCommand = 5;
    std::string error;
    good_ = platform::TTlsContext::CreateServer(Cert("srv.pem"), Cert("srv.key"), &error);
    wrongName_ = platform::TTlsContext::CreateServer(Cert("wrongname.pem"), Cert("wrongname.key"), &error);
    ASSERT_TRUE(good_ && wrongName_) << error;
  }
  static std::string Cert(const char* name) { return test::TestCertDir() + name; }
  // "Server.ini" of the server text `server` with the given [Setup] lines (CA file: the test CA).
  static void WriteServerIni(const std::string& server, const std::string& lines, const char* ca = "ca.pem") {
    platform::ForceDirectories(ServerDir + server + "/");
    ASSERT_TRUE(platform::WriteFileAtomic(ServerDir + server + "/Server.ini",
                                          "[Setup]\r\n" + lines + "TLSCAFile=" + Cert(ca) + "\r\n"));
  }
  test::TTestMainDir dir_;
  std::shared_ptr<const platform::TTlsContext> good_, wrongName_;
};

TEST_F(ClientSocketTlsTest, NntpImplicitAndStarttlsLogInOnlyOverTls) {
  for (const char* mode : {"implicit", "starttls"}) {
    SCOPED_TRACE(mode);
    WriteServerIni("127.0.0.1", std::string("TLS=") + mode + "\r\n");
    const bool implicit = std::string(mode) == "implicit";
    std::string seen;
    TScriptedServer srv([&](TScriptedPeer& p) {
      if (implicit && !p.StartTls(good_)) return;
      p.Send("200 news ready\r\n");
      if (!implicit) {
        seen = p.ReadLine();
        p.Send("382 go ahead\r\n");
        if (!p.StartTls(good_)) return;
      }
      seen += "|" + p.ReadLine();
      p.Send("381 more\r\n");
      seen += "|" + p.ReadLine();
      p.Send("281 ok\r\n");
      seen += "|" + p.ReadLine();
      p.Send("200 reader\r\n");
      p.WaitClosed();
    });
    TClientSocketNNTP c;
    ASSERT_TRUE(c.Connect("127.0.0.1", srv.portText()));
    EXPECT_TRUE(c.TlsActive());
    EXPECT_EQ(c.Greeting(), "200 news ready");
    ASSERT_TRUE(c.Login("user", "secret"));
    EXPECT_EQ(seen, std::string(implicit ? "" : "STARTTLS") + "|AUTHINFO USER user|AUTHINFO PASS secret|MODE READER");
  }
  EXPECT_NE(dir_.ReadLog().find("TClientSocketNNTP: TLS with 127.0.0.1: TLSv1."), std::string::npos);
}

TEST_F(ClientSocketTlsTest, Pop3StlsAndSmtpStarttls) {
  WriteServerIni("127.0.0.1", "TLS=starttls\r\n");
  std::string seen;
  TScriptedServer pop([&](TScriptedPeer& p) {
    p.Send("+OK pop ready\r\n");
    seen = p.ReadLine();
    p.Send("+OK begin\r\n");
    if (!p.StartTls(good_)) return;
    seen += "|" + p.ReadLine();
    p.Send("+OK\r\n");
    p.WaitClosed();
  });
  TClientSocketPOP3 c(ServerDir + "127.0.0.1/");
  ASSERT_TRUE(c.Connect("127.0.0.1", pop.portText()));
  c.SendCmd("NOOP");  // commands go out once logged in
  ASSERT_TRUE(c.Login("", ""));
  c.SendCmd("NOOP");
  EXPECT_EQ(seen, "STLS|NOOP");

  TScriptedServer smtp([&](TScriptedPeer& p) {
    p.Send("220-smtp\r\n220 ready\r\n");
    seen = p.ReadLine().substr(0, 5);
    p.Send("250-mx.example\r\n250 STARTTLS\r\n");
    seen += "|" + p.ReadLine();
    p.Send("220 go ahead\r\n");
    if (!p.StartTls(good_)) return;
    seen += "|" + p.ReadLine().substr(0, 5);  // the client greets again
    p.Send("250 hello\r\n");
    p.WaitClosed();
  });
  TClientSocketSMTP s;
  ASSERT_TRUE(s.Connect("127.0.0.1", smtp.portText()));
  EXPECT_EQ(s.Greeting(), "220-smtp[...]220 ready");
  ASSERT_TRUE(s.Login("", ""));
  EXPECT_EQ(seen, "EHLO |STARTTLS|EHLO ");  // EHLO again: the extensions may differ under TLS
}

// One host name for several protocols: "[NNTP]" and "[SMTP]" take precedence over "[Setup]" for their own
// protocol; a protocol without a section of its own keeps "[Setup]".
TEST_F(ClientSocketTlsTest, ProtocolSectionsTakePrecedenceOverSetup) {
  platform::ForceDirectories(ServerDir + "127.0.0.1/");
  ASSERT_TRUE(platform::WriteFileAtomic(ServerDir + "127.0.0.1/Server.ini",
                                        "[Setup]\r\nTLS=starttls\r\nTLSCAFile=" + Cert("ca.pem") +
                                            "\r\n[NNTP]\r\nTLS=none\r\n[SMTP]\r\nTLSVerify=0\r\n"));
  std::string seen;
  TScriptedServer news([&](TScriptedPeer& p) {
    p.Send("200 news ready\r\n");
    seen = p.ReadLine();
    p.Send("200 reader\r\n");
    p.WaitClosed();
  });
  TClientSocketNNTP n;
  ASSERT_TRUE(n.Connect("127.0.0.1", news.portText()));
  EXPECT_FALSE(n.TlsActive());
  ASSERT_TRUE(n.Login("", ""));
  EXPECT_EQ(seen, "MODE READER");  // no STARTTLS for news
  // SMTP keeps "starttls" of [Setup] and takes its own "TLSVerify=0": a certificate for another name is taken.
  TScriptedServer smtp([&](TScriptedPeer& p) {
    p.Send("220 ready\r\n");
    seen = p.ReadLine().substr(0, 5);
    p.Send("250-mx.example\r\n250 STARTTLS\r\n");
    seen += "|" + p.ReadLine();
    p.Send("220 go ahead\r\n");
    if (!p.StartTls(wrongName_)) return;
    seen += "|" + p.ReadLine().substr(0, 5);
    p.Send("250 hello\r\n");
    p.WaitClosed();
  });
  TClientSocketSMTP s;
  ASSERT_TRUE(s.Connect("127.0.0.1", smtp.portText()));
  ASSERT_TRUE(s.Login("", ""));
  EXPECT_EQ(seen, "EHLO |STARTTLS|EHLO ");  // EHLO again: the extensions may differ under TLS
}

// Every failure is a failed connection with the reason in the log, and nothing after it reaches the server.
TEST_F(ClientSocketTlsTest, FailuresNeverFallBackToPlainText) {
  enum class TPeer {
    kTls,              // the handshake at once with the row's certificate
    kDropInHandshake,  // reads a part of the client's hello, then closes
    kPlain,            // a plain-text greeting; STARTTLS answered with `reply`, then silence
    kPlainThenDrop,    // as kPlain, then closes in the middle of the handshake
    kNone,             // no connection is expected
  };
  struct Row {
    const char* what;
    const char* server;  // the server text (a name to resolve or an address)
    const char* setup;
    const char* ca;
    TPeer peer;
    const char* cert;   // kTls: "srv", "wrongname" or "expired"
    const char* reply;  // kPlain: the answer to STARTTLS ("" for the go-ahead)
    const char* logged;
  };
  const Row rows[] = {
      {"wrong CA", "127.0.0.1", "TLS=implicit\r\n", "other.pem", TPeer::kTls, "srv", "",
       "TLS with 127.0.0.1 failed: certificate refused: unable to get local issuer certificate"},
      {"wrong name", "localhost", "TLS=implicit\r\n", "ca.pem", TPeer::kTls, "wrongname", "",
       "TLS with localhost failed: certificate refused: hostname mismatch"},
      {"expired certificate", "127.0.0.1", "TLS=implicit\r\n", "ca.pem", TPeer::kTls, "expired", "",
       "TLS with 127.0.0.1 failed: certificate refused: certificate has expired"},
      {"drop in the middle of the handshake", "127.0.0.1", "TLS=implicit\r\n", "ca.pem", TPeer::kDropInHandshake, "",
       "", "TLS with 127.0.0.1 failed: connection closed during the TLS handshake"},
      {"plain-text server on a TLS port", "127.0.0.1", "TLS=implicit\r\n", "ca.pem", TPeer::kPlain, "", "",
       "TLS with 127.0.0.1 failed: TLS handshake: "},
      {"STARTTLS refused", "127.0.0.1", "TLS=starttls\r\n", "ca.pem", TPeer::kPlain, "", "502 no",
       "127.0.0.1 refused STARTTLS: 502 no"},
      {"garbage in answer to STARTTLS", "127.0.0.1", "TLS=starttls\r\n", "ca.pem", TPeer::kPlain, "",
       "\x16\x03\x01garbage\x7f", "127.0.0.1 refused STARTTLS: ???garbage?"},
      {"STARTTLS agreed, then no handshake", "127.0.0.1", "TLS=starttls\r\nRemoteTimeoutConnect=1\r\n", "ca.pem",
       TPeer::kPlain, "", "", "TLS with 127.0.0.1 failed: time-out during the TLS handshake"},
      {"STARTTLS agreed, then a drop in the handshake", "127.0.0.1", "TLS=starttls\r\n", "ca.pem",
       TPeer::kPlainThenDrop, "", "", "TLS with 127.0.0.1 failed: connection closed during the TLS handshake"},
      {"unknown TLS value", "127.0.0.1", "TLS=yes\r\n", "ca.pem", TPeer::kNone, "", "", "invalid TLS value"},
  };
  std::string error;
  auto expired = platform::TTlsContext::CreateServer(Cert("expired.pem"), Cert("expired.key"), &error);
  ASSERT_TRUE(expired) << error;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    WriteServerIni(r.server, r.setup, r.ca);
    std::string afterwards;
    TScriptedServer srv([&](TScriptedPeer& p) {
      const std::string cert = r.cert;
      switch (r.peer) {
        case TPeer::kTls:
          (void)p.StartTls(cert == "wrongname" ? wrongName_ : cert == "expired" ? expired : good_);
          return;
        case TPeer::kDropInHandshake:
          (void)p.ReadLine(300);  // some or all of the hello (binary; a line end in it ends the read early)
          p.Close();
          return;
        case TPeer::kPlain:
        case TPeer::kPlainThenDrop:
        case TPeer::kNone:
          break;
      }
      p.Send("200 plain news server\r\n");
      const std::string cmd = p.ReadLine(3000);
      if (cmd != "STARTTLS") return;
      p.Send(std::string(*r.reply ? r.reply : "382 go ahead") + "\r\n");
      if (r.peer == TPeer::kPlainThenDrop) {
        (void)p.ReadLine(300);
        p.Close();
        return;
      }
      // Stays silent instead of a handshake, and keeps what comes until the client gives up and closes
      // (the client's hello may hold a line end by chance).
      bool closed = false;
      for (int i = 0; i < 1000 && !closed; ++i) afterwards += p.ReadLine(10000, &closed) + "\n";
    });
    TClientSocketNNTP c;
    EXPECT_FALSE(c.Connect(r.server, srv.portText()));
    EXPECT_FALSE(c.SocketConnected());
    EXPECT_EQ(c.ConnectionState(), TClientSocketBase::kIdle);
    EXPECT_FALSE(c.Login("user", "secret"));
    if (r.peer != TPeer::kNone) {
      EXPECT_TRUE(srv.Join());
    }
    EXPECT_EQ(srv.served(), r.peer == TPeer::kNone ? 0 : 1);
    EXPECT_EQ(afterwards.find("AUTHINFO"), std::string::npos) << afterwards;
    const std::string log = dir_.ReadLog();
    EXPECT_NE(log.find(r.logged), std::string::npos) << log;
  }
}

// A reply injected in plain text behind the go-ahead must never be taken for the answer to a later command.
TEST_F(ClientSocketTlsTest, PlainTextBehindTheGoAheadIsDropped) {
  WriteServerIni("127.0.0.1", "TLS=starttls\r\n");
  TScriptedServer srv([&](TScriptedPeer& p) {
    p.Send("200 news ready\r\n");
    if (p.ReadLine() != "STARTTLS") return;
    p.Send("382 go ahead\r\n281 injected\r\n");
    if (!p.StartTls(good_)) return;
    (void)p.ReadLine();
    p.Send("201 real reply\r\n");
    p.WaitClosed();
  });
  TClientSocketNNTP c;
  if (c.Connect("127.0.0.1", srv.portText())) {  // the injected line may also break the handshake instead
    ASSERT_TRUE(c.Login("", ""));
    EXPECT_EQ(c.LastReply(), "201 real reply");
  }
  EXPECT_EQ(dir_.ReadLog().find("< 281 injected"), std::string::npos);
}

TEST_F(ClientSocketTlsTest, Pop3AuthPlainOverTls) {
  platform::ForceDirectories(ServerDir + "127.0.0.1/");
  ASSERT_TRUE(platform::WriteFileAtomic(
      ServerDir + "127.0.0.1/Server.ini",
      "[Setup]\r\nTLS=implicit\r\nTLSCAFile=" + Cert("ca.pem") + "\r\n[POP3]\r\nAuth=plain\r\n"));
  std::string seen;
  TScriptedServer srv([&](TScriptedPeer& p) {
    if (!p.StartTls(good_)) return;
    p.Send("+OK pop ready <1.2@x>\r\n");
    seen = p.ReadLine();
    p.Send("+OK logged in\r\n");
    p.WaitClosed();
  });
  TClientSocketPOP3 c(ServerDir + "127.0.0.1/");
  ASSERT_TRUE(c.Connect("127.0.0.1", srv.portText()));
  EXPECT_TRUE(c.Login("user", "PASS:secret"));
  EXPECT_EQ(seen, "AUTH PLAIN AHVzZXIAc2VjcmV0");  // NUL "user" NUL "secret"
  EXPECT_EQ(dir_.ReadLog().find("AHVzZXIAc2VjcmV0"), std::string::npos);
}

TEST_F(ClientSocketTlsTest, VerificationOffAcceptsAnyCertificate) {
  WriteServerIni("localhost", "TLS=implicit\r\nTLSVerify=0\r\n", "other.pem");
  TScriptedServer srv([&](TScriptedPeer& p) {
    if (!p.StartTls(wrongName_)) return;
    p.Send("200 hi\r\n");
    p.WaitClosed();
  });
  TClientSocketNNTP c;
  ASSERT_TRUE(c.Connect("localhost", srv.portText()));
  EXPECT_TRUE(c.TlsActive());
  EXPECT_NE(dir_.ReadLog().find("(certificate not verified)"), std::string::npos);
}

}  // namespace
}  // namespace tolvane
