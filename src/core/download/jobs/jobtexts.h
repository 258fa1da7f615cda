#pragma once

#include "downloadjob.h"

#include <QString>

namespace quarlo {

// How a job's state reads for people, the same in the window and on the command line. A running
// job reads as its phase.
QString phaseText(DownloadPhase phase);
QString stateText(DownloadState state, DownloadPhase phase);
// A job that is done because its whole file was there already: nothing was fetched.
QString foundSavedText();

} // namespace quarlo
