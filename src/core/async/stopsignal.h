#pragma once

#include "quarlo_core_export.h"

#include <QObject>

namespace quarlo {

// Tells an operation that its result is no longer wanted. The operation tests isStopped() where
// it is about to start something, and may wait for stopped() beside its other events so that a
// wait in progress ends at once.
class QUARLO_CORE_EXPORT StopSignal : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    bool isStopped() const { return m_stopped; }
    // The first call emits stopped(); waiters may resume, and unwind, within that call.
    void stop()
    {
        if (m_stopped)
            return;
        m_stopped = true;
        Q_EMIT stopped();
    }

Q_SIGNALS:
    void stopped();

private:
    bool m_stopped = false;
};

} // namespace quarlo
