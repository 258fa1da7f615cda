#include "main/homepagestate.h"

#include "api/netdiskapi.h"
#include "download/downloadqueue.h"
#include "download/savelayout.h"
#include "errors.h"
#include "handoff/linkchannel.h"
#include "main/actiongate.h"
#include "main/cardsession.h"
#include "main/downloadcontroller.h"
#include "main/handoffreceiver.h"
#include "main/joblistmodel.h"
#include "main/shareinputstate.h"
#include "main/tasktracker.h"

#include <QDesktopServices>
#include <QTimer>
#include <QUrl>

using namespace quarlo;

namespace {

bool openInFileManager(const QString &folder)
{
    return QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

} // namespace

HomePageState::HomePageState(QObject *parent) : HomePageState(Environment{}, parent) {}

HomePageState::HomePageState(Environment environment, QObject *parent)
    : QObject(parent), m_environment(std::move(environment)), m_gate(new ActionGate(this)),
      m_session(new CardSession(*m_gate, this)), m_share(new ShareInputState(m_environment.network, this)),
      m_tasks(new TaskTracker(*m_gate, *m_session, *m_share, m_environment.network, m_environment.pollPeriod,
                              this)),
      m_downloads(new DownloadController(
          *m_gate, *m_tasks->files(),
          m_environment.documentsFolder ? m_environment.documentsFolder : quarlo::documentsFolder,
          m_environment.openFolder ? m_environment.openFolder : openInFileManager, this)),
      m_handoffs(new HandoffReceiver(*m_gate, *m_session, *m_tasks, *m_downloads, this))
{
    if (!m_environment.makeQueue) {
        m_environment.makeQueue = [network = m_environment.network](NetdiskApi &api,
                                                                    std::function<void()> onChange) {
            return std::make_unique<DownloadQueue>(
                [&api](const QString &tid, const QString &fid, StopSignal *stop) {
                    return api.resolve(tid, fid, stop);
                },
                std::move(onChange), [&api](const QJsonObject &record) { api.reportDownload(record); },
                network);
        };
    }
    m_session->setAfterLogin([this] { return m_tasks->restoreLatest(); });
    // The three moments at which a waiting hand-off may have become possible; the third, a
    // link's arrival, is the receiver's own.
    connect(m_gate, &ActionGate::actionEnded, m_handoffs, [this] { m_handoffs->consume(); });
    connect(m_downloads, &DownloadController::saveDirectoryKnown, m_handoffs,
            [this] { m_handoffs->consume(); });
}

HomePageState::~HomePageState()
{
    dispose();
}

void HomePageState::start()
{
    if (m_started)
        return;
    m_started = true;
    m_gate->mount();

    // The service client and the queue outlive this state until their shutdown chain has run:
    // attempts and telemetry batches may still be winding down when the page goes away.
    m_api =
        std::shared_ptr<NetdiskApi>(new NetdiskApi(m_environment.network.serviceRoot, m_environment.network),
                                    [](NetdiskApi *api) { api->deleteLater(); });
    QPointer<HomePageState> self(this);
    m_queue = std::shared_ptr<DownloadQueue>(m_environment.makeQueue(*m_api, [self] {
        if (self && self->m_gate->mounted())
            self->m_downloads->jobs()->refresh();
    }));
    m_session->setApi(m_api.get());
    m_tasks->setApi(m_api.get());
    m_downloads->setQueue(m_queue.get());
    m_handoffs->subscribe(m_linkChannel);
    m_downloads->lookUpSaveDirectory();
}

void HomePageState::setLinkChannel(LinkChannel *channel)
{
    if (m_linkChannel == channel)
        return;
    m_linkChannel = channel;
    Q_EMIT linkChannelChanged();
    if (m_gate->mounted() && !m_switching)
        m_handoffs->subscribe(channel);
}

void HomePageState::dispose()
{
    if (!m_gate->mounted())
        return;
    m_gate->unmount();
    m_tasks->stopPolling();
    m_handoffs->unsubscribe();
    // Whatever waits for the screen gives up now; its continuation finds the state unmounted.
    m_session->release();
    m_downloads->release();
    beginShutdown();
    m_downloads->setQueue(nullptr);
}

void HomePageState::beginShutdown()
{
    if (m_shutdownStarted)
        return;
    m_shutdownStarted = true;
    shutdownChain(m_queue, m_api, m_shutdownDone);
}

QCoro::Task<> HomePageState::shutdownChain(std::shared_ptr<DownloadQueue> queue,
                                           std::shared_ptr<NetdiskApi> api, Completion done)
{
    // Order matters: the queue's last runs report telemetry, which must be sent before the
    // client that sends it is closed.
    try {
        if (queue)
            co_await queue->close();
        if (api) {
            co_await api->flushReports();
            api->close();
        }
    } catch (...) {
        // Nobody is left to tell: the page is gone.
    }
    done.complete();
}

QCoro::Task<> HomePageState::shutdownFinished()
{
    co_await m_shutdownDone.wait();
}

void HomePageState::shutDown()
{
    dispose();
    if (m_shutDownReported)
        return;
    // A service that does not answer must not keep the program from ending.
    QTimer::singleShot(m_environment.shutdownLimit, this, &HomePageState::finishShutDown);
    awaitShutDown();
}

QCoro::Task<> HomePageState::awaitShutDown()
{
    QPointer<HomePageState> self(this);
    co_await m_shutdownDone.wait();
    if (self)
        self->finishShutDown();
}

void HomePageState::finishShutDown()
{
    if (m_shutDownReported)
        return;
    m_shutDownReported = true;
    Q_EMIT shutDownFinished();
}

void HomePageState::switchCard()
{
    runSwitchCard();
}

QCoro::Task<> HomePageState::runSwitchCard()
{
    if (!m_gate->mounted() || m_shutdownStarted || !m_gate->closeForShutdown())
        co_return;
    QPointer<HomePageState> self(this);
    m_switching = true;
    Q_EMIT switchingChanged();
    // Links that arrive from now on wait in the channel for the fresh page.
    m_handoffs->unsubscribe();
    m_tasks->stopPolling();
    beginShutdown();
    co_await m_shutdownDone.wait();
    if (self && self->m_gate->mounted())
        Q_EMIT self->replaceRequested();
}
