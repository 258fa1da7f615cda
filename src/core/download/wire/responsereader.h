#pragma once

#include "quarlo_core_export.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <optional>
#include <utility>

namespace quarlo {

// A decimal number of the header syntax: ASCII digits only, no sign, fits 64 bits.
std::optional<qint64> headerDecimal(QByteArrayView digits);

// The HTTP/1.1 response of one request, read from the bytes as they arrive: the head (interim
// 1xx heads skipped) and then the body, framed by content-length, chunked transfer coding or the
// end of the connection. It knows nothing of sockets, so every byte a server may send can be fed
// to it directly.
//
// Once it has failed it stays failed, and once the body is complete it ignores further input:
// one connection serves exactly one request.
class QUARLO_CORE_EXPORT ResponseReader
{
public:
    using Headers = QList<std::pair<QByteArray, QByteArray>>;

    // A head (all status lines, header lines and empty lines up to the final head) reaching this
    // size is refused; so is a chunk trailer of that size.
    static constexpr qint64 headLimit = 64 * 1024;
    // A chunk-size line of a sane server is far shorter.
    static constexpr qint64 controlLineLimit = 4096;

    // Takes head bytes and returns how many of them belong to the head: all of `input` until the
    // final head is complete, the head's remainder then. Bytes after the head are the body's.
    qint64 feedHead(QByteArrayView input);

    // Decodes `size` received body bytes in place: the body bytes among them move to the front of
    // `data`, and their number is returned. Framing (chunk sizes, line breaks, trailer) is
    // dropped, and bytes after the end of the body are ignored.
    qint64 decodeBody(char *data, qint64 size);

    // The server closed the connection: completes a body framed by the close, fails any other that
    // is not complete yet.
    void endOfInput();

    bool hasHead() const { return m_status != 0; }
    int status() const { return m_status; }
    const Headers &headers() const { return m_headers; }
    // Every value received for a header (name in lower case), in order.
    QList<QByteArray> values(QByteArrayView name) const;

    bool isComplete() const { return m_complete; }
    // Body bytes that the framing says are still to come: the rest of the declared length, or of
    // the current chunk; 0 where it cannot tell (a body framed by the close, between chunks).
    qint64 bodyBytesDue() const;
    bool hasFailed() const { return m_error.has_value(); }
    // What is wrong with the response, once it has failed.
    const std::optional<QString> &error() const { return m_error; }

private:
    enum class Framing { undecided, empty, length, chunked, close };
    enum class ChunkStep { size, data, dataEnd, trailer };

    bool acceptHeadLine(QByteArrayView line);
    void startBody();
    qint64 decodeChunked(char *data, qint64 size);
    bool acceptChunkLine(QByteArrayView line);
    // Collects one line across inputs; returns the whole line once its line feed has arrived.
    std::optional<QByteArray> takeLine(QByteArrayView input, qint64 &at);
    void fail(const QString &what);

    Headers m_headers;
    QByteArray m_line; // a line that has not ended yet
    qint64 m_headSize = 0;
    qint64 m_trailerSize = 0;
    int m_status = 0;
    int m_pendingStatus = 0;
    bool m_statusLineRead = false;
    Framing m_framing = Framing::undecided;
    ChunkStep m_chunkStep = ChunkStep::size;
    qint64 m_left = 0; // of the declared length, or of the current chunk
    bool m_complete = false;
    std::optional<QString> m_error;
};

} // namespace quarlo
