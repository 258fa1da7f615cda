// The storage response reader on its own: each response fed at once and byte by byte must read
// the same.
#include "download/wire/responsereader.h"

#include <QTest>
#include <limits>

using namespace quarlo;

namespace {

// Outcome of one run through the reader. The default status 0 is also what the rows expect when
// the head itself is refused.
struct Reading {
    int status = 0;
    QByteArray body;
    bool complete = false;
    std::optional<QString> error;
};

// Cuts the stream into pieces of the given size and drives one fresh reader through head, body and
// end of input. The size must be positive, or the loop would not advance. It stops at the first
// failure or once the response is complete, so later pieces are not fed.
Reading readAll(const QByteArray &stream, qsizetype piece, bool closeAtEnd)
{
    ResponseReader reader;
    Reading reading;
    for (qsizetype at = 0; at < stream.size() && !reader.hasFailed() && !reader.isComplete(); at += piece) {
        QByteArray bytes = stream.mid(at, piece);
        qsizetype offset = 0;
        // feedHead returns how many bytes of the piece it used. The head may end in the middle of
        // a piece, and what follows is already body.
        if (!reader.hasHead())
            offset = reader.feedHead(bytes);
        if (!reader.hasHead() || offset == bytes.size())
            continue;
        // decodeBody works in place: it leaves the decoded bytes at the front of the buffer and
        // returns their count, so only that prefix is kept.
        QByteArray body = bytes.sliced(offset);
        reading.body += body.first(reader.decodeBody(body.data(), body.size()));
    }
    // A head that ends exactly at a piece boundary, as with content-length 0, leaves the loop
    // without any decodeBody call. This empty call makes sure the decoder has run before the
    // result is read.
    char none = 0;
    reader.decodeBody(&none, 0);
    // Only the end of input tells a finished body from a short one when the length is unknown, so
    // it has to come before the result is collected.
    if (closeAtEnd)
        reader.endOfInput();
    reading.status = reader.status();
    reading.complete = reader.isComplete();
    reading.error = reader.error();
    return reading;
}

} // namespace

