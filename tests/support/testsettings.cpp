/*
 * Builds network settings that point at servers on this machine, taking certificates from a
 * directory the build supplies as a string-literal macro.
 */
#include "testsettings.h"

#include <QFile>

namespace quarlo::test {

QString certificateDirectory()
{
    return QStringLiteral(QUARLO_TEST_CERT_DIR);
}

NetworkSettings localSettings(const QUrl &serviceRoot, int storagePort)
{
    NetworkSettings settings;
    settings.serviceRoot = serviceRoot;
    settings.storageDomain = QStringLiteral("localhost");
    settings.storagePort = storagePort;
    settings.shareHost = QStringLiteral("pan.baidu.com");
    // If ca.pem cannot be opened, extraCaCertificates keeps its default and no error is reported
    // here.
    QFile ca(certificateDirectory() + QStringLiteral("/ca.pem"));
    if (ca.open(QIODevice::ReadOnly))
        settings.extraCaCertificates = QSslCertificate::fromData(ca.readAll(), QSsl::Pem);
    return settings;
}

} // namespace quarlo::test
