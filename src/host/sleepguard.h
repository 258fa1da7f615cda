#pragma once

#include "taskbarprogress.h"

#include <QList>
#include <memory>

namespace quarlo::host {

// The system's means of keeping the machine from sleeping: `hold` asks it to stay awake, `release`
// lets it sleep again. Each is called only when the wish changes.
class SleepInhibitor
{
public:
    virtual ~SleepInhibitor() = default;
    virtual void hold() = 0;
    virtual void release() = 0;
};

// Keeps the machine awake while any download runs (waiting for its turn or transferring); a
// paused, failed, finished or cancelled one does not count. Released when none runs any more and
// when the guard ends.
class SleepGuard
{
public:
    explicit SleepGuard(std::unique_ptr<SleepInhibitor> inhibitor);
    ~SleepGuard();
    SleepGuard(const SleepGuard &) = delete;
    SleepGuard &operator=(const SleepGuard &) = delete;

    // The current list of downloads.
    void update(const QList<TaskbarJob> &jobs);
    bool holding() const { return m_holding; }

private:
    std::unique_ptr<SleepInhibitor> m_inhibitor;
    bool m_holding = false;
};

// This system's inhibitor: the thread's execution state on Windows (call it from the thread that
// runs the window), a logind inhibitor on the system bus on Linux; one that does nothing
// elsewhere.
std::unique_ptr<SleepInhibitor> systemSleepInhibitor();

} // namespace quarlo::host
