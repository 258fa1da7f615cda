#pragma once

#include "errors.h"
#include "quarlo_core_export.h"

#include <QSslConfiguration>

class QNetworkReply;

namespace quarlo {

struct NetworkSettings;

// Chooses the TLS backend of every connection of the process, before the first one is made (and
// after the application object, which tells Qt where its plugins are). On Windows that is the
// system's own, Schannel: Qt would otherwise prefer its OpenSSL backend as soon as an OpenSSL DLL
// can be loaded from the program's folder, the system's or PATH. Elsewhere Qt's default stays.
// False when the backend cannot be had: the program must then make no connection.
QUARLO_CORE_EXPORT bool chooseTlsBackend();

// The Chinese message for a failed chooseTlsBackend.
QUARLO_CORE_EXPORT QString tlsBackendUnavailableMessage();

// TLS configuration for every request: the system's roots plus the settings' extra roots.
QSslConfiguration tlsConfiguration(const NetworkSettings &settings);

// The platform error of a reply whose transport failed, classified for retry decisions. Only
// meaningful when transportFailed(reply) is true.
NetworkFailure networkFailure(const QNetworkReply &reply);

// True when the reply ended with an error of the connection itself (socket, TLS, proxy,
// protocol, abort) rather than with an HTTP status that merely is not 2xx.
QUARLO_CORE_EXPORT bool transportFailed(const QNetworkReply &reply);

} // namespace quarlo
