/*
 * Tests white space one UTF-16 unit at a time; both string functions rely on that test, while the
 * pattern text spells out the same set by hand, so a change to one list must be made in the other.
 */
#include "ecmascript.h"

namespace quarlo {

bool isEcmaSpace(QChar c)
{
    const char16_t u = c.unicode();
    switch (u) {
    case u'\t':
    case u'\n':
    case u'\v':
    case u'\f':
    case u'\r':
    case u' ':
    case 0x00a0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
    case 0xfeff:
        return true;
    default:
        // U+200B, just past this range, is not white space here.
        return u >= 0x2000 && u <= 0x200a;
    }
}

QString ecmaSpaceClass()
{
    // \x0b rather than \v: in PCRE \v is the whole class of vertical white space.
    return QStringLiteral("[\\t\\n\\x0b\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
                          "\\x{202f}\\x{205f}\\x{3000}\\x{feff}]");
}

QString trimEcmaSpace(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isEcmaSpace(text.at(begin)))
        ++begin;
    // For all-blank text begin has already reached end, so this loop never runs and the result is
    // empty.
    while (end > begin && isEcmaSpace(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

QString removeEcmaSpace(const QString &text)
{
    QString result;
    result.reserve(text.size());
    for (const QChar c : text) {
        if (!isEcmaSpace(c))
            result.append(c);
    }
    return result;
}

} // namespace quarlo
