/*
 * Checks the test server itself, so that the tests built on it can rely on what it records and
 * sends. Each test gets a fresh TestServer from init(), tells it what to answer through enqueue()
 * or setHandler(), and then sends real requests with a QNetworkAccessManager. finish() runs the
 * event loop until a reply has ended, after which the test compares the reply with the planned
 * response and the server's records with the request. Besides plain answers the tests cover
 * chunked bodies, ranges, early closes, aborts, held answers and destruction in mid-request.
 */
#include "eventloopwatch.h"
#include "network.h"
#include "settings.h"
#include "testserver.h"
#include "testsettings.h"

#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <memory>

using namespace std::chrono_literals;
using namespace quarlo;
using test::Request;
using test::Response;
using test::TestServer;

using Reply = std::unique_ptr<QNetworkReply>;

class TestTestServer : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestServer> m_server;
    // Shared by all tests in the class, while the server is new for each, so connection counts
    // start at zero every time.
    QNetworkAccessManager m_manager;

    QNetworkRequest request(const QUrl &url) const
    {
        QNetworkRequest request(url);
        // Every request the tests send is built here, since Qt's default TLS configuration knows
        // nothing of the local server's settings.
        request.setSslConfiguration(tlsConfiguration(test::localSettings(url)));
        return request;
    }

    Reply get(const QString &pathAndQuery, const QByteArray &range = {})
    {
        QNetworkRequest request = this->request(m_server->url(pathAndQuery));
        if (!range.isEmpty())
            request.setRawHeader("range", range);
        return Reply(m_manager.get(request));
    }

    static bool finish(const Reply &reply)
    {
        // A reply that has already ended will not emit finished() again, so a spy made now would
        // wait the full 20 seconds and report failure. True means ended, not succeeded: callers
        // check the error themselves.
        if (reply->isFinished())
            return true;
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        return finished.wait(20000);
    }

    static int status(const Reply &reply)
    {
        // Gives 0 when no response head arrived, because the attribute is then an invalid variant.
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }

