#pragma once

#include "download/wire/storageconnection.h"
#include "errors.h"
#include "quarlo_core_export.h"
#include "stopwatch.h"

#include <QPointer>
#include <QString>
#include <optional>

namespace quarlo {

class DownloadQueue;

// The order is part of the model (index 0 to 5); the names travel in telemetry.
enum class DownloadState { waiting, downloading, paused, failed, done, cancelled };

// The lowercase name of a state: "waiting", "downloading", …
QString stateName(DownloadState state);

// What a downloading job is doing; the screen chooses the words.
enum class DownloadPhase { resolving, connecting, transferring };

// One file download. What it is (task, file, name, size, paths) is fixed at construction; what
// becomes of it is changed by its queue alone, which announces every change, and read by everyone
// else through the accessors.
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

    DownloadState state() const { return m_state; }
    // Kept when a run ends: a resumed job shows its last phase until the new attempt starts.
    DownloadPhase phase() const { return m_phase; }
    qint64 received() const { return m_received; }       // bytes present in partFile
    qint64 transferred() const { return m_transferred; } // body bytes received over all attempts
    double speed() const { return m_speed; }             // bytes per second of the running attempt
    const std::optional<QString> &error() const { return m_error; }
    // With a failure of the disk work: its step and the path it worked on (error stays the
    // system's own text).
    std::optional<FileStep> fileStep() const { return m_fileStep; }
    const QString &filePath() const { return m_filePath; }
    // Done without a transfer: the final file was there already, a regular file of the expected
    // size.
    bool foundSaved() const { return m_foundSaved; }
    // Taken off the list of downloads by the user once it had ended (done or cancelled): the file
    // may be queued again as a new job.
    bool cleared() const { return m_cleared; }
    qint64 reportSeq() const { return m_reportSeq; }           // telemetry records made so far
    const Stopwatch &stopwatch() const { return m_stopwatch; } // receiving time, over all attempts
    // The connection of the running attempt's current request, so that pause and cancel can abort
    // it; none between requests. A guarded pointer, so it never outlives the connection.
    StorageConnection *activeConnection() const { return m_activeConnection; }

private:
    // The queue owns its jobs and is the one place where a job changes.
    friend class DownloadQueue;

    Stopwatch m_stopwatch;
    qint64 m_transferred = 0;
    qint64 m_reportSeq = 0;
    qint64 m_received = 0;
    double m_speed = 0.0;
    std::optional<QString> m_error;
    std::optional<FileStep> m_fileStep;
    QString m_filePath;
    bool m_foundSaved = false;
    bool m_cleared = false;
    DownloadPhase m_phase = DownloadPhase::resolving;
    DownloadState m_state = DownloadState::waiting;
    QPointer<StorageConnection> m_activeConnection;
};

} // namespace quarlo
