#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>
#include <chrono>
#include <deque>
#include <functional>
#include <utility>

class QTcpServer;

namespace quarlo::test {

namespace detail {
class ServerConnection;
}

// One request as the server received it.
struct Request {
    QByteArray method;
    QByteArray target;                                // raw path and query as sent
    QString path;                                     // percent-decoded path
    QString query;                                    // raw query text, without the '?'
    QList<std::pair<QByteArray, QByteArray>> headers; // as received, in order
    QByteArray body;
    int connection = 0; // index of the TCP connection it came on

    // The first value of a header (name compared case-insensitively), or a null QByteArray.
    QByteArray header(QByteArrayView name) const;
    QList<QByteArray> headerValues(QByteArrayView name) const;
};

// A scripted answer. The defaults give a plain, complete HTTP/1.1 response on a kept-alive
// connection; every other field exists to reproduce a way servers misbehave.
struct Response {
    int status = 200;
    QByteArray reason;                                // empty: the standard phrase of the status
    QList<std::pair<QByteArray, QByteArray>> headers; // sent as given, in order; repeats allowed
    QByteArray body;
    QList<QByteArray> chunks;                   // when not empty: sent one after another instead of `body`
    std::chrono::milliseconds chunkInterval{0}; // pause before each chunk, the first one too
    std::chrono::milliseconds headDelay{0};     // wait before sending the head
    bool contentLength = true;                  // add content-length unless a header already gives one
    bool chunkedEncoding = false;               // frame the body with transfer-encoding: chunked instead

    // normal: keep the connection for the next request. close: close the connection once what
    // was scripted was sent, so a declared length that was not met ends early (the TLS layer
    // closes in order, because Qt's client resends a request whose connection drops bare
    // before it read the data). stall: send nothing more and keep the connection open.
    enum class End { normal, close, stall } end = End::normal;

    static Response json(const QByteArray &jsonBody, int status = 200);
    // Serves `content` honouring a "range: bytes=N-" (or "bytes=N-M") header of the request:
    // 200 with the whole content, or 206 with content-range "bytes N-(last)/size"; 416 when N
    // lies beyond the size. N equal to the size gives 206 with an empty body.
    static Response bytes(const QByteArray &content, const Request &request);
};

// A scriptable HTTPS/1.1 server on the loopback interface, with the generated test certificate.
// It runs on the event loop of the thread that created it.
class TestServer : public QObject
{
    Q_OBJECT

public:
    explicit TestServer(QObject *parent = nullptr);
    ~TestServer() override;

    // Listens on an ephemeral port of 127.0.0.1 (and of ::1 on the same port where possible,
    // because "localhost" may resolve to either), or of `address` alone, which url() then names.
    bool listen(const QHostAddress &address = {});
    quint16 port() const;
    QUrl url(const QString &pathAndQuery = QStringLiteral("/")) const; // https://localhost:<port>/...

    using Handler = std::function<Response(const Request &)>;
    void setHandler(Handler handler); // answers every request the queue does not answer
    void enqueue(Response response);  // FIFO: the next request gets the next queued response
    // While holding, requests are recorded but not answered; releasing answers them in the
    // order they arrived.
    void hold(bool holding);

    QList<Request> requests() const;
    int connectionCount() const;     // TCP connections accepted so far
    int openConnectionCount() const; // accepted connections neither side has closed yet
    void closeAllConnections();

Q_SIGNALS:
    // After a request has been recorded and before it is answered, so a slot may still script
    // its response.
    void requestReceived();

private:
    struct Waiting {
        QPointer<detail::ServerConnection> connection;
        int request; // index into m_requests
    };

    void accept(qintptr descriptor);
    void record(detail::ServerConnection *connection, Request request);
    void answerWaiting();
    Response responseFor(const Request &request);

    QString m_host = QStringLiteral("localhost");
    QTcpServer *m_ipv4 = nullptr;
    QTcpServer *m_ipv6 = nullptr;
    QSslConfiguration m_tls;
    Handler m_handler;
    std::deque<Response> m_queue;
    std::deque<Waiting> m_waiting;
    QList<Request> m_requests;
    QList<QPointer<detail::ServerConnection>> m_connections;
    int m_connectionCount = 0;
    bool m_holding = false;
    bool m_answering = false;
};

} // namespace quarlo::test
