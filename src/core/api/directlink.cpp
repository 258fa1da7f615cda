#include "directlink.h"

#include "errors.h"
#include "jsontext.h"
#include "settings.h"

namespace quarlo {

bool isBaiduDownload(const QUrl &url, const NetworkSettings &settings)
{
    if (!url.isValid() || url.scheme() != QLatin1String("https"))
        return false;
    if (!url.userInfo().isEmpty())
        return false;
    if (url.port(443) != settings.storagePort)
        return false;
    const QString host = url.host(); // QUrl keeps host names in lower case
    const QString &domain = settings.storageDomain;
    return host == domain || host.endsWith(QLatin1Char('.') + domain);
}

DirectLink directLinkFrom(const QJsonObject &response, const NetworkSettings &settings)
{
    const QUrl url(memberText(response, QStringLiteral("url")).value_or(QString()), QUrl::StrictMode);
    if (!isBaiduDownload(url, settings))
        throw ApiFailure(QStringLiteral("服务未返回有效的百度 HTTPS 直链"));

    const QJsonValue headers = response.value(QStringLiteral("required_headers"));
    const std::optional<QString> userAgent =
        headers.isObject() ? memberText(headers.toObject(), QStringLiteral("User-Agent")) : std::nullopt;
    if (!userAgent)
        return DirectLink{url, settings.shareHost};
    const ApiFailure badHeader(QStringLiteral("下载请求头无效"));
    if (userAgent->contains(QLatin1Char('\r')))
        throw badHeader;
    if (userAgent->contains(QLatin1Char('\n')) || userAgent->size() > 256)
        throw badHeader;
    return DirectLink{url, *userAgent};
}

} // namespace quarlo
