// The storage server's response as the download engine reads it: the head, then the body framed
// by content-length, chunked transfer coding or the end of the connection.
//
// Input: byte 0 holds flags, bytes 1-2 seed the split of the stream into pieces, the rest is
// what the server sends. Flag 1 puts a filler header near the head limit in front, flag 2 closes
// the connection after the last byte.
#include "download/wire/responsereader.h"
#include "fuzzcheck.h"

#include <QList>
#include <optional>

using namespace quarlo;

namespace {

struct Outcome {
    bool hasHead = false;
    int status = 0;
    ResponseReader::Headers headers;
    qint64 headBytes = 0; // of the stream, taken by the head
    QByteArray body;
    bool complete = false;
    bool failed = false;
};

// Feeds the stream in pieces whose sizes follow `seed` (0: all at once), the way a socket may hand
// it over.
Outcome read(const QByteArray &stream, quint32 seed, bool closeAtEnd)
{
    ResponseReader reader;
    Outcome outcome;
    quint32 state = seed | 1;
    qsizetype at = 0;
    while (at < stream.size() && !reader.hasFailed() && !reader.isComplete()) {
        qsizetype piece = stream.size() - at;
        if (seed != 0) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            piece = std::min<qsizetype>(piece, 1 + state % 97);
        }
        QByteArray bytes = stream.sliced(at, piece);
        at += piece;
        qsizetype offset = 0;
        if (!reader.hasHead()) {
            const qint64 taken = reader.feedHead(bytes);
            FUZZ_CHECK(taken >= 0 && taken <= bytes.size());
            outcome.headBytes += taken;
            // Until the head is complete (or refused), every byte given belongs to it.
            FUZZ_CHECK(reader.hasHead() || reader.hasFailed() || taken == bytes.size());
            offset = taken;
        }
        if (!reader.hasHead() || offset == bytes.size())
            continue;
        QByteArray body = bytes.sliced(offset);
        const qint64 n = reader.decodeBody(body.data(), body.size());
        FUZZ_CHECK(n >= 0 && n <= body.size());
        outcome.body += body.first(n);
    }
    if (reader.hasHead()) {
        char none = 0;
        FUZZ_CHECK(reader.decodeBody(&none, 0) == 0); // lets a body of no bytes complete
    }
    if (closeAtEnd)
        reader.endOfInput();
    // Whatever else happens, a failed reader gives nothing more.
    if (reader.hasFailed()) {
        char spare[8] = "HTTP/1.";
        FUZZ_CHECK(reader.decodeBody(spare, sizeof spare) == 0);
        FUZZ_CHECK(reader.feedHead("x") == 0 || !reader.hasHead());
    }
    outcome.hasHead = reader.hasHead();
    outcome.status = reader.status();
    outcome.headers = reader.headers();
    outcome.complete = reader.isComplete();
    outcome.failed = reader.hasFailed();
    FUZZ_CHECK(!(outcome.complete && outcome.failed));
    FUZZ_CHECK(!outcome.failed || reader.error().has_value());
    return outcome;
}

bool isTokenChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

std::optional<qint64> hexadecimal(QByteArrayView digits)
{
    if (digits.isEmpty() || digits.size() > 15)
        return std::nullopt;
    qint64 value = 0;
    for (const char c : digits) {
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0)
            return std::nullopt;
        value = value * 16 + digit;
    }
    return value;
}

