// The queue over the network: retries, pause, cancel, shutdown, many jobs at once, telemetry.
#include "async/workpool.h"
#include "async/workthread.h"
#include "diskgate.h"
#include "download/disk/partfile.h"
#include "download/wire/bodypump.h"
#include "downloadharness.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <array>
#include <atomic>
#include <thread>
#ifdef Q_OS_LINUX
#include <sys/resource.h>
#include <sys/xattr.h>
#endif

using namespace quarlo;
using namespace quarlo::test;

namespace {

constexpr qint64 fileSize = 4000;
const QByteArray file = content(fileSize);

// Serves the file honouring ranges, slowly enough to act on a job while its body arrives.
TestServer::Handler slowly(int pieces = 40, std::chrono::milliseconds interval = 25ms)
{
    return [=](const Request &request) { return chunked(Response::bytes(file, request), pieces, interval); };
}

Response busy()
{
    Response response;
    response.status = 503;
    return response;
}

// Serves the file honouring ranges; a range from its end gets what storage servers answer.
Response wholeOr416(const Request &request)
{
    if (request.header("range") == "bytes=" + QByteArray::number(fileSize) + '-') {
        Response response;
        response.status = 416;
        response.headers.emplaceBack("content-range", "bytes */" + QByteArray::number(fileSize));
        response.body = "Requested Range Not Satisfiable";
        return response;
    }
    return Response::bytes(file, request);
}

#ifdef Q_OS_LINUX
// The durable length recorded with a temporary file.
void setRecord(const QString &part, const QByteArray &value)
{
    QCOMPARE(::setxattr(QFile::encodeName(part).constData(), "user.quarlo.durable", value.constData(),
                        size_t(value.size()), 0),
             0);
}

qint64 recordOf(const QString &part)
{
    QByteArray value(8192, '\0');
    const ssize_t length = ::getxattr(QFile::encodeName(part).constData(), "user.quarlo.durable",
                                      value.data(), size_t(value.size()));
    if (length < 0)
        return -1;
    const std::optional<PartRecord> record = PartRecord::decode(value.first(length));
    return record ? record->durable : -2;
}
#endif

#ifdef Q_OS_LINUX
// The process's threads by name, as the system lists them.
QHash<QString, int> threadsByName()
{
    QHash<QString, int> names;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly))
            ++names[QString::fromUtf8(comm.readAll().trimmed())];
    }
    return names;
}
#endif

const QString partInUse = QStringLiteral("临时文件正被另一个下载任务写入，已停止以避免文件损坏");

} // namespace

Q_DECLARE_METATYPE(DownloadState)
Q_DECLARE_METATYPE(DiskStep)

