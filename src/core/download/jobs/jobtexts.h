#pragma once

#include "downloadjob.h"
#include "quarlo_core_export.h"

#include <QString>

namespace quarlo {

// How a job's state reads for people, the same in the window and on the command line. A running
// job reads as its phase.
QUARLO_CORE_EXPORT QString phaseText(DownloadPhase phase);
QUARLO_CORE_EXPORT QString stateText(DownloadState state, DownloadPhase phase);
// A job that is done because its whole file was there already: nothing was fetched.
QUARLO_CORE_EXPORT QString foundSavedText();

} // namespace quarlo
