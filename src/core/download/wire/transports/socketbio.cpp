// Built where the core links OpenSSL (Linux).
#if QUARLO_OPENSSL_TRANSPORT

#include "socketbio.h"

#include <algorithm>
#include <cerrno>
#include <openssl/bio.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace quarlo {

namespace {

int sendWithoutSigpipe(BIO *bio, const char *data, int size)
{
    int fd = -1;
    BIO_get_fd(bio, &fd);
    ssize_t sent = 0;
    do {
        sent = ::send(fd, data, size_t(std::max(size, 0)), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    BIO_clear_retry_flags(bio);
    if (sent <= 0 && BIO_sock_should_retry(int(sent)))
        BIO_set_retry_write(bio);
    return int(sent);
}

} // namespace

BIO *newSocketBioWithoutSigpipe(int fd)
{
    // OpenSSL's socket BIO with the write replaced: reading, the descriptor's control and the
    // rest stay OpenSSL's own (SSL_get_fd still finds the descriptor).
    static BIO_METHOD *const method = [] {
        const BIO_METHOD *socket = BIO_s_socket();
        BIO_METHOD *own = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
        if (own) {
            BIO_meth_set_write(own, sendWithoutSigpipe);
            BIO_meth_set_read(own, BIO_meth_get_read(socket));
            BIO_meth_set_ctrl(own, BIO_meth_get_ctrl(socket));
            BIO_meth_set_create(own, BIO_meth_get_create(socket));
            BIO_meth_set_destroy(own, BIO_meth_get_destroy(socket));
        }
        return own;
    }();
    BIO *bio = method ? BIO_new(method) : nullptr;
    if (bio)
        BIO_set_fd(bio, fd, BIO_NOCLOSE);
    return bio;
}

} // namespace quarlo

#endif // QUARLO_OPENSSL_TRANSPORT
