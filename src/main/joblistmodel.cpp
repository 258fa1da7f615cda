#include "main/joblistmodel.h"

#include "download/jobs/downloadjob.h"
#include "download/jobs/downloadqueue.h"
#include "download/jobs/jobtexts.h"
#include "main/hometexts.h"
#include "sizelabel.h"

#include <QTimer>
#include <algorithm>
#include <cmath>

using namespace quarlo;

JobListModel::JobListModel(QObject *parent) : QAbstractListModel(parent) {}

JobListModel::Row JobListModel::rowOf(DownloadJob &job)
{
    Row row{&job, JobView::of(job), {}};
    row.statusLine = statusLine(row.view);
    return row;
}

QString JobListModel::fileKey(const DownloadJob &job)
{
    return job.tid + QLatin1Char('\n') + job.fid;
}

void JobListModel::reindex()
{
    m_rowOf.clear();
    m_rowOfFile.clear();
    for (int row = 0; row < m_rows.size(); ++row) {
        m_rowOf.insert(m_rows.at(row).job, row);
        m_rowOfFile.insert(fileKey(*m_rows.at(row).job), row);
    }
}

void JobListModel::setQueue(DownloadQueue *queue)
{
    beginResetModel();
    m_queue = queue;
    m_rows.clear();
    m_dirty.clear();
    m_seenJobs = 0;
    if (m_queue) {
        QHash<QString, int> rowOfFile;
        for (DownloadJob *job : m_queue->jobs()) {
            const auto known = rowOfFile.constFind(fileKey(*job));
            if (known != rowOfFile.cend()) {
                m_rows[*known] = rowOf(*job);
            } else {
                rowOfFile.insert(fileKey(*job), int(m_rows.size()));
                m_rows.append(rowOf(*job));
            }
        }
        m_seenJobs = m_queue->jobs().size();
    }
    reindex();
    endResetModel();
    Q_EMIT countChanged();
    summarise();
}

void JobListModel::jobChanged(const DownloadJob &job, JobChange change)
{
    if (!m_queue)
        return;
    // A new job's row is made (or taken over) when it is looked at.
    if (change != JobChange::added) {
        // A job still waiting for its insertion has no row number yet; its change needs no mark,
        // because the row is built from the job's state at that time.
        const auto row = m_rowOf.constFind(&job);
        if (row == m_rowOf.cend())
            return;
        m_dirty.insert(*row);
    }
    schedule();
}

void JobListModel::schedule()
{
    if (m_scheduled)
        return;
    m_scheduled = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before apply() so that a change reported while its signals are being handled
        // schedules a further turn.
        m_scheduled = false;
        apply();
    });
}

QList<int> JobListModel::changedRoles(const Row &before, const Row &after)
{
    const JobView &a = before.view;
    const JobView &b = after.view;
    QList<int> roles;
    if (a.name != b.name)
        roles.append(NameRole);
    if (before.statusLine != after.statusLine)
        roles.append(StatusLineRole);
    if (a.progress != b.progress)
        roles.append(ProgressRole);
    if (a.indeterminate != b.indeterminate)
        roles.append(IndeterminateRole);
    if (a.error != b.error)
        roles.append(ErrorRole);
    if (a.canPause != b.canPause)
        roles.append(CanPauseRole);
    if (a.canResume != b.canResume)
        roles.append(CanResumeRole);
    if (a.canCancel != b.canCancel)
        roles.append(CanCancelRole);
    // The view is given only whether the job is done, so a move between two other states does not
    // touch this role.
    if ((a.state == DownloadState::done) != (b.state == DownloadState::done))
        roles.append(DoneRole);
    return roles;
}

void JobListModel::apply()
{
    if (!m_queue)
        return;
    // New jobs: a file with a row already (queued again after a cancel) takes it over, every role
    // of it redrawn; any other is a new row at the end.
    const int known = int(m_rows.size());
    const QList<DownloadJob *> &jobs = m_queue->jobs();
    QList<DownloadJob *> appended;
    for (qsizetype i = m_seenJobs; i < jobs.size(); ++i) {
        DownloadJob *job = jobs.at(i);
        const auto row = m_rowOfFile.constFind(fileKey(*job));
        if (row != m_rowOfFile.cend() && *row < known) {
            m_rowOf.remove(m_rows.at(*row).job);
            m_rows[*row].job = job;
            m_rowOf.insert(job, *row);
            m_dirty.insert(*row);
            continue;
        }
        m_rowOfFile.insert(fileKey(*job), known + int(appended.size()));
        appended.append(job);
    }
    m_seenJobs = jobs.size();
    if (!appended.isEmpty()) {
        beginInsertRows({}, known, known + int(appended.size()) - 1);
        for (DownloadJob *job : std::as_const(appended)) {
            m_rowOf.insert(job, int(m_rows.size()));
            m_rows.append(rowOf(*job));
        }
        endInsertRows();
        Q_EMIT countChanged();
    }

    QList<int> dirty(m_dirty.cbegin(), m_dirty.cend());
    m_dirty.clear();
    std::sort(dirty.begin(), dirty.end());
    struct Change {
        int row;
        QList<int> roles;
    };
    QList<Change> changes;
    for (const int row : std::as_const(dirty)) {
        if (row >= known)
            continue; // made fresh above
        Row fresh = rowOf(*m_rows.at(row).job);
        QList<int> roles = changedRoles(m_rows.at(row), fresh);
        if (roles.isEmpty())
            continue;
        m_rows[row] = std::move(fresh);
        changes.append({row, std::move(roles)});
    }
    summarise();
    if (changes.isEmpty())
        return;

    // Most rows at once: one announcement of the whole list, with every role that changed.
    if (changes.size() * 2 > known) {
        QList<int> roles;
        for (const Change &change : std::as_const(changes)) {
            for (const int role : change.roles) {
                if (!roles.contains(role))
                    roles.append(role);
            }
        }
        std::sort(roles.begin(), roles.end());
        Q_EMIT dataChanged(index(0), index(known - 1), roles);
        return;
    }
    // Otherwise each run of neighbouring rows whose roles changed alike.
    for (qsizetype i = 0; i < changes.size();) {
        qsizetype last = i;
        while (last + 1 < changes.size() && changes.at(last + 1).row == changes.at(last).row + 1 &&
               changes.at(last + 1).roles == changes.at(i).roles)
            ++last;
        Q_EMIT dataChanged(index(changes.at(i).row), index(changes.at(last).row), changes.at(i).roles);
        i = last + 1;
    }
}

