#include "network.h"

#include "settings.h"

#include <QNetworkReply>
#include <QSslSocket>

namespace quarlo {

bool chooseTlsBackend()
{
#ifdef Q_OS_WIN
    return QSslSocket::setActiveBackend(QStringLiteral("schannel")) &&
           QSslSocket::activeBackend() == QLatin1String("schannel");
#else
    return true;
#endif
}

QString tlsBackendUnavailableMessage()
{
    return QStringLiteral("无法启用系统的 TLS 组件（Schannel），程序不能安全联网。请重新安装本程序。");
}

QSslConfiguration tlsConfiguration(const NetworkSettings &settings)
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    if (!settings.extraCaCertificates.isEmpty())
        configuration.addCaCertificates(settings.extraCaCertificates);
    return configuration;
}

namespace {

NetworkFailure::Kind kindOf(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::SslHandshakeFailedError:
        return NetworkFailure::Kind::tls;
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::ProtocolFailure:
    case QNetworkReply::UnknownContentError:
        return NetworkFailure::Kind::protocol;
    case QNetworkReply::OperationCanceledError:
        return NetworkFailure::Kind::other;
    default:
        break;
    }
    const int code = int(error);
    if (code >= 1 && code < 200) // connection and proxy errors
        return NetworkFailure::Kind::socket;
    if (code >= 300 && code < 400)
        return NetworkFailure::Kind::protocol;
    return NetworkFailure::Kind::other;
}

} // namespace

NetworkFailure networkFailure(const QNetworkReply &reply)
{
    return NetworkFailure(kindOf(reply.error()), reply.errorString());
}

bool transportFailed(const QNetworkReply &reply)
{
    const auto error = reply.error();
    if (error == QNetworkReply::NoError)
        return false;
    // Qt turns a status that is not 2xx into an error of its own: the content (201-299) and
    // server (401-499) ranges, and also ProtocolInvalidOperationError (400, 418) and
    // ProxyAuthenticationRequiredError (407, also from the origin server). Those only restate
    // the status, which the caller reads itself; they count as transport errors only when no
    // status arrived at all.
    const int code = int(error);
    const bool statusError = (code > 200 && code < 300) || (code > 400 && code < 500) ||
                             error == QNetworkReply::ProtocolInvalidOperationError ||
                             error == QNetworkReply::ProxyAuthenticationRequiredError;
    if (statusError && reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        return false;
    return true;
}

} // namespace quarlo
