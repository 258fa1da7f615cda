/*
 * Turns each snapshot of the download list into one taskbar display. The batch's ids are the only
 * memory between calls: a call adds the unfinished downloads, picks the batch's members out of the
 * list, then either clears the set because none goes on, or rebuilds it from those members while
 * adding up their sizes.
 */
#include "taskbarprogress.h"

#include <algorithm>

namespace quarlo::host {

namespace {

bool isUnfinished(TaskbarJob::State state)
{
    return state == TaskbarJob::State::waiting || state == TaskbarJob::State::running ||
           state == TaskbarJob::State::paused;
}

} // namespace

TaskbarProgress::Step TaskbarProgress::update(const QList<TaskbarJob> &jobs)
{
    for (const TaskbarJob &job : jobs) {
        if (isUnfinished(job.state))
            m_batch.insert(job.id);
    }
    QList<const TaskbarJob *> batch;
    for (const TaskbarJob &job : jobs) {
        if (m_batch.contains(job.id) && job.state != TaskbarJob::State::cancelled)
            batch.append(&job);
    }
    const bool goesOn = std::any_of(batch.begin(), batch.end(),
                                    [](const TaskbarJob *job) { return isUnfinished(job->state); });
    Step step;
    if (!goesOn) {
        // all_of holds for an empty range, so the emptiness test keeps an idle list from counting
        // as a finished batch.
        step.allDone = !batch.isEmpty() && std::all_of(batch.begin(), batch.end(), [](const TaskbarJob *job) {
            return job->state == TaskbarJob::State::done;
        });
        m_batch.clear();
        return step;
    }
    // Only the batch's present members are kept: one that went or was cancelled stays out.
    m_batch.clear();
    bool failed = false;
    bool moving = false;
    for (const TaskbarJob *job : batch) {
        m_batch.insert(job->id);
        // Clamped before the cast, which would turn a negative size into a huge one.
        const quint64 size = quint64(std::max<qint64>(job->size, 0));
        step.display.total += size;
        // A finished download counts in full, another at most its size: 100 done and 70 received
        // of 50 give 150 of 150.
        step.display.completed += job->state == TaskbarJob::State::done
                                      ? size
                                      : std::min(quint64(std::max<qint64>(job->received, 0)), size);
        failed = failed || job->state == TaskbarJob::State::failed;
        moving =
            moving || job->state == TaskbarJob::State::waiting || job->state == TaskbarJob::State::running;
    }
    using State = TaskbarDisplay::State;
    // One failure outranks downloads that still run.
    if (failed)
        step.display.state = State::error;
    else if (!moving)
        step.display.state = State::paused;
    else
        step.display.state = step.display.total == 0 ? State::indeterminate : State::normal;
    return step;
}

} // namespace quarlo::host
