/*
 * Exercises the HTTPS client NetdiskApi against a scripted local server. A test gives the
 * TestServer its answers first, then runs the client's coroutine to its end, and compares the
 * value or failure with what is expected and with the requests the server recorded. init and
 * cleanup rebuild server and client around each data row, so request and connection counts start
 * from zero. Refusals and call time-outs surface as ApiFailure with a text for the user, while
 * connection trouble and a closed client surface as NetworkFailure. Tests of stalled connections
 * leave the shared client alone and build their own against a SilentServer.
 */
#include "api/netdiskapi.h"
#include "coro.h"
#include "download/jobs/downloadqueue.h"
#include "errors.h"
#include "quotedjson.h"
#include "testserver.h"
#include "testsettings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace std::chrono_literals;
using namespace quarlo;
using test::json;
using test::Request;
using test::Response;
using test::TestServer;

namespace {

// The message of the ApiFailure a call ends with, or none when it succeeds.
using Outcome = std::optional<QString>;

// Text that does not parse, or whose top level is not an object, gives an empty object, which
// compares equal to a parsed {}.
QJsonObject object(const QByteArray &text)
{
    return QJsonDocument::fromJson(text).object();
}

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
    // No port is given, so the system picks a free one and root() reads it back. The TCP
    // connection succeeds; what stays open is the TLS handshake, and the client's time-outs have
    // to end it.
    SilentServer() { server.listen(QHostAddress::LocalHost); }
    QUrl root() const { return QUrl(QStringLiteral("https://localhost:%1/").arg(server.serverPort())); }
};

} // namespace

// Qt Test runs a slot once for each row of the slot with the same name and the suffix _data, with
// init before and cleanup after each row.
class TestNetdiskApi : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestServer> m_server;
    // Declared after the server so that it is destroyed before it, the same order cleanup uses.
    std::unique_ptr<NetdiskApi> m_api;

    // Replaces the client but keeps the server. A test that needs its own durations calls this
    // again before its first call, which discards the client made by init.
    void startApi(const ApiTimings &timings = testTimings())
    {
        // Without this, the new client would be built while the old one still exists, because the
        // assignment destroys the old one last.
        m_api.reset();
        m_api = std::make_unique<NetdiskApi>(m_server->url(), test::localSettings(m_server->url()), timings);
    }

    // The message of the ApiFailure that the call ends with, or "" when it ends otherwise.
    QString failureOf(QCoro::Task<QJsonObject> task)
    {
        // An ApiFailure with an empty message looks the same as no ApiFailure here, so answers(),
        // which has such a row, uses runExpecting itself.
        const auto failure = test::runExpecting<ApiFailure>(std::move(task));
        return failure ? failure->message : QString();
    }

    // Ends the whole test program through qFatal when the count is wrong: the QTest macros leave
    // with a plain return, which a function with a result cannot use.
    Request onlyRequest() const
    {
        const QList<Request> requests = m_server->requests();
        if (requests.size() != 1)
            qFatal("expected one request, got %d", int(requests.size()));
        return requests.first();
    }

