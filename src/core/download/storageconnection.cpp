#include "storageconnection.h"

#include <algorithm>

namespace quarlo {

namespace {

// Larger read buffers make Qt's TLS layer copy whole buffers around and allocate them afresh
// (above glibc's 128 KiB mmap threshold), which costs several times the CPU of the transfer.
constexpr qint64 socketBufferSize = 64 * 1024;
// A chunk-size line or chunk trailer line of a sane server is far shorter.
constexpr qint64 controlLineLimit = 4096;

std::optional<qint64> hexadecimal(QByteArrayView digits)
{
    if (digits.isEmpty() || digits.size() > 15)
        return std::nullopt;
    qint64 value = 0;
    for (const char c : digits) {
        int digit = 0;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        value = value * 16 + digit;
    }
    return value;
}

bool isTokenChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

// The line without its line break; nullopt when it does not end in one.
std::optional<QByteArray> withoutLineBreak(QByteArray line)
{
    if (!line.endsWith('\n'))
        return std::nullopt;
    line.chop(line.endsWith("\r\n") ? 2 : 1);
    return line;
}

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

// A decimal number of the header syntax: ASCII digits only, no sign, fits 64 bits.
std::optional<qint64> headerDecimal(QByteArrayView digits)
{
    if (digits.isEmpty() || digits.size() > 18)
        return std::nullopt;
    qint64 value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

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

QList<QByteArray> StorageConnection::values(QByteArrayView name) const
{
    QList<QByteArray> found;
    for (const auto &[key, value] : m_headers) {
        if (key == name)
            found += value;
    }
    return found;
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
    while (!m_finished && !hasHead()) {
        if (!m_socket.canReadLine()) {
            if (m_headSize + m_socket.bytesAvailable() >= headLimit)
                failProtocol(QStringLiteral("response head too large"));
            return;
        }
        const QByteArray line = m_socket.readLine(headLimit - m_headSize);
        m_headSize += line.size();
        if (m_headSize >= headLimit || !line.endsWith('\n')) { // cut at the limit
            failProtocol(QStringLiteral("response head too large"));
            return;
        }
        if (!acceptHeadLine(line))
            return;
    }
    if (hasHead()) {
        m_requestWritten = true; // an answer implies it
        Q_EMIT headReceived();
    }
}

bool StorageConnection::acceptHeadLine(const QByteArray &raw)
{
    const auto line = withoutLineBreak(raw);
    if (!line) {
        failProtocol(QStringLiteral("invalid response head"));
        return false;
    }
    if (!m_statusLineRead) {
        // "HTTP/1.x NNN reason", the reason possibly empty.
        const bool valid = line->size() >= 12 && line->startsWith("HTTP/1.") &&
                           (line->at(7) == '0' || line->at(7) == '1') && line->at(8) == ' ' &&
                           headerDecimal(line->mid(9, 3)) && (line->size() == 12 || line->at(12) == ' ');
        if (!valid) {
            failProtocol(QStringLiteral("invalid status line"));
            return false;
        }
        m_pendingStatus = int(*headerDecimal(line->mid(9, 3)));
        if (m_pendingStatus < 100) {
            failProtocol(QStringLiteral("invalid status line"));
            return false;
        }
        m_statusLineRead = true;
        return true;
    }
    if (line->isEmpty()) {
        if (m_pendingStatus == 101) {
            failProtocol(QStringLiteral("unexpected protocol switch"));
            return false;
        }
        m_statusLineRead = false;
        if (m_pendingStatus < 200) { // an interim response: the real one follows
            m_headers.clear();
            return true;
        }
        m_status = m_pendingStatus;
        return true;
    }
    const qsizetype colon = line->indexOf(':');
    const QByteArray name = line->left(std::max<qsizetype>(colon, 0));
    if (colon <= 0 || !std::all_of(name.cbegin(), name.cend(), isTokenChar)) {
        failProtocol(QStringLiteral("invalid header line"));
        return false;
    }
    m_headers.emplaceBack(name.toLower(), line->mid(colon + 1).trimmed());
    return true;
}

void StorageConnection::startBody()
{
    m_bodyStarted = true;
    if (m_status == 204 || m_status == 304) {
        finish();
        return;
    }
    const QList<QByteArray> encodings = values("transfer-encoding");
    const QList<QByteArray> lengths = values("content-length");
    if (!encodings.isEmpty()) {
        if (encodings.size() != 1 || encodings.constFirst().toLower() != "chunked") {
            failProtocol(QStringLiteral("unsupported transfer encoding"));
            return;
        }
        if (!lengths.isEmpty()) { // ambiguous framing
            failProtocol(QStringLiteral("both a content length and a transfer encoding"));
            return;
        }
        m_framing = Framing::chunked;
        return;
    }
    if (lengths.isEmpty()) {
        m_framing = Framing::close;
        return;
    }
    const auto length = lengths.size() == 1 ? headerDecimal(lengths.constFirst()) : std::nullopt;
    if (!length) {
        failProtocol(QStringLiteral("invalid content length"));
        return;
    }
    m_framing = Framing::length;
    m_left = *length;
    if (m_left == 0)
        finish();
}

qint64 StorageConnection::read(char *data, qint64 size)
{
    if (m_finished || !hasHead())
        return 0;
    if (!m_bodyStarted) {
        startBody();
        if (m_finished)
            return 0;
    }
    if (m_framing == Framing::chunked)
        return readChunked(data, size);
    const qint64 wanted = m_framing == Framing::length ? std::min(size, m_left) : size;
    const qint64 n = std::max<qint64>(m_socket.read(data, wanted), 0);
    if (m_framing == Framing::length) {
        m_left -= n;
        if (m_left == 0)
            finish();
        else if (n == 0 && peerClosed())
            failProtocol(QStringLiteral("connection closed before the end of the body"));
    } else if (n == 0 && peerClosed()) {
        finish();
    }
    return n;
}

qint64 StorageConnection::readChunked(char *data, qint64 size)
{
    qint64 produced = 0;
    while (produced < size && !m_finished) {
        if (m_chunkStep == ChunkStep::data) {
            const qint64 n =
                std::max<qint64>(m_socket.read(data + produced, std::min(size - produced, m_left)), 0);
            if (n == 0) {
                if (peerClosed())
                    failProtocol(QStringLiteral("connection closed in the middle of a chunk"));
                return produced;
            }
            produced += n;
            m_left -= n;
            if (m_left == 0)
                m_chunkStep = ChunkStep::dataEnd;
            continue;
        }
        const auto line = controlLine();
        if (!line)
            return produced;
        switch (m_chunkStep) {
        case ChunkStep::size: {
            const qsizetype extension = line->indexOf(';');
            const auto chunkSize =
                hexadecimal(line->left(extension < 0 ? line->size() : extension).trimmed());
            if (!chunkSize) {
                failProtocol(QStringLiteral("invalid chunk size"));
                return produced;
            }
            m_left = *chunkSize;
            m_chunkStep = m_left == 0 ? ChunkStep::trailer : ChunkStep::data;
            break;
        }
        case ChunkStep::dataEnd:
            if (!line->isEmpty()) {
                failProtocol(QStringLiteral("chunk longer than its size"));
                return produced;
            }
            m_chunkStep = ChunkStep::size;
            break;
        case ChunkStep::trailer:
            m_trailerSize += line->size();
            if (line->isEmpty())
                finish();
            else if (m_trailerSize >= headLimit)
                failProtocol(QStringLiteral("response head too large"));
            break;
        case ChunkStep::data:
            break;
        }
    }
    return produced;
}

std::optional<QByteArray> StorageConnection::controlLine()
{
    if (!m_socket.canReadLine()) {
        if (m_socket.bytesAvailable() >= controlLineLimit)
            failProtocol(QStringLiteral("invalid chunk"));
        else if (peerClosed())
            failProtocol(QStringLiteral("connection closed in the middle of a chunk"));
        return std::nullopt;
    }
    auto line = withoutLineBreak(m_socket.readLine(controlLineLimit));
    if (!line)
        failProtocol(QStringLiteral("invalid chunk"));
    return line;
}

bool StorageConnection::peerClosed() const
{
    return m_closed && m_socket.bytesAvailable() == 0;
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

void StorageConnection::failProtocol(const QString &what)
{
    fail(NetworkFailure::Kind::protocol, QStringLiteral("HTTP protocol error: %1").arg(what));
}

} // namespace quarlo
