#pragma once

#include "sleepguard.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>

class QDBusPendingCallWatcher;

namespace quarlo::host {

// A logind inhibitor of sleep ("block" mode): logind answers the request with a file descriptor,
// and the machine stays awake until every copy of it is closed. The request is made without
// waiting for it; an answer that comes after a release is closed at once. Where the bus is not
// there or logind does not answer, nothing is held (one debug line says why).
class LogindInhibitor final : public QObject, public SleepInhibitor
{
    Q_OBJECT

public:
    explicit LogindInhibitor(QDBusConnection bus, QObject *parent = nullptr);
    ~LogindInhibitor() override;

    void hold() override;
    void release() override;

    // An inhibitor is held now (logind has answered a request that is still wanted).
    bool held() const { return m_lock.isValid(); }
    // A request is on its way.
    bool asking() const { return m_pending != nullptr; }

private:
    void request();
    void answered(QDBusPendingCallWatcher *call);

    QDBusConnection m_bus;
    bool m_wanted = false;
    QDBusPendingCallWatcher *m_pending = nullptr;
    QDBusUnixFileDescriptor m_lock;
};

} // namespace quarlo::host
