#include "session/servicesession.h"

#include "api/netdiskapi.h"
#include "download/jobs/downloadqueue.h"
#include "ecmascript.h"
#include "errors.h"
#include "text/messages.h"

namespace quarlo {

ServiceSession::ServiceSession(std::shared_ptr<NetdiskApi> api) : m_api(std::move(api)) {}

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
    m_shutDownStarted = true;
    shutDownInOrder(m_queue, m_api, std::move(queueClosed), m_shutDownDone);
}

QCoro::Task<> ServiceSession::shutDownFinished() const
{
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
    done.complete();
}

} // namespace quarlo
