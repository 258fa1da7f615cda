// Loaded at run time by the link channel test, with its own copy of the core library: the
// situation of the application library, which receives the host's channel as a plain QObject.

#include "handoff/linkchannel.h"
#include "handoff/linksubscription.h"

#include <QStringList>

using namespace quarlo;

extern "C" Q_DECL_EXPORT QObject *quarloTestSubscribe(QObject *channel, QStringList *events)
{
    return new LinkSubscription(
        channel, [events](const QUrl &link) { events->append(QStringLiteral("link ") + link.toString()); },
        [events] { events->append(QStringLiteral("failed")); });
}

extern "C" Q_DECL_EXPORT bool quarloTestCastsToChannel(QObject *object)
{
    return qobject_cast<LinkChannel *>(object) != nullptr;
}
