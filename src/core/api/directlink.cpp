/*
 * Turns a service answer into a download link that has passed its checks. The address text is
 * parsed strictly, then tested for scheme, user information, port and host, and only then is the
 * user agent chosen. A failed check in directLinkFrom throws, so a caller gets a link with both
 * parts checked or none.
 */
#include "directlink.h"

#include "errors.h"
#include "jsontext.h"
#include "settings.h"

#include <QStringDecoder>
#include <algorithm>

namespace quarlo {

QUrl parseDownloadReference(const QString &text)
{
    return QUrl(text, QUrl::StrictMode);
}

QUrl parseDownloadReferenceHeader(QByteArrayView headerValue)
{
    // A header carries octets; anything but well-formed UTF-8 is no address.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Decoding runs when the result is converted to QString, so hasError has an answer only after
    // this line.
    const QString text = utf8(headerValue);
    if (utf8.hasError())
        return QUrl();
    return parseDownloadReference(text);
}

bool isSafeUserAgent(const QString &userAgent)
{
    if (userAgent.size() > 256)
        return false;
    return std::none_of(userAgent.cbegin(), userAgent.cend(),
                        [](QChar c) { return (c.unicode() < 0x20 && c != u'\t') || c.unicode() == 0x7F; });
}

bool isBaiduDownload(const QUrl &url, const NetworkSettings &settings)
{
    if (!url.isValid() || url.scheme() != QLatin1String("https"))
        return false;
    if (!url.userInfo().isEmpty())
        return false;
    // An address without a port counts as 443.
    if (url.port(443) != settings.storagePort)
        return false;
    const QString host = url.host(); // QUrl keeps host names in lower case
    const QString &domain = settings.storageDomain;
    // The added dot keeps the match on a label boundary: for the domain example.com, a.example.com
    // passes and badexample.com does not.
    return host == domain || host.endsWith(QLatin1Char('.') + domain);
}

DirectLink directLinkFrom(const QJsonObject &response, const NetworkSettings &settings)
{
    // A missing or null url becomes empty text, which parses to an invalid QUrl and fails the
    // check below.
    const QUrl url = parseDownloadReference(memberText(response, QStringLiteral("url")).value_or(QString()));
    if (!isBaiduDownload(url, settings))
        throw ApiFailure(QStringLiteral("服务未返回有效的百度 HTTPS 直链"));

    const QJsonValue headers = response.value(QStringLiteral("required_headers"));
    const std::optional<QString> userAgent =
        headers.isObject() ? memberText(headers.toObject(), QStringLiteral("User-Agent")) : std::nullopt;
    if (!userAgent)
        return DirectLink{url, settings.shareHost};
    if (!isSafeUserAgent(*userAgent))
        throw ApiFailure(QStringLiteral("下载请求头无效"));
    return DirectLink{url, *userAgent};
}

} // namespace quarlo
