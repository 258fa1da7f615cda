// The download list as a view reads it: which rows, and which of their roles, each change of the
// queue's jobs announces.
#include "../core/downloadharness.h"
#include "download/jobs/downloadqueue.h"
#include "download/jobs/jobtexts.h"
#include "main/joblistmodel.h"

#include <QSignalSpy>
#include <QTest>

using namespace quarlo;
using namespace quarlo::test;

namespace {

// One dataChanged signal, reduced to its row range and roles. The default comparison includes the
// order of the roles, so expected lists must name them in the order the model emits them.
struct Announcement {
    int first;
    int last;
    QList<int> roles;
    bool operator==(const Announcement &) const = default;
};

const QByteArray file = content(64 * 1024);

// How QTest prints an announcement that differs.
char *toString(const Announcement &announcement)
{
    QStringList roles;
    // Roles are printed as offsets from Qt::UserRole, which makes them easy to match with the
    // model's Role enum.
    for (const int role : announcement.roles)
        roles << QString::number(role - Qt::UserRole);
    // QTest releases the returned text with delete[], so it has to be a copy from qstrdup and not
    // a pointer into the temporary string.
    return qstrdup(qPrintable(QStringLiteral("rows %1-%2 roles %3")
                                  .arg(announcement.first)
                                  .arg(announcement.last)
                                  .arg(roles.join(u','))));
}

} // namespace

class TestJobListModel : public QObject
{
    Q_OBJECT

    QList<Announcement> m_seen;

    // Joins queue, model and recorder: the queue reports a job change to the model, and the
    // signals the model then emits are collected in m_seen for settled() to return.
    void follow(DownloadQueue &queue, JobListModel &model)
    {
        queue.setJobListener(
            [&model](const DownloadJob &job, JobChange change) { model.jobChanged(job, change); });
        model.setQueue(&queue);
        connect(&model, &QAbstractItemModel::dataChanged, this,
                [this](const QModelIndex &from, const QModelIndex &to, const QList<int> &roles) {
                    m_seen.append({from.row(), to.row(), roles});
                });
    }

    // What was announced once the event loop has settled.
    QList<Announcement> settled()
    {
        QTest::qWait(60);
        // Hands over the list and empties it in one step, so each call returns only what was
        // announced since the previous one.
        return std::exchange(m_seen, {});
    }

private Q_SLOTS:
    void init() { m_seen.clear(); }

    void announcesOnlyTheRowsAndRolesThatChanged()
    {
        DownloadHarness harness;
        harness.server.hold(true); // every job stays connecting
        JobListModel model;
        follow(*harness.queue, model);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QList<DownloadJob *> jobs;
        for (int i = 0; i < 10; ++i)
            jobs << harness.add(1000, QString::number(i));
        QTRY_COMPARE(model.rowCount(), 10);
        QCOMPARE(inserted.size(), 1); // the ten in one go
        // Pausing before every job has reached this phase would mix the roles of starting up with
        // those of the pause. The settled() call after it throws away the announcements made so
        // far.
        QTRY_VERIFY(std::all_of(jobs.cbegin(), jobs.cend(), [](const DownloadJob *job) {
            return job->phase() == DownloadPhase::connecting;
        }));
        settled();

        using R = JobListModel::Role;
        const QList<int> paused{R::StatusLineRole, R::IndeterminateRole, R::CanPauseRole, R::CanResumeRole};
        harness.queue->pause(*jobs.at(3));
        QCOMPARE(settled(), (QList<Announcement>{{3, 3, paused}}));
        // Two changes to neighbouring rows before the event loop runs are merged into one range,
        // 4-5.
        harness.queue->pause(*jobs.at(4));
        harness.queue->pause(*jobs.at(5));
        QCOMPARE(settled(), (QList<Announcement>{{4, 5, paused}}));
        // Paused in the order 9, 7 but announced by row. Row 8 between them did not change, so the
        // two are not joined into 7-9; it can still be paused, as checked below.
        harness.queue->pause(*jobs.at(9));
        harness.queue->pause(*jobs.at(7));
        QCOMPARE(settled(), (QList<Announcement>{{7, 7, paused}, {9, 9, paused}}));
        QCOMPARE(model.data(model.index(7), R::StatusLineRole).toString(),
                 QStringLiteral("已暂停 · 0 B / 1000 B · 0 B/s"));
        QCOMPARE(model.data(model.index(8), R::CanPauseRole).toBool(), true);

        // Every row at once: the whole list, with every role that changed in any row.
        for (DownloadJob *job : std::as_const(jobs))
            harness.queue->cancel(*job);
        // Rows 3, 4, 5, 7 and 9 were paused and the other five still connecting, yet a single
        // announcement covers both kinds.
        QCOMPARE(settled(), (QList<Announcement>{{0,
                                                  9,
                                                  {R::StatusLineRole, R::IndeterminateRole, R::CanPauseRole,
                                                   R::CanResumeRole, R::CanCancelRole}}}));
        QCOMPARE(model.data(model.index(0), R::StatusLineRole).toString(),
                 QStringLiteral("已取消 · 0 B / 1000 B · 0 B/s"));
        harness.server.hold(false);
        // The model is declared after the harness and so is destroyed before it; it lets go of the
        // queue while both still exist.
        model.setQueue(nullptr);
    }