class TestDownloadNetwork : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void retriesWithNoticesAndDelaysThenSucceeds()
    {
        DownloadTimings timings = fastTimings();
        timings.retryDelayUnit = 50ms;
        DownloadHarness harness(timings);
        harness.server.enqueue(busy());
        harness.server.enqueue(busy());
        harness.server.setHandler([](const Request &request) { return Response::bytes(file, request); });
        QElapsedTimer clock;
        clock.start();
        QList<qint64> arrivals;
        connect(&harness.server, &TestServer::requestReceived, this, [&] { arrivals << clock.elapsed(); });
        QList<std::optional<QString>> errorLines;
        harness.onChange = [&] {
            const auto &error = harness.queue->jobs().constFirst()->error();
            if (errorLines.isEmpty() || errorLines.constLast() != error)
                errorLines << error;
        };

        DownloadJob *job = harness.download(fileSize);
        QCOMPARE(job->state(), DownloadState::done);
        QCOMPARE(errorLines,
                 (QList<std::optional<QString>>{std::nullopt, QStringLiteral("连接中断，正在第 1 次重试"),
                                                QStringLiteral("连接中断，正在第 2 次重试"), std::nullopt}));
        QCOMPARE(arrivals.size(), 3);
        QVERIFY(arrivals.at(1) - arrivals.at(0) >= 50);
        QVERIFY(arrivals.at(2) - arrivals.at(1) >= 100);
        QCOMPARE(sha256(fileContent(harness.target())), sha256(file));
    }

    void pauseDuringTheBodyKeepsEveryByte()
    {
        DownloadHarness harness;
        harness.server.setHandler(slowly());
        DownloadJob *job = harness.add(fileSize);
        QTRY_VERIFY(job->received() >= 1000);
        harness.queue->pause(*job);
        QCOMPARE(job->state(), DownloadState::paused);
        QCOMPARE(job->speed(), 0.0);
        QVERIFY(!job->activeConnection()); // the attempt has unwound at once
        run(harness.queue->idle());
        QCOMPARE(job->state(), DownloadState::paused); // the aborted attempt did not mark it failed
        QVERIFY(!job->error());
        const qint64 kept = job->received();
        QCOMPARE(fileContent(harness.part()), file.left(kept));
        QCOMPARE(harness.reportsOf(*job).constLast().value(QStringLiteral("status")).toString(),
                 QStringLiteral("paused"));

        harness.queue->resume(*job);
        run(harness.queue->idle());
        QCOMPARE(job->state(), DownloadState::done);
        QCOMPARE(harness.server.requests().constLast().header("range"),
                 "bytes=" + QByteArray::number(kept) + '-');
        QCOMPARE(sha256(fileContent(harness.target())), sha256(file));
        QCOMPARE(job->transferred(), fileSize);
    }

    void cancelledJobCanBeQueuedAgainAndResumes()
    {
        DownloadHarness harness;
        harness.server.setHandler(slowly());
        DownloadJob *first = harness.add(fileSize);
        QTRY_VERIFY(first->received() >= 1000);
        harness.queue->cancel(*first);
        QCOMPARE(first->state(), DownloadState::cancelled);
        run(harness.queue->idle());
        const qint64 kept = QFileInfo(harness.part()).size();
        QCOMPARE(kept, first->received());

        DownloadJob *second = harness.add(fileSize);
        QVERIFY(second && second != first);
        run(harness.queue->idle());
        QCOMPARE(first->state(), DownloadState::cancelled);
        QCOMPARE(second->state(), DownloadState::done);
        QCOMPARE(harness.server.requests().constLast().header("range"),
                 "bytes=" + QByteArray::number(kept) + '-');
        QCOMPARE(second->transferred(), fileSize - kept);
        QCOMPARE(sha256(fileContent(harness.target())), sha256(file));
    }

    void closePausesRunningTransfers()
    {
        DownloadHarness harness;
        harness.server.setHandler(slowly());
        DownloadJob *first = harness.add(fileSize, QStringLiteral("1"));
        DownloadJob *second = harness.add(fileSize, QStringLiteral("2"));
        QTRY_VERIFY(first->received() > 0 && second->received() > 0);
        run(harness.queue->close());
        for (const DownloadJob *job : {first, second}) {
            QCOMPARE(job->state(), DownloadState::paused);
            QVERIFY(!job->activeConnection());
            QCOMPARE(harness.reportsOf(*job).constLast().value(QStringLiteral("status")).toString(),
                     QStringLiteral("paused"));
        }
        QVERIFY(!harness.add(fileSize, QStringLiteral("3")));
        const qsizetype requests = harness.server.requests().size();
        harness.queue->resume(*first); // nothing starts after the shutdown
        QTest::qWait(50);
        QCOMPARE(harness.server.requests().size(), requests);
    }

    void moreJobsThanConnectionsPerHostRunAtOnce()
    {
        constexpr int jobs = 8; // Qt allows 6 connections per host and client
        DownloadHarness harness;
        harness.server.setHandler([](const Request &request) { return Response::bytes(file, request); });
        harness.server.hold(true);
        for (int i = 0; i < jobs; ++i)
            harness.add(fileSize, QString::number(i));
        QTRY_COMPARE(harness.server.requests().size(), jobs); // every request is out before any answer
        QCOMPARE(harness.server.connectionCount(), jobs);
        harness.server.hold(false);
        run(harness.queue->idle());
        for (int i = 0; i < jobs; ++i) {
            QCOMPARE(harness.queue->jobs().at(i)->state(), DownloadState::done);
            QCOMPARE(sha256(fileContent(harness.target(QString::number(i)))), sha256(file));
        }
    }

    void telemetryWhileRunningAndAtTheEnd()
    {
        DownloadTimings timings = fastTimings();
        timings.samplePeriod = 40ms;
        DownloadHarness harness(timings);
        harness.server.setHandler(slowly(10, 40ms));
        DownloadJob *job = harness.download(fileSize);
        QCOMPARE(job->state(), DownloadState::done);

        const QList<QJsonObject> records = harness.reportsOf(*job);
        QVERIFY(records.size() >= 2);
        qint64 bytes = 0;
        for (int i = 0; i < records.size(); ++i) {
            const QJsonObject &record = records.at(i);
            QCOMPARE(record.keys(),
                     (QStringList{QStringLiteral("bytes"), QStringLiteral("duration_ms"),
                                  QStringLiteral("fid"), QStringLiteral("platform"), QStringLiteral("run_id"),
                                  QStringLiteral("seq"), QStringLiteral("status"), QStringLiteral("tid")}));
            QCOMPARE(record.value(QStringLiteral("tid")).toString(), QStringLiteral("1"));
            QCOMPARE(record.value(QStringLiteral("fid")).toString(), QStringLiteral("1"));
            QCOMPARE(record.value(QStringLiteral("seq")).toInteger(), i + 1);
            QCOMPARE(record.value(QStringLiteral("platform")).toString(), QStringLiteral("windows"));
            QVERIFY(record.value(QStringLiteral("duration_ms")).toInteger() >= 1);
            QVERIFY(record.value(QStringLiteral("bytes")).toInteger() >= std::max<qint64>(bytes, 1));
            bytes = record.value(QStringLiteral("bytes")).toInteger();
            const bool last = i == records.size() - 1;
            QCOMPARE(record.value(QStringLiteral("status")).toString(),
                     last ? QStringLiteral("done") : QStringLiteral("downloading"));
        }
        QCOMPARE(bytes, fileSize);
        QCOMPARE(job->reportSeq(), records.size());
    }

    void speedUpdatesAreSpacedByTheWindow()
    {
        DownloadTimings timings = fastTimings();
        timings.speedWindow = 100ms;
        DownloadHarness harness(timings);
        harness.server.setHandler(slowly(20, 20ms));
        QElapsedTimer clock;
        clock.start();
        QList<qint64> updates;
        double lastSpeed = 0;
        harness.onChange = [&] {
            const double speed = harness.queue->jobs().constFirst()->speed();
            if (speed > 0 && speed != lastSpeed)
                updates << clock.elapsed();
            lastSpeed = speed;
        };
        // A speed update is told as progress of its job, and only bytes and speed moved then.
        int progressEvents = 0;
        harness.queue->setJobListener([&](const DownloadJob &job, JobChange change) {
            if (change != JobChange::progress)
                return;
            ++progressEvents;
            QCOMPARE(&job, harness.queue->jobs().constFirst());
            QCOMPARE(job.state(), DownloadState::downloading);
            QCOMPARE(job.phase(), DownloadPhase::transferring);
            QVERIFY(job.speed() > 0);
        });
        harness.download(fileSize);
        QVERIFY(!updates.isEmpty());
        for (int i = 1; i < updates.size(); ++i)
            QVERIFY(updates.at(i) - updates.at(i - 1) >= 99);
        QVERIFY(progressEvents >= updates.size());
        harness.queue->setJobListener({});
    }

    // The disk work runs on the attempt's writer thread; the test holds it at one step and acts
    // on the job meanwhile. What the row shows in the end is what is on the disk, and the run ends
    // only once the writer has closed the file.
    void stopDuringDiskWork_data()
    {
        QTest::addColumn<DiskStep>("step");
        QTest::addColumn<QString>("actions"); // p: pause, c: cancel, r: resume
        QTest::addColumn<DownloadState>("after");
        QTest::newRow("write: pause") << DiskStep::write << QStringLiteral("p") << DownloadState::paused;
        QTest::newRow("write: cancel") << DiskStep::write << QStringLiteral("c") << DownloadState::cancelled;
        QTest::newRow("sync: pause") << DiskStep::sync << QStringLiteral("p") << DownloadState::paused;
        QTest::newRow("sync: cancel") << DiskStep::sync << QStringLiteral("c") << DownloadState::cancelled;
        QTest::newRow("sync: pause, cancel, resume")
            << DiskStep::sync << QStringLiteral("pcr") << DownloadState::cancelled;
        QTest::newRow("sync: pause, resume, pause")
            << DiskStep::sync << QStringLiteral("prp") << DownloadState::paused;
        QTest::newRow("sync: pause, resume") << DiskStep::sync << QStringLiteral("pr") << DownloadState::done;
        // Once the rename is under way the file is done, whatever is asked meanwhile.
        QTest::newRow("rename: pause") << DiskStep::rename << QStringLiteral("p") << DownloadState::done;
        QTest::newRow("rename: cancel") << DiskStep::rename << QStringLiteral("c") << DownloadState::done;
    }

    void stopDuringDiskWork()
    {
        QFETCH(DiskStep, step);
        QFETCH(QString, actions);
        QFETCH(DownloadState, after);
        DownloadHarness harness;
        // A write is held while the body still arrives; the sync and the rename once it is whole.
        harness.server.setHandler(step == DiskStep::write ? slowly(10, 30ms)
                                                          : TestServer::Handler(wholeOr416));
        DiskGate gate;
        gate.hold(step);
        const auto release = qScopeGuard([&] { gate.release(); });
        harness.queue->setDiskHook(std::ref(gate));

        DownloadJob *job = harness.add(fileSize);
        QTRY_VERIFY(gate.isHeld());
        QCOMPARE(job->state(), DownloadState::downloading);
        for (const QChar action : actions) {
            if (action == u'p')
                harness.queue->pause(*job);
            else if (action == u'c')
                harness.queue->cancel(*job);
            else
                harness.queue->resume(*job);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QVERIFY(!job->activeConnection()); // nothing gone is left for the next action
        }
        bool idle = false;
        auto waiting = [](DownloadQueue *queue, bool *idle) -> QCoro::Task<> {
            co_await queue->idle();
            *idle = true;
        }(harness.queue.get(), &idle);
        QTest::qWait(30);
        QVERIFY(!idle); // the writer still holds the file
        gate.release();
        run(std::move(waiting));
        run(harness.queue->idle()); // a job resumed meanwhile starts once the old run has ended

        QCOMPARE(job->state(), after);
        const bool saved = after == DownloadState::done;
        QCOMPARE(QFileInfo::exists(harness.target()), saved);
        QCOMPARE(fileContent(saved ? harness.target() : harness.part()),
                 saved ? file : file.left(job->received()));
        if (saved)
            return;
        // The temporary file is free at once, and the download finishes from it.
        if (after == DownloadState::paused)
            harness.queue->resume(*job);
        else
            job = harness.add(fileSize);
        run(harness.queue->idle());
        QCOMPARE(job->error(), std::nullopt);
        QCOMPARE(job->state(), DownloadState::done);
        QCOMPARE(fileContent(harness.target()), file);
        QVERIFY(!QFileInfo::exists(harness.part()));
    }

