#include "faultyserver.h"

#include "download/openssltransport.h"
#include "testsettings.h"

#include <QRegularExpression>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quarlo::test {

namespace {

// Ends the connection with a TCP reset: no FIN, no close_notify.
void reset(int fd)
{
    const linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(fd);
}

// Waits until `fd` can be read or the server stops; false when it stops.
bool waitReadable(int fd, int stop)
{
    pollfd waits[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    while (::poll(waits, 2, -1) < 0) {
        if (errno != EINTR)
            return false;
    }
    return (waits[1].revents & POLLIN) == 0;
}

bool writeAll(SSL *ssl, const QByteArray &bytes)
{
    size_t written = 0;
    return bytes.isEmpty() || (SSL_write_ex(ssl, bytes.constData(), size_t(bytes.size()), &written) == 1 &&
                               written == size_t(bytes.size()));
}

} // namespace

FaultyServer::FaultyServer(QByteArray content) : m_content(std::move(content)) {}

FaultyServer::~FaultyServer()
{
    if (m_thread) {
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_stop, &one, sizeof one);
        m_thread->join();
    }
    if (m_listener >= 0)
        ::close(m_listener);
    if (m_stop >= 0)
        ::close(m_stop);
    SSL_CTX_free(m_context);
}

bool FaultyServer::listen()
{
    const QByteArray directory = certificateDirectory().toLocal8Bit();
    m_context = SSL_CTX_new(TLS_server_method());
    if (!m_context || SSL_CTX_use_certificate_chain_file(m_context, QByteArray(directory + "/server.pem").constData()) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_context, QByteArray(directory + "/server.key").constData(), SSL_FILETYPE_PEM) !=
            1) {
        qWarning("FaultyServer: no certificate or key in %s", directory.constData());
        return false;
    }
    SSL_CTX_set_min_proto_version(m_context, TLS1_3_VERSION); // KeyUpdate is TLS 1.3's
    SSL_CTX_set_num_tickets(m_context, 0);
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    m_stop = ::eventfd(0, EFD_CLOEXEC);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listener < 0 || m_stop < 0 ||
        ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 16) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        return false;
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::make_unique<std::thread>([this] { serve(); });
    return true;
}

QUrl FaultyServer::url() const
{
    return QUrl(QStringLiteral("https://localhost:%1/file").arg(m_port));
}

void FaultyServer::script(QList<Fault> faults)
{
    QMutexLocker lock(&m_mutex);
    m_script = std::move(faults);
}

int FaultyServer::connectionCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_connections;
}

QList<QByteArray> FaultyServer::ranges() const
{
    QMutexLocker lock(&m_mutex);
    return m_ranges;
}

void FaultyServer::serve()
{
    while (waitReadable(m_listener, m_stop)) {
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        Fault fault = Fault::none;
        {
            QMutexLocker lock(&m_mutex);
            if (m_connections < m_script.size())
                fault = m_script[m_connections];
            ++m_connections;
        }
        handle(fd, fault);
    }
}

void FaultyServer::handle(int fd, Fault fault)
{
    if (fault == Fault::closeInHandshake) {
        char hello[4096];
        if (waitReadable(fd, m_stop))
            [[maybe_unused]] const ssize_t read = ::recv(fd, hello, sizeof hello, 0);
        ::close(fd);
        return;
    }
    SSL *ssl = SSL_new(m_context);
    BIO *bio = newSocketBioWithoutSigpipe(fd); // a client's reset must not end the test either
    SSL_set_bio(ssl, bio, bio);
    const auto end = [&](bool resetIt) {
        SSL_free(ssl);
        ERR_clear_error();
        if (resetIt)
            reset(fd);
        else
            ::close(fd);
    };
    if (SSL_accept(ssl) != 1) {
        end(false);
        return;
    }
    if (fault == Fault::resetAfterHandshake) {
        end(true);
        return;
    }
    QByteArray request;
    char buffer[4096];
    while (!request.contains("\r\n\r\n")) {
        size_t got = 0;
        if (SSL_read_ex(ssl, buffer, sizeof buffer, &got) != 1) {
            end(false);
            return;
        }
        request.append(buffer, qsizetype(got));
    }
    static const QRegularExpression rangePattern(QStringLiteral("\r\nrange: *bytes=(\\d+)-\r\n"),
                                                 QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch range = rangePattern.match(QString::fromLatin1(request));
    {
        QMutexLocker lock(&m_mutex);
        m_ranges << (range.hasMatch() ? ("bytes=" + range.captured(1).toLatin1() + '-') : QByteArray());
    }
    if (fault == Fault::resetAfterRequest) {
        end(true);
        return;
    }
    const qint64 size = m_content.size();
    const qint64 first = range.hasMatch() ? std::min(range.captured(1).toLongLong(), size) : 0;
    QByteArray head = range.hasMatch() ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    if (range.hasMatch()) {
        head += "content-range: bytes " + QByteArray::number(first) + '-' + QByteArray::number(size - 1) + '/' +
                QByteArray::number(size) + "\r\n";
    }
    head += "content-type: application/octet-stream\r\ncontent-length: " + QByteArray::number(size - first) +
            "\r\nconnection: close\r\n\r\n";
    const QByteArray body = m_content.mid(first);
    if (fault == Fault::none) {
        if (writeAll(ssl, head) && writeAll(ssl, body))
            SSL_shutdown(ssl);
        end(false);
        return;
    }
    if (fault == Fault::keyUpdateThenReset)
        SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED); // goes out with the next record
    const bool sent = writeAll(ssl, head) && writeAll(ssl, body.left(std::max<qsizetype>(body.size() / 2, 1)));
    switch (fault) {
    case Fault::shortCleanBody:
        if (sent)
            SSL_shutdown(ssl);
        end(false);
        return;
    case Fault::stallMidBody:
        while (sent && waitReadable(fd, m_stop)) { // until the client gives up and leaves
            if (::recv(fd, buffer, sizeof buffer, 0) <= 0)
                break;
        }
        end(false);
        return;
    default:
        end(true);
        return;
    }
}

} // namespace quarlo::test
