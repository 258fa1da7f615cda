#pragma once

#include "api/taskrecords.h"
#include "async/completion.h"
#include "quarlo_core_export.h"

#include <QCoroTask>
#include <QString>
#include <functional>
#include <memory>

namespace quarlo {

class DownloadQueue;
class NetdiskApi;

// One card's session with the service: the client, the download queue once there is one, the
// login, and the ordered shutdown (queue closed so running transfers pause, waiting telemetry
// sent, client closed). Both live on after the session object until their shutdown has run:
// attempts and telemetry batches may still be winding down when a front end goes away.
class QUARLO_CORE_EXPORT ServiceSession
{
public:
    explicit ServiceSession(std::shared_ptr<NetdiskApi> api);

    NetdiskApi &api() const { return *m_api; }
    void setQueue(std::shared_ptr<DownloadQueue> queue) { m_queue = std::move(queue); }
    DownloadQueue *queue() const { return m_queue.get(); }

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
