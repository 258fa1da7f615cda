// The decoding of a service answer: strict UTF-8, one JSON value, and the envelope's success rule.
#include "api/jsontext.h"
#include "api/responsebody.h"
#include "errors.h"
#include "fuzzcheck.h"

#include <QJsonDocument>

using namespace quarlo;

namespace {

const QString invalidResponse = QStringLiteral("服务器返回了无效响应");
const QString notAnObject = QStringLiteral("服务响应格式无效");

// Strict UTF-8 as Qt's lenient decoder sees it: any malformed sequence becomes U+FFFD, which
// encodes back to other bytes, so only valid text survives the round trip unchanged.
bool isUtf8(const QByteArray &bytes)
{
    return QString::fromUtf8(bytes).toUtf8() == bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // The first two bytes pick the HTTP status, mostly 200; the rest is the body.
    const int status = data[0] < 192 ? 200 : 100 + data[0] % 8 * 64 + data[1] % 64;
    const QByteArray body(reinterpret_cast<const char *>(data + 2), static_cast<qsizetype>(size - 2));

    // An independent reading of an object body, where QJsonDocument can parse it whole.
    QJsonParseError error;
    const QJsonDocument direct = QJsonDocument::fromJson(body, &error);
    const bool objectBody = error.error == QJsonParseError::NoError && direct.isObject() && isUtf8(body);

    try {
        const QJsonObject object = decodeResponse(body, status);
        FUZZ_CHECK(status == 200);
        FUZZ_CHECK(object.value(QStringLiteral("ok")) == QJsonValue(true));
        FUZZ_CHECK(isUtf8(body));
        // Accepted means exactly one complete object, the very one the body spells.
        FUZZ_CHECK(objectBody);
        FUZZ_CHECK(object == direct.object());
    } catch (const ApiFailure &failure) {
        if (!isUtf8(body))
            FUZZ_CHECK(failure.message == invalidResponse);
        if (objectBody) {
            const QJsonObject object = direct.object();
            FUZZ_CHECK(status != 200 || object.value(QStringLiteral("ok")) != QJsonValue(true));
            FUZZ_CHECK(failure.message ==
                       memberText(object, QStringLiteral("error")).value_or(QStringLiteral("请求失败")));
        } else {
            FUZZ_CHECK(failure.message == invalidResponse || failure.message == notAnObject);
        }
        // An array is valid JSON but no object.
        if (error.error == QJsonParseError::NoError && direct.isArray() && isUtf8(body))
            FUZZ_CHECK(failure.message == notAnObject);
    }
    return 0;
}
