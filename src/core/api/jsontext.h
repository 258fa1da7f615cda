#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <optional>

namespace quarlo {

// The text form of a JSON value, the one used wherever a service value becomes text (messages,
// queries, folder names, labels): a string as it is; an integral number without a decimal point
// (42 -> "42"); any other number in its shortest round-trip form; "true"/"false"; "null" for
// null (and for an absent member); arrays and objects as compact JSON.
QString jsonText(const QJsonValue &value);

// The text form of object[key], or nothing when the member is absent or null.
std::optional<QString> memberText(const QJsonObject &object, const QString &key);

} // namespace quarlo