#ifdef Q_OS_LINUX
    // The system makes no more threads (a stack below its least is refused the same way): the
    // attempt fails at once with a clear text, as a passing trouble, instead of waiting for ever
    // for a thread that never runs; resumed once threads can be had, the download goes on.
    void aThreadThatCannotStartFailsTheAttempt_data()
    {
        QTest::addColumn<bool>("reader"); // the body's reader (else the writer) cannot start
        QTest::newRow("writer") << false;
        QTest::newRow("body reader") << true;
    }

    void aThreadThatCannotStartFailsTheAttempt()
    {
        QFETCH(bool, reader);
        DownloadHarness harness;
        harness.server.setHandler(wholeOr416);
        const auto role = reader ? WorkThread::Role::bodyReader : WorkThread::Role::diskWriter;
        // The disk pool's threads of earlier downloads end after a while without work; a new one
        // is needed here.
        QTRY_COMPARE_WITH_TIMEOUT(WorkThread::count(role), 0, 5000);
        std::atomic<uint> &stackSize = WorkThread::stackSize[std::size_t(role)];
        const auto restore = qScopeGuard([&] { stackSize = 0; });
        stackSize = 1;

        DownloadJob *job = harness.download(fileSize);
        if (reader && bodiesOnLoop()) { // no reader thread to start
            QCOMPARE(job->state(), DownloadState::done);
            return;
        }
        QCOMPARE(job->state(), DownloadState::failed);
        QCOMPARE(job->error(), QStringLiteral("系统无法再创建线程，下载未能开始"));
        // Retried as a passing trouble: each retry's thread cannot start either (a reader's only once
        // the request is out).
        QCOMPARE(harness.server.requests().size(), reader ? 3 : 0); // the attempt and its two retries
        stackSize = 0;
        harness.queue->resume(*job);
        run(harness.queue->idle());
        QCOMPARE(job->state(), DownloadState::done);
        QCOMPARE(fileContent(harness.target()), file);
    }
