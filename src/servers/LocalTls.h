#pragma once
// The TLS context of the local servers, made from the settings "local.tls.cert" and "local.tls.key". The files
// are loaded at the first use and again whenever either setting changes (a reload), so connections that are
// already encrypted keep the context they started with.
//
// Thread safety: any thread.
#include <memory>

#include "platform/Tls.h"

namespace tolvane {

// The context, or null when either setting is empty or the files cannot be used (logged as an error once per
// pair of file names). Null means the servers offer no STARTTLS/STLS and open no implicit-TLS port.
std::shared_ptr<const platform::TTlsContext> LocalTlsContext();

}  // namespace tolvane
