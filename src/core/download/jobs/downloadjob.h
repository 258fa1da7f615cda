#pragma once

#include "download/wire/storageconnection.h"
#include "errors.h"
#include "quarlo_core_export.h"
#include "stopwatch.h"

#include <QPointer>
#include <QString>
#include <optional>

namespace quarlo {

// The order is part of the model (index 0 to 5); the names travel in telemetry.
enum class DownloadState { waiting, downloading, paused, failed, done, cancelled };

// The lowercase name of a state: "waiting", "downloading", …
QString stateName(DownloadState state);

// What a downloading job is doing; the screen chooses the words.
enum class DownloadPhase { resolving, connecting, transferring };

// One file download. The queue owns it for the rest of the program and changes its fields; the
// screen only reads them between change notifications.
class QUARLO_CORE_EXPORT DownloadJob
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
    // With a failure of the disk work: its step and the path it worked on (error stays the
    // system's own text).
    std::optional<FileStep> fileStep;
    QString filePath;
    // Done without a transfer: the final file was there already, a regular file of the expected
    // size (only where the queue accepts such files).
    bool foundSaved = false;
    // Kept when a run ends: a resumed job shows its last phase until the new attempt starts.
    DownloadPhase phase = DownloadPhase::resolving;
    DownloadState state = DownloadState::waiting;

    // The connection of the running attempt's current request, so that pause and cancel can abort
    // it. Each request has a connection of its own, which is also its client. The attempt creates,
    // deletes and clears it; a guarded pointer, so it never outlives the connection.
    QPointer<StorageConnection> activeConnection;
};

} // namespace quarlo