#endif

#ifdef Q_OS_LINUX
    // Thousands of small files at once keep the engine's threads within bounds of their own,
    // whatever the timing: every request is out before any answer, so that every body comes (and
    // wants a reader, in the run that reads bodies on threads; those beyond the readers' bound are
    // read on the loop) and every file finishes its disk work at about the same time.
    void thousandsOfFilesKeepTheThreadsBounded()
    {
        rlimit files{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &files), 0);
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &files), 0);
        // A running job holds its socket and its file, the server two sockets for it.
        const int jobs = int(std::min<rlim_t>(2000, (files.rlim_cur - 256) / 4));
        QVERIFY2(jobs >= 500, qPrintable(QStringLiteral("%1 descriptors").arg(files.rlim_cur)));

        const QByteArray small = content(2000);
        // Thousands of handshakes with a server on the same loop take a while, longer under the
        // sanitizers: no attempt may time out and come again meanwhile.
        DownloadTimings timings = fastTimings();
        timings.openTimeout = timings.headTimeout = timings.chunkTimeout = 240s;
        DownloadHarness harness(timings);
        // Each body in two pieces: its reader lives until the second comes.
        harness.server.setHandler(
            [&](const Request &request) { return chunked(Response::bytes(small, request), 2, 20ms); });
        const int before = threadsByName().size();
        QHash<QString, int> peak;
        std::array<int, WorkThread::roleCount> counted{};
        int peakTotal = 0;
        QHash<QString, int> atPeak;
        const auto sample = [&] {
            const QHash<QString, int> now = threadsByName();
            int total = 0;
            for (auto it = now.cbegin(); it != now.cend(); ++it) {
                peak[it.key()] = std::max(peak.value(it.key()), it.value());
                total += it.value();
            }
            // The engine's own count: a thread from its start until it has ended and is deleted.
            for (const auto role : {WorkThread::Role::bodyReader, WorkThread::Role::diskWriter,
                                    WorkThread::Role::tlsHandshake, WorkThread::Role::trustLoader}) {
                int &most = counted[std::size_t(role)];
                most = std::max(most, WorkThread::count(role));
            }
            if (total > peakTotal) {
                peakTotal = total;
                atPeak = now;
            }
        };
        QTimer sampler;
        connect(&sampler, &QTimer::timeout, sample);
        sampler.start(1);

        harness.server.hold(true);
        for (int i = 0; i < jobs; ++i)
            QVERIFY(harness.add(small.size(), QString::number(i)));
        QTRY_COMPARE_WITH_TIMEOUT(harness.server.requests().size(), jobs, 240000);
        harness.server.hold(false);
        run(harness.queue->idle());
        sample();

        int done = 0;
        for (const DownloadJob *job : harness.queue->jobs())
            done += job->state() == DownloadState::done;
        QCOMPARE(done, jobs);
        QCOMPARE(fileContent(harness.target(QString::number(jobs - 1))), small);
        QString names;
        for (auto it = atPeak.cbegin(); it != atPeak.cend(); ++it)
            names += QStringLiteral(" %1: %2").arg(it.key()).arg(it.value());
        const QString seen =
            QStringLiteral("%1 threads at the peak, %2 before;%3").arg(peakTotal).arg(before).arg(names);
        const auto most = [&](WorkThread::Role role, const QString &name) {
            return std::max(counted[std::size_t(role)], peak.value(name));
        };
        QVERIFY2(most(WorkThread::Role::diskWriter, QStringLiteral("disk writer")) <= WorkPool::diskThreads,
                 qPrintable(seen));
        QVERIFY2(most(WorkThread::Role::tlsHandshake, QStringLiteral("tls handshake")) <=
                     WorkPool::handshakeThreads,
                 qPrintable(seen));
        QVERIFY2(most(WorkThread::Role::bodyReader, QStringLiteral("body reader")) <= BodyPump::mostReaders,
                 qPrintable(seen));
        QVERIFY2(most(WorkThread::Role::trustLoader, QStringLiteral("trust loader")) <= 1, qPrintable(seen));
        QVERIFY2(peakTotal <= 64, qPrintable(seen));
        // The bounds were met, not merely not approached: the work came all at once.
        QCOMPARE(counted[std::size_t(WorkThread::Role::diskWriter)], WorkPool::diskThreads);
        if (!bodiesOnLoop())
            QCOMPARE(counted[std::size_t(WorkThread::Role::bodyReader)], BodyPump::mostReaders);
    }
