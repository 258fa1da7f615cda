#include "download/jobs/jobview.h"

#include "download/jobs/jobtexts.h"
#include "text/visibletext.h"

#include <QDir>

namespace quarlo {

JobView JobView::of(const DownloadJob &job)
{
    const DownloadState state = job.state();
    JobView view;
    view.tid = job.tid;
    view.fid = job.fid;
    view.name = visibleText(job.name);
    view.state = state;
    view.phase = job.phase();
    view.foundSaved = job.foundSaved();
    view.stateText = state == DownloadState::done && view.foundSaved ? foundSavedText()
                                                                     : quarlo::stateText(state, view.phase);
    view.received = job.received();
    view.size = job.size;
    view.speed = job.speed();
    if (job.size == 0)
        view.progress = state == DownloadState::done ? 1.0 : 0.0;
    else
        view.progress = double(view.received) / double(job.size);
    view.indeterminate = state == DownloadState::downloading && view.phase != DownloadPhase::transferring;
    if (job.error())
        view.error = visibleText(*job.error());
    view.fileStep = job.fileStep();
    view.filePath = visibleText(QDir::toNativeSeparators(job.filePath()));
    view.savedPath = visibleText(QDir::toNativeSeparators(job.targetFile));
    view.canPause = state == DownloadState::downloading || state == DownloadState::waiting;
    view.canResume = state == DownloadState::failed || state == DownloadState::paused;
    view.canCancel = state != DownloadState::done && state != DownloadState::cancelled;
    return view;
}

} // namespace quarlo