// A reading of a whole chunked body at once, independent of the reader's piecewise state
// machine: the decoded bytes once the last chunk and trailer are there, nothing otherwise.
std::optional<QByteArray> dechunk(QByteArrayView stream)
{
    QByteArray body;
    qsizetype at = 0;
    const auto line = [&]() -> std::optional<QByteArrayView> {
        const qsizetype end = stream.indexOf('\n', at);
        if (end < 0)
            return std::nullopt;
        QByteArrayView text = stream.sliced(at, end - at);
        at = end + 1;
        if (text.endsWith('\r'))
            text.chop(1);
        if (text.contains('\r'))
            return std::nullopt;
        return text;
    };
    for (;;) {
        const auto sizeLine = line();
        if (!sizeLine)
            return std::nullopt;
        const qsizetype extension = sizeLine->indexOf(';');
        const auto size =
            hexadecimal(sizeLine->first(extension < 0 ? sizeLine->size() : extension).trimmed());
        if (!size)
            return std::nullopt;
        if (*size == 0)
            break;
        if (stream.size() - at < *size)
            return std::nullopt;
        body += stream.sliced(at, *size);
        at += *size;
        const auto end = line();
        if (!end || !end->isEmpty())
            return std::nullopt;
    }
    for (;;) {
        const auto trailer = line();
        if (!trailer)
            return std::nullopt;
        if (trailer->isEmpty())
            return body;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const uint8_t flags = data[0];
    const quint32 seed = data[1] | (data[2] << 8);
    QByteArray stream(reinterpret_cast<const char *>(data + 3), static_cast<qsizetype>(size - 3));
    if (flags & 1) {
        // A head that ends within a few bytes of the limit, one way or the other.
        const qsizetype filler = ResponseReader::headLimit - 64 + (seed % 128);
        stream.prepend("HTTP/1.1 200 OK\r\nx-filler: " + QByteArray(filler, 'f') + "\r\n");
    }
    const bool closeAtEnd = flags & 2;

    const Outcome whole = read(stream, 0, closeAtEnd);
    const Outcome pieces = read(stream, seed, closeAtEnd);

    // How the bytes arrive never changes what they mean.
    FUZZ_CHECK(whole.hasHead == pieces.hasHead);
    FUZZ_CHECK(whole.status == pieces.status);
    FUZZ_CHECK(whole.headers == pieces.headers);
    FUZZ_CHECK(whole.headBytes == pieces.headBytes || whole.failed);
    FUZZ_CHECK(whole.complete == pieces.complete);
    FUZZ_CHECK(whole.failed == pieces.failed);
    FUZZ_CHECK(whole.body == pieces.body);

    if (!whole.hasHead) {
        FUZZ_CHECK(whole.body.isEmpty());
        return 0;
    }
    // The head is refused at 64 KiB, and a final status is never interim.
    FUZZ_CHECK(whole.headBytes < ResponseReader::headLimit);
    FUZZ_CHECK(whole.status >= 200 && whole.status <= 999);
    for (const auto &[name, value] : whole.headers) {
        FUZZ_CHECK(!name.isEmpty() && std::all_of(name.cbegin(), name.cend(), isTokenChar));
        FUZZ_CHECK(!value.contains('\r') && !value.contains('\n'));
        FUZZ_CHECK(value == value.trimmed());
    }

    const QByteArrayView rest = QByteArrayView(stream).sliced(whole.headBytes);
    const auto valuesOf = [&](QByteArrayView name) {
        QList<QByteArray> values;
        for (const auto &[key, value] : whole.headers) {
            if (key == name)
                values += value;
        }
        return values;
    };
    const QList<QByteArray> encodings = valuesOf("transfer-encoding");
    const QList<QByteArray> lengths = valuesOf("content-length");
    FUZZ_CHECK(whole.body.size() <= rest.size());
    if (whole.status == 204 || whole.status == 304) {
        FUZZ_CHECK(whole.body.isEmpty());
    } else if (encodings.isEmpty() && lengths.size() == 1 && headerDecimal(lengths.constFirst())) {
        // Content-length framing: exactly that many bytes, or fewer and not complete.
        const qint64 declared = *headerDecimal(lengths.constFirst());
        FUZZ_CHECK(whole.body == rest.first(std::min<qsizetype>(declared, rest.size())));
        FUZZ_CHECK(whole.complete == (whole.body.size() == declared) || whole.failed);
        FUZZ_CHECK(!whole.failed || (closeAtEnd && whole.body.size() < declared));
    } else if (encodings.isEmpty() && lengths.isEmpty()) {
        // Framed by the end of the connection: every byte, complete once it closes.
        FUZZ_CHECK(whole.body == rest);
        FUZZ_CHECK(!whole.failed && whole.complete == closeAtEnd);
    } else if (encodings.size() == 1 && encodings.constFirst().toLower() == "chunked" && lengths.isEmpty()) {
        const std::optional<QByteArray> reference = dechunk(rest);
        if (whole.complete) {
            // Never more (or other) bytes than the chunks declared.
            FUZZ_CHECK(reference && whole.body == *reference);
        } else if (reference && !whole.failed) {
            FUZZ_CHECK(false); // a complete chunked body that the reader did not finish
        }
        if (reference && whole.failed) // refused only for a line over the limits
            FUZZ_CHECK(rest.size() >= ResponseReader::controlLineLimit);
    } else {
        // Ambiguous or unknown framing is refused as soon as the body is read.
        FUZZ_CHECK(whole.failed || rest.isEmpty());
    }
    return 0;
}
