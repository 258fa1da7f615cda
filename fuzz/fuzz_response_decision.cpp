// What an attempt makes of a final response of the storage server (status, content range, 416
// completion, content length, encoding), against a model of the rules written apart from the code:
// no body is accepted unless it is exactly the missing bytes of the file.
//
// Input: byte 0 holds flags. With flag 1 the bytes present and the expected size are two 16-bit
// numbers (bytes 1-4), else two 63-bit numbers (bytes 1-16); the larger is the size. With flag 2
// a third number follows: the end of a closed range asked for (between the two). The rest is
// the response head as the server sends it, read by the same reader as a real response.
#include "download/wire/responsecheck.h"
#include "download/wire/responsereader.h"
#include "errors.h"
#include "fuzzcheck.h"

#include <QString>
#include <algorithm>
#include <optional>

using namespace quarlo;

namespace {

struct Verdict {
    enum class Kind { receiveBody, complete, failure, protocolError } kind;
    QString message;
    bool retryable = false;

    bool operator==(const Verdict &) const = default;
};

Verdict failure(const QString &message, bool retryable = false)
{
    return {Verdict::Kind::failure, message, retryable};
}

const Verdict protocolError{Verdict::Kind::protocolError, {}, false};

// A header read as one value; more than one is a protocol error.
struct Single {
    std::optional<QByteArray> value;
    bool repeated = false;
};

Single single(const ResponseReader::Headers &headers, QByteArrayView name)
{
    Single found;
    for (const auto &[key, value] : headers) {
        if (key != name)
            continue;
        found.repeated = found.value.has_value();
        found.value = value;
        if (found.repeated)
            break;
    }
    return found;
}

bool isDigits(QByteArrayView text)
{
    return !text.isEmpty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool fitsSignedSixtyFourBits(QByteArrayView digits)
{
    while (digits.size() > 1 && digits.front() == '0')
        digits = digits.sliced(1);
    const QByteArrayView largest = "9223372036854775807";
    return digits.size() < largest.size() || (digits.size() == largest.size() && digits <= largest);
}

// Decimal digits whose value is `number`, however many zeros lead.
bool means(QByteArrayView digits, qint64 number)
{
    if (!isDigits(digits) || number < 0)
        return false;
    while (digits.size() > 1 && digits.front() == '0')
        digits = digits.sliced(1);
    return digits == QByteArray::number(number);
}

// "bytes <first>-<last>/<total>", exactly so spelled.
bool rangeConfirms(QByteArrayView range, qint64 first, qint64 last, qint64 total)
{
    if (!range.startsWith("bytes "))
        return false;
    range = range.sliced(6);
    const qsizetype dash = range.indexOf('-');
    const qsizetype slash = range.indexOf('/');
    if (dash < 0 || slash < dash)
        return false;
    return means(range.first(dash), first) && means(range.sliced(dash + 1, slash - dash - 1), last) &&
           means(range.sliced(slash + 1), total);
}

Verdict model(int status, const ResponseReader::Headers &headers, qint64 received, qint64 end, qint64 size)
{
    if (status == 401 || status == 403)
        return failure(QStringLiteral("百度拒绝下载，可能为临时链接、账号或网络限制；请重新提取"), true);
    if (status == 429 || status == 500 || status == 502 || status == 503 || status == 504)
        return failure(QStringLiteral("百度暂时繁忙（") + QString::number(status) + QStringLiteral("）"),
                       true);
    const Single range = single(headers, "content-range");
    // A whole temporary file is confirmed by 416 with "bytes */<size>".
    if (status == 416 && size > 0 && received == size && end == size) {
        if (range.repeated)
            return protocolError;
        const QByteArrayView text = range.value ? QByteArrayView(*range.value) : QByteArrayView();
        if (text.startsWith("bytes */") && means(text.sliced(8), size))
            return {Verdict::Kind::complete, {}, false};
    }
    if (received == 0 && status != 200 && status != 206)
        return failure(QStringLiteral("百度返回 HTTP ") + QString::number(status));
    // Only the whole file may come as 200: a closed range must come as what was asked for.
    if (!(received == 0 && end == size && status == 200)) {
        if (range.repeated)
            return protocolError;
        if (status != 206 || !range.value || !rangeConfirms(*range.value, received, end - 1, size))
            return failure(QStringLiteral("百度未确认续传位置，已停止以避免文件损坏"));
    }
    const Single length = single(headers, "content-length");
    if (length.repeated)
        return protocolError;
    if (length.value) {
        // A length the HTTP layer cannot frame a body by (no number, or past 64 bits) is its
        // protocol error: the reader refuses such a body as soon as it is read.
        if (!isDigits(*length.value) || !fitsSignedSixtyFourBits(*length.value))
            return protocolError;
        if (!means(*length.value, end - received))
            return failure(QStringLiteral("文件长度发生变化，请重新提取"));
    }
    const Single encoding = single(headers, "content-encoding");
    if (encoding.repeated)
        return protocolError;
    if (encoding.value && *encoding.value != "identity")
        return failure(QStringLiteral("下载响应编码异常"));
    return {Verdict::Kind::receiveBody, {}, false};
}

Verdict decision(int status, const ResponseReader::Headers &headers, qint64 received, qint64 end, qint64 size)
{
    try {
        switch (checkStorageResponse(status, headers, received, size, end)) {
        case ResponseVerdict::receiveBody:
            return {Verdict::Kind::receiveBody, {}, false};
        case ResponseVerdict::complete:
            return {Verdict::Kind::complete, {}, false};
        }
    } catch (const DownloadFailure &failed) {
        return failure(failed.message, failed.retryable);
    } catch (const NetworkFailure &failed) {
        FUZZ_CHECK(failed.kind == NetworkFailure::Kind::protocol);
        return protocolError;
    }
    FUZZ_CHECK(false);
    return protocolError;
}

qint64 number(const uint8_t *bytes, int count)
{
    quint64 value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return qint64(value & 0x7FFF'FFFF'FFFF'FFFFull);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const bool small = data[0] & 1;
    const bool closed = data[0] & 2;
    const int width = small ? 2 : 8;
    const int numbers = closed ? 3 : 2;
    if (size < size_t(1 + numbers * width))
        return 0;
    qint64 values[3] = {number(data + 1, width), number(data + 1 + width, width),
                        closed ? number(data + 1 + 2 * width, width) : 0};
    std::sort(values, values + numbers);
    const qint64 received = values[0];
    const qint64 expected = values[numbers - 1];
    const qint64 end = closed ? values[1] : expected;
    const qsizetype headStart = 1 + numbers * width;
    const QByteArray head(reinterpret_cast<const char *>(data + headStart), qsizetype(size) - headStart);

    ResponseReader reader;
    reader.feedHead(head);
    // A head that the reader refuses ends the attempt before anything is decided.
    if (!reader.hasHead() || reader.hasFailed())
        return 0;

    const Verdict expectedVerdict = model(reader.status(), reader.headers(), received, end, expected);
    const Verdict actual = decision(reader.status(), reader.headers(), received, end, expected);
    if (!(actual == expectedVerdict)) {
        std::fprintf(stderr,
                     "status %d, received %lld to %lld of %lld: model %d \"%s\", decision %d \"%s\"\n",
                     reader.status(), static_cast<long long>(received), static_cast<long long>(end),
                     static_cast<long long>(expected), int(expectedVerdict.kind),
                     qPrintable(expectedVerdict.message), int(actual.kind), qPrintable(actual.message));
        FUZZ_CHECK(actual == expectedVerdict);
    }
    // Whatever the head says, a body is taken only as exactly the missing bytes.
    if (actual.kind == Verdict::Kind::receiveBody)
        FUZZ_CHECK((received == 0 && end == expected && reader.status() == 200) || reader.status() == 206);
    if (actual.kind == Verdict::Kind::complete)
        FUZZ_CHECK(received == expected && expected > 0);
    return 0;
}
