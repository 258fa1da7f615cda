/*
 * Runs a NetdiskApi client against a local test server and checks how download reports are queued,
 * batched and sent. Before each test init() starts the server, sets its default answer and logs a
 * client in; tests that need other timings call startApi() and login() again. reportDownload()
 * fills the client's queue, the flush timer or flushReports() empties it into POST requests, and
 * the tests read those back from the server's request list. Two members updated by the server's
 * callbacks show whether batches ever overlapped.
 */
#include "api/netdiskapi.h"
#include "coro.h"
#include "errors.h"
#include "quotedjson.h"
#include "testserver.h"
#include "testsettings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <memory>

using namespace std::chrono_literals;
using namespace quarlo;
using test::json;
using test::Request;
using test::Response;
using test::TestServer;

namespace {

// Apart from run_id and seq the records are alike, so the tests tell them apart by run_id. The
// version field seen in sent records is added by the client.
QJsonObject record(const QString &runId, int seq = 1)
{
    QJsonObject record;
    record.insert(QStringLiteral("tid"), QStringLiteral("t1"));
    record.insert(QStringLiteral("fid"), QStringLiteral("42"));
    record.insert(QStringLiteral("run_id"), runId);
    record.insert(QStringLiteral("seq"), seq);
    record.insert(QStringLiteral("bytes"), 1024);
    record.insert(QStringLiteral("duration_ms"), 15);
    record.insert(QStringLiteral("status"), QStringLiteral("downloading"));
    record.insert(QStringLiteral("platform"), QStringLiteral("windows"));
    return record;
}

QString runId(int index)
{
    // Pads to three digits: runId(7) is "run007".
    return QStringLiteral("run%1").arg(index, 3, 10, QLatin1Char('0'));
}

} // namespace

class TestTelemetry : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestServer> m_server;
    std::unique_ptr<NetdiskApi> m_api;
    int m_answered = 0;        // telemetry batches the server has answered
    bool m_overlapped = false; // a batch arrived before the one before it was answered

    // A client whose flush timer fires after `reportDelay` (long: only explicit flushes send).
    void startApi(std::chrono::milliseconds reportDelay, std::chrono::milliseconds batchTimeout = 10s)
    {
        ApiTimings timings;
        timings.reportDelay = reportDelay;
        timings.telemetryTimeout = batchTimeout;
        // Ends the old client before the new one is built; the assignment alone would keep both
        // alive for a moment. The new client has no session, so callers follow with login().
        m_api.reset();
        m_api = std::make_unique<NetdiskApi>(m_server->url(), test::localSettings(m_server->url()), timings);
    }

    void login()
    {
        // Queued before the login is sent, or the handler would answer it without a cookie. The
        // client sends this cookie back with its batches.
        Response answer = Response::json(json("{'ok':true,'card':{}}"));
        answer.headers = {{"set-cookie", "netdisk_session=s1"}};
        m_server->enqueue(answer);
        test::run(m_api->login(QStringLiteral("CARD")));
    }

    QList<Request> batchRequests() const
    {
        QList<Request> batches;
        for (const Request &request : m_server->requests()) {
            if (request.path == u"/api/bdpan/download/telemetry")
                batches.append(request);
        }
        return batches;
    }

    // The records of each batch sent so far.
    QList<QJsonArray> batches() const
    {
        QList<QJsonArray> result;
        for (const Request &request : batchRequests())
            result.append(
                QJsonDocument::fromJson(request.body).object().value(QStringLiteral("reports")).toArray());
        return result;
    }

    static QStringList runIds(const QJsonArray &batch)
    {
        QStringList ids;
        for (const QJsonValue &entry : batch)
            ids.append(entry.toObject().value(QStringLiteral("run_id")).toString());
        return ids;
    }

