/*
 * Turns each job snapshot into an added, state-changed or progressed event by comparing it with
 * the last one told.
 */
#include "jobfeed.h"

#include "clioutput.h"

namespace quarlo::cli {

QueueJobFeed::Seen QueueJobFeed::Seen::of(const DownloadJob &job)
{
    return {job.state(), job.phase(), job.received(), job.speed(), job.error()};
}

void QueueJobFeed::tell(const DownloadJob &job, const Seen &now)
{
    const auto last = m_seen.find(&job);
    if (last == m_seen.end()) {
        m_seen.insert(&job, now);
        m_events.jobAdded(job);
        return;
    }
    if (*last == now)
        return;
    // Read before the stored snapshot is overwritten, or the two states would always match.
    const bool newState = last->state != now.state;
    *last = now;
    if (newState)
        m_events.jobStateChanged(job);
    else
        m_events.jobProgressed(job);
}

} // namespace quarlo::cli
