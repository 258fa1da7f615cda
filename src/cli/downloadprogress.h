#pragma once

#include "progressrender.h"
#include "terminalwriter.h"

#include <QHash>
#include <QTimer>
#include <chrono>

namespace quarlo {
class DownloadQueue;
}

namespace quarlo::cli {

// The live report of the queue's jobs. On a terminal: bars redrawn in place, and a lasting line
// for each job that ends. Elsewhere: a plain line per running file every few seconds, and one at
// each state change.
class DownloadProgress
{
public:
    struct Timing {
        std::chrono::milliseconds redrawPeriod{250}; // terminal
        std::chrono::milliseconds plainPeriod{5000}; // plain output
    };

    DownloadProgress(TerminalWriter &writer, int width, Timing timing);

    // Follows the queue from now on; call changed() from the queue's change callback.
    void watch(const DownloadQueue *queue);
    void changed();
    // Draws the last frame and stops.
    void finish();

private:
    void redraw();
    void reportRunning();
    QList<JobSnapshot> snapshots() const;

    TerminalWriter &m_writer;
    int m_width;
    Timing m_timing;
    const DownloadQueue *m_queue = nullptr;
    QTimer m_timer;
    bool m_dirty = false;
    QHash<const void *, DownloadState> m_lastStates;
};

} // namespace quarlo::cli