class TestResponseReader : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void reads_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<bool>("closeAtEnd");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error"); // empty: none; the body is then complete

        const QByteArray ok = "HTTP/1.1 200 OK\r\n";
        QTest::newRow("content-length, extra bytes ignored")
            << ok + "content-length: 5\r\n\r\nhelloEXTRA" << false << 200 << QByteArray("hello") << QString();
        QTest::newRow("content-length 0") << ok + "content-length: 0\r\n\r\n"
                                          << false << 200 << QByteArray() << QString();
        // Three of five bytes arrive before the close. They stay in the body although the reading
        // ends in an error.
        QTest::newRow("content-length cut short")
            << ok + "content-length: 5\r\n\r\nhel" << true << 200 << QByteArray("hel")
            << QStringLiteral("connection closed before the end of the body");
        QTest::newRow("chunked with extension and trailer")
            << ok + "transfer-encoding: Chunked\r\n\r\n5;x=1\r\nhello\r\n3\r\nabc\r\n0\r\nx-t: 1\r\n\r\nEXTRA"
            << false << 200 << QByteArray("helloabc") << QString();
        // The size is 3, so abc is delivered, then d stands where the line break belongs.
        QTest::newRow("chunk longer than its size")
            << ok + "transfer-encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n"
            << false << 200 << QByteArray("abc") << QStringLiteral("chunk longer than its size");
        // The line holds the limit plus two characters. Apart from its length the chunk would be
        // valid: size 1, data a.
        QTest::newRow("chunk-size line over the limit")
            << ok + "transfer-encoding: chunked\r\n\r\n1;" +
                   QByteArray(ResponseReader::controlLineLimit, 'x') + "\r\na\r\n0\r\n\r\n"
            << false << 200 << QByteArray() << QStringLiteral("invalid chunk");
        QTest::newRow("until the close")
            << ok + "\r\nall of it" << true << 200 << QByteArray("all of it") << QString();
        // The blank line after the 100 head must not end the search. Status and framing come from
        // the 416 head behind it.
        QTest::newRow("interim head skipped")
            << QByteArray("HTTP/1.1 100 Continue\r\nx-a: 1\r\n\r\nHTTP/1.1 416 Range Not Satisfiable\r\n"
                          "content-range: bytes */5\r\ncontent-length: 0\r\n\r\n")
            << false << 416 << QByteArray() << QString();
        QTest::newRow("204 has no body")
            << QByteArray("HTTP/1.1 204 No Content\r\ncontent-length: 4\r\n\r\nbody") << false << 204
            << QByteArray() << QString();
        // The status line is sound here, yet the status stays 0 because the head as a whole is
        // refused.
        QTest::newRow("bare CR in a header line")
            << ok + "x-a: b\rc\r\ncontent-length: 0\r\n\r\n"
            << false << 0 << QByteArray() << QStringLiteral("carriage return inside a header line");
        QTest::newRow("bare CR in the status line")
            << QByteArray("HTTP/1.1 200 O\rK\r\n\r\n") << false << 0 << QByteArray()
            << QStringLiteral("carriage return inside a header line");
        // The head was accepted before the chunk line failed, so the status is 200, unlike in the
        // two rows above.
        QTest::newRow("bare CR in a chunk-size line")
            << ok + "transfer-encoding: chunked\r\n\r\n3\r;x\r\nabc\r\n0\r\n\r\n"
            << false << 200 << QByteArray() << QStringLiteral("carriage return inside a chunk line");
        // Both framings would give abc, but the conflict alone is an error and no body byte may
        // come out.
        QTest::newRow("both framings")
            << ok + "content-length: 3\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
            << false << 200 << QByteArray()
            << QStringLiteral("both a content length and a transfer encoding");
        // 43 bytes of the head are not the filler.
        QTest::newRow("head one byte under the limit")
            << ok + "x: " + QByteArray(ResponseReader::headLimit - 1 - 43, 'a') +
                   "\r\ncontent-length: 0\r\n\r\n"
            << false << 200 << QByteArray() << QString();
        QTest::newRow("head reaching the limit")
            << ok + "x: " + QByteArray(ResponseReader::headLimit - 43, 'a') + "\r\ncontent-length: 0\r\n\r\n"
            << false << 0 << QByteArray() << QStringLiteral("response head too large");
    }

    void reads()
    {
        QFETCH(QByteArray, stream);
        QFETCH(bool, closeAtEnd);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        // Whole, the stream puts head, body and extra bytes into one call; single bytes split each
        // line break; sevens cut at uneven places.
        for (const qsizetype piece : {stream.size(), qsizetype(1), qsizetype(7)}) {
            const Reading reading = readAll(stream, piece, closeAtEnd);
            QCOMPARE(reading.status, status);
            QCOMPARE(reading.body, body);
            QCOMPARE(reading.error.value_or(QString()), error);
            QCOMPARE(reading.complete, error.isEmpty());
        }
    }

    void decimals_data()
    {
        QTest::addColumn<QByteArray>("digits");
        QTest::addColumn<qint64>("value"); // -1: refused
        QTest::newRow("zero") << QByteArray("0") << qint64(0);
        QTest::newRow("leading zeros") << QByteArray("007") << qint64(7);
        // Longer than the largest qint64, yet the value is small, so length alone must not decide.
        QTest::newRow("zeros past eighteen digits") << QByteArray("0000000000000000001000") << qint64(1000);
        QTest::newRow("nineteen digits") << QByteArray("1000000000000000000") << qint64(1000000000000000000);
        QTest::newRow("largest") << QByteArray("9223372036854775807") << std::numeric_limits<qint64>::max();
        // Differs from the largest value only in the last digit, so overflow must be noticed on
        // the final step.
        QTest::newRow("one more") << QByteArray("9223372036854775808") << qint64(-1);
        QTest::newRow("far too large") << QByteArray("99999999999999999999999") << qint64(-1);
        QTest::newRow("empty") << QByteArray() << qint64(-1);
        QTest::newRow("sign") << QByteArray("+1") << qint64(-1);
        QTest::newRow("space") << QByteArray("1 ") << qint64(-1);
        // The UTF-8 bytes of U+FF11, which Unicode counts as a digit.
        QTest::newRow("full-width digit") << QByteArray("\xef\xbc\x91") << qint64(-1);
    }
    void decimals()
    {
        QFETCH(QByteArray, digits);
        QFETCH(qint64, value);
        // The -1 in the table becomes an empty optional. Zero could not serve as that mark, being
        // a valid result.
        QCOMPARE(headerDecimal(digits), value < 0 ? std::nullopt : std::optional(value));
    }
};

QTEST_GUILESS_MAIN(TestResponseReader)
#include "test_responsereader.moc"
