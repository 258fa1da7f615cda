#pragma once

#include "download/disk/partwriter.h"

#include <chrono>

namespace quarlo {

// Durations of the engine. Production uses the defaults; tests shorten them.
struct DownloadTimings {
    std::chrono::milliseconds openTimeout{20000};       // until the request has been sent
    std::chrono::milliseconds headTimeout{30000};       // until the response head has arrived
    std::chrono::milliseconds chunkTimeout{30000};      // waiting for the next body chunk
    std::chrono::milliseconds retryDelayUnit{1000};     // the r-th retry waits r units
    std::chrono::milliseconds samplePeriod{10000};      // periodic telemetry of running jobs
    std::chrono::milliseconds speedWindow{250};         // shortest interval between speed updates
    FlushPolicy flush = FlushPolicy::platformDefault(); // of a growing temporary file
};

} // namespace quarlo
