#pragma once

#include "quarlo_core_export.h"

using BIO = struct bio_st;

namespace quarlo {

// A BIO on a connected socket like OpenSSL's own, except that its writes never raise SIGPIPE:
// OpenSSL writes from inside the handshake, a request, and SSL_read (alerts, the answer to a
// KeyUpdate), and a write after the peer reset the connection would end the whole process. Here it
// fails with EPIPE, which ends the connection with a network error like any other. The descriptor
// stays the caller's.
QUARLO_CORE_EXPORT BIO *newSocketBioWithoutSigpipe(int fd);

} // namespace quarlo
