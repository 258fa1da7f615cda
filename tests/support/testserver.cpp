/*
 * Accepts TLS connections on loopback, records the requests that arrive and pairs them with
 * scripted responses. A listener passes each socket descriptor to accept(), which wraps it in a
 * ServerConnection; that reports its requests to record(), which stores them, emits
 * requestReceived() and lets answerWaiting() work through m_waiting. The response chosen by
 * responseFor() goes back through the connection's send(). Entries of m_waiting are indices into
 * m_requests, so that list may only grow at its end.
 */
#include "testserver.h"

#include "serverconnection.h"
#include "testsettings.h"

#include <QFile>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <algorithm>

namespace quarlo::test {

QByteArray Request::header(QByteArrayView name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QList<QByteArray> Request::headerValues(QByteArrayView name) const
{
    QList<QByteArray> values;
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            values.append(value);
    }
    return values;
}

Response Response::json(const QByteArray &jsonBody, int status)
{
    Response response;
    response.status = status;
    response.headers.emplaceBack("content-type", "application/json");
    response.body = jsonBody;
    return response;
}

// Only a single range with an explicit start is matched; a missing header or a suffix range such
// as "bytes=-5" falls through to the whole content with status 200.
Response Response::bytes(const QByteArray &content, const Request &request)
{
    Response response;
    response.headers.emplaceBack("content-type", "application/octet-stream");
    static const QRegularExpression pattern(QStringLiteral("^bytes=(\\d+)-(\\d*)$"));
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(request.header("range")));
    if (!match.hasMatch()) {
        response.body = content;
        return response;
    }
    const qint64 size = content.size();
    const qint64 first = match.captured(1).toLongLong();
    qint64 last = size - 1;
    // The requested end is clamped to the last byte. With 10 bytes of content, "bytes=2-" gives
    // 2-9 (8 bytes), "bytes=2-4" gives 2-4 (3 bytes) and "bytes=2-99" gives 2-9 again.
    if (!match.captured(2).isEmpty())
        last = std::min(last, match.captured(2).toLongLong());
    const QByteArray sizeText = QByteArray::number(size);
    // With 10 bytes, "bytes=10-" passes and yields an empty 206, while "bytes=10-12" is refused
    // because its end is clamped to 9, below the start.
    if (first > size || (!match.captured(2).isEmpty() && last < first)) {
        response.status = 416;
        response.headers.emplaceBack("content-range", QByteArray("bytes */" + sizeText));
        return response;
    }
    response.status = 206;
    const QByteArray contentRange =
        "bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/' + sizeText;
    response.headers.emplaceBack("content-range", contentRange);
    response.body = content.mid(first, last - first + 1);
    return response;
}

namespace {

// QTcpServer hands out plain sockets; taking the descriptor lets the connection be TLS from
// the first byte.
class Listener : public QTcpServer
{
public:
    using QTcpServer::QTcpServer;
    // Must be set before the listener starts listening, as incomingConnection() calls it without a
    // check.
    std::function<void(qintptr)> onIncoming;

protected:
    void incomingConnection(qintptr descriptor) override { onIncoming(descriptor); }
};

// The PEM text does not tell QSslKey which algorithm to expect, so RSA is tried first and EC
// second. An unreadable file or another kind of key gives a null key, which listen() turns into a
// failure.
QSslKey readKey(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray pem = file.readAll();
    QSslKey key(pem, QSsl::Rsa, QSsl::Pem);
    if (key.isNull())
        key = QSslKey(pem, QSsl::Ec, QSsl::Pem);
    return key;
}

} // namespace

TestServer::TestServer(QObject *parent) : QObject(parent) {}

// The connections are deleted here, while the members still exist, rather than later by QObject as
// children. Their callbacks are cleared first, because onClosed would remove entries from the list
// being iterated and onRequest would call into a server being destroyed.
TestServer::~TestServer()
{
    for (const QPointer<detail::ServerConnection> &connection : std::as_const(m_connections)) {
        if (!connection)
            continue;
        connection->onRequest = nullptr;
        connection->onClosed = nullptr;
        delete connection.data();
    }
}

