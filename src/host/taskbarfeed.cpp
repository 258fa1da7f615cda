/*
 * Finds the job list by name, through the root object's "jobs" property, and follows it anew
 * whenever that property notifies. Changes in the list only start a single-shot timer. When it
 * fires, update() takes one snapshot and gives it first to the listener, then to the progress
 * calculation, whose result goes to the display and all-done callbacks.
 */
#include "taskbarfeed.h"

#include "download/jobs/downloadjob.h"
#include "main/joblistmodel.h"

#include <QMetaProperty>

namespace quarlo::host {

namespace {

TaskbarJob::State stateOf(quarlo::DownloadState state)
{
    using quarlo::DownloadState;
    switch (state) {
    case DownloadState::waiting:
        return TaskbarJob::State::waiting;
    case DownloadState::downloading:
        return TaskbarJob::State::running;
    case DownloadState::paused:
        return TaskbarJob::State::paused;
    case DownloadState::failed:
        return TaskbarJob::State::failed;
    case DownloadState::done:
        return TaskbarJob::State::done;
    case DownloadState::cancelled:
        break;
    }
    return TaskbarJob::State::cancelled;
}

} // namespace

TaskbarFeed::TaskbarFeed(QObject &root, Show show, std::function<void()> allDone,
                         std::chrono::milliseconds interval, QObject *parent)
    : QObject(parent), m_root(root), m_show(std::move(show)), m_allDone(std::move(allDone))
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(interval);
    connect(&m_timer, &QTimer::timeout, this, &TaskbarFeed::update);
    const QMetaObject *type = m_root.metaObject();
    const int property = type->indexOfProperty("jobs");
    // The notify signal is known only at run time, as a QMetaMethod, so the receiver must be one
    // too: followJobs() has to stay a slot of that exact signature, or a replaced list goes
    // unnoticed.
    if (property >= 0 && type->property(property).hasNotifySignal()) {
        connect(&m_root, type->property(property).notifySignal(), this,
                metaObject()->method(metaObject()->indexOfSlot("followJobs()")));
    }
    followJobs();
}

QList<TaskbarJob> TaskbarFeed::jobsOf(const JobListModel &jobs)
{
    QList<TaskbarJob> list;
    for (int row = 0; row < jobs.count(); ++row) {
        if (const quarlo::DownloadJob *job = jobs.jobAt(row))
            list.append({quintptr(job), stateOf(job->state()), job->received(), job->size});
    }
    return list;
}

void TaskbarFeed::followJobs()
{
    // A replaced list may live on, and its signals would still start the timer.
    for (const QMetaObject::Connection &connection : std::as_const(m_connections))
        disconnect(connection);
    m_connections.clear();
    m_jobs = qobject_cast<JobListModel *>(m_root.property("jobs").value<QObject *>());
    if (m_jobs) {
        m_connections << connect(m_jobs, &QAbstractItemModel::dataChanged, this, &TaskbarFeed::schedule)
                      << connect(m_jobs, &QAbstractItemModel::rowsInserted, this, &TaskbarFeed::schedule)
                      << connect(m_jobs, &QAbstractItemModel::rowsRemoved, this, &TaskbarFeed::schedule)
                      << connect(m_jobs, &QAbstractItemModel::modelReset, this, &TaskbarFeed::schedule);
    }
    schedule();
}

void TaskbarFeed::schedule()
{
    // A running timer is not restarted: with changes every 50 ms and an interval of 250 ms,
    // restarting would put the update off for as long as they go on.
    if (!m_timer.isActive())
        m_timer.start();
}

void TaskbarFeed::update()
{
    // A list destroyed before the timer fires leaves m_jobs null and counts as empty.
    const QList<TaskbarJob> jobs = m_jobs ? jobsOf(*m_jobs) : QList<TaskbarJob>();
    if (m_listener)
        m_listener(jobs);
    const TaskbarProgress::Step step = m_progress.update(jobs);
    if (m_show)
        m_show(step.display);
    if (step.allDone && m_allDone)
        m_allDone();
}

} // namespace quarlo::host