private Q_SLOTS:
    // The server listens before startApi asks for its url. If listening fails, QVERIFY returns
    // early and Qt Test skips the test itself.
    void init()
    {
        m_server = std::make_unique<TestServer>();
        QVERIFY(m_server->listen());
        startApi();
    }

    // The client goes first, while the server it may still be connected to exists.
    void cleanup()
    {
        m_api.reset();
        m_server.reset();
    }

    // Paths are given relative to /api/bdpan/, and the client adds that prefix. The presence of a
    // body picks the method: none gives GET, an object gives POST.
    void requestFraming_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("data"); // empty: no data
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("requestPath");
        QTest::addColumn<QString>("query");

        QTest::newRow("GET with a query")
            << QStringLiteral("extract/status?tid=abc") << QByteArray() << QByteArray("GET")
            << QStringLiteral("/api/bdpan/extract/status") << QStringLiteral("tid=abc");
        QTest::newRow("GET without a query")
            << QStringLiteral("extract/latest") << QByteArray() << QByteArray("GET")
            << QStringLiteral("/api/bdpan/extract/latest") << QString();
        // An object without members is still a body, so this is a POST and not a GET.
        QTest::newRow("POST of an empty object")
            << QStringLiteral("extract/refresh?tid=abc") << QByteArray("{}") << QByteArray("POST")
            << QStringLiteral("/api/bdpan/extract/refresh") << QStringLiteral("tid=abc");
        QTest::newRow("POST with members")
            << QStringLiteral("extract") << json("{'link':'https://pan.baidu.com/s/1x','pwd':'中文'}")
            << QByteArray("POST") << QStringLiteral("/api/bdpan/extract") << QString();
    }

    void requestFraming()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, method);
        QFETCH(QString, requestPath);
        QFETCH(QString, query);

        m_server->enqueue(Response::json(json("{'ok':true}")));
        // Stays unset for an empty data column, which the client must treat differently from a set
        // but empty object.
        std::optional<QJsonObject> body;
        if (!data.isEmpty())
            body = object(data);
        test::run(m_api->call(path, body));

        const Request request = onlyRequest();
        QCOMPARE(request.method, method);
        QCOMPARE(request.path, requestPath);
        QCOMPARE(request.query, query);
        // The port belongs in the header because it is not the default one of HTTPS.
        QCOMPARE(request.header("host"), "localhost:" + QByteArray::number(m_server->port()));
        QCOMPARE(request.header("accept"), QByteArray("application/json"));
        QCOMPARE(request.header("cookie"), QByteArray()); // no session yet
        if (body) {
            // The whole list is compared, so a content type sent twice fails as well.
            QCOMPARE(request.headerValues("content-type"),
                     QList<QByteArray>{QByteArrayLiteral("application/json; charset=utf-8")});
            // Compared as parsed objects, so member order and spacing are free.
            QCOMPARE(object(request.body), *body);
            // For the row with {} the comparison above would also pass on a body that does not
            // parse, since object() turns that into an empty object; the first byte rules out an
            // empty body or leading bytes.
            QCOMPARE(request.body.startsWith('{'), true);
        } else {
            QCOMPARE(request.header("content-type"), QByteArray());
            QCOMPARE(request.body, QByteArray());
        }
    }

    // The rows fix the order of the checks: the body must parse as JSON, then be an object, then
    // the status must be 200 and ok must be the JSON value true. The first check that fails picks
    // the message.
    void answers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // An unset Outcome means success; a set one holding an empty string means a failure with
        // an empty message.
        QTest::addColumn<Outcome>("error");

        QTest::newRow("200 and ok true") << 200 << json("{'ok':true,'card':{'left':3}}") << Outcome();
        // The number 1 and the text 'true' do not count as true; there is no conversion.
        QTest::newRow("ok 1") << 200 << json("{'ok':1}") << Outcome(QStringLiteral("请求失败"));
        QTest::newRow("ok as text") << 200 << json("{'ok':'true'}") << Outcome(QStringLiteral("请求失败"));
        QTest::newRow("ok missing") << 200 << json("{'card':{}}") << Outcome(QStringLiteral("请求失败"));
        // The status alone makes this a failure, yet the error member still supplies the text.
        QTest::newRow("status 500 with ok true")
            << 500 << json("{'ok':true,'error':'x'}") << Outcome(QStringLiteral("x"));
        QTest::newRow("status 201 with ok true")
            << 201 << json("{'ok':true}") << Outcome(QStringLiteral("请求失败"));
        QTest::newRow("error message")
            << 403 << json("{'ok':false,'error':'卡密无效','code':7}") << Outcome(QStringLiteral("卡密无效"));
        QTest::newRow("numeric error")
            << 200 << json("{'ok':false,'error':42}") << Outcome(QStringLiteral("42"));
        // A null error counts as absent and gives the general message, unlike the empty string in
        // the next row, which is kept.
        QTest::newRow("null error") << 200 << json("{'ok':false,'error':null}")
                                    << Outcome(QStringLiteral("请求失败"));
        QTest::newRow("empty error stays empty")
            << 200 << json("{'ok':false,'error':''}") << Outcome(QString());
        QTest::newRow("top-level array")
            << 200 << json("[{'ok':true}]") << Outcome(QStringLiteral("服务响应格式无效"));
        QTest::newRow("top-level string")
            << 200 << json("'ok'") << Outcome(QStringLiteral("服务响应格式无效"));
        // The shape of the body is judged before the status: a 500 with a bare number reports the
        // format, not the general failure.
        QTest::newRow("top-level number, status 500")
            << 500 << QByteArray("5") << Outcome(QStringLiteral("服务响应格式无效"));
        QTest::newRow("empty body") << 200 << QByteArray() << Outcome(QStringLiteral("服务器返回了无效响应"));
        QTest::newRow("HTML page") << 502 << QByteArray("<html><body>Bad Gateway</body></html>")
                                   << Outcome(QStringLiteral("服务器返回了无效响应"));
        // One bad byte inside a string spoils the whole answer, although ok is true; it is not
        // replaced and passed on.
        QTest::newRow("invalid UTF-8")
            << 200 << json("{'ok':true,'name':'\xff'}") << Outcome(QStringLiteral("服务器返回了无效响应"));
        // The first value would be a valid success on its own, so anything after it has to be
        // noticed.
        QTest::newRow("two values") << 200 << json("{'ok':true} {}")
                                    << Outcome(QStringLiteral("服务器返回了无效响应"));
    }

    void answers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(Outcome, error);
        m_server->enqueue(Response::json(body, status));
        auto task = m_api->call(QStringLiteral("card/info"), QJsonObject());
        if (error) {
            // Tells "no failure" from "failure with an empty message", which failureOf cannot.
            const auto failure = test::runExpecting<ApiFailure>(std::move(task));
            QVERIFY(failure);
            QCOMPARE(failure->message, *error);
        } else {
            QCOMPARE(test::run(std::move(task)), object(body));
        }
        // A failed call is not repeated by the client itself.
        QCOMPARE(m_server->requests().size(), 1);
    }

    void redirectIsNotFollowed()
    {
        // The body would pass as a success, so the failure can come only from the status 302. The
        // count of one request shows that the location was not fetched.
        Response redirect = Response::json(json("{'ok':true}"), 302);
        redirect.headers.emplaceBack("location", "/api/bdpan/elsewhere");
        m_server->enqueue(redirect);
        QCOMPARE(failureOf(m_api->call(QStringLiteral("extract/latest"))), QStringLiteral("请求失败"));
        QCOMPARE(m_server->requests().size(), 1);
    }

    void bodyOfExactlyTheLimit()
    {
        QByteArray body = json("{'ok':true,'pad':''}");
        // The text is 20 bytes long with its pad empty. Position 18 lies between the two quotes of
        // pad, and 4194304 - 20 = 4194284 letters bring the body to exactly 4194304 bytes.
        body.insert(body.size() - 2, QByteArray(0x400000 - body.size(), 'a'));
        QCOMPARE(body.size(), 4194304);
        Response response = Response::json(body);
        // Two pieces of 1000000 and 3194304 bytes: each is under the limit, so the client has to
        // count their sum and still accept it.
        response.chunks = {body.left(1000000), body.mid(1000000)};
        response.body.clear();
        m_server->enqueue(response);
        const QJsonObject answer = test::run(m_api->call(QStringLiteral("extract/history")));
        QCOMPARE(answer.value(QStringLiteral("pad")).toString().size(), 0x400000 - 20);
    }

    // One byte beyond the limit is refused as soon as it arrives: the server declares a larger
    // body and then stalls, so a client that reads on would wait for its time-out instead.
    void bodyOverTheLimitStopsReading()
    {
        ApiTimings timings = testTimings();
        timings.callTimeout = 5s;
        startApi(timings);
        Response response = Response::json({});
        // Twice the limit of 4194304, so the body is still incomplete when the server stalls.
        response.headers.emplaceBack("content-length", "8388608");
        // 1000000 + 3194305 = 4194305 bytes, one more than the limit.
        response.chunks = {QByteArray(1000000, ' '), QByteArray(0x400000 + 1 - 1000000, ' ')};
        response.end = Response::End::stall;
        m_server->enqueue(response);
        QCOMPARE(failureOf(m_api->call(QStringLiteral("extract/history"))), QStringLiteral("接口响应过大"));

        // The stream was cancelled: the next call needs a connection of its own.
        m_server->enqueue(Response::json(json("{'ok':true}")));
        test::run(m_api->call(QStringLiteral("extract/history")));
        QCOMPARE(m_server->connectionCount(), 2);
    }

    void timeoutAbortsTheRequest()
    {
        ApiTimings timings = testTimings();
        timings.callTimeout = 100ms;
        startApi(timings);
        Response slow = Response::json(json("{'ok':true}"));
        // The answer is due 200 ms after the call has given up at 100 ms.
        slow.headDelay = 300ms;
        m_server->enqueue(slow);
        QCOMPARE(failureOf(m_api->call(QStringLiteral("extract/latest"))),
                 QStringLiteral("连接超时，请重试"));

        // Had the request run on, its connection would be idle again by now and be reused.
        QTest::qWait(400);
        m_server->enqueue(Response::json(json("{'ok':true}")));
        // A time-out given with the call replaces the client's 100 ms, which a new connection with
        // its TLS handshake might exceed.
        test::run(m_api->call(QStringLiteral("extract/latest"), std::nullopt, 10s));
        QCOMPARE(m_server->connectionCount(), 2);
    }

    void sessionCookie()
    {
        Response login = Response::json(json("{'ok':true,'card':{}}"));
        // The assignment replaces the whole header list. Four cookies arrive and two carry the
        // session's name, so both choosing by name and choosing the last are tested.
        login.headers = {{"set-cookie", "other=1; Path=/"},
                         {"set-cookie", "netdisk_session=first; Path=/; HttpOnly"},
                         {"set-cookie", "netdisk_session=second; Max-Age=0; Domain=elsewhere.example"},
                         {"set-cookie", "tracking=2"}};
        m_server->enqueue(login);
        // White space is removed wherever it stands, including the line break and the ideographic
        // space U+3000, letters become capitals and the hyphen stays: the result is ABCD-EF.
        test::run(m_api->login(QStringLiteral(" ab\ncd-\u3000ef ")));
        QCOMPARE(object(m_server->requests().at(0).body), object(json("{'code':'ABCD-EF'}")));
        // The last cookie of the name wins, its attributes do not matter.
        QCOMPARE(m_api->sessionCookie(), Outcome(QStringLiteral("netdisk_session=second")));

        // These four answers are used up in this order by the four calls below. The second and
        // third offer a new cookie but fail, one by ok false and one by status 500, and neither
        // may replace the session.
        m_server->enqueue(Response::json(json("{'ok':true}"))); // no cookie: the old one stays
        Response failed = Response::json(json("{'ok':false,'error':'x'}"));
        failed.headers = {{"set-cookie", "netdisk_session=third"}};
        m_server->enqueue(failed);
        Response wrongStatus = Response::json(json("{'ok':true}"), 500);
        wrongStatus.headers = {{"set-cookie", "netdisk_session=fourth"}};
        m_server->enqueue(wrongStatus);
        m_server->enqueue(Response::json(json("{'ok':true}")));

        test::run(m_api->call(QStringLiteral("extract/latest")));
        QCOMPARE(failureOf(m_api->call(QStringLiteral("extract/latest"))), QStringLiteral("x"));
        QCOMPARE(failureOf(m_api->call(QStringLiteral("other/path?x=1"))), QStringLiteral("请求失败"));
        test::run(m_api->call(QStringLiteral("extract/history")));
        QCOMPARE(m_api->sessionCookie(), Outcome(QStringLiteral("netdisk_session=second")));

        const QList<Request> requests = m_server->requests();
        QCOMPARE(requests.size(), 5);
        QCOMPARE(requests.at(0).headerValues("cookie"), QList<QByteArray>());
        // Request 3 would show a cookie taken from the ok false answer and request 4 one taken
        // from the status 500. Comparing the full list also shows that the cookies with other
        // names are not sent back.
        for (qsizetype i = 1; i < requests.size(); ++i)
            QCOMPARE(requests.at(i).headerValues("cookie"),
                     QList<QByteArray>{QByteArrayLiteral("netdisk_session=second")});
    }

    void closeDropsTheSession()
    {
        Response login = Response::json(json("{'ok':true,'card':{}}"));
        login.headers = {{"set-cookie", "netdisk_session=s"}};
        m_server->enqueue(login);
        test::run(m_api->login(QStringLiteral("abcd")));
        QVERIFY(m_api->sessionCookie());
        m_api->close();
        QCOMPARE(m_api->sessionCookie(), std::nullopt);
        // The limit of 1s is far below the call time-out of 10s, so the call has to fail by
        // itself, and the count below shows that nothing but the login reached the server.
        QVERIFY(test::runExpecting<NetworkFailure>(m_api->call(QStringLiteral("extract/latest")), 1s));
        QCOMPARE(m_server->requests().size(), 1);
    }

    void resolveQuery()
    {
        m_server->enqueue(Response::json(json("{'ok':true,'url':'https://d.localhost/file?sign=1'}")));
        const DirectLink link = test::run(m_api->resolve(QStringLiteral("t 1"), QStringLiteral("中/2")));
        QCOMPARE(link.url, QUrl(QStringLiteral("https://d.localhost/file?sign=1")));
        // The answer names no User-Agent, so the client's default is used.
        QCOMPARE(link.userAgent, QStringLiteral("pan.baidu.com"));
        const Request request = onlyRequest();
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.path, QStringLiteral("/api/bdpan/download"));
        // Values are form encoded: a space becomes a plus, the slash becomes %2F, and the Chinese
        // character its three UTF-8 bytes.
        QCOMPARE(request.query, QStringLiteral("tid=t+1&fid=%E4%B8%AD%2F2&link=1"));
    }

    // Qt reports some statuses as errors of its own (400 and 418 as an invalid operation, 407 as
    // proxy authentication); each one still ends with the service's text.
    void everyStatusCarriesTheServiceText_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");

        // Three rows for each of the 11 statuses, 33 in all: a text from the service, the general
        // message when it sends none, and a body that is not JSON.
        for (const int status : {400, 401, 403, 404, 407, 409, 418, 429, 500, 502, 503}) {
            QTest::addRow("%d with an error", status)
                << status << json("{'ok':false,'error':'服务说明'}") << QStringLiteral("服务说明");
            QTest::addRow("%d without an error", status)
                << status << json("{'ok':false}") << QStringLiteral("请求失败");
            QTest::addRow("%d without JSON", status)
                << status << QByteArray("Bad Request") << QStringLiteral("服务器返回了无效响应");
        }
    }

    void everyStatusCarriesTheServiceText()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        m_server->enqueue(Response::json(body, status));
        QCOMPARE(failureOf(m_api->call(QStringLiteral("extract/latest"))), error);
        // A second request would mean that the call was tried again, for instance to answer the
        // authentication request of a 401 or 407.
        QCOMPARE(m_server->requests().size(), 1);
    }

    // A refusal by the service while a link is resolved ends the job at once: the queue does not
    // retry an ApiFailure.
    void serviceRefusalOfALinkIsNotRetried_data()
    {
        QTest::addColumn<int>("status");
        for (const int status : {400, 407, 418, 500})
            QTest::addRow("%d", status) << status;
    }

    void serviceRefusalOfALinkIsNotRetried()
    {
        QFETCH(int, status);
        // A handler answers however many requests come, so a retry would get its answer and raise
        // the count checked below.
        m_server->setHandler([status](const Request &) {
            return Response::json(json("{'ok':false,'error':'链接已失效'}"), status);
        });
        DownloadTimings timings;
        // Keeps the wait before a retry tiny, so that one would happen within the test.
        timings.retryDelayUnit = 1ms;
        QTemporaryDir dir;
        DownloadQueue queue([this](const QString &tid, const QString &fid,
                                   StopSignal *stop) { return m_api->resolve(tid, fid, stop); },
                            [] {}, [](const QJsonObject &) {}, test::localSettings(m_server->url()), timings);
        // The queue takes ownership of the job and the test keeps a plain pointer, which it reads
        // before it closes the queue.
        DownloadJob *job = queue.add(std::make_unique<DownloadJob>(
            QStringLiteral("t"), QStringLiteral("f"), QStringLiteral("a.bin"), 10,
            dir.filePath(QStringLiteral("a.bin.part")), dir.filePath(QStringLiteral("a.bin"))));
        test::run(queue.idle());
        QCOMPARE(job->state(), DownloadState::failed);
        QCOMPARE(job->error(), std::optional(QStringLiteral("链接已失效")));
        QCOMPARE(m_server->requests().size(), 1);
        test::run(queue.close());
    }

    // An empty error column means that the link is accepted and its User-Agent is compared.
    void resolveChecksTheAnswer_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("userAgent");
        QTest::addColumn<QString>("error");

        QTest::newRow("service error")
            << json("{'ok':false,'error':'文件不存在'}") << QString() << QStringLiteral("文件不存在");
        // The host contains localhost but does not end with it. Other rows and tests show that
        // localhost itself and d.localhost are accepted.
        QTest::newRow("not on the storage domain")
            << json("{'ok':true,'url':'https://service.localhost.example/f'}") << QString()
            << QStringLiteral("服务未返回有效的百度 HTTPS 直链");
        // The longest value accepted; the next row is one unit longer and is refused rather than
        // cut.
        QTest::newRow("User-Agent of 256 units")
            << json("{'ok':true,'url':'https://localhost/f','required_headers':{'User-Agent':'") +
                   QByteArray(256, 'u') + json("'}}")
            << QString(256, u'u') << QString();
        QTest::newRow("User-Agent of 257 units")
            << json("{'ok':true,'url':'https://localhost/f','required_headers':{'User-Agent':'") +
                   QByteArray(257, 'u') + json("'}}")
            << QString() << QStringLiteral("下载请求头无效");
    }

    void resolveChecksTheAnswer()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, userAgent);
        QFETCH(QString, error);
        m_server->enqueue(Response::json(body));
        if (error.isEmpty()) {
            QCOMPARE(test::run(m_api->resolve(QStringLiteral("t"), QStringLiteral("f"))).userAgent,
                     userAgent);
        } else {
            const auto failure =
                test::runExpecting<ApiFailure>(m_api->resolve(QStringLiteral("t"), QStringLiteral("f")));
            QVERIFY(failure);
            QCOMPARE(failure->message, error);
        }
    }

    // Resolutions go to the service one at a time, in call order, and a failed one does not stop
    // the next.
    void resolutionsNeverOverlap()
    {
        int answered = 0;
        bool overlapped = false;
        // With the new request in the list, the earlier ones must all have been answered: when the
        // second arrives the list holds 2, so answered must be 1.
        connect(m_server.get(), &TestServer::requestReceived, this,
                [&] { overlapped = overlapped || m_server->requests().size() - 1 != answered; });
        m_server->setHandler([&](const Request &request) {
            ++answered;
            if (request.query.startsWith(u"tid=t2"))
                return Response::json(json("{'ok':false,'error':'链接已失效'}"));
            // The first six characters of the query, such as tid=t1, become the path of the link,
            // so each outcome shows which request it belongs to.
            return Response::json(json("{'ok':true,'url':'https://d.localhost/") +
                                  request.query.left(6).toUtf8() + json("'}"));
        });
        // Answers are held back so that all three calls are pending when the count is checked.
        m_server->hold(true);

        QList<QString> outcomes(3);
        // The lambda needs a name that outlives the calls: a suspended coroutine reaches its
        // captures through the lambda object. The index is a parameter and so is copied into the
        // coroutine.
        auto resolveInto = [&](int index) -> QCoro::Task<> {
            try {
                const DirectLink link =
                    co_await m_api->resolve(QStringLiteral("t%1").arg(index + 1), QStringLiteral("f"));
                outcomes[index] = link.url.path();
            } catch (const ApiFailure &failure) {
                outcomes[index] = failure.message;
            }
        };
        auto first = resolveInto(0);
        auto second = resolveInto(1);
        auto third = resolveInto(2);
        QTRY_COMPARE(m_server->requests().size(), 1);
        // Gives a second request that wrongly did not wait the time to arrive.
        QTest::qWait(50);
        QCOMPARE(m_server->requests().size(), 1); // the others wait for the first answer
        m_server->hold(false);
        // The third is the last in the chain, so once it ends the other two must have ended too.
        test::run(std::move(third));
        QVERIFY(first.isReady() && second.isReady());

        QCOMPARE(outcomes, (QList<QString>{QStringLiteral("/tid=t1"), QStringLiteral("链接已失效"),
                                           QStringLiteral("/tid=t3")}));
        QCOMPARE(m_server->requests().size(), 3);
        QVERIFY(!overlapped);
    }

    // Accepted are HTTPS addresses whose path is exactly one slash, without user information,
    // query or fragment.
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
        // QUrl tells an empty query from none, and a bare question mark or hash sign is refused as
        // well.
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
        // Strict parsing keeps QUrl from correcting the text before the client judges it.
        const QUrl root(address, QUrl::StrictMode);
        try {
            // For a refused address the constructor throws, so the checks after it run for
            // accepted ones.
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
        // Far below the call time-out of 10s, so this limit is the one that strikes.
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
        // The reverse of connectionTimeout: the call's 100 ms end before the connection's 10s, so
        // the result is an ApiFailure with the text for the user.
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
                // Copied out, because the caught exception does not outlive its handler.
                failure = error;
            }
            ended = true;
        };
        auto running = caller();
        // Waits until the TCP connection has reached the server, so that close meets a call that
        // is really under way. An accepted socket is no longer pending but remains a child of the
        // server, hence the two conditions.
        QTRY_VERIFY(silent.server.hasPendingConnections() ||
                    silent.server.findChildren<QTcpSocket *>().size());
        QVERIFY(!ended);
        // The waiting coroutine must run to its end inside this call, since no event loop runs
        // before the next check.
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
        // Both calls have to end during the destruction: one in its connection attempt and one
        // that has not started its request. Left suspended, they would wait on a client that no
        // longer exists.
        api.reset();
        QCOMPARE(failures, 2);
        QVERIFY(first.isReady());
        QVERIFY(second.isReady());
    }
};

// Provides a QCoreApplication, whose event loop drives sockets and timers without a display. The
// moc file is included below because the Q_OBJECT class is defined in this source file and not in
// a header.
QTEST_GUILESS_MAIN(TestNetdiskApi)
#include "test_netdiskapi.moc"