#endif

#ifdef Q_OS_LINUX
    // With the default limit, a small body is read on the loop and needs no reader thread: when
    // none can be started, a body at the limit still arrives whole, and one a byte longer fails as
    // a reader that cannot start does.
    void aSmallBodyIsReadOnTheLoop_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("done");
        QTest::newRow("at the limit") << DownloadQueue::defaultLoopBodyLimit << true;
        QTest::newRow("past it") << DownloadQueue::defaultLoopBodyLimit + 1 << false;
    }

    void aSmallBodyIsReadOnTheLoop()
    {
        QFETCH(qint64, size);
        QFETCH(bool, done);
        const QByteArray small = content(size);
        DownloadHarness harness;
        harness.queue->setLoopBodyLimit(DownloadQueue::defaultLoopBodyLimit);
        harness.server.setHandler([&](const Request &request) { return Response::bytes(small, request); });
        std::atomic<uint> &stackSize = WorkThread::stackSize[std::size_t(WorkThread::Role::bodyReader)];
        const auto restore = qScopeGuard([&] { stackSize = 0; });
        stackSize = 1;

        DownloadJob *job = harness.download(size);
        if (done) {
            QCOMPARE(job->state(), DownloadState::done);
            QCOMPARE(fileContent(harness.target()), small);
        } else {
            QCOMPARE(job->state(), DownloadState::failed);
            QCOMPARE(job->error(), QStringLiteral("系统无法再创建线程，下载未能开始"));
        }
    }
