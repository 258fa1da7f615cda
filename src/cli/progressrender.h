#pragma once

#include "download/jobs/downloadjob.h"
#include "download/jobs/jobview.h"
#include "textwidth.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace quarlo::cli {

// What a set of jobs adds up to: the one count behind the board's total line, the summary line
// and the summary of --json.
struct JobTally {
    qsizetype total = 0;
    qsizetype done = 0;
    qsizetype failed = 0;
    qint64 received = 0;
    qint64 size = 0;
    double speed = 0; // bytes per second, summed

    qsizetype unfinished() const { return total - done - failed; }
    static JobTally of(const QList<JobView> &jobs);
};

// The state word of a job, as the download rows of the program show it.
QString stateLabel(const JobView &job);

// "01:05", "1:02:03"; "--:--" when nothing moves.
QString etaLabel(qint64 remainingBytes, double speed);

// The frame redrawn in place on a terminal: one bar line per job that is still going (waiting,
// downloading, paused; those downloading first), then the total over every job, with the failed
// ones counted apart from the done ones. Each line fits width columns, and the frame takes at most
// height lines: when the going jobs do not all fit, as many as fit and a line that counts the
// rest.
QStringList progressFrame(const QList<JobView> &jobs, int width, int height);

// One plain line of a job, for output that is not a terminal.
QString plainLine(const JobView &job);

// Whether a job in this state has ended: done, failed or cancelled. Its end line stays.
bool hasEnded(DownloadState state);

// The line that stays when a job has ended (done, failed, cancelled).
QString endLine(const JobView &job);

// Why a job did not end done, in the true text (not made visible): its error, or its state. A
// failure of the disk work says first what failed and on which path.
QString jobFailureText(const DownloadJob &job);

// The last line of a download: how many files were saved, failed, or are not finished.
QString summaryLine(const JobTally &tally);

} // namespace quarlo::cli
