/*
 * Chooses the StorageTransport implementation at build time; if QUARLO_OPENSSL_TRANSPORT is
 * undefined or 0, callers get an SslSocketTransport, which they own.
 */
#include "storagetransport.h"

#if QUARLO_OPENSSL_TRANSPORT
#include "openssltransport.h"
#else
#include "sslsockettransport.h"
#endif

namespace quarlo {

std::unique_ptr<StorageTransport> makeStorageTransport(const QSslConfiguration &tls)
{
#if QUARLO_OPENSSL_TRANSPORT
    return std::make_unique<OpenSslTransport>(tls);
#else
    return std::make_unique<SslSocketTransport>(tls);
#endif
}

} // namespace quarlo
