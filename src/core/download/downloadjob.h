#pragma once

#include "stopwatch.h"

#include <QString>
#include <optional>

namespace quarlo {

class StorageConnection;

// The order is part of the model (index 0 to 5); the names travel in telemetry.
enum class DownloadState { waiting, downloading, paused, failed, done, cancelled };

// The lowercase name of a state: "waiting", "downloading", …
QString stateName(DownloadState state);

// One file download. The queue owns it for the rest of the program and changes its fields; the
// screen only reads them between change notifications.
class DownloadJob
{
public:
    DownloadJob(QString tid, QString fid, QString name, qint64 size, QString partFile, QString targetFile);
    DownloadJob(const DownloadJob &) = delete;
    DownloadJob &operator=(const DownloadJob &) = delete;

    const QString tid;
    const QString fid;
    const QString name; // already made safe for the file system
    const qint64 size;
    const QString partFile;   // resume state: the first `received` bytes of the file
    const QString targetFile; // comes into being only by renaming the complete partFile
    const QString runId;      // 32 lowercase hex digits from a secure source

    Stopwatch stopwatch;    // time spent receiving bodies, over all attempts
    qint64 transferred = 0; // body bytes received over all attempts
    qint64 reportSeq = 0;   // telemetry records made so far
    qint64 received = 0;    // bytes present in partFile
    double speed = 0.0;     // bytes per second of the running attempt
    std::optional<QString> error;
    QString phase;
    DownloadState state = DownloadState::waiting;

    // The running attempt's client and last request, so that pause and cancel can stop them. The
    // attempt creates and releases both; nobody else deletes them. Each request has a connection
    // of its own, so both are the connection of the current request.
    StorageConnection *activeClient = nullptr;
    StorageConnection *activeRequest = nullptr;
};

} // namespace quarlo
