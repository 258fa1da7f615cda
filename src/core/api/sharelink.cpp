#include "sharelink.h"

#include "ecmascript.h"
#include "errors.h"
#include "settings.h"

#include <QRegularExpression>
#include <algorithm>

namespace quarlo {

namespace {

// The patterns keep ECMAScript's meaning on PCRE: white space is spelled out (PCRE's \s is
// another set), and the keyword's case-insensitivity is written into the pattern, because
// PCRE's caseless mode in UTF mode also folds non-ASCII letters such as U+212A KELVIN SIGN onto
// ASCII ones, which ECMAScript without the Unicode flag never does.
QRegularExpression sharePattern(const QString &shareHost)
{
    return QRegularExpression(QStringLiteral("https?://") + QRegularExpression::escape(shareHost) +
                              QStringLiteral("/s/[A-Za-z0-9_-]+"));
}

const QRegularExpression &codePattern()
{
    static const QRegularExpression pattern(QStringLiteral("(?:提取码|密码|[Pp][Ww][Dd])") +
                                            ecmaSpaceClass() + QStringLiteral("*[:：=]?") + ecmaSpaceClass() +
                                            QStringLiteral("*([A-Za-z0-9]{4})"));
    return pattern;
}

bool isAsciiLetterOrDigit(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9');
}

// "^[A-Za-z0-9]{4}$" of ECMAScript, whose $ (unlike PCRE's) does not match before a final "\n".
bool isValidCode(const QString &code)
{
    return code.size() == 4 && std::all_of(code.begin(), code.end(), isAsciiLetterOrDigit);
}

// PCRE refuses to search text that is not valid UTF-16, where ECMAScript searches code units.
// Neither pattern can match a surrogate, so a lone one is replaced by U+FFFD (one unit for one)
// and every match stays where it was.
QString searchable(const QString &text)
{
    if (text.isValidUtf16())
        return text;
    QString result = text;
    for (qsizetype i = 0; i < result.size(); ++i) {
        const QChar c = result.at(i);
        if (c.isHighSurrogate() && i + 1 < result.size() && result.at(i + 1).isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            result[i] = QChar::ReplacementCharacter;
    }
    return result;
}

} // namespace

ShareLink parseShare(const QString &pasted, const NetworkSettings &settings)
{
    const QString text = searchable(pasted);
    const QRegularExpressionMatch address = sharePattern(settings.shareHost).match(text);
    if (!address.hasMatch())
        throw ApiFailure(QStringLiteral("请粘贴百度网盘分享链接"));
    const QRegularExpressionMatch code = codePattern().match(text);
    return ShareLink{address.captured(0), code.hasMatch() ? code.captured(1) : QString()};
}

QString selectExtractionCode(const QString &linkText, const QString &codeText,
                             const NetworkSettings &settings)
{
    QString code = parseShare(linkText, settings).code;
    if (code.isEmpty())
        code = trimEcmaSpace(codeText);
    if (code.isEmpty())
        return code;
    if (!isValidCode(code))
        throw ApiFailure(QStringLiteral("提取码需为4位字母或数字"));
    return code;
}

} // namespace quarlo
