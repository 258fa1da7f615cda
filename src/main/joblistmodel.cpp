/*
 * Mirrors the jobs of a download queue as rows of cached read models, so that the view reads
 * stored values and not the jobs themselves. jobChanged() marks a row and schedules one turn of
 * the event loop; apply() then appends rows for new jobs, rebuilds the marked ones and announces
 * the roles that differ. Row numbers equal positions in the queue's job list, which holds only
 * while jobs are appended and never removed or moved. The queue is not owned: setQueue() has to
 * replace it or clear it before it is destroyed.
 */
#include "main/joblistmodel.h"

#include "download/jobs/downloadjob.h"
#include "download/jobs/downloadqueue.h"
#include "download/jobs/jobtexts.h"
#include "sizelabel.h"

#include <QTimer>
#include <algorithm>

using namespace quarlo;

JobListModel::JobListModel(QObject *parent) : QAbstractListModel(parent) {}

JobListModel::Row JobListModel::rowOf(const DownloadJob &job)
{
    Row row{JobView::of(job), {}};
    row.statusLine = statusLine(row.view);
    return row;
}

void JobListModel::setQueue(DownloadQueue *queue)
{
    // The reset spans the whole swap, as row numbers and job pointers of the former queue mean
    // nothing in the new one. A turn already scheduled is left to run and works on the new queue.
    beginResetModel();
    m_queue = queue;
    m_rows.clear();
    m_rowOf.clear();
    m_dirty.clear();
    if (m_queue) {
        for (const DownloadJob *job : m_queue->jobs()) {
            m_rowOf.insert(job, int(m_rows.size()));
            m_rows.append(rowOf(*job));
        }
    }
    endResetModel();
    Q_EMIT countChanged();
}

void JobListModel::jobChanged(const DownloadJob &job, JobChange change)
{
    if (!m_queue)
        return;
    // A new job's row is made when it is inserted.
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
    const int known = int(m_rows.size());
    const int rows = int(m_queue->jobs().size());
    if (rows > known) { // jobs are only ever appended
        beginInsertRows({}, known, rows - 1);
        for (int row = known; row < rows; ++row) {
            const DownloadJob *job = m_queue->jobs().at(row);
            m_rowOf.insert(job, row);
            m_rows.append(rowOf(*job));
        }
        endInsertRows();
        Q_EMIT countChanged();
    }

    QList<int> dirty(m_dirty.cbegin(), m_dirty.cend());
    // Emptied before dataChanged goes out, so that rows marked by its receivers stay for the next
    // turn.
    m_dirty.clear();
    // Ascending order is what lets the search for runs below compare only adjacent entries.
    std::sort(dirty.begin(), dirty.end());
    struct Change {
        int row;
        QList<int> roles;
    };
    QList<Change> changes;
    for (const int row : std::as_const(dirty)) {
        if (row >= known)
            continue; // made fresh above
        Row fresh = rowOf(*m_queue->jobs().at(row));
        QList<int> roles = changedRoles(m_rows.at(row), fresh);
        if (roles.isEmpty())
            continue;
        // Stored before any dataChanged is emitted, since a view may answer the signal by reading
        // data().
        m_rows[row] = std::move(fresh);
        changes.append({row, std::move(roles)});
    }
    if (changes.isEmpty())
        return;

    // Most rows at once: one announcement of the whole list, with every role that changed.
    if (changes.size() * 2 > known) {
        // With 5 known rows, 3 changes lead here (6 > 5) and 2 do not (4 > 5 is false).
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
        // Changes in rows 2, 3 and 5 with equal roles are announced as 2 to 3 and then 5 alone.
        qsizetype last = i;
        while (last + 1 < changes.size() && changes.at(last + 1).row == changes.at(last).row + 1 &&
               changes.at(last + 1).roles == changes.at(i).roles)
            ++last;
        Q_EMIT dataChanged(index(changes.at(i).row), index(changes.at(last).row), changes.at(i).roles);
        i = last + 1;
    }
}

DownloadJob *JobListModel::jobAt(int row) const
{
    // The bound is the number of rows shown, so a job queued but not yet inserted cannot be
    // reached.
    if (!m_queue || row < 0 || row >= m_rows.size())
        return nullptr;
    return m_queue->jobs().at(row);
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
    return job.stateText + QStringLiteral(" · ") + sizeLabel(double(job.received)) + QStringLiteral(" / ") +
           sizeLabel(double(job.size)) + QStringLiteral(" · ") + sizeLabel(job.speed) + QStringLiteral("/s");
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
