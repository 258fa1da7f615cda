#include "main/handoffreceiver.h"

#include "errors.h"
#include "handoff/linkchannel.h"
#include "logging.h"
#include "main/actiongate.h"
#include "main/cardpanelstate.h"
#include "main/downloadcontroller.h"
#include "main/tasktracker.h"
#include "session/servicesession.h"
#include "session/taskfollower.h"
#include "text/messages.h"
#include "text/visibletext.h"

#include <QUrlQuery>

using namespace quarlo;

HandoffReceiver::HandoffReceiver(ActionGate &gate, CardPanelState &cardPanel, TaskTracker &tasks,
                                 DownloadController &downloads, QObject *parent)
    : QObject(parent), m_gate(gate), m_cardPanel(cardPanel), m_tasks(tasks), m_downloads(downloads)
{
}

void HandoffReceiver::subscribe(LinkChannel *channel)
{
    unsubscribe();
    if (!channel)
        return;
    m_links = connect(channel, &LinkChannel::linkReceived, this, &HandoffReceiver::receive);
    m_failures = connect(channel, &LinkChannel::receiveFailed, this, &HandoffReceiver::receiveFailed);
    // Never during the page's own start-up: what the channel held back follows like any link.
    QMetaObject::invokeMethod(channel, &LinkChannel::deliverPending, Qt::QueuedConnection);
}

void HandoffReceiver::unsubscribe()
{
    disconnect(m_links);
    disconnect(m_failures);
    m_links = {};
    m_failures = {};
}

void HandoffReceiver::receive(const QUrl &link)
{
    try {
        m_pending = DownloadHandoff::parse(link);
        m_pendingFromHistory = false;
        qCDebug(lcHandoff).noquote() << "hand-off of task" << visibleText(m_pending->tid()) << "waits";
    } catch (const FormatException &error) {
        // The link's own fault, in its Chinese words alone (the type's name is no word of ours).
        qCInfo(lcHandoff).noquote() << "unreadable hand-off link:" << visibleText(error.message);
        if (m_gate.mounted())
            m_gate.setNotice(error.message);
        return;
    } catch (...) {
        qCInfo(lcHandoff).noquote() << "unreadable hand-off link:" << visibleText(currentErrorText());
        if (m_gate.mounted())
            m_gate.setNotice(currentErrorText());
        return;
    }
    if (!m_gate.mounted())
        return;
    m_gate.setNotice(m_cardPanel.loggedIn() ? QStringLiteral("已接收网页下载任务")
                                            : QStringLiteral("请登录网页所用的同一卡密，随后自动开始下载"),
                     ActionGate::NoticeKind::good);
    consume();
}

void HandoffReceiver::offerPastTask(const QString &tid)
{
    QUrl link(QStringLiteral("quarlodl://download"));
    QUrlQuery query;
    // The id as it is: a "%" in it is no escape.
    query.addQueryItem(QStringLiteral("tid"), QString(tid).replace(QLatin1Char('%'), QStringLiteral("%25")));
    link.setQuery(query);
    try {
        m_pending = DownloadHandoff::parse(link);
        m_pendingFromHistory = true;
    } catch (const FormatException &error) {
        if (m_gate.mounted())
            m_gate.setNotice(error.message);
        return;
    }
    consume();
}

void HandoffReceiver::receiveFailed()
{
    qCInfo(lcHandoff) << "the link channel failed";
    if (m_gate.mounted())
        m_gate.setNotice(QStringLiteral("无法接收网页任务，请重试"));
}

QCoro::Task<> HandoffReceiver::consume()
{
    if (!m_gate.mounted() || m_gate.busy() || !m_cardPanel.loggedIn() || !m_downloads.canDownload() ||
        !m_pending)
        co_return;
    // Taken out before the first wait, so one hand-off is tried once.
    m_consuming = std::move(m_pending);
    m_consumingFromHistory = m_pendingFromHistory;
    m_pending.reset();
    co_await m_gate.run([this] { return consumeBody(); });
}

QCoro::Task<> HandoffReceiver::consumeBody()
{
    // A copy in this frame: GCC 12 mishandles coroutine parameters of class type passed on from
    // a lambda's captures, so the hand-off does not travel as a parameter.
    const DownloadHandoff handoff = *m_consuming;
    QPointer<HandoffReceiver> self(this);
    const std::optional<QList<FileEntry>> chosen = co_await m_tasks.follower().takeHandoff(handoff);
    if (!self || !m_gate.mounted() || !chosen)
        co_return;
    const std::optional<QueuedFiles> queued = m_downloads.enqueue(handoff.tid(), *chosen);
    // A queue that has closed takes nothing: no notice may claim the files.
    if (!queued || queued->firstRefused(QueuedFile::Refusal::queueClosed))
        co_return;
    // An entry the queue refuses ends the hand-off there; its text is the notice.
    if (const QueuedFile *invalid = queued->firstRefused(QueuedFile::Refusal::invalidEntry))
        throw ApiFailure(invalid->reason);
    m_gate.setNotice(m_consumingFromHistory ? messages::pastTaskStarted(chosen->size())
                                            : messages::handoffStarted(chosen->size()),
                     ActionGate::NoticeKind::good);
}
