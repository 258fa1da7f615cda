#include "main/joblistmodel.h"

#include "download/downloadjob.h"
#include "download/downloadqueue.h"
#include "download/jobtexts.h"
#include "sizelabel.h"
#include "text/visibletext.h"

#include <QTimer>

using namespace quarlo;

JobListModel::JobListModel(QObject *parent) : QAbstractListModel(parent) {}

void JobListModel::setQueue(DownloadQueue *queue)
{
    beginResetModel();
    m_queue = queue;
    m_rows = m_queue ? int(m_queue->jobs().size()) : 0;
    endResetModel();
    Q_EMIT countChanged();
}

void JobListModel::refresh()
{
    if (m_scheduled)
        return;
    m_scheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_scheduled = false;
        apply();
    });
}

void JobListModel::apply()
{
    const int rows = m_queue ? int(m_queue->jobs().size()) : 0;
    if (rows > m_rows) { // jobs are only ever appended
        beginInsertRows({}, m_rows, rows - 1);
        m_rows = rows;
        endInsertRows();
        Q_EMIT countChanged();
    }
    if (m_rows > 0)
        Q_EMIT dataChanged(index(0), index(m_rows - 1));
}

DownloadJob *JobListModel::jobAt(int row) const
{
    if (!m_queue || row < 0 || row >= m_rows)
        return nullptr;
    return m_queue->jobs().at(row);
}

int JobListModel::count() const
{
    return m_rows;
}

int JobListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_rows;
}

QString JobListModel::statusLine(const DownloadJob &job)
{
    return stateText(job.state(), job.phase()) + QStringLiteral(" · ") + sizeLabel(double(job.received())) +
           QStringLiteral(" / ") + sizeLabel(double(job.size)) + QStringLiteral(" · ") +
           sizeLabel(job.speed()) + QStringLiteral("/s");
}

QVariant JobListModel::data(const QModelIndex &index, int role) const
{
    const DownloadJob *job = jobAt(index.row());
    if (!job)
        return {};
    const DownloadState state = job->state();
    switch (role) {
    case NameRole:
        return visibleText(job->name);
    case StatusLineRole:
        return statusLine(*job);
    case IndeterminateRole:
        return state == DownloadState::downloading && job->phase() != DownloadPhase::transferring;
    case ProgressRole:
        if (job->size == 0)
            return state == DownloadState::done ? 1.0 : 0.0;
        return double(job->received()) / double(job->size);
    case ErrorRole:
        return job->error() ? QVariant(visibleText(*job->error())) : QVariant();
    case CanPauseRole:
        return state == DownloadState::downloading || state == DownloadState::waiting;
    case CanResumeRole:
        return state == DownloadState::failed || state == DownloadState::paused;
    case CanCancelRole:
        return state != DownloadState::done && state != DownloadState::cancelled;
    case DoneRole:
        return state == DownloadState::done;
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
