#include "platform/Tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace tolvane::platform {

namespace {

// OpenSSL's reason for the last failure (the oldest queued error), and the queue emptied.
std::string LastTlsError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown reason";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "error " + std::to_string(code);
}

SSL_CTX* NewContext(bool server) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // SSL_write returns only when all of a reply went out, so one reply is one write.
  SSL_CTX_clear_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE);
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  return ctx;
}

}  // namespace

TTlsContext::~TTlsContext() { SSL_CTX_free(static_cast<SSL_CTX*>(ctx_)); }

std::shared_ptr<const TTlsContext> TTlsContext::CreateServer(const std::string& certFile, const std::string& keyFile,
                                                             std::string* error) {
  SSL_CTX* ctx = NewContext(true);
  auto fail = [&](const std::string& what) -> std::shared_ptr<const TTlsContext> {
    if (error) *error = what;
    SSL_CTX_free(ctx);
    return nullptr;
  };
  if (ctx == nullptr) return fail("TLS context: " + LastTlsError());
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1)
    return fail("certificate file \"" + certFile + "\": " + LastTlsError());
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return fail("key file \"" + keyFile + "\": " + LastTlsError());
  if (SSL_CTX_check_private_key(ctx) != 1)
    return fail("key file \"" + keyFile + "\" does not match certificate \"" + certFile + "\"");
  return std::shared_ptr<const TTlsContext>(new TTlsContext(ctx, true, false));
}

std::shared_ptr<const TTlsContext> TTlsContext::CreateClient(const std::string& caFile, bool verify,
                                                             std::string* error) {
  SSL_CTX* ctx = NewContext(false);
  auto fail = [&](const std::string& what) -> std::shared_ptr<const TTlsContext> {
    if (error) *error = what;
    SSL_CTX_free(ctx);
    return nullptr;
  };
  if (ctx == nullptr) return fail("TLS context: " + LastTlsError());
  if (verify) {
    if (!caFile.empty()) {
      if (SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1)
        return fail("CA file \"" + caFile + "\": " + LastTlsError());
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return fail("system certificate store: " + LastTlsError());
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  return std::shared_ptr<const TTlsContext>(new TTlsContext(ctx, false, verify));
}

}  // namespace tolvane::platform
