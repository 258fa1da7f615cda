#pragma once

#include "quarlo_core_export.h"
#include "storagetransport.h"

#include <QSslConfiguration>
#include <memory>

namespace quarlo {

// The platform's transport: OpenSSL straight on the socket where the build has it, which decrypts
// into the caller's buffer; QSslSocket elsewhere.
QUARLO_CORE_EXPORT std::unique_ptr<StorageTransport> makeStorageTransport(const QSslConfiguration &tls);

} // namespace quarlo
