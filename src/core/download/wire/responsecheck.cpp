/*
 * Decides from status and headers alone whether a storage response fits the bytes still missing
 * from a partly downloaded file. The checks run from refusals and busy answers, through the
 * already complete file, to the range, the length and the encoding, and the first that fails
 * throws. Headers are looked up through one path that refuses repeated values, so no decision
 * rests on an arbitrary pick among them.
 */
#include "responsecheck.h"

#include "errors.h"

#include <QRegularExpression>
#include <QString>

namespace quarlo {

namespace {

QList<QByteArray> valuesOf(const ResponseReader::Headers &headers, QByteArrayView name)
{
    QList<QByteArray> values;
    for (const auto &[key, value] : headers) {
        if (key == name)
            values += value;
    }
    return values;
}

std::optional<QByteArray> headerOf(const ResponseReader::Headers &headers, QByteArrayView name)
{
    return singleHeader(valuesOf(headers, name), name);
}

bool confirmsRange(int status, const ResponseReader::Headers &headers, qint64 received, qint64 end,
                   qint64 size)
{
    // Anchored, so the whole value must match; a total given as "*" does not, and the range counts
    // as unconfirmed.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("bytes ([0-9]+)-([0-9]+)/([0-9]+)")));
    const QString contentRange =
        QString::fromLatin1(headerOf(headers, "content-range").value_or(QByteArray()));
    const QRegularExpressionMatch match = pattern.match(contentRange);
    if (status != 206 || !match.hasMatch())
        return false;
    // A number too large for 64 bits gives nullopt, which equals no qint64, so the comparison
    // below fails.
    const auto first = headerDecimal(match.captured(1).toLatin1());
    const auto last = headerDecimal(match.captured(2).toLatin1());
    const auto total = headerDecimal(match.captured(3).toLatin1());
    // The header's last byte is inclusive while `end` is exclusive: with received 400, end 1000
    // and size 1000, only "bytes 400-999/1000" passes.
    return first == received && last == end - 1 && total == size;
}

// A range from the end of a complete file cannot be satisfied: storage servers answer 416 with
// the size they hold, which confirms that the temporary file is the whole file.
bool confirmsCompleteFile(int status, const ResponseReader::Headers &headers, qint64 received, qint64 size)
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("bytes \\*/([0-9]+)")));
    if (status != 416 || size <= 0 || received != size)
        return false;
    const QRegularExpressionMatch match =
        pattern.match(QString::fromLatin1(headerOf(headers, "content-range").value_or(QByteArray())));
    return match.hasMatch() && headerDecimal(match.captured(1).toLatin1()) == size;
}

} // namespace

std::optional<QByteArray> singleHeader(const QList<QByteArray> &values, QByteArrayView name)
{
    if (values.isEmpty())
        return std::nullopt;
    // Repeats are refused even when their values are equal.
    if (values.size() > 1) {
        throw NetworkFailure(NetworkFailure::Kind::protocol,
                             QStringLiteral("HTTP protocol error: more than one value for the header %1")
                                 .arg(QString::fromLatin1(name)));
    }
    return values.constFirst();
}

ResponseVerdict checkStorageResponse(int status, const ResponseReader::Headers &headers, qint64 received,
                                     qint64 size, qint64 end)
{
    if (end < 0)
        end = size;
    if (status == 401 || status == 403)
        throw DownloadFailure(QStringLiteral("百度拒绝下载，可能为临时链接、账号或网络限制；请重新提取"),
                              true);
    if (status == 429 || status == 500 || status == 502 || status == 503 || status == 504)
        throw DownloadFailure(QStringLiteral("百度暂时繁忙（%1）").arg(status), true);
    // Comes before the range check, which would refuse any 416.
    if (end == size && confirmsCompleteFile(status, headers, received, size))
        return ResponseVerdict::complete;
    // A range that ends before the file does was asked for as such: only its 206 will do.
    const bool whole = received == 0 && end == size && status == 200;
    // Only for a fresh start: a 404 with received 400 falls through to the range check and fails
    // there instead.
    if (received == 0 && status != 200 && status != 206)
        throw DownloadFailure(QStringLiteral("百度返回 HTTP %1").arg(status));
    // A 200 to a resumed request carries the file from byte 0, which must not be appended after
    // the bytes already held.
    if (!whole && !confirmsRange(status, headers, received, end, size))
        throw DownloadFailure(QStringLiteral("百度未确认续传位置，已停止以避免文件损坏"));
    if (const auto declared = headerOf(headers, "content-length")) {
        const auto length = headerDecimal(declared->trimmed());
        if (!length)
            throw NetworkFailure(NetworkFailure::Kind::protocol,
                                 QStringLiteral("HTTP protocol error: invalid content length"));
        // The declared length covers this body, not the file: 600 for received 400 and end 1000.
        // An absent header is accepted.
        if (*length != end - received)
            throw DownloadFailure(QStringLiteral("文件长度发生变化，请重新提取"));
    }
    if (const auto encoding = headerOf(headers, "content-encoding"); encoding && *encoding != "identity")
        throw DownloadFailure(QStringLiteral("下载响应编码异常"));
    return ResponseVerdict::receiveBody;
}

} // namespace quarlo
