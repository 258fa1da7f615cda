#pragma once

#include <QByteArray>
#include <QJsonObject>

namespace quarlo {

// The service's answer to one call, from its HTTP status and complete body: the JSON object
// when the envelope reports success (status 200 and `ok` the literal true). Fails with
// ApiFailure: "服务器返回了无效响应" for a body that is not strict UTF-8 JSON, "服务响应格式无效" for a
// value other than an object, else the text of `error` (or "请求失败") for an unsuccessful answer.
QJsonObject decodeResponse(const QByteArray &body, int httpStatus);

} // namespace quarlo