    // While bytes arrive, a running job's row is redrawn for its status line and its bar only,
    // and a job that does not move is never announced.
    void progressRedrawsTheStatusLineAndTheBarOfItsRowOnly()
    {
        DownloadTimings timings = fastTimings();
        timings.speedWindow = 30ms;
        DownloadHarness harness(timings);
        // The body arrives in pieces over time, so that the model sees the job at several points
        // between start and end. The count of progress announcements below relies on this.
        harness.server.setHandler(
            [](const Request &request) { return chunked(Response::bytes(file, request), 20, 20ms); });
        JobListModel model;
        follow(*harness.queue, model);
        // Added first, so it holds row 0, and paused at once, so it stays there unchanged while
        // the second job runs in row 1.
        DownloadJob *still = harness.add(file.size(), QStringLiteral("still"));
        harness.queue->pause(*still);
        QTRY_COMPARE(model.rowCount(), 1);
        settled();

        DownloadJob *moving = harness.add(file.size(), QStringLiteral("moving"));
        // Returns although the first job is still paused: a paused job does not keep the queue
        // from being idle.
        run(harness.queue->idle());
        QCOMPARE(moving->state(), DownloadState::done);
        const QList<Announcement> seen = settled();
        using R = JobListModel::Role;
        const QList<int> progress{R::StatusLineRole, R::ProgressRole};
        // Counts exact matches only. Starting and finishing may announce other sets of roles,
        // which the loop below checks for their row and for the name role.
        QVERIFY(seen.count(Announcement{1, 1, progress}) >= 2);
        for (const Announcement &announcement : seen) {
            QCOMPARE(announcement.first, 1);
            QCOMPARE(announcement.last, 1);
            QVERIFY(!announcement.roles.contains(R::NameRole));
        }
        QCOMPARE(model.data(model.index(1), R::ProgressRole).toDouble(), 1.0);
        QCOMPARE(model.data(model.index(1), R::DoneRole).toBool(), true);
        model.setQueue(nullptr);
    }

