/*
 * Replaces characters that would hide or alter the text around them with visible forms, one code
 * point at a time. visibleLines() splits at line feeds before calling visibleText(), which would
 * turn them into symbols.
 */
#include "visibletext.h"

#include <QChar>

namespace quarlo {

bool isDisguisingCharacter(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200B || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) ||
           c == 0xFEFF;
}

QString visibleText(QStringView text)
{
    QString shown;
    shown.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text[i].unicode();
        // A valid pair is joined, and ++i steps past its second half so that it is not taken for a
        // lone surrogate.
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            c = QChar::surrogateToUcs4(char16_t(c), text[++i].unicode());
        else if (QChar::isSurrogate(c))
            c = 0xFFFD;
        // Control pictures keep the order of the controls: a tab, 0x09, becomes U+2409. Tested
        // before the general branch, which would write "<U+0009>".
        if (c < 0x20)
            shown += QChar(char16_t(0x2400 + c));
        else if (c == 0x7F)
            shown += QChar(u'\u2421');
        else if (isDisguisingCharacter(c) || c == 0x2028 || c == 0x2029)
            shown +=
                QStringLiteral("<U+%1>").arg(QString::number(uint(c), 16).toUpper(), 4, QLatin1Char('0'));
        else
            shown += QString::fromUcs4(&c, 1);
    }
    return shown;
}

QString visibleLines(QStringView text)
{
    QString shown;
    bool first = true;
    for (const QStringView line : text.tokenize(u'\n')) {
        if (!first)
            shown += u'\n';
        first = false;
        shown += visibleText(line);
    }
    return shown;
}

} // namespace quarlo
