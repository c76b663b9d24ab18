/*
 * Keeps one server context that all callers share, and builds it anew when the certificate or key
 * setting differs from the one last used.
 */
#include "servers/LocalTls.h"

#include <mutex>
#include <string>

#include "core/Log.h"
#include "core/Settings.h"

namespace tolvane {

std::shared_ptr<const platform::TTlsContext> LocalTlsContext() {
  static std::mutex mutex;
  static std::string loadedCert, loadedKey;
  static std::shared_ptr<const platform::TTlsContext> context;
  static bool tried = false;
  const std::string cert = Settings.localTlsCert.Get(), key = Settings.localTlsKey.Get();
  std::lock_guard<std::mutex> guard(mutex);
  // A failed attempt is remembered too, so the error is not logged at each connection. Only the
  // settings' values are compared, so new file contents under the same names do not cause a
  // reload.
  if (tried && cert == loadedCert && key == loadedKey) return context;
  tried = true;
  loadedCert = cert;
  loadedKey = key;
  context.reset();
  if (cert.empty() || key.empty()) return nullptr;
  std::string error;
  context = platform::TTlsContext::CreateServer(cert, key, &error);
  if (!context) Log(kLogError, "Local TLS not available: " + error);
  return context;
}

}  // namespace tolvane
