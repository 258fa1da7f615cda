#pragma once

#include "testserver.h"

#include <QObject>
#include <QTimer>
#include <deque>
#include <functional>
#include <optional>

class QSslSocket;

namespace quarlo::test::detail {

// One accepted TLS connection of TestServer: parses the requests arriving on it and sends the
// responses it is given, one after another, without ever blocking the event loop. It deletes
// itself (later) once the connection is gone.
class ServerConnection : public QObject
{
public:
    ServerConnection(qintptr descriptor, const QSslConfiguration &tls, int index, QObject *parent);
    ~ServerConnection() override;

    std::function<void(Request)> onRequest;
    std::function<void()> onClosed;

    int index() const { return m_index; }
    bool isOpen() const { return !m_closed; }
    // False once the connection is gone or stalls: responses given to it would never be sent.
    bool accepting() const { return !m_closed && !m_stalled && m_stage != Stage::closing; }
    // Queues the response to the oldest request not yet answered.
    void send(Response response, const Request &request);
    void abort();

private:
    struct Outgoing {
        Response response;
        bool headOnly = false;   // the answer to a HEAD request
        bool closeAfter = false; // the client asked for "connection: close"
    };
    enum class Stage { idle, headDelay, sending, chunkPause, closing, stalled };

    void readRequests();
    bool parseHead(qsizetype headEnd);
    void startNext();
    void sendHead();
    void pump();
    bool queueNextPart();
    void queueChunk();
    void finishResponse();
    void onTimer();
    void closeConnection();
    qint64 buffered() const;

    QSslSocket *m_socket = nullptr;
    int m_index = 0;
    bool m_closed = false;
    bool m_stalled = false;

    QByteArray m_input;
    std::optional<Request> m_partial; // head parsed, body still arriving
    qint64 m_bodyLength = 0;

    std::deque<Outgoing> m_outgoing;
    std::optional<Outgoing> m_current;
    Stage m_stage = Stage::idle;
    qsizetype m_nextChunk = 0;
    bool m_terminated = false; // the last chunk of chunked encoding was queued
    std::deque<QByteArray> m_segments;
    qsizetype m_segmentOffset = 0;
    QTimer m_timer;
};

} // namespace quarlo::test::detail
