#pragma once

#include "download/jobs/downloadjob.h"

#include <QHash>
#include <QList>
#include <QString>
#include <optional>

namespace quarlo::cli {

class JobEvents;

// Tells what became of each job the queue names as changed: added, changed state (its state, phase
// or error line: what the board shows), or only moved on. It keeps what it told last of each job,
// so a change that shows nothing new is not told again.
class QueueJobFeed
{
public:
    explicit QueueJobFeed(JobEvents &events) : m_events(events) {}

    // What the feed compares of a job.
    struct Seen {
        DownloadState state = DownloadState::waiting;
        DownloadPhase phase = DownloadPhase::resolving;
        qint64 received = 0;
        double speed = 0;
        std::optional<QString> error;
        bool operator==(const Seen &) const = default;
        static Seen of(const DownloadJob &job);
    };

    // From the queue's per-job listener.
    void changed(const DownloadJob &job) { tell(job, Seen::of(job)); }
    // Tells what became of the job, which now shows `now`.
    void tell(const DownloadJob &job, const Seen &now);

private:
    JobEvents &m_events;
    QHash<const DownloadJob *, Seen> m_seen;
};

} // namespace quarlo::cli
