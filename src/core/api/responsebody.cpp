#include "responsebody.h"

#include "errors.h"
#include "jsontext.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringDecoder>
#include <optional>

namespace quarlo {

namespace {

// QJsonDocument only takes arrays and objects at the top level; the service may send any JSON
// value, and a scalar must count as valid JSON (it fails later as "not an object"). Wrapping the
// text in brackets parses exactly one value: the array holds one element only when the body is
// one complete value.
std::optional<QJsonValue> parseJson(const QByteArray &body)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    [[maybe_unused]] const QString text = utf8(body);
    if (utf8.hasError())
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson('[' + body + ']', &error);
    if (error.error != QJsonParseError::NoError || !document.isArray() || document.array().size() != 1)
        return std::nullopt;
    return document.array().at(0);
}

} // namespace

QJsonObject decodeResponse(const QByteArray &body, int httpStatus)
{
    const std::optional<QJsonValue> answer = parseJson(body);
    if (!answer)
        throw ApiFailure(QStringLiteral("服务器返回了无效响应"));
    if (!answer->isObject())
        throw ApiFailure(QStringLiteral("服务响应格式无效"));
    QJsonObject object = answer->toObject();
    const QJsonValue ok = object.value(QStringLiteral("ok"));
    if (httpStatus == 200 && ok.isBool() && ok.toBool())
        return object;
    throw ApiFailure(memberText(object, QStringLiteral("error")).value_or(QStringLiteral("请求失败")));
}

} // namespace quarlo
