// The queue's state machine, with a scripted resolver in place of the service: every attempt ends
// at the resolver (with its scripted error) or right after it, so no network is involved.
#include "api/netdiskapi.h"
#include "coro.h"
#include "download/jobs/downloadqueue.h"
#include "errors.h"
#include "session/servicesession.h"
#include "testsettings.h"
#include "text/messages.h"

#include <QDir>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <functional>

using namespace std::chrono_literals;
using namespace quarlo;

namespace {

struct Script {
    // Each call first waits for `gate` while `held`, then throws `error` when set.
    bool held = false;
    Completion gate;
    std::function<std::exception_ptr()> error;
    int calls = 0;
    QList<qint64> callTimes;
    QList<std::optional<QString>> errorAtCall; // the first job's error line when the call began
    const DownloadQueue *queue = nullptr;
    QElapsedTimer clock;

    void hold()
    {
        held = true;
        gate = Completion();
    }
    void release()
    {
        held = false;
        gate.complete();
    }
};

// A plain coroutine rather than a capturing lambda: its frame must not refer to a closure that
// the queue owns, since the queue may go away while it waits.
QCoro::Task<DirectLink> scriptedResolve(Script *script)
{
    ++script->calls;
    script->callTimes << script->clock.elapsed();
    script->errorAtCall << script->queue->jobs().constFirst()->error();
    if (script->held) {
        const Completion gate = script->gate;
        co_await gate.wait();
    }
    if (script->error)
        std::rethrow_exception(script->error());
    co_return DirectLink{QUrl(QStringLiteral("https://elsewhere.invalid/file")), QStringLiteral("ua")};
}

using ErrorFactory = std::function<std::exception_ptr()>;

template <typename E> ErrorFactory raise(E error)
{
    return [error] { return std::make_exception_ptr(error); };
}

} // namespace

Q_DECLARE_METATYPE(ErrorFactory)
Q_DECLARE_METATYPE(DownloadState)
Q_DECLARE_METATYPE(QList<quarlo::FileEntry>)

namespace {

// One file of a share as the service lists it; size may be anything JSON holds.
FileEntry entry(const QString &fid, const QJsonValue &size)
{
    return FileEntry(QJsonObject{{QStringLiteral("fid"), fid},
                                 {QStringLiteral("name"), QString(QStringLiteral("f") + fid)},
                                 {QStringLiteral("size"), size}});
}

// What became of one file: "queued", or the refusal's name and, for an invalid entry, its reason.
QString outcomeText(const QueuedFile &file)
{
    if (!file.refusal)
        return file.job ? QStringLiteral("queued") : QStringLiteral("neither");
    switch (*file.refusal) {
    case QueuedFile::Refusal::alreadyQueued:
        return QStringLiteral("already queued");
    case QueuedFile::Refusal::queueClosed:
        return QStringLiteral("queue closed");
    case QueuedFile::Refusal::invalidEntry:
        return QStringLiteral("invalid: ") + file.reason;
    case QueuedFile::Refusal::notReached:
        return QStringLiteral("not reached");
    }
    return {};
}

} // namespace

class TestDownloadQueue : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<Script> m_script;
    int m_changes = 0;
    QList<QJsonObject> m_reports;
    std::unique_ptr<DownloadQueue> m_queue;
    const DownloadTimings m_timings{.retryDelayUnit = 40ms};

    std::unique_ptr<DownloadJob> job(const QString &fid, qint64 size = 10)
    {
        const QString target = m_dir.filePath(QStringLiteral("1-%1/file%1").arg(fid));
        return std::make_unique<DownloadJob>(QStringLiteral("1"), fid, QStringLiteral("file"), size,
                                             target + QStringLiteral(".part"), target);
    }

    void makeQueue(const DownloadTimings &timings)
    {
        m_queue = std::make_unique<DownloadQueue>(
            [this](const QString &, const QString &, StopSignal *) {
                return scriptedResolve(m_script.get());
            },
            [this] { ++m_changes; }, [this](const QJsonObject &record) { m_reports << record; },
            test::localSettings(QUrl(QStringLiteral("https://localhost:1/"))), timings);
        m_script->queue = m_queue.get();
    }

