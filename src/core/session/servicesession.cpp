/*
 * Ties one client to one download queue: file entries go in as jobs, the queue calls back into the
 * client for links and reports, and shutdown closes both in turn. openQueue or setQueue has to
 * come before queueFiles, which otherwise refuses its files as queueClosed. The queue's callbacks
 * and the coroutines hold their own pointers rather than reaching through the session.
 */
#include "session/servicesession.h"

#include "api/netdiskapi.h"
#include "download/disk/safefilename.h"
#include "download/jobs/downloadqueue.h"
#include "download/jobs/savelayout.h"
#include "ecmascript.h"
#include "errors.h"
#include "text/messages.h"

namespace quarlo {

ServiceSession::ServiceSession(std::shared_ptr<NetdiskApi> api) : m_api(std::move(api)) {}

DownloadQueue &ServiceSession::openQueue(const QueueSetup &setup, std::function<void()> onChange,
                                         DownloadQueue::JobListener listener)
{
    // The client, not this object: the queue's last runs may end after the session object.
    const std::shared_ptr<NetdiskApi> api = m_api;
    // A second call replaces the session's pointer, so a reference from an earlier call stays good
    // only while something else owns that queue.
    m_queue = std::make_shared<DownloadQueue>(
        [api](const QString &tid, const QString &fid, StopSignal *stop) {
            return api->resolve(tid, fid, stop);
        },
        std::move(onChange), [api](const QJsonObject &record) { api->reportDownload(record); }, setup.network,
        setup.timings);
    m_queue->setJobListener(std::move(listener));
    return *m_queue;
}

QueuedFiles ServiceSession::queueFiles(const QString &saveFolder, const QString &tid,
                                       const QList<FileEntry> &files)
{
    QueuedFiles result;
    std::optional<QueuedFile::Refusal> rest; // what every later file gets once handing over stops
    for (const FileEntry &file : files) {
        QueuedFile outcome{
            file, localFileName(file.name().value_or(QStringLiteral("file"))), nullptr, rest, {}};
        // Asked again for each file until one sets rest, so a queue that closes midway refuses the
        // remainder while the jobs already added keep their outcome.
        if (!rest && (!m_queue || m_queue->isClosed()))
            outcome.refusal = rest = QueuedFile::Refusal::queueClosed;
        if (!outcome.refusal) {
            try {
                outcome.job = m_queue->add(downloadJobFor(saveFolder, tid, file));
                // A null job means a duplicate. It leaves rest empty, so the next file is still
                // tried.
                if (!outcome.job)
                    outcome.refusal = QueuedFile::Refusal::alreadyQueued;
            } catch (...) {
                // Takes a throw from building the job as well as from add. With three entries of
                // which the second throws, the outcomes are queued, invalidEntry, notReached.
                outcome.refusal = QueuedFile::Refusal::invalidEntry;
                outcome.reason = currentErrorText();
                rest = QueuedFile::Refusal::notReached;
            }
        }
        result.files.append(std::move(outcome));
    }
    return result;
}

QList<DownloadJob *> QueuedFiles::queued() const
{
    QList<DownloadJob *> jobs;
    for (const QueuedFile &file : files) {
        if (file.job)
            jobs.append(file.job);
    }
    return jobs;
}

// The result points into this object's own list: keep the object alive and its list unchanged
// while using it.
const QueuedFile *QueuedFiles::firstRefused(QueuedFile::Refusal refusal) const
{
    for (const QueuedFile &file : files) {
        if (file.refusal == refusal)
            return &file;
    }
    return nullptr;
}

QCoro::Task<ServiceSession::LoggedIn> ServiceSession::logIn(QString typedCode)
{
    if (trimEcmaSpace(typedCode).isEmpty())
        throw ApiFailure(messages::enterCardCode());
    const QString code = normalizedCardCode(typedCode);
    // The client, not this object: a front end may go away while the answer is on its way.
    const std::shared_ptr<NetdiskApi> api = m_api;
    CardInfo card = co_await api->login(code);
    co_return LoggedIn{code, std::move(card)};
}

void ServiceSession::shutDown(std::function<void()> queueClosed)
{
    if (m_shutDownStarted)
        return;
    // Set before the coroutine starts, because it runs inside this call up to its first
    // suspension: without a queue, queueClosed is called right here and may call shutDown again.
    m_shutDownStarted = true;
    shutDownInOrder(m_queue, m_api, std::move(queueClosed), m_shutDownDone);
}

QCoro::Task<> ServiceSession::shutDownFinished() const
{
    // The copy lives in the coroutine, so a wait can outlast the session. It relies on copies of a
    // Completion sharing one state, and on shutDown having been called.
    const Completion done = m_shutDownDone;
    co_await done.wait();
}

QCoro::Task<> ServiceSession::shutDownInOrder(std::shared_ptr<DownloadQueue> queue,
                                              std::shared_ptr<NetdiskApi> api,
                                              std::function<void()> queueClosed, Completion done)
{
    // Order matters: the queue's last runs report telemetry, which must be sent before the
    // client that sends it is closed.
    try {
        if (queue)
            co_await queue->close();
        if (queueClosed)
            queueClosed();
        if (api) {
            co_await api->flushReports();
            api->close();
        }
    } catch (...) {
    }
    // Outside the try block, so waiters are released even when a step above threw.
    done.complete();
}

} // namespace quarlo
