#pragma once

#include <QLoggingCategory>
#include <QString>
#include <QUrl>

// The areas of the core that leave a trace for whoever debugs them. Nothing is written to disk:
// QT_LOGGING_RULES turns them on (see README). Secrets never reach them: no session cookie, card
// code or extraction code, and of a direct link or redirect only the host and path.
Q_DECLARE_LOGGING_CATEGORY(lcApi)
Q_DECLARE_LOGGING_CATEGORY(lcDownload)
Q_DECLARE_LOGGING_CATEGORY(lcHandoff)

namespace quarlo {

// An address as a log line may show it: scheme, host, port and path, without user information,
// query or fragment (a direct link's query is its signature).
QString loggableUrl(const QUrl &url);

} // namespace quarlo
