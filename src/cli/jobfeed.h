#pragma once

#include "download/jobs/downloadjob.h"

#include <QHash>
#include <QList>
#include <QString>
#include <optional>

namespace quarlo::cli {

class JobEvents;

// Tells what became of each job of the queue: added, changed state, or only moved on. The queue's
// change callback does not say which job changed, so this is the one place that compares every
// job with what it saw of it last time; the rest of the command line hears of each job on its own.
class QueueJobFeed
{
public:
    explicit QueueJobFeed(JobEvents &events) : m_events(events) {}

    // From the queue's change callback, with its jobs in the order of adding.
    void changed(const QList<DownloadJob *> &jobs);

private:
    struct Seen {
        DownloadState state = DownloadState::waiting;
        DownloadPhase phase = DownloadPhase::resolving;
        qint64 received = 0;
        double speed = 0;
        std::optional<QString> error;
        bool operator==(const Seen &) const = default;
        static Seen of(const DownloadJob &job);
    };

    JobEvents &m_events;
    QHash<const DownloadJob *, Seen> m_seen;
};

} // namespace quarlo::cli