private Q_SLOTS:
    void init()
    {
        m_server = std::make_unique<TestServer>();
        QVERIFY(m_server->listen());
        m_answered = 0;
        m_overlapped = false;
        // The arriving batch is already in the request list, hence the minus one: when the third
        // arrives, two must have been answered. Once set, the flag stays set, so a later orderly
        // batch cannot hide an overlap.
        connect(m_server.get(), &TestServer::requestReceived, this, [this] {
            if (m_server->requests().constLast().path == u"/api/bdpan/download/telemetry")
                m_overlapped = m_overlapped || batchRequests().size() - 1 != m_answered;
        });
        // Answers what finds no queued response. Queued answers, such as the login's, are not
        // counted, so m_overlapped means something only in tests whose batches are all answered
        // here.
        m_server->setHandler([this](const Request &) {
            ++m_answered;
            return Response::json(json("{'ok':true}"));
        });
        startApi(20ms);
        login();
    }

    void cleanup()
    {
        // The client ends before the server it talks to.
        m_api.reset();
        m_server.reset();
    }

    void recordsGoOutTogetherInFirstReportedOrder()
    {
        const QList<QJsonObject> records{record(QStringLiteral("c")), record(QStringLiteral("a")),
                                         record(QStringLiteral("b"))};
        for (const QJsonObject &entry : records)
            m_api->reportDownload(entry);
        QTRY_COMPARE(batchRequests().size(), 1);
        // Well past the 20 ms flush delay, so a second batch or a repeat of the first would have
        // shown by now.
        QTest::qWait(50);
        QCOMPARE(batchRequests().size(), 1);

        const Request request = batchRequests().first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.header("cookie"), QByteArray("netdisk_session=s1"));
        const QJsonArray batch = batches().first();
        QCOMPARE(runIds(batch), (QStringList{QStringLiteral("c"), QStringLiteral("a"), QStringLiteral("b")}));
        for (qsizetype i = 0; i < batch.size(); ++i) {
            QJsonObject expected = records.at(i);
            expected.insert(QStringLiteral("version"), QStringLiteral("1.1.8+15"));
            QCOMPARE(batch.at(i).toObject(), expected);
        }
        QCOMPARE(m_api->pendingReportCount(), 0);
    }

    void laterRecordReplacesTheWaitingOneInPlace()
    {
        m_api->reportDownload(record(QStringLiteral("a"), 1));
        m_api->reportDownload(record(QStringLiteral("b"), 1));
        // Has the run id of the first report and takes over its place at the front, so two records
        // wait, not three. The event loop has not run since the first report, so the timer cannot
        // have sent anything yet.
        m_api->reportDownload(record(QStringLiteral("a"), 2));
        QCOMPARE(m_api->pendingReportCount(), 2);
        QTRY_COMPARE(batchRequests().size(), 1);
        const QJsonArray batch = batches().first();
        QCOMPARE(runIds(batch), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
        QCOMPARE(batch.at(0).toObject().value(QStringLiteral("seq")).toInt(), 2);
    }

    void batchesOfAtMost128OneAfterAnother()
    {
        // With an hour's delay the timer stays out of it: the single flushReports() below must
        // send all 300 records itself, as 128 + 128 + 44.
        startApi(1h);
        login();
        for (int i = 0; i < 300; ++i)
            m_api->reportDownload(record(runId(i)));
        test::run(m_api->flushReports());

        const QList<QJsonArray> sent = batches();
        QCOMPARE(sent.size(), 3);
        QCOMPARE(sent.at(0).size(), 128);
        QCOMPARE(sent.at(1).size(), 128);
        QCOMPARE(sent.at(2).size(), 44);
        QStringList all;
        for (const QJsonArray &batch : sent)
            all += runIds(batch);
        QStringList expected;
        for (int i = 0; i < 300; ++i)
            expected.append(runId(i));
        QCOMPARE(all, expected);
        QVERIFY(!m_overlapped);
    }

    void failedBatchIsDropped_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<std::chrono::milliseconds>("headDelay");
        QTest::newRow("service error") << 500 << std::chrono::milliseconds(0);
        // The status is a good one here; the failure comes from the 5 s head delay, which outlasts
        // the 1 s batch time-out set in the test.
        QTest::newRow("time-out") << 200 << std::chrono::milliseconds(5000);
    }

    void failedBatchIsDropped()
    {
        QFETCH(int, status);
        QFETCH(std::chrono::milliseconds, headDelay);
        startApi(1h, 1s); // the time-out of every batch, the later one's too
        login();
        Response failure = Response::json(json("{'ok':false,'error':'busy'}"), status);
        failure.headDelay = headDelay;
        // Queued after login() has used its own answer, so that this one meets the first batch.
        // The second batch falls to the handler and succeeds.
        m_server->enqueue(failure);

        m_api->reportDownload(record(QStringLiteral("lost")));
        test::run(m_api->flushReports()); // completes, without an error
        QCOMPARE(m_api->pendingReportCount(), 0);

        m_api->reportDownload(record(QStringLiteral("later")));
        test::run(m_api->flushReports());
        const QList<QJsonArray> sent = batches();
        QCOMPARE(sent.size(), 2);
        QCOMPARE(runIds(sent.at(1)), QStringList{QStringLiteral("later")});
    }

    void nothingIsKeptWithoutASession()
    {
        // Never logged in, so its report is discarded at once, and a flush with nothing to send
        // still completes.
        NetdiskApi loggedOut(m_server->url(), test::localSettings(m_server->url()));
        loggedOut.reportDownload(record(QStringLiteral("a")));
        QCOMPARE(loggedOut.pendingReportCount(), 0);
        test::run(loggedOut.flushReports());

        m_api->reportDownload(record(QStringLiteral("b")));
        QCOMPARE(m_api->pendingReportCount(), 1);
        m_api->close(); // drops the waiting record
        QCOMPARE(m_api->pendingReportCount(), 0);
        m_api->reportDownload(record(QStringLiteral("c")));
        QCOMPARE(m_api->pendingReportCount(), 0);
        test::run(m_api->flushReports());
        QTest::qWait(60); // past the flush delay
        QCOMPARE(batchRequests().size(), 0);
    }

    void flushDuringABatchWaitsThenSendsTheRest()
    {
        startApi(1h);
        login();
        // Held only after login(), which needs its answer. From here the first batch reaches the
        // server but stays unanswered.
        m_server->hold(true);
        m_api->reportDownload(record(QStringLiteral("first")));
        auto first = m_api->flushReports();
        QTRY_COMPARE(batchRequests().size(), 1);

        m_api->reportDownload(record(QStringLiteral("second")));
        bool secondDone = false;
        // A named local, because the coroutine reaches its captures through the lambda object,
        // which must outlive it; a temporary would be gone once the coroutine is suspended.
        auto flushAgain = [&]() -> QCoro::Task<> {
            co_await m_api->flushReports();
            secondDone = true;
        };
        auto second = flushAgain();
        QCOMPARE(m_api->pendingReportCount(), 1); // not taken out while the first batch is in flight
        QTest::qWait(50);
        QVERIFY(!secondDone);
        QCOMPARE(batchRequests().size(), 1); // no second batch while the first is in flight

        m_server->hold(false);
        test::run(std::move(second));
        // The second flush had to wait for the first batch's answer, so the first flush must be
        // complete too.
        QVERIFY(first.isReady());
        const QList<QJsonArray> sent = batches();
        QCOMPARE(sent.size(), 2);
        QCOMPARE(runIds(sent.at(0)), QStringList{QStringLiteral("first")});
        QCOMPARE(runIds(sent.at(1)), QStringList{QStringLiteral("second")});
        QVERIFY(!m_overlapped);
    }

    void runIdMustBeText()
    {
        // A number as run_id is refused with an exception, not turned into "5", and leaves nothing
        // in the queue.
        QJsonObject numbered = record(QStringLiteral("x"));
        numbered.insert(QStringLiteral("run_id"), 5);
        QVERIFY_THROWS_EXCEPTION(InvalidArgument, m_api->reportDownload(numbered));
        QCOMPARE(m_api->pendingReportCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestTelemetry)
#include "test_telemetry.moc"
