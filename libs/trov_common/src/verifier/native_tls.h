#pragma once

// The platform TLS stack as a client connector: default settings, trust from the platform
// roots alone, host name or IP address verified; the one switch turns verification off.
// Logs under "trov_common::verifier". Any thread may call these.

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/verifier/tls_client_config.h"

namespace trov_common::verifier {

// Applies the platform stack's settings to `ctx` (made with the stack's defaults).
Status apply_native_tls(SSL_CTX* ctx, bool accept_invalid);
// A new platform connector configuration.
Result<TlsClientConfig> native_tls_connector(bool accept_invalid);

}  // namespace trov_common::verifier
