// Qt's TLS socket as the storage transport (the Windows build's) against a server in another
// process (closing_server.py), so that it runs under wine as well: answers that end with the
// server's close, with and without TLS's close_notify before it.
#include "download/wire/transports/sslsockettransport.h"
#include "downloadharness.h"
#include "network.h"
#include "testsettings.h"

#include <QSignalSpy>
#include <QTest>

using namespace quarlo;
using namespace quarlo::test;

class TestSocketTransport : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        m_port = qEnvironmentVariableIntValue("QUARLO_CLOSING_SERVER_PORT");
        QVERIFY2(m_port > 0, "run by closing_server.py, which gives its port");
    }

    // The server writes the whole answer and closes at once, so that its last bytes and the close
    // arrive together. Qt decrypts no more than the socket's read buffer holds (64 KiB) until
    // the reader makes room, and nothing once the socket has disconnected: a body longer than
    // that must still be read whole, not cut at the buffer's size by the close.
    void aBodyThatCameWithTheCloseIsReadWhole_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("end");
        for (const QString &end : {QStringLiteral("close"), QStringLiteral("notify")}) {
            const QByteArray suffix = end == u"close" ? ", then the close" : ", then close_notify and the close";
            QTest::addRow("one byte%s", suffix.constData()) << qint64(1) << end;
            QTest::addRow("less than the read buffer%s", suffix.constData()) << qint64(60 * 1024) << end;
            QTest::addRow("a little more than the read buffer%s", suffix.constData())
                << qint64(70 * 1024 + 71) << end;
            QTest::addRow("several read buffers%s", suffix.constData()) << qint64(200 * 1024 + 3) << end;
        }
    }

    void aBodyThatCameWithTheCloseIsReadWhole()
    {
        QFETCH(qint64, size);
        QFETCH(QString, end);
        const NetworkSettings settings = localSettings(QUrl(QStringLiteral("https://localhost:1/")), m_port);
        SslSocketTransport transport(tlsConfiguration(settings));
        QSignalSpy encrypted(&transport, &StorageTransport::encrypted);
        QSignalSpy readyRead(&transport, &StorageTransport::readyRead);
        QSignalSpy failed(&transport, &StorageTransport::failed);
        transport.open(QStringLiteral("localhost"), quint16(m_port));
        QVERIFY2(encrypted.wait(10000), qPrintable(failed.value(0).value(1).toString()));
        transport.send("GET /" + QByteArray::number(size) + '/' + end.toLatin1() +
                       " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");

        // After the close alone the stream's end is what is looked for. After close_notify the
        // body's length is enough, as it is to a storage connection: under wine Qt's socket gave
        // no end after it within the test's time (nor before this transport's change).
        const bool untilTheEnd = end == u"close";
        QByteArray received;
        const auto wholeBody = [&received, size] {
            const qsizetype head = received.indexOf("\r\n\r\n");
            return head > 0 && received.size() - head - 4 >= size;
        };
        char buffer[16 * 1024];
        while (failed.isEmpty()) {
            const qint64 n = transport.read(buffer, sizeof buffer);
            if (n > 0) {
                received.append(buffer, n);
                continue;
            }
            if (transport.atEnd() || (!untilTheEnd && wholeBody()))
                break;
            QVERIFY2(readyRead.wait(10000), qPrintable(QStringLiteral("%1 bytes read").arg(received.size())));
        }
        QVERIFY2(failed.isEmpty(), qPrintable(failed.value(0).value(1).toString()));
        const qsizetype head = received.indexOf("\r\n\r\n");
        QVERIFY(head > 0);
        QCOMPARE(received.size() - head - 4, size);
        QVERIFY(received.sliced(head + 4) == content(size));
    }

private:
    int m_port = 0;
};

QTEST_GUILESS_MAIN(TestSocketTransport)
#include "test_socket_transport.moc"
