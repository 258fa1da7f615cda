#include "main/homepagestate.h"

#include "api/netdiskapi.h"
#include "download/jobs/downloadqueue.h"
#include "download/jobs/savelayout.h"
#include "errors.h"
#include "handoff/linkchannel.h"
#include "main/actiongate.h"
#include "main/applogging.h"
#include "main/cardpanelstate.h"
#include "main/downloadcontroller.h"
#include "main/handoffreceiver.h"
#include "main/joblistmodel.h"
#include "main/shareinputstate.h"
#include "main/tasktracker.h"
#include "session/servicesession.h"
#include "session/taskfollower.h"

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
      m_cardPanel(new CardPanelState(*m_gate, this)),
      m_share(new ShareInputState(m_environment.network, this)),
      m_tasks(new TaskTracker(*m_gate, *m_share, m_environment.network, m_environment.pollPeriod, this)),
      m_downloads(new DownloadController(
          *m_gate, *m_tasks->files(),
          m_environment.documentsFolder ? m_environment.documentsFolder : quarlo::documentsFolder,
          m_environment.openFolder ? m_environment.openFolder : openInFileManager, this)),
      m_handoffs(new HandoffReceiver(*m_gate, *m_cardPanel, *m_tasks, *m_downloads, this))
{
    m_cardPanel->setAfterLogin([this] { return m_tasks->follower().restoreLatest(); });
    connect(&m_tasks->follower(), &TaskFollower::cardArrived, m_cardPanel, &CardPanelState::updateCard);
    // The three moments at which a waiting hand-off may have become possible; the third, a
    // link's arrival, is the receiver's own.
    connect(m_gate, &ActionGate::actionEnded, m_handoffs, [this] { m_handoffs->consume(); });
    connect(m_cardPanel, &CardPanelState::pastTaskChosen, m_handoffs, &HandoffReceiver::offerPastTask);
    connect(m_downloads, &DownloadController::saveDirectoryKnown, m_handoffs,
            [this] { m_handoffs->consume(); });
}

HomePageState::~HomePageState()
{
    dispose();
}

void HomePageState::start()
{
    // One start per object: a page that was disposed of cannot be started again.
    if (m_started)
        return;
    m_started = true;
    m_gate->mount();
    qCDebug(lcApp) << "page started";

    // Deleted later: a reply that aborts may still be delivering its last signals.
    m_service = std::make_unique<ServiceSession>(
        std::shared_ptr<NetdiskApi>(new NetdiskApi(m_environment.network.serviceRoot, m_environment.network),
                                    [](NetdiskApi *api) { api->deleteLater(); }));
    // The queue's callback may outlive the page, so it checks both the pointer and the mounted
    // state before it touches the job list.
    QPointer<HomePageState> self(this);
    DownloadQueue &queue = m_service->openQueue({m_environment.network, m_environment.downloadTimings}, {},
                                                [self](const DownloadJob &job, JobChange change) {
                                                    if (self && self->m_gate->mounted())
                                                        self->m_downloads->jobs()->jobChanged(job, change);
                                                });
    // Runs before the parts receive the session, so the hook sees the queue before the page can
    // add files.
    if (m_environment.queueMade)
        m_environment.queueMade(queue, m_service->api());
    // The session reaches the parts before links and the folder lookup are set going, because
    // either can lead to a hand-off that needs it.
    m_cardPanel->setService(m_service.get());
    m_tasks->setApi(&m_service->api());
    m_downloads->setSession(m_service.get());
    m_handoffs->subscribe(m_linkChannel);
    m_downloads->lookUpSaveDirectory();
}

void HomePageState::setLinkChannel(LinkChannel *channel)
{
    if (m_linkChannel == channel)
        return;
    m_linkChannel = channel;
    Q_EMIT linkChannelChanged();
    // Before start the channel is just stored, and start subscribes to it. During a switch it is
    // stored too, so the old page takes no more links.
    if (m_gate->mounted() && !m_switching)
        m_handoffs->subscribe(channel);
}

void HomePageState::dispose()
{
    if (!m_gate->mounted())
        return;
    // Must come first: the bodies woken by the releases below test mounted and return without
    // changing the page. It also makes a second dispose do nothing.
    m_gate->unmount();
    m_tasks->close();
    m_handoffs->unsubscribe();
    // Whatever waits for the screen gives up now; its continuation finds the state unmounted.
    m_cardPanel->release();
    m_downloads->release();
    closeSession();
    m_downloads->setSession(nullptr);
}

void HomePageState::closeSession()
{
    // Both dispose and a card switch come here, so the shutdown is started once. m_service stays
    // set, since sessionClosed still has to await its end.
    if (!m_service || m_service->shutDownStarted())
        return;
    qCDebug(lcApp) << "closing the session: queue, telemetry, client";
    m_service->shutDown();
}

QCoro::Task<> HomePageState::sessionClosed()
{
    if (m_service)
        co_await m_service->shutDownFinished();
}

// Two paths lead to reportReadyToExit, the finished shutdown and the timer. Whichever comes first
// emits readyToExit; the flag silences the other.
void HomePageState::closeForExit()
{
    dispose();
    if (m_readyToExitReported)
        return;
    // A service that does not answer must not keep the program from ending.
    QTimer::singleShot(m_environment.exitWaitLimit, this, &HomePageState::reportReadyToExit);
    exitWhenClosed();
}

QCoro::Task<> HomePageState::exitWhenClosed()
{
    QPointer<HomePageState> self(this);
    co_await sessionClosed();
    if (self)
        self->reportReadyToExit();
}

void HomePageState::reportReadyToExit()
{
    if (m_readyToExitReported)
        return;
    m_readyToExitReported = true;
    Q_EMIT readyToExit();
}

void HomePageState::switchCard()
{
    switchCardBody();
}

QCoro::Task<> HomePageState::switchCardBody()
{
    // closeForShutdown stands last so that the gate is asked to close only when the other
    // conditions hold. A second press ends here because the shutdown has started.
    if (!m_gate->mounted() || !m_service || m_service->shutDownStarted() || !m_gate->closeForShutdown())
        co_return;
    QPointer<HomePageState> self(this);
    m_switching = true;
    Q_EMIT switchingChanged();
    qCDebug(lcApp) << "switching cards";
    // Links that arrive from now on wait in the channel for the fresh page.
    m_handoffs->unsubscribe();
    m_tasks->stopPolling();
    closeSession();
    co_await sessionClosed();
    // If the page was disposed of during the wait, no replacement is requested.
    if (self && self->m_gate->mounted())
        Q_EMIT self->replaceRequested();
}
