#pragma once

#include "errors.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QUrl>
#include <optional>
#include <utility>

namespace quarlo {

// A decimal number of the header syntax: ASCII digits only, no sign, fits 64 bits.
std::optional<qint64> headerDecimal(QByteArrayView digits);

// One HTTP/1.1 GET over its own TLS connection, read on the event loop straight from the socket.
// The download engine uses it instead of QNetworkAccessManager for file bodies: that hands the
// data over from its own thread in small pieces, which cost more CPU than the transfer itself.
//
// The connection serves exactly one request and is closed forcefully by abort() or by deleting
// it. Failures end it with `failure()` set; `finished` is emitted once, for success and failure
// alike, like QNetworkReply does.
class StorageConnection : public QObject
{
    Q_OBJECT

public:
    using Headers = QList<std::pair<QByteArray, QByteArray>>;

    // A head (status line, header lines and the empty line) reaching this size is refused.
    static constexpr qint64 headLimit = 64 * 1024;

    // Connects at once and sends the request as soon as the TLS session is verified for the
    // URL's host. `headers` come after "host", in order.
    StorageConnection(const QUrl &url, const QSslConfiguration &tls, const Headers &headers,
                      QObject *parent = nullptr);
    ~StorageConnection() override;

    bool isRequestWritten() const { return m_requestWritten; }
    bool hasHead() const { return m_status != 0; }
    bool isFinished() const { return m_finished; }
    const std::optional<NetworkFailure> &failure() const { return m_failure; }

    int status() const { return m_status; }
    // Every value received for a header (name in lower case), in order.
    QList<QByteArray> values(QByteArrayView name) const;

    // Reads body bytes that have arrived, at most `size`; 0 when none are there now. Reaching the
    // end of the body or finding it cut short ends the connection (and emits `finished`).
    qint64 read(char *data, qint64 size);

    // Closes the connection at once; an unfinished request fails with "Operation canceled".
    void abort();

Q_SIGNALS:
    void requestWritten();
    void headReceived();
    void readyRead(); // body bytes arrived, or the server closed the connection
    void finished();

private:
    enum class Framing { none, length, chunked, close };
    enum class ChunkStep { size, data, dataEnd, trailer };

    void onEncrypted();
    void onBytesWritten();
    void onReadyRead();
    void wakeReader();
    void onDisconnected();
    void onError(QAbstractSocket::SocketError error);
    void readHead();
    bool acceptHeadLine(const QByteArray &line);
    void startBody();
    qint64 readChunked(char *data, qint64 size);
    std::optional<QByteArray> controlLine();
    bool peerClosed() const;
    void finish();
    void fail(NetworkFailure::Kind kind, const QString &message);
    void failProtocol(const QString &what);

    QSslSocket m_socket;
    QByteArray m_request;
    Headers m_headers;
    qint64 m_headSize = 0;
    int m_status = 0;
    int m_pendingStatus = 0;
    bool m_statusLineRead = false;
    bool m_requestWritten = false;
    bool m_bodyStarted = false;
    bool m_finished = false;
    bool m_closed = false;
    bool m_wakePending = false;
    Framing m_framing = Framing::none;
    ChunkStep m_chunkStep = ChunkStep::size;
    qint64 m_left = 0; // of the declared length, or of the current chunk
    qint64 m_trailerSize = 0;
    std::optional<NetworkFailure> m_failure;
};

} // namespace quarlo
