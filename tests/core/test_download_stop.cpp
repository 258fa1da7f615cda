// Stopping downloads while their direct links are still being looked up, with the real service
// client and queue against a scripted link service whose answers are held.
#include "api/netdiskapi.h"
#include "async/stopsignal.h"
#include "coro.h"
#include "download/jobs/downloadqueue.h"
#include "quotedjson.h"
#include "testserver.h"
#include "testsettings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <memory>

using namespace std::chrono_literals;
using namespace quarlo;
using test::json;
using test::Request;
using test::Response;
using test::TestServer;

class TestDownloadStop : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestServer> m_server;
    std::unique_ptr<NetdiskApi> m_api;
    std::unique_ptr<DownloadQueue> m_queue;
    QTemporaryDir m_dir;
    // Links of these files are answered at once; every other lookup is held until the client
    // gives it up.
    QSet<QString> m_promptLinks;

    Response answer(const Request &request)
    {
        const QString fid = QUrlQuery(request.query).queryItemValue(QStringLiteral("fid"));
        if (request.path == u"/api/bdpan/card/info") {
            Response response = Response::json(json("{'ok':true,'card':{}}"));
            response.headers = {{"set-cookie", "netdisk_session=s1"}};
            return response;
        }
        if (request.path == u"/api/bdpan/download") {
            Response response =
                Response::json(json("{'ok':true,'url':'") +
                               m_server->url(QStringLiteral("/storage/") + fid).toEncoded() + json("'}"));
            if (!m_promptLinks.contains(fid))
                response.headDelay = 1h; // held: never answered within a test
            return response;
        }
        if (request.path.startsWith(u"/storage/")) {
            // A thousand bytes, then silence.
            Response response;
            response.chunks = {QByteArray(1000, 'x')};
            response.headers = {{"content-length", "1000000"}};
            response.contentLength = false;
            response.end = Response::End::stall;
            return response;
        }
        return Response::json(json("{'ok':true}"));
    }

    int lookupsOf(const QString &fid = QString()) const
    {
        int count = 0;
        for (const Request &request : m_server->requests()) {
            if (request.path == u"/api/bdpan/download" &&
                (fid.isEmpty() || QUrlQuery(request.query).queryItemValue(QStringLiteral("fid")) == fid))
                ++count;
        }
        return count;
    }

    QList<QJsonObject> telemetry() const
    {
        QList<QJsonObject> records;
        for (const Request &request : m_server->requests()) {
            if (request.path != u"/api/bdpan/download/telemetry")
                continue;
            const QJsonArray batch =
                QJsonDocument::fromJson(request.body).object().value(u"reports").toArray();
            for (const QJsonValue &record : batch)
                records.append(record.toObject());
        }
        return records;
    }

    QList<DownloadJob *> addJobs(int count)
    {
        QList<DownloadJob *> jobs;
        for (int i = 1; i <= count; ++i) {
            const QString target = m_dir.filePath(QStringLiteral("t-%1/f%1").arg(i));
            jobs.append(m_queue->add(
                std::make_unique<DownloadJob>(QStringLiteral("t"), QString::number(i), QStringLiteral("f"),
                                              1000000, target + QStringLiteral(".part"), target)));
        }
        return jobs;
    }

