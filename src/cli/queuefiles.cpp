#include "queuefiles.h"

#include "clienvironment.h"
#include "commandcontext.h"
#include "download/jobs/downloadqueue.h"
#include "download/jobs/savelayout.h"
#include "session/servicesession.h"

namespace quarlo::cli {

QueueOutcome queueFiles(ServiceSession &session, const CliEnvironment &environment,
                        std::function<void(const DownloadJob &)> jobChanged, const QString &folder,
                        const QString &tid, const QList<FileEntry> &files, bool closed, qint64 rateLimit,
                        int connections)
{
    DownloadQueue &queue = session.openQueue(
        {environment.network, environment.downloadTimings}, {},
        [jobChanged = std::move(jobChanged)](const DownloadJob &job, JobChange) { jobChanged(job); });
    queue.setRateLimit(rateLimit);
    queue.setConnections(connections);
    if (closed)
        queue.close(); // completes at once: nothing runs yet
    QueueOutcome outcome{&queue, std::nullopt};
    const QueuedFiles queued = session.queueFiles(folder, tid, files);
    if (const QueuedFile *refused = queued.firstRefused(QueuedFile::Refusal::invalidEntry))
        outcome.refused = refused->reason;
    return outcome;
}

} // namespace quarlo::cli
