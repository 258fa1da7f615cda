#include "storageconnection.h"

#include <algorithm>

namespace quarlo {

namespace {

// Larger read buffers make Qt's TLS layer copy whole buffers around and allocate them afresh
// (above glibc's 128 KiB mmap threshold), which costs several times the CPU of the transfer.
constexpr qint64 socketBufferSize = 64 * 1024;

QByteArray hostHeader(const QUrl &url)
{
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port() != -1 && url.port() != 443)
        host += ':' + QByteArray::number(url.port());
    return host;
}

} // namespace

StorageConnection::StorageConnection(const QUrl &url, const QSslConfiguration &tls, const Headers &headers,
                                     QObject *parent)
    : QObject(parent)
{
    QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (!target.startsWith('/'))
        target.prepend('/');
    m_request = "GET " + target + " HTTP/1.1\r\nHost: " + hostHeader(url) + "\r\n";
    for (const auto &[name, value] : headers)
        m_request += name + ": " + value + "\r\n";
    m_request += "Connection: close\r\n\r\n";

    m_socket.setSslConfiguration(tls);
    m_socket.setPeerVerifyName(url.host());
    m_socket.setReadBufferSize(socketBufferSize);
    connect(&m_socket, &QSslSocket::encrypted, this, &StorageConnection::onEncrypted);
    connect(&m_socket, &QSslSocket::encryptedBytesWritten, this, &StorageConnection::onBytesWritten);
    connect(&m_socket, &QIODevice::readyRead, this, &StorageConnection::onReadyRead);
    connect(&m_socket, &QAbstractSocket::disconnected, this, &StorageConnection::onDisconnected);
    connect(&m_socket, &QAbstractSocket::errorOccurred, this, &StorageConnection::onError);
    // The host name is also sent as SNI and checked against the certificate (peerVerifyName).
    m_socket.connectToHostEncrypted(url.host(), quint16(url.port(443)));
}

StorageConnection::~StorageConnection()
{
    // The socket is a member: its last signals must not reach this half-destroyed object.
    disconnect(&m_socket, nullptr, this, nullptr);
    m_socket.abort();
}

void StorageConnection::abort()
{
    if (m_finished) {
        m_socket.abort();
        return;
    }
    fail(NetworkFailure::Kind::other, QStringLiteral("Operation canceled"));
}

void StorageConnection::onEncrypted()
{
    if (!m_finished)
        m_socket.write(m_request);
}

void StorageConnection::onBytesWritten()
{
    // The handshake writes too: only the bytes after the request count.
    if (m_finished || m_requestWritten || !m_socket.isEncrypted() || m_socket.bytesToWrite() > 0 ||
        m_socket.encryptedBytesToWrite() > 0) {
        return;
    }
    m_requestWritten = true;
    Q_EMIT requestWritten();
}

void StorageConnection::onReadyRead()
{
    if (m_finished)
        return;
    if (!hasHead()) {
        readHead();
        return;
    }
    // The socket signals every 4 KiB it decrypts. One wake-up per pass of the event loop lets the
    // reader take all that arrived at once, in fewer and larger file writes.
    if (!m_wakePending) {
        m_wakePending = true;
        QMetaObject::invokeMethod(this, &StorageConnection::wakeReader, Qt::QueuedConnection);
    }
}

void StorageConnection::wakeReader()
{
    m_wakePending = false;
    if (!m_finished)
        Q_EMIT readyRead();
}

void StorageConnection::onDisconnected()
{
    if (m_finished || m_closed)
        return;
    m_closed = true;
    if (!hasHead()) {
        readHead(); // what arrived before the close
        if (!m_finished && !hasHead())
            fail(NetworkFailure::Kind::socket, m_socket.errorString());
        return;
    }
    Q_EMIT readyRead(); // the reader finds the end, or that the body was cut short
}

void StorageConnection::onError(QAbstractSocket::SocketError error)
{
    if (m_finished)
        return;
    switch (error) {
    case QAbstractSocket::RemoteHostClosedError:
        onDisconnected();
        return;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        fail(NetworkFailure::Kind::tls, m_socket.errorString());
        return;
    default:
        fail(NetworkFailure::Kind::socket, m_socket.errorString());
        return;
    }
}

void StorageConnection::readHead()
{
    // Only the head is taken here; what follows it stays in the socket for read().
    while (!m_finished && !hasHead() && m_socket.bytesAvailable() > 0) {
        const QByteArray available = m_socket.peek(std::min<qint64>(m_socket.bytesAvailable(), 16 * 1024));
        const qint64 taken = m_response.feedHead(available);
        m_socket.read(taken); // discards what the reader has taken
        if (settled())
            return;
    }
    if (hasHead()) {
        m_requestWritten = true; // an answer implies it
        Q_EMIT headReceived();
    }
}

qint64 StorageConnection::read(char *data, qint64 size)
{
    if (m_finished || !hasHead())
        return 0;
    // Framing bytes alone (a chunk-size line, say) give nothing yet: read on while bytes are there.
    for (;;) {
        const qint64 received = std::max<qint64>(m_socket.read(data, size), 0);
        if (received == 0) {
            m_response.decodeBody(data, 0); // a body of no bytes is complete at once
            if (peerClosed())
                m_response.endOfInput();
            settled();
            return 0;
        }
        // Body bytes before a framing error still count; the next read reports the failure.
        const qint64 body = m_response.decodeBody(data, received);
        settled();
        if (body > 0 || m_finished)
            return body;
    }
}

bool StorageConnection::peerClosed() const
{
    return m_closed && m_socket.bytesAvailable() == 0;
}

bool StorageConnection::settled()
{
    if (m_finished)
        return true;
    if (const auto &error = m_response.error()) {
        fail(NetworkFailure::Kind::protocol, QStringLiteral("HTTP protocol error: %1").arg(*error));
        return true;
    }
    if (m_response.isComplete()) {
        finish();
        return true;
    }
    return false;
}

void StorageConnection::finish()
{
    m_finished = true;
    m_socket.abort(); // one request per connection
    Q_EMIT finished();
}

void StorageConnection::fail(NetworkFailure::Kind kind, const QString &message)
{
    if (m_finished)
        return;
    m_failure = NetworkFailure(kind, message);
    finish();
}

} // namespace quarlo
