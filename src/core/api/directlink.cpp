#include "directlink.h"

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

} // namespace quarlo
