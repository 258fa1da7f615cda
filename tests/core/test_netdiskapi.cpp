#include "api/netdiskapi.h"
#include "coro.h"
#include "errors.h"
#include "testsettings.h"

#include <QTcpServer>
#include <QTest>
#include <memory>

using namespace std::chrono_literals;
using namespace quarlo;

namespace {

// Durations short enough for tests; none of them is waited for unless a test means to.
ApiTimings testTimings()
{
    ApiTimings timings;
    timings.callTimeout = 10s;
    timings.connectionTimeout = 10s;
    timings.telemetryTimeout = 10s;
    timings.reportDelay = 20ms;
    return timings;
}

// A listener that accepts connections and never says a word: no TLS handshake, no answer.
struct SilentServer {
    QTcpServer server;
    SilentServer() { server.listen(QHostAddress::LocalHost); }
    QUrl root() const { return QUrl(QStringLiteral("https://localhost:%1/").arg(server.serverPort())); }
};

} // namespace

class TestNetdiskApi : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void rootAddress_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("accepted");

        QTest::newRow("host and slash") << QStringLiteral("https://service.example/") << true;
        QTest::newRow("with a port") << QStringLiteral("https://service.example:8443/") << true;
        QTest::newRow("capital scheme") << QStringLiteral("HTTPS://Service.Example/") << true;
        QTest::newRow("no slash") << QStringLiteral("https://service.example") << false;
        QTest::newRow("http") << QStringLiteral("http://service.example/") << false;
        QTest::newRow("user information") << QStringLiteral("https://user@service.example/") << false;
        QTest::newRow("query") << QStringLiteral("https://service.example/?a=1") << false;
        QTest::newRow("empty query") << QStringLiteral("https://service.example/?") << false;
        QTest::newRow("fragment") << QStringLiteral("https://service.example/#top") << false;
        QTest::newRow("empty fragment") << QStringLiteral("https://service.example/#") << false;
        QTest::newRow("other path") << QStringLiteral("https://service.example/api/") << false;
        QTest::newRow("double slash") << QStringLiteral("https://service.example//") << false;
    }

    void rootAddress()
    {
        QFETCH(QString, address);
        QFETCH(bool, accepted);
        const QUrl root(address, QUrl::StrictMode);
        try {
            NetdiskApi api(root, test::localSettings(root), testTimings());
            QVERIFY2(accepted, "a refused address was accepted");
            QCOMPARE(api.baseUri(), root);
            QCOMPARE(api.sessionCookie(), std::nullopt);
        } catch (const InvalidArgument &error) {
            QVERIFY2(!accepted, "an accepted address was refused");
            QCOMPARE(error.message, QStringLiteral("服务地址必须为 HTTPS 根地址"));
        }
    }

    // No TLS session within the connection time-out: a platform error, not the call's time-out.
    void connectionTimeout()
    {
        SilentServer silent;
        ApiTimings timings = testTimings();
        timings.connectionTimeout = 100ms;
        NetdiskApi api(silent.root(), test::localSettings(silent.root()), timings);
        const auto failure = test::runExpecting<NetworkFailure>(api.call(QStringLiteral("card/info")));
        QVERIFY(failure);
        QCOMPARE(failure->kind, NetworkFailure::Kind::socket);
        QVERIFY(failure->text().contains(QStringLiteral("timed out")));
    }

    void callTimeoutWhileConnecting()
    {
        SilentServer silent;
        ApiTimings timings = testTimings();
        timings.callTimeout = 100ms;
        NetdiskApi api(silent.root(), test::localSettings(silent.root()), timings);
        const auto failure = test::runExpecting<ApiFailure>(api.call(QStringLiteral("card/info")));
        QVERIFY(failure);
        QCOMPARE(failure->message, QStringLiteral("连接超时，请重试"));
        // The time-out of one call is its own: another call may give a longer one.
        const auto second =
            test::runExpecting<ApiFailure>(api.call(QStringLiteral("extract/latest"), std::nullopt, 150ms));
        QVERIFY(second);
        QCOMPARE(second->message, QStringLiteral("连接超时，请重试"));
    }

    void closeAbortsCallsInFlight()
    {
        SilentServer silent;
        NetdiskApi api(silent.root(), test::localSettings(silent.root()), testTimings());
        bool ended = false;
        std::optional<NetworkFailure> failure;
        auto caller = [&]() -> QCoro::Task<> {
            try {
                co_await api.call(QStringLiteral("extract/latest"));
            } catch (const NetworkFailure &error) {
                failure = error;
            }
            ended = true;
        };
        auto running = caller();
        QTRY_VERIFY(silent.server.hasPendingConnections() ||
                    silent.server.findChildren<QTcpSocket *>().size());
        QVERIFY(!ended);
        api.close();
        QVERIFY(ended); // at once, not at the time-out
        QVERIFY(failure);

        // Calls after close fail at once; closing again is harmless.
        const auto later = test::runExpecting<NetworkFailure>(api.call(QStringLiteral("extract/latest")), 1s);
        QVERIFY(later);
        api.close();
        QCOMPARE(api.sessionCookie(), std::nullopt);
    }

    void destroyingTheClientEndsItsCalls()
    {
        SilentServer silent;
        auto api =
            std::make_unique<NetdiskApi>(silent.root(), test::localSettings(silent.root()), testTimings());
        int failures = 0;
        auto caller = [&]() -> QCoro::Task<> {
            try {
                co_await api->resolve(QStringLiteral("t"), QStringLiteral("f"));
            } catch (const std::exception &) {
                ++failures;
            }
        };
        auto first = caller();
        auto second = caller(); // waits in the chain behind the first
        QTest::qWait(20);
        api.reset();
        QCOMPARE(failures, 2);
        QVERIFY(first.isReady());
        QVERIFY(second.isReady());
    }
};

QTEST_GUILESS_MAIN(TestNetdiskApi)
#include "test_netdiskapi.moc"
