#include "sslsockettransport.h"

#include <algorithm>

namespace quarlo {

namespace {

// Larger read buffers make Qt's TLS layer copy whole buffers around and allocate them afresh
// (above glibc's 128 KiB mmap threshold), which costs several times the CPU of the transfer.
constexpr qint64 socketBufferSize = 64 * 1024;

} // namespace

SslSocketTransport::SslSocketTransport(const QSslConfiguration &tls, QObject *parent)
    : StorageTransport(parent)
{
    m_socket.setSslConfiguration(tls);
    m_socket.setReadBufferSize(socketBufferSize);
    connect(&m_socket, &QSslSocket::encrypted, this, [this] {
        if (!m_ended)
            Q_EMIT encrypted();
    });
    connect(&m_socket, &QSslSocket::encryptedBytesWritten, this, &SslSocketTransport::onBytesWritten);
    connect(&m_socket, &QIODevice::readyRead, this, &SslSocketTransport::onReadyRead);
    connect(&m_socket, &QAbstractSocket::disconnected, this, &SslSocketTransport::onDisconnected);
    connect(&m_socket, &QAbstractSocket::errorOccurred, this, &SslSocketTransport::onError);
}

SslSocketTransport::~SslSocketTransport()
{
    // The socket is a member: its last signals must not reach this half-destroyed object.
    disconnect(&m_socket, nullptr, this, nullptr);
    m_socket.abort();
}

void SslSocketTransport::open(const QString &host, quint16 port)
{
    // The host name is also sent as SNI and checked against the certificate (peerVerifyName).
    m_socket.setPeerVerifyName(host);
    m_socket.connectToHostEncrypted(host, port);
}

void SslSocketTransport::send(const QByteArray &bytes)
{
    m_sending = true;
    m_socket.write(bytes);
}

void SslSocketTransport::onBytesWritten()
{
    // The handshake writes too: only the bytes after the request count.
    if (m_ended || !m_sending || m_socket.bytesToWrite() > 0 || m_socket.encryptedBytesToWrite() > 0)
        return;
    m_sending = false;
    Q_EMIT sent();
}

qint64 SslSocketTransport::read(char *data, qint64 size)
{
    if (m_ended)
        return 0;
    return std::max<qint64>(m_socket.read(data, size), 0);
}

bool SslSocketTransport::atEnd() const
{
    return m_closed && m_socket.bytesAvailable() == 0;
}

void SslSocketTransport::abort()
{
    m_ended = true;
    m_socket.abort();
}

void SslSocketTransport::onReadyRead()
{
    // The socket signals every 4 KiB it decrypts. One wake-up per pass of the event loop lets the
    // reader take all that arrived at once, in fewer and larger file writes.
    if (m_ended || m_wakePending)
        return;
    m_wakePending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_wakePending = false;
            if (!m_ended)
                Q_EMIT readyRead();
        },
        Qt::QueuedConnection);
}

void SslSocketTransport::onDisconnected()
{
    if (m_ended || m_closed)
        return;
    m_closed = true;
    Q_EMIT readyRead(); // the reader finds the end, or that the body was cut short
}

void SslSocketTransport::onError(QAbstractSocket::SocketError error)
{
    if (m_ended)
        return;
    NetworkFailure::Kind kind = NetworkFailure::Kind::socket;
    switch (error) {
    case QAbstractSocket::RemoteHostClosedError:
        // Qt decrypts no more than the read buffer takes until the reader makes room, and nothing
        // at all once the socket has disconnected, which follows this at once: the bytes that
        // came before the close are decrypted now, all of them, or a body whose tail came with
        // the close would end cut short at the buffer's size.
        m_socket.setReadBufferSize(0);
        m_socket.flush();
        onDisconnected();
        return;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        kind = NetworkFailure::Kind::tls;
        break;
    default:
        break;
    }
    m_ended = true;
    Q_EMIT failed(kind, m_socket.errorString());
}

} // namespace quarlo