private Q_SLOTS:
    void init()
    {
        m_server = std::make_unique<TestServer>();
        QVERIFY(m_server->listen());
        m_server->setHandler([this](const Request &request) { return answer(request); });
        m_promptLinks.clear();
        ApiTimings apiTimings;
        apiTimings.reportDelay = 1h; // only the shutdown's flush sends
        const NetworkSettings settings = test::localSettings(m_server->url(), m_server->port());
        m_api = std::make_unique<NetdiskApi>(m_server->url(), settings, apiTimings);
        test::run(m_api->login(QStringLiteral("CARD")));
        DownloadTimings timings;
        timings.samplePeriod = 1h;
        NetdiskApi *api = m_api.get();
        m_queue = std::make_unique<DownloadQueue>(
            [api](const QString &tid, const QString &fid, StopSignal *stop) {
                return api->resolve(tid, fid, stop);
            },
            [] {}, [api](const QJsonObject &record) { api->reportDownload(record); }, settings, timings);
    }

    void cleanup()
    {
        if (m_queue)
            test::run(m_queue->close());
        m_queue.reset();
        m_api.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        m_server.reset();
    }

    // Two hundred files wait for their links behind one that the service is slow to give. The
    // shutdown (close the queue, send the telemetry) neither waits for that lookup nor sends any
    // other, and the telemetry of the files that were receiving goes out.
    void shutdownDoesNotWaitForQueuedLookups()
    {
        m_promptLinks = {QStringLiteral("1"), QStringLiteral("2")};
        const QList<DownloadJob *> jobs = addJobs(200);
        QTRY_COMPARE(jobs.at(0)->received(), 1000);
        QTRY_COMPARE(jobs.at(1)->received(), 1000);
        QTRY_COMPARE(lookupsOf(), 3); // the third is held; the rest wait in line behind it

        bool stopped = false;
        auto shutdown = [](DownloadQueue *queue, NetdiskApi *api, bool *stopped) -> QCoro::Task<> {
            co_await queue->close();
            co_await api->flushReports();
            *stopped = true;
        }(m_queue.get(), m_api.get(), &stopped);
        QTRY_VERIFY(stopped); // long before any held lookup would be answered
        for (const DownloadJob *job : jobs)
            QCOMPARE(job->state(), DownloadState::paused);
        QTest::qWait(50);
        QCOMPARE(lookupsOf(), 3);

        QStringList reported;
        for (const QJsonObject &record : telemetry()) {
            QCOMPARE(record.value(u"status").toString(), QStringLiteral("paused"));
            reported.append(record.value(u"fid").toString());
        }
        reported.sort();
        QCOMPARE(reported, (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
    }

    // A job that is paused or cancelled while it waits in line never asks for its link; one
    // paused while its lookup is in flight gives the lookup up, and the next in line goes ahead.
    void stoppedJobsDoNotAskForTheirLinks()
    {
        m_promptLinks = {QStringLiteral("4")};
        const QList<DownloadJob *> jobs = addJobs(5);
        QTRY_COMPARE(lookupsOf(), 1);
        m_queue->pause(*jobs.at(1));
        m_queue->cancel(*jobs.at(2));
        m_queue->pause(*jobs.at(0)); // its lookup is in flight and held
        QTRY_COMPARE(jobs.at(3)->received(), 1000);
        QTRY_COMPARE(lookupsOf(QStringLiteral("5")), 1);
        QCOMPARE(lookupsOf(QStringLiteral("1")), 1);
        QCOMPARE(lookupsOf(QStringLiteral("2")), 0);
        QCOMPARE(lookupsOf(QStringLiteral("3")), 0);
        QCOMPARE(jobs.at(0)->state(), DownloadState::paused);
        QCOMPARE(jobs.at(0)->error(), std::nullopt);
        QCOMPARE(jobs.at(2)->state(), DownloadState::cancelled);

        // Resumed, it asks again, in line behind the one still held.
        m_queue->resume(*jobs.at(1));
        m_queue->cancel(*jobs.at(4));
        QTRY_COMPARE(lookupsOf(QStringLiteral("2")), 1);
    }

    // The service client on its own: a stop that came while the lookup waited in line drops it,
    // and one that comes while it is in flight aborts it; either fails at once.
    void resolveHonoursItsStop()
    {
        StopSignal first;
        StopSignal second;
        auto resolveWith = [](NetdiskApi *api, StopSignal *stop, QString *outcome) -> QCoro::Task<> {
            try {
                co_await api->resolve(QStringLiteral("t"), QStringLiteral("9"), stop);
                *outcome = QStringLiteral("resolved");
            } catch (const std::exception &error) {
                *outcome = QString::fromUtf8(error.what());
            }
        };
        QString firstOutcome;
        QString secondOutcome;
        auto one = resolveWith(m_api.get(), &first, &firstOutcome);
        auto two = resolveWith(m_api.get(), &second, &secondOutcome);
        QTRY_COMPARE(lookupsOf(), 1);
        second.stop();
        QVERIFY(secondOutcome.isEmpty()); // still waiting in line
        first.stop();
        QCOMPARE(firstOutcome, QStringLiteral("Operation canceled"));
        QCOMPARE(secondOutcome, QStringLiteral("Operation canceled"));
        QTest::qWait(20);
        QCOMPARE(lookupsOf(), 1);

        // A stop that has already come sends nothing; without a stop, a lookup runs as before.
        QString thirdOutcome;
        test::run(resolveWith(m_api.get(), &first, &thirdOutcome));
        QCOMPARE(thirdOutcome, QStringLiteral("Operation canceled"));
        m_promptLinks = {QStringLiteral("9")};
        QCOMPARE(test::run(m_api->resolve(QStringLiteral("t"), QStringLiteral("9"))).url.path(),
                 QStringLiteral("/storage/9"));
        QCOMPARE(lookupsOf(), 2);
    }
};

QTEST_GUILESS_MAIN(TestDownloadStop)
#include "test_download_stop.moc"
