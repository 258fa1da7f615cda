#pragma once

#include <QByteArray>

namespace quarlo::test {

// JSON written with single quotes in tests, turned into real JSON. (Raw string literals that end
// in ")" make Qt 6.4's moc drop the test class silently.)
inline QByteArray json(const char *text)
{
    return QByteArray(text).replace('\'', '"');
}

} // namespace quarlo::test