#endif

#ifdef Q_OS_LINUX
    // After a power cut the temporary file may be longer than what reached the disk, its tail
    // zeros: the download resumes from the length last made durable, not from the file's.
    void aResumedFileAsksForWhatFollowsItsDurableLength()
    {
        DownloadHarness harness;
        harness.server.setHandler(wholeOr416);
        const qint64 durable = fileSize / 3;
        harness.writePart(file.left(durable) + QByteArray(fileSize / 3, '\0'));
        setRecord(harness.part(), QByteArray::number(durable));

        DownloadJob *job = harness.download(fileSize);
        QCOMPARE(job->state(), DownloadState::done);
        QCOMPARE(harness.server.requests().constFirst().header("range"),
                 "bytes=" + QByteArray::number(durable) + '-');
        QCOMPARE(fileContent(harness.target()), file);
    }

    // The growing file is flushed as it goes. A failed flush fails the attempt and cuts the file
    // back to the length last made durable, which `received` then shows and the next attempt
    // asks for.
    void aFailedFlushCutsTheFileBackToWhatIsDurable()
    {
        DownloadTimings timings = fastTimings();
        timings.flush = {1000, 1h};
        DownloadHarness harness(timings);
        harness.server.setHandler(slowly(10, 30ms));
        std::atomic<int> flushes = 0;
        harness.queue->setDiskHook([&flushes](DiskStep step) {
            if (step == DiskStep::flush && ++flushes == 2)
                throw FileFailure(QStringLiteral("Input/output error"));
        });

        DownloadJob *job = harness.download(fileSize);
        QCOMPARE(job->state(), DownloadState::failed);
        QCOMPARE(job->error(), QStringLiteral("Input/output error"));
        const qint64 durable = recordOf(harness.part());
        QVERIFY2(durable >= 1000 && durable < fileSize, qPrintable(QString::number(durable)));
        QCOMPARE(job->received(), durable);
        QCOMPARE(fileContent(harness.part()), file.left(durable));

        harness.queue->setDiskHook({});
        harness.server.setHandler(wholeOr416);
        harness.queue->resume(*job);
        run(harness.queue->idle());
        QCOMPARE(job->state(), DownloadState::done);
        QCOMPARE(harness.server.requests().constLast().header("range"),
                 "bytes=" + QByteArray::number(durable) + '-');
        QCOMPARE(fileContent(harness.target()), file);
    }