    // A running row tells its share and the time it still needs; other rows their bytes only.
    void statusLines_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("phase");
        QTest::addColumn<qint64>("received");
        QTest::addColumn<double>("speed");
        QTest::addColumn<QString>("line");
        const int downloading = int(DownloadState::downloading);
        const int transferring = int(DownloadPhase::transferring);
        QTest::newRow("transferring")
            << downloading << transferring << qint64(1024 * 1024) << 512.0 * 1024
            << QStringLiteral("百度直连下载中 · 1.0 MB / 4.0 MB · 25% · 512.0 KB/s · 剩余 6 秒");
        QTest::newRow("transferring, no speed yet")
            << downloading << transferring << qint64(0) << 0.0
            << QStringLiteral("百度直连下载中 · 0 B / 4.0 MB · 0% · 0 B/s");
        QTest::newRow("connecting") << downloading << int(DownloadPhase::connecting) << qint64(0) << 0.0
                                    << QStringLiteral("正在连接百度下载服务器… · 0 B / 4.0 MB · 0 B/s");
        QTest::newRow("paused") << int(DownloadState::paused) << transferring << qint64(2 * 1024 * 1024)
                                << 0.0 << QStringLiteral("已暂停 · 2.0 MB / 4.0 MB · 0 B/s");
    }

    void statusLines()
    {
        QFETCH(int, state);
        QFETCH(int, phase);
        QFETCH(qint64, received);
        QFETCH(double, speed);
        JobView view;
        view.state = DownloadState(state);
        view.phase = DownloadPhase(phase);
        view.stateText = stateText(view.state, view.phase);
        view.size = 4 * 1024 * 1024;
        view.received = received;
        view.progress = double(received) / double(view.size);
        view.speed = speed;
        QTEST(JobListModel::statusLine(view), "line");
    }

    // One row per file: a file queued again after a cancel takes its row back; done and cancelled
    // rows can be cleared, and the buttons of the rows left still act on their own jobs.
    void oneRowPerFileAndFinishedRowsCleared()
    {
        DownloadHarness harness;
        harness.server.setHandler([](const Request &request) { return Response::bytes(file, request); });
        JobListModel model;
        follow(*harness.queue, model);
        QSignalSpy summaries(&model, &JobListModel::summaryChanged);
        harness.add(file.size(), QStringLiteral("1"));
        DownloadJob *cancelled = harness.add(file.size(), QStringLiteral("2"));
        DownloadJob *waiting = harness.add(file.size(), QStringLiteral("3"));
        harness.queue->cancel(*cancelled);
        harness.queue->pause(*waiting);
        run(harness.queue->idle());
        QTRY_COMPARE(model.rowCount(), 3);
        QTRY_COMPARE(model.summary(), QStringLiteral("已完成 1/2 · 总进度 50%"));
        QCOMPARE(model.finishedCount(), 2);
        QVERIFY(!summaries.isEmpty());

        DownloadJob *again = harness.add(file.size(), QStringLiteral("2"));
        QVERIFY(again != cancelled);
        run(harness.queue->idle());
        QTRY_COMPARE(model.jobAt(1), again);
        QCOMPARE(model.rowCount(), 3);
        QTRY_VERIFY(model.data(model.index(1), JobListModel::DoneRole).toBool());
        QCOMPARE(model.summary(), QStringLiteral("已完成 2/3 · 总进度 66%"));

        model.clearFinished();
        QCOMPARE(model.rowCount(), 1);
        QCOMPARE(model.jobAt(0), waiting);
        QCOMPARE(model.finishedCount(), 0);
        QCOMPARE(model.summary(), QStringLiteral("已完成 0/1 · 总进度 0%"));
        QCOMPARE(harness.queue->jobs().size(), 4); // the queue keeps every job
        QVERIFY(!harness.queue->holds(QStringLiteral("1"), QStringLiteral("1")));
        QVERIFY(harness.queue->holds(QStringLiteral("1"), QStringLiteral("3")));
        // A change of a cleared job names no row; the one left is still told.
        harness.queue->resume(*waiting);
        run(harness.queue->idle());
        QTRY_COMPARE(model.data(model.index(0), JobListModel::DoneRole).toBool(), true);
        QCOMPARE(model.rowCount(), 1);
        // A cleared file queued again is a new row, done at once: its whole file is there.
        DownloadJob *third = harness.add(file.size(), QStringLiteral("1"));
        run(harness.queue->idle());
        QTRY_COMPARE(model.rowCount(), 2);
        QCOMPARE(model.jobAt(1), third);
        QVERIFY(third->foundSaved());
        model.setQueue(nullptr);
    }
};

QTEST_MAIN(TestJobListModel)
#include "test_joblistmodel.moc"
