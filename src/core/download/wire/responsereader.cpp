/*
 * Parses an HTTP/1 response incrementally, from input split at arbitrary points. feedHead collects
 * the head line by line and stops behind its final blank line; decodeBody then strips the framing
 * from the body in place, choosing that framing on its first call. endOfInput settles whether a
 * closed connection completed the body or cut it off. Both stages share m_line for a line still
 * arriving, and the first error stops all further parsing.
 */
#include "responsereader.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace quarlo {

namespace {

std::optional<qint64> hexadecimal(QByteArrayView digits)
{
    // Fifteen hexadecimal digits are 60 bits, so the value cannot overflow qint64. Leading zeros
    // count towards the fifteen.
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

// A line ends in CRLF or, leniently, in a bare LF. A CR anywhere else is refused: peers that
// treat a bare CR as a line break would read a different head from the same bytes.
std::optional<QByteArrayView> withoutLineBreak(QByteArrayView line)
{
    // takeLine gives out only lines that end in LF, so there is at least one byte to chop.
    line.chop(line.endsWith("\r\n") ? 2 : 1);
    if (line.contains('\r'))
        return std::nullopt;
    return line;
}

} // namespace

// Digits only: a sign, a space or an overflow gives nothing, so callers trim first where spaces
// may occur.
std::optional<qint64> headerDecimal(QByteArrayView digits)
{
    // By value: leading zeros count for nothing, however many there are.
    if (digits.isEmpty())
        return std::nullopt;
    qint64 value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const int digit = c - '0';
        // Tested before multiplying, as signed overflow is undefined. After 922337203685477580 the
        // digit 7 still fits, which gives the maximum, and 8 is refused.
        if (value > (std::numeric_limits<qint64>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

QList<QByteArray> ResponseReader::values(QByteArrayView name) const
{
    QList<QByteArray> found;
    for (const auto &[key, value] : m_headers) {
        if (key == name)
            found += value;
    }
    return found;
}

// Moves `at` past what it consumed and keeps an unfinished line in m_line for the next call: "HTT"
// followed by "P/1.1 200 OK" and a line break comes out as one line.
std::optional<QByteArray> ResponseReader::takeLine(QByteArrayView input, qint64 &at)
{
    const qsizetype end = input.indexOf('\n', at);
    const qsizetype stop = end < 0 ? input.size() : end + 1;
    m_line.append(input.sliced(at, stop - at));
    at = stop;
    if (end < 0)
        return std::nullopt;
    return std::exchange(m_line, QByteArray());
}

qint64 ResponseReader::feedHead(QByteArrayView input)
{
    qint64 at = 0;
    while (!hasHead() && !m_error && at < input.size()) {
        const std::optional<QByteArray> line = takeLine(input, at);
        // Counts the unfinished line too, so a head without any line break cannot grow without
        // bound. m_headSize is not reset after an interim response, so all heads share one limit.
        if (m_headSize + m_line.size() >= headLimit || (line && m_headSize + line->size() >= headLimit)) {
            fail(QStringLiteral("response head too large"));
            break;
        }
        if (!line)
            break;
        m_headSize += line->size();
        acceptHeadLine(*line);
    }
    // May be less than the input: what follows the head belongs to the body and is left to the
    // caller.
    return at;
}

bool ResponseReader::acceptHeadLine(QByteArrayView raw)
{
    const auto line = withoutLineBreak(raw);
    if (!line) {
        fail(QStringLiteral("carriage return inside a header line"));
        return false;
    }
    if (!m_statusLineRead) {
        // "HTTP/1.x NNN reason", the reason possibly empty.
        const bool valid = line->size() >= 12 && line->startsWith("HTTP/1.") &&
                           (line->at(7) == '0' || line->at(7) == '1') && line->at(8) == ' ' &&
                           headerDecimal(line->sliced(9, 3)) && (line->size() == 12 || line->at(12) == ' ');
        // The size test in `valid` guards the fixed positions, and `valid` being true guarantees
        // that the number parses. A status such as 099 is refused.
        if (!valid || *headerDecimal(line->sliced(9, 3)) < 100) {
            fail(QStringLiteral("invalid status line"));
            return false;
        }
        m_pendingStatus = int(*headerDecimal(line->sliced(9, 3)));
        m_statusLineRead = true;
        return true;
    }
    if (line->isEmpty()) {
        // After a 101 the connection would no longer carry HTTP, so it must not be skipped like
        // other interim responses.
        if (m_pendingStatus == 101) {
            fail(QStringLiteral("unexpected protocol switch"));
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
    const QByteArrayView name = line->first(std::max<qsizetype>(colon, 0));
    // Without a colon the name is empty and the line is refused. A space before the colon or at
    // the start of a line, as in a folded header, is refused too, since a space is no token
    // character.
    if (colon <= 0 || !std::all_of(name.cbegin(), name.cend(), isTokenChar)) {
        fail(QStringLiteral("invalid header line"));
        return false;
    }
    // Stored in lower case because lookups compare names exactly.
    m_headers.emplaceBack(name.toByteArray().toLower(), line->sliced(colon + 1).trimmed().toByteArray());
    return true;
}

// Settles how the end of the body is recognised. The order matters: a status without a body
// overrides the headers, and a transfer encoding is looked at before a length.
void ResponseReader::startBody()
{
    if (m_status == 204 || m_status == 304) {
        m_framing = Framing::empty;
        m_complete = true;
        return;
    }
    const QList<QByteArray> encodings = values("transfer-encoding");
    const QList<QByteArray> lengths = values("content-length");
    if (!encodings.isEmpty()) {
        if (encodings.size() != 1 || encodings.constFirst().toLower() != "chunked") {
            fail(QStringLiteral("unsupported transfer encoding"));
            return;
        }
        if (!lengths.isEmpty()) { // ambiguous framing
            fail(QStringLiteral("both a content length and a transfer encoding"));
            return;
        }
        m_framing = Framing::chunked;
        return;
    }
    // With neither header the body lasts until the connection closes, so only endOfInput can
    // complete it.
    if (lengths.isEmpty()) {
        m_framing = Framing::close;
        return;
    }
    // Repeated lengths are refused even when they agree.
    const auto length = lengths.size() == 1 ? headerDecimal(lengths.constFirst()) : std::nullopt;
    if (!length) {
        fail(QStringLiteral("invalid content length"));
        return;
    }
    m_framing = Framing::length;
    m_left = *length;
    m_complete = m_left == 0;
}

qint64 ResponseReader::decodeBody(char *data, qint64 size)
{
    if (!hasHead() || m_error || m_complete)
        return 0;
    if (m_framing == Framing::undecided) {
        startBody();
        if (m_error || m_complete)
            return 0;
    }
    switch (m_framing) {
    case Framing::chunked:
        return decodeChunked(data, size);
    case Framing::length: {
        // Bytes beyond the declared length are not counted as body: with 600 left, a read of 1000
        // returns 600.
        const qint64 n = std::min(size, m_left);
        m_left -= n;
        m_complete = m_left == 0;
        return n;
    }
    case Framing::close:
        return size;
    case Framing::undecided:
    case Framing::empty:
        break;
    }
    return 0;
}

// Compacts the payload to the front of `data` and returns its length: a chunk line "3", then
// "abc", each with its CRLF, leaves "abc" at the start and returns 3.
qint64 ResponseReader::decodeChunked(char *data, qint64 size)
{
    qint64 produced = 0;
    qint64 at = 0;
    while (at < size && !m_complete && !m_error) {
        if (m_chunkStep == ChunkStep::data) {
            const qint64 n = std::min(size - at, m_left);
            // Source and target may overlap, hence memmove. `produced` never passes `at`, so
            // unread input is not overwritten.
            if (produced != at)
                std::memmove(data + produced, data + at, size_t(n));
            produced += n;
            at += n;
            m_left -= n;
            if (m_left == 0)
                m_chunkStep = ChunkStep::dataEnd;
            continue;
        }
        const std::optional<QByteArray> line = takeLine(QByteArrayView(data, size), at);
        // The same limit for a line that has ended and one still arriving, so that how the
        // bytes are split never changes the outcome.
        const qint64 limit = m_chunkStep == ChunkStep::trailer ? headLimit - m_trailerSize : controlLineLimit;
        if ((line ? line->size() : m_line.size()) >= limit) {
            fail(m_chunkStep == ChunkStep::trailer ? QStringLiteral("response head too large")
                                                   : QStringLiteral("invalid chunk"));
            break;
        }
        if (!line)
            break;
        if (!acceptChunkLine(*line))
            break;
    }
    return produced;
}

bool ResponseReader::acceptChunkLine(QByteArrayView raw)
{
    const auto line = withoutLineBreak(raw);
    if (!line) {
        fail(QStringLiteral("carriage return inside a chunk line"));
        return false;
    }
    switch (m_chunkStep) {
    case ChunkStep::size: {
        const qsizetype extension = line->indexOf(';');
        // A chunk extension is ignored: "1a;x=y" announces 26 bytes.
        const auto chunkSize = hexadecimal(line->first(extension < 0 ? line->size() : extension).trimmed());
        if (!chunkSize) {
            fail(QStringLiteral("invalid chunk size"));
            return false;
        }
        m_left = *chunkSize;
        // A size of zero marks the last chunk; trailer lines follow it up to a blank one.
        m_chunkStep = m_left == 0 ? ChunkStep::trailer : ChunkStep::data;
        return true;
    }
    case ChunkStep::dataEnd:
        if (!line->isEmpty()) {
            fail(QStringLiteral("chunk longer than its size"));
            return false;
        }
        m_chunkStep = ChunkStep::size;
        return true;
    case ChunkStep::trailer:
        m_trailerSize += raw.size();
        // Trailer fields are counted towards the limit but not stored; the blank line completes
        // the body.
        m_complete = line->isEmpty();
        return true;
    case ChunkStep::data:
        break;
    }
    return true;
}

void ResponseReader::endOfInput()
{
    if (m_error || m_complete)
        return;
    if (!hasHead()) {
        fail(QStringLiteral("connection closed before the end of the response head"));
        return;
    }
    // The connection may close before decodeBody ran. Choosing the framing now lets a 204 or a
    // zero length end as complete.
    if (m_framing == Framing::undecided)
        startBody();
    if (m_error || m_complete)
        return;
    if (m_framing == Framing::close)
        m_complete = true;
    else if (m_framing == Framing::chunked)
        fail(QStringLiteral("connection closed in the middle of a chunk"));
    else
        fail(QStringLiteral("connection closed before the end of the body"));
}

void ResponseReader::fail(const QString &what)
{
    // The first error is kept, as later ones may only follow from it.
    if (!m_error)
        m_error = what;
}

qint64 ResponseReader::bodyBytesDue() const
{
    if (m_complete || m_error)
        return 0;
    // Only here is a number of coming body bytes known. Between chunks the next size has not been
    // read yet, and a body that ends with the connection announces none, so both give 0.
    if (m_framing == Framing::length || (m_framing == Framing::chunked && m_chunkStep == ChunkStep::data))
        return m_left;
    return 0;
}

} // namespace quarlo
