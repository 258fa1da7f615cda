#pragma once

#include "api/netdiskapi.h"
#include "console.h"
#include "download/jobs/downloadqueue.h"
#include "downloadprogress.h"
#include "settings.h"

#include <QString>
#include <chrono>
#include <functional>

namespace quarlo::cli {

// What a run needs from outside; tests point it at loopback and shorten the durations.
struct CliEnvironment {
    NetworkSettings network = NetworkSettings::fromBuild();
    ApiTimings apiTimings;
    DownloadTimings downloadTimings;
    std::chrono::milliseconds pollPeriod{2000};
    DownloadProgress::Timing progressTiming;
    std::chrono::milliseconds jsonProgressPeriod{2000}; // --json: a progress line per running file
    // Finds the user's Documents folder; throws a Failure when there is none.
    std::function<QString()> documentsFolder;
    bool terminal = false;                     // the output is a terminal: progress is redrawn in place
    std::function<ConsoleSize()> terminalSize; // its size now; none: 80 by 24
};

// Exit codes of the program. A stop by a signal ends with 128 and the signal's number.
enum ExitCode : int {
    exitSuccess = 0,
    exitFailure = 1,
    exitUsage = 2,
    exitHangUp = 129,
    exitInterrupted = 130,
    exitTerminated = 143,
};

} // namespace quarlo::cli
