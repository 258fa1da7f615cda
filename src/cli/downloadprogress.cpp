#include "downloadprogress.h"

#include "download/jobs/downloadjob.h"

namespace quarlo::cli {

DownloadProgress::DownloadProgress(TerminalWriter &writer, std::function<ConsoleSize()> size, Timing timing)
    : m_writer(writer), m_size(std::move(size)), m_timing(timing)
{
    if (m_writer.isTerminal()) {
        // A resize spoils the frame on screen (the terminal may have rewrapped it): draw it again
        // now rather than at the next change.
        m_resizes = std::make_unique<ResizeWatcher>();
        QObject::connect(m_resizes.get(), &ResizeWatcher::resized, m_resizes.get(), [this] {
            if (!m_finished) {
                m_dirty = true;
                redraw();
            }
        });
    }
    QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] {
        if (m_writer.isTerminal())
            redraw();
        else
            reportRunning();
    });
    m_timer.start(m_writer.isTerminal() ? m_timing.redrawPeriod : m_timing.plainPeriod);
}

QList<JobView> DownloadProgress::snapshots() const
{
    QList<JobView> jobs;
    for (const DownloadJob *job : m_jobs)
        jobs.append(JobView::of(*job));
    return jobs;
}

void DownloadProgress::jobAdded(const DownloadJob &job)
{
    m_jobs.append(&job);
    reportState(job);
}

void DownloadProgress::jobStateChanged(const DownloadJob &job)
{
    reportState(job);
}

void DownloadProgress::jobProgressed(const DownloadJob &)
{
    // Byte counts wait for the next tick.
    m_dirty = true;
}

void DownloadProgress::reportState(const DownloadJob &job)
{
    // State changes are reported at once.
    const JobView snapshot = JobView::of(job);
    if (!m_writer.isTerminal())
        m_writer.printLine(hasEnded(job.state()) ? endLine(snapshot) : plainLine(snapshot));
    else if (hasEnded(job.state()))
        m_writer.printLine(endLine(snapshot));
    m_dirty = true;
}

void DownloadProgress::redraw()
{
    if (!m_dirty)
        return;
    m_dirty = false;
    const ConsoleSize size = m_size ? m_size() : ConsoleSize();
    const int columns = std::max(size.columns, 2);
    // One column and one row stay free: a line that fills the last column leaves some terminals
    // waiting to wrap, and the cursor waits below the frame on a row of its own.
    m_writer.drawFrame(progressFrame(snapshots(), columns - 1, size.rows - 1), columns);
}

void DownloadProgress::reportRunning()
{
    for (const JobView &job : snapshots()) {
        if (job.state == DownloadState::downloading)
            m_writer.printLine(plainLine(job));
    }
}

void DownloadProgress::finish()
{
    if (m_finished)
        return;
    m_timer.stop();
    if (m_writer.isTerminal()) {
        m_dirty = true;
        redraw();
        m_writer.releaseFrame();
    }
    m_finished = true;
}

} // namespace quarlo::cli
