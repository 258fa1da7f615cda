/*
 * Fixes the transport class at compile time, so callers depend only on the StorageTransport
 * interface.
 */
#include "transportfactory.h"

#if QUARLO_OPENSSL_TRANSPORT
#include "transports/openssltransport.h"
#else
#include "transports/sslsockettransport.h"
#endif

namespace quarlo {

std::unique_ptr<StorageTransport> makeStorageTransport(const QSslConfiguration &tls)
{
#if QUARLO_OPENSSL_TRANSPORT
    // Construction already requests the trust context for these authorities, before open() is
    // called.
    return std::make_unique<OpenSslTransport>(tls);
#else
    return std::make_unique<SslSocketTransport>(tls);
#endif
}

} // namespace quarlo
