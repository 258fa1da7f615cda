#pragma once

#include "download/jobs/downloadjob.h"
#include "errors.h"
#include "quarlo_core_export.h"

#include <QString>
#include <optional>

namespace quarlo {

// What the front ends show of one job at one moment, made in one place. Texts that come from
// outside (the name, the error line, the paths) are as a screen or a terminal may show them
// (visibleText).
struct QUARLO_CORE_EXPORT JobView {
    QString tid; // as the service gave them, for machine-readable output
    QString fid;
    QString name;
    DownloadState state = DownloadState::waiting;
    DownloadPhase phase = DownloadPhase::resolving;
    // The state's words; those of the phase while downloading; those of a file found saved.
    QString stateText;
    qint64 received = 0;
    qint64 size = 0;
    double speed = 0; // bytes per second
    // The part of the file that is there, from 0 to 1; a file of size 0 is whole once done.
    double progress = 0;
    // Fetching its link or connecting: there is no fraction to show yet.
    bool indeterminate = false;
    std::optional<QString> error;
    // With a failure of the disk work: its step and the path it worked on, in native form.
    std::optional<FileStep> fileStep;
    QString filePath;
    QString savedPath;       // where the file is saved once done, in native form
    bool foundSaved = false; // done because it was saved before: nothing was fetched
    bool canPause = false;
    bool canResume = false;
    bool canCancel = false;

    bool operator==(const JobView &) const = default;

    static JobView of(const DownloadJob &job);
};

} // namespace quarlo