private Q_SLOTS:
    void init()
    {
        m_script = std::make_unique<Script>();
        m_script->clock.start();
        m_changes = 0;
        m_reports.clear();
        makeQueue(m_timings);
    }

    void cleanup()
    {
        if (m_queue)
            test::run(m_queue->close());
        m_queue.reset();
        QVERIFY(m_reports.isEmpty()); // no job here ever receives a body byte
    }

    void retryPolicy_data()
    {
        QTest::addColumn<ErrorFactory>("error");
        QTest::addColumn<int>("attempts");
        using Kind = NetworkFailure::Kind;
        QTest::newRow("socket") << raise(NetworkFailure(Kind::socket, QStringLiteral("Connection refused")))
                                << 3;
        QTest::newRow("protocol") << raise(NetworkFailure(Kind::protocol, QStringLiteral("Protocol error")))
                                  << 3;
        QTest::newRow("time-out") << raise(TimeoutFailure(QStringLiteral("timed out"))) << 3;
        QTest::newRow("retryable failure")
            << raise(DownloadFailure(QStringLiteral("百度暂时繁忙（503）"), true)) << 3;
        QTest::newRow("tls") << raise(NetworkFailure(Kind::tls, QStringLiteral("SSL handshake failed"))) << 1;
        QTest::newRow("other network")
            << raise(NetworkFailure(Kind::other, QStringLiteral("Operation canceled"))) << 1;
        QTest::newRow("service") << raise(ApiFailure(QStringLiteral("卡密已过期"))) << 1;
        QTest::newRow("file") << raise(FileFailure(QStringLiteral("Permission denied"))) << 1;
        QTest::newRow("final failure") << raise(DownloadFailure(QStringLiteral("下载响应编码异常"))) << 1;
        QTest::newRow("foreign") << raise(std::runtime_error("boom")) << 1;
    }

    void retryPolicy()
    {
        QFETCH(ErrorFactory, error);
        QFETCH(int, attempts);
        m_script->error = error;
        DownloadJob *added = m_queue->add(job(QStringLiteral("1")));
        test::run(m_queue->idle());

        QCOMPARE(m_script->calls, attempts);
        QCOMPARE(added->state(), DownloadState::failed);
        QString expected;
        try {
            std::rethrow_exception(error());
        } catch (...) {
            expected = currentErrorText();
        }
        QCOMPARE(added->error(), std::optional(expected));
        QCOMPARE(added->speed(), 0.0);
        if (attempts == 3) {
            QCOMPARE(m_script->errorAtCall.at(1), std::optional(QStringLiteral("连接中断，正在第 1 次重试")));
            QCOMPARE(m_script->errorAtCall.at(2), std::optional(QStringLiteral("连接中断，正在第 2 次重试")));
            QVERIFY(m_script->callTimes.at(1) - m_script->callTimes.at(0) >= 40);
            QVERIFY(m_script->callTimes.at(2) - m_script->callTimes.at(1) >= 80);
        }
        // Resuming clears the error line and starts a new run with a fresh retry count.
        m_script->calls = 0;
        m_script->hold();
        m_queue->resume(*added);
        QCOMPARE(added->state(), DownloadState::downloading);
        QVERIFY(!added->error());
        m_script->release();
        test::run(m_queue->idle());
        QCOMPARE(m_script->calls, attempts);
    }

    void refusedLinkIsNotRetried()
    {
        DownloadJob *added = m_queue->add(job(QStringLiteral("1")));
        test::run(m_queue->idle());
        QCOMPARE(m_script->calls, 1);
        QCOMPARE(added->state(), DownloadState::failed);
        QCOMPARE(added->error(), std::optional(QStringLiteral("已阻止非百度下载地址，不会转用本站中转")));
    }

    void addRefusesDuplicatesThenNegativeSizes()
    {
        m_script->hold();
        DownloadJob *first = m_queue->add(job(QStringLiteral("a")));
        QVERIFY(first);
        QCOMPARE(first->state(), DownloadState::downloading);
        QVERIFY(!m_queue->add(job(QStringLiteral("a"), -1))); // duplicate first: no error
        try {
            m_queue->add(job(QStringLiteral("b"), -1));
            QFAIL("a negative size was accepted");
        } catch (const InvalidArgument &error) {
            QCOMPARE(error.message, QStringLiteral("Invalid file size"));
        }
        QCOMPARE(m_queue->jobs().size(), 1);
        DownloadJob *empty = m_queue->add(job(QStringLiteral("b"), 0));
        QVERIFY(empty);

        m_queue->pause(*first);
        QVERIFY(!m_queue->add(job(QStringLiteral("a")))); // paused
        m_queue->cancel(*first);
        QVERIFY(!m_queue->add(job(QStringLiteral("a")))); // cancelled, but its run has not ended
        m_script->release();
        test::run(m_queue->idle());
        QCOMPARE(empty->state(), DownloadState::failed);
        QVERIFY(!m_queue->add(job(QStringLiteral("b")))); // failed

        m_script->hold();
        DownloadJob *again = m_queue->add(job(QStringLiteral("a")));
        QVERIFY(again && again != first);
        QCOMPARE(m_queue->jobs(), (QList<DownloadJob *>{first, empty, again}));
        QCOMPARE(again->state(), DownloadState::downloading);
        m_script->release();
    }

