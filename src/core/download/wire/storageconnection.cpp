#include "storageconnection.h"

#include "transportfactory.h"

#include <algorithm>
#include <cstring>

namespace quarlo {

namespace {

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
    : QObject(parent), m_transport(makeStorageTransport(tls))
{
    QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (!target.startsWith('/'))
        target.prepend('/');
    m_request = "GET " + target + " HTTP/1.1\r\nHost: " + hostHeader(url) + "\r\n";
    for (const auto &[name, value] : headers)
        m_request += name + ": " + value + "\r\n";
    m_request += "Connection: close\r\n\r\n";

    StorageTransport *transport = m_transport.get();
    connect(transport, &StorageTransport::encrypted, this, [this] {
        if (!m_finished)
            m_transport->send(m_request);
    });
    connect(transport, &StorageTransport::sent, this, &StorageConnection::onSent);
    connect(transport, &StorageTransport::readyRead, this, &StorageConnection::onReadyRead);
    connect(transport, &StorageTransport::failed, this, &StorageConnection::fail);
    transport->open(url.host(), quint16(url.port(443)));
}

StorageConnection::~StorageConnection()
{
    // The transport is ours: its last signals must not reach this half-destroyed object.
    m_transport->disconnect(this);
    m_transport->abort();
}

void StorageConnection::abort()
{
    if (m_finished) {
        m_transport->abort();
        return;
    }
    fail(NetworkFailure::Kind::other, QStringLiteral("Operation canceled"));
}

void StorageConnection::onSent()
{
    if (m_finished || m_requestWritten)
        return;
    m_requestWritten = true;
    Q_EMIT requestWritten();
}

std::unique_ptr<BodySource> StorageConnection::detachBody()
{
    if (m_finished || m_detached || !hasHead())
        return nullptr;
    std::shared_ptr<DetachedStream> stream = m_transport->detach();
    if (!stream)
        return nullptr;
    m_detached = true;
    return std::unique_ptr<BodySource>(
        new BodySource(std::move(stream), m_response, std::exchange(m_early, {})));
}

qint64 BodySource::read(char *data, qint64 size, std::chrono::milliseconds wait)
{
    // As StorageConnection::read(), on the detached stream.
    for (;;) {
        if (const auto &error = m_response.error())
            throw NetworkFailure(NetworkFailure::Kind::protocol,
                                 QStringLiteral("HTTP protocol error: %1").arg(*error));
        if (m_response.isComplete())
            return end;
        qint64 received = 0;
        if (!m_early.isEmpty()) {
            received = std::min<qint64>(size, m_early.size());
            std::memcpy(data, m_early.constData(), size_t(received));
            m_early.remove(0, received);
        } else {
            // What the body still has due, not what this buffer can take: a wake with more bytes
            // waiting than the buffer takes leaves them for the next read, while a mark lowered
            // with every buffer's space cost a system call for nearly every read and woke the
            // reader for single packets as each buffer neared full.
            received = m_stream->read(data, size, wait, m_response.bodyBytesDue());
        }
        if (received == DetachedStream::end) {
            m_response.endOfInput();
            continue;
        }
        if (received == 0) {
            m_response.decodeBody(data, 0); // a body of no bytes is complete at once
            return m_response.isComplete() ? end : 0;
        }
        // Body bytes before a framing error still count; the next read reports the failure.
        const qint64 body = m_response.decodeBody(data, received);
        if (body > 0)
            return body;
    }
}

void StorageConnection::onReadyRead()
{
    if (m_finished || m_detached)
        return;
    if (!hasHead()) {
        readHead();
        return;
    }
    Q_EMIT readyRead();
}

void StorageConnection::readHead()
{
    char buffer[16 * 1024];
    while (!m_finished && !hasHead()) {
        const qint64 received = m_transport->read(buffer, sizeof buffer);
        if (received <= 0)
            break;
        const qint64 taken = m_response.feedHead(QByteArrayView(buffer, received));
        if (settled())
            return;
        if (hasHead()) // what follows the head is the body's
            m_early = QByteArray(buffer + taken, received - taken);
    }
    if (m_finished)
        return;
    if (hasHead()) {
        m_requestWritten = true; // an answer implies it
        Q_EMIT headReceived();
        return;
    }
    if (m_transport->atEnd())
        fail(NetworkFailure::Kind::socket, QStringLiteral("The remote host closed the connection"));
}

qint64 StorageConnection::take(char *data, qint64 size)
{
    if (m_early.isEmpty())
        return m_transport->read(data, size);
    const qint64 n = std::min<qint64>(size, m_early.size());
    std::memcpy(data, m_early.constData(), size_t(n));
    m_early.remove(0, n);
    return n;
}

qint64 StorageConnection::read(char *data, qint64 size)
{
    if (m_finished || m_detached || !hasHead())
        return 0;
    // Framing bytes alone (a chunk-size line, say) give nothing yet: read on while bytes are there.
    for (;;) {
        const qint64 received = take(data, size);
        if (m_finished) // the transport failed meanwhile
            return 0;
        if (received == 0) {
            m_response.decodeBody(data, 0); // a body of no bytes is complete at once
            if (m_transport->atEnd())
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
    m_transport->abort(); // one request per connection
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
