#pragma once

#include "quarlo_core_export.h"

#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

namespace quarlo {

// Where the program talks to and whom it trusts. Defaults are the build-time settings; tests
// point them at loopback servers and their own CA.
struct QUARLO_CORE_EXPORT NetworkSettings {
    QUrl serviceRoot;
    QString storageDomain;
    int storagePort = 443;
    QString shareHost;                          // also the default user agent of direct links
    QList<QSslCertificate> extraCaCertificates; // trusted in addition to the system's roots

    static NetworkSettings fromBuild();
};

} // namespace quarlo