private Q_SLOTS:
    void init()
    {
        m_server = std::make_unique<TestServer>();
        QVERIFY(m_server->listen());
        QVERIFY(m_server->port() > 0);
    }

    void cleanup() { m_server.reset(); }

    void recordsRequestAndSendsRepeatedHeaders()
    {
        Response response = Response::json(R"({"ok":true})", 201);
        response.headers.emplaceBack("set-cookie", "first=1; Path=/");
        // A second header of the same name, which has to go out as a line of its own; if the
        // server kept one value per name, only one cookie would arrive.
        response.headers.emplaceBack("set-cookie", "second=2; Path=/");
        m_server->enqueue(response);
        QNetworkRequest request = this->request(m_server->url(QStringLiteral("/api/a%20b?x=1&y=%20z")));
        request.setRawHeader("X-Probe", "one");
        const Reply reply(m_manager.get(request));
        QVERIFY(finish(reply));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(status(reply), 201);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray(), "Created");
        QCOMPARE(reply->readAll(), R"({"ok":true})");
        QCOMPARE(reply->header(QNetworkRequest::ContentTypeHeader).toString(), u"application/json");
        const auto cookies = reply->header(QNetworkRequest::SetCookieHeader).value<QList<QNetworkCookie>>();
        QCOMPARE(cookies.size(), 2);
        QCOMPARE(cookies.at(0).name(), "first");
        QCOMPARE(cookies.at(1).name(), "second");

        const QList<Request> requests = m_server->requests();
        QCOMPARE(requests.size(), 1);
        const Request &received = requests.first();
        QCOMPARE(received.method, "GET");
        // The target is kept exactly as sent. The path is percent-decoded, so "a%20b" becomes "a
        // b", while the query stays encoded.
        QCOMPARE(received.target, "/api/a%20b?x=1&y=%20z");
        QCOMPARE(received.path, u"/api/a b");
        QCOMPARE(received.query, u"x=1&y=%20z");
        QCOMPARE(received.header("x-probe"), "one");
        QCOMPARE(received.headerValues("X-PROBE"), QList<QByteArray>{"one"});
        QVERIFY(received.header("absent").isNull());
    }

    void persistentConnectionCarriesSeveralRequests()
    {
        m_server->setHandler([](const Request &request) {
            Response response;
            response.body = request.method + ' ' + request.path.toUtf8() + ' ' + request.body;
            return response;
        });
        // Each line is both the plan for a request and the body expected back. "POST /two posted
        // body" splits into four parts, and those from the third on are joined again as "posted
        // body". The GET lines end in a space because the handler puts one before the empty body.
        const QByteArray expected[] = {"GET /one ", "POST /two posted body", "GET /three "};
        for (const QByteArray &line : expected) {
            const QList<QByteArray> parts = line.split(' ');
            const QUrl url = m_server->url(QString::fromUtf8(parts.at(1)));
            const Reply reply(parts.at(0) == "GET" ? m_manager.get(request(url))
                                                   : m_manager.post(request(url), parts.mid(2).join(' ')));
            QVERIFY(finish(reply));
            QCOMPARE(reply->error(), QNetworkReply::NoError);
            QCOMPARE(reply->readAll(), line);
        }
        // Each reply is finished before the next request is sent, so the manager can reuse the
        // connection. Requests carry the index of their connection, here 0 for all three.
        QCOMPARE(m_server->connectionCount(), 1);
        for (const Request &request : m_server->requests())
            QCOMPARE(request.connection, 0);
    }

    void sendsChunkedEncodingInPieces()
    {
        Response response;
        response.headDelay = 5ms;
        response.chunkInterval = 5ms;
        response.chunkedEncoding = true;
        // In chunked encoding a chunk of length zero ends the body, so the empty piece must not be
        // written as one: "cd" and the 100000 bytes after it still have to arrive.
        response.chunks = {"ab", "", "cd", QByteArray(100000, 'x')};
        m_server->enqueue(response);
        const Reply reply = get(QStringLiteral("/chunked"));
        QVERIFY(finish(reply));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QVERIFY(!reply->hasRawHeader("content-length"));
        QCOMPARE(reply->readAll(), "abcd" + QByteArray(100000, 'x'));
    }

    void servesRanges_data()
    {
        QTest::addColumn<QByteArray>("range");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentRange");
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("length");
        QTest::newRow("no range") << QByteArray() << 200 << QByteArray() << 0 << 1000;
        QTest::newRow("from zero") << QByteArray("bytes=0-") << 206 << QByteArray("bytes 0-999/1000") << 0
                                   << 1000;
        QTest::newRow("middle") << QByteArray("bytes=400-") << 206 << QByteArray("bytes 400-999/1000") << 400
                                << 600;
        // Both ends of a range are inclusive, so 10-19 is ten bytes.
        QTest::newRow("bounded") << QByteArray("bytes=10-19") << 206 << QByteArray("bytes 10-19/1000") << 10
                                 << 10;
        // A start equal to the size is still answered with 206 and an empty body: 999 - 1000 + 1 =
        // 0 bytes. One byte further on, in the next row, the answer is 416.
        QTest::newRow("at the end") << QByteArray("bytes=1000-") << 206 << QByteArray("bytes 1000-999/1000")
                                    << 1000 << 0;
        QTest::newRow("beyond") << QByteArray("bytes=1001-") << 416 << QByteArray("bytes */1000") << 0 << 0;
    }

    void servesRanges()
    {
        QFETCH(QByteArray, range);
        QFETCH(int, status);
        QFETCH(QByteArray, contentRange);
        QFETCH(int, first);
        QFETCH(int, length);
        QByteArray content;
        // The letters repeat every 26 bytes, so a slice that starts a few bytes off is noticed:
        // byte 400 is 'k', as 400 % 26 is 10.
        for (int i = 0; i < 1000; ++i)
            content += char('a' + i % 26);
        m_server->setHandler([&](const Request &request) { return Response::bytes(content, request); });
        const Reply reply = get(QStringLiteral("/file"), range);
        QVERIFY(finish(reply));
        QCOMPARE(this->status(reply), status);
        QCOMPARE(reply->rawHeader("content-range"), contentRange);
        QCOMPARE(reply->readAll(), content.mid(first, length));
    }

    void closeEndsTheBody_data()
    {
        QTest::addColumn<bool>("declaredLength");
        QTest::addColumn<bool>("failure");
        QTest::newRow("declared length not met") << true << true;
        QTest::newRow("body delimited by the close") << false << false;
    }

    void closeEndsTheBody()
    {
        QFETCH(bool, declaredLength);
        QFETCH(bool, failure);
        Response response;
        if (declaredLength)
            response.headers.emplaceBack("content-length", "100");
        // Stops the server from adding a length of its own. With 100 declared, the 7 bytes of
        // "partial" leave the body short and the transfer fails; with no length, the close is the
        // regular end of the body.
        response.contentLength = false;
        response.body = "partial";
        response.end = Response::End::close;
        m_server->enqueue(response);
        const Reply reply = get(QStringLiteral("/close"));
        QVERIFY(finish(reply));
        QCOMPARE(transportFailed(*reply), failure);
        QCOMPARE(m_server->requests().size(), 1); // not silently sent again
        if (!failure)
            QCOMPARE(reply->readAll(), "partial");
    }

    void survivesClientAbort_data()
    {
        QTest::addColumn<int>("size");
        // With 5 bytes the server may have nothing left to write when the abort comes; with 16 MiB
        // it can be in the middle of writing.
        QTest::newRow("stalled after a few bytes") << 5;
        QTest::newRow("while streaming") << 16 * 1024 * 1024;
    }

    void survivesClientAbort()
    {
        QFETCH(int, size);
        // The declared length is never met, so the reply cannot complete before the abort
        // however fast the client reads.
        Response response;
        response.headers.emplaceBack("content-length", QByteArray::number(size + 1));
        response.body = QByteArray(size, 'x');
        response.end = Response::End::stall;
        m_server->enqueue(response);
        const Reply reply = get(QStringLiteral("/abort"));
        QSignalSpy arrived(reply.get(), &QNetworkReply::readyRead);
        QVERIFY(arrived.wait(20000));
        QVERIFY(!reply->readAll().isEmpty());
        QVERIFY(!reply->isFinished());
        QCOMPARE(m_server->openConnectionCount(), 1);
        reply->abort();
        QTRY_COMPARE(m_server->openConnectionCount(), 0);

        m_server->enqueue(Response::json("{}"));
        const Reply next = get(QStringLiteral("/next"));
        QVERIFY(finish(next));
        QCOMPARE(next->error(), QNetworkReply::NoError);
        // Counts every connection accepted so far, unlike openConnectionCount(): the aborted one
        // and the new one.
        QCOMPARE(m_server->connectionCount(), 2);
    }

    void holdDefersAnswersUntilReleased()
    {
        m_server->setHandler([](const Request &request) {
            Response response;
            response.body = request.path.toUtf8();
            return response;
        });
        m_server->hold(true);
        const Reply first = get(QStringLiteral("/first"));
        const Reply second = get(QStringLiteral("/second"));
        // Held requests are still recorded, so both can be seen to arrive while neither is
        // answered. The manager opens a second connection for the second request, as the first is
        // busy.
        QTRY_COMPARE(m_server->requests().size(), 2);
        QTest::qWait(50);
        QVERIFY(!first->isFinished());
        QVERIFY(!second->isFinished());
        m_server->hold(false);
        QVERIFY(finish(first));
        QVERIFY(finish(second));
        QCOMPARE(first->readAll(), "/first");
        QCOMPARE(second->readAll(), "/second");
    }

    void streamsLargeBodiesWithoutBlocking()
    {
        QByteArray block(1000003, Qt::Uninitialized); // a prime length shows misplaced pieces
        // The values run 0, 1, 2, 4, 5, 7 and so on, of which the cast keeps the low byte.
        for (qsizetype i = 0; i < block.size(); ++i)
            block[i] = char(i * 7 / 5);
        const QByteArray content = block.repeated(24);
        m_server->setHandler([&](const Request &request) { return Response::bytes(content, request); });
        test::EventLoopWatch watch;
        const Reply reply = get(QStringLiteral("/large"));
        QVERIFY(finish(reply));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QVERIFY(reply->readAll() == content);
        // The whole transfer of about 24 MB must not keep the event loop from running for a second
        // or more at a time.
        QVERIFY2(watch.longestStall() < 1s, qPrintable(QString::number(watch.longestStall().count())));
    }

    void destructionClosesOpenConnections()
    {
        Response stalled;
        stalled.body = "never";
        stalled.headDelay = 1h;
        m_server->enqueue(stalled);
        const Reply reply = get(QStringLiteral("/pending"));
        // In place before wait() runs the event loop, in which the request is received.
        QSignalSpy received(m_server.get(), &TestServer::requestReceived);
        QVERIFY(received.wait(20000));
        m_server.reset();
        // The answer was an hour away, so the reply can end within the 20 seconds only because the
        // connection was closed under it.
        QVERIFY(finish(reply));
        QVERIFY(transportFailed(*reply));
    }

    void answersOnEveryLoopbackAddress_data()
    {
        QTest::addColumn<QString>("host");
        QTest::newRow("localhost") << QStringLiteral("localhost");
        QTest::newRow("IPv4") << QStringLiteral("127.0.0.1");
        QTest::newRow("IPv6") << QStringLiteral("::1");
    }

    void answersOnEveryLoopbackAddress()
    {
        QFETCH(QString, host);
        if (host == u"::1") {
            // Only finds out whether the machine has an IPv6 loopback, and is closed again before
            // the request is sent.
            QTcpServer probe;
            if (!probe.listen(QHostAddress::LocalHostIPv6))
                QSKIP("no IPv6 loopback on this machine");
        }
        m_server->enqueue(Response::json("{}"));
        QUrl url = m_server->url();
        // Scheme and port stay as they are, so one server has to answer on both address families.
        url.setHost(host);
        const Reply reply(m_manager.get(request(url)));
        QVERIFY(finish(reply));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
    }
};

QTEST_GUILESS_MAIN(TestTestServer)
#include "test_testserver.moc"
