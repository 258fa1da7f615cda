/*
 * Serves scripted HTTP/1.1 responses over one accepted TLS socket without blocking the event loop.
 * Incoming bytes gather in m_input until readRequests() can cut out a whole request and pass it to
 * onRequest; answers come back through send(), which queues them. One response at a time then runs
 * through the stages: an optional head delay, sending, pauses between chunks, and at its end idle,
 * closing or stalled. pump() moves queued segments to the socket as its buffers drain. abort() is
 * the common end, which reports onClosed and has the object deleted later.
 */
#include "serverconnection.h"

#include <QPointer>
#include <QSslSocket>
#include <map>

namespace quarlo::test::detail {

namespace {

// Writes are handed to the socket in pieces and only while little is buffered, so a body of
// tens of MiB is encrypted and sent over many turns of the event loop.
constexpr qsizetype writePiece = 64 * 1024;
// Tested before a piece is written, so the plain data buffered can pass it by almost one piece, up
// to about 320 KiB.
constexpr qint64 highWater = 256 * 1024;
// Applies while the blank line that ends a head has not been found.
constexpr qsizetype maxHeadSize = 64 * 1024;

QByteArray standardReason(int status)
{
    static const std::map<int, QByteArray> reasons = {
        {100, "Continue"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {206, "Partial Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {413, "Content Too Large"},
        {416, "Range Not Satisfiable"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
    };
    const auto found = reasons.find(status);
    // A status outside the table still needs some reason in its status line.
    return found != reasons.end() ? found->second : QByteArrayLiteral("Status");
}

bool hasHeader(const Response &response, QByteArrayView name)
{
    for (const auto &[key, value] : response.headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QByteArray chunkFrame(qsizetype size)
{
    // Chunk sizes are hexadecimal: 65536 bytes give "10000".
    return QByteArray::number(size, 16) + "\r\n";
}

} // namespace

ServerConnection::ServerConnection(qintptr descriptor, const QSslConfiguration &tls, int index,
                                   QObject *parent)
    : QObject(parent), m_socket(new QSslSocket(this)), m_index(index)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &ServerConnection::onTimer);
    connect(m_socket, &QSslSocket::readyRead, this, &ServerConnection::readRequests);
    // Both signals are needed because buffered() adds up plain and encrypted bytes, and either
    // part may be the one that drains.
    connect(m_socket, &QSslSocket::bytesWritten, this, &ServerConnection::pump);
    connect(m_socket, &QSslSocket::encryptedBytesWritten, this, &ServerConnection::pump);
    connect(m_socket, &QSslSocket::disconnected, this, &ServerConnection::abort);
    // Every error of a server socket ends its connection: the peer went away, or TLS failed.
    connect(m_socket, &QSslSocket::errorOccurred, this, &ServerConnection::abort);
    m_socket->setSslConfiguration(tls);
    if (!m_socket->setSocketDescriptor(descriptor)) {
        // No callback can be set yet, so onClosed is not called. The flag turns later calls into
        // no-ops until the deferred deletion.
        m_closed = true;
        deleteLater();
        return;
    }
    m_socket->startServerEncryption();
}

ServerConnection::~ServerConnection()
{
    // Cut off first, so that signals from aborting the socket do not reach an object that is being
    // destroyed.
    m_socket->disconnect(this);
    m_socket->abort();
}

void ServerConnection::abort()
{
    if (m_closed)
        return;
    // Set before anything else, because the socket's error and disconnect signals both lead here
    // and a second call must do nothing.
    m_closed = true;
    m_timer.stop();
    m_outgoing.clear();
    m_current.reset();
    m_segments.clear();
    // Qt 6.4 may have queued a read flush on the socket that, run after an abort, starts a TLS
    // handshake on the freed session and crashes; aborting from the queue lets it run first.
    QMetaObject::invokeMethod(m_socket, &QSslSocket::abort, Qt::QueuedConnection);
    if (onClosed)
        onClosed();
    // Deferred because abort() may be running inside a socket signal or the loop of
    // readRequests(), which still use the object.
    deleteLater();
}

// Responses go out in the order of these calls. What is needed of the request is copied here,
// since it may be gone when the response's turn comes.
void ServerConnection::send(Response response, const Request &request)
{
    if (!accepting())
        return;
    Outgoing outgoing;
    outgoing.headOnly = request.method == "HEAD";
    outgoing.closeAfter = request.header("connection").compare("close", Qt::CaseInsensitive) == 0;
    outgoing.response = std::move(response);
    m_outgoing.push_back(std::move(outgoing));
    if (m_stage == Stage::idle)
        startNext();
}

void ServerConnection::readRequests()
{
    if (m_closed)
        return;
    m_input += m_socket->readAll();
    // The handler may delete this connection, and the loop must then not even read m_closed.
    const QPointer<ServerConnection> self(this);
    while (!m_closed) {
        // An m_partial that is set means the head is parsed and its body is awaited. With a
        // content-length of 10 and 4 bytes present, the loop returns and the next readyRead goes
        // on at the body check.
        if (!m_partial) {
            const qsizetype headEnd = m_input.indexOf("\r\n\r\n");
            if (headEnd < 0) {
                if (m_input.size() > maxHeadSize)
                    abort();
                return;
            }
            if (!parseHead(headEnd)) {
                qWarning("TestServer: unreadable request head on connection %d", m_index);
                abort();
                return;
            }
        }
        if (m_input.size() < m_bodyLength)
            return;
        // The request is taken out of the members before the handler runs, so what remains in
        // m_input begins with the next one.
        Request request = std::move(*m_partial);
        m_partial.reset();
        request.body = m_input.left(m_bodyLength);
        m_input.remove(0, m_bodyLength);
        request.connection = m_index;
        if (onRequest)
            onRequest(std::move(request));
        if (!self)
            return;
    }
}

bool ServerConnection::parseHead(qsizetype headEnd)
{
    // Splitting at the line feed leaves a carriage return on the lines, which trimmed() removes
    // below.
    const QList<QByteArray> lines = m_input.left(headEnd).split('\n');
    m_input.remove(0, headEnd + 4);
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    if (requestLine.size() != 3 || !requestLine.at(2).startsWith("HTTP/1."))
        return false;
    Request request;
    request.method = requestLine.at(0);
    request.target = requestLine.at(1);
    const qsizetype question = request.target.indexOf('?');
    // The path is decoded while the target stays as sent: "/a%20b?x=1" gives the path "/a b" and
    // the query "x=1".
    request.path =
        QUrl::fromPercentEncoding(request.target.left(question < 0 ? request.target.size() : question));
    if (question >= 0)
        request.query = QString::fromUtf8(request.target.mid(question + 1));
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        const qsizetype colon = line.indexOf(':');
        // Refuses a line without a colon and one with an empty name.
        if (colon <= 0)
            return false;
        QByteArray value = line.mid(colon + 1).trimmed();
        if (value.isNull()) // present but empty must stay distinguishable from absent
            value = QByteArray("");
        request.headers.emplaceBack(line.left(colon).trimmed(), value);
    }
    // Request bodies come with a content-length from every client these tests use; a chunked
    // request body is refused rather than misread as the next request.
    if (!request.header("transfer-encoding").isNull())
        return false;
    m_bodyLength = 0;
    const QByteArray length = request.header("content-length");
    // Without the header the body length stays 0 and the request is complete at once. A header
    // that is present but empty fails to parse as a number and is refused.
    if (!length.isNull()) {
        bool ok = false;
        m_bodyLength = length.toLongLong(&ok);
        if (!ok || m_bodyLength < 0)
            return false;
    }
    m_partial = std::move(request);
    return true;
}

void ServerConnection::startNext()
{
    if (m_outgoing.empty()) {
        m_stage = Stage::idle;
        return;
    }
    m_current = std::move(m_outgoing.front());
    m_outgoing.pop_front();
    // Both belong to a single response and would otherwise carry over from the one before.
    m_nextChunk = 0;
    m_terminated = false;
    if (m_current->response.headDelay.count() > 0) {
        m_stage = Stage::headDelay;
        m_timer.start(m_current->response.headDelay);
    } else {
        sendHead();
    }
}

void ServerConnection::sendHead()
{
    const Response &response = m_current->response;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' +
                      (response.reason.isEmpty() ? standardReason(response.status) : response.reason) +
                      "\r\n";
    for (const auto &[name, value] : response.headers)
        head += name + ": " + value + "\r\n";
    // Chunked encoding rules out a computed content-length. A content-length among the scripted
    // headers is kept as it is, so a test can announce a length that differs from the body. For
    // HEAD the length of the unsent body is still told.
    if (response.chunkedEncoding) {
        head += "transfer-encoding: chunked\r\n";
    } else if (response.contentLength && !hasHeader(response, "content-length")) {
        qsizetype total = response.body.size();
        // Chunks take precedence over the body: when there are any, the body is neither counted
        // nor sent.
        if (!response.chunks.isEmpty()) {
            total = 0;
            for (const QByteArray &chunk : response.chunks)
                total += chunk.size();
        }
        head += "content-length: " + QByteArray::number(total) + "\r\n";
    }
    head += "\r\n";
    m_segments.push_back(head);
    // Chunks are left to queueNextPart(), which can pause between them. With chunked encoding the
    // body "hello" becomes one chunk: "5", the data and a line break.
    if (!m_current->headOnly && response.chunks.isEmpty() && !response.body.isEmpty()) {
        if (response.chunkedEncoding)
            m_segments.push_back(chunkFrame(response.body.size()));
        m_segments.push_back(response.body);
        if (response.chunkedEncoding)
            m_segments.push_back("\r\n");
    }
    m_stage = Stage::sending;
    pump();
}

// Entered from socket signals, sendHead() and the timer; in any stage but sending it does nothing.
// It returns when the buffers are full, and the next bytesWritten signal resumes at
// m_segmentOffset.
void ServerConnection::pump()
{
    if (m_closed)
        return;
    while (m_stage == Stage::sending) {
        while (!m_segments.empty() && buffered() < highWater) {
            const QByteArray &front = m_segments.front();
            // A segment of 150 KiB is written as 64, 64 and 22 KiB, over several calls if the
            // buffers fill up.
            const qsizetype size = std::min(writePiece, front.size() - m_segmentOffset);
            m_socket->write(front.constData() + m_segmentOffset, size);
            m_segmentOffset += size;
            if (m_segmentOffset == front.size()) {
                m_segments.pop_front();
                m_segmentOffset = 0;
            }
        }
        if (!m_segments.empty() || !queueNextPart())
            return;
    }
}

// Queues what follows once everything queued so far was handed to the socket; false when
// nothing more is to be written now (a pause began or the response ended).
bool ServerConnection::queueNextPart()
{
    const Response &response = m_current->response;
    if (!m_current->headOnly && m_nextChunk < response.chunks.size()) {
        // The pause comes before the first chunk too, so the head travels alone.
        if (response.chunkInterval.count() > 0) {
            m_stage = Stage::chunkPause;
            m_timer.start(response.chunkInterval);
            return false;
        }
        queueChunk();
        return true;
    }
    // m_terminated keeps the closing chunk from being queued again when pump() asks for the next
    // part.
    if (!m_current->headOnly && response.chunkedEncoding && !m_terminated) {
        m_terminated = true;
        m_segments.push_back("0\r\n\r\n");
        return true;
    }
    // This may already start the next response and pump it in a nested call, so the outer pump()
    // has nothing left to do.
    finishResponse();
    return false;
}

void ServerConnection::queueChunk()
{
    const Response &response = m_current->response;
    const QByteArray &chunk = response.chunks.at(m_nextChunk++);
    m_stage = Stage::sending;
    // With an interval set, an empty chunk therefore acts as one more pause.
    if (chunk.isEmpty()) // an empty chunk would end chunked encoding
        return;
    if (response.chunkedEncoding)
        m_segments.push_back(chunkFrame(chunk.size()));
    m_segments.push_back(chunk);
    if (response.chunkedEncoding)
        m_segments.push_back("\r\n");
}

void ServerConnection::finishResponse()
{
    // Moved out first, because startNext() fills m_current with the next response.
    const Outgoing finished = std::move(*m_current);
    m_current.reset();
    switch (finished.response.end) {
    case Response::End::normal:
        if (finished.closeAfter)
            closeConnection();
        else
            startNext();
        break;
    case Response::End::close:
        closeConnection();
        break;
    case Response::End::stall:
        // Later responses are dropped but the socket stays open; neither pump() nor the timer acts
        // in this stage, so the client waits.
        m_outgoing.clear();
        m_stalled = true;
        m_stage = Stage::stalled;
        break;
    }
}

void ServerConnection::onTimer()
{
    // One single-shot timer serves both waits, and the stage tells which of them ran out.
    if (m_stage == Stage::headDelay) {
        sendHead();
    } else if (m_stage == Stage::chunkPause) {
        queueChunk();
        pump();
    }
}

// Ends the connection once everything scripted was handed to the socket. The TLS close is
// orderly (close_notify, then FIN): Qt's client, seeing a bare TCP close arrive together with
// the last data, may drop that data and silently send the request again, which would make a
// cut-short response impossible to script.
void ServerConnection::closeConnection()
{
    m_outgoing.clear();
    // Keeps pump() from writing more. disconnectFromHost() still sends what is buffered, and the
    // disconnected signal then leads to abort().
    m_stage = Stage::closing;
    m_socket->disconnectFromHost();
}

qint64 ServerConnection::buffered() const
{
    // Plain bytes not yet encrypted plus encrypted bytes not yet sent; either count alone would
    // miss data still in memory.
    return m_socket->bytesToWrite() + m_socket->encryptedBytesToWrite();
}

} // namespace quarlo::test::detail
