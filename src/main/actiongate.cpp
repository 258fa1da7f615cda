#include "main/actiongate.h"

#include "errors.h"
#include "main/applogging.h"
#include "text/visibletext.h"

#include <QPointer>

void ActionGate::setNotice(const QString &text, NoticeKind kind)
{
    // Notices carry the service's messages and names from it: shown, never applied.
    const QString shown = quarlo::visibleText(text);
    if (m_notice == shown && m_noticeKind == kind)
        return;
    m_notice = shown;
    m_noticeKind = kind;
    Q_EMIT noticeChanged();
}

void ActionGate::setBusy(bool busy)
{
    if (m_busy == busy)
        return;
    m_busy = busy;
    Q_EMIT busyChanged();
}

QCoro::Task<> ActionGate::run(std::function<QCoro::Task<>()> body)
{
    if (m_busy)
        co_return;
    // The gate may be destroyed while the body waits, so members are touched after that only
    // through this check.
    QPointer<ActionGate> self(this);
    setBusy(true);
    setNotice(QString());
    qCDebug(lcApp) << "action started";
    try {
        co_await body();
        qCDebug(lcApp) << "action ended";
    } catch (...) {
        qCInfo(lcApp).noquote() << "action failed:" << quarlo::visibleText(quarlo::currentErrorText());
        if (self && self->mounted())
            self->setNotice(quarlo::currentErrorText());
    }
    // A gate unmounted meanwhile stays busy and emits nothing.
    if (!self || !self->mounted())
        co_return;
    setBusy(false);
    Q_EMIT actionEnded();
}

bool ActionGate::closeForShutdown()
{
    if (m_busy)
        return false;
    // Only run() clears busy, and it refuses to start from here on.
    setBusy(true);
    return true;
}
