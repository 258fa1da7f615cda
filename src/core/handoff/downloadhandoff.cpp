#include "downloadhandoff.h"

#include "errors.h"

#include <QRegularExpression>

namespace quarlo {

namespace {

const QString invalidLink = QStringLiteral("无效的下载器任务链接");
const QString invalidNumber = QStringLiteral("下载任务编号无效");

constexpr qsizetype maximumLinkLength = 512;

// Form fields decode "+" as a blank before the percent escapes, so "%2B" still means "+".
QString decodeQueryPart(QStringView encoded)
{
    QByteArray bytes = encoded.toLatin1(); // a fully encoded query is plain ASCII
    bytes.replace('+', ' ');
    return QUrl::fromPercentEncoding(bytes);
}

bool isValidNumber(const QString &number)
{
    // Anchored with \A...\z: a plain "$" would also match before a final line feed, so
    // "t1%0A" would pass as "t1".
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(u"[A-Za-z0-9_-]{1,80}"));
    return pattern.match(number).hasMatch();
}

} // namespace

DownloadHandoff DownloadHandoff::parse(const QUrl &link)
{
    // QUrl keeps scheme and host in lower case, so capitals in either are accepted here.
    if (!link.isValid() || link.scheme() != u"quarlodl" || link.host() != u"download")
        throw FormatException(invalidLink);
    if (!link.userInfo().isEmpty() || link.port() != -1 || !link.path().isEmpty())
        throw FormatException(invalidLink);
    if (!link.fragment().isEmpty()) // a bare "#" leaves the fragment empty and is tolerated
        throw FormatException(invalidLink);
    // Measured as the link travels, percent-encoded: decoded text would let a long run of
    // escapes pass as a short link.
    if (link.toString(QUrl::FullyEncoded).size() > maximumLinkLength)
        throw FormatException(invalidLink);

    std::optional<QString> tid;
    std::optional<QString> fid;
    const QString query = link.query(QUrl::FullyEncoded);
    for (const QStringView member : QStringView(query).tokenize(u'&')) {
        if (member.isEmpty()) // "a&&b" or a trailing "&" name no member at all
            continue;
        const qsizetype equals = member.indexOf(u'=');
        const QString name = decodeQueryPart(equals < 0 ? member : member.first(equals));
        const QString value = equals < 0 ? QString() : decodeQueryPart(member.sliced(equals + 1));
        std::optional<QString> *field = name == u"tid" ? &tid : name == u"fid" ? &fid : nullptr;
        if (field == nullptr || field->has_value())
            throw FormatException(invalidLink);
        *field = value;
    }

    if (!isValidNumber(tid.value_or(QString())))
        throw FormatException(invalidNumber);
    if (fid && !isValidNumber(*fid))
        throw FormatException(invalidNumber);
    return DownloadHandoff(*tid, fid);
}

} // namespace quarlo
