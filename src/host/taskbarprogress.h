#pragma once

#include <QList>
#include <QSet>
#include <QtGlobal>

namespace quarlo::host {

// One download, as much of it as its taskbar button shows.
struct TaskbarJob {
    enum class State { waiting, running, paused, failed, done, cancelled };
    quintptr id = 0; // the same for the same download from one call to the next
    State state = State::waiting;
    qint64 received = 0;
    qint64 size = 0;
};

// What the window's taskbar button shows: nothing, or a bar of completed out of total, green while
// downloads go on, yellow while every one left is paused, red once one of them has failed; a
// moving bar when the sizes say nothing (all zero).
struct TaskbarDisplay {
    enum class State { none, normal, paused, error, indeterminate };
    State state = State::none;
    quint64 completed = 0;
    quint64 total = 0;

    bool operator==(const TaskbarDisplay &) const = default;
};

// The overall progress of the downloads, for the taskbar. It follows a batch: every download that
// has been unfinished (waiting, running or paused) since the button was last cleared, including
// those of the batch that have ended since, so that the bar only grows while the batch lasts.
// A cancelled download leaves the batch. Once no download of the batch is unfinished, the button
// clears and the next download begins a new batch. Platform-independent, so that it is tested
// everywhere; only Windows shows it.
class TaskbarProgress
{
public:
    struct Step {
        TaskbarDisplay display;
        // The batch has just ended with every one of its downloads saved.
        bool allDone = false;
    };

    // The current list of downloads (a download missing from it has gone, as on a card switch).
    Step update(const QList<TaskbarJob> &jobs);

private:
    QSet<quintptr> m_batch;
};

} // namespace quarlo::host
