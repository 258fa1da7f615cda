// parseShare and selectExtractionCode on arbitrary pasted text, checked against a plain scanner
// written from the rules of the patterns rather than from the regular expressions.
#include "api/sharelink.h"
#include "errors.h"
#include "fuzzcheck.h"
#include "settings.h"

#include <algorithm>
#include <optional>

using namespace quarlo;

namespace {

const QString shareHost = QStringLiteral("pan.baidu.com");
const QString noLink = QStringLiteral("请粘贴百度网盘分享链接");
const QString badCode = QStringLiteral("提取码需为4位字母或数字");

bool isAsciiAlnum(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'0' && u <= u'9') || (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z');
}

bool isIdChar(QChar c)
{
    return isAsciiAlnum(c) || c == u'_' || c == u'-';
}

// ECMAScript's WhiteSpace and LineTerminator code points (\s without the Unicode flag).
bool isSpace(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 0x09 && u <= 0x0d) || u == 0x20 || u == 0xa0 || u == 0x1680 ||
           (u >= 0x2000 && u <= 0x200a) || u == 0x2028 || u == 0x2029 || u == 0x202f || u == 0x205f ||
           u == 0x3000 || u == 0xfeff;
}

// The leftmost share address: "http" "s"? "://" host "/s/" and the longest run of id characters.
std::optional<QString> expectedAddress(const QString &text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        for (const QString &scheme : {QStringLiteral("http://"), QStringLiteral("https://")}) {
            const QString prefix = scheme + shareHost + QStringLiteral("/s/");
            if (QStringView(text).sliced(i).startsWith(prefix)) {
                qsizetype end = i + prefix.size();
                while (end < text.size() && isIdChar(text.at(end)))
                    ++end;
                if (end > i + prefix.size())
                    return text.mid(i, end - i);
            }
        }
    }
    return std::nullopt;
}

// The code after the leftmost keyword that is followed by white space, at most one separator,
// white space and four ASCII letters or digits. None of those four can be a blank or a separator,
// so the position of the code after a keyword is fixed and no other reading exists.
QString expectedCode(const QString &text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        qsizetype at = -1;
        const QStringView rest = QStringView(text).sliced(i);
        if (rest.startsWith(u"提取码"))
            at = i + 3;
        else if (rest.startsWith(u"密码") || rest.startsWith(u"pwd", Qt::CaseInsensitive))
            at = i + (rest.startsWith(u"密码") ? 2 : 3);
        if (at < 0)
            continue;
        // Only ASCII letters count as "pwd": Qt's case folding must not admit look-alikes.
        if (!rest.startsWith(u"提取码") && !rest.startsWith(u"密码")) {
            for (qsizetype k = 0; k < 3; ++k) {
                if (text.at(i + k).unicode() > 0x7f)
                    at = -1;
            }
            if (at < 0)
                continue;
        }
        while (at < text.size() && isSpace(text.at(at)))
            ++at;
        if (at < text.size() && (text.at(at) == u':' || text.at(at) == u'：' || text.at(at) == u'='))
            ++at;
        while (at < text.size() && isSpace(text.at(at)))
            ++at;
        if (at + 4 <= text.size() && std::all_of(text.begin() + at, text.begin() + at + 4, isAsciiAlnum))
            return text.mid(at, 4);
    }
    return {};
}

QString trimmed(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isSpace(text.at(begin)))
        ++begin;
    while (end > begin && isSpace(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

bool isValidCode(const QString &code)
{
    return code.size() == 4 && std::all_of(code.begin(), code.end(), isAsciiAlnum);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The link field and the code field, split at the first NUL byte.
    const QByteArray input(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const qsizetype split = input.indexOf('\0');
    const QString linkText = fuzz::textFrom(split < 0 ? input : input.first(split));
    const QString codeText = split < 0 ? QString() : fuzz::textFrom(input.sliced(split + 1));

    NetworkSettings settings;
    settings.shareHost = shareHost;

    const std::optional<QString> address = expectedAddress(linkText);
    const QString code = expectedCode(linkText);
    FUZZ_CHECK(code.isEmpty() || isValidCode(code));

    try {
        const ShareLink found = parseShare(linkText, settings);
        FUZZ_CHECK(address.has_value());
        FUZZ_CHECK(found.link == *address);
        FUZZ_CHECK(found.code == code);
    } catch (const ApiFailure &failure) {
        FUZZ_CHECK(!address.has_value());
        FUZZ_CHECK(failure.message == noLink);
    }

    try {
        const QString selected = selectExtractionCode(linkText, codeText, settings);
        FUZZ_CHECK(address.has_value());
        FUZZ_CHECK(selected.isEmpty() || isValidCode(selected));
        FUZZ_CHECK(selected == (code.isEmpty() ? trimmed(codeText) : code));
    } catch (const ApiFailure &failure) {
        if (!address) {
            FUZZ_CHECK(failure.message == noLink);
        } else {
            FUZZ_CHECK(failure.message == badCode);
            FUZZ_CHECK(code.isEmpty() && !isValidCode(trimmed(codeText)) && !trimmed(codeText).isEmpty());
        }
    }
    return 0;
}
