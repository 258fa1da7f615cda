// The TLS backend is chosen by the program before its first connection: on Windows the system's
// own, Schannel, whatever other backend Qt could load; elsewhere Qt's default. Under wine this
// runs against the Windows build's Qt and its Schannel plugin.
#include "network.h"

#include <QSslConfiguration>
#include <QSslSocket>
#include <QTest>

class TestTlsBackend : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void theSystemsBackendIsChosenBeforeTheFirstConnection()
    {
        QVERIFY(quarlo::chooseTlsBackend());
#ifdef Q_OS_WIN
        QCOMPARE(QSslSocket::activeBackend(), QStringLiteral("schannel"));
#endif
        QVERIFY(QSslSocket::supportsSsl());
        // A second call changes nothing.
        QVERIFY(quarlo::chooseTlsBackend());
        QSslSocket socket;
        QVERIFY(!socket.sslConfiguration().isNull());
    }
};

QTEST_GUILESS_MAIN(TestTlsBackend)
#include "test_tls_backend.moc"
