#pragma once

#include "errors.h"

#include <QSslConfiguration>

class QNetworkReply;

namespace quarlo {

struct NetworkSettings;

// TLS configuration for every request: the system's roots plus the settings' extra roots.
QSslConfiguration tlsConfiguration(const NetworkSettings &settings);

// The platform error of a reply whose transport failed, classified for retry decisions. Only
// meaningful when transportFailed(reply) is true.
NetworkFailure networkFailure(const QNetworkReply &reply);

// True when the reply ended with an error of the connection itself (socket, TLS, proxy,
// protocol, abort) rather than with an HTTP status that merely is not 2xx.
bool transportFailed(const QNetworkReply &reply);

} // namespace quarlo
