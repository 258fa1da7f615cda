/*
 * Connects to the channel's two signals by signature and hands each one to its callback; the
 * subscription counts as active only while both connections stand.
 */
#include "linksubscription.h"

namespace quarlo {

LinkSubscription::LinkSubscription(QObject *channel, std::function<void(const QUrl &)> onLink,
                                   std::function<void()> onFailure, QObject *parent)
    : QObject(parent), m_onLink(std::move(onLink)), m_onFailure(std::move(onFailure))
{
    if (channel == nullptr)
        return;
    m_links = connect(channel, SIGNAL(linkReceived(QUrl)), this, SLOT(takeLink(QUrl)));
    m_failures = connect(channel, SIGNAL(receiveFailed()), this, SLOT(takeFailure()));
    if (!isActive()) {
        cancel();
        return;
    }
    QMetaObject::invokeMethod(channel, "deliverPending", Qt::QueuedConnection);
}

LinkSubscription::~LinkSubscription() = default;

bool LinkSubscription::isActive() const
{
    return bool(m_links) && bool(m_failures);
}

void LinkSubscription::cancel()
{
    // An empty handle is accepted here, so cancel() also works after half a connection or a second
    // time.
    disconnect(m_links);
    disconnect(m_failures);
    m_links = {};
    m_failures = {};
}

void LinkSubscription::takeLink(const QUrl &link)
{
    // Calling an empty std::function would throw, so a receiver may leave this callback out.
    if (m_onLink)
        m_onLink(link);
}

void LinkSubscription::takeFailure()
{
    if (m_onFailure)
        m_onFailure();
}

} // namespace quarlo