#ifdef Q_OS_LINUX
    // Jobs that wait for their links hold no thread: a share of thousands of files does not make a
    // thread for each of them at once. Work that runs has one; an idle writer lets it go.
    void waitingJobsHoldNoThread()
    {
        const auto threads = [] {
            return QDir(QStringLiteral("/proc/self/task"))
                .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                .size();
        };
        const qsizetype before = threads();
        m_script->hold();
        for (int i = 0; i < 50; ++i)
            QVERIFY(m_queue->add(job(QString::number(i))));
        const auto release = qScopeGuard([this] { m_script->release(); });
        // Every job has looked at its files and asked for its link, and waits for it.
        QTRY_COMPARE(m_script->calls, 50);
        QTRY_VERIFY2(threads() <= before,
                     qPrintable(QStringLiteral("%1 threads, %2 before").arg(threads()).arg(before)));
        m_script->release();
        test::run(m_queue->idle());
        QCOMPARE(m_script->calls, 50);
    }
#endif

    // Every change is told with its job and its kind, before the change notification.
    void eachChangeNamesItsJobAndKind()
    {
        m_script->hold();
        QList<std::pair<const DownloadJob *, JobChange>> events;
        QList<int> changesAtEvent;
        const auto forget = qScopeGuard([this] { m_queue->setJobListener({}); });
        m_queue->setJobListener([&](const DownloadJob &job, JobChange change) {
            events.append({&job, change});
            changesAtEvent.append(m_changes);
        });
        DownloadJob *first = m_queue->add(job(QStringLiteral("a")));
        DownloadJob *second = m_queue->add(job(QStringLiteral("b")));
        using Event = std::pair<const DownloadJob *, JobChange>;
        // Added, started (downloading) and in the phase of asking for the link, each at once.
        QCOMPARE(events, (QList<Event>{{first, JobChange::added},
                                       {first, JobChange::state},
                                       {first, JobChange::state},
                                       {second, JobChange::added},
                                       {second, JobChange::state},
                                       {second, JobChange::state}}));
        QCOMPARE(changesAtEvent.first(), 0); // told before the notification without arguments
        QCOMPARE(first->phase(), DownloadPhase::resolving);

        events.clear();
        m_queue->pause(*second);
        QCOMPARE(events, (QList<Event>{{second, JobChange::state}}));
        events.clear();
        m_queue->cancel(*second);
        QCOMPARE(events, (QList<Event>{{second, JobChange::state}}));
        events.clear();
        m_queue->pause(*second); // changes nothing, tells nothing
        QVERIFY(events.isEmpty());

        events.clear();
        m_script->error = raise(ApiFailure(QStringLiteral("卡密已过期")));
        m_script->release();
        test::run(m_queue->idle());
        // The held run of the first ends failed; the cancelled second's run ends too.
        QVERIFY(events.contains(Event{first, JobChange::state}));
        QCOMPARE(first->state(), DownloadState::failed);
        for (const Event &event : std::as_const(events))
            QCOMPARE(event.second, JobChange::state); // no byte moved
    }

    // Files handed to the queue by the session's one rule: a file already there is left and the
    // others go on, a closed queue takes none, an invalid entry ends the hand-over there.
    void queueFilesPolicy_data()
    {
        QTest::addColumn<QStringList>("present"); // fids queued before
        QTest::addColumn<bool>("closed");
        QTest::addColumn<QList<FileEntry>>("files");
        QTest::addColumn<QStringList>("outcomes");
        const QString malformed = messages::malformedResponse();
        const auto files = [](std::initializer_list<FileEntry> list) { return QList<FileEntry>(list); };
        QTest::newRow("all new") << QStringList() << false
                                 << files({entry(u"1"_qs, 10), entry(u"2"_qs, 0), entry(u"3"_qs, 20)})
                                 << QStringList{u"queued"_qs, u"queued"_qs, u"queued"_qs};
        QTest::newRow("one already queued")
            << QStringList{u"2"_qs} << false
            << files({entry(u"1"_qs, 10), entry(u"2"_qs, 10), entry(u"3"_qs, 10)})
            << QStringList{u"queued"_qs, u"already queued"_qs, u"queued"_qs};
        QTest::newRow("twice in the list")
            << QStringList() << false << files({entry(u"1"_qs, 10), entry(u"1"_qs, 10)})
            << QStringList{u"queued"_qs, u"already queued"_qs};
        QTest::newRow("size not a number")
            << QStringList() << false
            << files({entry(u"1"_qs, 10), entry(u"2"_qs, u"big"_qs), entry(u"3"_qs, 10)})
            << QStringList{u"queued"_qs, u"invalid: "_qs + malformed, u"not reached"_qs};
        QTest::newRow("negative size")
            << QStringList() << false << files({entry(u"1"_qs, -1), entry(u"2"_qs, 10)})
            << QStringList{u"invalid: Invalid argument(s): Invalid file size"_qs, u"not reached"_qs};
        QTest::newRow("a duplicate is not looked at further")
            << QStringList{u"1"_qs} << false << files({entry(u"1"_qs, -1), entry(u"2"_qs, 10)})
            << QStringList{u"already queued"_qs, u"queued"_qs};
        QTest::newRow("closed queue")
            << QStringList() << true << files({entry(u"1"_qs, 10), entry(u"2"_qs, u"big"_qs)})
            << QStringList{u"queue closed"_qs, u"queue closed"_qs};
        QTest::newRow("nothing") << QStringList() << false << QList<FileEntry>() << QStringList();
    }

    void queueFilesPolicy()
    {
        QFETCH(QStringList, present);
        QFETCH(bool, closed);
        QFETCH(QList<FileEntry>, files);
        QFETCH(QStringList, outcomes);
        m_script->hold();
        const NetworkSettings settings = test::localSettings(QUrl(QStringLiteral("https://localhost:1/")));
        ServiceSession session(std::make_shared<NetdiskApi>(settings.serviceRoot, settings));
        // The test's queue: its links are scripted, so nothing reaches the network.
        session.setQueue(std::shared_ptr<DownloadQueue>(m_queue.release()));
        DownloadQueue &queue = *session.queue();
        m_script->queue = &queue;
        const QString folder = m_dir.path();
        for (const QString &fid : std::as_const(present))
            QVERIFY(queue.add(job(fid)));
        if (closed)
            test::run(queue.close());
        const qsizetype before = queue.jobs().size();

        const QueuedFiles result = session.queueFiles(folder, u"1"_qs, files);
        QStringList seen;
        for (const QueuedFile &file : result.files)
            seen << outcomeText(file);
        QCOMPARE(seen, outcomes);
        QCOMPARE(queue.jobs().size(), before + outcomes.count(u"queued"_qs));
        QCOMPARE(queue.jobs().mid(before), result.queued());
        for (qsizetype i = 0; i < result.files.size(); ++i) {
            QCOMPARE(result.files.at(i).file.fid(), files.at(i).fid());
            QCOMPARE(result.files.at(i).name, QStringLiteral("f") + files.at(i).fid());
        }
        const auto firstInvalid =
            std::find_if(result.files.cbegin(), result.files.cend(), [](const QueuedFile &file) {
                return file.refusal == QueuedFile::Refusal::invalidEntry;
            });
        QCOMPARE(result.firstRefused(QueuedFile::Refusal::invalidEntry),
                 firstInvalid == result.files.cend() ? nullptr : &*firstInvalid);
        m_script->release();
        test::run(queue.close());
    }

    void pauseAndResumeWhileTheRunWindsDown()
    {
        m_script->hold();
        DownloadJob *added = m_queue->add(job(QStringLiteral("1")));
        QTRY_COMPARE(m_script->calls, 1); // after the temporary file was looked at
        const int changes = m_changes;
        m_queue->pause(*added);
        QCOMPARE(added->state(), DownloadState::paused);
        QCOMPARE(m_changes, changes + 1);
        m_queue->pause(*added); // nothing for a paused job
        QCOMPARE(m_changes, changes + 1);
        m_queue->resume(*added);
        QCOMPARE(added->state(), DownloadState::waiting);
        QCOMPARE(m_script->calls, 1); // not started twice while the old run is still active

        Completion oldGate = m_script->gate;
        m_script->hold(); // the restarted run waits at a new gate
        oldGate.complete();
        QTRY_COMPARE(m_script->calls, 2); // the end of the old run started the job again
        QCOMPARE(added->state(), DownloadState::downloading);
        QVERIFY(!added->error()); // the ended run did not mark the job

        m_queue->cancel(*added);
        QCOMPARE(added->state(), DownloadState::cancelled);
        m_script->release();
        test::run(m_queue->idle());
        QCOMPARE(added->state(), DownloadState::cancelled);
        QCOMPARE(m_script->calls, 2);
    }

    void cancelledWaitingJobNeverStarts()
    {
        m_script->hold();
        DownloadJob *added = m_queue->add(job(QStringLiteral("1")));
        QTRY_COMPARE(m_script->calls, 1);
        m_queue->pause(*added);
        m_queue->resume(*added);
        m_queue->cancel(*added);
        QCOMPARE(added->state(), DownloadState::cancelled);
        m_queue->resume(*added); // a cancelled job cannot be resumed
        QCOMPARE(added->state(), DownloadState::cancelled);
        m_script->release();
        test::run(m_queue->idle());
        QCOMPARE(m_script->calls, 1);
        QCOMPARE(added->state(), DownloadState::cancelled);
    }

    void closePausesRunningJobsAndKeepsWaitingOnes()
    {
        m_script->hold();
        DownloadJob *first = m_queue->add(job(QStringLiteral("1")));
        DownloadJob *second = m_queue->add(job(QStringLiteral("2")));
        DownloadJob *third = m_queue->add(job(QStringLiteral("3")));
        QTRY_COMPARE(m_script->calls, 3);
        m_queue->pause(*third);
        m_queue->resume(*third); // waiting until its old run has ended
        bool closed = false;
        auto closing = [](DownloadQueue *queue, bool *closed) -> QCoro::Task<> {
            co_await queue->close();
            *closed = true;
        }(m_queue.get(), &closed);
        QCOMPARE(first->state(), DownloadState::paused);
        QCOMPARE(second->state(), DownloadState::paused);
        QCOMPARE(third->state(), DownloadState::waiting);
        QVERIFY(!m_queue->add(job(QStringLiteral("4"))));
        QTest::qWait(20);
        QVERIFY(!closed); // the runs are still waiting for their links
        m_script->release();
        test::run(std::move(closing));
        QVERIFY(closed);
        QCOMPARE(m_script->calls, 3);
        QCOMPARE(third->state(), DownloadState::waiting);
        QCOMPARE(m_queue->jobs().size(), 3);
    }

    // A stop does not wait out the pause before a retry: the run ends at once.
    void stopsEndTheRetryWait_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<DownloadState>("state");
        QTest::newRow("close") << QStringLiteral("close") << DownloadState::paused;
        QTest::newRow("pause") << QStringLiteral("pause") << DownloadState::paused;
        QTest::newRow("cancel") << QStringLiteral("cancel") << DownloadState::cancelled;
    }
    void stopsEndTheRetryWait()
    {
        QFETCH(QString, how);
        QFETCH(DownloadState, state);
        DownloadTimings timings;
        timings.retryDelayUnit = 1h;
        makeQueue(timings);
        m_script->error = raise(NetworkFailure(NetworkFailure::Kind::socket, QStringLiteral("reset")));
        DownloadJob *first = m_queue->add(job(QStringLiteral("1")));
        QTRY_COMPARE(first->error(), std::optional(QStringLiteral("连接中断，正在第 1 次重试")));
        if (how == QLatin1String("close")) {
            test::run(m_queue->close());
        } else {
            how == QLatin1String("pause") ? m_queue->pause(*first) : m_queue->cancel(*first);
            test::run(m_queue->idle());
        }
        QCOMPARE(first->state(), state);
        QCOMPARE(m_script->calls, 1);
    }

    void destroyedQueueIsLeftAlone()
    {
        // Contract broken on purpose: runs waiting for a link or for a retry outlive the queue.
        m_script->hold();
        m_queue->add(job(QStringLiteral("1")));
        m_script->error = raise(NetworkFailure(NetworkFailure::Kind::socket, QStringLiteral("reset")));
        const int changes = m_changes;
        m_queue.reset();
        QCOMPARE(m_changes, changes); // the owner is told nothing while it goes away
        m_script->release();
        QTest::qWait(50);
        QCOMPARE(m_changes, changes);
    }

    void destroyedQueueDuringRetryDelay()
    {
        makeQueue({.retryDelayUnit = 300ms});
        m_script->error = raise(NetworkFailure(NetworkFailure::Kind::socket, QStringLiteral("reset")));
        DownloadJob *added = m_queue->add(job(QStringLiteral("1")));
        QTRY_VERIFY(added->error()); // the retry notice: now waiting 300 ms before the second attempt
        QCOMPARE(m_script->calls, 1);
        m_queue.reset();
        QTest::qWait(400);
        QCOMPARE(m_script->calls, 1);
    }
};

QTEST_GUILESS_MAIN(TestDownloadQueue)
#include "test_download_queue.moc"