bool TestServer::listen(const QHostAddress &address)
{
    const QString directory = certificateDirectory();
    const QList<QSslCertificate> chain =
        QSslCertificate::fromPath(directory + QStringLiteral("/server.pem"), QSsl::Pem);
    const QSslKey key = readKey(directory + QStringLiteral("/server.key"));
    if (chain.isEmpty() || key.isNull()) {
        qWarning("TestServer: no certificate or key in %s", qPrintable(directory));
        return false;
    }
    m_tls = QSslConfiguration::defaultConfiguration();
    m_tls.setLocalCertificateChain(chain);
    m_tls.setPrivateKey(key);
    m_tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    // Offering only HTTP/1.1 in ALPN keeps a client that also speaks HTTP/2 from negotiating it.
    m_tls.setAllowedNextProtocols({QSslConfiguration::NextProtocolHttp1_1});

    auto makeListener = [this] {
        auto *listener = new Listener(this);
        listener->onIncoming = [this](qintptr descriptor) { accept(descriptor); };
        return listener;
    };
    if (!address.isNull()) {
        m_host = address.toString();
        m_ipv4 = makeListener();
        if (m_ipv4->listen(address, 0))
            return true;
        qWarning("TestServer: cannot listen: %s", qPrintable(m_ipv4->errorString()));
        return false;
    }
    // "localhost" resolves to 127.0.0.1 or ::1 depending on the machine, so both get the same
    // port; a port that is free on one address may be taken on the other, hence the retries.
    for (int attempt = 0; attempt < 20; ++attempt) {
        delete m_ipv4;
        delete m_ipv6;
        // Cleared at once because the return below, taken when the IPv4 listener fails, would
        // otherwise leave a dangling pointer.
        m_ipv6 = nullptr;
        m_ipv4 = makeListener();
        if (!m_ipv4->listen(QHostAddress::LocalHost, 0)) {
            qWarning("TestServer: cannot listen: %s", qPrintable(m_ipv4->errorString()));
            return false;
        }
        m_ipv6 = makeListener();
        if (m_ipv6->listen(QHostAddress::LocalHostIPv6, m_ipv4->serverPort()))
            return true;
        // Only a port already in use is worth another attempt; any other error leaves the server
        // on IPv4 alone, which still counts as success.
        if (m_ipv6->serverError() != QAbstractSocket::AddressInUseError) {
            delete m_ipv6; // no IPv6 loopback on this machine
            m_ipv6 = nullptr;
            return true;
        }
    }
    return false;
}

quint16 TestServer::port() const
{
    return m_ipv4 ? m_ipv4->serverPort() : 0;
}

// The text is parsed with a placeholder host so that QUrl separates path and query; setHost() then
// puts in the address given to listen(), if there was one.
QUrl TestServer::url(const QString &pathAndQuery) const
{
    QUrl url(QStringLiteral("https://localhost") + pathAndQuery);
    url.setHost(m_host);
    url.setPort(port());
    return url;
}

void TestServer::setHandler(Handler handler)
{
    m_handler = std::move(handler);
}

void TestServer::enqueue(Response response)
{
    m_queue.push_back(std::move(response));
}

void TestServer::hold(bool holding)
{
    m_holding = holding;
    answerWaiting();
}

QList<Request> TestServer::requests() const
{
    return m_requests;
}

int TestServer::connectionCount() const
{
    return m_connectionCount;
}

int TestServer::openConnectionCount() const
{
    return int(std::count_if(m_connections.cbegin(), m_connections.cend(),
                             [](const auto &connection) { return connection && connection->isOpen(); }));
}

// Iterates over a copy, since onClosed removes entries from m_connections and may run during
// abort().
void TestServer::closeAllConnections()
{
    const auto connections = m_connections;
    for (const QPointer<detail::ServerConnection> &connection : connections) {
        if (connection)
            connection->abort();
    }
}

// The counter before the increment becomes the connection's index, so indices start at 0 and are
// not reused after a connection closes.
void TestServer::accept(qintptr descriptor)
{
    auto *connection = new detail::ServerConnection(descriptor, m_tls, m_connectionCount++, this);
    connection->onRequest = [this, connection](Request request) { record(connection, std::move(request)); };
    connection->onClosed = [this, connection] { m_connections.removeAll(connection); };
    m_connections.append(connection);
}

void TestServer::record(detail::ServerConnection *connection, Request request)
{
    m_requests.append(std::move(request));
    m_waiting.push_back({connection, int(m_requests.size() - 1)});
    // A slot may delete the server while handling the signal; the guard keeps answerWaiting() from
    // running on a destroyed object.
    const QPointer<TestServer> self(this);
    Q_EMIT requestReceived();
    if (self)
        answerWaiting();
}

void TestServer::answerWaiting()
{
    // A handler may record or release further requests; the outer loop answers them in order.
    if (m_answering)
        return;
    m_answering = true;
    while (!m_holding && !m_waiting.empty()) {
        const Waiting waiting = m_waiting.front();
        m_waiting.pop_front();
        // Checked before responseFor() so that a dead or stalled connection does not use up a
        // queued response meant for a later request.
        if (!waiting.connection || !waiting.connection->accepting())
            continue;
        // A copy, not a reference: the handler may cause further requests to be appended, which
        // can reallocate m_requests.
        const Request request = m_requests.at(waiting.request);
        Response response = responseFor(request);
        // The handler may have closed the connection in the meantime, so the pointer is tested
        // again.
        if (waiting.connection)
            waiting.connection->send(std::move(response), request);
    }
    m_answering = false;
}

// Queued responses take precedence over the handler. With neither, the 500 names the request in
// its body, as in "no response scripted for GET /a", so a test shows what it forgot to script.
Response TestServer::responseFor(const Request &request)
{
    if (!m_queue.empty()) {
        Response response = std::move(m_queue.front());
        m_queue.pop_front();
        return response;
    }
    if (m_handler)
        return m_handler(request);
    Response response;
    response.status = 500;
    response.body = "no response scripted for " + request.method + ' ' + request.target;
    return response;
}

} // namespace quarlo::test
