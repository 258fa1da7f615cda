/*
 * Reduces each list of downloads to one question, whether any is waiting or running, and passes
 * only a change of the answer to the inhibitor it owns. Which inhibitor that is gets settled at
 * compile time: Windows' execution state, logind, or one that does nothing.
 */
#include "sleepguard.h"

#include <algorithm>

#ifdef Q_OS_WIN
#include <windows.h>
#elif defined(QUARLO_HAVE_LOGIND)
#include "logindinhibitor.h"

#include <QDBusConnection>
#endif

namespace quarlo::host {

SleepGuard::SleepGuard(std::unique_ptr<SleepInhibitor> inhibitor) : m_inhibitor(std::move(inhibitor)) {}

SleepGuard::~SleepGuard()
{
    // Destroying the inhibitor is not enough to end a hold: the Windows one has no clean-up of its
    // own.
    if (m_holding)
        m_inhibitor->release();
}

void SleepGuard::update(const QList<TaskbarJob> &jobs)
{
    const bool running = std::any_of(jobs.begin(), jobs.end(), [](const TaskbarJob &job) {
        return job.state == TaskbarJob::State::waiting || job.state == TaskbarJob::State::running;
    });
    if (running == m_holding)
        return;
    m_holding = running;
    if (running)
        m_inhibitor->hold();
    else
        m_inhibitor->release();
}

namespace {

#ifdef Q_OS_WIN
// The system stays awake while the state asks for it; the display may still turn off.
class ExecutionStateInhibitor final : public SleepInhibitor
{
public:
    // ES_CONTINUOUS makes the request last until this thread's next such call, so release() must
    // run on the thread that called hold().
    void hold() override { SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED); }
    void release() override { SetThreadExecutionState(ES_CONTINUOUS); }
};
#elif !defined(QUARLO_HAVE_LOGIND)
class NoInhibitor final : public SleepInhibitor
{
public:
    void hold() override {}
    void release() override {}
};
#endif

} // namespace

std::unique_ptr<SleepInhibitor> systemSleepInhibitor()
{
#ifdef Q_OS_WIN
    return std::make_unique<ExecutionStateInhibitor>();
#elif defined(QUARLO_HAVE_LOGIND)
    return std::make_unique<LogindInhibitor>(QDBusConnection::systemBus());
#else
    return std::make_unique<NoInhibitor>();
#endif
}

} // namespace quarlo::host