void JobListModel::clearFinished()
{
    if (!m_queue)
        return;
    apply(); // rows as they are now, and no pending change that names a row by its number
    m_queue->clearEnded();
    const auto finished = [](const Row &row) { return row.job->cleared(); };
    bool removed = false;
    // From the end, a run of neighbouring rows at a time.
    for (int last = int(m_rows.size()) - 1; last >= 0;) {
        if (!finished(m_rows.at(last))) {
            --last;
            continue;
        }
        int first = last;
        while (first > 0 && finished(m_rows.at(first - 1)))
            --first;
        beginRemoveRows({}, first, last);
        m_rows.remove(first, last - first + 1);
        endRemoveRows();
        removed = true;
        last = first - 1;
    }
    if (!removed)
        return;
    reindex();
    Q_EMIT countChanged();
    summarise();
}

void JobListModel::summarise()
{
    int done = 0;
    int counted = 0;
    int finished = 0;
    bool running = false;
    qint64 received = 0;
    qint64 size = 0;
    double speed = 0;
    for (const Row &row : std::as_const(m_rows)) {
        const JobView &job = row.view;
        if (job.state == DownloadState::done || job.state == DownloadState::cancelled)
            ++finished;
        if (job.state == DownloadState::cancelled)
            continue;
        ++counted;
        done += job.state == DownloadState::done ? 1 : 0;
        received += job.state == DownloadState::done ? job.size : job.received;
        size += job.size;
        if (job.state == DownloadState::downloading) {
            running = true;
            speed += job.speed;
        }
    }
    const double progress =
        size > 0 ? double(received) / double(size) : (counted > 0 && done == counted ? 1.0 : 0.0);
    QString summary;
    if (counted > 0) {
        summary = QStringLiteral("已完成 %1/%2 · 总进度 %3%")
                      .arg(done)
                      .arg(counted)
                      .arg(int(std::floor(progress * 100)));
        if (running)
            summary += QStringLiteral(" · ") + sizeLabel(speed) + QStringLiteral("/s");
    }
    if (summary == m_summary && progress == m_overallProgress && finished == m_finishedCount)
        return;
    m_summary = summary;
    m_overallProgress = progress;
    m_finishedCount = finished;
    Q_EMIT summaryChanged();
}

DownloadJob *JobListModel::jobAt(int row) const
{
    if (!m_queue || row < 0 || row >= m_rows.size())
        return nullptr;
    return m_rows.at(row).job;
}

int JobListModel::count() const
{
    return int(m_rows.size());
}

int JobListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QString JobListModel::statusLine(const JobView &job)
{
    QString line = job.stateText + QStringLiteral(" · ") + sizeLabel(double(job.received)) +
                   QStringLiteral(" / ") + sizeLabel(double(job.size));
    const bool transferring =
        job.state == DownloadState::downloading && job.phase == DownloadPhase::transferring;
    if (transferring)
        line +=
            QStringLiteral(" · ") + QString::number(int(std::floor(job.progress * 100))) + QLatin1Char('%');
    line += QStringLiteral(" · ") + sizeLabel(job.speed) + QStringLiteral("/s");
    if (transferring && job.speed > 0 && job.size > job.received)
        line += QStringLiteral(" · 剩余 ") + remainingTimeLabel(double(job.size - job.received) / job.speed);
    return line;
}

QVariant JobListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= m_rows.size())
        return {};
    const Row &row = m_rows.at(index.row());
    const JobView &job = row.view;
    switch (role) {
    case NameRole:
        return job.name;
    case StatusLineRole:
        return row.statusLine;
    case IndeterminateRole:
        return job.indeterminate;
    case ProgressRole:
        return job.progress;
    case ErrorRole:
        return job.error ? QVariant(*job.error) : QVariant();
    case CanPauseRole:
        return job.canPause;
    case CanResumeRole:
        return job.canResume;
    case CanCancelRole:
        return job.canCancel;
    case DoneRole:
        return job.state == DownloadState::done;
    default:
        return {};
    }
}

QHash<int, QByteArray> JobListModel::roleNames() const
{
    return {{NameRole, "name"},
            {StatusLineRole, "statusLine"},
            {ProgressRole, "progress"},
            {IndeterminateRole, "indeterminate"},
            {ErrorRole, "error"},
            {CanPauseRole, "canPause"},
            {CanResumeRole, "canResume"},
            {CanCancelRole, "canCancel"},
            {DoneRole, "done"}};
}