#endif

    // Another queue (another process alike) that tries to take the temporary file once it is
    // complete finds it busy: the lock lasts until the file has its final name.
    void theTemporaryFileStaysLockedUntilItIsRenamed()
    {
        DownloadHarness harness;
        harness.server.setHandler(wholeOr416);
        DiskGate gate;
        gate.hold(DiskStep::rename);
        const auto release = qScopeGuard([&] { gate.release(); });
        harness.queue->setDiskHook(std::ref(gate));

        DownloadJob *job = harness.add(fileSize);
        QTRY_VERIFY(gate.isHeld());
        JobFolder folder;
        folder.open(QFileInfo(harness.part()).absolutePath());
        PartFile other;
        QCOMPARE(other.openExisting(folder, QFileInfo(harness.part()).fileName()), PartFile::Open::busy);
        gate.release();
        run(harness.queue->idle());
        QCOMPARE(job->state(), DownloadState::done);
        QCOMPARE(fileContent(harness.target()), file);
        QVERIFY(!QFileInfo::exists(harness.part()));
    }

    // The disk holds the first write of a large body, so the buffers fill and the body waits for
    // them. A stop then ends the attempt at once, while the disk still holds; once it goes on,
    // the temporary file holds exactly what `received` says, and the download finishes from it.
    void stopWhileTheBodyWaitsForTheDisk_data()
    {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("pause") << false;
        QTest::newRow("cancel") << true;
    }

    void stopWhileTheBodyWaitsForTheDisk()
    {
        QFETCH(bool, cancel);
        DownloadHarness harness;
        const QByteArray big = content(6 * 1024 * 1024);
        harness.server.setHandler([&big](const Request &request) { return Response::bytes(big, request); });
        DiskGate gate;
        gate.hold(DiskStep::write);
        const auto release = qScopeGuard([&] { gate.release(); });
        harness.queue->setDiskHook(std::ref(gate));

        DownloadJob *job = harness.add(big.size());
        QTRY_VERIFY(gate.isHeld());
        QTest::qWait(100); // the body fills the buffers meanwhile
        if (cancel)
            harness.queue->cancel(*job);
        else
            harness.queue->pause(*job);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!job->activeConnection());
        QVERIFY(gate.isHeld());
        gate.release();
        run(harness.queue->idle());
        QCOMPARE(job->state(), cancel ? DownloadState::cancelled : DownloadState::paused);
        QVERIFY(job->received() < big.size());
        QCOMPARE(fileContent(harness.part()), big.left(job->received()));

        const qint64 kept = job->received();
        if (cancel)
            job = harness.add(big.size());
        else
            harness.queue->resume(*job);
        run(harness.queue->idle());
        QCOMPARE(job->state(), DownloadState::done);
        QCOMPARE(harness.server.requests().constLast().header("range"),
                 "bytes=" + QByteArray::number(kept) + '-');
        QCOMPARE(sha256(fileContent(harness.target())), sha256(big));
    }

    // A file that appears under the final name while the rename is under way is kept, and the
    // complete temporary file stays beside it; nothing is copied over it.
    void targetAppearingAtTheLastMomentIsKept()
    {
        DownloadHarness harness;
        harness.server.setHandler(wholeOr416);
        DiskGate gate;
        gate.hold(DiskStep::rename);
        const auto release = qScopeGuard([&] { gate.release(); });
        harness.queue->setDiskHook(std::ref(gate));
        DownloadJob *job = harness.add(fileSize);
        QTRY_VERIFY(gate.isHeld());
        {
            QFile other(harness.target());
            QVERIFY(other.open(QIODevice::WriteOnly));
            other.write("mine");
        }
        gate.release();
        run(harness.queue->idle());
        QCOMPARE(job->state(), DownloadState::failed);
        QCOMPARE(job->error(), std::optional(QStringLiteral("目标文件已存在，保留临时文件")));
        QCOMPARE(fileContent(harness.target()), QByteArray("mine"));
        QCOMPARE(fileContent(harness.part()), file);
    }

    // A disk slower than the network fills the writer's buffers; the socket is then read only as
    // they drain, and every byte still arrives once and in order.
    void slowDiskGetsEveryByteInOrder()
    {
        DownloadHarness harness;
        const QByteArray big = content(6 * 1024 * 1024);
        harness.server.setHandler([&big](const Request &request) { return Response::bytes(big, request); });
        std::atomic<int> writes = 0;
        harness.queue->setDiskHook([&writes](DiskStep step) {
            if (step == DiskStep::write && writes++ < 40)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
        DownloadJob *job = harness.download(big.size());
        QCOMPARE(job->error(), std::nullopt);
        QCOMPARE(job->state(), DownloadState::done);
        QCOMPARE(job->received(), big.size());
        QCOMPARE(job->transferred(), big.size());
        QCOMPARE(sha256(fileContent(harness.target())), sha256(big));
    }

    // Two queues (as in two running programs) never append to the same temporary file: the one
    // that comes second fails at once, is not retried, and leaves the file to the first.
    void oneWriterPerTemporaryFile_data()
    {
        QTest::addColumn<bool>("fileExists");
        QTest::newRow("while the first writes") << true;
        QTest::newRow("both before the first byte") << false;
    }

    void oneWriterPerTemporaryFile()
    {
        QFETCH(bool, fileExists);
        DownloadHarness harness;
        harness.server.setHandler(slowly(10, 20ms));
        int otherResolves = 0;
        DownloadQueue other(
            [&](const QString &, const QString &, StopSignal *) {
                ++otherResolves;
                return linkTo(harness.link, harness.userAgent);
            },
            [] {}, [](const QJsonObject &) {},
            localSettings(QUrl(QStringLiteral("https://localhost:1/")), harness.server.port()),
            fastTimings());
        other.setLoopBodyLimit(loopBodyLimit());
        const auto addTo = [&](DownloadQueue &queue) {
            return queue.add(std::make_unique<DownloadJob>(QStringLiteral("1"), QStringLiteral("1"),
                                                           QStringLiteral("file.bin"), fileSize,
                                                           harness.part(), harness.target()));
        };

        harness.server.hold(!fileExists); // both have looked for the file before either creates it
        DownloadJob *first = addTo(*harness.queue);
        if (fileExists)
            QTRY_VERIFY(first->received() > 0);
        DownloadJob *second = addTo(other);
        if (!fileExists) {
            QTRY_COMPARE(harness.server.requests().size(), 2);
            harness.server.hold(false);
        }
        run(other.idle());
        run(harness.queue->idle());

        // Without a file, the two writers' threads race to create it: either may come second.
        const bool firstWon = first->state() == DownloadState::done;
        QVERIFY(firstWon || !fileExists);
        DownloadJob *loser = firstWon ? second : first;
        QCOMPARE((firstWon ? first : second)->state(), DownloadState::done);
        QCOMPARE(loser->state(), DownloadState::failed);
        QCOMPARE(loser->error(), std::optional(partInUse));
        QCOMPARE(otherResolves, fileExists ? 0 : 1); // not retried
        QCOMPARE(harness.resolves, 1);
        QCOMPARE(loser->transferred(), 0);
        QCOMPARE(fileContent(harness.target()), file);
        run(other.close());
    }

    void destroyedQueueStopsItsTransfers()
    {
        // Contract broken on purpose: the queue goes away without close().
        DownloadHarness harness;
        harness.server.setHandler(slowly());
        DownloadJob *job = harness.add(fileSize);
        QTRY_VERIFY(job->received() > 0);
        const int changes = harness.changes;
        harness.queue.reset();
        QTest::qWait(100);
        QCOMPARE(harness.changes, changes);
        const qint64 kept = QFileInfo(harness.part()).size();
        QVERIFY(kept > 0 && kept < fileSize);
        QCOMPARE(fileContent(harness.part()), file.left(kept));
    }
};

QTEST_GUILESS_MAIN(TestDownloadNetwork)
#include "test_download_network.moc"
