#pragma once

#include <QByteArray>
#include <QString>
#include <cstdio>
#include <cstdlib>

// A broken promise of the code under test: print it and abort, so that libFuzzer keeps the input
// as a crash artifact. Assertions would vanish from a build with NDEBUG; this never does.
#define FUZZ_CHECK(condition)                                                                                \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            std::fprintf(stderr, "%s:%d: broken invariant: %s\n", __FILE__, __LINE__, #condition);           \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (false)

namespace fuzz {

// Text from raw fuzz bytes: UTF-8 when the first byte is even, else UTF-16 code units taken as
// they are, so that lone surrogates and every BMP character reach the code under test.
inline QString textFrom(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return {};
    const QByteArray rest = bytes.sliced(1);
    if ((static_cast<unsigned char>(bytes.at(0)) & 1) == 0)
        return QString::fromUtf8(rest);
    QString text(rest.size() / 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const auto low = static_cast<unsigned char>(rest.at(2 * i));
        const auto high = static_cast<unsigned char>(rest.at(2 * i + 1));
        text[i] = QChar(static_cast<char16_t>(low | (high << 8)));
    }
    return text;
}

} // namespace fuzz
