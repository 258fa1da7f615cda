#include "logindinhibitor.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLoggingCategory>

namespace quarlo::host {

namespace {

Q_LOGGING_CATEGORY(sleepLog, "quarlo.sleep")

} // namespace

LogindInhibitor::LogindInhibitor(QDBusConnection bus, QObject *parent)
    : QObject(parent), m_bus(std::move(bus))
{
}

LogindInhibitor::~LogindInhibitor()
{
    // The watcher is our child: the answer that may still come goes nowhere, and the descriptor
    // closes with m_lock.
    delete m_pending;
}

void LogindInhibitor::hold()
{
    m_wanted = true;
    if (!m_pending && !m_lock.isValid())
        request();
}

void LogindInhibitor::release()
{
    m_wanted = false;
    m_lock = QDBusUnixFileDescriptor();
}

void LogindInhibitor::request()
{
    if (!m_bus.isConnected()) {
        qCDebug(sleepLog) << "no system bus, sleep is not held off:" << m_bus.lastError().message();
        return;
    }
    QDBusMessage message = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    message << QStringLiteral("sleep") << QStringLiteral("鲸梭快传") << QStringLiteral("正在下载文件")
            << QStringLiteral("block");
    m_pending = new QDBusPendingCallWatcher(m_bus.asyncCall(message), this);
    connect(m_pending, &QDBusPendingCallWatcher::finished, this, &LogindInhibitor::answered);
}

void LogindInhibitor::answered(QDBusPendingCallWatcher *call)
{
    m_pending = nullptr;
    call->deleteLater();
    const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *call;
    if (reply.isError()) {
        qCDebug(sleepLog) << "logind holds no inhibitor:" << reply.error().message();
        return;
    }
    if (m_wanted)
        m_lock = reply.value();
    // Otherwise the downloads ended while the request was on its way: the descriptor closes here.
}

} // namespace quarlo::host
