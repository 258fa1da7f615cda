/*
 * Defines the logging categories, silent below warning level unless logging rules enable more, and
 * trims addresses for log lines.
 */
#include "logging.h"

Q_LOGGING_CATEGORY(lcApi, "quarlo.api", QtWarningMsg)
Q_LOGGING_CATEGORY(lcDownload, "quarlo.download", QtWarningMsg)
Q_LOGGING_CATEGORY(lcHandoff, "quarlo.handoff", QtWarningMsg)

namespace quarlo {

QString loggableUrl(const QUrl &url)
{
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment)
        .toString(QUrl::FullyEncoded);
}

} // namespace quarlo
