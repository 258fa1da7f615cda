#include "sslsockettransport.h"

#include "async/workthread.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMutex>
#include <algorithm>

namespace quarlo {

namespace {

// Larger read buffers make Qt's TLS layer copy whole buffers around and allocate them afresh
// (above glibc's 128 KiB mmap threshold), which costs several times the CPU of the transfer.
constexpr qint64 socketBufferSize = 64 * 1024;

// The thread where the sockets connect and do their handshakes: one event loop for all of them,
// never ended. Null when the system makes no thread; the handshakes then run on the event loop.
QThread *handshakeThread()
{
    static QThread *const thread = [] {
        auto *made = new WorkThread(WorkThread::Role::tlsHandshake, [] {
            QEventLoop loop;
            loop.exec();
        });
        if (made->launch())
            return static_cast<QThread *>(made);
        delete made;
        return static_cast<QThread *>(nullptr);
    }();
    return thread;
}

} // namespace

// What the handshake thread tells the transport, for as long as the transport wants to hear it.
struct SslSocketTransport::Handshake {
    QMutex mutex;
    SslSocketTransport *receiver = nullptr; // cleared by the transport, under the mutex

    template <typename Call> void post(Call call)
    {
        QMutexLocker lock(&mutex);
        // Posted events die with their receiver, so nothing reaches a transport that is gone.
        if (SslSocketTransport *transport = receiver)
            QMetaObject::invokeMethod(
                transport, [transport, call] { call(*transport); }, Qt::QueuedConnection);
    }
};

SslSocketTransport::SslSocketTransport(const QSslConfiguration &tls, QObject *parent)
    : StorageTransport(parent), m_tls(tls)
{
}

SslSocketTransport::~SslSocketTransport()
{
    release();
}

void SslSocketTransport::open(const QString &host, quint16 port)
{
    m_socket = new QSslSocket;
    m_socket->setSslConfiguration(m_tls);
    m_socket->setReadBufferSize(socketBufferSize);
    // The host name is also sent as SNI and checked against the certificate (peerVerifyName).
    m_socket->setPeerVerifyName(host);
    QThread *thread = handshakeThread();
    if (!thread) { // on the loop, then
        m_onLoop = true;
        connect(m_socket, &QSslSocket::encrypted, this, [this] {
            if (!m_ended)
                Q_EMIT encrypted();
        });
        onEncrypted();
        m_socket->connectToHostEncrypted(host, port);
        return;
    }
    m_handshake = std::make_shared<Handshake>();
    m_handshake->receiver = this;
    m_socket->moveToThread(thread);
    // On the handshake thread from here: these run there, with the socket as their context.
    QSslSocket *socket = m_socket;
    connect(socket, &QSslSocket::encrypted, socket, [socket, handshake = m_handshake] {
        socket->disconnect(socket);
        // Moved once the socket's own code has returned from the signal.
        QMetaObject::invokeMethod(
            socket,
            [socket, handshake] {
                socket->moveToThread(QCoreApplication::instance()->thread());
                handshake->post([](SslSocketTransport &transport) { transport.onEncrypted(); });
            },
            Qt::QueuedConnection);
    });
    connect(socket, &QAbstractSocket::errorOccurred, socket,
            [socket, handshake = m_handshake](QAbstractSocket::SocketError error) {
                socket->disconnect(socket);
                const NetworkFailure::Kind kind = error == QAbstractSocket::SslHandshakeFailedError ||
                                                          error == QAbstractSocket::SslInternalError ||
                                                          error == QAbstractSocket::SslInvalidUserDataError
                                                      ? NetworkFailure::Kind::tls
                                                      : NetworkFailure::Kind::socket;
                const QString message = socket->errorString();
                socket->abort();
                handshake->post([kind, message](SslSocketTransport &transport) {
                    transport.onHandshakeFailed(kind, message);
                });
            });
    QMetaObject::invokeMethod(
        socket, [socket, host, port] { socket->connectToHostEncrypted(host, port); }, Qt::QueuedConnection);
}

void SslSocketTransport::onEncrypted()
{
    if (m_ended || !m_socket)
        return;
    m_onLoop = true;
    connect(m_socket, &QSslSocket::encryptedBytesWritten, this, &SslSocketTransport::onBytesWritten);
    connect(m_socket, &QIODevice::readyRead, this, &SslSocketTransport::onReadyRead);
    connect(m_socket, &QAbstractSocket::disconnected, this, &SslSocketTransport::onDisconnected);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, &SslSocketTransport::onError);
    if (!m_handshake)
        return; // it connects here
    Q_EMIT encrypted();
    // What happened between the move and now: the server closed, or its bytes came.
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        onDisconnected();
    else if (m_socket->bytesAvailable() > 0)
        onReadyRead();
}

void SslSocketTransport::onHandshakeFailed(NetworkFailure::Kind kind, const QString &message)
{
    if (m_ended)
        return;
    m_ended = true;
    Q_EMIT failed(kind, message);
}

void SslSocketTransport::send(const QByteArray &bytes)
{
    if (!m_onLoop)
        return;
    m_sending = true;
    m_socket->write(bytes);
}

void SslSocketTransport::onBytesWritten()
{
    // The handshake writes too: only the bytes after the request count.
    if (m_ended || !m_sending || m_socket->bytesToWrite() > 0 || m_socket->encryptedBytesToWrite() > 0)
        return;
    m_sending = false;
    Q_EMIT sent();
}

qint64 SslSocketTransport::read(char *data, qint64 size)
{
    if (m_ended || !m_onLoop)
        return 0;
    return std::max<qint64>(m_socket->read(data, size), 0);
}

bool SslSocketTransport::atEnd() const
{
    return m_closed && (!m_onLoop || m_socket->bytesAvailable() == 0);
}

void SslSocketTransport::abort()
{
    m_ended = true;
    if (m_onLoop)
        m_socket->abort();
    else
        release();
}

void SslSocketTransport::release()
{
    if (m_handshake) {
        QMutexLocker lock(&m_handshake->mutex);
        m_handshake->receiver = nullptr;
    }
    if (!m_socket)
        return;
    // Its last signals must not reach this transport, which may be half destroyed.
    disconnect(m_socket, nullptr, this, nullptr);
    if (m_onLoop) {
        m_socket->abort();
        delete m_socket;
    } else {
        // On the handshake thread (or on its way here): deleted wherever it is then, which also
        // closes its connection.
        m_socket->deleteLater();
    }
    m_socket = nullptr;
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
        m_socket->setReadBufferSize(0);
        m_socket->flush();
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
    Q_EMIT failed(kind, m_socket->errorString());
}

} // namespace quarlo
