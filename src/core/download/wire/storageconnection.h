#pragma once

#include "errors.h"
#include "quarlo_core_export.h"
#include "responsereader.h"
#include "storagetransport.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QUrl>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace quarlo {

// The body of a response, read on a thread of its own: see StorageConnection::detachBody(). One
// thread reads; interrupt() may come from any.
class QUARLO_CORE_EXPORT BodySource
{
public:
    static constexpr qint64 end = -1;

    // Body bytes, at most `size`, waiting up to `wait` for them: their number; 0 when none came in
    // that time or after interrupt(); `end` once the body is complete. Throws NetworkFailure when
    // the stream fails, ends early or breaks the response's framing.
    qint64 read(char *data, qint64 size, std::chrono::milliseconds wait);
    void interrupt() { m_stream->interrupt(); }
    bool isInterrupted() const { return m_stream->isInterrupted(); }

private:
    friend class StorageConnection;
    BodySource(std::shared_ptr<DetachedStream> stream, const ResponseReader &response,
               const QByteArray &early)
        : m_stream(std::move(stream)), m_response(response), m_early(early)
    {
    }

    std::shared_ptr<DetachedStream> m_stream;
    ResponseReader m_response;
    QByteArray m_early;
};

// One HTTP/1.1 GET over its own TLS connection, read on the event loop straight from the socket.
// The download engine uses it instead of QNetworkAccessManager for file bodies: that hands the
// data over from its own thread in small pieces, which cost more CPU than the transfer itself.
// The TLS stream under it is the platform's StorageTransport.
//
// The connection serves exactly one request and is closed forcefully by abort() or by deleting
// it. Failures end it with `failure()` set; `finished` is emitted once, for success and failure
// alike, like QNetworkReply does.
class QUARLO_CORE_EXPORT StorageConnection : public QObject
{
    Q_OBJECT

public:
    using Headers = ResponseReader::Headers;

    // Connects at once and sends the request as soon as the TLS session is verified for the
    // URL's host. `headers` come after "host", in order.
    StorageConnection(const QUrl &url, const QSslConfiguration &tls, const Headers &headers,
                      QObject *parent = nullptr);
    ~StorageConnection() override;

    bool isRequestWritten() const { return m_requestWritten; }
    bool hasHead() const { return m_response.hasHead(); }
    bool isFinished() const { return m_finished; }
    const std::optional<NetworkFailure> &failure() const { return m_failure; }

    int status() const { return m_response.status(); }
    // Every value received for a header (name in lower case), in order.
    QList<QByteArray> values(QByteArrayView name) const { return m_response.values(name); }
    const Headers &headers() const { return m_response.headers(); }

    // Reads body bytes that have arrived, at most `size`; 0 when none are there now. Reaching the
    // end of the body or finding it cut short ends the connection (and emits `finished`).
    qint64 read(char *data, qint64 size);

    // Closes the connection at once; an unfinished request fails with "Operation canceled".
    void abort();

    // Once the head has arrived: hands the body over to be read on another thread, where the
    // transport can (nullptr where it reads only on the event loop, or once the connection has
    // finished). The connection reads nothing itself afterwards, and never finishes by itself;
    // abort() still ends it, and interrupts the body's reader.
    std::unique_ptr<BodySource> detachBody();

Q_SIGNALS:
    void requestWritten();
    void headReceived();
    void readyRead(); // body bytes arrived, or the server closed the connection
    void finished();

private:
    void onSent();
    void onReadyRead();
    void readHead();
    // Takes body bytes: first those that came with the head, then the transport's.
    qint64 take(char *data, qint64 size);
    // Ends the connection when the response has completed or failed.
    bool settled();
    void finish();
    void fail(NetworkFailure::Kind kind, const QString &message);

    std::unique_ptr<StorageTransport> m_transport;
    QByteArray m_request;
    ResponseReader m_response;
    QByteArray m_early; // body bytes read together with the end of the head
    bool m_requestWritten = false;
    bool m_detached = false;
    bool m_finished = false;
    std::optional<NetworkFailure> m_failure;
};

} // namespace quarlo
