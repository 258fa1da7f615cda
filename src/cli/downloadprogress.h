#pragma once

#include "console.h"
#include "progressrender.h"
#include "terminalwriter.h"

#include <QHash>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>

namespace quarlo {
class DownloadQueue;
}

namespace quarlo::cli {

// The live report of the queue's jobs. On a terminal: bars redrawn in place, fitted to the
// terminal's size as it is at each frame and redrawn at once when the window is resized, and a
// lasting line for each job that ends. Elsewhere: a plain line per running file every few seconds,
// and one at each state change.
class DownloadProgress
{
public:
    struct Timing {
        std::chrono::milliseconds redrawPeriod{250}; // terminal
        std::chrono::milliseconds plainPeriod{5000}; // plain output
    };

    // size tells the terminal's size now; without it the board assumes 80 by 24.
    DownloadProgress(TerminalWriter &writer, std::function<ConsoleSize()> size, Timing timing);

    // Follows the queue from now on; call changed() from the queue's change callback.
    void watch(const DownloadQueue *queue);
    void changed();
    // Draws the last frame, leaves it on the screen as it is, and stops; lines printed from now
    // on go below it.
    void finish();

private:
    void redraw();
    void reportRunning();
    QList<JobSnapshot> snapshots() const;

    TerminalWriter &m_writer;
    std::function<ConsoleSize()> m_size;
    Timing m_timing;
    const DownloadQueue *m_queue = nullptr;
    QTimer m_timer;
    bool m_dirty = false;
    bool m_finished = false;
    std::unique_ptr<ResizeWatcher> m_resizes;
    QHash<const void *, DownloadState> m_lastStates;
};

} // namespace quarlo::cli
