#pragma once

#include "api/taskrecords.h"
#include "async/completion.h"
#include "download/jobs/downloadqueue.h"
#include "quarlo_core_export.h"
#include "settings.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace quarlo {

class NetdiskApi;

// How a session's download queue is made.
struct QueueSetup {
    NetworkSettings network = NetworkSettings::fromBuild();
    DownloadTimings timings;
};

// What became of one file handed to the queue.
struct QUARLO_CORE_EXPORT QueuedFile {
    enum class Refusal {
        alreadyQueued, // the same file is in the list already (queued, running, stopped or done)
        queueClosed,   // the queue has closed, or there is none
        invalidEntry,  // the entry cannot be a download (its size); `reason` says why
        notReached,    // an earlier entry was invalid: handing over stopped there
    };

    FileEntry file;
    QString name;               // the local name of its download
    DownloadJob *job = nullptr; // the new job, when it was queued
    std::optional<Refusal> refusal;
    QString reason; // invalidEntry: the error's own text
};

// What became of files handed to the queue, one outcome per file in the order given.
struct QUARLO_CORE_EXPORT QueuedFiles {
    QList<QueuedFile> files;

    QList<DownloadJob *> queued() const;
    // The first file refused for this reason, or none.
    const QueuedFile *firstRefused(QueuedFile::Refusal refusal) const;
};

// One card's session with the service: the client, the download queue once there is one, the
// login, and the ordered shutdown (queue closed so running transfers pause, waiting telemetry
// sent, client closed). Both live on after the session object until their shutdown has run:
// attempts and telemetry batches may still be winding down when a front end goes away.
class QUARLO_CORE_EXPORT ServiceSession
{
public:
    explicit ServiceSession(std::shared_ptr<NetdiskApi> api);

    NetdiskApi &api() const { return *m_api; }
    // Makes the session's download queue: links are asked of this session's client and telemetry
    // goes to it. onChange and listener are the queue's change notification and job listener.
    DownloadQueue &openQueue(const QueueSetup &setup, std::function<void()> onChange,
                             DownloadQueue::JobListener listener = {});
    void setQueue(std::shared_ptr<DownloadQueue> queue) { m_queue = std::move(queue); }
    DownloadQueue *queue() const { return m_queue.get(); }

    // Hands files of task tid to the queue, to be saved under saveFolder, in the given order. The
    // one rule of every front end: a file already in the list is left there and the others go
    // on; a closed queue takes none; an entry that cannot be a download (a size that is not a
    // number, or negative) is refused and ends the hand-over there: the files before it stay
    // queued, those after it are not handed over. Every file gets its outcome.
    QueuedFiles queueFiles(const QString &saveFolder, const QString &tid, const QList<FileEntry> &files);

    struct LoggedIn {
        QString cardCode; // as sent: without white space, in upper case
        CardInfo card;
    };
    // Logs in with a typed card code. A blank code fails with messages::enterCardCode() before
    // anything is sent.
    QCoro::Task<LoggedIn> logIn(QString typedCode);

    // Starts the shutdown once; later calls change nothing. queueClosed runs between the queue's
    // close and the telemetry flush; it must not assume that its owner is still there.
    void shutDown(std::function<void()> queueClosed = {});
    bool shutDownStarted() const { return m_shutDownStarted; }
    // Completes when the shutdown has ended. Its failures are not reported: nobody is left to
    // tell.
    QCoro::Task<> shutDownFinished() const;

private:
    static QCoro::Task<> shutDownInOrder(std::shared_ptr<DownloadQueue> queue,
                                         std::shared_ptr<NetdiskApi> api, std::function<void()> queueClosed,
                                         Completion done);

    std::shared_ptr<NetdiskApi> m_api;
    std::shared_ptr<DownloadQueue> m_queue;
    bool m_shutDownStarted = false;
    Completion m_shutDownDone;
};

} // namespace quarlo
