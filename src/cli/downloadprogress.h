#pragma once

#include "console.h"
#include "progressrender.h"
#include "terminalwriter.h"

#include <QList>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>

namespace quarlo {
class DownloadJob;
}

namespace quarlo::cli {

// The live report of a download's jobs for people. On a terminal: bars redrawn in place, fitted to
// the terminal's size as it is at each frame and redrawn at once when the window is resized, and a
// lasting line for each job that ends. Elsewhere: a plain line per running file every few seconds,
// and one at each state change.
class DownloadProgress
{
public:
    struct Timing {
        std::chrono::milliseconds redrawPeriod{250}; // terminal
        std::chrono::milliseconds plainPeriod{5000}; // plain output
    };

    // size tells the terminal's size now; without it the board assumes 80 by 24. The report
    // starts at once; the jobs come as they are added.
    DownloadProgress(TerminalWriter &writer, std::function<ConsoleSize()> size, Timing timing);

    // The job must outlive the report (the queue keeps its jobs to the end).
    void jobAdded(const DownloadJob &job);
    void jobStateChanged(const DownloadJob &job);
    void jobProgressed(const DownloadJob &job);
    // Draws the last frame, leaves it on the screen as it is, and stops; lines printed from now
    // on go below it.
    void finish();

private:
    void reportState(const DownloadJob &job);
    void redraw();
    void reportRunning();
    QList<JobView> snapshots() const;

    TerminalWriter &m_writer;
    std::function<ConsoleSize()> m_size;
    Timing m_timing;
    QList<const DownloadJob *> m_jobs;
    QTimer m_timer;
    bool m_dirty = true;
    bool m_finished = false;
    std::unique_ptr<ResizeWatcher> m_resizes;
};

} // namespace quarlo::cli
