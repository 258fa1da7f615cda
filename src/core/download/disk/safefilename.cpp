#include "safefilename.h"

#include "text/visibletext.h"

#include <QtGlobal>

namespace quarlo {

namespace {

constexpr qsizetype maxNameUnits = 150;
constexpr qsizetype maxNameBytes = 255;
constexpr qsizetype partSuffixBytes = 5; // ".part"

// Besides what Windows refuses, every character that would let the name pass for another one in
// a file manager ("abc" U+202E "gpj.exe" shows as "abcexe.jpg"). All of them lie in the Basic
// Multilingual Plane, so a code unit is tested on its own.
bool isReplaced(char16_t c)
{
    return isDisguisingCharacter(c) || QStringView(u"<>:\"/\\|?*").contains(QChar(c));
}

// Unicode White_Space, spelled out so that the result does not depend on the Unicode version of
// the Qt build, plus the byte-order mark.
bool isTrimmed(char16_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000 || c == 0xFEFF;
}

// CON, PRN, AUX, NUL, COM1-9 or LPT1-9 in any case, followed by "." or the end.
bool startsWithDeviceName(const QString &name)
{
    const auto followedByEnd = [&](qsizetype length) {
        return name.size() == length || name.at(length) == QLatin1Char('.');
    };
    for (const char *device : {"CON", "PRN", "AUX", "NUL"}) {
        if (name.startsWith(QLatin1String(device), Qt::CaseInsensitive) && followedByEnd(3))
            return true;
    }
    for (const char *device : {"COM", "LPT"}) {
        if (name.size() >= 4 && name.startsWith(QLatin1String(device), Qt::CaseInsensitive) &&
            name.at(3) >= QLatin1Char('1') && name.at(3) <= QLatin1Char('9') && followedByEnd(4))
            return true;
    }
    return false;
}

// Drops what must not end a name: white space, and the dots and spaces that Windows strips from a
// short path but keeps behind "\\?\", where Explorer can then neither open nor delete the file.
QString withoutTrailingDotsAndSpaces(const QString &name)
{
    qsizetype end = name.size();
    while (end > 0 && (isTrimmed(name.at(end - 1).unicode()) || name.at(end - 1) == QLatin1Char('.') ||
                       name.at(end - 1) == QLatin1Char(' ')))
        --end;
    return name.left(end);
}

// A name cut to a length: on a character boundary (no half of a surrogate pair), and again without
// what must not end a name and not a device name, since the cut may have laid either bare.
QString finishCut(const QString &name)
{
    QString result = name;
    if (!result.isEmpty() && result.back().isHighSurrogate())
        result.chop(1);
    result = withoutTrailingDotsAndSpaces(result);
    if (result.isEmpty())
        return QStringLiteral("file_");
    // The cut may have laid bare a device name: "CON" followed by spaces and more is no device, cut
    // back to "CON" it is. Only a name cut to the device name itself can become one (what follows
    // it was neither a dot nor the end before), so the prefix keeps within every limit.
    if (startsWithDeviceName(result))
        result.prepend(QLatin1String("file_"));
    return result;
}

} // namespace

QString safeFileName(const QString &name)
{
    QString result = name;
    for (QChar &c : result) {
        if (isReplaced(c.unicode()))
            c = QLatin1Char('_');
    }

    qsizetype begin = 0;
    qsizetype end = result.size();
    while (begin < end && isTrimmed(result.at(begin).unicode()))
        ++begin;
    while (end > begin && isTrimmed(result.at(end - 1).unicode()))
        --end;
    while (end > begin && (result.at(end - 1) == QLatin1Char('.') || result.at(end - 1) == QLatin1Char(' ')))
        --end;
    result = result.mid(begin, end - begin);

    if (result.isEmpty() || startsWithDeviceName(result))
        result.prepend(QLatin1String("file_"));
    if (result.size() > maxNameUnits)
        result = finishCut(result.left(maxNameUnits));
    return result;
}

QString cutToUtf8Bytes(const QString &text, qsizetype maxBytes)
{
    qsizetype bytes = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        const char16_t c = text.at(i).unicode();
        qsizetype units = 1;
        qsizetype length = 3; // also a lone surrogate, which encodes as U+FFFD
        if (c < 0x80)
            length = 1;
        else if (c < 0x800)
            length = 2;
        else if (QChar::isHighSurrogate(c) && i + 1 < text.size() &&
                 QChar::isLowSurrogate(text.at(i + 1).unicode())) {
            units = 2;
            length = 4;
        }
        if (bytes + length > maxBytes)
            break;
        bytes += length;
        i += units;
    }
    return text.left(i);
}

QString localFileName(const QString &name)
{
    const QString safe = safeFileName(name);
#ifdef Q_OS_WIN
    return safe;
#else
    const QString cut = cutToUtf8Bytes(safe, maxNameBytes - partSuffixBytes);
    return cut.size() == safe.size() ? safe : finishCut(cut);
#endif
}

} // namespace quarlo
