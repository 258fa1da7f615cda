#include "queuefiles.h"

#include "clienvironment.h"
#include "commandcontext.h"
#include "download/jobs/downloadqueue.h"
#include "download/jobs/savelayout.h"
#include "session/servicesession.h"

namespace quarlo::cli {

QueuedFiles queueFiles(ServiceSession &session, const CliEnvironment &environment,
                       std::function<void()> onChange, const QString &folder, const QString &tid,
                       const QList<FileEntry> &files, bool closed)
{
    NetdiskApi *api = &session.api();
    session.setQueue(std::make_shared<DownloadQueue>(
        [api](const QString &tid, const QString &fid, StopSignal *stop) {
            return api->resolve(tid, fid, stop);
        },
        std::move(onChange), [api](const QJsonObject &record) { api->reportDownload(record); },
        environment.network, environment.downloadTimings));
    QueuedFiles queued{session.queue(), std::nullopt};
    queued.queue->setAcceptSavedFiles(true);
    if (closed)
        queued.queue->close();
    for (const FileEntry &entry : files) {
        try {
            queued.queue->add(downloadJobFor(folder, tid, entry));
        } catch (...) {
            queued.refused = failureText();
            break;
        }
    }
    return queued;
}

} // namespace quarlo::cli
