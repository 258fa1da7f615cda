/*
 * Fills the network settings from constants compiled into the program, converting UTF-8 text and
 * PEM data to Qt types.
 */
#include "settings.h"

#include "buildsettings.h"

namespace quarlo {

NetworkSettings NetworkSettings::fromBuild()
{
    NetworkSettings settings;
    // StrictMode makes a malformed address an invalid QUrl instead of repairing it.
    settings.serviceRoot = QUrl(QString::fromUtf8(build::serviceRoot), QUrl::StrictMode);
    settings.storageDomain = QString::fromUtf8(build::storageDomain);
    settings.storagePort = build::storagePort;
    settings.shareHost = QString::fromUtf8(build::shareHost);
    settings.extraCaCertificates = QSslCertificate::fromData(QByteArray(build::extraCaPem), QSsl::Pem);
    return settings;
}

} // namespace quarlo
