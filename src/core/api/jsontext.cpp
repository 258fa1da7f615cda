/*
 * Turns JSON values into plain text, choosing the form by the value's type. Numbers take a path of
 * their own that keeps whole values free of exponents up to 2^53, and memberText adds the
 * distinction between a missing member and one with text.
 */
#include "jsontext.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <cmath>

namespace quarlo {

namespace {

QString numberText(const QJsonValue &value)
{
    // Integers that the parser kept as 64-bit integers stay exact; doubles beyond 2^53 are
    // not integers in any useful sense and take the shortest form.
    const QVariant variant = value.toVariant();
    if (variant.typeId() == QMetaType::LongLong)
        return QString::number(variant.toLongLong());
    const double number = value.toDouble();
    constexpr double exactIntegers = 9007199254740992.0; // 2^53
    // The range test also keeps the cast within qint64. 0.5 fails the first test and gives "0.5";
    // 1e20 is whole but too large and gives "1e+20".
    if (std::trunc(number) == number && std::fabs(number) <= exactIntegers)
        return QString::number(static_cast<qint64>(number));
    return QString::number(number, 'g', QLocale::FloatingPointShortest);
}

} // namespace

QString jsonText(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Double:
        return numberText(value);
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Array:
        // QJsonDocument holds only an array or an object, so the scalar types are written out by
        // hand above.
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        break;
    }
    return QStringLiteral("null");
}

std::optional<QString> memberText(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    // An empty string is still a present member and comes back as empty text, not as nullopt.
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    return jsonText(value);
}

} // namespace quarlo
